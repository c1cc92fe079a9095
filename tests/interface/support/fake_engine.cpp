/*
 * Runs an in-memory volume behind a table of slot functions that share one global engine object.
 * Apart from logging and the medium type query, a slot first goes through enter, which records the
 * call, runs the test's hook and may answer an injected failure before the slot acts. Nodes are
 * keyed by normalised path while each folder also lists its children's names, so creating, moving
 * and removing must update both. Handles are object ids in pointer form. Reset has to run before
 * the volume is used, because it creates the root on which adding nodes depends.
 */
#include "fake_engine.h"

#include "kel/mdcfs.h"
#include "kel/scsi.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace fakeengine {

namespace {

FakeEngine g_engine;

// ENOTEMPTY is 66 in the BSD and macOS numbering but 39 on Linux, so the host's errno.h is no
// general substitute for these constants.
constexpr int kENOENT = 2;
constexpr int kE2BIG = 7;
constexpr int kEEXIST = 17;
constexpr int kENOTDIR = 20;
constexpr int kEISDIR = 21;
constexpr int kEINVAL = 22;
constexpr int kENOTEMPTY = 66;

// Normalising removes the doubled slash of a root folder: "/" and "a" join as "//a" and come out
// as "/a".
std::string join(const char* folder, const char* name) {
  return FakeEngine::normalise(std::string(folder ? folder : "") + "/" + (name ? name : ""));
}

// Expects a normalised path: "/a/b" gives "/a" and "/a" gives "/". The root is its own parent;
// without the special case the result would be an empty string, which is no key in the map.
std::string parentOf(const std::string& normal) {
  const std::size_t p = normal.rfind('/');
  return p == 0 ? "/" : normal.substr(0, p);
}

std::string leafOf(const std::string& normal) { return normal.substr(normal.rfind('/') + 1); }

// Since the handle carries the id and not an address, it still resolves after a rename has moved
// the node to another key, and stops resolving once the node is removed.
void* handleOf(const Node& n) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(n.id)); }

// The object record as GetInfo fills it: every field, the full extent count
// and exactly max extent entries when max is not 0 (the rest of the caller's
// record is not touched).
void fill(const std::string& normal, const Node& n, unsigned max, PKELFS_OBJECT_INFO info) {
  const std::string leaf = normal == "/" ? "" : leafOf(normal);
  std::memset(info->ObjectName, 0, sizeof info->ObjectName);
  std::strncpy(info->ObjectName, leaf.c_str(), sizeof info->ObjectName);
  info->Flags = n.flags;
  info->ObjectID = n.id;
  info->Mode = n.mode;
  info->Links = n.folder ? 2 : 1;
  info->Size = n.size;
  info->Type = n.folder ? 1 : 2;
  info->CreationTime = KELFS_TIME{1700000000, 1, 0};
  info->ModificationTime = KELFS_TIME{1700000100, 2, 0};
  info->AccessTime = KELFS_TIME{1700000200, 3, 0};
  info->IOSize = 0x10000;
  // With max 3 and one extent, Count is 1 and entries 1 and 2 are zeroed. With max 1 and three
  // extents, Count is 3 and one entry is written, which tells the caller that more exist. With max
  // 0 even Count keeps its old value.
  if (max) {
    info->SpaceEntries.Count = static_cast<std::uint32_t>(n.extents.size());
    for (unsigned i = 0; i < max; ++i) {
      KELFS_SPACE_ENTRY& e = info->SpaceEntries.Entries[i];
      if (i < n.extents.size()) e = KELFS_SPACE_ENTRY{n.extents[i].block, n.extents[i].blocks, 0};
      else e = KELFS_SPACE_ENTRY{0, 0, 0};
    }
  }
}

// ---- slots ----

int LogMessage(unsigned, int, const char*, int, const WCHAR* text) {
  // A null text is stored as an empty string, so the list has one entry per message.
  g_engine.logs.push_back(text ? std::u16string(text) : std::u16string());
  return 0;
}

int MountDefault() {
  if (int r = g_engine.enter(kSlotMountDefault, "MountDefault()")) return r;
  g_engine.mounted = true;
  g_engine.mounted_at_rollback = false;
  return 0;
}

int Unmount(bool force) {
  if (int r = g_engine.enter(kSlotUnmount, force ? "Unmount(1)" : "Unmount(0)")) return r;
  g_engine.mounted = false;
  return 0;
}

int Format(bool backtrack, bool keep) {
  char text[40];
  std::snprintf(text, sizeof text, "Format(%d,%d)", backtrack, keep);
  if (int r = g_engine.enter(kSlotFormat, text)) return r;
  // The root keeps its id across the wipe, so a handle to it stays valid. next_id is not rewound
  // either, so the ids of wiped nodes are not handed out again.
  const std::uint32_t root = g_engine.nodes["/"].id;
  g_engine.nodes.clear();
  Node fresh;
  fresh.folder = true;
  fresh.id = root;
  g_engine.nodes["/"] = fresh;
  return 0;
}

int FsInfo(PKELFS_VOLUME_INFO info) {
  if (int r = g_engine.enter(kSlotFsInfo, "FsInfo()")) return r;
  if (!g_engine.mounted) return kENOENT;  // no root to ask
  std::memset(info, 0, sizeof *info);
  *info = g_engine.volume;
  info->ParityRatio = 0;
  return 0;
}

int Flush(bool full) { return g_engine.enter(kSlotFlush, full ? "Flush(1)" : "Flush(0)"); }

int Fsctl(unsigned code, void* buffer) {
  char text[40];
  std::snprintf(text, sizeof text, "Fsctl(0x%08X)", code);
  if (int r = g_engine.enter(kSlotFsctl, text)) return r;
  const auto answer = g_engine.fsctl_answers.find(code);
  // The stored record is copied whole, as the call carries no length, so a test's record must fit
  // the buffer its caller passes for that code. A code without a record still answers success.
  if (answer != g_engine.fsctl_answers.end() && buffer)
    std::memcpy(buffer, answer->second.data(), answer->second.size());
  return 0;
}

int GetPathInfo(const char* path, unsigned max, PKELFS_OBJECT_INFO info) {
  const std::string normal = FakeEngine::normalise(path ? path : "");
  const std::string text = "GetPathInfo(" + std::string(path ? path : "") + "," + std::to_string(max) +
                           (info ? ")" : ",null)");
  if (int r = g_engine.enter(kSlotGetPathInfo, text, normal)) return r;
  if (!g_engine.mounted) return kENOENT;
  const Node* n = g_engine.find(normal);
  if (!n) return kENOENT;
  // Without a record to fill, the call serves as a plain existence check.
  if (info) fill(normal, *n, max, info);
  return 0;
}

int CreateFile(const char* folder, const char* name, std::size_t name_size, char* name_out,
               void** handle) {
  const std::string normal = join(folder, name);
  if (int r = g_engine.enter(kSlotCreateFile, "CreateFile(" + std::string(folder) + "," + name + ")",
                             normal))
    return r;
  if (!g_engine.mounted) return kENOENT;
  // The parent is checked here because addFile would otherwise create missing folders and hide the
  // error.
  Node* parent = g_engine.find(folder);
  if (!parent) return kENOENT;
  if (!parent->folder) return kENOTDIR;
  Node* n = g_engine.find(normal);
  // An existing file is opened with its contents and id intact; only a new one takes the next id.
  if (!n) {
    g_engine.addFile(normal, g_engine.next_id++);
    n = g_engine.find(normal);
  } else if (n->folder) {
    return kEISDIR;
  }
  // name_out is filled only when a handle is also wanted, and gets the name as requested, not the
  // spelling stored in the tree.
  if (handle) {
    if (name_out && name_size) {
      std::strncpy(name_out, name, name_size);
    }
    *handle = handleOf(*n);
  }
  g_engine.last_created = normal;
  return 0;
}

int OpenFile(const char* path, int mode, void** handle) {
  const std::string normal = FakeEngine::normalise(path ? path : "");
  if (int r = g_engine.enter(kSlotOpenFile,
                             "OpenFile(" + std::string(path ? path : "") + "," + std::to_string(mode) + ")",
                             normal))
    return r;
  if (!g_engine.mounted) return kENOENT;
  const Node* n = g_engine.find(normal);
  if (!n) return kENOENT;
  *handle = handleOf(*n);
  return 0;
}

int CloseFile(void* handle, bool dummy) {
  // The path is looked up from the handle so that failPath also works for closing. Open handles
  // are not counted: closing succeeds as long as the object exists.
  if (int r = g_engine.enter(kSlotCloseFile, dummy ? "CloseFile(1)" : "CloseFile(0)",
                             g_engine.pathOf(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)))))
    return r;
  return g_engine.byHandle(handle) ? 0 : kEINVAL;
}

int FileIoctl(void*, unsigned code, void*) {
  char text[40];
  std::snprintf(text, sizeof text, "FileIoctl(0x%08X)", code);
  // Neither the handle nor the buffer is looked at, and no path is passed, so only failNext can
  // make this slot fail.
  return g_engine.enter(kSlotFileIoctl, text);
}

int GetInfo(void* handle, unsigned max, PKELFS_OBJECT_INFO info) {
  // No path is given to enter here, so a failure set with failPath does not reach this slot;
  // failNext does.
  if (int r = g_engine.enter(kSlotGetInfo, "GetInfo(" + std::to_string(max) + ")")) return r;
  Node* n = g_engine.byHandle(handle);
  if (!n) return kEINVAL;
  fill(g_engine.pathOf(n->id), *n, max, info);
  return 0;
}

int ReadData(void* handle, void* buffer, std::uint64_t offset, unsigned length, int* done) {
  // The node is resolved before enter because its path selects the injected failure. An unknown
  // handle gives an empty path, which enter ignores, and is answered with kEINVAL afterwards.
  Node* n = g_engine.byHandle(handle);
  const std::string path = n ? g_engine.pathOf(n->id) : "";
  if (int r = g_engine.enter(kSlotReadData,
                             "ReadData(" + std::to_string(offset) + "," + std::to_string(length) + ")", path))
    return r;
  if (!n) return kEINVAL;
  if (n->folder) return kEISDIR;
  std::uint64_t got = 0;
  // The offset is tested first because the subtraction would wrap past the end. With 10 bytes
  // held, offset 8 and length 4 yield 2 bytes, and offset 10 yields 0 with success. The limit is
  // the bytes held, not the size field, so a file added with a size but no data reads as empty.
  if (offset < n->data.size()) got = std::min<std::uint64_t>(length, n->data.size() - offset);
  if (got) std::memcpy(buffer, n->data.data() + offset, got);
  *done = static_cast<int>(got);
  return 0;
}

int WriteData(void* handle, const void* buffer, std::uint64_t offset, unsigned length, int* done) {
  Node* n = g_engine.byHandle(handle);
  const std::string path = n ? g_engine.pathOf(n->id) : "";
  if (int r = g_engine.enter(kSlotWriteData,
                             "WriteData(" + std::to_string(offset) + "," + std::to_string(length) + ")", path))
    return r;
  if (!n) return kEINVAL;
  // A gap before the offset is filled with zeros: 2 bytes written at offset 6 of a 4-byte file
  // make 8 bytes, with bytes 4 and 5 zero. The size then follows the bytes held, replacing a size
  // declared without data. The extents stay as they were.
  if (n->data.size() < offset + length) n->data.resize(offset + length);
  std::memcpy(n->data.data() + offset, buffer, length);
  n->size = n->data.size();
  *done = static_cast<int>(length);
  return 0;
}

int SetAttributes(void* handle, int mode) {
  if (int r = g_engine.enter(kSlotSetAttributes, "SetAttributes(" + std::to_string(mode) + ")")) return r;
  Node* n = g_engine.byHandle(handle);
  if (!n) return kEINVAL;
  // Only the low 16 bits are kept, so 0x181A4 is stored as 0x81A4.
  n->mode = static_cast<std::uint32_t>(mode) & 0xFFFF;
  return 0;
}

int SetFileTimes(void* handle, const timespec*, const timespec*, const timespec*) {
  if (int r = g_engine.enter(kSlotSetFileTimes, "SetFileTimes()")) return r;
  return g_engine.byHandle(handle) ? 0 : kEINVAL;
}

int SetFileSize(void* handle, std::uint64_t size) {
  if (int r = g_engine.enter(kSlotSetFileSize, "SetFileSize(" + std::to_string(size) + ")")) return r;
  Node* n = g_engine.byHandle(handle);
  if (!n) return kEINVAL;
  n->size = size;
  // The bytes follow the new size, so growth reads back as zeros and a cut loses the tail. The
  // extents are not adjusted.
  n->data.resize(size);
  return 0;
}

// Shared by both rename slots, which differ only in the slot number and recorded name; files and
// folders are accepted by either. Path failures are matched against the source, not the
// destination.
int MoveNode(int slot, const char* name, const char* of, const char* on, const char* nf, const char* nn) {
  const std::string from = join(of, on);
  const std::string to = join(nf, nn);
  if (int r = g_engine.enter(slot,
                             std::string(name) + "(" + of + "," + on + "," + nf + "," + nn + ")", from))
    return r;
  if (!g_engine.mounted) return kENOENT;
  if (!g_engine.find(from) || from == "/") return kENOENT;
  Node* dest = g_engine.find(nf);
  if (!dest) return kENOENT;
  if (!dest->folder) return kENOTDIR;
  if (g_engine.find(to)) return kEEXIST;
  // The added slash limits the test to real descendants: "/a" may become "/ab" but not "/a/b",
  // which would cut the subtree off from the root.
  if (to.compare(0, from.size() + 1, from + "/") == 0) return kEINVAL;  // into itself
  // Move the node and everything below it.
  std::vector<std::pair<std::string, Node>> moved;
  // The nodes are taken out first and put back after the loop, so the walk cannot meet keys it has
  // just renamed. Moving "/a" to "/b" turns "/a/x" into "/b" plus the suffix "/x".
  for (auto it = g_engine.nodes.begin(); it != g_engine.nodes.end();) {
    if (it->first == from || it->first.compare(0, from.size() + 1, from + "/") == 0) {
      moved.emplace_back(to + it->first.substr(from.size()), std::move(it->second));
      it = g_engine.nodes.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, n] : moved) g_engine.nodes[p] = std::move(n);
  // Child lists hold bare names, so those inside the moved subtree stay right and only the two
  // parents' lists need changing.
  auto& old_children = g_engine.nodes[parentOf(from)].children;
  old_children.erase(std::find(old_children.begin(), old_children.end(), leafOf(from)));
  g_engine.nodes[parentOf(to)].children.push_back(leafOf(to));
  return 0;
}

int Rename(const char* of, const char* on, const char* nf, const char* nn) {
  return MoveNode(kSlotRename, "Rename", of, on, nf, nn);
}
int RenameDir(const char* of, const char* on, const char* nf, const char* nn) {
  return MoveNode(kSlotRenameDir, "RenameDir", of, on, nf, nn);
}

int RemoveNode(int slot, const char* name, const char* folder, const char* leaf, bool want_folder) {
  const std::string normal = join(folder, leaf);
  if (int r = g_engine.enter(slot, std::string(name) + "(" + folder + "," + leaf + ")", normal)) return r;
  if (!g_engine.mounted) return kENOENT;
  Node* n = g_engine.find(normal);
  if (!n || normal == "/") return kENOENT;
  if (want_folder && !n->folder) return kENOTDIR;
  if (!want_folder && n->folder) return kEISDIR;
  // Refusing a folder with children keeps the map free of nodes whose parent is gone.
  if (n->folder && !n->children.empty()) return kENOTEMPTY;
  g_engine.nodes.erase(normal);
  auto& children = g_engine.nodes[parentOf(normal)].children;
  children.erase(std::find(children.begin(), children.end(), leafOf(normal)));
  return 0;
}

int DeleteFile(const char* folder, const char* name) {
  return RemoveNode(kSlotDeleteFile, "DeleteFile", folder, name, false);
}
int DeleteDirectory(const char* folder, const char* name) {
  return RemoveNode(kSlotDeleteDirectory, "DeleteDirectory", folder, name, true);
}

int CreateDirectory(const char* folder, const char* name, bool hidden) {
  const std::string normal = join(folder, name);
  if (int r = g_engine.enter(kSlotCreateDirectory,
                             "CreateDirectory(" + std::string(folder) + "," + name + "," +
                                 (hidden ? "1" : "0") + ")",
                             normal))
    return r;
  if (!g_engine.mounted) return kENOENT;
  // addFolder builds missing parents and silently accepts an existing path, so these errors have
  // to be found before it is called.
  Node* parent = g_engine.find(folder);
  if (!parent) return kENOENT;
  if (!parent->folder) return kENOTDIR;
  if (g_engine.find(normal)) return kEEXIST;
  g_engine.addFolder(normal, g_engine.next_id++);
  g_engine.find(normal)->hidden = hidden;
  return 0;
}

std::int64_t ReadDirectory(void* context, std::uint64_t user, const char* path,
                           pfnReadDirectoryCallback callback) {
  const std::string normal = FakeEngine::normalise(path ? path : "");
  if (int r = g_engine.enter(kSlotReadDirectory, "ReadDirectory(" + std::string(path ? path : "") + ")",
                             normal))
    return r;
  if (!g_engine.mounted) return kENOENT;
  const Node* n = g_engine.find(normal);
  if (!n) return kENOENT;
  if (!n->folder) return kENOTDIR;
  // The entries are copied out before the first callback, so a callback may delete or add objects
  // without disturbing the listing under way.
  struct Entry {
    std::string name;
    std::uint32_t id;
    bool folder;
  };
  std::vector<Entry> entries;
  if (g_engine.list_dots) {
    entries.push_back({".", n->id, true});
    // For the root, ".." carries the root's own id, since its parent path is again "/".
    entries.push_back({"..", g_engine.nodes[parentOf(normal)].id, true});
  }
  for (const std::string& c : n->children) {
    const Node* child = g_engine.find(normal == "/" ? "/" + c : normal + "/" + c);
    entries.push_back({c, child->id, child->folder});
  }
  for (const Entry& e : entries) {
    // The entries ahead of an overlong name have already been delivered when this error is
    // returned.
    if (e.name.size() > 4095) return kE2BIG;
    KELFS_OBJECT_INFO record;
    std::memset(&record, 0, sizeof record);
    record.ObjectID = e.id;
    record.Type = e.folder ? 1 : 2;
    // The copy brings no terminator; the zeroed record supplies it. Apart from name, id and type,
    // the fields stay zero.
    std::memcpy(record.ObjectName, e.name.data(), e.name.size());
    const std::int64_t r = callback(context, user, path, &record);
    // The record was the engine's: scribble over it, as its stack would be.
    std::memset(&record, 0xA5, sizeof record);
    // A nonzero callback result stops the listing and is handed back unchanged.
    if (r != 0) return r;
  }
  return 0;
}

int MountRollback(unsigned slot, unsigned fe, unsigned fsd) {
  char text[64];
  std::snprintf(text, sizeof text, "MountRollback(%u,%u,%u)", slot, fe, fsd);
  if (int r = g_engine.enter(kSlotMountRollback, text)) return r;
  // The arguments are only recorded and the tree stays as it is; a test that wants the older
  // state's files has to place them from on_enter.
  g_engine.mounted = true;
  g_engine.mounted_at_rollback = true;
  return 0;
}

// This query is not recorded and cannot be made to fail.
int GetMediumType() { return g_engine.medium_type; }

// The entries are matched to the table's members by position. Some neighbours in kind, such as
// Rename and RenameDir or DeleteFile and DeleteDirectory, have the same signature, so swapping
// them would still compile.
const FileSystemOperations kOperations = {
    LogMessage,    MountDefault, Unmount,       Format,       FsInfo,        Flush,
    Fsctl,         GetPathInfo,  CreateFile,    OpenFile,     CloseFile,     FileIoctl,
    GetInfo,       ReadData,     WriteData,     SetAttributes, SetFileTimes, SetFileSize,
    Rename,        DeleteFile,   CreateDirectory, RenameDir,  DeleteDirectory, ReadDirectory,
    MountRollback, GetMediumType,
};

}  // namespace

// ---- FakeEngine ----

bool FakeEngine::NoCaseLess::operator()(const std::string& a, const std::string& b) const {
  // "/Docs" and "/docs" count as one key, and the spelling that was inserted first remains. The
  // casts are needed because tolower is undefined for negative char values.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// "a//b/" becomes "/a/b", while "" and "//" become "/". The parts "." and ".." are kept as
// ordinary names.
std::string FakeEngine::normalise(const std::string& path) {
  std::string out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) out += "/" + path.substr(at, end - at);
    at = end + 1;
  }
  return out.empty() ? "/" : out;
}

void FakeEngine::reset() {
  on_enter = nullptr;
  mounted = false;
  mounted_at_rollback = false;
  volume = KELFS_VOLUME_INFO{};
  medium_type = 0xE1;
  list_dots = true;
  fsctl_answers.clear();
  // A volume with room unless a test says otherwise: a failed write is
  // answered disc full when the size record shows no free block.
  MDCFS_STATFS_SIZEINFO size{};
  size.BlockSize = 2048;
  size.TotalBlocks = 1000;
  size.FreeBlocks = 1000;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&size);
  // Answers are held as raw bytes so that Fsctl can copy out a record of any type.
  fsctl_answers[kel::kFsctlGetStatfsSizeInfo].assign(bytes, bytes + sizeof size);
  // The write policy of a volume with parity on E1h media: the interface's
  // own defaults.
  const MDCFS_WRITE_POLICY_INFORMATION policy{0, 66048, 512, 524288, 524288, 128, 32768, 0};
  const auto* policy_bytes = reinterpret_cast<const std::uint8_t*>(&policy);
  fsctl_answers[kel::kFsctlGetWritePolicyInformation].assign(policy_bytes, policy_bytes + sizeof policy);
  // Generated ids start here, which leaves lower numbers for ids that a test picks itself; the
  // root takes 1.
  next_id = 1000;
  last_created.clear();
  calls.clear();
  logs.clear();
  nodes.clear();
  // Injected failures left unused would otherwise hit the next test.
  next_.clear();
  by_path_.clear();
  Node root;
  root.folder = true;
  root.id = 1;
  nodes["/"] = root;
}

void FakeEngine::addFolder(const std::string& path, std::uint32_t id) {
  const std::string normal = normalise(path);
  if (nodes.count(normal)) return;
  const std::string parent = parentOf(normal);
  // Missing parents are made first, and the recursion ends at the root, which must exist. After a
  // reset, adding "/x/y/z" with id 5 gives "/x" id 1000, "/x/y" id 1001 and the last folder id 5.
  if (!nodes.count(parent)) addFolder(parent);
  Node n;
  n.folder = true;
  n.id = id ? id : next_id++;
  nodes[normal] = n;
  nodes[parent].children.push_back(leafOf(normal));
}

void FakeEngine::addFile(const std::string& path, std::uint32_t id, std::uint64_t size,
                         std::vector<Extent> extents, std::vector<std::uint8_t> data) {
  const std::string normal = normalise(path);
  const std::string parent = parentOf(normal);
  if (!nodes.count(parent)) addFolder(parent);
  Node n;
  n.id = id;
  // The length of the data, when there is some, overrides the size passed in.
  n.size = data.empty() ? size : data.size();
  n.extents = std::move(extents);
  n.data = std::move(data);
  // Replacing a file must not list its name twice, and this test has to come before the assignment
  // below, which creates the key.
  if (!nodes.count(normal)) nodes[parent].children.push_back(leafOf(normal));
  nodes[normal] = std::move(n);
}

Node* FakeEngine::find(const std::string& path) {
  auto it = nodes.find(normalise(path));
  return it == nodes.end() ? nullptr : &it->second;
}

// Ids are expected to be unique, as the search stops at the first match in key order. The empty
// result for an unknown id makes enter skip the path failures.
std::string FakeEngine::pathOf(std::uint32_t id) const {
  for (const auto& [p, n] : nodes)
    if (n.id == id) return p;
  return "";
}

Node* FakeEngine::byHandle(void* handle) {
  const auto id = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
  for (auto& [p, n] : nodes)
    if (n.id == id) return &n;
  return nullptr;
}

void FakeEngine::failNext(int slot, int result, int times) {
  // Results queue up behind earlier ones, and 0 is a valid entry: queueing 0 twice and then 5 lets
  // two calls pass and fails the third.
  for (int i = 0; i < times; ++i) next_[slot].push_back(result);
}

void FakeEngine::failPath(int slot, const std::string& path, int result) {
  // Unlike the node map, this key respects case, so the path must be spelled as the slot will pass
  // it.
  by_path_[{slot, normalise(path)}] = result;
}

int FakeEngine::enter(int slot, const std::string& text, const std::string& path) {
  const kel::DriveCommandContext ctx = kel::CurrentDriveCommandContext();
  // The call is recorded before its result is chosen, so failed calls appear in the list too.
  calls.push_back(Call{slot, text, ctx.SequenceNumber, ctx.Phase});
  // The hook runs before the queues are searched, so it can still inject a failure for the very
  // call being entered.
  if (on_enter) on_enter(slot);
  auto q = next_.find(slot);
  if (q != next_.end() && !q->second.empty()) {
    // A queued result is used once and wins over a path failure, which stays in force until reset.
    const int r = q->second.front();
    q->second.pop_front();
    return r;
  }
  if (!path.empty()) {
    auto p = by_path_.find({slot, path});
    if (p != by_path_.end()) return p->second;
  }
  return 0;
}

std::vector<std::string> FakeEngine::texts(int slot) const {
  std::vector<std::string> out;
  for (const Call& c : calls)
    if (slot < 0 || c.slot == slot) out.push_back(c.text);
  return out;
}

std::vector<Call> FakeEngine::callsOf(int slot) const {
  std::vector<Call> out;
  for (const Call& c : calls)
    if (c.slot == slot) out.push_back(c);
  return out;
}

FakeEngine& engine() { return g_engine; }
const FileSystemOperations& operations() { return kOperations; }

}  // namespace fakeengine
