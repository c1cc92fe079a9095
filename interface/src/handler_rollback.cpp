// The rollback requests: "RollbackMount" and "GetRollbackInfo".
#include "handler_frame.h"

#include "kel/debug.h"
#include "kel/scsi.h"

#include <cstdio>
#include <vector>

namespace kel {

namespace {

// The point as the request names it, for the messages.
struct RequestedPoint {
  std::uint32_t slot, metadata_fe_lsn, fsd_lsn;
};

void TellPoint(const char* what, const RequestedPoint& p, const char* rest) {
  char text[400];
  std::snprintf(text, sizeof text, "RollbackMount to slot %u, MetaDataFE_LSN %u, FsdLsn %u %s%s",
                static_cast<unsigned>(p.slot), static_cast<unsigned>(p.metadata_fe_lsn),
                static_cast<unsigned>(p.fsd_lsn), what, rest);
  SendDebugStringA(1, text);
}

// Only a point the drive utility library lists is mounted: any other
// (a stale listing's, a mistyped one, a blank slot's) would have the engine
// read whatever lies at its blocks as its metadata. Asked before anything
// is let go; true when the point is listed. A listing that cannot be had
// answers its failure; a point not listed is refused as an invalid
// parameter, the volume left as it was.
bool PointIsListed(HandlerFrame& f, const char* medium_cookie, const RequestedPoint& p) {
  f.Phase(kPhaseQuery);
  std::vector<_KEL_SDK_ROLLBACK_INFO> points;
  if (f.FailedHr(QueryRollbackPoints(f.seq, medium_cookie, &points))) return false;
  for (const _KEL_SDK_ROLLBACK_INFO& listed : points)
    if (std::uint32_t{listed.SlotNumber} == p.slot &&
        static_cast<std::uint32_t>(listed.MetaDataFE_LSN) == p.metadata_fe_lsn &&
        static_cast<std::uint32_t>(listed.FsdLsn) == p.fsd_lsn)
      return true;
  char rest[160];
  std::snprintf(rest, sizeof rest,
                ": the point is not listed among the rollback points of the medium (GetRollbackInfo lists %zu); "
                "the volume is left as it was.",
                points.size());
  TellPoint("refused", p, rest);
  return f.Fail(ERROR_INVALID_PARAMETER);
}

}  // namespace

HRESULT OnRollbackMount(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie, std::uint32_t slot,
                        std::uint32_t metadata_fe_lsn, std::uint32_t fsd_lsn) {
  HandlerFrame f(itf, seq);
  // What the mount reads of the volume's identity is read as the mount's.
  ReadsOfTheCheck(seq);
  const RequestedPoint point{slot, metadata_fe_lsn, fsd_lsn};
  // Three zeros name the newest state; anything else is a point, which the
  // listing must hold (a zero in one field is no point the medium lists).
  const bool at_point = slot != 0 || metadata_fe_lsn != 0 || fsd_lsn != 0;
  if (at_point && !PointIsListed(f, medium_cookie, point)) return f.Finish();
  if (!SaveBeforeLeaving(f)) return f.Finish();
  // A packed session holds handles of the state mounted now: it ends there
  // before another state is mounted.
  if (f.FailedWin32(EndPackedSession(f))) return f.Finish();
  if (itf.Mounted()) {
    f.Phase(kPhaseUnmount);
    // A failed unmount leaves the volume mounted, and the flag says so.
    if (f.FailedEngine(CallSlot(f.ops.Unmount, true))) return f.Finish();
  }
  itf.SetMounted(false);
  f.Phase(kPhaseMount);
  const int r = at_point ? CallSlot(f.ops.MountRollback, slot, metadata_fe_lsn, fsd_lsn)
                         : CallSlot(f.ops.MountDefault);
  if (f.FailedEngine(r)) {
    // The volume was let go: the next request mounts the newest state.
    if (at_point) TellPoint("failed", point, ": the point did not mount; no volume is mounted now, and the next "
                                             "request mounts the newest state.");
    return f.Finish();
  }
  // Mounted from here on, whatever follows: the next request must not
  // mount again over this mount.
  f.MountedAt(at_point);
  KelVolumeInformation& vi = itf.VolumeInformation();
  if (f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();
  f.Phase(kPhaseMetaData);
  NoteReading("the volume's metadata files");
  const DWORD e = at_point ? f.state.MetaData.LoadAll(&vi) : f.state.MetaData.LoadVolumeIdentity(&vi);
  NoteReading(nullptr);
  // A store file that did not read holds the volume read-only, as in a
  // Check: the state is answered, and said so.
  if (e && !PairNotKnown(f.state.MetaData, e) && f.FailedWin32(e)) return f.Finish();
  if (e && f.FailedEngine(RefreshVolumeInfo(itf))) return f.Finish();
  f.MountJudged();
  if (!itf.Mounted()) return f.Finish();
  SendVolume(f);
  return f.Finish();
}

HRESULT OnGetRollbackInfo(CKelInterface& itf, std::uint64_t seq, const char* medium_cookie) {
  HandlerFrame f(itf, seq);
  f.Phase(kPhaseQuery);
  std::vector<_KEL_SDK_ROLLBACK_INFO> points;
  if (f.FailedHr(QueryRollbackPoints(seq, medium_cookie, &points))) return f.Finish();
  for (auto p = points.rbegin(); p != points.rend(); ++p) {
    const KelRollbackRecord record{p->SlotNumber, static_cast<std::uint32_t>(p->MetaDataFE_LSN),
                                   static_cast<std::uint32_t>(p->FsdLsn)};
    CServiceRollbackInfoResponse answer(seq, &record);
    if (!f.Send(answer)) return f.Finish();
  }
  const KelRollbackRecord closing{0, 0, 0};
  CServiceRollbackInfoResponse answer(seq, &closing);
  f.Send(answer);
  return f.Finish();
}

}  // namespace kel
