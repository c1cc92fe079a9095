// --self-check: the sweep's own parts checked without an engine, quick
// enough for ctest: a run's words and outcome read back, the command
// points planned from a census, the README's counts found, the help's
// figures the sweep's own, and the run's host service cutting the N-th
// command of one request (dropped, or held until the service stops) and
// naming the commands it served.
#include "coordinator.h"
#include "service_process.h"
#include "sweep_help.h"

#include "sim/client.h"
#include "sim/opcodes.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

namespace sweep {

namespace {

int g_failed = 0;

void expect(bool ok, const std::string& what) {
  if (ok) return;
  ++g_failed;
  std::printf("self-check: %s\n", what.c_str());
}

void check_words() {
  expect(pack_ops({"2A", "2A", "35", "A6@1"}) == "2A*2 35 A6@1", "pack_ops");
  expect(unpack_ops("2A*2 35 A6@1") == std::vector<std::string>{"2A", "2A", "35", "A6@1"}, "unpack_ops");
  RunOrder r;
  r.config = Config{Medium::E2, false, 1, 3, 1};
  r.fault = Fault::Drop;
  r.point = Point::Command;
  r.request = Request::Unmount;
  r.at = 2;
  r.nth = 17;
  r.move_from = 4;
  r.remount_at = 2;
  RunOrder back;
  std::string why;
  expect(parse_run_words(r.words(), &back, &why) && back.words() == r.words(), "a run's words read back: " + why);
  Outcome o;
  o.reached = true;
  o.cut = "A6@1";
  o.first_disc = 16;
  o.first_disc_closed = true;
  o.census = {Census{Request::Sync, 5, true, {"51", "2A", "2A"}}};
  const Outcome p = parse_outcome(format_outcome(o));
  expect(p.cut == "A6@1" && p.first_disc == 16 && p.first_disc_closed && p.census.size() == 1 &&
             p.census[0].request == Request::Sync && p.census[0].at == 5 && p.census[0].other && p.census[0].ops == o.census[0].ops,
         "an outcome read back");
  // A recipe disc's partition: NumberOfBlocksPerTrack 552672, from block 4096.
  expect(Config{Medium::E1, true, 2, 0, 0}.last_session_start(552672) + 4096 == 32480 &&
             Config{Medium::E2, true, 2, 0, 0}.last_session_start(552672) + 4096 == 32480,
         "the last block a new session starts at on a recipe disc is the README's");
}

// The commands a plan cuts of a kind: "1,2" of the main thread, "w1,w2"
// of the other.
std::string planned(const std::vector<RunOrder>& plan, Kind k) {
  std::string out;
  for (const RunOrder& r : plan)
    if (r.kind() == k)
      out.append(out.empty() ? "" : ",")
          .append(r.other ? "w" : "")
          .append(std::to_string(r.move_from ? r.nth - r.move_from + 1 : r.nth));
  return out;
}

// The plan of a census whose Sync makes the move: its commands before the
// LOAD are the sync points, the LOAD and after the move's (from 1).
void check_plan() {
  Outcome main;
  main.census = {Census{Request::Check, 0, false, {"BD", "8C", "8C", "8C"}},
                 Census{Request::Archive, 0, false, {"8D"}},
                 Census{Request::Archive, 1, false, {"8C"}},
                 Census{Request::Archive, 1, true, {"D2", "2A", "2A", "2A", "35"}},
                 Census{Request::Sync, 5, false, {"51", "2A", "2A", "35", "A6@1", "00", "2A", "2A"}}};
  const Config c{Medium::E1, true, 2, 5, 0};
  const Config f2{Medium::F2, false, 2, 5, 0};
  Options o;
  struct Row {
    Nths nths;
    const Config* config;
    Kind kind;
    const char* want;
  } rows[] = {
      {Nths::All, &c, Kind::Archive, "1,w1,w2,w3,w4,w5"},  {Nths::All, &c, Kind::Sync, "1,2,3,4"},
      {Nths::All, &c, Kind::Move, "1,2,3,4"},              {Nths::All, &c, Kind::Check, "1,2,3,4"},
      {Nths::Sample, &c, Kind::Archive, "1,w1,w2,w5"},     {Nths::Sample, &c, Kind::Sync, "1,2,4"},
      {Nths::Sample, &c, Kind::Move, "1,2,3,4"},           {Nths::Sample, &c, Kind::Check, "1,2,4"},
      {Nths::Auto, &c, Kind::Archive, "1,w1,w2,w3,w4,w5"}, {Nths::Auto, &c, Kind::Check, "1,2,3,4"},
      {Nths::Auto, &f2, Kind::Archive, "1,w1,w2,w5"},      {Nths::Auto, &f2, Kind::Check, "1,2,4"},
  };
  for (const Row& row : rows) {
    o.nths = row.nths;
    const std::string got = planned(plan_commands(o, *row.config, main, nullptr), row.kind);
    expect(got == row.want, std::string("the plan of ") + name_of(row.kind) + " in " + row.config->label() + ": " +
                                got + ", not " + row.want);
  }
  o.nths = Nths::All;
  for (const RunOrder& r : plan_commands(o, c, main, nullptr))
    if (r.kind() == Kind::Move) expect(r.request == Request::Sync && r.at == 5 && r.move_from == 5, "the move");
  // The same commands up to the request: one road, whatever the Syncs.
  RunOrder a;
  a.config = c;
  a.point = Point::Command;
  a.request = Request::Archive;
  a.at = 1;
  a.nth = 2;
  RunOrder b = a;
  b.config.sync_every = 0;
  Outcome other = main;
  expect(road_key(a, main) == road_key(b, other), "one road up to the Archive of the second file");
  other.census[3].ops.back() = "2A";
  expect(road_key(a, main) != road_key(b, other), "two roads once a command differs");
}

void check_readme() {
  const std::string readme = read_readme(KEL_README);
  for (Medium m : {Medium::E1, Medium::E2})
    for (bool packed : {true, false}) {
      for (int every : {0, 3, 5})
        expect(readme_fill(readme, Config{m, packed, 2, every, 0}).has_value(),
               std::string("the README's count of two discs, ") + name_of(m) + " S" + std::to_string(every));
      expect(readme_fill(readme, Config{m, packed, 1, 0, 0}).has_value(),
             std::string("the README's count of one disc, ") + name_of(m));
    }
  expect(readme_first_disc(readme, Config{Medium::E1, true, 2, 0, 0}).has_value() &&
             readme_first_disc(readme, Config{Medium::E1, false, 2, 5, 0}).has_value(),
         "the README's files on the first disc");
  expect(!readme_fill(readme, Config{Medium::F2, true, 2, 0, 0}).has_value(), "no README count of F2h");
}

// The help's figures of the cartridge and of the timed points' indices
// (help.txt is plain text) are the sweep's own.
void check_help() {
  std::string help;
  for (const char* c = kHelpText; *c; ++c)
    if (!std::isspace(static_cast<unsigned char>(*c)) || (!help.empty() && help.back() != ' '))
      help += std::isspace(static_cast<unsigned char>(*c)) ? ' ' : *c;
  char figures[4][64];
  std::snprintf(figures[0], sizeof figures[0], "of 0x%X blocks for E1h and E2h", kRecipeDisc);
  std::snprintf(figures[1], sizeof figures[1], "0x%X blocks on a one-disc cartridge", kF2OneDisc);
  std::snprintf(figures[2], sizeof figures[2], "0x%X blocks each on a two-disc one", kF2TwoDiscs);
  std::snprintf(figures[3], sizeof figures[3], "every index from 0 to %d", kMaxAt);
  for (const char* figure : figures)
    expect(help.find(figure) != std::string::npos, std::string("the help does not give \"") + figure + "\"");
}

// A TEST UNIT READY of request `sequence`.
kelsim::ScsiCall test_unit_ready(std::uint64_t sequence) {
  kelsim::ScsiCall call;
  call.cdb = {kelsim::op::kTestUnitReady, 0, 0, 0, 0, 0};
  call.cookie = 1;
  call.sequence = sequence;
  return call;
}

// One TEST UNIT READY of request `sequence` from the thread of key `key`:
// whether it was answered.
bool command(kelsim::RawClient* client, std::uint64_t sequence, std::uint64_t key) {
  kelsim::RawAnswer answer;
  kelsim::ScsiCall call = test_unit_ready(sequence);
  call.key = key;
  if (!client->connection() && client->connect() != ERROR_SUCCESS) return false;
  if (client->call(call, &answer) == ERROR_SUCCESS) return true;
  client->close();
  return false;
}

// The "held" line the service sends once its cut came (a signal that
// interrupts the wait, a child's end, does not end it).
std::string held_line(ServiceProcess* s) {
  std::string line;
  pollfd p{s->control_fd(), POLLIN, 0};
  for (;;) {
    if (s->take_held(&line)) return line;
    const int n = ::poll(&p, 1, 60000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line;
  }
}

void check_service(const std::string& dir) {
  ::setenv("KEL_PIPE_DIR", (dir + "/pipes").c_str(), 1);
  std::filesystem::create_directories(dir + "/pipes");
  ServeSetup setup;
  setup.directory = dir + "/cartridge";
  setup.disc_blocks = kRecipeDisc;
  setup.product = "QMR-T300B";
  setup.log_file = dir + "/service.log";
  ServiceProcess service(setup);
  if (!service.start()) return expect(false, "the service did not start: " + service.why());
  kelsim::RawClient client;
  // The main thread (key 40) and the writer's (41). The third command of
  // the main thread of request 7 dropped; request 8's and the writer's
  // commands do not count.
  constexpr std::uint64_t kMain = 40, kWriter = 41;
  expect(service.cut(7, 3, true, kMain, false), "the drop armed");
  const bool answered[] = {command(&client, 7, kMain),   command(&client, 8, kMain), command(&client, 7, kWriter),
                           command(&client, 7, kMain),   command(&client, 7, kMain), command(&client, 7, kMain)};
  expect(answered[0] && answered[1] && answered[2] && answered[3] && !answered[4] && answered[5],
         "the third command of the main thread of request 7 dropped, and only it");
  const std::string dropped = held_line(&service);
  expect(dropped.find("seq=7 ") != std::string::npos, "the service told the drop: " + dropped);
  std::vector<std::string> ops;
  const bool told = service.ops(7, kMain, &ops);
  expect(told && ops == std::vector<std::string>{"M:00", "O:00", "M:00", "M:00", "M:00"},
         "the commands of request 7 served, by thread: " + std::to_string(ops.size()));
  // The second command of the writer in request 9 held, its answer lost to
  // the stop.
  expect(service.cut(9, 2, false, kMain, true), "the hold armed");
  expect(command(&client, 9, kWriter) && command(&client, 9, kMain), "the first commands of request 9 answered");
  kelsim::ScsiCall second = test_unit_ready(9);
  second.key = kWriter;
  expect(client.send(second) == ERROR_SUCCESS, "the writer's second command of request 9 sent");
  const std::string held = held_line(&service);
  expect(held.find("seq=9 ") != std::string::npos, "the service told the hold: " + held);
  service.stop(SIGTERM);
  kelsim::RawAnswer answer;
  expect(client.receive(&answer) != ERROR_SUCCESS, "the held command got no answer from the stopped service");
}

}  // namespace

int self_check_main() {
  check_words();
  check_plan();
  check_readme();
  check_help();
  std::string pattern = std::filesystem::temp_directory_path().string() + "/outage-sweep-check-XXXXXX";
  if (::mkdtemp(pattern.data())) {
    check_service(pattern);
    std::error_code ec;
    std::filesystem::remove_all(pattern, ec);
  } else {
    expect(false, "no temporary folder");
  }
  std::printf("outage_sweep self-check: %s\n", g_failed ? "FAILED" : "passed");
  return g_failed ? 1 : 0;
}

}  // namespace sweep
