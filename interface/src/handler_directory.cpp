// "ReadDirectory": one "KelDirent" per entry of a folder, with the
// generation and version the metadata files hold, and a closing one for the
// folder itself. The metadata folder stays hidden: never listed, and a
// listing of it or of anything in it is refused.
#include "handler_frame.h"

#include <climits>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>

namespace kel {

namespace {

// The object flag of what the engine keeps hidden from the host.
constexpr std::uint32_t kHiddenObject = 0x8000;

#pragma pack(push, 1)
// The element's record with one extent: the version header, then the object.
struct DirentBuffer {
  KelDirentHeader Header;
  KELFS_OBJECT_INFO Object;
};
#pragma pack(pop)
static_assert(sizeof(DirentBuffer) == 16 + 4208);

// The listing's result of a failed store lookup (a Win32 code): the engine
// answers the callback's result as its own, an engine result.
int ListingResultOf(DWORD failure) {
  if (failure == kWin32Outage) return KEL_EOUTAGE;
  return failure == ERROR_NOT_ENOUGH_MEMORY ? KEL_ENOMEM : KEL_EIO;
}

std::int64_t ListingCallback(const void* context, std::uint64_t user, const char* path,
                             const void* record) {
  return OnDirectoryEntry(static_cast<CKelInterface*>(const_cast<void*>(context)), user, path,
                          static_cast<const KELFS_OBJECT_INFO*>(record));
}

}  // namespace

std::int64_t OnDirectoryEntry(CKelInterface* itf, std::uint64_t user, const char* folder,
                              const KELFS_OBJECT_INFO* entry) {
  const char* name = entry->ObjectName;
  const std::size_t name_length = strnlen(name, sizeof entry->ObjectName);
  if ((name_length == 1 && name[0] == '.') || (name_length == 2 && name[0] == '.' && name[1] == '.'))
    return 0;
  const FileSystemOperations& ops = itf->Operations();

  DirentBuffer small;
  std::memset(&small, 0, sizeof small);
  // The engine's record lives on its stack and is only read here.
  std::memcpy(&small.Object, entry, sizeof small.Object);
  std::string path(folder);
  if (name_length) {
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name, name_length);
    // The metadata folder is never listed. (The closing entry always goes:
    // a listing without it never ends for the host.)
    if (PlaceOfPath(path.c_str()) != MetaDataPlace::Outside) return 0;
    const int r = CallSlot(ops.GetPathInfo, path.c_str(), 1u, &small.Object);
    // An entry that left the folder since the engine read it (a file the
    // packed session's end removed on the writer's thread) is not listed.
    if (r == KEL_ENOENT) return 0;
    if (r != 0) return r;
    // Nor is what the volume keeps hidden from the host (a parity stream),
    // nor what a failed archive or a lost packed file left behind.
    if ((small.Object.Flags & kHiddenObject) != 0) return 0;
    if (HandlerStateOf(*itf).Unfinished.count(static_cast<std::int64_t>(small.Object.ObjectID))) return 0;
  }

  small.Header.Generation = kMetaUnknown;
  small.Header.Version = kMetaUnknown;
  if (small.Object.Type == 2) {
    CKelMetaData& store = HandlerStateOf(*itf).MetaData;
    const DWORD e = store.GetObjectVersion(small.Object.ObjectID, &small.Header.Generation, &small.Header.Version);
    if (e && !PairNotKnown(store, e)) return ListingResultOf(e);
  }

  const std::uint32_t n = small.Object.SpaceEntries.Count;
  if (n <= 1) {
    CServiceDirentResponse answer(user, n, &small.Header, &small.Object);
    return answer.Send();
  }
  // Room for all n extents behind the record.
  const std::size_t bytes = (static_cast<std::size_t>(n) + 176) * 24;
  std::unique_ptr<std::uint8_t[]> big(new (std::nothrow) std::uint8_t[bytes]);
  if (!big) return ERROR_NOT_ENOUGH_MEMORY;
  std::memset(big.get(), 0, bytes);
  auto* header = reinterpret_cast<KelDirentHeader*>(big.get());
  auto* object = reinterpret_cast<KELFS_OBJECT_INFO*>(big.get() + sizeof(KelDirentHeader));
  *header = small.Header;
  std::memcpy(object, &small.Object, sizeof small.Object);
  const int r = CallSlot(ops.GetPathInfo, path.c_str(), n, object);
  if (r != 0) return r;
  CServiceDirentResponse answer(user, n, header, object);
  return answer.Send();
}

HRESULT OnReadDirectory(CKelInterface& itf, std::uint64_t seq, const char* name) {
  HandlerFrame f(itf, seq);
  // The metadata folder, itself or anything in it, is refused (access
  // denied) before anything is mounted or read, and so is a relative path:
  // one answer whatever the volume holds.
  if (f.FailedHostPath(name)) return f.Finish();
  if (!f.MountOnDemand()) return f.Finish();
  f.Phase(kPhaseQuery);
  // The entries leave in few writes; all of them have left before the
  // request's end.
  ResponseBatch batch;
  if (f.FailedEngine(CallSlot(f.ops.ReadDirectory, static_cast<void*>(&itf), seq, name, ListingCallback))) {
    batch.Close();
    return f.Finish();
  }
  // A store file the listing met damaged is said before the listing ends.
  f.TellUnreadableBlocks();
  SettleAnsweredIfHeld(f);
  KELFS_OBJECT_INFO closing;
  std::memset(&closing, 0, sizeof closing);
  const std::int64_t r = OnDirectoryEntry(&itf, seq, name, &closing);
  const DWORD written = batch.Close();
  // A listing that failed answers so; else a batch of entries that failed
  // to go does.
  if (r > 0) f.Fail(r <= UINT32_MAX ? static_cast<DWORD>(r) : ERROR_INTERNAL_ERROR);
  else f.FailedWin32(written);
  return f.Finish();
}

}  // namespace kel
