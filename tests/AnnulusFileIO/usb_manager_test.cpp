// The free-space manager over scripted track information.
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/USBManager.h"
#include "support/running_interface.h"
#include "support/test_writer.h"

#include <gtest/gtest.h>

using AnnulusFileIO::BlocksOf;
using AnnulusFileIO::OffsetOf;
using AnnulusFileIO::ZoneOf;
using writertest::TestWriter;

namespace {

// These tests pin down how the free-space manager picks the place of the next blocks and how many
// free bytes it reports. The fixture scripts the engine's answers per control code, a fresh
// TestWriter builds a manager from the current settings, and the checks compare the reserved area,
// the result code and the record of control codes sent. Scripts and settings therefore have to be
// in place before the writer is built or asked. Track information is cached and the settings are
// static, so a case that changes either on a living manager marks the cache stale, and tests put
// settings back.
constexpr unsigned kTrack = 0xC0107016;
constexpr unsigned kResource = 0xC0107041;
constexpr unsigned kNewTrack = 0x20007044;
constexpr unsigned kMount = 0x40107014;
constexpr unsigned kPolicy = 0x40207051;
constexpr unsigned kStatfs = 0x40207063;
// Counted in blocks of 2048 bytes, so 524288 blocks keep 1 GiB free. The byte expectations below
// subtract it before they multiply by 2048.
constexpr std::uint32_t kMargin = 524288;

// Well above the limits that WriteResourceLimits finds (5, 257 and 101), so that track room alone
// decides in the tests that use it.
MDCFS_TRACK_WRITE_RESOURCE_INFORMATION plenty() { return {0, 0x20, 0x1000, 0x1000}; }

class FreeSpace : public writertest::RunningInterface {
 protected:
  // Sets the standing answer, which is given as often as the track is asked for. Room is end minus
  // nwa, and ids count from 0, so the last disc has id tracks - 1.
  void track(std::uint32_t tracks, std::uint32_t id, std::uint32_t nwa, std::uint32_t end) {
    engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{tracks, id, nwa, end});
  }
  // Queues an answer that is used up once, ahead of the standing one. Two queued answers let the
  // track before and after a new-track request differ.
  void nextTrack(std::uint32_t tracks, std::uint32_t id, std::uint32_t nwa, std::uint32_t end) {
    engine().fsctl_out_next[kTrack].push_back(
        bytes(MDCFS_VOLUME_TRACK_INFORMATION{tracks, id, nwa, end}));
  }
  void resource(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION r) { engine().fsctl_out[kResource] = bytes(r); }
  // Bit 0x10 of the status decides: 0x91 reads as an open LVID and 0x81 as a closed one, which
  // costs some of the free bytes.
  void mountStatus(std::uint8_t status) {
    MDCFS_MOUNT_INFORMATION m{};
    m.MediumType = 0xE1;
    m.VolumeStatus = status;
    engine().fsctl_out[kMount] = bytes(m);
  }
  // The last policy field, 100000, turns new write on; other tests leave it 0 to keep it off. The
  // temporary volume object can go at once because the settings it loads are static. The policy
  // answer must be scripted before the call that reads it.
  void newWriteMode() {
    MDCFS_WRITE_POLICY_INFORMATION p{0, 66048, 512, kMargin, kMargin, 128, 32768, 100000};
    engine().fsctl_out[kPolicy] = bytes(p);
    RuvoCtrlVolume v(u"");
    ASSERT_EQ(v.setWritePolictInformation(), 0u);
    ASSERT_TRUE(RuvoCtrlVolume::getNewWrite());
  }
  // Counts requests since the engine's record was last reset or its codes cleared, working on a
  // copy taken under the engine's lock.
  std::size_t count(unsigned code) {
    const auto c = fsctlCodes();
    return static_cast<std::size_t>(std::count(c.begin(), c.end(), code));
  }
  // The base resets the engine, so the scripts have to come after it. No track is scripted here; a
  // test sets its own.
  void SetUp() override {
    RunningInterface::SetUp();
    resource(plenty());
    mountStatus(0x91);
  }
};

}  // namespace

// The last good and first bad value of the three resource counts: 5, 257 and 101 still leave room,
// and one less in any of them makes the disc count as full. The row of 0xFFFFFFFF values shows
// that the counts are compared as unsigned numbers; read as signed they would be -1 and below the
// limits.
TEST_F(FreeSpace, WriteResourceLimits) {
  const struct {
    MDCFS_TRACK_WRITE_RESOURCE_INFORMATION r;
    bool empty;
  } cases[] = {
      {{0, 5, 257, 101}, false},
      {{0, 4, 257, 101}, true},
      {{0, 5, 256, 101}, true},
      {{0, 5, 257, 100}, true},
      {{0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}, false},
  };
  for (const auto& c : cases) {
    engine().reset();
    resource(c.r);
    mountStatus(0x91);
    track(4, 0, 0x100, 0x800000);
    TestWriter w;
    // Starts at 1 so that an answer of 0 can be told from an output that was not written.
    std::uint64_t bytes = 1;
    ASSERT_EQ(w.usbManager()->getCurruentFreeBlockBytes(bytes, false), 0u);
    if (c.empty)
      EXPECT_EQ(bytes, 0u) << c.r.OpcResourceCount;
    else
      EXPECT_EQ(bytes, (0x800000ull - 0x100 - kMargin) * 2048) << c.r.OpcResourceCount;
  }
}

// The margin is a gate here, not a deduction: with room equal to the margin the track is still
// usable and all 524288 blocks can be taken, while 524289 blocks are refused. That refusal does
// not open a new track even though id 1 of 4 has discs after it.
TEST_F(FreeSpace, ReservationOnTheCurrentTrack) {
  // tracks, track id, next writable block, end, threshold, blocks, result, new tracks
  const struct {
    const char* what;
    std::uint32_t tracks, id, nwa, end, thld, blocks;
    std::uint32_t result;
    std::uint32_t offset;
  } cases[] = {
      {"plain", 4, 1, 0x100, 0x800000, 0, 16, 0, 0x100},
      {"threshold 0 never applies", 4, 1, 0x700000, 0x800000, 0, 1, 0, 0x700000},
      {"next writable equal to the threshold fits", 4, 1, 0x1000, 0x800000, 0x1000, 1, 0, 0x1000},
      {"exactly fills the track", 4, 1, 0x100, 0x100 + kMargin + 0, 0, kMargin, 0, 0x100},
      {"last disc margin on the last disc", 2, 1, 0x100, 0x100 + kMargin, 0, 1, 0, 0x100},
      {"request past the end of the room", 4, 1, 0x100, 0x100 + kMargin, 0, kMargin + 1, 0x82000023, 0},
  };
  for (const auto& c : cases) {
    engine().reset();
    resource(plenty());
    track(c.tracks, c.id, c.nwa, c.end);
    // Has to precede the writer, whose constructor hands a threshold other than 0 to its manager.
    RuvoCtrlVolume::setDiscSpanThld(c.thld);
    TestWriter w;
    MDCFS_SPACE_ENTRY area{};
    EXPECT_EQ(w.usbManager()->reservFreeBlock(c.blocks, area, 0, &w), c.result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(ZoneOf(area), c.id) << c.what;
      EXPECT_EQ(OffsetOf(area), c.offset) << c.what;
      EXPECT_EQ(BlocksOf(area), c.blocks) << c.what;
    }
    EXPECT_EQ(count(kNewTrack), 0u) << c.what;
  }
  // The threshold is static and would otherwise reach tests that run later.
  RuvoCtrlVolume::setDiscSpanThld(0);
}

// The first reservation takes 16 blocks from 0x100, so the second starts at 0x110, although the
// engine's scripted answer still names 0x100.
TEST_F(FreeSpace, ReservationsFollowEachOtherFromTheCache) {
  track(4, 0, 0x100, 0x800000);
  TestWriter w;
  MDCFS_SPACE_ENTRY a{}, b{};
  ASSERT_EQ(w.usbManager()->reservFreeBlock(16, a, 0, &w), 0u);
  ASSERT_EQ(w.usbManager()->reservFreeBlock(8, b, 16, &w), 0u);
  EXPECT_EQ(OffsetOf(b), 0x110u);
  EXPECT_EQ(count(kTrack), 1u);  // the second used the cache
}

TEST_F(FreeSpace, MarginOnEveryDiscButTheLast) {
  // One block of room fewer than the margin: the track is full.
  const struct {
    std::uint32_t tracks, id;
    bool last;
  } cases[] = {{4, 0, false}, {4, 2, false}, {4, 3, true}, {1, 0, true}};
  for (const auto& c : cases) {
    engine().reset();
    resource(plenty());
    // Margins of 1000 for discs that have a successor and 3000 for the last one; different values
    // show which of the two was applied.
    MDCFS_WRITE_POLICY_INFORMATION p{0, 66048, 512, 1000, 3000, 128, 32768, 0};
    engine().fsctl_out[kPolicy] = bytes(p);
    RuvoCtrlVolume v(u"");
    ASSERT_EQ(v.setWritePolictInformation(), 0u);
    const std::uint32_t margin = c.last ? 3000 : 1000;
    // Room exactly equal to the margin, which must still accept one block.
    track(c.tracks, c.id, 0x100, 0x100 + margin);
    TestWriter w;
    MDCFS_SPACE_ENTRY area{};
    EXPECT_EQ(w.usbManager()->reservFreeBlock(1, area, 0, &w), 0u) << c.id;
    // Drops the policy script as well, but the margins were already loaded into the settings and
    // stay in force.
    engine().reset();
    resource(plenty());
    track(c.tracks, c.id, 0x100, 0x100 + margin - 1);
    // The same manager is asked again, so without this its cached track information would answer
    // and the smaller room would go unseen.
    AnnulusFileIO::USBManager::markTrackInfoStale();
    const std::uint32_t r = w.usbManager()->reservFreeBlock(1, area, 0, &w).code;
    if (c.last) {
      EXPECT_EQ(r, 0x82000023u) << c.id;
      EXPECT_EQ(count(kNewTrack), 0u) << c.id;
    } else {
      // The result is left unchecked: the scripted track never changes after the request, and that
      // is an error of its own, shown in TrackThatDoesNotChangeIsARefusedNewTrack.
      EXPECT_EQ(count(kNewTrack), 1u) << c.id;
    }
    // Takes the 1000 and 3000 block margins out of the static settings again.
    RuvoCtrlVolume::resetForTesting();
  }
}

// Write resources spent (map entries at their reserve): a packed session's
// data, taken for files already answered and told their places, still goes
// to its disc's track, where an appended block uses none of them, whether or
// not a disc follows; any other writer's is refused as disc full on the last
// disc and goes on to the next disc where one follows.
TEST_F(FreeSpace, APackedSessionsDataTakesItsDiscWhoseResourcesAreSpent) {
  const struct {
    const char* what;
    std::uint32_t tracks;
    bool packed_session;
    std::uint32_t result;  // checked on the last disc only
    std::size_t new_tracks;
  } cases[] = {
      {"packed session, last disc", 2, true, 0, 0},
      {"another writer, last disc", 2, false, 0x82000023, 0},
      {"packed session, a disc follows", 4, true, 0, 0},
      {"another writer, a disc follows", 4, false, 0, 1},
  };
  for (const auto& c : cases) {
    engine().reset();
    mountStatus(0x91);
    // 256 is one below the 257 that WriteResourceLimits needs, while the track itself has ample
    // room, so the resources alone make the difference.
    resource({0, 0x20, 256, 0x1000});
    track(c.tracks, 1, 0x100, 0x800000);
    TestWriter w;
    AnnulusFileIO::WriterByteAccount account;
    // Being given an account for its committed bytes is what makes this writer count as a packed
    // session's.
    if (c.packed_session) w.reportCommittedBytesTo(&account);
    AnnulusFileIO::USBManager::markTrackInfoStale();
    MDCFS_SPACE_ENTRY area{};
    const std::uint32_t r = w.usbManager()->reservFreeBlock(64, area, 0, &w).code;
    EXPECT_EQ(count(kNewTrack), c.new_tracks) << c.what;
    // Where a new track was asked for, the unchanged scripted track would decide the result, so
    // the request itself is the whole check.
    if (c.new_tracks) continue;
    EXPECT_EQ(r, c.result) << c.what;
    if (r == 0) {
      EXPECT_EQ(ZoneOf(area), 1u) << c.what;
      EXPECT_EQ(OffsetOf(area), 0x100u) << c.what;
      EXPECT_EQ(BlocksOf(area), 64u) << c.what;
    }
  }
}

TEST_F(FreeSpace, FullLastTrackOutsideNewWriteIsDiscFull) {
  // Room is 0x10000, or 65536 blocks, far below the margin, and id 2 of 3 is the last disc.
  track(3, 2, 0x7F0000, 0x800000);
  TestWriter w;
  MDCFS_SPACE_ENTRY area{};
  EXPECT_EQ(w.usbManager()->reservFreeBlock(1, area, 0, &w), 0x82000023u);
  EXPECT_EQ(count(kNewTrack), 0u);
  EXPECT_TRUE(traced(u"No free space. current tracid=00000002 maxCreatableTrackCount=3"));
  // Neither a sync nor a recovery may be started when no new track can follow.
  EXPECT_TRUE(w.calls.empty());
}

// Runs once without and once with new write. Both must land at block 0x40 of track 1, but only new
// write has to sync the cache before the track changes.
TEST_F(FreeSpace, FullEarlierTrackOpensTheNextOne) {
  for (bool new_write : {false, true}) {
    RuvoCtrlVolume::resetForTesting();
    engine().reset();
    resource(plenty());
    if (new_write) newWriteMode();
    track(3, 0, 0x7F0000, 0x800000);
    // The first read shows the full track 0 and the read after the request shows track 1. With the
    // standing answer alone the track would seem not to have changed.
    nextTrack(3, 0, 0x7F0000, 0x800000);
    nextTrack(3, 1, 0x40, 0x800000);
    engine().fsctl_out[kStatfs] = bytes(MDCFS_STATFS_SIZEINFO{2048, 0, 100, 50, 0});
    TestWriter w;
    MDCFS_SPACE_ENTRY area{};
    ASSERT_EQ(w.usbManager()->reservFreeBlock(32, area, 0, &w), 0u) << new_write;
    EXPECT_EQ(ZoneOf(area), 1u);
    EXPECT_EQ(OffsetOf(area), 0x40u);
    EXPECT_EQ(count(kNewTrack), 1u);
    EXPECT_EQ(w.calls, new_write ? std::vector<std::string>{"doSyncCache"} : std::vector<std::string>{});
    // The sync comes before the new track.
    if (new_write) {
      const auto t = traces();
      const auto sync = std::find(t.begin(), t.end(), u"===== SyncCache before CREATE_NEW_TRACK");
      const auto created = std::find(t.begin(), t.end(), u"MDCFSCTL_CREATE_NEW_TRACK");
      EXPECT_LT(sync, created);
    }
  }
}

// The end minus a next writable block beyond it would wrap in unsigned arithmetic: 0x800000 -
// 0x900000 gives 0xFFF00000 blocks. The manager must answer zero bytes and refuse the reservation
// instead. The single track leaves no next disc to go to.
TEST_F(FreeSpace, NextWritableBlockPastTheEndMeansNoRoom) {
  const std::uint32_t nwas[] = {0xFFFFFFFF, 0x800000, 0x900000};
  for (std::uint32_t nwa : nwas) {
    engine().reset();
    resource(plenty());
    mountStatus(0x91);
    track(1, 0, nwa, 0x800000);
    TestWriter w;
    std::uint64_t bytes = 5;
    ASSERT_EQ(w.usbManager()->getCurruentFreeBlockBytes(bytes, false), 0u);
    EXPECT_EQ(bytes, 0u) << nwa;
    MDCFS_SPACE_ENTRY area{};
    EXPECT_EQ(w.usbManager()->reservFreeBlock(1, area, 0, &w), 0x82000023u) << nwa;
    EXPECT_EQ(count(kNewTrack), 0u);
  }
}

// A closed LVID takes one recording unit off the free bytes: 65536 bytes with the usual constants
// and 262144 with the F2h ones. An open LVID takes nothing off in either setting.
TEST_F(FreeSpace, ClosedLvidKeepsOneRubFree) {
  const struct {
    std::uint8_t status;
    bool f2h;
    std::uint64_t less;
  } cases[] = {{0x91, false, 0}, {0x81, false, 65536}, {0x81, true, 262144}, {0x91, true, 0}};
  for (const auto& c : cases) {
    RuvoCtrlVolume::resetForTesting();
    if (c.f2h) kel::ApplyF2hParityConstants();
    engine().reset();
    resource(plenty());
    mountStatus(c.status);
    track(4, 0, 0x100, 0x800000);
    TestWriter w;
    std::uint64_t bytes = 0;
    ASSERT_EQ(w.usbManager()->getCurruentFreeBlockBytes(bytes, false), 0u);
    EXPECT_EQ(bytes, (0x800000ull - 0x100 - kMargin) * 2048 - c.less) << int(c.status) << c.f2h;
    EXPECT_TRUE(traced(c.status & 0x10 ? u"VolumeStatus=0x91, LVID is Open"
                                       : u"VolumeStatus=0x81, LVID is Close"));
  }
  // A failed mount read keeps the margin alone.
  engine().fsctl_results[kMount] = 5;
  // The engine keeps the last case's track script, so the expected bytes are the margin-only
  // figure of the open rows.
  AnnulusFileIO::USBManager::markTrackInfoStale();
  TestWriter w;
  std::uint64_t bytes = 0;
  ASSERT_EQ(w.usbManager()->getCurruentFreeBlockBytes(bytes, false), 0u);
  EXPECT_EQ(bytes, (0x800000ull - 0x100 - kMargin) * 2048);
  EXPECT_TRUE(traced(u"ERROR: MDCFSCTL_GET_VOLUME_MOUNT_INFORMATION error m_dwErrorCode = 00000005\n"));
}

// The counterpart of the row where nwa equals the threshold and still fits: 4097 is one past 4096,
// so no bytes are left although the track has room.
TEST_F(FreeSpace, ThresholdExceededMeansNoFreeBytes) {
  RuvoCtrlVolume::setDiscSpanThld(0x1000);
  track(4, 0, 0x1001, 0x800000);
  TestWriter w;
  std::uint64_t bytes = 5;
  ASSERT_EQ(w.usbManager()->getCurruentFreeBlockBytes(bytes, false), 0u);
  EXPECT_EQ(bytes, 0u);
  EXPECT_TRUE(traced(u" NWB(4097) is over discSpanThld(4096) . current free space zero."));
  RuvoCtrlVolume::setDiscSpanThld(0);
}

// A failed request gives its own result code and carries the engine's 28 beside it. The track is
// nearly full so that the reservation gets as far as asking for a new track, which the third row
// needs.
TEST_F(FreeSpace, FailuresOfTheReads) {
  const struct {
    const char* what;
    unsigned failing;
    std::uint32_t result;
  } cases[] = {
      {"track information", kTrack, 0x8200002E},
      {"write resources", kResource, 0x82000032},
      {"new track", kNewTrack, 0x8200002F},
  };
  for (const auto& c : cases) {
    engine().reset();
    resource(plenty());
    track(4, 0, 0x7F0000, 0x800000);
    engine().fsctl_results[c.failing] = 28;
    TestWriter w;
    MDCFS_SPACE_ENTRY area{};
    const AnnulusFileIOErrors::StepResult reserved = w.usbManager()->reservFreeBlock(1, area, 0, &w);
    EXPECT_EQ(reserved.code, c.result) << c.what;
    EXPECT_EQ(reserved.engine_result, 28u) << c.what;
    std::uint64_t bytes = 7;
    // Asking for the free bytes opens no track, so a failing new-track request cannot show there.
    if (c.failing != kNewTrack) {
      const AnnulusFileIOErrors::StepResult asked = w.usbManager()->getCurruentFreeBlockBytes(bytes, false);
      EXPECT_EQ(asked.code, c.result) << c.what;
      EXPECT_EQ(asked.engine_result, 28u) << c.what;
      // On failure the caller's value is left as it was.
      EXPECT_EQ(bytes, 7u) << c.what;
    }
    // What the host sees for the code: the carried engine value mapped.
    EXPECT_EQ(AnnulusFileIOErrors::RecordedError::capture(reserved.code, reserved.engine_result).win32, 112u);
  }
}

// The request succeeds, but the track read afterwards is still id 0. That must end in the same
// code as a refused request, after a single attempt, and not in a loop of new tracks.
TEST_F(FreeSpace, TrackThatDoesNotChangeIsARefusedNewTrack) {
  track(4, 0, 0x7F0000, 0x800000);
  TestWriter w;
  MDCFS_SPACE_ENTRY area{};
  EXPECT_EQ(w.usbManager()->reservFreeBlock(1, area, 0, &w), 0x8200002Fu);
  EXPECT_EQ(count(kNewTrack), 1u);
}

// When the sync before a track change fails, the recovery decides what follows. If it succeeds the
// track is still opened but the caller gets the sync's code; if it fails its own code is returned
// and the track stays.
TEST_F(FreeSpace, FailedSyncBeforeANewTrack) {
  newWriteMode();
  track(4, 0, 0x7F0000, 0x800000);
  nextTrack(4, 0, 0x7F0000, 0x800000);
  nextTrack(4, 1, 0, 0x800000);
  engine().fsctl_out[kStatfs] = bytes(MDCFS_STATFS_SIZEINFO{2048, 0, 100, 50, 0});
  {
    // Recovered: the track is opened, then the sync error is the answer.
    TestWriter w;
    w.sync_result = 0x82000015;
    MDCFS_SPACE_ENTRY area{};
    EXPECT_EQ(w.usbManager()->reservFreeBlock(1, area, 0, &w), 0x82000015u);
    EXPECT_EQ(w.calls, (std::vector<std::string>{"doSyncCache", "commonWriteErrorRecovery"}));
    EXPECT_EQ(count(kNewTrack), 1u);
    // The recovered sync error is handed to the caller without leaving the writer in an error
    // state.
    EXPECT_EQ(w.writerStatus(), 0u);
  }
  {
    // Not recovered: the recovery's code, no new track.
    engine().fsctl_codes.clear();
    AnnulusFileIO::USBManager::markTrackInfoStale();
    // The new standing answer makes track 1 of 4 full too, so the second writer again needs a new
    // track.
    track(4, 1, 0x7F0000, 0x800000);
    TestWriter w;
    w.sync_result = 0x82000015;
    w.recovery_result = 0x8200000D;
    MDCFS_SPACE_ENTRY area{};
    EXPECT_EQ(w.usbManager()->reservFreeBlock(1, area, 0, &w), 0x8200000Du);
    EXPECT_EQ(count(kNewTrack), 0u);
    // The trace prints the code in decimal: 2181038093 is 0x8200000D.
    EXPECT_TRUE(traced(u"runWriteStraddlingErrorRecovery() error=[2181038093l]"));
  }
}
