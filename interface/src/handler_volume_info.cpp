// The volume information as the handlers read it: refreshed through the
// FsInfo slot, and the block the next write lands on.
#include "handler_frame.h"

#include "kel/mdcfs.h"
#include "kel/response.h"
#include "kel/volctrl.h"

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

// A failed refresh keeps the information read last. A refresh measures the
// room an Archive may take when the writer holds nothing unwritten.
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
  SettleRoomIfIdle(itf);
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

bool PackedSessionEnd(CKelInterface& itf, std::uint64_t* block) {
  const UserDataWriter& w = CurrentUserDataWriter();
  std::uint64_t blocks = 0;
  if (!RuvoCtrlVolume::getPackedWriteMode() || itf.PackedBaseBlock() == 0 || !w.NextPackedStart ||
      !w.NextPackedStart(&blocks))
    return false;
  // A kept session taken up anew counts its places from its new first
  // block; one not known yet gives no place.
  std::uint64_t first = 0;
  if (w.PackedRestartedAt && w.PackedRestartedAt(&first)) {
    if (first == 0) return false;
    itf.PackedBaseBlock() = first;
  }
  *block = itf.PackedBaseBlock() + blocks;
  return true;
}

std::uint64_t PackedBlocksWaiting(CKelInterface& itf) {
  std::uint64_t end = 0;
  if (!PackedSessionEnd(itf, &end)) return 0;
  const std::uint64_t position = WritePosition(itf.VolumeInformation());
  return end > position ? end - position : 0;
}

}  // namespace kel
