// GetRollbackInfo while a packed session holds a file not yet synced,
// through the real KelDriver: the descriptors on the disc are unlinked from
// the metadata files then, and the cartridge memory names where the newest
// metadata file entry lies. The search lists the points it lists with the
// descriptors linked, reading as many blocks.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

struct Point {
  std::uint32_t slot, fe, fsd;
  bool operator==(const Point&) const = default;
};

void PrintTo(const Point& p, std::ostream* os) {
  *os << "{slot " << p.slot << ", fe " << p.fe << ", fsd " << p.fsd << "}";
}

// One GetRollbackInfo: the points it listed (the closing zeros too), the
// READ(10)s the drive utility library sent for it, and the Errors it said.
struct Listing {
  std::vector<Point> points;
  std::size_t reads = 0;
  std::vector<std::string> errors;
};

class RollbackOpenSession : public MediumScenario {
 protected:
  Listing listed() {
    Listing out;
    const std::size_t mark = sim_->service().transcript().size();
    const std::size_t elements = engine_->element_count();
    for (const auto& e : rollback_info())
      out.points.push_back({static_cast<std::uint32_t>(number(e, "SlotNumber")),
                            static_cast<std::uint32_t>(number(e, "MetaDataFE_LSN")),
                            static_cast<std::uint32_t>(number(e, "FsdLsn"))});
    const auto t = sim_->service().transcript();
    for (std::size_t i = mark; i < t.size(); ++i)
      if (t[i].opcode() == 0x28 && is_sdk_command(t[i])) ++out.reads;
    const std::string seq = std::to_string(last_sequence());
    const auto said = engine_->elements();
    for (std::size_t i = elements; i < said.size(); ++i)
      if (said[i].name == "Error" && said[i].attribute("SequenceNumber") == seq) out.errors.push_back(said[i].text);
    return out;
  }

  // "/a" and "/b" archived, each synced, then "/x" archived into a packed
  // session left open: the listing before "/x", the descriptors linked.
  Listing two_files_synced_and_one_waiting() {
    start_checked();
    for (const char* name : {"/a", "/b"}) {
      EXPECT_TRUE(archive_file(name, 100000, name[1]).ok);
      sync("SyncTime");
    }
    const Listing synced = listed();
    EXPECT_FALSE(descriptors_unlinked(cartridge(), 0));
    EXPECT_GE(synced.points.size(), 3u);
    const auto x = archive_file("/x", 100000, 'x');
    EXPECT_TRUE(x.ok);
    EXPECT_EQ(x.answers.front().attribute("isPackedWrite"), "1");
    EXPECT_TRUE(descriptors_unlinked(cartridge(), 0)) << "the file does not wait in an open session";
    return synced;
  }
};

// Two files synced, then a third archived into a packed session that no
// Sync closed: the listing names the synced points, the same as before the
// third file, with as many READ(10)s and no Error. The Sync that closes the
// session adds its own points after them.
TEST_P(RollbackOpenSession, ListsTheSyncedPointsReadingWhatItReadsWithoutTheSession) {
  const Listing synced = two_files_synced_and_one_waiting();
  const Listing open = listed();
  EXPECT_EQ(open.points, synced.points);
  EXPECT_EQ(open.reads, synced.reads) << "READ(10)s of the search with the session open";
  EXPECT_EQ(open.errors, std::vector<std::string>{});
  sync("SyncTime");
  const Listing closed = listed();
  ASSERT_GT(closed.points.size(), synced.points.size());
  EXPECT_EQ(std::vector<Point>(closed.points.begin(), closed.points.begin() + (synced.points.size() - 1)),
            std::vector<Point>(synced.points.begin(), synced.points.end() - 1))
      << "the synced points, oldest first, before the Sync's own";
  EXPECT_EQ(closed.points.back(), (Point{0, 0, 0}));
  expect_restores("/x");
}

// With the session open, the RUB that holds the newest metadata file entry
// cannot be read: the search says it stopped at that entry's block, lists
// no point of the slot and reads nothing past that RUB (no scan of the
// disc for a place it could not read).
TEST_P(RollbackOpenSession, AnUnreadableNewestEntryIsSaidAndNotScannedPast) {
  const Listing synced = two_files_synced_and_one_waiting();
  const Point newest = synced.points[synced.points.size() - 2];
  const std::uint32_t rub = GetParam().type == 0xF2 ? 128 : 32;
  const std::uint32_t first = newest.fe / rub * rub;
  sim_->drive().add_fault(kelsim::read_error(first, first + rub - 1));
  const std::size_t mark = sim_->service().transcript().size();
  const Listing open = listed();
  sim_->drive().clear_faults();
  EXPECT_EQ(open.points, (std::vector<Point>{{0, 0, 0}}));
  ASSERT_EQ(open.errors.size(), 1u) << engine_->describe();
  EXPECT_TRUE(open.errors[0].ends_with(search_stopped_at(newest.fe, 0))) << open.errors[0];
  EXPECT_LE(open.reads, synced.reads);
  const auto reads = reads_since(sim_->service().transcript(), mark, 0);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().first, first) << "a read after the unreadable RUB";
}

INSTANTIATE_TEST_SUITE_P(Media, RollbackOpenSession,
                         ::testing::Values(MediumSetup{0xE1, "QMR-T300A", true}, MediumSetup{0xE2, "QMR-T300A", true},
                                           MediumSetup{0xF2, "QMR-T400A", true}),
                         medium_setup_test_name);

}  // namespace
}  // namespace e2e
