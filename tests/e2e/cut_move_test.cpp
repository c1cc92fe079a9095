// The move to the next disc with packed writing, through the real
// KelDriver, its write of the cartridge memory on the new disc cut: the
// service drops that WRITE ATTRIBUTE's connection once. The request that
// makes the move is a write-once cartridge's Sync, or an Archive on either
// medium (a rewritable cartridge's Sync: RewritableSpill). The request
// that met the drop answers as its row says (a write-once move asks the
// write again itself), the host sends a failed one again, and the volume
// goes on on the next disc: nothing is protected, the Syncs after it
// answer KelSync (nothing of the writer's session or privileged mode of a
// mount the cut let go stands in their way), and a new engine lists and
// restores every file.
#include "scenario_support.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

constexpr std::size_t kMiB = 1u << 20;

class CutMove : public Scenario {
 protected:
  // /a (8 MiB: the next disc's room below "Disc Span Threshold" takes the
  // small files and a Sync's metadata) archived and synced on slot 0 of a
  // two-disc cartridge; then an engine started with the threshold `below`
  // blocks before the next writable block /a left: at it, the next Sync
  // goes on to slot 1; below it, the next file.
  void start_at_the_threshold(std::uint8_t medium, std::uint32_t below) {
    ScenarioOptions o;
    o.medium_type = medium;
    o.slots = 2;
    make_sim(o);
    dwords_.clear();
    start_checked();
    EXPECT_TRUE(archive_file("/a", 8 * kMiB + 3, 1).ok);
    sync("SyncTime");
    const std::uint64_t nwa = number(ask_one("GetVolumeInfo", "KelVolume"), "NextWritableBlock");
    sync("SyncPreDeallocate");
    unmount();
    dwords_ = {{"Disc Span Threshold", static_cast<std::uint32_t>(nwa) - below}};
    start_checked();
  }
};

TEST_F(CutMove, AMoveWhoseCartridgeMemoryWriteOnTheNextDiscLostItsConnectionGoesOn) {
  const struct {
    const char* what;
    std::uint8_t medium;
    std::uint32_t below;  // 0: the Sync moves; 1: the Archive
    const char* answer;   // the answer of the request that met the drop
  } cases[] = {
      {"write-once, the Sync's move", 0xE1, 0, "KelSync"},
      {"write-once, an Archive's move", 0xE1, 1, "KelArchive"},
      {"rewritable, an Archive's move", 0xE2, 1, "HRESULT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start_at_the_threshold(c.medium, c.below);
    EXPECT_EQ(go_on_to_slot_one_through_a_drop(0x8D), c.answer);
  }
}

}  // namespace
}  // namespace e2e
