// The room a host is told, through the request loop over the fake engine
// and the recording writer: it is counted from the requests answered, so an
// engine figure that moves while the writer holds a packed session moves
// nothing, a measure never makes it larger, and a volume that takes no
// change tells none.
#include "kel/handler.h"
#include "support/fragment_host.h"
#include "support/handler_harness.h"
#include "support/recording_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include <string>
#include <vector>

using namespace handlertest;

namespace {

const std::string kPackedOff = "\"Packed Write Mode\"=dword:00000000";

std::string syncLine(std::uint64_t seq) {
  return line(seq, "Sync", "Reason=\"SyncTime\" BlockNumber=\"0\" Bytes=\"0\" Generation=\"0\"");
}

std::uint64_t freeOf(const std::string& volume) { return std::stoull(attribute(volume, "FreeBlocks")); }

// The "KelVolume" answers of a run, in order.
std::vector<std::string> volumes(const std::vector<std::string>& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements)
    if (elementName(e) == "KelVolume") out.push_back(e);
  return out;
}

// Runs `see` on each element the engine answers, before the harness takes it.
void beforeEachElement(HandlerHarness& hh, std::function<void(const std::string&)> see) {
  hh.onElement = [see = std::move(see), take = hh.onElement](const std::string& e) {
    see(e);
    take(e);
  };
}

class ArchiveRoom : public ::testing::Test {
 protected:
  // The volume of the tests, with a writer that has recorded nothing yet.
  KELFS_VOLUME_INFO& prepare(HandlerHarness& hh, bool packed) {
    writer().reset();
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, metaFile(10752, "VOL-A", 3, {}));
    if (!packed) hh.setRegistry({kPackedOff});
    return hh.engine().volume;
  }
  // The disc's type, as the volume's mount information tells it, and on a
  // write-once disc write resources that last.
  static void tellMedium(HandlerHarness& hh, std::uint8_t medium) {
    MDCFS_MOUNT_INFORMATION mi{};
    mi.MediumType = medium;
    mi.VolumeStatus = 0x81;
    const MDCFS_TRACK_WRITE_RESOURCE_INFORMATION resources{0, 0x20, 0x1000, 0x1000};
    const auto put = [&](std::uint32_t code, const auto& record) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
      hh.engine().fsctl_answers[code].assign(bytes, bytes + sizeof record);
    };
    put(kel::kFsctlGetVolumeMountInformation, mi);
    put(kel::kFsctlGetTrackWriteResourceInformation, resources);
  }
  // The object numbers of the tests of a failed request: the volume gave
  // kNumbersBefore of them, the request takes them to kNumbersAfter, past
  // the step at which the Sync's reserve keeps a store file more (one every
  // 10752 objects).
  static constexpr std::uint32_t kNumbersBefore = 10751, kNumbersAfter = 10753;
  // What FreeBlocks falls by when the prepared volume's object numbers go
  // from kNumbersBefore to kNumbersAfter: the store file the second store
  // file's numbers call for.
  std::int64_t storeFileStep(bool packed) {
    return static_cast<std::int64_t>(freeOnceGiven(kNumbersBefore, packed)) -
           static_cast<std::int64_t>(freeOnceGiven(kNumbersAfter, packed));
  }
  // The prepared volume, having given kNumbersBefore object numbers.
  KELFS_VOLUME_INFO& prepareNumbered(HandlerHarness& hh, bool packed) {
    KELFS_VOLUME_INFO& v = prepare(hh, packed);
    v.LastFileIndex = kNumbersBefore;
    return v;
  }
  // After a run with two "KelVolume" answers around a request that failed
  // having taken the object numbers to kNumbersAfter: the second figure
  // falls from the first by `step`, as that of a volume that gave those
  // numbers does.
  static void expectTheStoreFileOfTheNumbersTaken(HandlerHarness& hh, const KELFS_VOLUME_INFO& v,
                                                  std::int64_t step) {
    const std::vector<std::string> told = volumes(hh.elements());
    ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(hh.elements());
    const std::uint32_t last_index = v.LastFileIndex;  // a packed member: compared as a copy
    EXPECT_EQ(last_index, kNumbersAfter) << "the request took its object numbers";
    EXPECT_EQ(static_cast<std::int64_t>(freeOf(told[0]) - freeOf(told[1])), step);
  }
  // FreeBlocks the prepared volume tells once it gave `last` object numbers.
  std::uint64_t freeOnceGiven(std::uint32_t last, bool packed) {
    HandlerHarness hh;
    prepare(hh, packed);
    hh.engine().volume.LastFileIndex = last;
    hh.run(line(1, "GetVolumeInfo"));
    const std::vector<std::string> told = volumes(hh.elements());
    return told.empty() ? 0 : freeOf(told[0]);
  }
};

// Between two "KelVolume" answers the engine's free figure moves by
// `engine_moves` blocks without a request (the writer lands a packed
// session's buffers, or the engine found room): the told figure follows
// only where the writer holds nothing unwritten once a request wrote (a
// Sync an outage failed before it wrote anything is none), and never
// upwards.
TEST_F(ArchiveRoom, TheToldFigureMovesWithTheRequestsNotWithTheEnginesFigure) {
  const struct {
    const char* what;
    bool packed;
    bool sync_between;  // a Sync between the move and the second answer
    std::int64_t engine_moves;
    std::int64_t told_moves;  // the second answer's FreeBlocks less the first's
    // The Sync's end of the session meets the host service gone once the
    // session's data is on the disc: it writes nothing (the disc takes its
    // next block where it did) and answers the outage.
    bool sync_cut = false;
  } cases[] = {
      {"packed, the session holds a file", true, false, -5000, 0},
      {"packed, after the Sync that wrote the session", true, true, -5000, -5000},
      {"packed, the Sync finds more room", true, true, 5000, 0},
      {"packed, after a Sync an outage failed that wrote nothing", true, true, -5000, 0, true},
      {"without packed writing, each refresh measures", false, false, -3000, -3000},
      {"without packed writing, more room is not told", false, false, 3000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    FragmentHost host{hh};
    prepare(hh, c.packed);
    if (c.sync_cut) writer().end_result = kel::SessionEnd{kel::kWin32Outage, 0, {}, {}, {}, {}};
    hh.probe = [&](CKelInterface&) {
      hh.engine().volume.FreeBlocks = static_cast<std::uint32_t>(hh.engine().volume.FreeBlocks + c.engine_moves);
    };
    hh.run(archiveLine(1, "/d/a.bin", 1, 1) + host.archiveCallbacks(1, pattern(5000, 3), 4096) +
           line(2, "GetVolumeInfo") + probeLine(3) + (c.sync_between ? syncLine(4) : "") + line(5, "GetVolumeInfo"));
    const std::vector<std::string> told = volumes(hh.elements());
    ASSERT_GE(told.size(), 2u) << ::testing::PrintToString(hh.elements());
    const std::vector<std::string>& all = hh.elements();
    EXPECT_EQ(std::find(all.begin(), all.end(), hresult(4, 0x8007045D)) != all.end(), c.sync_cut);
    const auto moved = static_cast<std::int64_t>(freeOf(told.back())) - static_cast<std::int64_t>(freeOf(told[0]));
    if (c.told_moves == 0) {
      EXPECT_EQ(moved, 0);
    } else {
      // The figure is the largest file's data: its own parity is kept out.
      EXPECT_LE(moved, c.told_moves + 512);
      EXPECT_GE(moved, c.told_moves - 512);
    }
  }
}

// An answered file takes its data and its parity off the room at once,
// whatever the engine's figure says meanwhile.
TEST_F(ArchiveRoom, AnAnsweredPackedFileTakesItsDataAndParity) {
  HandlerHarness hh;
  FragmentHost host{hh};
  prepare(hh, true);
  hh.run(line(1, "GetVolumeInfo") + archiveLine(2, "/d/a.bin", 1, 1) +
         host.archiveCallbacks(2, pattern(1 << 20, 5), 1 << 16) + line(3, "GetVolumeInfo"));
  const std::vector<std::string> told = volumes(hh.elements());
  ASSERT_EQ(told.size(), 2u);
  // 1 MiB: 512 blocks of data and 512 of parity, and the entries of the
  // file's two objects, in whole units of the figure.
  EXPECT_GE(freeOf(told[0]) - freeOf(told[1]), 1024u);
  EXPECT_LE(freeOf(told[0]) - freeOf(told[1]), 1024u + 32u);
  EXPECT_EQ(attribute(told[1], "TotalBlocks"), attribute(told[0], "TotalBlocks"));
  EXPECT_EQ(std::stoull(attribute(told[1], "UsedBlocks")) + freeOf(told[1]),
            std::stoull(attribute(told[1], "TotalBlocks")));
}

// TotalBlocks is one figure for the volume's life: the objects the volume
// gives (the flush kept for the Sync grows with them), the writes going on
// to the next disc and the room a measure finds move it not.
TEST_F(ArchiveRoom, TotalBlocksStaysWhateverTheVolumeHoldsAndWhereverItWrites) {
  HandlerHarness hh;
  FragmentHost host{hh};
  prepare(hh, true);
  hh.engine().volume.MaximumTrackId = 4;
  hh.engine().volume.CurrentTrackId = 0;
  hh.probe = [&](CKelInterface&) {
    KELFS_VOLUME_INFO& v = hh.engine().volume;
    v.LastFileIndex = 5000;
    v.CurrentTrackId = 1;
    v.FreeBlocks -= 20000;
  };
  hh.run(line(1, "GetVolumeInfo") + archiveLine(2, "/d/a.bin", 1, 1) +
         host.archiveCallbacks(2, pattern(1 << 20, 5), 1 << 16) + probeLine(3) + syncLine(4) +
         line(5, "GetVolumeInfo"));
  const std::vector<std::string> told = volumes(hh.elements());
  ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(hh.elements());
  EXPECT_EQ(attribute(told[1], "TotalBlocks"), attribute(told[0], "TotalBlocks"));
  EXPECT_LT(freeOf(told[1]) + 20000, freeOf(told[0]));
  EXPECT_EQ(std::stoull(attribute(told[1], "UsedBlocks")) + freeOf(told[1]),
            std::stoull(attribute(told[1], "TotalBlocks")));
}

// Before the last disc a file the count refuses is measured with every
// answered file on the disc: the session's buffers go there and the
// session stays open. A drive fault the buffers meet there, which
// write-protects the volume, answers the file with the fault (its
// protection named once), never as disc full, and ends nothing.
TEST_F(ArchiveRoom, AFaultTheMeasureBeforeARefusalMeetsAnswersTheFileNotTheRoom) {
  HandlerHarness hh;
  FragmentHost host{hh};
  KELFS_VOLUME_INFO& v = prepare(hh, true);
  v.MaximumTrackId = 4;
  v.CurrentTrackId = 0;
  v.FreeBlocks = 6000;
  // The volume's own figure grows past the count once the first file is
  // answered: the count refuses the second file, the figure may take it.
  beforeEachElement(hh, [&v](const std::string& e) {
    if (elementName(e) == "KelArchive") v.FreeBlocks = 40000;
  });
  writer().drain_result = 1117;
  writer().on_drain = [&] {
    MDCFS_MOUNT_INFORMATION mi{};
    mi.WriteProtectReasonFlags = 0x1;  // a drive error
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&mi);
    hh.engine().fsctl_answers[kel::kFsctlGetVolumeMountInformation].assign(bytes, bytes + sizeof mi);
  };
  hh.run(line(1, "GetVolumeInfo") + archiveLine(2, "/d/a.bin", 1, 1) + host.archiveCallbacks(2, pattern(5000, 1), 4096) +
         archiveLine(3, "/d/b.bin", 1, 1) + host.archiveCallbacks(3, pattern(16 << 20, 2), 1 << 20, 1));
  // The Archive's answer, and its messages before it (the unmount at the
  // run's end answers under the same sequence number).
  const auto& els = hh.elements();
  const auto answer = std::find_if(els.begin(), els.end(), [](const std::string& e) {
    return elementName(e) == "HRESULT" && attribute(e, "SequenceNumber") == "3";
  });
  ASSERT_NE(answer, els.end()) << ::testing::PrintToString(els);
  EXPECT_EQ(writer().callsNamed("DrainSession").size(), 1u) << "the measure before the refusal drained nothing";
  EXPECT_TRUE(writer().callsNamed("EndSession").empty()) << "the measure before the refusal ended the session";
  EXPECT_EQ(*answer, hresult(3, 0x8007045D));
  EXPECT_EQ(std::count_if(els.begin(), answer,
                          [](const std::string& e) {
                            return elementName(e) == "Error" &&
                                   e.find("write-protected after a drive fault") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(els);
}

// A failed Archive whose file took object numbers past a step of the
// Sync's reserve (a store file more every 10752 objects) gives its room
// back, and the reserve keeps the store file those numbers call for (the
// store's files go by object number): the figure falls as that of a volume
// that gave those numbers does, by that store file.
TEST_F(ArchiveRoom, AFailedArchiveGivesItsRoomBackAndTheReserveKeepsTheStoreFileItsNumbersCallFor) {
  for (const bool packed : {true, false}) {
    SCOPED_TRACE(packed ? "packed" : "without packed writing");
    const std::int64_t step = storeFileStep(packed);
    ASSERT_GT(step, 0);
    HandlerHarness hh;
    FragmentHost host{hh};
    KELFS_VOLUME_INFO& v = prepareNumbered(hh, packed);
    beforeEachElement(hh, [&v](const std::string& e) {
      if (elementName(e) == "KelFragment") v.LastFileIndex = kNumbersAfter;
    });
    hh.run(line(1, "GetVolumeInfo") + archiveLine(2, "/d/a.bin", 1, 1) +
           host.archiveCallbacks(2, pattern(5000, 3), 2048, 1) + failureLine(2, 29) + line(3, "GetVolumeInfo"));
    expectTheStoreFileOfTheNumbersTaken(hh, v, step);
  }
}

// So does a failed Sync whose writes took object numbers (the store file
// it wrote anew, which the next Sync writes anew again).
TEST_F(ArchiveRoom, AFailedSyncGivesItsRoomBackAndTheReserveKeepsTheStoreFileItsNumbersCallFor) {
  const std::int64_t step = storeFileStep(true);
  ASSERT_GT(step, 0);
  HandlerHarness hh;
  FragmentHost host{hh};
  KELFS_VOLUME_INFO& v = prepareNumbered(hh, true);
  writer().end_result = kel::SessionEnd{0x45D, 0, {}, {}, {}, {}};
  writer().on_end = [&v] { v.LastFileIndex = kNumbersAfter; };
  hh.run(archiveLine(1, "/d/a.bin", 1, 1) + host.archiveCallbacks(1, pattern(5000, 3), 4096) +
         line(2, "GetVolumeInfo") + syncLine(3) + line(4, "GetVolumeInfo"));
  const std::vector<std::string> all = hh.elements();
  EXPECT_NE(std::find(all.begin(), all.end(), hresult(3, 0x8007045D)), all.end()) << "the Sync failed";
  expectTheStoreFileOfTheNumbersTaken(hh, v, step);
}

// A packed Archive that fails after the writer put some of its file on the
// disc (the buffer went before the host service stopped, and the session's
// end then failed, keeping it open): the file's room comes back, on a
// write-once disc less the blocks those writes took from its place on,
// which the next answer tells at once; a measure waits for the session. A
// rewritable disc takes those blocks again (the writer counts every medium
// as write-once: the disc's type tells). Blocks written before the file's
// place are the answered files' own.
TEST_F(ArchiveRoom, AFailedPackedArchiveTellsAtOnceTheWriteOnceBlocksItsWritesTook) {
  const struct {
    const char* what;
    std::uint8_t medium;
    std::int64_t past_place;  // where the disc takes its next block after the failure, from the file's place
    std::int64_t told_falls;
  } cases[] = {
      {"write-once, ten units of the file written", 0xE1, 320, 320},
      {"write-once, none of the file written", 0xE1, -64, 0},
      {"rewritable, ten units of the file written", 0xE2, 320, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    FragmentHost host{hh};
    KELFS_VOLUME_INFO& v = prepare(hh, true);
    tellMedium(hh, c.medium);
    v.NumberOfBlocksPerTrack = 1000000;
    v.NextWritableBlock = 100;
    writer().end_result = kel::SessionEnd{kel::kWin32Outage, 0, {}, {}, {}, {}};
    writer().on_end = [] { writer().session = true; };  // the failed end keeps the session
    // The writer's buffer goes once the failing file's place is told.
    beforeEachElement(hh, [&v, &c](const std::string& e) {
      const std::uint64_t place = elementName(e) == "KelFragment" ? std::stoull(attribute(e, "BlockNumber")) : 0;
      if (place == 0 || attribute(e, "SequenceNumber") != "3") return;
      const std::int64_t track_start = std::int64_t{v.CurrentTrackId} * v.NumberOfBlocksPerTrack + v.PartitionStart;
      v.NextWritableBlock = static_cast<std::uint32_t>(static_cast<std::int64_t>(place) + c.past_place - track_start);
    });
    hh.run(archiveLine(1, "/d/a.bin", 1, 1) + host.archiveCallbacks(1, pattern(5000, 3), 4096) +
           line(2, "GetVolumeInfo") + archiveLine(3, "/d/b.bin", 1, 1) +
           host.archiveCallbacks(3, pattern(5000, 4), 2048, 1) + failureLine(3, 29) + line(4, "GetVolumeInfo"));
    const std::vector<std::string> told = volumes(hh.elements());
    ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(hh.elements());
    ASSERT_TRUE(writer().session) << "the session stays open";
    EXPECT_EQ(static_cast<std::int64_t>(freeOf(told[0])) - static_cast<std::int64_t>(freeOf(told[1])), c.told_falls);
  }
}

// A Sync without packed writing that an outage cut once its first writes
// took blocks (the engine's figure fell, its next writable block moved on):
// on a rewritable disc the Sync sent again takes those blocks again, so the
// next answer tells the room as before the Sync; on a write-once disc they
// stay taken and the answer tells them at once.
TEST_F(ArchiveRoom, AnOutageCutSyncTakesNoRoomOnARewritableDisc) {
  const struct {
    const char* what;
    std::uint8_t medium;
    bool charged;
  } cases[] = {
      {"rewritable", 0xE2, false},
      {"write-once", 0xE1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    KELFS_VOLUME_INFO& v = prepare(hh, false);
    tellMedium(hh, c.medium);
    v.NumberOfBlocksPerTrack = 1000000;
    v.NextWritableBlock = 20000;  // past the disc's first blocks, which the figures leave out
    v.Dirty = 1;
    hh.engine().failNext(kSlotFlush, KEL_EOUTAGE);
    hh.probe = [&v](CKelInterface&) {
      v.FreeBlocks -= 64;
      v.NextWritableBlock += 64;
    };
    hh.run(line(1, "GetVolumeInfo") + syncLine(2) + probeLine(3) + line(4, "GetVolumeInfo"));
    const std::vector<std::string> told = volumes(hh.elements());
    ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(hh.elements());
    const std::vector<std::string>& all = hh.elements();
    EXPECT_NE(std::find(all.begin(), all.end(), hresult(2, 0x8007045D)), all.end()) << "the Sync met the outage";
    const std::int64_t fell = static_cast<std::int64_t>(freeOf(told[0])) - static_cast<std::int64_t>(freeOf(told[1]));
    if (c.charged) {
      EXPECT_GT(fell, 0);
    } else {
      EXPECT_EQ(fell, 0);
    }
  }
}

TEST_F(ArchiveRoom, AVolumeThatTakesNoChangeTellsNoRoom) {
  HandlerHarness hh;
  prepare(hh, true);
  hh.probe = [&](CKelInterface&) { hh.engine().volume.WriteProtectReason = 0xC0002F44; };
  hh.run(line(1, "GetVolumeInfo") + probeLine(2) + line(3, "GetVolumeInfo"));
  const std::vector<std::string> told = volumes(hh.elements());
  ASSERT_EQ(told.size(), 2u);
  EXPECT_GT(freeOf(told[0]), 0u);
  EXPECT_EQ(freeOf(told[1]), 0u);
  EXPECT_EQ(attribute(told[1], "UsedBlocks"), attribute(told[1], "TotalBlocks"));
}

}  // namespace

namespace {

// The figure a fresh engine tells on disc `track` of a cartridge of two
// discs of 700000 blocks (175680 of them handed out, before the margin),
// the writes at block `at` of it and the volume's free figure `free`, with
// the "Disc Span Threshold" at `threshold` (0: none). With
// `last_disc_margin`, the drive's write policy keeps that many blocks at
// the last disc's end (the margin of the others as by default).
std::uint64_t toldOnTrack(std::uint32_t track, std::uint32_t at, std::uint32_t free, std::uint32_t threshold,
                          std::uint32_t last_disc_margin = 0) {
  HandlerHarness hh;
  writer().reset();
  setVolume(hh.engine());
  if (last_disc_margin) {
    MDCFS_WRITE_POLICY_INFORMATION policy{0, 66048, 512, 524288, last_disc_margin, 128, 32768, 0};
    const auto* p = reinterpret_cast<const std::uint8_t*>(&policy);
    hh.engine().fsctl_answers[kel::kFsctlGetWritePolicyInformation].assign(p, p + sizeof policy);
  }
  hh.engine().addFolder("/$QuorvelData", 50);
  putMetaFile(0, metaFile(10752, "VOL-A", 3, {}));
  char setting[64];
  std::snprintf(setting, sizeof setting, "\"Disc Span Threshold\"=dword:%08x", threshold);
  hh.setRegistry({setting});
  KELFS_VOLUME_INFO& v = hh.engine().volume;
  v.MaximumTrackId = 2;
  v.CurrentTrackId = track;
  v.NumberOfBlocksPerTrack = 700000;
  v.NextWritableBlock = at;
  v.TotalBlocks = 340000;
  v.FreeBlocks = free;
  hh.run(line(1, "GetVolumeInfo"));
  const std::vector<std::string> told = volumes(hh.elements());
  EXPECT_EQ(told.size(), 1u) << ::testing::PrintToString(hh.elements());
  return told.empty() ? 0 : freeOf(told[0]);
}

}  // namespace

// The writer hands out no block of the last disc past the threshold. The
// room told on the disc before it counts the last disc no further: the
// threshold takes as much from it as from the room told once the writes
// are on the last disc.
TEST(ArchiveRoomThreshold, TheRoomToldBeforeTheLastDiscEndsAtItsThreshold) {
  constexpr std::uint32_t kThreshold = 160000;
  // On the last disc, the writes at its block 1000: 174680 blocks left
  // before the margin, 159000 before the threshold.
  const std::uint64_t on_last = toldOnTrack(1, 1000, 185000, 0), on_last_cut = toldOnTrack(1, 1000, 185000, kThreshold);
  ASSERT_GT(on_last, on_last_cut + 15000) << "the threshold ends the last disc's room";
  // On the first disc, the writes at its block 150000, short of the
  // threshold: the last disc, blank, counts in the volume's free figure.
  const std::uint64_t before = toldOnTrack(0, 150000, 199000, 0), before_cut = toldOnTrack(0, 150000, 199000, kThreshold);
  ASSERT_GT(before, on_last) << "the first disc's rest counts";
  EXPECT_NEAR(static_cast<double>(before - before_cut), static_cast<double>(on_last - on_last_cut), 256.0)
      << "the room told before the last disc counts it past its threshold: " << before << " without the threshold, "
      << before_cut << " with it";
}

// A last disc that keeps more at its end than the default margin, as the
// drive's write policy says (on F1h and F2h media): a fresh engine's first
// figure before the last disc counts the threshold's cut of the last disc
// with that margin, as the volume's free figure counts the disc, and not
// with the default (which took more than the whole last disc off, and told
// no room at all on F2h).
TEST(ArchiveRoomThreshold, AFreshEnginesFigureCutsTheLastDiscByTheMarginOfTheDrivesPolicy) {
  constexpr std::uint32_t kThreshold = 90000, kLastMargin = 600000;
  // The last disc hands out 99968 blocks before its margin: the threshold
  // takes 9968 of them.
  const std::uint64_t on_last = toldOnTrack(1, 1000, 98000, 0, kLastMargin),
                      on_last_cut = toldOnTrack(1, 1000, 98000, kThreshold, kLastMargin);
  ASSERT_GT(on_last, on_last_cut + 9000) << "the threshold ends the last disc's room";
  // On the first disc at its block 150000: its rest and the blank last disc.
  const std::uint64_t before = toldOnTrack(0, 150000, 125000, 0, kLastMargin),
                      before_cut = toldOnTrack(0, 150000, 125000, kThreshold, kLastMargin);
  ASSERT_GT(before, on_last) << "the first disc's rest counts";
  EXPECT_NEAR(static_cast<double>(before - before_cut), static_cast<double>(on_last - on_last_cut), 256.0)
      << "the room told before the last disc counts it past its threshold with another margin than the drive's: "
      << before << " without the threshold, " << before_cut << " with it";
}
