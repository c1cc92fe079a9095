// A seeded life of a cartridge on each medium, within a time budget: the
// real KelDriver over the simulated drive, the invariants checked after
// every step (life_support.h).
#include "life_support.h"

#include <ostream>
#include <string>

namespace e2e::life {
namespace {

// The last of the rows the seeded lives add that a life has: a replay of a
// seed found before later rows existed goes without them, so that its rolls
// stay those of its seed.
enum class LastRow {
  DriveFaultKill,
  ArchiveWritesFail,
  SyncCutThenKill,
  ArchiveTooLarge,
  RemountFlushPolicy,
  SyncServiceStopped,
  SlowDrive,
  UnmountServiceStopped,
  ArchiveServiceStopped,
  HostileRequests,
  DeleteEveryFile,
  ArchiveBeyondBuffer,
  MoveAndMountOutages,
  CutCloseAndDroppedAnswer,
  WriterSyncDropped,
  MountServiceStopped,
  SyncReserveCut,
  WriterSyncStopped,
  WriterWriteCut,
  SyncCommandCut,
  UnmountCommandCut,
  CartridgeMemoryFault,
  AnsweredRecord
};

struct LifeCase {
  const char* name;
  LifeMedium medium;
  std::uint64_t seed;  // the run's seed unless KEL_LIFE_SEED names another
  bool power_cuts;  // power cuts of the drive among the actions
};

// The case's medium as the parameter's value, in messages and in the test's
// name: ctest lists the runs as Media/LongLife.SeededLife/E1, E2 and F2.
void PrintTo(const LifeCase& c, std::ostream* os) { *os << c.name; }
std::string name_of(const ::testing::TestParamInfo<LifeCase>& i) { return i.param.name; }

// Small discs of three slots, so that a short life changes discs and meets
// the end of a disc's room or resources: 128 MiB of data per disc beyond
// the write-once margin, a few hundred pseudo-overwrites.
const LifeCase kCases[] = {
    {"E1", {0xE1, "QMR-T300A", 3, 0x90000, 256 + 600, 0x80000, 0x80000}, 8537251379968728289ull, true},
    {"E2", {0xE2, "QMR-T300A", 3, 0x90000, 0, 0x40000, 0x40000}, 506789500208330991ull, true},
    {"F2", {0xF2, "QMR-T400A", 3, 0x440000, 256 + 600, 0x180000, 0x400000}, 7738088367451891081ull, true},
};

class LongLife : public Life, public ::testing::WithParamInterface<LifeCase> {};

// A short life of `actions` Archives, Syncs, listings and restores among
// `rows`, each of `weight`: the other changes and faults are left out
// (`cut_format`: the first Check's format cut, see start_life).
void run_short_life(Life& l, const LifeCase& c, std::vector<LifeAction> rows, int weight, std::optional<bool> packed,
                    std::uint64_t actions, bool cut_format = false) {
  const std::uint64_t seed = Life::seed_from_environment(c.seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KEL_LIFE_SEED=" + std::to_string(seed) + " replays it)");
  for (const char* name : {"Rename", "Delete", "CreateDirectory", "Remount", "Kill", "MoveWaiting", "DriveFault",
                           "LivePowerCut"})
    l.drop_action(name);
  for (LifeAction& a : rows) {
    a.weight = weight;
    l.add_action(std::move(a));
  }
  ASSERT_NO_FATAL_FAILURE(l.start_life(c.medium, seed, packed, cut_format));
  l.run_life(std::chrono::seconds(600), actions);
}

// The objects of a metadata store file on the volumes of the lives with
// every row: a life of a few hundred files and folders fills several.
constexpr std::uint32_t kStoreFileObjects = 16;

// The rows the seeded lives add to the common table, in their order.
void add_seeded_rows(Life& l, bool power_cuts, LastRow last = LastRow::AnsweredRecord) {
  if (power_cuts) l.add_action(power_cut_action());
  l.add_action(unreadable_mount_action());
  l.add_action(drive_fault_kill_action());
  if (last == LastRow::DriveFaultKill) return;
  l.add_action(cartridge_memory_cut_action());
  l.add_action(archive_writes_fail_action());
  if (last == LastRow::ArchiveWritesFail) return;
  l.add_action(sync_cut_then_kill_action());
  if (last == LastRow::SyncCutThenKill) return;
  l.add_action(archive_too_large_action());
  if (last == LastRow::ArchiveTooLarge) return;
  l.add_action(remount_flush_policy_action());
  if (last == LastRow::RemountFlushPolicy) return;
  l.add_action(sync_service_stopped_action());
  if (last == LastRow::SyncServiceStopped) return;
  l.add_action(archive_on_a_slow_drive_action());
  if (last == LastRow::SlowDrive) return;
  l.add_action(unmount_service_stopped_action());
  if (last == LastRow::UnmountServiceStopped) return;
  l.add_action(archive_service_stopped_action());
  if (last == LastRow::ArchiveServiceStopped) return;
  l.add_action(own_folder_action());
  l.add_action(rollback_not_listed_action());
  if (last == LastRow::HostileRequests) return;
  l.add_action(delete_every_file_action());
  if (last == LastRow::DeleteEveryFile) return;
  l.add_action(archive_beyond_buffer_service_stopped_action());
  if (last == LastRow::ArchiveBeyondBuffer) return;
  l.add_action(move_cut_action());
  l.add_action(mount_dropped_action());
  l.add_action(service_answered_writes_action());
  if (last == LastRow::MoveAndMountOutages) return;
  l.add_action(unmount_close_cut_action());
  l.add_action(archive_answer_dropped_action());
  if (last == LastRow::CutCloseAndDroppedAnswer) return;
  l.add_action(writer_sync_dropped_action());
  if (last == LastRow::WriterSyncDropped) return;
  l.add_action(mount_service_stopped_action());
  if (last == LastRow::MountServiceStopped) return;
  l.add_action(sync_reserve_cut_action());
  if (last == LastRow::SyncReserveCut) return;
  l.add_action(writer_sync_stopped_action());
  if (last == LastRow::WriterSyncStopped) return;
  l.add_action(writer_write_cut_action());
  if (last == LastRow::WriterWriteCut) return;
  l.add_action(sync_command_cut_action());
  if (last == LastRow::SyncCommandCut) return;
  l.add_action(unmount_command_cut_action());
  if (last == LastRow::UnmountCommandCut) return;
  l.add_action(cartridge_memory_fault_action());
  if (last == LastRow::CartridgeMemoryFault) return;
  l.add_action(rollback_round_trip_action());
  l.add_action(memory_write_sweep_action());
  l.add_action(folder_renamed_by_rename_action());
  l.add_action(late_store_damage_action());
  // Several metadata store files, of which the Check reads the first: a
  // later request meets a damaged one.
  l.format_with_store_files_of(kStoreFileObjects);
}

// A seeded-life seed replayed with the seeded lives' rows to the action
// after which a fault showed.
void replay_seeded(Life& l, std::uint64_t seed, const LifeMedium& medium, std::uint64_t actions, LastRow last) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  add_seeded_rows(l, true, last);
  ASSERT_NO_FATAL_FAILURE(l.start_life(medium, seed));
  l.run_life(std::chrono::seconds(600), actions);
}

TEST_P(LongLife, SeededLife) {
  const std::uint64_t seed = seed_from_environment(GetParam().seed);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (KEL_LIFE_SEED=" + std::to_string(seed) + " replays it)");
  add_seeded_rows(*this, GetParam().power_cuts);
  ASSERT_NO_FATAL_FAILURE(start_life(GetParam().medium, seed));
  run_life(std::chrono::seconds(60));
}

// Short lives, packed, of Archives, Syncs, listings and restores among
// outages past the writer's buffer (archive_beyond_buffer_service_stopped
// _action) on each medium. A reader found that an Archive larger than the
// writer's buffer cut by a stop of the host service lost the files that
// waited in the packed session, and once one of them without a word.
TEST_P(LongLife, OutagesPastTheWritersBufferLoseNoWaitingFile) {
  run_short_life(*this, GetParam(), {archive_beyond_buffer_service_stopped_action()}, 20, true, 8);
}

// Short lives of Archives, Syncs, listings and restores among unmounts cut at
// one of their first WRITE ATTRIBUTEs after a change (unmount_close_cut_action)
// and Archives that meet a dropped connection at a READ ATTRIBUTE
// (archive_answer_dropped_action), packed writing as the seed rolls, on E1h
// and E2h (an F2h unmount and Archive send neither command). A reader found
// an unmount whose last write never reached the drive answer its success,
// and a dropped READ ATTRIBUTE as an Archive answered write the failed
// file's data to the disc, a fill then ending files early.
class CutCloseLife : public Life, public ::testing::WithParamInterface<LifeCase> {};

TEST_P(CutCloseLife, CutClosesAndDroppedAnswerReadsChargeNothing) {
  run_short_life(*this, GetParam(), {unmount_close_cut_action(true), archive_answer_dropped_action()}, 15,
                 std::nullopt, 40);
  // The life met both cuts: an unmount that met its cut, an Archive whose
  // dropped connection came.
  EXPECT_GT(times("UnmountOutage met"), 0u);
  EXPECT_GT(times("ArchiveAnswerDropped answered") + times("ArchiveAnswerDropped failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Media, CutCloseLife, ::testing::Values(kCases[0], kCases[1]), name_of);

// Short lives among Checks that a stop of the host service cut: the first
// Check's format at a command drawn from the seed, then remounts whose
// Check met the stop (mount_service_stopped_action). A reader found the
// Check that formats the blank cartridge refused once the service was back
// when the stop had cut its format (the end of its last area, or the flush
// after it), and a new engine's Check that answered its volume with the
// identity of its metadata file left out when the read of that file never
// reached the drive.
TEST_P(LongLife, ChecksCutByAStopOfTheServiceShowTheVolume) {
  run_short_life(*this, GetParam(), {mount_service_stopped_action()}, 20, std::nullopt, 10, true);
}

// Short lives on F2h of Archives, Syncs, listings and restores among Syncs
// cut at one of their RESERVE WRITEs (sync_reserve_cut_action), packed
// writing as the seed rolls. A reader found such a cut write-protect the
// volume and name the files waiting in the packed session lost.
class ReservingLife : public Life {};

TEST_F(ReservingLife, SyncsCutAtAReserveWriteProtectNothing) {
  run_short_life(*this, kCases[2], {sync_reserve_cut_action()}, 20, std::nullopt, 30);
}

// Short lives, packed, of Archives, Syncs, listings and restores among
// Syncs whose writer's SYNCHRONIZE CACHE meets a stop of the host service
// (writer_sync_stopped_action). A reader found that the Sync sent again
// after a stop at the metadata store's file wrote that file a second time,
// with a flush more, so that a rewritable disc lost their room for good.
TEST_P(LongLife, WritersSyncStoppedSavesTheStoreOnce) {
  run_short_life(*this, GetParam(), {writer_sync_stopped_action()}, 20, true, 30);
}

// Short lives of Archives, Syncs, listings and restores among Syncs cut at
// any of their first 80 commands by a stop of the host service or a dropped
// connection (sync_command_cut_action). The whole sweep found a Sync cut in
// its save on a rewritable disc written again past the save it had begun.
TEST_P(LongLife, SyncsCutAtAnyCommandLoseNothing) {
  run_short_life(*this, GetParam(), {sync_command_cut_action()}, 20, std::nullopt, 30);
}

// Short lives of Archives, Syncs, listings and restores among Syncs whose
// drive fails one of their first writes of the cartridge memory, by losing
// its power or with a hardware error (cartridge_memory_fault_action),
// packed writing as the seed rolls. A reader found such a failure before
// the Sync's records write-protect a rewritable disc and name the files of
// its packed session lost, where a write-once disc took the next Sync.
TEST_P(LongLife, CartridgeMemoryFaultsInASyncLoseNothing) {
  run_short_life(*this, GetParam(), {cartridge_memory_fault_action()}, 20, std::nullopt, 30);
  EXPECT_GT(times("CartridgeMemoryFault"), 0u);
}

// Short lives of Archives, Syncs, listings and restores among RollbackMount
// round trips with changes answered since the last KelSync, Syncs whose
// writes of the cartridge memory fail one after another, and folders moved
// by a Rename while files below them wait: after every UnmountVolume (the
// RollbackMount's save is one) a new engine lists each file answered with
// the pair of its newest answer, unless an answer named it lost or waiting.
// On a volume of store files of 16 objects, the damage of one first met by
// a later request holds the volume and names the files answered lost.
TEST_P(LongLife, AnsweredFilesAreListedWithTheirPairsOrNamed) {
  format_with_store_files_of(16);
  run_short_life(*this, GetParam(),
                 {rollback_round_trip_action(), memory_write_sweep_action(), folder_renamed_by_rename_action(),
                  late_store_damage_action()},
                 20, std::nullopt, 40);
  EXPECT_GT(times("RollbackRoundTrip"), 0u);
  EXPECT_GT(times("MemoryWriteSweep"), 0u);
  EXPECT_GT(times("LateStoreDamage met"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Media, LongLife, ::testing::ValuesIn(kCases), name_of);

// The move to the next disc cut at one of its commands (move_cut_action's
// road, packed, after three files of 3 MiB and a Sync): the request the
// cut met answers as an outage, protects nothing and loses nothing, the
// same engine's Sync once the service serves writes the volume, the places
// told hold and a new folder is taken. A reader found the volume
// write-protected (0xC0002F44) when the readiness check after the LOAD
// never reached the drive, and, once the volume's entries were on the new
// disc, every later Sync failing (the metadata store's packed session
// could not end on the volume mounted again) until a new engine.
struct MoveCutCase {
  const char* name;
  Life::MoveCut cut;
};
void PrintTo(const MoveCutCase& c, std::ostream* os) { *os << c.name; }

class CutMove : public Life, public ::testing::WithParamInterface<MoveCutCase> {};

TEST_P(CutMove, TheSameEngineFinishesTheMove) {
  ASSERT_NO_FATAL_FAILURE(start_life(kCases[0].medium, 1, true));
  for (int n = 0; n < 3 && !HasFailure(); ++n) {
    const std::string path = new_path(false);
    Content c = new_content();
    c.size = 3u << 20;
    if (archive(path, c)) changed(with_file(current(), path, c));
  }
  ASSERT_TRUE(sync_now());
  cut_the_move(GetParam().cut);
  end_life();
  // Every disc written holds its end area whole: track 2 recorded up to the
  // disc's end, its last anchor there.
  for (int slot = 0; slot < 2; ++slot) {
    const kelsim::Disc& d = cartridge().disc(slot);
    if (d.status == kelsim::DiscStatus::Blank) continue;
    ASSERT_EQ(d.tracks.size(), 2u) << "slot " << slot;
    EXPECT_FALSE(d.tracks[1].writable()) << "slot " << slot << ": track 2 is recorded up to block " << d.tracks[1].nwa
                                         << " of " << d.tracks[1].end();
  }
}

// stop: the service stopped at the command, else its connection dropped;
// skip: the commands before it while the next disc is loaded; or
// at_end_area: the reservation of the next disc's end area (held as the
// service stops, the drive ran it; or dropped before it ran).
const MoveCutCase kMoveCuts[] = {
    {"ReadinessAfterTheLoadDropped", {false, false, 0}},
    {"StoppedOnceTheEntriesAreOnTheNextDisc", {true, false, 180}},
    {"DroppedLaterInTheSameSync", {false, false, 200}},
    {"StoppedAtTheEndAreasReservation", {true, false, 0, true}},
    {"DroppedAtTheEndAreasReservation", {false, false, 0, true}},
};

INSTANTIATE_TEST_SUITE_P(E1, CutMove, ::testing::ValuesIn(kMoveCuts),
                         [](const ::testing::TestParamInfo<MoveCutCase>& i) { return std::string(i.param.name); });

// The rows a replay below ran without: its rolls stay those of its seed.
void drop_later_rows(Life& l) {
  l.drop_action("MoveWaiting");
  l.drop_action("DriveFault");
  l.drop_action("LivePowerCut");
  l.drop_action("DriveFaultKill");
}

// Lives of other seeds that found a fault, replayed to the action after which
// the fault showed (the engine's answers keep them on the same road while
// the engine writes as it did then).
//  - E1h, seed 8148171944193402238: an Archive without packing whose flush
//    rewrote every entry and then moved to the next disc left the file out
//    of the new disc's flush with its old place, which another file's entry
//    took there; the file's own flush then pointed that place at the file,
//    and after a remount the other file read as this one (the 379th action
//    is the first whose remount shows it).
TEST_F(Life, AReplayOfAFileLeftOutOfTheNewDiscsFlush) {
  const std::uint64_t seed = 8148171944193402238ull;
  SCOPED_TRACE("seed " + std::to_string(seed));
  drop_later_rows(*this);
  ASSERT_NO_FATAL_FAILURE(start_life(kCases[0].medium, seed));
  run_life(std::chrono::seconds(600), 379);
}

//  - F2h without power cuts, seed 6462487898877074587: a kill after the
//    old disc was closed for writing and slot 2, the cartridge's last, was
//    loaded for an archive; the restarted engine completed the move, and its
//    next flush wrote the old disc's soft write protection onto slot 2,
//    whose structure the next mount refused as read-only (the 110th action
//    is the first whose slot check shows it).
TEST_F(Life, AReplayOfAMoveToTheLastDiscCompletedAfterAKill) {
  const std::uint64_t seed = 6462487898877074587ull;
  SCOPED_TRACE("seed " + std::to_string(seed));
  drop_later_rows(*this);
  ASSERT_NO_FATAL_FAILURE(start_life(kCases[2].medium, seed));
  run_life(std::chrono::seconds(600), 110);
}

//  - F2h, seed 17739245784183316114: a Sync's packed session met the end
//    of the first disc's write resources, and the tree flushed there before
//    the move to the next disc left out the two files still waiting in the
//    session while it recorded the folder the second of them made; a power
//    cut at the move then showed that tree (the 111th action), which the
//    life must take with every file it shows whole.
TEST_F(Life, AReplayOfAPowerCutAtTheMoveInAPackedSync) {
  const std::uint64_t seed = 17739245784183316114ull;
  SCOPED_TRACE("seed " + std::to_string(seed));
  drop_later_rows(*this);
  add_action(power_cut_action());
  ASSERT_NO_FATAL_FAILURE(start_life(kCases[2].medium, seed));
  run_life(std::chrono::seconds(600), 111);
}

// Seeded lives replayed with the seeded lives' rows up to `last`, to the
// action after which the fault showed.
struct SeededReplay {
  const char* name;
  std::uint64_t seed;
  int medium;  // the index of its case in kCases
  std::uint64_t actions;
  LastRow last;
};

void PrintTo(const SeededReplay& r, std::ostream* os) { *os << r.name; }

const SeededReplay kSeededReplays[] = {
    // E2h: a new file without packing was flushed by its close, and a live
    // power cut failed the answer's query of the volume; the Archive
    // answered failure, its removal of the file turned the volume
    // read-only, and the next engine showed the file whole under the name
    // the host was told had failed (the 5th action).
    {"ANewFileAnsweredFailedAfterItsFlush", 16390792837195745913ull, 1, 5, LastRow::DriveFaultKill},
    // E2h: an Archive without packing met the end of the disc's room, and
    // its move to the next disc recorded the file it was writing with no
    // data yet; a power cut and a kill before the file's own flush left the
    // name with 0 bytes in the next engine (the 282nd action).
    {"AFileRecordedEmptyByTheMoveOfItsArchive", 11724781573276779282ull, 1, 282, LastRow::DriveFaultKill},
    // E1h: a Sync whose descriptor writes failed after it had written the
    // entries of a rename; the unmount's flush found no entry to write and
    // left the descriptors naming the older entries, and a new engine
    // showed the file under its old name (the 40th action).
    {"ARenameLostWithTheDescriptorsOfAFailedSync", 14732960651180372859ull, 0, 40, LastRow::DriveFaultKill},
    // E1h: every SYNCHRONIZE CACHE of a packed Archive failed, the volume
    // took no Sync after it, and the engine was killed; the slots were
    // checked before the next mount rebuilt the descriptor sequences the
    // failed syncs had lost with their one cluster, as a kill after such a
    // fault leaves them (the 194th action).
    {"AKillAfterFailedSyncsLostTheDescriptorSequences", 14695478836834744602ull, 0, 194,
     LastRow::ArchiveWritesFail},
    // F2h: a packed Sync whose WRITE(10)s the service answered with an error
    // of its own after the first: its end was kept, taken up from the bytes
    // that first write left on the disc (inside a recording unit) and
    // failed again; the next take-up went back to the unit's start, where
    // the writer held none of those bytes, and every later end failed, the
    // file waiting for good (the 21st action).
    {"AKeptSessionTakenUpTwiceAfterACutWrite", 4413827782962559688ull, 2, 21, LastRow::WriterSyncStopped},
    // E1h: a mount with block 299 of slot 2 unreadable lost both copies of
    // the volume descriptor sequence (one read of 32 blocks), rebuilt the
    // sequence and took the metadata file the cartridge memory names: a
    // file showed under the name an answered rename had replaced, without a
    // word (the 339th action).
    {"AMountWhoseDescriptorSequenceCouldNotBeRead", 6244437591994899165ull, 0, 339, LastRow::WriterSyncStopped},
    // E2h: an Archive whose READ ATTRIBUTE's connection was to be dropped
    // was refused for room before it sent one (the cartridge full): a
    // refusal, not an outage (the 200th action).
    {"AnUnfiredDropOnAFullCartridge", 846184252937941852ull, 1, 200, LastRow::WriterSyncStopped},
    // E2h: a Check whose command after the load of the last written disc
    // (slot 2) never reached the drive took the disc for not loaded, walked
    // down to slot 0 and stored it as the last written slot; the next
    // request mounted slot 0's old tree without a word (the 96th action).
    {"AMountCutAfterItsLoadThatStoredAnEarlierSlot", 10583313934428067274ull, 1, 97, LastRow::WriterWriteCut},
    // E2h: on a cartridge whose every disc was spent, an unmount after a
    // rename found no room for the metadata store's file: the writer
    // refused it for want of room, and the unmount answered 0x80070052
    // ("cannot make") with words that did not name the room (the 1125th
    // action).
    {"AnUnmountWhoseStoreFileFoundNoRoom", 12555896831651612426ull, 1, 1126, LastRow::WriterWriteCut},
    // E1h: a WRITE(10) of the writer that the drive ran whole before its
    // connection dropped: the writer found all of it on the disc and wrote
    // nothing again, but its blocks were left unrecorded in the file, and
    // the next Sync named the file lost (the 56th action).
    {"AWriterWriteTheDriveRanWholeBeforeItsConnectionDropped", 17847681795669535024ull, 0, 56,
     LastRow::WriterWriteCut},
    // E1h: an Archive without packed writing whose close found the disc's
    // write resources spent went on to the next disc; the flush before the
    // move recorded the file, and the power cut at its write of the
    // cartridge memory protected the volume and refused the move. The
    // Archive answered 0x8007045D, yet the file stayed on the disc and a
    // new engine listed it (the 60th action).
    {"AnArchiveWhoseMoveTheProtectionRefusedAfterItsFileWasOnTheDisc", 6565157054112502559ull, 0, 60,
     LastRow::SyncCommandCut},
    // E2h: a move to the next disc whose first command on slot 2 lost its
    // connection; the next request met the drive's notice of a changed
    // medium on its first command, a READ ATTRIBUTE, and did not ask past
    // it: it failed with words no table lists (the 37th action).
    {"ANoticeAfterADroppedConnectionOfAMove", 2320664533577373032ull, 1, 38, LastRow::SyncCommandCut},
    // E2h: a Check whose connection dropped at its 19th command; the next
    // Check met the drive's notice at its MECHANISM STATUS and failed, and
    // the mount after it judged the medium again and took the volume for
    // one a drive fault protects: a change was refused (the 223rd action).
    {"AMountCutByADroppedConnectionThenTheDrivesNotice", 4038967426817953054ull, 1, 224, LastRow::SyncCommandCut},
    // F2h: a packed Sync whose writer's WRITE(10) never reached the drive
    // kept its session; the next engine took it up in its proxy, mid-stripe,
    // on a disc whose pseudo-overwrite map entries had come to 248. The
    // writer's room check took the spent resources for a full disc and
    // every Sync after it answered disc full, the volume's other discs blank
    // (the 64th action).
    {"AKeptPackedSessionOnADiscWhoseResourcesWereSpent", 13513589646250567284ull, 2, 64, LastRow::SyncCommandCut},
    // E2h: a power cut during a packed Archive, after a Sync whose save had
    // made the metadata store's first file anew, left that file recorded
    // empty; the next engine took the empty file for damage and held the
    // volume read-only for good, every change refused (the 645th action).
    {"AnEmptyStoreFileAPowerCutLeftRecorded", 14267607709759418786ull, 1, 646, LastRow::SyncCommandCut},
    // E2h, packed: an Archive made the move to the next disc before its
    // file, and the outage of a dropped connection failed the read of the
    // volume's figures after the move; the Archive told the host a place on
    // the disc the volume left, and its file lay on the next disc (the
    // 69th action).
    {"AnArchiveToldAPlaceOnTheDiscItsMoveLeft", 8041639028526945056ull, 1, 69, LastRow::UnmountCommandCut},
};

class SeededReplayLife : public Life, public ::testing::WithParamInterface<SeededReplay> {};

TEST_P(SeededReplayLife, KeepsEveryAnsweredChange) {
  const SeededReplay& r = GetParam();
  replay_seeded(*this, r.seed, kCases[r.medium].medium, r.actions, r.last);
}

INSTANTIATE_TEST_SUITE_P(Replays, SeededReplayLife, ::testing::ValuesIn(kSeededReplays),
                         [](const ::testing::TestParamInfo<SeededReplay>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace e2e::life
