// The handler frame: the status of one request, the checks that record a
// failure in it, the mount on demand, the answer at the end, and the checks
// of a host path against the metadata folder.
#include "handler_frame.h"

#include "kel/debug.h"
#include "kel/kel_trace.h"
#include "kel/scsi.h"
#include "kel/volctrl.h"
#include "kel/write_protect.h"
#include "platform/codepage.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>

namespace kel {

HandlerState& HandlerStateOf(CKelInterface& itf) {
  if (!itf.m_handlerState) itf.m_handlerState = std::make_unique<HandlerState>(&itf.Operations());
  return *itf.m_handlerState;
}

HandlerFrame::HandlerFrame(CKelInterface& i, std::uint64_t s)
    : itf(i), ops(i.Operations()), state(HandlerStateOf(i)), seq(s) {
  BeginRequestTransfers(seq);
  std::uint32_t word = 0;
  if (RemountWord(&word)) moves_cut_before = word >> 8;
}

bool HandlerFrame::RemountWord(std::uint32_t* word) {
  *word = 0;
  return itf.Mounted() && CallSlot(ops.Fsctl, kFsctlGetRemountDue, word) == 0;
}

bool HandlerFrame::MoveCutHere() {
  std::uint32_t word = 0;
  return move_failed || (RemountWord(&word) && word >> 8 != moves_cut_before);
}

void HandlerFrame::Phase(std::uint32_t phase) {
  itf.SetDriveCommandSequence(seq);
  itf.SetDriveCommandPhase(phase);
}

DWORD HandlerFrame::ReportedEngineCode(std::int64_t result, const std::source_location& where) {
  // A result that does not fit an int is no errno value; -1 maps to ERROR_IO_DEVICE.
  const int r = result >= INT32_MIN && result <= INT32_MAX ? static_cast<int>(result) : -1;
  return ReportEngineErrorThrough(&ops, r, where.file_name(), where.line());
}

bool HandlerFrame::FailedEngine(std::int64_t result, std::source_location where) {
  return FailedWin32(ReportedEngineCode(result, where), where);
}

bool HandlerFrame::FailedEngineStep(HRESULT step_code, std::int64_t result, std::source_location where) {
  const DWORD met = ReportedEngineCode(result, where);
  if (met == 0) return false;
  FailStep(step_code, met, where);
  return true;
}

bool HandlerFrame::FailedWin32(DWORD code, std::source_location where) {
  if (code == 0) return false;
  Record(HResultFromWin32Code(code), where);
  return true;
}

bool HandlerFrame::FailedHr(HRESULT hr, std::source_location where) {
  if (hr >= 0) return false;
  Record(hr, where);
  return true;
}

bool HandlerFrame::Fail(HRESULT hr, std::source_location where) {
  Record(hr < 0 ? hr : kHrInternalError, where);
  return false;
}

bool HandlerFrame::Fail(DWORD code, std::source_location where) {
  Record(HResultFromWin32Code(code != 0 ? code : static_cast<DWORD>(ERROR_INTERNAL_ERROR)), where);
  return false;
}

bool HandlerFrame::FailStep(HRESULT step_code, DWORD met, std::source_location where) {
  Record(met == kWin32Outage ? HResultFromWin32Code(met) : step_code, where);
  return false;
}

void HandlerFrame::Record(HRESULT hr, const std::source_location& where) {
  // A failure after one of the request's own commands never reached the
  // drive follows from that outage: the request answers the outage.
  if (!IsOutageHr(status)) status = hr;
  if (!ops.LogMessage) return;
  const std::u16string text = FormatTraceOf(u"request %llu fails: 0x%08X", static_cast<unsigned long long>(seq),
                                            static_cast<unsigned>(hr));
  ops.LogMessage(kLogLevelInfo, kLogSourceKel, where.file_name(), static_cast<int>(where.line()), text.c_str());
}

namespace {

// The medium sizes the recording units the room is counted in, and the
// drive's write policy the margin each disc keeps at its end (the last
// disc's is the medium's own): both are recorded in RuvoCtrlVolume's
// statics (getMediumType, the write-cluster settings) from the mount on,
// not from the first write. The medium type is recorded by the read of
// the mount information, when the volume is valid; what that read answers
// beside it is not needed here.
void RecordMediumTypeAndWritePolicy() {
  RuvoCtrlVolume volume(u"");
  RuvoCtrlVolume::MountInfo records_the_medium_type{};
  volume.getVolumeMountInformation(records_the_medium_type);
  volume.setWritePolictInformation();
}

}  // namespace

bool HandlerFrame::MountIfNeeded() {
  if (itf.Mounted()) return true;
  Phase(kPhaseMount);
  if (FailedEngine(CallSlot(ops.MountDefault))) return false;
  MountedAt(false);
  TellUnreadableBlocks();  // before the request's own steps and answer
  MountJudged();
  return itf.Mounted();
}

bool HandlerFrame::MountOnDemand() {
  if (!MountIfNeeded()) return false;
  // Before the request writes, and before any flush records the name
  // space; a volume that takes no change keeps them hidden.
  if (!state.Unfinished.empty() && !HeldFromChange()) RemoveLeftovers(*this);
  return true;
}

bool HandlerFrame::OpenForChange(HRESULT refusal) {
  if (!MountIfNeeded() || !DoorOpen(refusal)) return false;
  if (!state.Unfinished.empty()) RemoveLeftovers(*this);
  return true;
}

void HandlerFrame::MountJudged() {
  Phase(kPhaseMount);
  const DWORD met = ReportedEngineCode(CallSlot(ops.Fsctl, kFsctlWriteMountRecord, nullptr),
                                       std::source_location::current());
  if (met == 0) return;
  // The drive failed the record: the mount stays, protected by that
  // failure, and the request's answers carry the protection and say it.
  if (met != kWin32Outage) {
    Phase(kPhaseQuery);
    if (RefreshVolumeInfo(itf) == 0) TellFaultProtectionNow();
    return;
  }
  FailedWin32(met);
  CallSlot(ops.Unmount, true);
  itf.SetMounted(false);
}

bool HandlerFrame::MountedOrAgain() { return state.MountLetGo ? MountOnDemand() : itf.Mounted(); }

void HandlerFrame::LetGoOfACutMount() {
  std::uint32_t word = 0;
  if (!RemountWord(&word) || (word & 1) == 0) return;
  // The writer lets go of the mount first, while it is there: nothing it
  // holds of it outlives it.
  Phase(kPhaseUnmount);
  EndSessionWithTheMount(*this);
  // A request the cut failed names the files answered since the last
  // KelSync that its end did not lose: they wait for the next Sync, which
  // mounts the volume again.
  if (status < 0 && RequestMetOutage(seq)) TellAnsweredWaiting(*this);
  if (ReportEngineErrorThrough(&ops, CallSlot(ops.Unmount, true), __FILE__, __LINE__) != 0) return;
  itf.SetMounted(false);
  state.MountLetGo = true;
  KelTrace(0, 2, 0, "", u"HandlerFrame::LetGoOfACutMount", __LINE__,
           u"request %llu: the move to the next disc was cut; the next request mounts the volume again",
           static_cast<unsigned long long>(seq));
}

void HandlerFrame::MountedAt(bool rollback_point) {
  itf.SetMounted(true);
  state.MountLetGo = false;
  moves_cut_before = 0;  // a new mount counts its own cut moves
  RecordMediumTypeAndWritePolicy();
  ForgetRoom(itf);
  // The store's files were read from the state mounted before; going to or
  // from a rollback point makes them another state's. A remount of the
  // default state keeps them, with changes not yet written.
  if (rollback_point || state.RollbackMounted) {
    state.MetaData.DropLoadedFiles();
    state.AnsweredSinceSync.clear();
    state.NamedLost.clear();
  }
  // Damage a store file met belonged to the mount before: this mount
  // judges its own reads, so the store reads such a file again.
  state.MetaData.ForgetDamage();
  state.RollbackMounted = rollback_point;
}

bool HandlerFrame::Send(CServiceXMLResponse& response) {
  // What the request could not read is said before its answer.
  itf.SetDriveCommandSequence(seq);
  TellUnreadableBlocks();
  SettleAnsweredIfHeld(*this);
  if (!words_of_the_answer.empty()) {
    itf.SetDriveCommandSequence(seq);
    SendDebugStringA(1, words_of_the_answer.c_str());
    words_of_the_answer.clear();
  }
  if (FailedWin32(response.Send())) return false;
  return true;
}

namespace {

constexpr std::uint32_t kNoRoomOnLastDisc = 0x800;  // write-protect reason: room or resources insufficient

// A reason other than the last disc's room holds: a refusal is its own,
// never disc full.
bool ProtectedBeyondRoom(std::uint32_t reasons) { return (reasons & ~kNoRoomOnLastDisc) != 0; }

}  // namespace

void HandlerFrame::AnswerFailedWrite() {
  if (status >= 0) return;
  MDCFS_MOUNT_INFORMATION mi{};
  if (!ReadMountInformation(mi)) return;
  TellProtection(mi.WriteProtectReasonFlags);
  const HRESULT disc_full = HResultFromWin32Code(ERROR_DISK_FULL);
  if (status == disc_full || ProtectedBeyondRoom(mi.WriteProtectReasonFlags)) return;
  bool full = (mi.WriteProtectReasonFlags & kNoRoomOnLastDisc) != 0;
  if (!full && mi.WriteProtectReasonFlags == 0) {
    // No free block, as the writer judges when it refuses to open a file.
    // The total is not asked: once the last disc's next writable address
    // comes within the near-full room of its end, the engine reports no
    // figures at all, the total 0 too.
    unsigned long long total = 0, free = 0;
    full = RuvoCtrlVolume::getDiskFreeSpace(u"", total, free, false) == 0 && free == 0;
  }
  if (full) status = disc_full;
}

namespace {

constexpr std::uint32_t kMountStatusUnreadable = 0x80000030;  // a mount that could not read the volume whole

// Reasons under which nothing may be written to the medium by any
// request: the cartridge's switch, the memory's write-protect setting,
// "Rec Inhibit", a drive or model that cannot write the medium.
constexpr std::uint32_t kNothingWritable =
    WRPROT_CARTRIDGE_SWITCH | WRPROT_CM_PROTECTED | WRPROT_REC_INHIBIT | WRPROT_IMPLEMENTATION | WRPROT_MODEL_UNSUPPORTED;

// Refused for a request on the whole medium: a drive fault's protection,
// a mount that met damage, a rollback point, a reason under which nothing
// is written, and for a Format a finalised disc. The other reasons
// (structures that forbid writing, a worn-out rewritable disc, a
// finalisation a kill cut) are the request's own checks.
bool RefusesMediumRequest(const MDCFS_MOUNT_INFORMATION& mi, bool format) {
  const std::uint32_t flags = mi.WriteProtectReasonFlags;
  const WriteProtectReason* reason = WriteProtectReasonOf(flags);
  const bool damaged = (flags & WRPROT_READONLY) && mi.MountStatus == kMountStatusUnreadable;
  const std::uint32_t never = kNothingWritable | (format ? WRPROT_FINALIZED : 0u);
  return (reason && reason->drive_fault) || (flags & WRPROT_ROLLBACK) || damaged || (flags & never);
}

}  // namespace

bool HandlerFrame::DoorRefuses(MDCFS_MOUNT_INFORMATION& mi, MediumRequest medium) {
  if (!ReadMountInformation(mi)) return true;
  if (mi.WriteProtectReasonFlags == 0xFFFFFFFFu) return false;  // no state published: nothing holds it
  if (medium == MediumRequest::None) return ProtectedBeyondRoom(mi.WriteProtectReasonFlags);
  return RefusesMediumRequest(mi, medium == MediumRequest::Format);
}

bool HandlerFrame::HeldFromChange() {
  MDCFS_MOUNT_INFORMATION mi{};
  return itf.Mounted() && DoorRefuses(mi, MediumRequest::None);
}

bool HandlerFrame::DoorOpen(HRESULT refusal, MediumRequest medium) {
  MDCFS_MOUNT_INFORMATION mi{};
  if (!itf.Mounted() || !DoorRefuses(mi, medium)) return true;
  TellProtection(mi.WriteProtectReasonFlags);
  Fail(refusal);
  return false;
}

bool HandlerFrame::RefusedAsProtected(HRESULT code) {
  MDCFS_MOUNT_INFORMATION mi{};
  if (!ReadMountInformation(mi) || !ProtectedBeyondRoom(mi.WriteProtectReasonFlags)) return false;
  TellProtection(mi.WriteProtectReasonFlags);
  Fail(code);
  return true;
}

void HandlerFrame::TellProtectionNow() {
  MDCFS_MOUNT_INFORMATION mi{};
  if (!protection_told_ && ReadMountInformation(mi)) TellProtection(mi.WriteProtectReasonFlags);
}

std::uint32_t HandlerFrame::FaultProtection() {
  MDCFS_MOUNT_INFORMATION mi{};
  if (!ReadMountInformation(mi) || mi.WriteProtectReasonFlags == 0xFFFFFFFFu) return 0;
  const WriteProtectReason* reason = WriteProtectReasonOf(mi.WriteProtectReasonFlags);
  return reason && reason->drive_fault ? mi.WriteProtectReasonFlags : 0;
}

void HandlerFrame::TellFaultProtectionNow() {
  if (protection_told_) return;
  if (const std::uint32_t reasons = FaultProtection()) TellProtection(reasons);
}

void HandlerFrame::NoteProtectionAtStart() { fault_protected_at_start_ = itf.Mounted() && FaultProtection() != 0; }

void HandlerFrame::TellFaultProtectionSetHere() {
  if (!fault_protected_at_start_) TellFaultProtectionNow();
}

namespace {

// The words of a store file the request met damaged after the mount: where
// (its blocks, or why it could not be taken) and the hold it set.
void TellStoreFileDamaged(const std::string& file, const char* where, std::uint32_t reason) {
  char text[600];
  std::snprintf(text, sizeof text,
                "The volume's metadata file %s could not be read (%s): the volume is held read-only "
                "(WriteProtectReason 0x%08X) from this request on and nothing was written; the files whose pairs "
                "it holds are listed with Generation and Version 4294967295, and every change is refused until a "
                "new engine mounts it with the file readable again.",
                file.c_str(), where, static_cast<unsigned>(reason));
  SendDebugStringA(1, text);
}

}  // namespace

void HandlerFrame::TellStoreDamage(const UnreadableBlocks* u) {
  StoreDamage d;
  if (!u && !TakeStoreDamage(seq, &d)) return;
  const WriteProtectReason* told = ReadOnlyReasonTold();
  const std::uint32_t reason = told ? told->code : 0xC0002F4Fu;
  if (!u) return TellStoreFileDamaged(d.file, d.why ? d.why : "it does not check", reason);
  char where[80];
  std::snprintf(where, sizeof where, "blocks %u to %u of the disc", static_cast<unsigned>(u->first),
                static_cast<unsigned>(u->first + (u->count ? u->count - 1 : 0)));
  TellStoreFileDamaged(u->file, where, reason);
}

void HandlerFrame::TellUnreadableBlocks() {
  UnreadableBlocks u;
  if (!TakeUnreadableBlocks(seq, &u)) return TellStoreDamage(nullptr);
  const unsigned last = u.first + (u.count ? u.count - 1 : 0);
  // A store file the request read after its mount: the store's words.
  if (u.after_mount && !u.file.empty()) return TellStoreDamage(&u);
  if (u.after_mount) {
    // A file's data: the request that read it fails alone.
    char data[400];
    std::snprintf(data, sizeof data,
                  "The file's data could not be read at blocks %u to %u of the disc: the request fails (HRESULT "
                  "0x%08X) and nothing was written; the volume is not held, and the other files read as before.",
                  static_cast<unsigned>(u.first), last, static_cast<unsigned>(status));
    return SendDebugStringA(1, data);
  }
  const char* what = u.what ? u.what : "a block the mount reads";
  char head[200];
  std::snprintf(head, sizeof head,
                u.unchecked ? "The mount could not take blocks %u to %u of the disc (%s): they read, but do not "
                              "check as what the volume records there; "
                            : "The mount could not read blocks %u to %u of the disc (%s): ",
                static_cast<unsigned>(u.first), last, what);
  char tail[320];
  if (status < 0)
    std::snprintf(tail, sizeof tail,
                  "the newest state could not be mounted (HRESULT 0x%08X) and nothing was written; it is shown "
                  "once the disc reads there again, and an earlier state mounts read-only through RollbackMount "
                  "or \"Rollback Mount On Error\" 1.",
                  static_cast<unsigned>(status));
  else if (const WriteProtectReason* told = ReadOnlyReasonTold())
    std::snprintf(tail, sizeof tail,
                  "the volume is mounted read-only (WriteProtectReason 0x%08X) and nothing was written; every "
                  "change is refused until a new engine mounts it with the blocks readable again.",
                  static_cast<unsigned>(told->code));
  else
    std::snprintf(tail, sizeof tail, "the volume is mounted without them, as the newest state the disc records.");
  SendDebugStringA(1, (std::string(head) + tail).c_str());
}

const WriteProtectReason* HandlerFrame::ReadOnlyReasonTold() {
  MDCFS_MOUNT_INFORMATION mi{};
  if (!itf.Mounted() || !ReadMountInformation(mi) || mi.WriteProtectReasonFlags == 0xFFFFFFFFu ||
      (mi.WriteProtectReasonFlags & WRPROT_READONLY) == 0)
    return nullptr;
  return WriteProtectReasonOf(mi.WriteProtectReasonFlags);
}

bool HandlerFrame::ReadMountInformation(MDCFS_MOUNT_INFORMATION& mi) {
  Phase(kPhaseQuery);
  RuvoCtrlVolume volume(u"");
  return volume.getVolumeMountInformation(mi) == 0;
}

void HandlerFrame::TellProtection(std::uint32_t reasons) {
  const WriteProtectReason* reason = reasons == 0xFFFFFFFFu ? nullptr : WriteProtectReasonOf(reasons);
  if (protection_told_ || !reason) return;
  protection_told_ = true;
  char text[400];
  if (reason->drive_fault)
    std::snprintf(text, sizeof text,
                  "The volume is write-protected after a drive fault until this engine ends (WriteProtectReason "
                  "0x%08X: %s): the protection stays when the fault clears; a new engine writes again.",
                  static_cast<unsigned>(reason->code), reason->meaning);
  else
    std::snprintf(text, sizeof text, "The volume is write-protected (WriteProtectReason 0x%08X: %s): the change "
                  "is not written.", static_cast<unsigned>(reason->code), reason->meaning);
  SendDebugStringA(1, text);
  if (reason->drive_fault) NoteFaultProtectionTold();
}

bool PairNotKnown(const CKelMetaData& store, DWORD failure) {
  return store.HeldUnread() && failure != kWin32Outage && failure != ERROR_NOT_ENOUGH_MEMORY;
}

bool RefreshVolumeAfterChange(HandlerFrame& f) {
  for (int ask = 0; ask < 2; ++ask) {
    const int r = RefreshVolumeInfo(f.itf);
    if (r == 0) return true;
    ReportEngineErrorThrough(&f.ops, r, __FILE__, __LINE__);
  }
  return false;
}

void StoreVersionAfterChange(HandlerFrame& f, std::uint64_t object_id, std::uint32_t generation,
                             std::uint32_t version) {
  for (int ask = 0; ask < 2; ++ask) {
    const DWORD e = f.state.MetaData.SetObjectVersion(static_cast<std::uint32_t>(object_id), generation, version);
    if (e == 0) return;
    // A store file met damaged holds the volume, and the request says so
    // in words: asking again reads nothing more.
    const bool damaged = PairNotKnown(f.state.MetaData, e);
    if (f.ops.LogMessage) {
      const std::string text = "version of object " + std::to_string(object_id) + " not stored, error " + std::to_string(e);
      f.ops.LogMessage(damaged ? kLogLevelInfo : kLogLevelError, kLogSourceKel, __FILE__, __LINE__,
                       platform::utf8_to_utf16(text).c_str());
    }
    if (damaged) return;
  }
}

HRESULT HandlerFrame::AsAnswered(HRESULT hr) { return IsOutageHr(hr) ? HResultFromWin32Code(ERROR_IO_DEVICE) : hr; }

HRESULT HandlerFrame::Finish() {
  const bool move_cut = MoveCutHere();
  if (move_cut || IsOutageHr(status)) LetGoOfACutMount();
  // A move an outage cut where the mount stays (taken back before the
  // volume's entries reached the next disc) keeps every file answered since
  // the last KelSync waiting as well: the request names them.
  if (move_cut && status < 0 && RequestMetOutage(seq)) TellAnsweredWaiting(*this);
  status = AsAnswered(status);
  itf.SetDriveCommandSequence(seq);
  SayOutageOfTheRequest(seq, status < 0);
  // A request the volume refused as write-protected says why, whatever road
  // it failed on.
  if (status == HResultFromWin32Code(ERROR_WRITE_PROTECT)) TellProtectionNow();
  TellUnreadableBlocks();
  SettleAnsweredIfHeld(*this);
  if (!none_lost_words.empty() && named_lost == 0) SendDebugStringA(1, none_lost_words.c_str());
  none_lost_words.clear();
  Phase(kPhaseEndOfRequest);
  SendEndOfRequestNotice();  // a failed notice is not the request's failure
  if (status < 0) {
    SayFailureUntold(seq, status);
    CServiceHRESULTResponse(seq, status).Send();
  }
  return status;
}

HRESULT HandlerFrame::Finish(const MadeFolders& made) {
  if (status < 0 && !made.empty()) {
    Phase(kPhaseNameSpace);
    RemoveMadeFolders(itf, made);
  }
  return Finish();
}

bool HandlerFrame::CheckVersion(const char* path, std::uint32_t generation, std::uint32_t version,
                                KELFS_OBJECT_INFO* out) {
  KELFS_OBJECT_INFO own;
  KELFS_OBJECT_INFO& info = out ? *out : own;
  std::memset(&info, 0, sizeof info);
  if (FailedEngine(CallSlot(ops.GetPathInfo, path, 0u, &info))) return false;
  std::uint32_t g = kMetaUnknown, v = kMetaUnknown;
  // A pair the damaged store cannot give is not known, as one never
  // stored: the request is served whatever pair it names.
  const DWORD e = state.MetaData.GetObjectVersion(info.ObjectID, &g, &v);
  if (e && !PairNotKnown(state.MetaData, e) && FailedWin32(e)) return false;
  if (g != kMetaUnknown && v != kMetaUnknown && (g != generation || v != version)) {
    status = kHrVersionMismatch;
    return false;
  }
  return true;
}

std::string NormalPath(const char* path) {
  std::string normal;
  for (const char* p = path ? path : ""; *p; ++p)
    if (*p != '/' || normal.empty() || normal.back() != '/') normal += *p;
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

MetaDataPlace PlaceOfPath(const char* path) {
  const std::string normal = NormalPath(path);
  const std::size_t n = std::strlen(kMetaDataFolder);
  if (normal.size() < n || strncasecmp(normal.c_str(), kMetaDataFolder, n) != 0) return MetaDataPlace::Outside;
  if (normal.size() == n) return MetaDataPlace::Folder;
  return normal[n] == '/' ? MetaDataPlace::Inside : MetaDataPlace::Outside;
}

namespace {

// Whether the path's first component is "$", the folder where the writer
// keeps its own objects (the packed session's proxy): runs of separators
// read as one.
bool InWritersFolder(const char* path) {
  const char* p = path;
  while (*p == '/') ++p;
  return p[0] == '$' && (p[1] == '\0' || p[1] == '/');
}

// Whether a component of the path is "." or "..", which the volume would
// resolve to another folder than the one the text names.
bool HasDotComponent(const char* path) {
  std::size_t at = 0;
  const std::string p(path);
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    const std::string_view c(p.data() + at, end - at);
    if (c == "." || c == "..") return true;
    at = end + 1;
  }
  return false;
}

// Whether the volume keeps a name of this one component: its UTF-16 units
// and the bytes of its identifier (one byte, then one byte a unit when each
// is at most U+00FF, else two). A component that does not convert is left
// to the engine, which refuses it in its own words.
bool NameTooLong(std::string_view component) {
  constexpr std::size_t kUnits = 127, kDotUnderscoreUnits = 129, kIdentifierBytes = 255;
  bool ok = true;
  const std::u16string units = platform::utf8_to_utf16(component, &ok);
  if (!ok) return false;
  const bool dot_underscore = component.size() > 2 && component.substr(0, 2) == "._";
  if (units.size() > (dot_underscore ? kDotUnderscoreUnits : kUnits)) return true;
  bool wide = false;
  for (char16_t u : units) wide = wide || u > 0xFF;
  return 1 + units.size() * (wide ? 2 : 1) > kIdentifierBytes;
}

}  // namespace

bool HoldsNameTooLong(std::string_view path) {
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    if (NameTooLong(path.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

bool HandlerFrame::FailedNewName(const char* path) {
  return HoldsNameTooLong(path ? path : "") && !Fail(ERROR_FILENAME_EXCED_RANGE);
}

std::size_t FolderPartOf(const char* folder, const char* path) {
  const std::string from = NormalPath(folder), to = NormalPath(path);
  const bool inside = to.size() > from.size() && strncasecmp(to.c_str(), from.c_str(), from.size()) == 0 &&
                      (from == "/" || to[from.size()] == '/');
  if (!inside) return 0;
  // The same part of `path` as written: its runs of separators count.
  std::size_t at = 0, taken = 0;
  const std::size_t wanted = from == "/" ? 0 : from.size();
  for (; path[at] && taken < wanted; ++at)
    if (path[at] != '/' || at == 0 || path[at - 1] != '/') ++taken;
  return at == 0 ? 1 : at;
}

bool HandlerFrame::FailedFolderIntoItself(const char* folder, const char* new_path) {
  if (FolderPartOf(folder, new_path) == 0) return false;
  itf.SetDriveCommandSequence(seq);
  const std::string words = std::string("The move of ") + folder + " to " + new_path +
                            " is refused: a folder cannot go into itself or into a folder below it; nothing was changed.";
  SendDebugStringA(1, words.c_str());
  Fail(ERROR_INVALID_PARAMETER);
  return true;
}

bool HandlerFrame::FailedHostPath(const char* path) {
  // Paths are absolute: a relative one would resolve from the root for some
  // slots and not for others. A "." or ".." names no entry of a folder.
  const DWORD refused = !path || path[0] != '/' ? ERROR_INVALID_NAME
                        : HasDotComponent(path) ? ERROR_INVALID_PARAMETER
                        : PlaceOfPath(path) != MetaDataPlace::Outside || InWritersFolder(path) ? ERROR_ACCESS_DENIED
                                                                                                : ERROR_SUCCESS;
  if (refused == ERROR_SUCCESS) return false;
  Fail(refused);
  return true;
}

}  // namespace kel
