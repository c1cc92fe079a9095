// Host requests as a host of its own sends them to KelDriver: every Sync
// saves what was archived, every ending of the engine saves and unmounts
// first, and names that are no folder or no absolute path are refused.
#include "scenario_support.h"

#include "platform/xml_sax.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using e2e::EngineElement;
using Setup = e2e::MediumSetup;
using e2e::Attributes;

const std::string kNotADirectory = "-2147023537";  // 0x8007054F, the host's not-a-directory
const std::string kInvalidName = "-2147024773";    // 0x8007007B
const std::string kNotFound = "-2147024894";       // 0x80070002

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 11 + seed * 97 + i / 2048 * 5 + 3) & 0xFF);
  return s;
}

std::string hresult_element(std::uint64_t seq, const std::string& code) {
  return "<HRESULT SequenceNumber=\"" + std::to_string(seq) + "\" HRESULT=\"" + code + "\"></HRESULT>";
}

class HostRequests : public e2e::MediumScenario {
 protected:
  // A move of `from` to `to` by RenameDirectory or Rename (the pairs 0):
  // its answers.
  std::vector<e2e::EngineElement> ask_move(const std::string& opcode, const std::string& from, const std::string& to) {
    e2e::Attributes a{{"Name", from}, {"NewName", to}};
    if (opcode == "Rename")
      a.insert(a.end(), {{"OldGeneration", "0"}, {"OldVersion", "0"}, {"NewGeneration", "0"}, {"NewVersion", "0"}});
    a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
    return ask(opcode, a);
  }
  // The last request's Errors are listed, and it sent the drive no command
  // that changes what a disc or the cartridge memory holds.
  void expect_listed_and_nothing_written() {
    expect_errors_listed(sequence_);
    for (const auto& e : e2e::commands_of(sim_->service().transcript(), sequence_))
      EXPECT_FALSE(e2e::writes_or_flushes(e)) << "a write for a request that changes nothing, opcode "
                                               << int(e.cdb[0]);
  }

  // Archives data under name with the host's generation and version.
  kelsim::ExchangeResult archive(const std::string& name, const std::string& data, std::uint32_t generation,
                                 std::uint32_t version) {
    return archive_data(name, data, generation, version, 64 * 1024);
  }

  // An Archive the host stops after its first piece ("FailureCallback").
  void archive_stopped(const std::string& name, const std::string& data) {
    const std::uint64_t seq = ++sequence_;
    kelsim::ArchiveRequest r;
    r.name = name;
    r.generation = r.version = 1;
    EngineElement e;
    ASSERT_TRUE(engine_->send(kelsim::archive_line(seq, r)));
    ASSERT_TRUE(engine_->next(&e) && e.name == "KelFragment") << engine_->describe();
    ASSERT_TRUE(engine_->send(kelsim::request_line(seq, "OpenFragmentFileCallback", {{"IOSize", "65536"}})));
    ASSERT_TRUE(engine_->next(&e) && e.name == "KelFragment") << engine_->describe();
    std::string why;
    ASSERT_TRUE(kelsim::write_process_memory(engine_->pid(), std::stoull(e.attribute("Buffer"), nullptr, 16),
                                             data.data(), 65536, &why))
        << why;
    ASSERT_TRUE(engine_->send(kelsim::request_line(
        seq, "WriteCallback",
        {{"FragmentFileSize", std::to_string(data.size())}, {"BytesToWrite", "65536"}})));
    ASSERT_TRUE(engine_->next(&e) && e.name == "KelFragment") << engine_->describe();
    ASSERT_TRUE(engine_->send(kelsim::request_line(seq, "FailureCallback", {{"ErrorCode", "30"}})));
  }

  // The folder's entries as "name generation/version", and the closing one.
  std::map<std::string, std::string> versions(const std::string& folder) {
    std::map<std::string, std::string> out;
    const auto answers = ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}});
    EXPECT_TRUE(!answers.empty() && answers.back().name == "KelDirent") << engine_->describe();
    for (const auto& e : answers)
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        out[kelsim::unescape_name(e.attribute("ObjectName"))] = e.attribute("Generation") + "/" + e.attribute("Version");
    return out;
  }

  // The answer is the request's "HRESULT" with code.
  void expect_refused(const std::string& answer, const std::string& code) {
    EXPECT_EQ(answer, hresult_element(sequence_, code));
  }

  bool packed() const { return GetParam().packed; }

  // `read_back` on the running engine, then on a new one whose cache was
  // emptied (the running one unmounted first).
  void read_back_here_and_anew(const std::function<void()>& read_back) {
    for (const bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "a new engine, the cache emptied" : "the running engine");
      if (restarted) {
        unmount();
        start_checked(true);
      }
      read_back();
    }
  }

  // A WRITE(10) of the request starting at lba was answered GOOD.
  bool written_at(std::uint64_t sequence, std::uint32_t lba) const {
    for (const auto& e : e2e::commands_of(sim_->service().transcript(), sequence)) {
      if (e.cdb.size() < 10 || e.cdb[0] != 0x2A || !e.answered || e.check_condition || e.status != 0) continue;
      const std::uint32_t at = (std::uint32_t{e.cdb[2]} << 24) | (std::uint32_t{e.cdb[3]} << 16) |
                               (std::uint32_t{e.cdb[4]} << 8) | e.cdb[5];
      if (at == lba) return true;
    }
    return false;
  }

  // The file a failed end of the packed session kept waiting (under /r,
  // with /r/keep.bin synced) is written by the next Sync under the name it
  // has: the Sync answers KelSync and names no loss, and this engine and a
  // new one list and restore both files. The engine is stopped at the end.
  void expect_written_by_the_next_sync(const std::string& waiting) {
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(sequence_)) {
        EXPECT_EQ(e.text.find("lost"), std::string::npos) << e.text;
      }
    read_back_here_and_anew([&] {
      EXPECT_EQ(listing("/r").count("keep.bin"), 1u);
      expect_restores_as("/r/keep.bin", 1, 1);
      expect_restores_as(waiting, 1, 1);
    });
    unmount();
    engine_.reset();
  }

  // A new cartridge of the parameter's medium, and the engine started on it
  // with the given registry words.
  void start_on_new_cartridge(std::vector<std::pair<std::string, std::uint32_t>> dwords) {
    e2e::ScenarioOptions o;
    o.medium_type = GetParam().type;
    o.product = GetParam().product;
    make_sim(o);
    dwords_ = std::move(dwords);
    archived_.clear();
    start_checked();
  }
};

std::string setup_name(const ::testing::TestParamInfo<Setup>& info) { return e2e::medium_setup_name(info.param, false); }

// ---------------------------------------------------------------- every Sync saves

// "SyncPreDeallocate" after packed archives: the session's end leaves the
// volume clean, and the generations and versions of its files are saved all
// the same. The engine is killed after the Sync, so only the Sync saved
// them: a new engine lists and checks them.
TEST_P(HostRequests, SyncPreDeallocateSavesTheGenerationsAndVersions) {
  start_checked();
  ASSERT_TRUE(archive("/n/x.bin", pattern(30000, 1), 7, 7).ok) << engine_->describe();
  ASSERT_TRUE(archive("/n/y.bin", pattern(90000, 2), 8, 8).ok) << engine_->describe();
  sync("SyncPreDeallocate");
  kill_engine();
  start_checked(true);
  EXPECT_EQ(versions("/n"), (std::map<std::string, std::string>{{"x.bin", "7/7"}, {"y.bin", "8/8"}}));
  expect_refused(restore_answer("/n/x.bin", 7, 8), kNotFound);
  expect_restores_as("/n/x.bin", 7, 7);
  expect_restores_as("/n/y.bin", 8, 8);
  unmount();
}

// ---------------------------------------------------------------- every ending saves

// However the engine's input ends its run (the end of input, a line that
// does not parse, a stray callback, a Format refused before it changes
// anything), what it answered is saved and the volume unmounted first: a
// new engine with an emptied cache finds the updated file at its new
// version and the file the engine dropped gone; each ending keeps its own
// exit code and answers.
TEST_P(HostRequests, EveryEndingSavesWhatWasAnsweredAndUnmounts) {
  const struct {
    const char* what;
    std::string line;
    int exit_code;
    bool shutdown;
  } endings[] = {
      {"end of input", "", static_cast<int>(static_cast<std::uint32_t>(platform::kSaxErrNoElements) & 0xFF), false},
      {"a line that does not parse", "<ArchiveFileSystemOperation",
       static_cast<int>(static_cast<std::uint32_t>(platform::kSaxErrUnclosedToken) & 0xFF), false},
      {"a stray callback", kelsim::request_line(90, "WriteCallback", {{"FragmentFileSize", "10"}, {"BytesToWrite", "10"}}),
       1359 & 0xFF, false},
      // A Format refused for its identifier lets nothing go: the engine
      // serves on, and the end of input that follows ends it.
      {"a refused Format, then the end of input",
       kelsim::request_line(90, "Format", {{"VolumeID", std::string(40, 'V')}, {"Replica", "1"}}),
       static_cast<int>(static_cast<std::uint32_t>(platform::kSaxErrNoElements) & 0xFF), false},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    start_on_new_cartridge({{"Packed Write Mode", packed() ? 1u : 0u}});
    const std::string first = pattern(50000, 3), second = pattern(120000, 4);
    ASSERT_TRUE(archive("/e/a.bin", first, 1, 1).ok) << engine_->describe();
    sync("SyncTime");
    ASSERT_TRUE(archive("/e/a.bin", second, 1, 2).ok) << engine_->describe();
    ASSERT_TRUE(archive("/e/c.bin", pattern(7000, 5), 3, 4).ok) << engine_->describe();
    ASSERT_NO_FATAL_FAILURE(archive_stopped("/e/b.bin", pattern(200000, 6)));
    if (!ending.line.empty()) {
      ASSERT_TRUE(engine_->send(ending.line));
    }
    EXPECT_EQ(engine_->wait_exit(), ending.exit_code) << engine_->describe();
    bool shutdown = false;
    for (const auto& e : engine_->elements()) shutdown = shutdown || e.name == "Shutdown";
    EXPECT_EQ(shutdown, ending.shutdown) << engine_->describe();
    engine_.reset();
    start_checked(true);
    EXPECT_EQ(versions("/e"), (std::map<std::string, std::string>{{"a.bin", "1/2"}, {"c.bin", "3/4"}}));
    expect_restores_as("/e/a.bin", 1, 2);
    expect_restores_as("/e/c.bin", 3, 4);
    expect_refused(restore_answer("/e/a.bin", 1, 1), kNotFound);
    unmount();
  }
}

// ---------------------------------------------------------------- names

// CreateDirectory of a name a file holds answers not a directory and
// creates nothing.
TEST_P(HostRequests, CreateDirectoryOfAFilesNameAnswersNotADirectory) {
  start_checked();
  ASSERT_TRUE(archive("/a/f1.txt", pattern(5000, 7), 1, 1).ok) << engine_->describe();
  const auto made = ask("CreateDirectory", {{"Name", "/a/f1.txt"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  ASSERT_FALSE(made.empty());
  EXPECT_EQ(made.back().raw, hresult_element(sequence_, kNotADirectory));
  const auto listed = ask("ReadDirectory", {{"Name", "/a"}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].attribute("ObjectName"), "f1.txt");
  EXPECT_EQ(listed[0].attribute("Type"), "2") << "still a file";
  expect_restores_as("/a/f1.txt", 1, 1);
  unmount();
}

// ReadDirectory of a file answers not a directory (an empty listing would
// pass it for an empty folder); an empty folder lists only its closing
// entry.
TEST_P(HostRequests, ReadDirectoryOfAFileAnswersNotADirectory) {
  start_checked();
  ASSERT_TRUE(archive("/a/f1.txt", pattern(5000, 7), 1, 1).ok) << engine_->describe();
  mkdir("/a/empty");
  const auto listed = ask("ReadDirectory", {{"Name", "/a/f1.txt"}});
  ASSERT_EQ(listed.size(), 1u) << "no entry, not even the closing one";
  EXPECT_EQ(listed.back().raw, hresult_element(sequence_, kNotADirectory));
  const auto empty = ask("ReadDirectory", {{"Name", "/a/empty"}});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty.back().name, "KelDirent");
  EXPECT_EQ(empty.back().attribute("ObjectName"), "");
  unmount();
}

// A path that does not start with "/" is refused before anything is
// written: no fragment is asked for, nothing reaches the volume.
TEST_P(HostRequests, ARelativeNameIsRefusedBeforeAnythingIsWritten) {
  start_checked();
  const std::string data = pattern(9000, 8);
  const kelsim::ExchangeResult r = archive("rel.bin", data, 1, 1);
  EXPECT_FALSE(r.ok);
  ASSERT_EQ(r.answers.size(), 1u) << "no KelFragment";
  EXPECT_EQ(r.answers.back().raw, hresult_element(sequence_, kInvalidName));
  for (const auto& e : e2e::commands_of(sim_->service().transcript(), sequence_))
    EXPECT_NE(e.cdb[0], 0x2A) << "a write for the refused request";
  for (const std::string& op : {std::string("ReadDirectory"), std::string("UpdateArchiveInfo")}) {
    const auto a = ask(op, {{"Name", "rel.bin"}});
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back().raw, hresult_element(sequence_, kInvalidName)) << op;
  }
  EXPECT_EQ(listing("/"), std::set<std::string>{});
  sync("SyncPreDeallocate");
  unmount();
}

// A name longer than the volume takes as each request answers it, the same
// whatever its length (from 128 UTF-16 units, or 255 bytes as Linux allows,
// to thousands, wide characters and pairs of surrogates too): a request
// that makes the name refuses it as too long (0x800700CE), the Archive of a
// file of that name as a file it cannot make (0x80010137, once the host's
// data is taken), a request that looks it up as not found. Each says one
// listed Error and nothing else a host reads, and nothing is made: a new
// engine reads the volume back as it was.
TEST_P(HostRequests, ANameTooLongIsAnsweredAsEachRequestAnswersIt) {
  const std::string kTooLong = "-2147024690";   // 0x800700CE
  const std::string kCannotMake = "-2147417801";  // 0x80010137
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  const struct {
    const char* what;
    std::string name;
  } names[] = {
      {"128 units", std::string(128, 'a')},
      {"255 bytes", std::string(251, 'b') + ".txt"},
      {"256 units", std::string(256, 'c')},
      {"300 units", std::string(300, 'p')},
      {"980 units", std::string(980, 'd')},
      {"5000 units", std::string(5000, 'e')},
      {"980 units of two bytes", repeat("\xC3\xA9", 980)},
      {"2500 units of three bytes", repeat("\xE4\xB8\xAD", 2500)},
      {"64 pairs of surrogates", repeat("\xF0\x9F\x98\x80", 64)},
  };
  start_checked();
  ASSERT_TRUE(archive("/t/f.bin", pattern(5000, 7), 1, 1).ok) << engine_->describe();
  mkdir("/t/d");
  sync("SyncTime");
  for (const auto& n : names) {
    const std::string& name = n.name;
    SCOPED_TRACE(n.what);
    const std::string in_t = "/t/" + name;
    const auto file = archive(in_t, pattern(100, 1), 1, 1);
    ASSERT_NE(file.last(), nullptr);
    EXPECT_EQ(file.last()->raw, hresult_element(sequence_, kCannotMake)) << "Archive of the name";
    expect_errors_listed(sequence_);
    const auto below = archive("/" + name + "/f.bin", pattern(100, 1), 1, 1);
    ASSERT_NE(below.last(), nullptr);
    EXPECT_EQ(below.last()->raw, hresult_element(sequence_, kTooLong)) << "Archive below a folder of the name";
    expect_errors_listed(sequence_);
    const Attributes none{{"KernelInterface", "0"}, {"BlockNumber", "0"}};
    const Attributes pair{{"OldGeneration", "1"}, {"OldVersion", "1"}, {"NewGeneration", "1"}, {"NewVersion", "1"}};
    struct Case {
      const char* what;
      std::string opcode;
      Attributes attributes;
      std::string code;
    };
    auto with = [](Attributes a, const Attributes& more) {
      a.insert(a.end(), more.begin(), more.end());
      return a;
    };
    const std::string t = kelsim::escape_name(in_t), root = kelsim::escape_name("/" + name);
    const std::vector<Case> cases{
        {"CreateDirectory", "CreateDirectory", with({{"Name", t}}, none), kTooLong},
        {"CreateDirectory below it", "CreateDirectory", with({{"Name", root + "/x"}}, none), kTooLong},
        {"Rename to it", "Rename", with(with({{"Name", "/t/f.bin"}, {"NewName", t}}, pair), none), kTooLong},
        {"RenameDirectory to it", "RenameDirectory", with({{"Name", "/t/d"}, {"NewName", t}}, none), kTooLong},
        {"RenameDirectory below it", "RenameDirectory", with({{"Name", "/t/d"}, {"NewName", root + "/e"}}, none),
         kTooLong},
        {"Rename below a folder of it", "Rename",
         with(with({{"Name", "/t/f.bin"}, {"NewName", root + "/g.bin"}}, pair), none), kTooLong},
        {"UpdateArchiveInfo below a folder of it", "UpdateArchiveInfo", {{"Name", root + "/g.bin"}}, kTooLong},
        {"Rename from it", "Rename", with(with({{"Name", t}, {"NewName", "/t/g.bin"}}, pair), none), kNotFound},
        {"RenameDirectory from it", "RenameDirectory", with({{"Name", t}, {"NewName", "/t/e"}}, none),
         kNotFound},
        {"Delete", "Delete", with({{"Name", t}, {"Generation", "1"}, {"Version", "1"}}, none), kNotFound},
        {"Delete below it", "Delete", with({{"Name", root + "/x"}, {"Generation", "1"}, {"Version", "1"}}, none),
         kNotFound},
        {"DeleteDirectory", "DeleteDirectory", with({{"Name", t}}, none), kNotFound},
        {"ReadDirectory", "ReadDirectory", {{"Name", t}}, kNotFound},
        {"UpdateArchiveInfo", "UpdateArchiveInfo", {{"Name", t}}, kNotFound},
    };
    for (const Case& c : cases) {
      const auto answers = ask(c.opcode, c.attributes);
      ASSERT_FALSE(answers.empty()) << c.what;
      EXPECT_EQ(answers.back().raw, hresult_element(sequence_, c.code)) << c.what;
      expect_errors_listed(sequence_);
    }
    for (const bool verify : {false, true}) {
      kelsim::RestoreRequest q;
      q.name = in_t;
      q.generation = q.version = 1;
      q.verify = verify;
      const auto r = engine_->restore(++sequence_, q, sim_->directory() + "/host-out");
      ASSERT_NE(r.last(), nullptr);
      EXPECT_EQ(r.last()->raw, hresult_element(sequence_, kNotFound)) << (verify ? "Verify" : "Restore");
      expect_errors_listed(sequence_);
    }
  }
  // A "._" name may hold 129 units, but a file's parity entry takes its
  // name and 31 units more (29 on F2h) within 158: such a file is archived
  // on F2h only.
  const auto dot = archive("/u/._" + std::string(127, 'c'), pattern(100, 1), 1, 1);
  ASSERT_NE(dot.last(), nullptr);
  if (GetParam().type == 0xF2)
    EXPECT_EQ(dot.last()->name, "KelArchive") << dot.last()->raw;
  else
    EXPECT_EQ(dot.last()->raw, hresult_element(sequence_, kCannotMake));
  // A failed Archive takes back the folder it made; a new engine, its cache
  // emptied, reads the volume back as it was.
  const std::set<std::string> root = GetParam().type == 0xF2 ? std::set<std::string>{"t", "u"} : std::set<std::string>{"t"};
  read_back_here_and_anew([&] {
    EXPECT_EQ(listing("/"), root);
    EXPECT_EQ(listing("/t"), (std::set<std::string>{"d", "f.bin"}));
    EXPECT_EQ(listing("/t/d"), std::set<std::string>{});
    expect_restores_as("/t/f.bin", 1, 1);
  });
  unmount();
}

// A folder moved into itself or a folder below it, by RenameDirectory or
// by Rename, however the new path spells the folder, is refused with
// 0x80070057 and one listed Error that names both paths; the request sends
// the drive no write (a file of an open packed session stays in it), and
// the volume, read back by a new engine, is as it was.
TEST_P(HostRequests, AFolderMovedIntoItselfIsRefusedInWordsAndChangesNothing) {
  const std::string kInvalid = "-2147024809";  // 0x80070057
  start_checked();
  ASSERT_TRUE(archive("/a/b/f.bin", pattern(7000, 9), 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  ASSERT_TRUE(archive("/a/w.bin", pattern(3000, 10), 2, 2).ok) << engine_->describe();
  const struct {
    std::string opcode, from, to;
  } moves[] = {
      {"RenameDirectory", "/a", "/a/b"},       {"RenameDirectory", "/a", "/A/b/c"},
      {"RenameDirectory", "/a/b", "/a/B/c/d"}, {"RenameDirectory", "/a", "//a//x"},
      {"Rename", "/a", "/A/x"},                {"Rename", "/a/b", "/a/b/f2.bin"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.opcode + " " + m.from + " to " + m.to);
    const std::size_t from = engine_->element_count();
    const auto answers = ask_move(m.opcode, m.from, m.to);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().raw, hresult_element(sequence_, kInvalid));
    std::vector<std::string> errors;
    for (const auto& e : engine_->elements(from))
      if (e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(sequence_)) errors.push_back(e.text);
    EXPECT_EQ(errors, std::vector<std::string>{"The move of " + m.from + " to " + m.to +
                                               " is refused: a folder cannot go into itself or into a folder "
                                               "below it; nothing was changed."});
    expect_listed_and_nothing_written();
  }
  read_back_here_and_anew([&] {
    EXPECT_EQ(listing("/"), std::set<std::string>{"a"});
    EXPECT_EQ(listing("/a"), (std::set<std::string>{"b", "w.bin"}));
    EXPECT_EQ(listing("/a/b"), std::set<std::string>{"f.bin"});
    expect_restores_as("/a/b/f.bin", 1, 1);
    expect_restores_as("/a/w.bin", 2, 2);
  });
  unmount();
}

// A folder moved by RenameDirectory to the path it has (spelled with runs
// of separators or a separator at the end too) is answered with the volume
// and sends the drive no write: a file of the open packed session stays in
// it, and a new engine reads the volume as it was. A change of the name's
// case is a move.
TEST_P(HostRequests, AFolderMovedToItsOwnPathIsAnsweredAndWritesNothing) {
  start_checked();
  ASSERT_TRUE(archive("/a/b/f.bin", pattern(7000, 9), 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  ASSERT_TRUE(archive("/a/w.bin", pattern(3000, 10), 2, 2).ok) << engine_->describe();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/a", "/a"}, {"/a/b", "//a//b/"}, {"/a/b/", "/a/b"}}) {
    SCOPED_TRACE(from + " to " + to);
    const auto answers = ask_move("RenameDirectory", from, to);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().name, "KelVolume") << answers.back().raw;
    expect_listed_and_nothing_written();
  }
  read_back_here_and_anew([&] {
    EXPECT_EQ(listing("/"), std::set<std::string>{"a"});
    EXPECT_EQ(listing("/a"), (std::set<std::string>{"b", "w.bin"}));
    expect_restores_as("/a/b/f.bin", 1, 1);
    expect_restores_as("/a/w.bin", 2, 2);
  });
  unmount();
}

// ---------------------------------------------------------------- messages

bool any_holds(const std::vector<EngineElement>& all, const std::string& name, const std::string& text) {
  for (const auto& e : all)
    if (e.name == name && e.text.find(text) != std::string::npos) return true;
  return false;
}

// A blank cartridge whose disc the drive cannot write (every WRITE(10)
// fails) is not mounted: the Check's answer stays the mount's, and an
// "Error" message says the disc could not be formatted. With the drive
// well again a new engine formats and mounts it.
TEST_P(HostRequests, ABlankDiscThatCannotBeWrittenIsSaidSo) {
  const int fault = sim_->drive().add_fault(kelsim::write_error(0, 0xFFFFFFFFu));
  start();
  const auto refused = ask("Check");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.back().raw, hresult_element(sequence_, "-2147024809"));  // 0x80070057
  EXPECT_TRUE(any_holds(engine_->elements(), "Error",
                        "The blank disc could not be formatted: the drive failed to write it (error 5), so the "
                        "volume is not mounted."))
      << engine_->describe();
  sim_->drive().remove_fault(fault);
  unmount();
  start_checked();
  ASSERT_TRUE(archive("/m/a.bin", pattern(5000, 4), 1, 1).ok) << engine_->describe();
  expect_restores_as("/m/a.bin", 1, 1);
  unmount();
}

// ---------------------------------------------------------------- the update copy's name

// The name the engine gives an update's new copy while it is written is no
// name of the volume's host folders: a host folder and a host file of that
// name are listed, restored, renamed and deleted like any other, and an
// update of a file beside them takes its place and leaves them alone. So it
// is after a Sync in a new engine, the cache emptied (a volume written with
// such names before keeps them).
TEST_P(HostRequests, TheUpdateCopysNameIsAnOrdinaryHostName) {
  const std::string name = "$KelUpdate$.tmp";
  start_checked();
  ASSERT_TRUE(archive("/d/" + name + "/h.bin", pattern(20000, 11), 1, 1).ok) << engine_->describe();
  ASSERT_TRUE(archive("/d/x.bin", pattern(30000, 12), 1, 1).ok) << engine_->describe();
  ASSERT_TRUE(archive("/e/" + name, pattern(9000, 13), 1, 1).ok) << engine_->describe();
  ASSERT_TRUE(archive("/e/y.bin", pattern(7000, 14), 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  ASSERT_TRUE(archive("/d/x.bin", pattern(40000, 15), 1, 2).ok) << engine_->describe();
  ASSERT_TRUE(archive("/e/y.bin", pattern(8000, 16), 1, 2).ok) << engine_->describe();
  ASSERT_TRUE(archive("/e/" + name, pattern(5000, 17), 1, 2).ok) << engine_->describe();
  for (const bool new_engine : {false, true}) {
    SCOPED_TRACE(new_engine ? "a new engine, the cache emptied" : "the archiving engine");
    if (new_engine) {
      sync("SyncPreDeallocate");
      unmount();
      start_checked(true);
    }
    EXPECT_EQ(listing("/d"), (std::set<std::string>{name, "x.bin"}));
    EXPECT_EQ(listing("/d/" + name), std::set<std::string>{"h.bin"});
    EXPECT_EQ(listing("/e"), (std::set<std::string>{name, "y.bin"}));
    expect_restores_as("/d/" + name + "/h.bin", 1, 1);
    expect_restores_as("/d/x.bin", 1, 2);
    expect_restores_as("/e/" + name, 1, 2);
    expect_restores_as("/e/y.bin", 1, 2);
  }
  const auto rename = ask("Rename", {{"Name", kelsim::escape_name("/e/" + name)}, {"NewName", "/e/z.bin"},
                                     {"OldGeneration", "1"}, {"OldVersion", "2"}, {"NewGeneration", "1"},
                                     {"NewVersion", "2"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  ASSERT_FALSE(rename.empty());
  EXPECT_EQ(rename.back().name, "KelVolume") << rename.back().raw;
  const auto deleted = ask("Delete", {{"Name", kelsim::escape_name("/d/" + name + "/h.bin")}, {"Generation", "1"},
                                      {"Version", "1"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
  ASSERT_FALSE(deleted.empty());
  EXPECT_EQ(deleted.back().name, "KelVolume") << deleted.back().raw;
  const auto removed = ask("DeleteDirectory", {{"Name", kelsim::escape_name("/d/" + name)}, {"KernelInterface", "0"},
                                               {"BlockNumber", "0"}});
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back().name, "KelVolume") << removed.back().raw;
  EXPECT_EQ(listing("/d"), std::set<std::string>{"x.bin"});
  EXPECT_EQ(listing("/e"), (std::set<std::string>{"y.bin", "z.bin"}));
  archived_["/e/z.bin"] = archived_["/e/" + name];
  expect_restores_as("/e/z.bin", 1, 2);
  sync("SyncPreDeallocate");
  unmount();
}

// ---------------------------------------------------------------- a failed session's losses

// A file waiting in the packed session is never renamed or moved with its
// folder while it waits: the session ends first, as before a Delete. When
// that end fails (the drive fails its writes until the move is answered),
// the rename answers the failure and moves nothing. A file whose data the
// writer still holds waits: the next Sync writes it under the name it has,
// where its KelArchive told, and names no loss. When a small file's data reaches the disc at the end and
// only the flush that names it fails (every write past the data), leaving
// the volume read-only, no Sync can name the data any more: the file the
// session lost is the one removed, under the name it has, and a synced
// file that the host then gives the lost file's old name keeps its bytes,
// in this engine and in a new one with the cache kept or emptied. The
// rename whose end lost the file names the loss, once (no later request
// names it again), and a new mount shows no such file.
TEST_P(HostRequests, AFailedSessionRemovesOnlyTheFileItLost) {
  if (!packed()) GTEST_SKIP() << "no packed session without packed writing";
  const struct {
    const char* what;
    std::string waiting, opcode, from, to;
    std::size_t size;
    bool data_written;  // the fault spares the end's write of the file's data
  } rows[] = {
      {"Rename of the waiting file", "/r/a.bin", "Rename", "/r/a.bin", "/r/moved.bin", 5000000, false},
      {"RenameDirectory of its folder", "/r/s/a.bin", "RenameDirectory", "/r/s", "/r/t", 5000000, false},
      {"Rename of the waiting file, its data written", "/r/a.bin", "Rename", "/r/a.bin", "/r/moved.bin", 30000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The waiting file's data stays in the session's buffer (one of the
    // default size): its end writes it, and no write of it runs before.
    start_on_new_cartridge({{"Packed Write Mode", 1u}});
    ASSERT_TRUE(archive("/r/keep.bin", pattern(40000, 21), 1, 1).ok) << engine_->describe();
    sync("SyncTime");
    const kelsim::ExchangeResult waiting = archive(row.waiting, pattern(row.size, 22), 1, 1);
    ASSERT_TRUE(waiting.ok) << engine_->describe();
    kelsim::FaultRule fault = kelsim::command_fails(0x2A, kelsim::Sense{3, 0x0C, 0});
    fault.times = -1;  // until the move is answered
    int id = -1;
    std::uint32_t data_at = 0;
    if (row.data_written) {
      // The small file's data waits in the session's buffer: the end writes
      // it and syncs it, and the writes after that first sync fail.
      data_at = static_cast<std::uint32_t>(std::stoul(waiting.last()->attribute("SpaceEntries.0.BlockNumber")));
      add_fault_at_next_sync(fault);
    } else {
      id = sim_->drive().add_fault(fault);
    }
    e2e::Attributes move{{"Name", row.from}, {"NewName", row.to}, {"KernelInterface", "0"}, {"BlockNumber", "0"}};
    if (row.opcode == "Rename")
      move.insert(move.end(), {{"OldGeneration", "1"}, {"OldVersion", "1"}, {"NewGeneration", "1"}, {"NewVersion", "1"}});
    const auto moved = ask(row.opcode, move);
    const std::uint64_t moved_seq = sequence_;
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back().name, "HRESULT") << "the session's end failed: " << moved.back().raw;
    if (row.data_written) {
      id = stop_waiting_for_sync();
      EXPECT_TRUE(written_at(sequence_, data_at)) << "the end wrote no data at " << data_at;
    }
    ASSERT_GE(id, 0) << "no sync in the move";
    EXPECT_GT(sim_->drive().fault_fired(id), 0);
    sim_->drive().remove_fault(id);
    if (!row.data_written) {
      expect_written_by_the_next_sync(row.waiting);
      continue;
    }
    const auto renamed = ask("Rename", {{"Name", "/r/keep.bin"}, {"NewName", "/r/a.bin"}, {"OldGeneration", "1"},
                                        {"OldVersion", "1"}, {"NewGeneration", "1"}, {"NewVersion", "1"},
                                        {"KernelInterface", "0"}, {"BlockNumber", "0"}});
    ASSERT_FALSE(renamed.empty());
    const bool writable = renamed.back().name == "KelVolume";
    const std::string keep_at = writable ? "/r/a.bin" : "/r/keep.bin";
    archived_[keep_at] = archived_["/r/keep.bin"];
    const auto answers = ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().name, "HRESULT") << "the loss is answered: " << answers.back().raw;
    std::vector<std::string> told;  // the requests that named the loss
    for (const auto& e : engine_->elements())
      if (e.name == "Error" && e.text == "Archived file lost, archive it again: " + row.waiting)
        told.push_back(e.attribute("SequenceNumber"));
    EXPECT_EQ(told, std::vector<std::string>{std::to_string(moved_seq)}) << engine_->describe();
    for (const int restart : {0, 1, 2}) {
      SCOPED_TRACE(restart == 0 ? "the running engine" : restart == 1 ? "a new engine, the cache kept" : "a new engine, the cache emptied");
      if (restart) {
        unmount();
        start_checked(restart == 2);
      }
      std::set<std::string> expected{keep_at.substr(3)};
      // The folder is not moved, and empty now; it reaches the disc with a
      // Sync the volume takes (the failed writes may leave it read-only).
      if (row.opcode == "RenameDirectory" && (restart == 0 || writable)) expected.insert("s");
      EXPECT_EQ(listing("/r"), expected);
      expect_restores_as(keep_at, 1, 1);
    }
    unmount();
    engine_.reset();
  }
}

// ---------------------------------------------------------------- a failed Archive

// Every WRITE(10) of an Archive fails from its first: the Archive answers
// the failure, and once the drive is well the name it made is neither
// listed nor restored (never a file of 0 bytes handed over as success), in
// this engine and in a new one; the folder's other file restores whole.
TEST_P(HostRequests, AFailedArchiveLeavesNoFileToListOrRestore) {
  start_checked();
  ASSERT_TRUE(archive("/f/keep.bin", pattern(50000, 31), 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  const int id = sim_->drive().add_fault(kelsim::command_fails(0x2A, kelsim::Sense{3, 0x0C, 0}));
  const auto failed = archive("/f/big.bin", pattern(3000000, 32), 1, 1);
  sim_->drive().remove_fault(id);
  ASSERT_TRUE(failed.last()) << engine_->describe();
  EXPECT_EQ(failed.last()->name, "HRESULT") << failed.last()->raw;
  ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "a new engine" : "the same engine");
    if (restarted) {
      unmount();
      start_checked();
    }
    const auto listed = versions("/f");
    EXPECT_FALSE(listed.count("big.bin")) << "the failed file is listed";
    expect_refused(restore_answer("/f/big.bin", 1, 1), kNotFound);
    expect_restores_as("/f/keep.bin", 1, 1);
  }
  unmount();
}

// The drive fails the n-th READ ATTRIBUTE of an Archive, for each n up to
// the answer's query of the volume, which comes after the file is written:
// an Archive answered as failed leaves no file to list or restore, one
// answered "KelArchive" restores whole. A file its close flushed lies on the
// disc: the query is asked again and such an Archive is never answered as
// failed; a packed file still waiting in its session is taken back.
TEST_P(HostRequests, AnArchiveWhoseVolumeQueryFailsLeavesNoFileBehind) {
  start_checked();
  // The folder is the host's: a failed Archive takes back only folders it made.
  mkdir("/q");
  int failed = 0, fired_any = 0;
  for (int n = 0; n < 8; ++n) {
    const std::string name = "a" + std::to_string(n) + ".bin";
    SCOPED_TRACE("READ ATTRIBUTE " + std::to_string(n) + " fails: " + name);
    kelsim::FaultRule rule = kelsim::command_fails(0x8C, kelsim::Sense{3, 0x11, 0});
    rule.skip = n;
    rule.times = 1;
    const int id = sim_->drive().add_fault(rule);
    const auto res = archive("/q/" + name, pattern(70000, 40 + n), 1, 1);
    const bool fired = sim_->drive().fault_fired(id) > 0;
    sim_->drive().remove_fault(id);
    ASSERT_TRUE(res.last()) << engine_->describe();
    const bool ok = res.last()->name == "KelArchive";
    failed += !ok;
    fired_any += fired;
    if (!fired) {
      EXPECT_TRUE(ok) << res.last()->raw;
    }
    EXPECT_EQ(versions("/q").count(name), ok ? 1u : 0u) << res.last()->raw;
    if (ok) expect_restores_as("/q/" + name, 1, 1);
    else expect_refused(restore_answer("/q/" + name, 1, 1), kNotFound);
  }
  unmount();
  if (fired_any == 0) GTEST_SKIP() << "an Archive on this medium reads no attribute";
  if (packed()) {
    EXPECT_GT(failed, 0) << "no READ ATTRIBUTE of an Archive failed it";
  } else {
    EXPECT_EQ(failed, 0) << "an Archive whose file its close flushed was answered as failed";
  }
}

// ---------------------------------------------------------------- a failed move

// A Rename or RenameDirectory into a folder that does not exist makes the
// folder first. When the move then fails, it answers the failure and takes
// back the folders it made: the target's parent lists nothing new, in this
// engine and in a new one with the cache emptied. Every WRITE(10) failing
// turns the volume read-only (the first change after a Sync writes the
// volume's dirty mark), so the folders never reach the disc; the drive's
// write of the cartridge attribute (8Dh, DBh on the T400 drive: the
// session's mark, before anything is written), the engine's own refusals
// (a name too long for the volume, a folder moved below itself) leave it
// writable, and the next Sync must not record them.
TEST_P(HostRequests, AFailedMoveTakesBackTheFoldersItMade) {
  const kelsim::FaultRule writes_fail = kelsim::command_fails(0x2A, kelsim::Sense{3, 0x0C, 0});
  const kelsim::FaultRule mark_fails =
      kelsim::command_fails(std::string(GetParam().product) == "QMR-T400A" ? 0xDB : 0x8D, kelsim::Sense{3, 0x0C, 0});
  const std::string too_long(300, 'x');
  const struct {
    const char* what;
    std::string opcode, from, to;
    std::optional<kelsim::FaultRule> rule;  // none: the engine refuses the move
    bool writable;                          // the volume takes changes after it
  } rows[] = {
      {"Rename, every WRITE(10) failing", "Rename", "/t/a/f.bin", "/t/n/m/f.bin", writes_fail, false},
      {"RenameDirectory, every WRITE(10) failing", "RenameDirectory", "/t/a/d", "/t/n/m/d", writes_fail, false},
      {"Rename, the attribute write failing", "Rename", "/t/a/f.bin", "/t/n/m/f.bin", mark_fails, true},
      {"RenameDirectory, the attribute write failing", "RenameDirectory", "/t/a/d", "/t/n/m/d", mark_fails, true},
      {"Rename to a name too long", "Rename", "/t/a/f.bin", "/t/n/m/" + too_long, std::nullopt, true},
      {"RenameDirectory below itself", "RenameDirectory", "/t/a/d", "/t/a/d/n/m/d", std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    start_on_new_cartridge({{"Packed Write Mode", packed() ? 1u : 0u}});
    ASSERT_TRUE(archive("/t/a/f.bin", pattern(20000, 51), 1, 1).ok) << engine_->describe();
    mkdir("/t/a/d");
    sync("SyncTime");
    const int id = row.rule ? sim_->drive().add_fault(*row.rule) : -1;
    e2e::Attributes move{{"Name", row.from}, {"NewName", row.to}, {"KernelInterface", "0"}, {"BlockNumber", "0"}};
    if (row.opcode == "Rename")
      move.insert(move.end(), {{"OldGeneration", "1"}, {"OldVersion", "1"}, {"NewGeneration", "1"}, {"NewVersion", "1"}});
    const auto moved = ask(row.opcode, move);
    if (row.rule) {
      EXPECT_GT(sim_->drive().fault_fired(id), 0);
      sim_->drive().remove_fault(id);
    }
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.back().name, "HRESULT") << moved.back().raw;
    // The volume as the failure left it: a writable one takes a new folder.
    const auto made = ask("CreateDirectory", {{"Name", "/t/c"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().name, row.writable ? "KelVolume" : "HRESULT") << made.back().raw;
    std::set<std::string> expected{"a"};
    if (row.writable) {
      expected.insert("c");
      sync("SyncTime");
    }
    read_back_here_and_anew([&] {
      EXPECT_EQ(listing("/t"), expected);
      EXPECT_EQ(listing("/t/a"), (std::set<std::string>{"d", "f.bin"}));
      EXPECT_EQ(listing("/t/a/d"), std::set<std::string>{});
      expect_restores_as("/t/a/f.bin", 1, 1);
    });
    unmount();
    engine_.reset();
  }
}

// ---------------------------------------------------------------- an update of a waiting file

// A Sync whose writes fail keeps a packed file waiting for the next Sync;
// an Archive of a new copy over that name is not done, and an "Error"
// message of the request says why (the earlier copy waits, the session
// could not end; Sync, then archive again). The next Sync writes the
// earlier copy, which a new engine restores; archived again, the new copy
// takes its place.
TEST_P(HostRequests, AnUpdateOfAFileWaitingForTheNextSyncSaysWhyItIsNotDone) {
  if (!packed()) GTEST_SKIP() << "only a packed session keeps files waiting";
  auto try_sync = [&] {
    return ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  };
  start_checked();
  ASSERT_TRUE(archive("/k/a.bin", pattern(3000, 1), 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  const std::string earlier = pattern(5000, 2), later = pattern(7000, 3);
  ASSERT_TRUE(archive("/w/b.bin", earlier, 1, 1).ok) << engine_->describe();
  const int fault = sim_->drive().add_fault(kelsim::write_error(0, 0xFFFFFFFFu));
  const auto failed = try_sync();
  sim_->drive().remove_fault(fault);
  ASSERT_FALSE(failed.empty());
  ASSERT_EQ(failed.back().name, "HRESULT") << "the Sync met no failed write";
  const auto errors_of = [&](std::size_t from) {
    std::vector<std::string> out;
    const auto all = engine_->elements();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].name == "Error" && all[i].text.rfind("Archive", 0) == 0) out.push_back(all[i].text);
    return out;
  };
  const std::size_t before = engine_->elements().size();
  const kelsim::ExchangeResult update = archive("/w/b.bin", later, 1, 2);
  ASSERT_NE(update.last(), nullptr);
  EXPECT_EQ(update.last()->raw, hresult_element(sequence_, "-2147024786"));  // 0x8007006E
  EXPECT_EQ(errors_of(before),
            std::vector<std::string>{"Archive of /w/b.bin not done: its earlier copy waits in the packed session, "
                                     "which a failed Sync kept open, to be written by the next Sync; no new copy of "
                                     "it is taken until then. The earlier copy stays; Sync, then archive the file "
                                     "again."});
  // Another name is archived meanwhile.
  ASSERT_TRUE(archive("/w/c.bin", later, 1, 1).ok) << engine_->describe();
  sync("SyncTime");
  archived_["/w/b.bin"] = earlier;
  expect_restores_as("/w/b.bin", 1, 1);
  expect_restores_as("/w/c.bin", 1, 1);
  unmount();
  start_checked(true);
  expect_restores_as("/w/b.bin", 1, 1);
  expect_restores_as("/w/c.bin", 1, 1);
  ASSERT_TRUE(archive("/w/b.bin", later, 1, 2).ok) << engine_->describe();
  expect_restores_as("/w/b.bin", 1, 2);
  sync("SyncTime");
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, HostRequests,
                         ::testing::Values(Setup{0xE1, "QMR-T300A", true}, Setup{0xE1, "QMR-T300A", false},
                                           Setup{0xE2, "QMR-T300A", true}, Setup{0xF2, "QMR-T400A", true}),
                         setup_name);

}  // namespace
