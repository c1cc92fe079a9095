#include "AnnulusFileIO/USBManager.h"

#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/WriterBase.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/mdcfs.h"
#include "kel/volctrl.h"

namespace AnnulusFileIO {

using namespace AnnulusFileIOErrors;

namespace {

// The track information of the mounted volume, shared by every writer.
struct TrackCache {
  Util::CriticalSection lock;
  bool stale = true;
  MDCFS_VOLUME_TRACK_INFORMATION track{};
  MDCFS_TRACK_WRITE_RESOURCE_INFORMATION resource{};
  std::int64_t discSpanThld = 0;
};

TrackCache& cache() {
  static TrackCache c;
  return c;
}

// Holds the cache lock for a scope.
class CacheGuard {
 public:
  CacheGuard() { cache().lock.lock(INFINITE); }
  ~CacheGuard() { cache().lock.unlock(); }
  CacheGuard(const CacheGuard&) = delete;
  CacheGuard& operator=(const CacheGuard&) = delete;
};

using AnnulusFileIO::trace;

// Blocks from the next writable block to the end of the track; 0 when the
// next writable block lies before the partition (0xFFFFFFFF) or at or past
// the end.
std::uint64_t blocksLeftOnTrack() {
  const MDCFS_VOLUME_TRACK_INFORMATION& t = cache().track;
  if (t.NextWritableBlockOffset == 0xFFFFFFFF || t.NextWritableBlockOffset >= t.NumberOfBlocks)
    return 0;
  return std::uint64_t{t.NumberOfBlocks} - t.NextWritableBlockOffset;
}

bool isLastTrack() {
  const MDCFS_VOLUME_TRACK_INFORMATION& t = cache().track;
  return std::uint64_t{t.TrackId} + 1 >= t.MaxCreatableTrackCount;
}

bool overThreshold() {
  const std::int64_t thld = cache().discSpanThld;
  return thld != 0 && std::int64_t{cache().track.NextWritableBlockOffset} > thld;
}

bool resourcesSpent(const MDCFS_TRACK_WRITE_RESOURCE_INFORMATION& r) {
  return r.RemainingPowReallocationMapEntries <= 256 || r.NumberOfRemainingPowUpdates <= 100 ||
         r.OpcResourceCount <= 4;
}

// The writer's rule for the track that would take a write starting at block
// `offset`: it does not when its write resources are spent, when what is
// left of it is within the margin (`allocated` blocks taken already), or
// when the write starts past the "Disc Span Threshold". The data of a
// packed session goes to its disc's track whatever the disc's write
// resources: an appended block takes none of them, and its files were told
// their places on that disc when they were answered (a new file is placed
// on the next disc once this one's resources are spent).
struct TrackTakes {
  bool empty = false, full = false, over = false;
  bool no() const { return empty || full || over; }
};
TrackTakes trackTakes(const MDCFS_VOLUME_TRACK_INFORMATION& t, const MDCFS_TRACK_WRITE_RESOURCE_INFORMATION& r,
                      std::uint64_t offset, std::uint64_t margin, std::uint32_t allocated, bool packed,
                      std::int64_t threshold) {
  TrackTakes k;
  const std::uint64_t left =
      t.NextWritableBlockOffset == 0xFFFFFFFF || offset >= t.NumberOfBlocks ? 0 : t.NumberOfBlocks - offset;
  k.empty = resourcesSpent(r) && !packed;
  k.full = left == 0 || std::uint64_t{allocated} + margin > left;
  k.over = threshold != 0 && static_cast<std::int64_t>(offset) > threshold;
  return k;
}

// The track and write-resource information read into the caller's records,
// not the writers' cache: a writer thread may hold blocks it reserved there
// and has not written yet.
// *engine_result: the engine's result of the request that failed.
std::uint32_t readTrack(RUVOVolume& volume, MDCFS_VOLUME_TRACK_INFORMATION* t,
                        MDCFS_TRACK_WRITE_RESOURCE_INFORMATION* r, std::uint32_t* engine_result) {
  VolumeResult got = volume.getVolumeTrackInformation(*t);
  std::uint32_t code = got ? 0 : QVE_RESULT_ERROR_TRACK_INFORMATION;
  if (got) {
    got = volume.getVolumeTrackWriteResourceInformation(*r);
    if (!got) code = QVE_RESULT_ERROR_WRITE_RESOURCE;
  }
  *engine_result = got.result();
  return code;
}

// Why a write starting a parity stripe at `offset` goes on to a later disc
// (the configured margins and threshold, as a writer's free-space manager
// holds them between its allocations); null when it stays.
const char16_t* goesOnAt(const MDCFS_VOLUME_TRACK_INFORMATION& t, const MDCFS_TRACK_WRITE_RESOURCE_INFORMATION& r,
                         std::uint64_t offset, bool packed) {
  if (IsLastTrack(t) || RuvoCtrlVolume::isDiscSpanInhibit()) return nullptr;
  const std::uint64_t margin = RuvoCtrlVolume::isRMedia() ? RuvoCtrlVolume::getDiscFullMarginBlocks() : 0;
  const TrackTakes k = trackTakes(t, r, offset, margin, 0, packed, RuvoCtrlVolume::getDiscSpanThld());
  return k.empty ? u"write resource empty" : k.full ? u"current disc is full" : k.over ? u"NWA is over discSpanThld" : nullptr;
}

}  // namespace

USBManager::USBManager(std::shared_ptr<RUVOVolume> volume) : m_volume(std::move(volume)) {}

USBManager::~USBManager() = default;

std::uint32_t USBManager::setFreeSpaceInfo(const FreeSpaceInfo& info) {
  m_info1 = info.a;
  m_info2 = info.b;
  m_discMargin = info.c;
  m_lastDiscMargin = info.d;
  return 0;
}

void USBManager::markTrackInfoStale() {
  CacheGuard g;
  cache().stale = true;
}

Util::CriticalSection& USBManager::trackInfoLock() { return cache().lock; }

std::uint64_t USBManager::marginOfCachedTrack() const {
  return isLastTrack() ? m_lastDiscMargin : m_discMargin;
}

bool USBManager::isWriteResourceEmpty() {
  const MDCFS_TRACK_WRITE_RESOURCE_INFORMATION& r = cache().resource;
  const bool empty = resourcesSpent(r);
  if (empty)
    trace(2, u"AnnulusFileIO::USBManager::isWriteResourceEmpty", __LINE__,
          u"empty of write_resource. RemainingPowReallocationMapEntries=%d, "
          u"NumberOfRemainingPowUpdates=%d, OpcResourceCount=%d",
          r.RemainingPowReallocationMapEntries, r.NumberOfRemainingPowUpdates, r.OpcResourceCount);
  return empty;
}

StepResult USBManager::updateVolumeTrackInfomation() {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::USBManager::updateVolumeTrackInfomation";
  TrackCache& c = cache();
  if (!c.stale) return 0;
  MDCFS_VOLUME_TRACK_INFORMATION track{};
  if (const VolumeResult r = m_volume->getVolumeTrackInformation(track); !r)
    return failedOn(QVE_RESULT_ERROR_TRACK_INFORMATION, r);
  trace(1, kMethod, __LINE__,
        u"MDCFSCTL_GET_VOLUME_TRACK_INFORMATION trackId=%u, nextWritableBlockOffset=%u "
        u"numberOfBlocks=%u \n",
        track.TrackId, track.NextWritableBlockOffset, track.NumberOfBlocks);
  MDCFS_TRACK_WRITE_RESOURCE_INFORMATION resource{};
  if (const VolumeResult r = m_volume->getVolumeTrackWriteResourceInformation(resource); !r)
    return failedOn(QVE_RESULT_ERROR_WRITE_RESOURCE, r);
  trace(1, kMethod, __LINE__,
        u"MDCFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION TrackId=%u, OpcResourceCount=0x%08X "
        u"RemainingPowReallocationMapEntries=0x%08X NumberOfRemainingPowUpdates=%08X",
        resource.TrackId, resource.OpcResourceCount, resource.RemainingPowReallocationMapEntries,
        resource.NumberOfRemainingPowUpdates);
  c.track = track;
  c.resource = resource;
  c.stale = false;
  trace(1, kMethod, __LINE__, u"[####]trackId=%u, nextWritableBlockOffset=%u, numberOfBlocks=%u",
        track.TrackId, track.NextWritableBlockOffset, track.NumberOfBlocks);
  return 0;
}

USBManagerR::USBManagerR(std::shared_ptr<RUVOVolume> volume) : USBManager(std::move(volume)) {
  CacheGuard g;
  cache().discSpanThld = 0;
  cache().stale = true;
}

USBManagerR::~USBManagerR() = default;

void USBManagerR::setDiscMarginBlocksFromDiscSpanThld(std::uint32_t blocks) {
  CacheGuard g;
  cache().discSpanThld = blocks;
  trace(1, u"AnnulusFileIO::USBManagerR::setDiscMarginBlocksFromDiscSpanThld", __LINE__,
        u"DEBUG : m_discSpanThld=%lld", cache().discSpanThld);
}

StepResult USBManagerR::reservFreeBlock(std::uint32_t blocks, MDCFS_SPACE_ENTRY& area,
                                        std::uint32_t allocated_blocks, WriterBase* writer) {
  CacheGuard g;
  for (;;) {
    bool again = false;
    const StepResult r = reserveRound(blocks, area, allocated_blocks, writer, again);
    if (!again) return r;
  }
}

StepResult USBManagerR::reserveRound(std::uint32_t blocks, MDCFS_SPACE_ENTRY& area,
                                     std::uint32_t allocated_blocks, WriterBase* writer, bool& again) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::USBManagerR::reserveRound";
  TrackCache& c = cache();
  // A stale cache is never used: it is read again whatever the caller says.
  if (allocated_blocks == 0 || c.stale) {
    trace(1, kMethod, __LINE__, u"updateVolumeTrackInfomation");
    if (const StepResult e = updateVolumeTrackInfomation()) return e;
  }
  const std::uint64_t margin = marginOfCachedTrack();
  // The data of a packed session belongs to files already answered as
  // archived, their room taken and their places told when they were opened.
  // It still goes to the track once the disc's write resources run short:
  // an appended block takes none of them, the files are not lost and lie
  // where they were told. Only the room of the track can refuse it.
  MDCFS_VOLUME_TRACK_INFORMATION& t = c.track;
  const TrackTakes takes = trackTakes(t, c.resource, t.NextWritableBlockOffset, margin, allocated_blocks,
                                      writer && writer->writesPackedSession(), c.discSpanThld);
  const bool empty = takes.empty && isWriteResourceEmpty(), full = takes.full;
  trace(1, kMethod, __LINE__,
        u"[####]nextWritableBlockOffset=%u discMargin=%lld numberOfBlocks=%u allocedBlock=%u",
        t.NextWritableBlockOffset, margin, t.NumberOfBlocks, allocated_blocks);
  const std::uint64_t left = blocksLeftOnTrack();
  if (!takes.no()) {
    if (left >= blocks) {
      area = MakeSpaceEntry(t.TrackId, t.NextWritableBlockOffset, blocks);
      t.NextWritableBlockOffset += blocks;
      trace(1, kMethod, __LINE__, u"[####]reservFreeBlock() zoneId=%u, startBlock=%u, numBlocks=%u",
            ZoneOf(area), OffsetOf(area), BlocksOf(area));
      return 0;
    }
    trace(2, kMethod, __LINE__,
          u"Volume Free Block is empty. trackId=%u, freeBlocks=%u, request_reserv_block=%u",
          t.TrackId, static_cast<std::uint32_t>(left), blocks);
    return QVE_RESULT_ERROR_DISC_FULL;
  }
  if (!RuvoCtrlVolume::getNewWrite() && isLastTrack()) {
    trace(2, kMethod, __LINE__, u"No free space. current tracid=%08X maxCreatableTrackCount=%d",
          t.TrackId, t.MaxCreatableTrackCount);
    return QVE_RESULT_ERROR_DISC_FULL;
  }
  if (empty)
    trace(2, kMethod, __LINE__, u"CREATE_NEW_TRACK(write resource empty).");
  else if (full)
    trace(2, kMethod, __LINE__,
          u"CREATE_NEW_TRACK(current disc is full). trackId=%u, nextWritableBlockOffset=0x%08X "
          u"numberOfBlocks=0x%08X maxCreatableTrackCount=%08X discMargin=0x%08X",
          t.TrackId, t.NextWritableBlockOffset, t.NumberOfBlocks, t.MaxCreatableTrackCount, margin);
  else if (overThreshold())
    trace(2, kMethod, __LINE__,
          u"CREATE_NEW_TRACK(NWA is over discSpanThld). trackId=%u, nextWritableBlockOffset=0x%08X "
          u"numberOfBlocks=0x%08X maxCreatableTrackCount=%08X discSpanThld=0x%08X",
          t.TrackId, t.NextWritableBlockOffset, t.NumberOfBlocks, t.MaxCreatableTrackCount,
          c.discSpanThld);
  else
    trace(2, kMethod, __LINE__, u"CREATE_NEW_TRACK(inconsistent processing...)");
  StepResult sync_error;
  if (RuvoCtrlVolume::getNewWrite()) {
    if (const StepResult e = syncBeforeNewTrack(writer, sync_error)) return e;
    if (isLastTrack()) {
      trace(2, kMethod, __LINE__, u"No free space. current tracid=%08X maxCreatableTrackCount=%d",
            t.TrackId, t.MaxCreatableTrackCount);
      return QVE_RESULT_ERROR_DISC_FULL;
    }
  }
  if (const StepResult e = openNextTrack(writer)) return e;
  if (sync_error) {
    trace(2, kMethod, __LINE__, u"doSyncCache() error=[%ul]", sync_error.code);
    if (writer) writer->markSyncFailedBeforeNewTrack();
    return sync_error;
  }
  again = true;
  return 0;
}

// New-write mode: the writer's data reaches the disc before the track
// changes. A failed sync is recovered; its code is kept in sync_error.
StepResult USBManagerR::syncBeforeNewTrack(WriterBase* writer, StepResult& sync_error) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::USBManagerR::syncBeforeNewTrack";
  if (!writer) {
    trace(2, kMethod, __LINE__, u"pClass is NULL cannot SyncCache");
    return 0;
  }
  trace(2, kMethod, __LINE__, u"===== SyncCache before CREATE_NEW_TRACK");
  const StepResult e = writer->syncWritten();
  if (!e) return 0;
  trace(2, kMethod, __LINE__, u"doSyncCache() error=[%ul]", e.code);
  // A sync the outage cut: nothing is written again.
  if (writer->syncCut()) return e;
  trace(2, kMethod, __LINE__, u"runWriteStraddlingErrorRecovery start");
  if (const StepResult r = writer->commonWriteErrorRecovery()) {
    trace(2, kMethod, __LINE__, u"runWriteStraddlingErrorRecovery commonWriteErrorRecovery() error");
    trace(2, kMethod, __LINE__, u"runWriteStraddlingErrorRecovery() error=[%ul]", r.code);
    return r;
  }
  sync_error = e;
  return 0;
}

StepResult USBManagerR::openNextTrack(WriterBase* writer) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::USBManagerR::openNextTrack";
  const std::uint32_t old_track = cache().track.TrackId;
  if (const VolumeResult r = volume().createNewTrack(); !r) return failedOn(QVE_RESULT_ERROR_CREATE_NEW_TRACK, r);
  trace(1, kMethod, __LINE__, u"MDCFSCTL_CREATE_NEW_TRACK");
  cache().stale = true;
  if (const StepResult e = updateVolumeTrackInfomation()) return e;
  // A track that did not change would be asked for again and again.
  if (cache().track.TrackId == old_track) {
    trace(2, kMethod, __LINE__,
          u"ERROR: RUVOVolume::createNewTrack : MDCFSCTL_CREATE_NEW_TRACK error m_dwErrorCode = %08x\n",
          0u);
    return failedOn(QVE_RESULT_ERROR_CREATE_NEW_TRACK, {});
  }
  if (writer) {
    if (const StepResult e = writer->updateDiskFreeSpaceInfo()) {
      trace(2, kMethod, __LINE__, u"runWriteErrorRecovery updateDiskFreeSpaceInfo() error");
      return e;
    }
  }
  return 0;
}

StepResult USBManagerR::getCurruentFreeBlockBytes(std::uint64_t& bytes, bool packed) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::USBManagerR::getCurruentFreeBlockBytes";
  CacheGuard g;
  if (const StepResult e = updateVolumeTrackInfomation()) return e;
  if (!packed && isWriteResourceEmpty()) {
    bytes = 0;
    return 0;
  }
  if (overThreshold()) {
    trace(2, kMethod, __LINE__, u" NWB(%d) is over discSpanThld(%lld) . current free space zero.",
          cache().track.NextWritableBlockOffset, cache().discSpanThld);
    bytes = 0;
    return 0;
  }
  const std::uint64_t free = blocksLeftOnTrack();
  std::uint64_t need = marginOfCachedTrack();
  MDCFS_MOUNT_INFORMATION mount{};
  if (volume().getVolumeMountInformation(mount)) {
    const bool open = (mount.VolumeStatus & 0x10) != 0;
    trace(1, kMethod, __LINE__, u"VolumeStatus=0x%02X, LVID is %ls", mount.VolumeStatus,
          open ? u"Open" : u"Close");
    if (!open) need += static_cast<std::uint64_t>(kel::WriterParityConstants().BlocksPerSymbol);
  }
  if (free >= need) {
    bytes = (free - need) * WriterBase::kBlockBytes;
  } else {
    trace(1, kMethod, __LINE__, u"result=0");
    bytes = 0;
  }
  return 0;
}

std::uint32_t USBManager::discSpentAt(std::uint32_t offset, bool packed, bool* spent, std::uint32_t* engine_result) {
  *spent = false;
  RUVOVolume volume(0, false);
  MDCFS_VOLUME_TRACK_INFORMATION t{};
  MDCFS_TRACK_WRITE_RESOURCE_INFORMATION r{};
  if (const std::uint32_t e = readTrack(volume, &t, &r, engine_result)) return e;
  *spent = goesOnAt(t, r, offset, packed) != nullptr;
  return 0;
}

std::uint32_t USBManager::moveOnWhenSpent(bool* moved, bool* due, std::uint32_t* engine_result) {
  static constexpr const char16_t* kMethod = u"AnnulusFileIO::USBManager::moveOnWhenSpent";
  *moved = false;
  *due = false;
  *engine_result = 0;
  RUVOVolume volume(0, false);
  MDCFS_VOLUME_TRACK_INFORMATION t{};
  MDCFS_TRACK_WRITE_RESOURCE_INFORMATION r{};
  if (const std::uint32_t e = readTrack(volume, &t, &r, engine_result)) return e;
  const char16_t* why = t.NextWritableBlockOffset == 0xFFFFFFFF ? nullptr : goesOnAt(t, r, t.NextWritableBlockOffset, false);
  if (!why) return 0;
  *due = true;
  trace(2, kMethod, __LINE__,
        u"CREATE_NEW_TRACK(%ls). trackId=%u, nextWritableBlockOffset=0x%08X numberOfBlocks=0x%08X: the "
        u"volume goes on before the next file",
        why, t.TrackId, t.NextWritableBlockOffset, t.NumberOfBlocks);
  // The move is the privileged client's: the same process enters the mode
  // for it, as a writer does for its data, with the write policy read.
  RuvoCtrlVolume control(u"");
  control.setWritePolictInformation();
  // New-write mode: what the drive holds reaches the disc before the track
  // changes, as a writer's data does.
  if (RuvoCtrlVolume::getNewWrite()) {
    trace(2, kMethod, __LINE__, u"===== SyncCache before CREATE_NEW_TRACK");
    if (const VolumeResult synced = volume.syncDriveCache(); !synced) {
      *engine_result = synced.result();
      return QVE_RESULT_ERROR_SYNC_CACHE;
    }
  }
  if (const StepResult e = control.enterPrivilegedMode(true)) {
    *engine_result = e.engine_result;
    return e.code;
  }
  const VolumeResult created = volume.createNewTrack();
  const std::uint32_t left = control.exitPrivilegedMode();
  markTrackInfoStale();
  if (!created) {
    *engine_result = created.result();
    return QVE_RESULT_ERROR_CREATE_NEW_TRACK;
  }
  trace(1, kMethod, __LINE__, u"MDCFSCTL_CREATE_NEW_TRACK");
  MDCFS_VOLUME_TRACK_INFORMATION after{};
  if (const std::uint32_t e = readTrack(volume, &after, &r, engine_result)) return e;
  // A track that did not change would be asked for again and again.
  if (after.TrackId == t.TrackId) return QVE_RESULT_ERROR_CREATE_NEW_TRACK;
  *moved = true;
  return left;
}

}  // namespace AnnulusFileIO
