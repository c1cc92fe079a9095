// The room a host is told and an Archive is admitted against.
//
// The volume's own free figure moves with the writer: the writer thread
// lands a packed session's buffers when they fill, and the figure leaves
// the first blocks of a disc out altogether. What the host is told is
// therefore counted from the requests answered: the room in disc blocks is
// measured only where the writer holds nothing this engine has not landed
// (the first measure of the engine, and after a request that wrote with no
// packed session left open: a Sync, an Archive without packed writing, a
// request that ended the session), and each file answered is taken off at
// once by what it costs on the disc. A measure never makes the room larger
// than the count: on write-once media blocks never come back, so a file
// refused stays refused after the Sync that writes what was answered.
#include "handler_frame.h"

#include "kel/debug.h"
#include "kel/mdcfs.h"
#include "kel/medium.h"
#include "kel/metadata.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kel {

namespace {

constexpr std::uint64_t kBlockBytes = 2048;
// What a flush of the metadata takes beyond the entries of the objects made
// since the last one (a Sync's, a packed session's end, the close of a file
// archived without packed writing): the integrity descriptor, the metadata
// partition's own structures, the folders touched, in whole units.
constexpr std::uint64_t kFlushBlocks = 1024;
// Each object number the volume gives (a file, its parity stream, a folder)
// adds its entry to the next flush; two blocks bound it. The room told
// keeps the entries of the next Archive's objects too: its file, its
// parity stream and the folders it makes, kObjectsOfAnArchive in all.
constexpr std::uint64_t kEntryBlocksPerObject = 2;
constexpr std::uint64_t kObjectsOfAnArchive = 16;
// Write resources of a write-once last disc kept for the Sync after the
// last Archive: the volume turns read-only when they come down to 8
// calibrations, 256 map entries or 100 updates.
constexpr std::uint32_t kOpcKept = 8 + 3, kMapEntriesKept = 256 + 32, kUpdatesKept = 100 + 8;
// The object numbers an empty volume has given (its root and the volume's
// own folders), as TotalBlocks keeps a Sync's room for them: fewer than
// the 512 at which a flush takes a unit more.
constexpr std::uint64_t kEmptyVolumeIndex = 16;

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }
std::uint64_t BlocksOf(std::uint64_t bytes) { return (bytes + kBlockBytes - 1) / kBlockBytes; }

// The recording unit every piece of data and parity is padded to.
std::uint64_t UnitBlocks() { return medium::rub_blocks(RuvoCtrlVolume::getMediumType()); }

bool HasParity(const KelVolumeInformation& volume) { return volume.Info.ParityRatio != 0; }

// Parity bytes of a file of `bytes` bytes: a stripe's parity for each whole
// stripe, and for the rest of the data as much as the rest rounded up to
// whole symbols, at most a stripe's parity.
std::uint64_t ParityBytes(std::uint64_t bytes) {
  const ParityConstants& p = WriterParityConstants();
  const auto stripe = static_cast<std::uint64_t>(p.DataSymbolsBytes);
  const auto parity = static_cast<std::uint64_t>(p.ParitySymbolsBytes);
  const std::uint64_t symbol = static_cast<std::uint64_t>(p.BlocksPerSymbol) * kBlockBytes;
  if (stripe == 0 || symbol == 0) return 0;
  const std::uint64_t rest = bytes % stripe;
  return bytes / stripe * parity + (rest ? std::min(parity, RoundUp(rest, symbol)) : 0);
}

MDCFS_VOLUME_TRACK_INFORMATION TrackOf(const KelVolumeInformation& volume) {
  const KELFS_VOLUME_INFO& v = volume.Info;
  return {v.MaximumTrackId, v.CurrentTrackId, v.NextWritableBlock, v.NumberOfBlocksPerTrack};
}

// Whether the disc that takes the writes (as the volume information read
// last tells) is the cartridge's last one.
bool OnLastDisc(const KelVolumeInformation& volume) { return IsLastTrack(TrackOf(volume)); }

// The blocks the writer may still take on the current disc, as its
// free-space manager counts them: the track's rest less the margin the
// disc keeps and a recording unit, and no further than the "Disc Span
// Threshold" (the writer takes no block of a disc past it: it goes on to
// the next disc, and on the last one it refuses).
std::uint64_t CurrentDiscRoom(const MDCFS_VOLUME_TRACK_INFORMATION& t, bool with_threshold = true) {
  if (t.NextWritableBlockOffset == 0xFFFFFFFFu || t.NextWritableBlockOffset >= t.NumberOfBlocks) return 0;
  const bool r = RuvoCtrlVolume::isRMedia();
  const std::uint64_t margin =
      !r ? 0 : IsLastTrack(t) ? RuvoCtrlVolume::getDiscFullMarginBlocksForLastDisc()
                              : RuvoCtrlVolume::getDiscFullMarginBlocks();
  const std::uint64_t left = t.NumberOfBlocks - t.NextWritableBlockOffset;
  std::uint64_t room = left > margin + UnitBlocks() ? left - margin - UnitBlocks() : 0;
  const std::uint64_t threshold = with_threshold ? RuvoCtrlVolume::getDiscSpanThld() : 0;
  if (threshold != 0)
    room = std::min(room, threshold > t.NextWritableBlockOffset ? threshold - t.NextWritableBlockOffset : 0);
  return room;
}

// The blocks the "Disc Span Threshold" takes from the last disc, seen
// from an earlier one: the volume's free figure counts that disc to its
// end, while its room there ends at the threshold (see CurrentDiscRoom).
// On an earlier disc a write that passes the threshold goes on to the next
// disc, which the figure counts already.
std::uint64_t LastDiscPastThreshold(const MDCFS_VOLUME_TRACK_INFORMATION& t) {
  if (RuvoCtrlVolume::getDiscSpanThld() == 0 || t.MaxCreatableTrackCount == 0) return 0;
  MDCFS_VOLUME_TRACK_INFORMATION last = t;
  last.TrackId = t.MaxCreatableTrackCount - 1;
  last.NextWritableBlockOffset = 0;
  return CurrentDiscRoom(last, false) - CurrentDiscRoom(last);
}

// Disc blocks behind a figure of the volume: a volume with parity counts
// 2048 of every 2064 blocks in whole clusters; the smallest count of
// clusters that gives the figure.
std::uint64_t DiscBlocksOfFigure(const KelVolumeInformation& volume, std::uint64_t figure) {
  constexpr std::uint64_t kCluster = 32;
  if (!HasParity(volume)) return figure;
  const std::uint64_t clusters = figure / kCluster;
  return (clusters * medium::kParityVolumeBlocks + medium::kParityVolumeDataBlocks - 1) /
         medium::kParityVolumeDataBlocks * kCluster;
}

// The blocks written at the start of the current disc's partition that the
// volume's figures leave out: a disc's capacity leaves its first
// kUncountedStartBlocks out, and its free figure stays at the capacity (on
// a disc the volume moved to, at the capacity less the move's reserve)
// while the next writable block lies among them. The room counts every
// block written from the partition's start against the capacity, so that
// it falls with each write there too.
std::uint64_t StartBlocksWritten(const KelVolumeInformation& volume) {
  const KELFS_VOLUME_INFO& v = volume.Info;
  if (v.NextWritableBlock == 0xFFFFFFFFu) return 0;
  const std::uint64_t at = std::uint64_t{v.NextWritableBlock} + v.PartitionStart;
  const std::uint64_t written = at > medium::kTrackStartBlocks ? at - medium::kTrackStartBlocks : 0;
  return std::min<std::uint64_t>(written, medium::kUncountedStartBlocks);
}

struct RoomMeasure {
  std::uint64_t room = 0, capacity = 0;
};

// MeasureRoom: the room and the capacity, in disc blocks, that the volume
// information read last gives. The room is the volume's free figure less
// the blocks written at the start of the disc that takes the writes (which
// the figure leaves out); with `cap_start_by_disc_rest` no more of them
// than the writer still hands out on that disc (see Settle). On the last
// disc, or a volume whose files may not leave their disc, the room is no
// more than that disc's rest. The capacity is the whole cartridge's,
// wherever the writes are: the volume's total, and no disc taking more
// than the writer hands out on it (its margin, the "Disc Span Threshold");
// a volume whose files may not leave their disc is that disc.
RoomMeasure MeasureRoom(const KelVolumeInformation& volume, bool cap_start_by_disc_rest) {
  const KELFS_VOLUME_INFO& v = volume.Info;
  RoomMeasure m;
  const std::uint64_t free = DiscBlocksOfFigure(volume, v.FreeBlocks);
  const MDCFS_VOLUME_TRACK_INFORMATION track = TrackOf(volume);
  const std::uint64_t disc = CurrentDiscRoom(track);
  const std::uint64_t start =
      cap_start_by_disc_rest ? std::min(StartBlocksWritten(volume), disc) : StartBlocksWritten(volume);
  m.room = v.FreeBlocks != 0 && free > start ? free - start : 0;
  m.capacity = DiscBlocksOfFigure(volume, v.TotalBlocks);
  if (track.NextWritableBlockOffset == 0xFFFFFFFFu) return m;
  const bool one_disc = RuvoCtrlVolume::isDiscSpanInhibit();
  const std::uint64_t discs = one_disc ? 1 : std::max<std::uint32_t>(track.MaxCreatableTrackCount, 1);
  MDCFS_VOLUME_TRACK_INFORMATION from_start = track;
  from_start.NextWritableBlockOffset = 0;
  m.capacity = std::min(m.capacity, discs * CurrentDiscRoom(from_start));
  if (one_disc || IsLastTrack(track)) m.room = std::min(m.room, disc);
  else m.room -= std::min(m.room, LastDiscPastThreshold(track));
  return m;
}

// Asks whether a write-once last disc's write resources would not outlast
// one more Archive and its Sync: true when it has asked (the answer in
// *short_of_them; a disc that is not write-once never runs short), false
// when the engine could not tell, so that the next measure asks again.
bool AskResources(CKelInterface& itf, bool* short_of_them) {
  MDCFS_MOUNT_INFORMATION mi{};
  if (CallSlot(itf.Operations().Fsctl, kFsctlGetVolumeMountInformation, &mi) != 0) return false;
  *short_of_them = false;
  if (!medium::is_write_once(mi.MediumType)) return true;
  MDCFS_TRACK_WRITE_RESOURCE_INFORMATION r{};
  if (CallSlot(itf.Operations().Fsctl, kFsctlGetTrackWriteResourceInformation, &r) != 0) return false;
  *short_of_them = r.OpcResourceCount <= kOpcKept || r.RemainingPowReallocationMapEntries <= kMapEntriesKept ||
                   r.NumberOfRemainingPowUpdates <= kUpdatesKept;
  return true;
}

// The write resources count as short from the first answer that finds
// them so: they never come back.
void AskResourcesOfLastDisc(CKelInterface& itf, RoomLedger& ledger) {
  if (!IsLastTrack(TrackOf(itf.VolumeInformation()))) return;
  bool short_of_them = false;
  ledger.ResourcesAsked = AskResources(itf, &short_of_them);
  if (ledger.ResourcesAsked && short_of_them) ledger.ResourcesShort = true;
}

// The object numbers the volume gave since the last measure.
std::uint64_t ObjectsMadeSince(const KelVolumeInformation& volume, const RoomLedger& ledger) {
  const std::uint32_t last = volume.Info.LastFileIndex;
  return last > ledger.IndexAtSettle ? last - ledger.IndexAtSettle : 0;
}

// Whether the disc is write-once, by the volume's mount information (by the
// type recorded last when it cannot be read). The writer counts every
// medium as write-once, its recording rules: its flag does not tell.
bool WriteOnceDisc(CKelInterface& itf) {
  MDCFS_MOUNT_INFORMATION mi{};
  const bool read = CallSlot(itf.Operations().Fsctl, kFsctlGetVolumeMountInformation, &mi) == 0;
  return medium::is_write_once(read ? mi.MediumType : RuvoCtrlVolume::getMediumType());
}

// The blocks a Sync an outage cut took on a rewritable disc, which the Sync
// sent again takes again (RoomLedger::RetakenFrom): from where it began to
// where the disc takes its next block now.
std::uint64_t RetakenBlocks(const KelVolumeInformation& volume, const RoomLedger& ledger) {
  const KELFS_VOLUME_INFO& v = volume.Info;
  if (ledger.RetakenFrom == 0 || v.CurrentTrackId != ledger.RetakenOnTrack || v.NextWritableBlock == 0xFFFFFFFFu)
    return 0;
  const std::uint64_t at = WritePosition(volume);
  return at > ledger.RetakenFrom ? at - ledger.RetakenFrom : 0;
}

bool WriterHoldsSession() {
  const UserDataWriter& w = CurrentUserDataWriter();
  return w.SessionOpen && w.SessionOpen();
}

// Settle: the ledger takes a measure of the room. It is taken when the
// writer holds nothing of this engine's that is not on the disc (or, with
// `as_measured`, every answered file is there), and a measure never makes
// the room larger than the count of the requests answered since the last
// one, but where it is taken as it is: with `as_measured` (before the last
// disc, every answered file on the disc: the volume's own figure is the
// truth) and at the first measure after the writes went on to a later
// disc. Before the last disc the count charges the disc that takes the
// writes with its first blocks, which the volume's figures leave out; a
// measure taken as it is charges them no further than the writer still
// hands out on that disc, and so do the measures after it on that disc.
// The last disc's write resources are asked at the first measure and after
// each request that wrote.
void Settle(CKelInterface& itf, RoomLedger& ledger, bool as_measured = false) {
  const bool ask = !ledger.Known || ledger.SettleWanted;
  const KelVolumeInformation& volume = itf.VolumeInformation();
  const bool went_on = ledger.Known && volume.Info.CurrentTrackId != ledger.TrackAtSettle;
  const bool take_as_is = as_measured || went_on;
  if (take_as_is) ledger.CapStartByDiscRest = as_measured;
  const RoomMeasure m = MeasureRoom(volume, ledger.CapStartByDiscRest);
  // The entries of the objects made since the last measure leave the
  // Sync's reserve for the room: they are written, or will be, by the
  // flush this measure may or may not have seen yet.
  const std::uint64_t made = ObjectsMadeSince(volume, ledger);
  const std::uint64_t counted =
      ledger.Room > kEntryBlocksPerObject * made ? ledger.Room - kEntryBlocksPerObject * made : 0;
  // A measure taken as it is lets files in: the blocks a cut Sync took
  // count there as taken, whoever writes next.
  ledger.Room = ledger.Known && !take_as_is ? std::min(counted, m.room + RetakenBlocks(volume, ledger)) : m.room;
  ledger.TrackAtSettle = volume.Info.CurrentTrackId;
  // The capacity is the volume's for its life: taken at the first measure.
  if (!ledger.Known || ledger.Capacity == 0) ledger.Capacity = m.capacity;
  ledger.IndexAtSettle = volume.Info.LastFileIndex;
  ledger.Known = true;
  ledger.SettleWanted = false;
  if (ask) AskResourcesOfLastDisc(itf, ledger);
}

// The largest file, in whole units of data blocks, whose data and parity
// fit in `room` blocks.
std::uint64_t LargestFileIn(const KelVolumeInformation& volume, std::uint64_t room) {
  const std::uint64_t unit = UnitBlocks();
  std::uint64_t low = 0, high = room / unit;  // in units
  while (low < high) {
    const std::uint64_t mid = low + (high - low + 1) / 2;
    if (FileBlocksOnDisc(volume, mid * unit * kBlockBytes) <= room) low = mid;
    else high = mid - 1;
  }
  return low * unit;
}

}  // namespace

std::uint64_t FileBlocksOnDisc(const KelVolumeInformation& volume, std::uint64_t bytes) {
  if (bytes == 0) return 0;
  const std::uint64_t unit = UnitBlocks();
  std::uint64_t blocks = RoundUp(BlocksOf(bytes), unit);
  if (HasParity(volume)) blocks += RoundUp(BlocksOf(ParityBytes(bytes)), unit);
  return blocks;
}

std::uint64_t FlushBlocks(const KelVolumeInformation& volume) { return FlushBlocksAt(volume.Info.LastFileIndex); }

std::uint64_t FlushBlocksAt(std::uint64_t last_index) {
  return kFlushBlocks + RoundUp(last_index / 16, UnitBlocks());
}

std::uint64_t SyncReserveBlocks(const KelVolumeInformation& volume) {
  return SyncReserveBlocksAt(volume, volume.Info.LastFileIndex, volume.Info.LastFileIndex);
}

std::uint64_t SyncReserveBlocksAt(const KelVolumeInformation& volume, std::uint64_t last_index,
                                  std::uint64_t flushed_index) {
  const std::uint32_t per_file = std::max<std::uint32_t>(ConfiguredObjectsPerFile(), 1);
  const std::uint64_t store_files = last_index / per_file + 2;
  const std::uint64_t store_file = FileBlocksOnDisc(volume, 1024 + 12 * std::uint64_t{per_file});
  return store_files * store_file + FlushBlocksAt(flushed_index) + UnitBlocks();
}

namespace {

// The blocks the writes of a packed file whose Archive failed took on a
// write-once disc (GiveRoomBack): from its place to where the disc takes
// its next block now, charged at the first refresh after the failure but
// where a measure is taken then (it finds them); the session an outage
// kept keeps the measure off until its end. A rewritable disc takes those
// blocks again: the session writes its next file over them.
void ChargeWritesOfAFailedFile(CKelInterface& itf, RoomLedger& ledger, bool measures) {
  const std::uint64_t from = std::exchange(ledger.ChargeWrittenFrom, 0);
  const KELFS_VOLUME_INFO& v = itf.VolumeInformation().Info;
  if (from == 0 || measures || v.CurrentTrackId != ledger.ChargeOnTrack || v.NextWritableBlock == 0xFFFFFFFFu) return;
  const std::uint64_t at = WritePosition(itf.VolumeInformation());
  if (at > from) ledger.Room -= std::min(ledger.Room, at - from);
}

}  // namespace

void GiveRoomBack(CKelInterface& itf, const RoomLedger& before, std::uint32_t objects_before,
                  std::uint64_t written_from) {
  RoomLedger& ledger = HandlerStateOf(itf).Room;
  const bool short_of_resources = ledger.ResourcesShort;
  ledger = before;
  ledger.ResourcesShort |= short_of_resources;
  ledger.ForgetObjectsFrom = objects_before;
  if (written_from == 0 || !WriteOnceDisc(itf)) return;
  ledger.ChargeWrittenFrom = written_from;
  ledger.ChargeOnTrack = itf.VolumeInformation().Info.CurrentTrackId;
}

namespace {

// A Sync an outage failed that left the disc's next block where it began
// took no room: the next refresh measures only where one was wanted before
// it. A write it ran (the block moved) is measured as any request's.
void ForgetSyncThatWroteNothing(const KelVolumeInformation& volume, RoomLedger& ledger) {
  const std::uint64_t from = std::exchange(ledger.OutageFrom, 0);
  if (from == 0 || volume.Info.CurrentTrackId != ledger.OutageOnTrack || WritePosition(volume) != from) return;
  ledger.SettleWanted = ledger.WantedBeforeOutage;
}

}  // namespace

void SettleRoomIfIdle(CKelInterface& itf) {
  RoomLedger& ledger = HandlerStateOf(itf).Room;
  ForgetSyncThatWroteNothing(itf.VolumeInformation(), ledger);
  if (ledger.ForgetObjectsFrom != UINT32_MAX) {
    const std::uint32_t last = itf.VolumeInformation().Info.LastFileIndex;
    if (last > ledger.ForgetObjectsFrom) {
      ledger.IndexAtSettle += last - ledger.ForgetObjectsFrom;
      ledger.ObjectsGivenBack += last - ledger.ForgetObjectsFrom;
    }
    ledger.ForgetObjectsFrom = UINT32_MAX;
  }
  const bool wanted = !ledger.Known || ledger.SettleWanted || !RuvoCtrlVolume::getPackedWriteMode();
  const bool measures = wanted && !WriterHoldsSession();
  ChargeWritesOfAFailedFile(itf, ledger, measures);
  if (measures) Settle(itf, ledger);
}

void RoomWritten(CKelInterface& itf) {
  RoomLedger& ledger = HandlerStateOf(itf).Room;
  ledger.SettleWanted = true;
  ledger.RetakenFrom = 0;
  ledger.OutageFrom = 0;
}

void KeepRoomOfSyncCut(HandlerFrame& f, std::uint64_t from, bool wanted_before) {
  if (!IsOutageHr(f.status)) return;
  RoomLedger& ledger = f.state.Room;
  ledger.OutageFrom = from;
  ledger.OutageOnTrack = f.itf.VolumeInformation().Info.CurrentTrackId;
  ledger.WantedBeforeOutage = wanted_before;
}

void GiveSyncRoomBack(HandlerFrame& f, std::uint64_t from, std::uint32_t objects_before) {
  RoomLedger& ledger = f.state.Room;
  ledger.ForgetObjectsFrom = objects_before;
  if (!IsOutageHr(f.status) || WriteOnceDisc(f.itf)) return;
  ledger.RetakenFrom = from;
  ledger.RetakenOnTrack = f.itf.VolumeInformation().Info.CurrentTrackId;
}

void ChargeRoom(CKelInterface& itf, std::uint64_t blocks) {
  RoomLedger& ledger = HandlerStateOf(itf).Room;
  if (!ledger.Known) return;
  ledger.Room = ledger.Room > blocks ? ledger.Room - blocks : 0;
}

void ForgetRoom(CKelInterface& itf) {
  RoomLedger& ledger = HandlerStateOf(itf).Room;
  const bool short_of_resources = ledger.ResourcesShort;
  ledger = RoomLedger{};
  ledger.ResourcesShort = short_of_resources;
}

namespace {

// The room an Archive may take by the ledger given.
ArchiveRoom RoomOf(CKelInterface& itf, const RoomLedger& ledger, std::uint64_t folders_made) {
  const KelVolumeInformation& volume = itf.VolumeInformation();
  const std::uint64_t made = ObjectsMadeSince(volume, ledger);
  ArchiveRoom room;
  room.room = ledger.Room;
  room.capacity = ledger.Capacity;
  // The Archive's own folders are among those made; its file and parity
  // stream are still to come.
  const std::uint64_t to_come = folders_made + 2 < kObjectsOfAnArchive ? kObjectsOfAnArchive - folders_made : 2;
  const std::uint32_t last = volume.Info.LastFileIndex;
  const std::uint64_t held = last - std::min(last, ledger.ObjectsGivenBack);
  room.reserve = SyncReserveBlocksAt(volume, last, held) + kEntryBlocksPerObject * (made + to_come);
  // Without packed writing each file's close flushes the metadata.
  room.close_flush = RuvoCtrlVolume::getPackedWriteMode() ? 0 : FlushBlocksAt(held);
  room.resources_short = ledger.ResourcesShort;
  const std::uint64_t kept = room.reserve + room.close_flush;
  room.raw = room.resources_short || room.room <= kept ? 0 : room.room - kept;
  room.file_blocks = LargestFileIn(volume, room.raw);
  // The empty volume keeps what a Sync after one Archive needs: one figure
  // for the volume's life, however many objects it holds now.
  const std::uint64_t flush = RuvoCtrlVolume::getPackedWriteMode() ? 0 : FlushBlocksAt(kEmptyVolumeIndex);
  const std::uint64_t kept_empty =
      SyncReserveBlocksAt(volume, kEmptyVolumeIndex, kEmptyVolumeIndex) + kEntryBlocksPerObject * kObjectsOfAnArchive +
      flush;
  const std::uint64_t whole = room.capacity > kept_empty ? room.capacity - kept_empty : 0;
  room.capacity_file_blocks = LargestFileIn(volume, whole);
  return room;
}

// The room as a measure taken as it is would give it now, the ledger left
// as it is.
ArchiveRoom RoomAsMeasured(CKelInterface& itf, std::uint64_t folders_made) {
  RoomLedger trial = HandlerStateOf(itf).Room;
  Settle(itf, trial, true);
  return RoomOf(itf, trial, folders_made);
}

}  // namespace

ArchiveRoom MeasureArchiveRoom(CKelInterface& itf, std::uint64_t folders_made) {
  RoomLedger& ledger = HandlerStateOf(itf).Room;
  if (!ledger.Known) Settle(itf, ledger);
  else if (!ledger.ResourcesAsked) AskResourcesOfLastDisc(itf, ledger);
  return RoomOf(itf, ledger, folders_made);
}

bool MayMeasureBeforeRefusal(CKelInterface& itf) {
  return HandlerStateOf(itf).Room.Known && !OnLastDisc(itf.VolumeInformation()) &&
         !RuvoCtrlVolume::isDiscSpanInhibit();
}

ArchiveRoom MeasureRoomBeforeRefusal(HandlerFrame& f, std::uint64_t folders_made, std::uint64_t need) {
  const ArchiveRoom counted = MeasureArchiveRoom(f.itf, folders_made);
  if (!MayMeasureBeforeRefusal(f.itf)) return counted;
  // The figure read now counts the writer's buffers not yet on the disc as
  // free: what it gives is the most the measure can give. A file larger
  // than that is refused at no cost.
  const ArchiveRoom most = RoomAsMeasured(f.itf, folders_made);
  if (need > most.raw || most.resources_short) return counted;
  // Every answered file on the disc: the session's buffers go there, and
  // it stays open, the file's place where it was told.
  const UserDataWriter& w = CurrentUserDataWriter();
  f.Phase(kPhaseWriteData);
  if (w.DrainSession && f.FailedWin32(w.DrainSession())) {
    f.TellProtectionNow();
    return counted;
  }
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(f.itf))) return counted;
  f.Phase(kPhaseNameSpace);
  RoomLedger trial = f.state.Room;
  Settle(f.itf, trial, true);
  const ArchiveRoom measured = RoomOf(f.itf, trial, folders_made);
  if (need > measured.raw || measured.resources_short) return counted;
  f.state.Room = trial;
  return measured;
}

bool MoveOnWhenSpent(HandlerFrame& f, bool the_requests_own) {
  const UserDataWriter& w = CurrentUserDataWriter();
  // A volume that takes no change moves to no disc.
  if (!w.MoveOnWhenSpent || f.HeldFromChange()) return true;
  bool moved = false, due = false;
  // After the request's own work the look (and a move it finds due) is no
  // part of the change the request answers: the change is done.
  f.Phase(the_requests_own ? kPhaseNameSpace : kPhaseQuery);
  const DWORD e = w.MoveOnWhenSpent(&moved, &due);
  int refreshed = 0;
  if (moved || e) {
    RoomWritten(f.itf);
    f.Phase(kPhaseQuery);
    // The figures read before the move tell the disc it left: they are read
    // again, asked once more where the drive reports a reset on the next
    // command after a loss of power.
    refreshed = RefreshVolumeInfo(f.itf);
    if (refreshed != 0) refreshed = RefreshVolumeInfo(f.itf);
  }
  // A request that places its file after the move goes on only with the
  // figures read after it: else it would tell the host a place on the disc
  // the volume left. It fails, nothing of its file placed, and is sent
  // again.
  if (e == 0 && the_requests_own && refreshed != 0) return !f.FailedEngine(refreshed);
  if (e == 0) return true;
  f.move_failed = true;
  // After the request's own work, a check that found nothing due (the
  // drive could not be asked) says nothing: the next request asks again.
  if (the_requests_own) {
    f.FailedWin32(e);
  } else if (due) {
    // Said with the request's success only: a request that fails after the
    // move (its file's record unread, say) did not put its work on the disc.
    char text[200];
    std::snprintf(text, sizeof text,
                  "The volume could not go on to the next disc (error %u); what this request wrote is on the disc.",
                  static_cast<unsigned>(AnsweredWin32Code(e)));
    f.words_of_the_answer = text;
  }
  f.TellProtectionNow();
  return false;
}

KelVolumeInformation VolumeAsTold(CKelInterface& itf) {
  KelVolumeInformation told = itf.VolumeInformation();
  KELFS_VOLUME_INFO& v = told.Info;
  const ArchiveRoom room = MeasureArchiveRoom(itf);
  // A volume that takes no change has no room for a file.
  const std::uint64_t free = v.WriteProtectReason != 0 ? 0 : room.file_blocks;
  const std::uint64_t total = room.capacity_file_blocks;
  v.TotalBlocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  v.FreeBlocks = static_cast<std::uint32_t>(std::min<std::uint64_t>(free, v.TotalBlocks));
  v.AvailableBlocks = v.FreeBlocks;
  v.UsedBlocks = v.TotalBlocks - v.FreeBlocks;
  return told;
}

void SendVolume(HandlerFrame& f) {
  const KelVolumeInformation told = VolumeAsTold(f.itf);
  CServiceVolumeResponse answer(f.seq, &told);
  f.Send(answer);
}

}  // namespace kel
