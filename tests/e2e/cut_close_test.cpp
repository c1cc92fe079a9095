// Outages at a request's last command of a kind, through the real
// KelDriver. Which command is the last is learnt from the same road with the
// service serving: the engine sends the same commands for the same requests
// on the same cartridge.
//
// The unmount's close: two files archived and synced, three answered since,
// then UnmountVolume with the answer of its last WRITE ATTRIBUTE (8Dh, the
// cartridge memory's record that the flush closing the volume ends with)
// held while the host service stops. The record never reached the drive:
// the unmount answers 0x8007045D before "Shutdown", never "KelSuccess". Once
// the service is back a new engine mounts the volume as the disc records
// it: it lists each file with the pair the disc holds for it (the close
// wrote the three answered since the last Sync before its record),
// restores each whole, and takes a new file.
//
// The Archive's answer: with packed writing, one file synced, then a file of
// 5 MiB whose Archive's last READ ATTRIBUTE (8Ch, the figures read for its
// answer, the file waiting in the packed session) finds its connection
// dropped, the service serving on. The Archive answers 0x8007045D and the
// file goes, and it charges no room: none of its data goes to the disc,
// FreeBlocks are those before it less what the disc took (on a write-once
// disc, the end of the session that held it), the file archived again is
// taken at the first try, and after the Sync FreeBlocks are the road's
// without the drop less what the disc took.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {
namespace {

const std::string kOutage = std::to_string(std::int32_t(0x8007045D));

class LastCommandCut : public Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  static std::string file(int n) { return "/s/f" + std::to_string(n) + ".bin"; }
  static std::string content(int n, std::size_t bytes) {
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + n * 7 + i / 4096) & 0xFF);
    return data;
  }
  // A new one-disc cartridge of the row's medium, an engine started on it.
  void fresh_engine() {
    archived_.clear();
    make_one_disc_sim(GetParam());
    start_checked(true);
  }
  // File n of `bytes` bytes with the pair (n, n + 100); its answers.
  kelsim::ExchangeResult archive_n(int n, std::size_t bytes = 300000) {
    return archive_data(file(n), content(n, bytes), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 100));
  }
  void expect_archived(int n, std::size_t bytes = 300000) {
    const auto r = archive_n(n, bytes);
    EXPECT_TRUE(r.ok) << file(n) << ": " << (r.last() ? r.last()->raw : r.error) << "\n" << engine_->describe();
  }
  // The commands of `opcode` the engine's own thread sent for request `seq`.
  int commands_of_engine(std::uint64_t seq, std::uint8_t opcode) {
    int n = 0;
    for (const TranscriptEntry& e : commands_of(sim_->service().transcript(), seq))
      n += e.opcode() == opcode && e.key == static_cast<std::uint64_t>(engine_->pid());
    return n;
  }
  // `rule` for the engine thread's command of its opcode number `index`
  // (from 0) of the next request.
  kelsim::FaultRule at_command(kelsim::FaultRule rule, int index) {
    rule.times = 1;
    rule.skip = index;
    rule.sequence = sequence_ + 1;
    rule.sender = static_cast<std::uint64_t>(engine_->pid());
    return rule;
  }
  // Runs `request` with the answer of the engine thread's command of
  // `opcode` number `index` of it held, and stops the service then.
  void cut_at(std::uint8_t opcode, int index, const std::function<void()>& request) {
    const int rule = sim_->drive().add_fault(at_command(kelsim::delay_answer(24ull * 3600 * 1000, opcode), index));
    const bool held = stop_service_at_hold(request);
    sim_->drive().remove_fault(rule);
    EXPECT_TRUE(held) << "the request sent no command " << std::hex << int(opcode) << std::dec << " number " << index;
  }
  // Files 1 to `last` restore whole, each named with its pair.
  void expect_restored_with_pairs(int last) {
    for (int n = 1; n <= last; ++n)
      expect_restores_as(file(n), static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(n + 100));
  }
  // UnmountVolume as the next request; its answers to "Shutdown".
  std::vector<EngineElement> unmount_request() {
    settle();
    return engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                            [](const EngineElement& e) { return e.name == "Shutdown"; });
  }
  // The files of /s, each as "generation/version".
  std::map<std::string, std::string> pairs_of_s() {
    std::map<std::string, std::string> out;
    for (const EngineElement& e : ask("ReadDirectory", {{"Name", "/s"}}))
      if (const std::string name = kelsim::unescape_name(e.attribute("ObjectName")); !name.empty())
        out["/s/" + name] = e.attribute("Generation") + "/" + e.attribute("Version");
    return out;
  }
};

std::string row_name(const ::testing::TestParamInfo<MediumSetup>& i) { return medium_setup_name(i.param, false); }

// ---------------------------------------------------------------- the unmount's close

class CutUnmountClose : public LastCommandCut {
 protected:
  // Files 1 and 2 synced, 3 to 5 answered.
  void road() {
    fresh_engine();
    for (int n = 1; n <= 5; ++n) {
      expect_archived(n);
      if (n == 2) sync("SyncTime");
    }
  }
};

TEST_P(CutUnmountClose, TheUnmountAnswersTheOutageAndANewEngineMountsWhatTheDiscRecords) {
  ASSERT_NO_FATAL_FAILURE(road());
  const std::uint64_t unmounted = sequence_ + 1;
  const auto served = unmount_request();
  const int writes = commands_of_engine(unmounted, 0x8D);
  ASSERT_TRUE(!served.empty() && served.back().name == "Shutdown") << engine_->describe();
  ASSERT_GT(writes, 0) << "the unmount wrote no cartridge memory";
  ASSERT_EQ(engine_->wait_exit(), 0);

  ASSERT_NO_FATAL_FAILURE(road());
  std::vector<EngineElement> answers;
  cut_at(0x8D, writes - 1, [&] { answers = unmount_request(); });
  ASSERT_GE(answers.size(), 2u) << engine_->describe();
  EXPECT_EQ(answers.back().name, "Shutdown") << engine_->describe();
  const EngineElement& answer = answers[answers.size() - 2];
  EXPECT_EQ(answer.name, "HRESULT") << "a close whose last write never reached the drive answered " << answer.raw
                                    << "\n" << engine_->describe();
  EXPECT_EQ(answer.attribute("HRESULT"), kOutage) << answer.raw;
  EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  engine_.reset();

  ASSERT_NO_FATAL_FAILURE(restart_service());
  start_checked(true);
  std::map<std::string, std::string> expected;
  for (int n = 1; n <= 5; ++n) expected[file(n)] = std::to_string(n) + "/" + std::to_string(n + 100);
  EXPECT_EQ(pairs_of_s(), expected) << "the files the disc records, each with its pair";
  expect_restored_with_pairs(5);
  // The volume takes a new file.
  expect_archived(6);
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  unmount();
  expect_udfinfo_on_written_slots({"integrity=closed"});
  start_checked(true);
  expect_restored_with_pairs(6);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, CutUnmountClose,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE1, "QMR-T300A", false},
                                           MediumSetup{0xE2, "QMR-T300A", true},
                                           MediumSetup{0xE2, "QMR-T300A", false}),
                         row_name);

// ---------------------------------------------------------------- the Archive's answer

constexpr std::size_t kBigFile = 5u << 20;

class DroppedAnswerRead : public LastCommandCut {
 protected:
  // File 1 synced: the next file opens a packed session.
  void road() {
    fresh_engine();
    expect_archived(1);
    sync("SyncTime");
  }
  // The volume's figures: FreeBlocks, and the block the drive takes next
  // (its track's next writable address).
  struct Figures {
    std::uint64_t free = 0, next = 0;
  };
  Figures figures() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    EXPECT_EQ(number(v, "WriteProtectReason"), 0u) << v.raw;
    return {number(v, "FreeBlocks"), number(v, "NextWritableBlock")};
  }
  std::uint32_t used_blocks() { return view_of(sim_->drive()).used_blocks(0); }
  // File 2 archived again (or the first time), then a Sync: FreeBlocks.
  std::uint64_t free_after_file_two_and_a_sync() {
    expect_archived(2, kBigFile);
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    return figures().free;
  }
};

TEST_P(DroppedAnswerRead, TheFailedArchiveChargesNoRoom) {
  ASSERT_NO_FATAL_FAILURE(road());
  const std::uint64_t archived = sequence_ + 1;
  const std::uint64_t free_served = free_after_file_two_and_a_sync();
  const int reads = commands_of_engine(archived, 0x8C);
  ASSERT_GT(reads, 0) << "the Archive read no cartridge memory";
  unmount();

  ASSERT_NO_FATAL_FAILURE(road());
  const Figures before = figures();
  const std::uint32_t used_before = used_blocks();
  const int drop = sim_->drive().add_fault(at_command(kelsim::drop_connection(0x8C), reads - 1));
  const auto cut = archive_n(2, kBigFile);
  EXPECT_EQ(sim_->drive().fault_fired(drop), 1) << "the Archive's last READ ATTRIBUTE was not dropped";
  sim_->drive().remove_fault(drop);
  ASSERT_NE(cut.last(), nullptr) << cut.error << "\n" << engine_->describe();
  EXPECT_EQ(cut.last()->attribute("HRESULT"), kOutage) << cut.last()->raw << "\n" << engine_->describe();
  archived_.erase(file(2));

  // What the disc took for the failed Archive: the end of the session that
  // held the file, none of the file's data.
  const Figures after = figures();
  const std::uint64_t taken = after.next - before.next;
  if (view_of(sim_->drive()).write_once) {
    EXPECT_EQ(taken, used_blocks() - used_before) << "the drive's next writable address and the disc agree";
  }
  EXPECT_LT(taken, kBigFile / 2048) << "the failed file's data went to the disc";
  EXPECT_LE(after.free, before.free);
  EXPECT_GE(after.free + taken, before.free) << "the failed Archive was charged more than the disc took";
  EXPECT_EQ(free_after_file_two_and_a_sync() + taken, free_served)
      << "after the Sync the failed Archive costs what the disc took for it, " << taken << " blocks";

  unmount();
  start_checked(true);
  EXPECT_EQ(pairs_of_s(), (std::map<std::string, std::string>{{file(1), "1/101"}, {file(2), "2/102"}}));
  expect_restored_with_pairs(2);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, DroppedAnswerRead,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", true}),
                         row_name);

}  // namespace
}  // namespace e2e
