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
// A new engine's Check of a volume with files reads the volume's metadata
// file (its identity): a read of it that never reached the drive is not an
// absent file. The Check answers the outage, and sent again answers the
// identity the volume was formatted with.
#include "kel/handler.h"
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

ScenarioOptions one_disc(const Medium& m) {
  ScenarioOptions o;
  o.medium_type = m.setup.type;
  o.product = m.setup.product;
  o.slots = 1;
  o.disc_blocks = m.disc_blocks;
  return o;
}

// The hold of the `skip`+1-th command of `opcode` of request `sequence`.
kelsim::FaultRule hold_of(std::uint64_t sequence, std::uint8_t opcode, int skip) {
  kelsim::FaultRule hold = kelsim::delay_answer(kHeldMs, opcode);
  hold.sequence = sequence;
  hold.skip = skip;
  return hold;
}

// ---------------------------------------------------------------- the format cut

class FormatCut : public Scenario, public ::testing::WithParamInterface<Medium> {
 protected:
  void fresh() {
    make_sim(one_disc(GetParam()));
    dwords_ = {{"Packed Write Mode", GetParam().setup.packed ? 1u : 0u}};
    empty_cache();
  }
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
  // last WRITE(10) of block 0 (a rewritable disc's format writes it last)
  // and the Check's last command.
  static std::vector<std::size_t> points(const std::vector<TranscriptEntry>& check, std::uint32_t track2) {
    std::vector<std::size_t> out;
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
    for (std::size_t i : {first2, last2, last0, none - 1})
      if (i < check.size() && std::find(out.begin(), out.end(), i) == out.end()) out.push_back(i);
    std::sort(out.begin(), out.end());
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

INSTANTIATE_TEST_SUITE_P(Media, FormatCut,
                         ::testing::Values(Medium{{0xE1, "QMR-T300A", true}, 0x88000},
                                           Medium{{0xE2, "QMR-T300A", true}, 0x88000},
                                           Medium{{0xF2, "QMR-T400A", true}, 0x40A000}),
                         [](const auto& i) { return medium_setup_name(i.param.setup, false); });

// ---------------------------------------------------------------- the metadata file's read cut

class MetadataReadCut : public Scenario, public ::testing::WithParamInterface<MediumSetup> {};

// The volume formatted with an identity and holding a synced file; a new
// engine on an emptied cache whose Check's first READ(10) of the metadata
// phase (the metadata file) runs with its answer held, the service stopped.
TEST_P(MetadataReadCut, TheCheckAnswersTheOutageAndSentAgainTheVolumesIdentity) {
  make_one_disc_sim(GetParam());
  start_checked(true);
  ask_one("Format", "KelVolume", {{"VolumeID", "VOL-CUT"}, {"Replica", "7"}});
  archive_file("/s/a.bin", 100000, 1);
  sync("SyncTime");
  unmount();
  const std::string written = keep_cartridge();

  make_one_disc_sim(GetParam(), written);
  start_checked(true);
  const auto clean = commands_of(sim_->service().transcript(), last_sequence());
  unmount();
  const auto read = std::find_if(clean.begin(), clean.end(), [](const TranscriptEntry& e) {
    return e.phase == kel::kPhaseMetaData && e.opcode() == 0x28;
  });
  ASSERT_NE(read, clean.end()) << "the Check read no block in its metadata phase";

  make_one_disc_sim(GetParam(), written);
  empty_cache();
  start();
  kelsim::FaultRule hold = hold_of(last_sequence() + 1, 0x28, 0);
  hold.first_lba = lba_of(*read);
  hold.last_lba = lba_of(*read) + blocks_of(*read) - 1;
  TranscriptEntry held;
  const auto cut = ask_with_service_stopped_at(hold, "Check", {}, &held);
  ASSERT_EQ(held.phase, std::uint32_t{kel::kPhaseMetaData}) << held.line();
  ASSERT_FALSE(cut.empty()) << engine_->describe();
  EXPECT_EQ(cut.back().attribute("HRESULT"), kOutage)
      << "a Check whose read of the volume's metadata never reached the drive answered " << cut.back().raw;
  restart_service();
  const EngineElement v = ask_one("Check", "KelVolume");
  EXPECT_EQ(v.attribute("QuorvelVolumeID"), "VOL-CUT") << v.raw;
  EXPECT_EQ(v.attribute("QuorvelReplica"), "7") << v.raw;
  EXPECT_EQ(listing("/s"), std::set<std::string>{"a.bin"});
  archive_file("/s/b.bin", 100000, 2);
  EXPECT_EQ(sync("SyncTime").name, "KelSync");
  unmount();
  start_checked(true);
  const EngineElement again = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(again.attribute("QuorvelVolumeID"), "VOL-CUT") << again.raw;
  for (const auto& [path, bytes] : archived_) expect_restores(path);
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, MetadataReadCut,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true},
                                           MediumSetup{0xE2, "QMR-T300A", false}),
                         [](const auto& i) { return medium_setup_name(i.param, false); });

}  // namespace
}  // namespace e2e
