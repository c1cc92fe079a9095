// A volume held read-only because its mount could not read it whole takes
// every request a host sends, through the real KelDriver on every medium,
// packed writing on and off, and writes nothing: no command that writes a
// disc or the cartridge memory goes to the drive from the damaged Check to
// the unmount. Each change is refused before it reads or writes anything,
// with the protection's code and its listed words once; a Format is
// refused like any change and the engine serves on; the queries answer;
// every Error each request says is one the README lists. Once the block
// reads again the same engine keeps the volume read-only; a new engine
// shows every file with its generation and version, writable.
//
// The blocks: the first of each range the Check's mount from the disc
// reads, its load of the volume's metadata files among them; each whose
// mount answers the volume read-only is taken through every request kind.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kReadOnly = 0xC0002F4F;
constexpr std::uint32_t kPhaseMount = 1, kPhaseMetaData = 5;

struct Block {
  int slot;
  std::uint32_t lsn;
  bool store;  // read by the Check's load of the volume's metadata files
};

class DamagedVolumeDoor : public MediumScenario {
 protected:
  static constexpr int kFiles = 6;

  // "/d" with kFiles synced files, each with its pair, and "/e" empty.
  void write_volume() {
    start_checked(true);
    mkdir("/d");
    mkdir("/e");
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "/d/f" + std::to_string(i);
      std::string data(5000 + 131 * i, '\0');
      for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>(b * 5 + i);
      ASSERT_TRUE(archive_data(name, data, 1, static_cast<std::uint32_t>(i + 1)).ok) << name;
      pairs_[name.substr(3)] = "1/" + std::to_string(i + 1);
    }
    sync("SyncTime");
    unmount();
    base_ = keep_cartridge();
  }

  std::map<std::string, std::string> listed_pairs() {
    std::map<std::string, std::string> out;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/d"}})) {
      const std::string name = e.attribute("ObjectName");
      if (e.name == "KelDirent" && !name.empty()) out[name] = e.attribute("Generation") + "/" + e.attribute("Version");
    }
    return out;
  }

  // The first block of each range a Check's mount from the disc reads,
  // once each.
  std::vector<Block> blocks_a_mount_reads() {
    serve_copy(GetParam().type, GetParam().product, base_);
    empty_cache();
    const int slot = cartridge().loaded_slot;
    const std::size_t mark = sim_->service().transcript().size();
    start();
    check_mounts();
    const auto& t = sim_->service().transcript();
    std::vector<TranscriptEntry> mount, store;
    for (std::size_t i = mark; i < t.size(); ++i) {
      if (t[i].opcode() != 0x28 || t[i].sequence == 0) continue;
      if (t[i].phase == kPhaseMount) mount.push_back(t[i]);
      if (t[i].phase == kPhaseMetaData) store.push_back(t[i]);
    }
    std::set<std::uint32_t> seen;
    std::vector<Block> out;
    for (const auto& [reads, store_reads] : {std::pair{&mount, false}, std::pair{&store, true}})
      for (const BlocksRead& r : reads_since(*reads, 0, slot))
        if (seen.insert(r.first).second) out.push_back({r.slot, r.first, store_reads});
    unmount();
    return out;
  }

  // Each Error of request `seq` is listed; the engine's output when not.
  void expect_listed(std::uint64_t seq) {
    const bool before = HasFailure();
    expect_errors_listed(seq);
    if (!before && HasFailure()) ADD_FAILURE() << "request " << seq << "\n" << engine_->describe();
  }

  // Every request kind on the volume the Check mounted read-only; then
  // the queries of its files, and the newest state mounted again, as
  // damaged as before: read-only, nothing written.
  void every_request_kind() {
    expect_every_request_kind_held(kReadOnly, kReadOnlyRefusal);
    expect_restores_as("/d/f3", 1, 4);
    const auto info = engine_->request(kelsim::request_line(++sequence_, "UpdateArchiveInfo", {{"Name", "/d/f0"}}),
                                       [](const EngineElement& e) { return e.name == "KelArchive" || e.name == "HRESULT"; });
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.back().name, "KelArchive") << info.back().raw;
    const std::size_t mark = sim_->service().transcript().size();
    const auto again = ask("RollbackMount", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "0"}, {"FsdLsn", "0"}});
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().name, "KelVolume") << again.back().raw;
    EXPECT_EQ(number(again.back(), "WriteProtectReason"), kReadOnly) << again.back().raw;
    expect_listed(last_sequence());
    EXPECT_EQ(writes_since(mark), "") << "the RollbackMount of the damaged state wrote";
    EXPECT_EQ(listed_pairs().size(), pairs_.size());
  }

  // The block reads again (its fault removed): the engine keeps the
  // volume it mounted read-only, mounting nothing again. A Check answers
  // the protection and a change is refused with it, nothing written; only
  // a new engine mounts the volume anew.
  void expect_held_once_readable(int fault) {
    sim_->drive().remove_fault(fault);
    const std::size_t mark = sim_->service().transcript().size();
    const EngineElement still = ask_one("Check", "KelVolume");
    EXPECT_EQ(number(still, "WriteProtectReason"), kReadOnly) << "the block read again: " << still.raw;
    expect_listed(last_sequence());
    const auto made = ask("CreateDirectory", {{"Name", "/e/new"}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back().name, "HRESULT") << made.back().raw;
    EXPECT_EQ(made.back().attribute("HRESULT"), std::to_string(std::int32_t(0x80070013))) << made.back().raw;
    int refusals = 0;
    for (const auto& e : engine_->elements())
      refusals += e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(last_sequence()) &&
                  e.text == kReadOnlyRefusal;
    EXPECT_EQ(refusals, 1) << engine_->describe();
    EXPECT_EQ(writes_since(mark), "") << "the volume held read-only was written once the block read";
  }

  std::map<std::string, std::string> pairs_;
  std::string base_;
};

TEST_P(DamagedVolumeDoor, EveryRequestOnAVolumeHeldReadOnlyWritesNothingAndEveryChangeIsRefusedAtTheDoor) {
  write_volume();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<Block> blocks = blocks_a_mount_reads();
  for (const Block& b : blocks) std::printf("[ blocks ] slot %d block %u%s\n", b.slot, b.lsn, b.store ? " (store)" : "");
  std::set<bool> held;  // the structures (store or not) a read-only mount was met for
  for (const Block& b : blocks) {
    SCOPED_TRACE("slot " + std::to_string(b.slot) + " block " + std::to_string(b.lsn) + (b.store ? " (store)" : ""));
    serve_copy(GetParam().type, GetParam().product, base_);
    int fault = -1;
    const std::size_t mark = sim_->service().transcript().size();
    const auto checked = check_with_unreadable_block(b.slot, b.lsn, &fault, {0x03, 0x02, 0x00});
    ASSERT_FALSE(checked.empty());
    expect_listed(last_sequence());
    EXPECT_EQ(writes_since(mark), "") << "the damaged mount wrote";
    if (checked.back().name == "KelVolume" && number(checked.back(), "WriteProtectReason") == kReadOnly) {
      held.insert(b.store);
      every_request_kind();
      expect_held_once_readable(fault);
      const auto end = send_unmount();
      ASSERT_FALSE(end.empty());
      EXPECT_EQ(end.front().name, "KelSuccess") << end.front().raw;
      expect_listed(last_sequence());
      EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
      engine_.reset();
      EXPECT_EQ(writes_since(mark), "") << "the held volume was written";
    } else {
      unmount();
    }
    sim_->drive().remove_fault(fault);
    start();
    const EngineElement whole = ask_one("Check", "KelVolume");
    EXPECT_EQ(number(whole, "WriteProtectReason"), 0u) << whole.raw;
    EXPECT_EQ(listed_pairs(), pairs_) << "the held volume lost what its mount did not read";
    unmount();
    if (HasFailure()) return;
  }
  EXPECT_EQ(held, (std::set<bool>{false, true})) << "no read-only mount for the store, or none for the tree";
}

// The volume a mount held read-only stays held in that engine once the
// block reads again, until a RollbackMount of the newest state mounts it
// again, judged by its own reads: whole now, writable, every pair listed,
// a change taken.
TEST_P(DamagedVolumeDoor, AHeldVolumeStaysHeldUntilTheNewestStateIsMountedAgain) {
  write_volume();
  ASSERT_FALSE(HasFatalFailure());
  for (const Block& b : blocks_a_mount_reads()) {
    serve_copy(GetParam().type, GetParam().product, base_);
    int fault = -1;
    const auto checked = check_with_unreadable_block(b.slot, b.lsn, &fault, {0x03, 0x02, 0x00});
    ASSERT_FALSE(checked.empty());
    if (checked.back().name != "KelVolume" || number(checked.back(), "WriteProtectReason") != kReadOnly) {
      unmount();
      sim_->drive().remove_fault(fault);
      continue;
    }
    SCOPED_TRACE("slot " + std::to_string(b.slot) + " block " + std::to_string(b.lsn));
    expect_held_once_readable(fault);
    const auto again = ask("RollbackMount", {{"SlotNumber", "0"}, {"MetaDataFE_LSN", "0"}, {"FsdLsn", "0"}});
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().name, "KelVolume") << again.back().raw;
    EXPECT_EQ(number(again.back(), "WriteProtectReason"), 0u) << again.back().raw;
    expect_listed(last_sequence());
    EXPECT_EQ(listed_pairs(), pairs_);
    mkdir("/e/taken");
    unmount();
    return;
  }
  ADD_FAILURE() << "no block whose mount holds the volume read-only";
}

INSTANTIATE_TEST_SUITE_P(Media, DamagedVolumeDoor, ::testing::ValuesIn(kEveryMediumSetup), medium_setup_test_name);

}  // namespace
}  // namespace e2e
