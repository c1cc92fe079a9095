// A Check cut by a stop of the host service, through the real KelDriver:
// one command of the Check runs on the drive, its answer never comes, and
// the service stops. The Check answers 0x8007045D; once the service serves
// again, the Check sent again answers the volume the disc holds.
//
// The first engine's Check formats the blank cartridge: a format that the
// stop cut is this engine's own, and the Check sent again finishes it from
// what the disc holds (on a write-once disc track 2 and the last anchor
// from track 2's next writable block, written as a format without the cut
// writes them), mounts the volume writable, and the volume takes a folder,
// a file and a Sync that a new engine lists.
//
// A new engine's Check of a volume with files, on an emptied cache: each of
// its commands in turn (the mount's reads of the cartridge memory, of the
// volume's structures and bitmaps, then the read of the volume's metadata
// file, its identity) is such a command. A read that never reached the drive tells
// nothing (an entry or a bitmap not read, or a metadata file not read, is
// neither lost nor absent): the Check answers the outage and records
// nothing, and sent again it answers the volume as a clean engine's Check
// does, the identity the volume was formatted with included.
#include "kel/handler.h"
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

const std::string kOutage = std::to_string(std::int32_t(0x8007045D));
constexpr std::uint32_t kHeldMs = 24u * 3600 * 1000;

std::uint32_t lba_of(const TranscriptEntry& e) {
  return e.cdb.size() > 5 ? std::uint32_t{e.cdb[2]} << 24 | std::uint32_t{e.cdb[3]} << 16 |
                                std::uint32_t{e.cdb[4]} << 8 | e.cdb[5]
                          : 0;
}
std::uint32_t blocks_of(const TranscriptEntry& e) { return std::uint32_t{e.cdb[7]} << 8 | e.cdb[8]; }

struct Medium {
  MediumSetup setup;
  std::uint32_t disc_blocks;
};
void PrintTo(const Medium& m, std::ostream* os) { PrintTo(m.setup, os); }

// The media: one disc of 0x88000 blocks (F2h: of 0x40A000, which keeps
// 0x20000 clusters of 32 blocks of its last disc), packed writing on or off.
const Medium kE1Packed{{0xE1, "QMR-T300A", true}, 0x88000};
const Medium kE2Packed{{0xE2, "QMR-T300A", true}, 0x88000};
const Medium kE2Unpacked{{0xE2, "QMR-T300A", false}, 0x88000};
const Medium kF2Packed{{0xF2, "QMR-T400A", true}, 0x40A000};

std::string name_of(const ::testing::TestParamInfo<Medium>& i) { return medium_setup_name(i.param.setup, false); }

class OneDisc : public Scenario, public ::testing::WithParamInterface<Medium> {
 protected:
  // A one-disc cartridge of the medium (a copy of `source` when given), an
  // emptied cache.
  void fresh(const std::string& source = {}) {
    ScenarioOptions o;
    o.medium_type = GetParam().setup.type;
    o.product = GetParam().setup.product;
    o.slots = 1;
    o.disc_blocks = GetParam().disc_blocks;
    o.cartridge_source = source;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", GetParam().setup.packed ? 1u : 0u}};
    empty_cache();
  }
};

// The hold of the `skip`+1-th command of `opcode` of request `sequence`.
kelsim::FaultRule hold_of(std::uint64_t sequence, std::uint8_t opcode, int skip) {
  kelsim::FaultRule hold = kelsim::delay_answer(kHeldMs, opcode);
  hold.sequence = sequence;
  hold.skip = skip;
  return hold;
}

// ---------------------------------------------------------------- the format cut

class FormatCut : public OneDisc {
 protected:
  // The first Check's commands without a fault, and the disc it leaves.
  std::vector<TranscriptEntry> baseline_check() {
    fresh();
    start();
    check_mounts();
    const auto check = commands_of(sim_->service().transcript(), last_sequence());
    unmount();
    formatted_ = cartridge().disc(0);
    return check;
  }
  // The cut points: the first command of each operation code of the
  // Check, the first and last WRITE(10) into track 2 (write-once), the
  // last WRITE(10) of block 0 (a rewritable disc's format writes it last),
  // the first command of each operation code after the later of those (the
  // mount's flush after the format) and the Check's last command; every
  // command in a full sweep.
  static std::vector<std::size_t> points(const std::vector<TranscriptEntry>& check, std::uint32_t track2) {
    std::vector<std::size_t> out;
    if (std::getenv("KEL_E2E_FULL_SWEEP")) {
      for (std::size_t i = 0; i < check.size(); ++i) out.push_back(i);
      return out;
    }
    std::set<std::uint8_t> seen;
    const std::size_t none = check.size();
    std::size_t first2 = none, last2 = none, last0 = none;
    for (std::size_t i = 0; i < check.size(); ++i) {
      if (seen.insert(check[i].opcode()).second) out.push_back(i);
      if (check[i].opcode() != 0x2A) continue;
      if (lba_of(check[i]) == 0) last0 = i;
      if (track2 && lba_of(check[i]) >= track2) {
        if (first2 == none) first2 = i;
        last2 = i;
      }
    }
    const std::size_t formatted = std::max(last2 == none ? 0 : last2, last0 == none ? 0 : last0);
    std::set<std::uint8_t> after;
    for (std::size_t i = formatted + 1; i < check.size(); ++i)
      if (after.insert(check[i].opcode()).second) out.push_back(i);
    for (std::size_t i : {first2, last2, last0, none - 1})
      if (i < check.size()) out.push_back(i);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }
  // Track 2 of the formatted write-once disc: where it starts (0 when the
  // disc has none).
  std::uint32_t track2_start() const { return formatted_.tracks.size() == 2 ? formatted_.tracks[1].start : 0; }
  std::vector<std::uint8_t> blocks(int slot, std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint8_t> out(std::size_t{count} * kelsim::kBlockSize);
    EXPECT_EQ(cartridge().read_blocks(slot, first, count, out.data()), 0u);
    return out;
  }

  kelsim::Disc formatted_;
};

TEST_P(FormatCut, TheCheckSentAgainFinishesTheFormatFromWhatTheDiscHolds) {
  const auto check = baseline_check();
  const std::uint32_t track2 = track2_start();
  const std::uint32_t n = GetParam().disc_blocks;
  const auto end_area = track2 ? blocks(0, track2, n - track2) : std::vector<std::uint8_t>{};
  const auto cuts = points(check, track2);
  for (std::size_t k : cuts) {
    SCOPED_TRACE("the service stopped at command " + std::to_string(k) + " of the first Check: " + check[k].line());
    fresh();
    start();
    const auto same = std::count_if(check.begin(), check.begin() + static_cast<long>(k),
                                    [&](const TranscriptEntry& e) { return e.opcode() == check[k].opcode(); });
    TranscriptEntry held;
    const auto cut = ask_with_service_stopped_at(hold_of(last_sequence() + 1, check[k].opcode(), static_cast<int>(same)),
                                                 "Check", {}, &held);
    ASSERT_EQ(held.cdb, check[k].cdb) << "the stop met another command: " << held.line();
    std::printf("[ stop ] command %zu of %zu: %s\n", k, check.size(), held.line().c_str());
    ASSERT_FALSE(cut.empty()) << engine_->describe();
    EXPECT_EQ(cut.back().attribute("HRESULT"), kOutage) << cut.back().raw << "\n" << engine_->describe();
    restart_service();
    const EngineElement v = ask_one("Check", "KelVolume");
    EXPECT_EQ(number(v, "WriteProtectReason"), 0u) << v.raw;
    // Finishing its own format is no fault: the drive is sent nothing it
    // refuses (a FORMAT UNIT to a disc no longer blank), and a cache file
    // the cut left empty is made again.
    expect_errors_listed(last_sequence());
    if (track2) {
      EXPECT_EQ(cartridge().disc(0).tracks.size(), 2u);
      EXPECT_TRUE(blocks(0, track2, n - track2) == end_area) << "track 2 is not as the format writes it";
    }
    mkdir("/d");
    archive_file("/s/f.bin", 200000, 1);
    EXPECT_EQ(sync("SyncTime").name, "KelSync");
    expect_sound_cartridge({{"/", {"d", "s"}}, {"/s", {"f.bin"}}}, {"/s/f.bin"});
    if (HasFatalFailure() || HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, FormatCut, ::testing::Values(kE1Packed, kE2Packed, kF2Packed), name_of);

// ---------------------------------------------------------------- the metadata file's read cut

// A volume formatted with an identity and holding a synced file, and what
// a new engine's Check of it on an emptied cache sends and answers.
class ReadCut : public OneDisc {
 protected:
  void SetUp() override {
    fresh();
    start_checked();
    ask_one("Format", "KelVolume", {{"VolumeID", "VOL-CUT"}, {"Replica", "7"}});
    archive_file("/s/a.bin", 100000, 1);
    sync("SyncTime");
    unmount();
    written_ = keep_cartridge();
    fresh(written_);
    start();
    clean_answer_ = ask_one("Check", "KelVolume");
    clean_ = commands_of(sim_->service().transcript(), last_sequence());
    unmount();
  }
  // A new engine on the written cartridge and an emptied cache whose Check
  // runs the command `hold` catches with its answer held, the service
  // stopped: the Check answers the outage. The service serves again.
  TranscriptEntry check_cut_at(kelsim::FaultRule hold) {
    fresh(written_);
    start();
    hold.sequence = last_sequence() + 1;
    TranscriptEntry held;
    const auto cut = ask_with_service_stopped_at(hold, "Check", {}, &held);
    EXPECT_FALSE(held.cdb.empty()) << "the Check ended before the command";
    EXPECT_FALSE(cut.empty()) << engine_->describe();
    if (!cut.empty()) {
      EXPECT_EQ(cut.back().attribute("HRESULT"), kOutage)
          << "a Check whose " << held.line() << " never had its answer answered " << cut.back().raw << "\n"
          << engine_->describe();
    }
    restart_service();
    return held;
  }
  // The Check sent again tells the volume as a clean engine's Check does.
  void expect_the_newest_volume() {
    const EngineElement v = ask_one("Check", "KelVolume");
    for (const char* key : {"QuorvelVolumeID", "QuorvelReplica", "TotalBlocks", "FreeBlocks", "NextWritableBlock",
                            "LastFileIndex", "ObjectCount", "FileCount", "WriteProtectReason"})
      EXPECT_EQ(v.attribute(key), clean_answer_.attribute(key)) << key << ": " << v.raw;
    EXPECT_EQ(listing("/s"), std::set<std::string>{"a.bin"});
  }

  std::string written_;
  EngineElement clean_answer_;
  std::vector<TranscriptEntry> clean_;
};

// The Check's first READ(10) of its metadata phase (the volume's metadata
// file, its identity): once the service is back the Check answers the
// identity, and the volume takes a file and a Sync that a new engine shows.
TEST_P(ReadCut, TheReadOfTheMetadataFileEndsTheCheckWithTheOutage) {
  const auto read = std::find_if(clean_.begin(), clean_.end(), [](const TranscriptEntry& e) {
    return e.phase == kel::kPhaseMetaData && e.opcode() == 0x28;
  });
  ASSERT_NE(read, clean_.end()) << "the Check read no block in its metadata phase";
  kelsim::FaultRule hold = kelsim::delay_answer(kHeldMs, 0x28);
  hold.first_lba = lba_of(*read);
  hold.last_lba = lba_of(*read) + blocks_of(*read) - 1;
  const TranscriptEntry held = check_cut_at(hold);
  ASSERT_EQ(held.phase, std::uint32_t{kel::kPhaseMetaData}) << held.line();
  expect_the_newest_volume();
  archive_file("/s/b.bin", 100000, 2);
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  unmount();
  start_checked(true);
  const EngineElement again = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(again.attribute("QuorvelVolumeID"), "VOL-CUT") << again.raw;
  for (const auto& [path, bytes] : archived_) expect_restores(path);
  unmount();
}

// Every command of the Check in turn: the mount's reads of the cartridge
// memory, of the disc's structures and bitmaps, and the metadata phase's.
TEST_P(ReadCut, EveryCommandOfTheCheckEndsItWithTheOutage) {
  ASSERT_FALSE(clean_.empty());
  for (std::size_t k = 0; k < clean_.size(); ++k) {
    SCOPED_TRACE("command " + std::to_string(k) + " of the Check: " + clean_[k].line());
    const auto same = std::count_if(clean_.begin(), clean_.begin() + static_cast<long>(k),
                                    [&](const TranscriptEntry& e) { return e.opcode() == clean_[k].opcode(); });
    const TranscriptEntry held = check_cut_at(hold_of(0, clean_[k].opcode(), static_cast<int>(same)));
    ASSERT_EQ(held.cdb, clean_[k].cdb) << "the stop met another command: " << held.line();
    expect_the_newest_volume();
    expect_restores("/s/a.bin");
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Media, ReadCut, ::testing::Values(kE1Packed, kE2Unpacked, kF2Packed), name_of);

}  // namespace
}  // namespace e2e
