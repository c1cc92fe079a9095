// The folders a request makes for its target, taken back again when the
// request fails, and the metadata folder.
#include "handler_frame.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kel {

namespace {

// The object id and type at path; false when the path names nothing (or
// the engine cannot tell).
bool ObjectAt(const FileSystemOperations& ops, const std::string& path, KELFS_OBJECT_INFO* info) {
  std::memset(info, 0, sizeof *info);
  return CallSlot(ops.GetPathInfo, path.c_str(), 0u, info) == 0;
}

// One folder of the path: made when missing, shown again when an earlier
// failed request left it hidden; either way it goes to *made.
DWORD MakeOneFolder(CKelInterface& itf, const std::string& parent, const std::string& component,
                    const std::string& built, MadeFolders* made) {
  const FileSystemOperations& ops = itf.Operations();
  KELFS_OBJECT_INFO info;
  std::memset(&info, 0, sizeof info);
  DWORD e = ReportEngineErrorThrough(&ops, CallSlot(ops.GetPathInfo, built.c_str(), 0u, &info), __FILE__, __LINE__);
  if (e == 0) {
    if (HandlerStateOf(itf).Unfinished.erase(static_cast<std::int64_t>(info.ObjectID)) != 0)
      made->push_back({built, info.ObjectID});
    return 0;
  }
  if (e != ERROR_FILE_NOT_FOUND) return e;
  e = ReportEngineErrorThrough(&ops, CallSlot(ops.CreateDirectory, parent.c_str(), component.c_str(), false),
                               __FILE__, __LINE__);
  if (e) return e;
  // A folder made but not found again cannot be taken back by its identity.
  if (!ObjectAt(ops, built, &info)) return ERROR_INTERNAL_ERROR;
  made->push_back({built, info.ObjectID});
  return 0;
}

// Whether a folder holds anything the host sees (what a failed request
// left hidden does not count). A folder that cannot be listed holds
// something as far as anyone can tell.
struct HostChildren {
  CKelInterface* itf;
  std::string folder;
  bool any = false;
};

std::int64_t NoteHostChild(const void* context, std::uint64_t, const char*, const void* record) {
  auto* seen = static_cast<HostChildren*>(const_cast<void*>(context));
  const auto* entry = static_cast<const KELFS_OBJECT_INFO*>(record);
  const std::string_view name(entry->ObjectName, strnlen(entry->ObjectName, sizeof entry->ObjectName));
  if (name.empty() || name == "." || name == "..") return 0;
  KELFS_OBJECT_INFO info;
  const std::string path = seen->folder + "/" + std::string(name);
  if (ObjectAt(seen->itf->Operations(), path, &info) &&
      HandlerStateOf(*seen->itf).Unfinished.count(static_cast<std::int64_t>(info.ObjectID)) != 0)
    return 0;
  seen->any = true;
  return 1;  // one is enough
}

bool HoldsHostObjects(CKelInterface& itf, const std::string& folder) {
  HostChildren seen{&itf, folder};
  const std::int64_t r = CallSlot(itf.Operations().ReadDirectory, static_cast<void*>(&seen), 0u,
                                  folder.c_str(), NoteHostChild);
  return seen.any || r != 0;
}

}  // namespace

DWORD MakeParentDirectories(CKelInterface& itf, const char* path, MadeFolders* made) {
  const FileSystemOperations& ops = itf.Operations();
  MadeFolders own;
  MadeFolders& out = made ? *made : own;
  out.clear();
  std::string rest(path);
  const std::size_t cut = rest.rfind('/');
  rest = cut == std::string::npos ? std::string() : rest.substr(0, cut);
  // A folder name the volume cannot keep is refused before anything is
  // looked up or made, whatever its length.
  if (HoldsNameTooLong(rest)) return ERROR_FILENAME_EXCED_RANGE;
  // An existing path has all its folders; only a hidden one is made anew.
  if (HandlerStateOf(itf).Unfinished.empty() && CallSlot(ops.GetPathInfo, path, 0u, nullptr) == 0) return 0;
  std::string built;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find('/', at);
    if (end == std::string::npos) end = rest.size();
    const std::string component = rest.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    const std::string parent = built.empty() ? std::string("/") : built;
    built += "/" + component;
    if (const DWORD e = MakeOneFolder(itf, parent, component, built, &out)) {
      RemoveMadeFolders(itf, out);
      out.clear();
      return e;
    }
  }
  return 0;
}

void RemoveMadeFolders(CKelInterface& itf, const MadeFolders& made) {
  const FileSystemOperations& ops = itf.Operations();
  for (auto f = made.rbegin(); f != made.rend(); ++f) {
    KELFS_OBJECT_INFO info;
    if (!ObjectAt(ops, f->path, &info) || info.ObjectID != f->id || info.Type != kObjectTypeFolder) continue;
    if (HoldsHostObjects(itf, f->path)) continue;
    const auto [parent, leaf] = SplitPath(f->path);
    const int err = CallSlot(ops.DeleteDirectory, parent.c_str(), leaf.c_str());
    if (err == 0 || err == KEL_ENOENT) continue;
    ReportEngineErrorThrough(&ops, err, __FILE__, __LINE__);
    HandlerStateOf(itf).Unfinished[static_cast<std::int64_t>(f->id)] = f->path;
  }
}

void RemoveLeftovers(HandlerFrame& f) {
  // The deepest first: a folder left goes once what was left in it went.
  std::multimap<std::size_t, std::pair<std::int64_t, std::string>, std::greater<>> left;
  for (const auto& [id, path] : f.state.Unfinished) left.emplace(path.size(), std::make_pair(id, path));
  f.Phase(kPhaseNameSpace);
  for (const auto& [depth, leftover] : left) {
    const auto& [id, path] = leftover;
    KELFS_OBJECT_INFO info;
    std::memset(&info, 0, sizeof info);
    const int found = CallSlot(f.ops.GetPathInfo, path.c_str(), 0u, &info);
    // Gone from its place: nothing of it is left there to remove. Another
    // object there, or a place that cannot be asked, leaves it hidden.
    if (found == KEL_ENOENT) f.state.Unfinished.erase(id);
    if (found != 0 || info.ObjectID != static_cast<std::uint64_t>(id)) continue;
    const auto [parent, leaf] = SplitPath(path);
    const bool folder = info.Type == kObjectTypeFolder;
    if (folder && HoldsHostObjects(f.itf, path)) continue;
    const int err = folder ? CallSlot(f.ops.DeleteDirectory, parent.c_str(), leaf.c_str())
                           : CallSlot(f.ops.DeleteFile, parent.c_str(), leaf.c_str());
    if (err == 0 || err == KEL_ENOENT) f.state.Unfinished.erase(id);
  }
}

// The folder is made the first time it is needed: not finding it then is
// no failure and says nothing.
DWORD MakeMetaDataFolder(const FileSystemOperations& ops) {
  const int found = CallSlot(ops.GetPathInfo, kMetaDataFolder, 0u, nullptr);
  if (found != KEL_ENOENT) return ReportEngineErrorThrough(&ops, found, __FILE__, __LINE__);
  return ReportEngineErrorThrough(&ops, CallSlot(ops.CreateDirectory, "/", kMetaDataFolder + 1, true), __FILE__,
                                  __LINE__);
}

}  // namespace kel
