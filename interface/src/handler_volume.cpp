// The handlers "Check" (mount, at a rollback point when the default mount
// fails and the host allows it) and "GetVolumeInfo", and the hand-over to
// the drive utility library for its list of rollback points.
#include "handler_frame.h"

#include "KelDriveSDK/quorvel_api.h"
#include "kel/entry.h"
#include "kel/scsi.h"
#include "platform/codepage.h"

#include <cstring>
#include <string>
#include <vector>

namespace kel {

std::uint64_t HandOverToDriveSdk(std::uint64_t seq, int mode) {
  kel::BeginDriveSdkTurn();
  return KelDriveSDK_Quorvel_SetCallbacks(ForwardMountDefault, ForwardUnmount, quorvel_fsctl,
                                          ForwardLogMessage, seq, mode);
}

// The medium's rollback points as the drive utility library lists them;
// the HRESULT of the hand-over or of the query.
HRESULT QueryRollbackPoints(std::uint64_t seq, const char* medium_cookie,
                            std::vector<_KEL_SDK_ROLLBACK_INFO>* points) {
  HRESULT hr = MapDriveSdkResult(HandOverToDriveSdk(seq, kDriveSdkRollbackQueries));
  if (hr < 0) return hr;
  const std::u16string path = platform::utf8_to_utf16(medium_cookie ? medium_cookie : "");
  return MapDriveSdkResult(KelDriveSDK_Quorvel_GetRollbackInfo(path.c_str(), *points));
}

namespace {

// After a failed default mount: mounts the first of the medium's rollback
// points the engine accepts. No point at all, or none accepted, leaves the
// first mount's failure as the status; false then.
bool MountAtRollbackPoint(HandlerFrame& f, const char* medium_cookie) {
  std::vector<_KEL_SDK_ROLLBACK_INFO> points;
  if (f.FailedHr(QueryRollbackPoints(f.seq, medium_cookie, &points))) return false;
  for (const _KEL_SDK_ROLLBACK_INFO& p : points) {
    f.Phase(kPhaseMount);
    if (f.FailedEngine(CallSlot(f.ops.MountRollback, static_cast<unsigned>(p.SlotNumber),
                                static_cast<unsigned>(p.MetaDataFE_LSN), static_cast<unsigned>(p.FsdLsn))))
      continue;
    f.status = S_OK;
    f.MountedAt(true);
    return true;
  }
  return false;
}

// Check's mount when the volume is not mounted: the default state, or a
// rollback point when that fails and the host allows it. A mount a command
// that never reached the drive cut tells nothing of the newest state: no
// older one is taken for it, and the outage is answered.
bool MountForCheck(HandlerFrame& f, const char* medium_cookie) {
  if (f.itf.Mounted()) return true;
  f.Phase(kPhaseMount);
  if (f.FailedEngine(CallSlot(f.ops.MountDefault))) {
    f.TellUnreadableBlocks();  // of the newest state, before an earlier one is tried
    return !IsOutageHr(f.status) && f.itf.RollbackMountOnError() && MountAtRollbackPoint(f, medium_cookie);
  }
  f.MountedAt(false);
  return true;
}

}  // namespace

HRESULT OnCheck(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie) {
  HandlerFrame f(itf, seq);
  // What the Check reads of the volume's identity is read as its mount's.
  ReadsOfTheCheck(seq);
  if (!MountForCheck(f, medium_cookie)) return f.Finish();
  KelVolumeInformation& vi = itf.VolumeInformation();
  f.Phase(kPhaseQuery);
  std::memset(&vi.Info, 0, sizeof vi.Info);
  if (f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();
  f.Phase(kPhaseMetaData);
  NoteReading("the volume's metadata files");
  const DWORD e = f.state.RollbackMounted ? f.state.MetaData.LoadAll(&vi)
                                          : f.state.MetaData.LoadVolumeIdentity(&vi);
  NoteReading(nullptr);
  // A store file that did not read holds the volume read-only: the Check
  // answers the volume, and says so.
  if (e && !PairNotKnown(f.state.MetaData, e) && f.FailedWin32(e)) return f.Finish();
  if (e && f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();  // the protection it now has
  f.MountJudged();
  if (!itf.Mounted()) return f.Finish();
  f.TellUnreadableBlocks();  // before the answer
  SendVolume(f);
  return f.Finish();
}

HRESULT OnGetVolumeInfo(CKelInterface& itf, std::uint64_t seq) {
  HandlerFrame f(itf, seq);
  if (!f.MountOnDemand()) return f.Finish();
  f.Phase(kPhaseQuery);
  if (f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();
  SendVolume(f);
  return f.Finish();
}

}  // namespace kel
