// The volume information as the handlers read it: refreshed through the
// FsInfo slot, and the block the next write lands on.
#include "handler_frame.h"

#include "kel/mdcfs.h"
#include "kel/response.h"
#include "kel/medium.h"
#include "kel/metadata.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace kel {

// The handlers keep the identity of the last Format beside the engine's
// record, outside the 4312 bytes that FsInfo and Check clear.
static_assert(sizeof(KELFS_VOLUME_INFO) == 4312);
static_assert(offsetof(KELFS_VOLUME_INFO, VolumeType) == 8);
static_assert(offsetof(KELFS_VOLUME_INFO, ParityRatio) == 12);
static_assert(offsetof(KELFS_VOLUME_INFO, CurrentTrackId) == 64);
static_assert(offsetof(KELFS_VOLUME_INFO, PartitionStart) == 72);
static_assert(offsetof(KELFS_VOLUME_INFO, NextWritableBlock) == 76);
static_assert(offsetof(KELFS_VOLUME_INFO, NumberOfBlocksPerTrack) == 80);
static_assert(offsetof(KELFS_VOLUME_INFO, LastFileIndex) == 84);
static_assert(offsetof(KelVolumeInformation, QuorvelReplica) == 4312);
static_assert(offsetof(KelVolumeInformation, QuorvelVolumeID) == 4316);

// A failed refresh keeps the information read last.
int RefreshVolumeInfo(CKelInterface& itf) {
  KELFS_VOLUME_INFO info;
  std::memset(&info, 0, sizeof info);
  const int r = CallSlot(itf.Operations().FsInfo, &info);
  if (r != 0) return r;
  if (info.VolumeType == 0) {
    const ParityConstants& p = WriterParityConstants();
    info.ParityRatio = p.ParitySymbols ? static_cast<std::uint32_t>(p.DataSymbols / p.ParitySymbols) : 0;
  } else {
    info.ParityRatio = 0;
  }
  itf.VolumeInformation().Info = info;
  return 0;
}

std::uint64_t WritePosition(const KelVolumeInformation& volume) {
  const KELFS_VOLUME_INFO& v = volume.Info;
  const std::uint64_t next =
      v.NextWritableBlock != 0xFFFFFFFFu ? v.NextWritableBlock : v.NumberOfBlocksPerTrack;
  return next + static_cast<std::uint64_t>(v.CurrentTrackId) * v.NumberOfBlocksPerTrack +
         v.PartitionStart;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t p = path.rfind('/');
  if (p == std::string::npos) return {"/", path};
  return {p == 0 ? std::string("/") : path.substr(0, p), path.substr(p + 1)};
}

// ---------------------------------------------------------------- the room an Archive may take

namespace {

constexpr std::uint64_t kUnitBlocks = 32;  // the recording unit: every piece is padded to it
// What a metadata flush (a Sync's, a packed session's end, the close of a
// file archived without packed writing) may take, in blocks: the entries
// it changes and the folders' identifiers (128 bytes for each object
// number the volume has given) in whole units.
constexpr std::uint64_t kFlushBlocks = 1024;
// Write resources of a write-once last disc kept for the Sync after the
// last Archive: the volume turns read-only when they come down to 8
// calibrations, 256 map entries or 100 updates.
constexpr std::uint32_t kOpcKept = 8 + 3, kMapEntriesKept = 256 + 32, kUpdatesKept = 100 + 8;

// A write-once last disc was found short of write resources: they never
// come back.
std::atomic<bool> g_resourcesShort{false};
// Whether this engine has had an answer to them yet: each figure it tells
// asks until it has one, so that a new engine does not promise room an
// earlier one found spent.
std::atomic<bool> g_resourcesAsked{false};

std::uint64_t RoundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) / to * to; }

// The blocks of one file of the metadata store as a Sync writes it: the
// image of a whole file (a 1024-byte header, 12 bytes per object) in whole
// units, with a unit for its parity.
std::uint64_t StoreFileBlocks() {
  const std::uint64_t image = 1024 + 12 * std::uint64_t{ConfiguredObjectsPerFile()};
  return RoundUp((image + 2047) / 2048, kUnitBlocks) + kUnitBlocks;
}

bool IsLastTrack(const MDCFS_VOLUME_TRACK_INFORMATION& t) { return t.TrackId + 1 >= t.MaxCreatableTrackCount; }

// The blocks the writer may still take on the current disc, as its
// free-space manager counts them: the track's rest less the margin the
// disc keeps and a recording unit.
std::uint64_t CurrentDiscRoom(const MDCFS_VOLUME_TRACK_INFORMATION& t) {
  if (t.NextWritableBlockOffset == 0xFFFFFFFFu || t.NextWritableBlockOffset >= t.NumberOfBlocks) return 0;
  const bool r = RuvoCtrlVolume::isRMedia();
  const std::uint64_t margin =
      !r ? 0 : IsLastTrack(t) ? RuvoCtrlVolume::getDiscFullMarginBlocksForLastDisc()
                              : RuvoCtrlVolume::getDiscFullMarginBlocks();
  const std::uint64_t left = t.NumberOfBlocks - t.NextWritableBlockOffset;
  return left > margin + kUnitBlocks ? left - margin - kUnitBlocks : 0;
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

}  // namespace

std::uint64_t SyncReserveBlocks(const KelVolumeInformation& volume) {
  const KELFS_VOLUME_INFO& v = volume.Info;
  const std::uint64_t store_files = v.LastFileIndex / std::max<std::uint32_t>(ConfiguredObjectsPerFile(), 1) + 2;
  const std::uint64_t flush = kFlushBlocks + RoundUp(std::uint64_t{v.LastFileIndex} / 16, kUnitBlocks);
  return store_files * StoreFileBlocks() + flush + kUnitBlocks;
}

std::uint64_t BlocksOnDisc(const KelVolumeInformation& volume, std::uint64_t bytes) {
  const std::uint64_t data = RoundUp((bytes + 2047) / 2048, kUnitBlocks);
  const std::uint32_t ratio = volume.Info.ParityRatio;
  return data + (ratio ? RoundUp((data + ratio - 1) / ratio, kUnitBlocks) : 0);
}

std::uint64_t PackedBlocksWaiting(CKelInterface& itf) {
  const UserDataWriter& w = CurrentUserDataWriter();
  if (!RuvoCtrlVolume::getPackedWriteMode() || !w.SessionOpen || !w.SessionOpen() || itf.PackedBaseBlock() == 0)
    return 0;
  const std::uint64_t end = itf.PackedBaseBlock() + itf.PackedBlockCount();
  const std::uint64_t position = WritePosition(itf.VolumeInformation());
  return end > position ? end - position : 0;
}

ArchiveRoom MeasureArchiveRoom(CKelInterface& itf, bool ask_resources) {
  ArchiveRoom room;
  const KelVolumeInformation& vi = itf.VolumeInformation();
  room.free = vi.Info.FreeBlocks;
  // The track as the volume information read it last.
  const MDCFS_VOLUME_TRACK_INFORMATION track{vi.Info.MaximumTrackId, vi.Info.CurrentTrackId,
                                             vi.Info.NextWritableBlock, vi.Info.NumberOfBlocksPerTrack};
  const bool last = IsLastTrack(track), inhibit = RuvoCtrlVolume::isDiscSpanInhibit();
  // A file that may not leave its disc has that disc's room only.
  if (inhibit) room.free = std::min(room.free, CurrentDiscRoom(track));
  // Before the last disc the volume goes on to the next one: the packed
  // session's files find room there, and the volume's figure takes them
  // as they land.
  room.waiting = last || inhibit ? PackedBlocksWaiting(itf) : 0;
  room.reserve = SyncReserveBlocks(vi);
  if (last) {
    bool short_of_them = false;
    if ((ask_resources || !g_resourcesAsked) && AskResources(itf, &short_of_them)) {
      g_resourcesAsked = true;
      if (short_of_them) g_resourcesShort = true;
    }
    room.resources_short = g_resourcesShort.load();
  }
  // The free figure counts data blocks, without their parity: so do the
  // waiting files, else their landing would make the room grow.
  const std::uint64_t ratio = vi.Info.ParityRatio;
  const std::uint64_t waiting = ratio ? (room.waiting * ratio + ratio) / (ratio + 1) : room.waiting;
  const std::uint64_t kept = waiting + room.reserve;
  room.raw = room.resources_short || room.free <= kept ? 0 : room.free - kept;
  // The largest whole-unit file whose blocks on the disc (parity too) fit.
  std::uint64_t data = room.raw / kUnitBlocks * kUnitBlocks;
  if (ratio) data = data * ratio / (ratio + 1) / kUnitBlocks * kUnitBlocks;
  while (data > 0 && BlocksOnDisc(vi, data * 2048) > room.raw) data -= kUnitBlocks;
  room.file_blocks = data;
  return room;
}

KelVolumeInformation VolumeAsTold(CKelInterface& itf) {
  KelVolumeInformation told = itf.VolumeInformation();
  KELFS_VOLUME_INFO& v = told.Info;
  const auto room =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(MeasureArchiveRoom(itf, false).file_blocks, v.FreeBlocks));
  // What is kept counts as used: used and free still make the total.
  const std::uint32_t kept = v.FreeBlocks - room;
  v.UsedBlocks = v.UsedBlocks <= UINT32_MAX - kept ? v.UsedBlocks + kept : UINT32_MAX;
  v.FreeBlocks = room;
  v.AvailableBlocks = std::min(v.AvailableBlocks, room);
  return told;
}

void SendVolume(HandlerFrame& f) {
  const KelVolumeInformation told = VolumeAsTold(f.itf);
  CServiceVolumeResponse answer(f.seq, &told);
  f.Send(answer);
}

}  // namespace kel
