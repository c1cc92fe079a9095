// A cartridge's last disc filled by Archives, through the real KelDriver over
// a simulated cartridge of small discs: every Archive answered is written by
// the Sync that follows, with its generation and version, the unmount closes
// the volume, and every refusal comes as "disc full" at no cost, while the
// free figure the volume reports never promises room a refusal denies.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr const char* kDiscFull = "-2147024784";  // 0x80070070
constexpr std::uint32_t kSmallDisc = 0x88000;     // about 39 MiB of room for files
constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr int kMaxFiles = 400;

struct FillCase {
  const char* name;
  std::uint8_t type;
  bool packed;
  std::vector<std::size_t> sizes;  // archived in turn until one is refused
  std::uint8_t slots = 1;
  bool span_inhibit = false;  // "Disc Span Inhibit" 1: a file may not leave its disc
  bool just_under = false;    // then a file just under the room reported, and a small one
};
void PrintTo(const FillCase& c, std::ostream* os) { *os << c.name; }

// The volume's figures a refusal must leave as they were.
struct Cost {
  std::uint64_t next_writable = 0, free = 0;
  bool operator==(const Cost&) const = default;
};

struct Answered {
  std::uint32_t generation, version;
};

class LastDiscFill : public Scenario, public ::testing::WithParamInterface<FillCase> {
 protected:
  void SetUp() override {
    ScenarioOptions o;
    o.medium_type = GetParam().type;
    o.slots = GetParam().slots;
    o.disc_blocks = kSmallDisc;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", GetParam().packed ? 1u : 0u}};
    if (GetParam().span_inhibit) dwords_.push_back({"Disc Span Inhibit", 1u});
  }

  Cost cost() {
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    block_size_ = number(v, "BlockSize");
    return {number(v, "NextWritableBlock"), number(v, "FreeBlocks")};
  }

  // Archives `bytes` bytes under `name` with a generation and version of its
  // own. An answered file is kept in answered_. A refusal must be "disc
  // full" and cost nothing: no command that changes the disc or the
  // cartridge memory, the volume's figures as they were (without packed
  // writing; a packed session may end on its idle timer meanwhile), no
  // entry; and the room the volume reported before it must have been too
  // small for the file.
  bool archive(const std::string& name, std::size_t bytes) {
    const std::uint32_t generation = 100 + static_cast<std::uint32_t>(answered_.size() + refusals_);
    const Cost before = cost();
    std::string data(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>((i * 29 + generation + i / 8192) & 0xFF);
    const auto r = archive_data(name, data, generation, generation + 1);
    if (r.ok) {
      answered_[name] = {generation, generation + 1};
      return true;
    }
    archived_.erase(name);
    ++refusals_;
    EXPECT_TRUE(r.last() && r.last()->attribute("HRESULT") == kDiscFull)
        << name << ": " << (r.last() ? r.last()->raw : r.error);
    settle();
    for (const TranscriptEntry& e : commands_of(sim_->service().transcript(), last_sequence()))
      EXPECT_FALSE(changes_medium(e) && !lands_answered_files(e, r.block))
          << "the refused Archive of " << name << " sent command " << e.line();
    const Cost after = cost();
    std::printf("[ fill ] %s: %s (%zu bytes) refused after %zu files, FreeBlocks %llu\n", GetParam().name,
                name.c_str(), bytes, answered_.size(), static_cast<unsigned long long>(before.free));
    EXPECT_GT(bytes, before.free * block_size_) << name << " refused while the volume reported " << before.free
                                                 << " free blocks";
    EXPECT_EQ(after.free, before.free) << "the refused Archive of " << name << " cost the volume";
    if (!GetParam().packed) {
      EXPECT_EQ(after, before) << "the refused Archive of " << name << " cost the volume";
    }
    EXPECT_EQ(listed_sizes("/fill").count(name.substr(6)), 0u) << name << " left an entry";
    return false;
  }

  // With packed writing the writer lands the session's buffers of files
  // answered earlier while later requests run: a WRITE(10) or SYNCHRONIZE
  // CACHE wholly below `end`, the block the refused file would have started
  // at (the end of what was answered, on the first disc).
  bool lands_answered_files(const TranscriptEntry& e, std::uint64_t end) const {
    if (!GetParam().packed) return false;
    if (e.opcode() == 0x35) return true;
    if (e.opcode() != 0x2A || e.cdb.size() < 10) return false;
    const std::uint64_t lba = std::uint64_t{e.cdb[2]} << 24 | e.cdb[3] << 16 | e.cdb[4] << 8 | e.cdb[5];
    const std::uint64_t count = std::uint64_t{e.cdb[7]} << 8 | e.cdb[8];
    return lba + count <= end;
  }

  // Each answered file, listed with its generation and restored with it.
  void expect_every_answered_file() {
    std::map<std::string, std::string> generations;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/fill"}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        generations[e.attribute("ObjectName")] = e.attribute("Generation");
    EXPECT_EQ(generations.size(), answered_.size());
    for (const auto& [name, a] : answered_) {
      EXPECT_EQ(generations[name.substr(6)], std::to_string(a.generation)) << name;
      expect_restores_as(name, a.generation, a.version);
    }
  }

  std::map<std::string, Answered> answered_;
  int refusals_ = 0;
  std::uint64_t block_size_ = 2048;
};

// Files archived until the disc (the last one, or one a file may not leave)
// refuses one; with just_under, then a file just under the room the volume
// reports (answered) and a small one. The Sync is answered KelSync and
// writes every answered file with its generation and version: a new engine
// after a kill lists and restores each. The unmount closes the volume.
TEST_P(LastDiscFill, EveryAnsweredArchiveIsWrittenByTheSyncAndTheUnmountClosesTheVolume) {
  const FillCase& c = GetParam();
  start_checked();
  int n = 0;
  for (; n < kMaxFiles; ++n)
    if (!archive("/fill/f" + std::to_string(n), c.sizes[static_cast<std::size_t>(n) % c.sizes.size()])) break;
  ASSERT_LT(n, kMaxFiles) << "the disc never filled";
  ASSERT_FALSE(answered_.empty());
  if (c.just_under) {
    const std::uint64_t room = cost().free * block_size_;
    if (room > 64 * kKiB) {
      EXPECT_TRUE(archive("/fill/under", room - 64 * kKiB)) << "a file just under the room of " << room;
    }
    archive("/fill/small", 6);
  }
  std::printf("[ fill ] %s: %zu files answered, %d refused\n", c.name, answered_.size(), refusals_);
  sync("SyncTime");
  expect_every_answered_file();
  kill_engine();
  start_checked(true);
  expect_every_answered_file();
  unmount();
  expect_udfinfo_on_written_slots({"integrity=closed"});
}

const std::vector<std::size_t> k1MiB{kMiB}, k4MiB{4 * kMiB};
// 64 KiB to 6 MiB.
const std::vector<std::size_t> kMixed{64 * kKiB, 6 * kMiB, 700 * kKiB, 2 * kMiB + 5, 3 * kMiB, 256 * kKiB, 5 * kMiB};

INSTANTIATE_TEST_SUITE_P(
    Fill, LastDiscFill,
    ::testing::Values(FillCase{"E1_Packed_1MiB", 0xE1, true, k1MiB}, FillCase{"E1_Unpacked_1MiB", 0xE1, false, k1MiB},
                      FillCase{"E2_Packed_1MiB", 0xE2, true, k1MiB}, FillCase{"E2_Unpacked_1MiB", 0xE2, false, k1MiB},
                      FillCase{"E1_Packed_4MiB", 0xE1, true, k4MiB}, FillCase{"E1_Unpacked_4MiB", 0xE1, false, k4MiB},
                      FillCase{"E2_Packed_4MiB", 0xE2, true, k4MiB}, FillCase{"E2_Unpacked_4MiB", 0xE2, false, k4MiB},
                      FillCase{"E1_Packed_Mixed", 0xE1, true, kMixed},
                      FillCase{"E2_Unpacked_Mixed", 0xE2, false, kMixed},
                      FillCase{"E1_Unpacked_JustUnder", 0xE1, false, k4MiB, 1, false, true},
                      FillCase{"E2_Packed_JustUnder", 0xE2, true, k4MiB, 1, false, true},
                      FillCase{"E1_Packed_TwoDiscsSpanInhibit", 0xE1, true, k4MiB, 2, true},
                      FillCase{"E1_Unpacked_TwoDiscsSpanInhibit", 0xE1, false, k4MiB, 2, true}),
    [](const ::testing::TestParamInfo<FillCase>& i) { return std::string(i.param.name); });

// Files of 4 MiB archived with packed writing on a cartridge of two small
// discs, all in one session with no Sync, each through the suite's own
// Archive (try_archive_file): the README's 23 fit, and the 24th is refused
// as disc full. The drive answers every WRITE(10) late, so that the
// writer's thread lands the session's full buffers while later Archives
// run: their answers come with writes still in the drive's cache, which a
// packed Archive's answer does not promise on the disc. The Sync writes
// all 23: a new engine lists and restores each, and udfinfo passes.
class PackedSessionOnTwoDiscs : public Scenario {};

TEST_F(PackedSessionOnTwoDiscs, TakesTheREADMEsCountOfFilesOfFourMiBWhateverTheWritersPace) {
  ScenarioOptions o;
  o.slots = 2;
  o.disc_blocks = kSmallDisc;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", 1u}};
  start_checked();
  const int late = sim_->drive().add_fault(kelsim::delay_answer(2, 0x2A));
  int answered = 0;
  std::uint64_t free_before = 0, free_after = 0;
  for (; answered <= 23; ++answered) {
    const std::string name = "/p/f" + std::to_string(answered);
    free_before = number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks");
    const auto r = try_archive_file(name, 4 * kMiB, answered);
    if (r.ok) continue;
    archived_.erase(name);
    EXPECT_TRUE(r.last() && r.last()->attribute("HRESULT") == kDiscFull)
        << name << ": " << (r.last() ? r.last()->raw : r.error) << "\n" << engine_->describe();
    free_after = number(ask_one("GetVolumeInfo", "KelVolume"), "FreeBlocks");
    break;
  }
  EXPECT_EQ(answered, 23) << "files of 4 MiB answered before the first refusal";
  // The refusal cost nothing: the figure is as before it, and a file of
  // the figure's size, which fitted before it, is taken after it.
  EXPECT_EQ(free_after, free_before) << "the refusal cost room";
  ASSERT_GT(free_after, 0u);
  EXPECT_TRUE(try_archive_file("/p/rest", free_after * 2048, 99).ok) << "a file of FreeBlocks " << free_after;
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  sim_->drive().remove_fault(late);
  unmount();
  expect_udfinfo_on_written_slots({"integrity=closed"});
  start_checked(true);
  EXPECT_EQ(listing("/p").size(), archived_.size());
  for (const auto& [name, bytes] : archived_) expect_restores(name);
  unmount();
}

}  // namespace
}  // namespace e2e
