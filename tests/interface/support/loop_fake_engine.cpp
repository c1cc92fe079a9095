/*
 * Supplies an operation table whose functions record their calls in one global FakeEngine and
 * return the results a test has set there. With file_store set, the file functions work on an
 * in-memory map of files and open handles; packed_store adds the keeping of deleted files' blocks
 * and the rebuilding of files from them. A test calls reset(), sets fields of engine(), hands
 * fakeOperations() to the code it runs and then reads the logs. The logs are written under the
 * engine's mutex, as calls may come from more than one thread. The helpers at the end collect
 * output from streams and descriptors.
 */
#include "loop_fake_engine.h"

#include "platform/codepage.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace looptest {

namespace {
FakeEngine g_engine;

// Takes the lock itself, so a function that already holds it must add to calls directly or it
// would block on its own lock.
void note(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  g_engine.calls.push_back(line);
}

int LogMessage(unsigned level, int, const char* function, int, const WCHAR* text) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  g_engine.calls.push_back("LogMessage");
  g_engine.log_levels.push_back(level);
  // A null function or text is stored as an empty string, which keeps the three lists equally
  // long: entry i of each belongs to the same message.
  g_engine.log_functions.push_back(function ? function : "");
  g_engine.log_texts.push_back(text ? std::u16string(text) : std::u16string());
  return 0;
}
int MountDefault() { note("MountDefault"); return 0; }
int Unmount(bool force) {
  note(force ? "Unmount(true)" : "Unmount(false)");
  // Kept from the moment of the unmount, so that a test can look at the drive command context that
  // was current then.
  g_engine.unmount_context = kel::CurrentDriveCommandContext();
  return g_engine.unmount_result;
}
int Format(bool, bool) { note("Format"); return 0; }
int FsInfo(PKELFS_VOLUME_INFO info) {
  // note() has to finish with the lock before it is taken below. Without fill_volume the caller's
  // structure stays untouched and the result is still 0.
  note("FsInfo");
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (g_engine.fill_volume && info) *info = g_engine.volume;
  return 0;
}
int Flush(bool) { note("Flush"); return 0; }
int Rebuild(const void* data);

int Fsctl(unsigned code, void* data) {
  // Called before the lock is taken, so a hook may itself use functions that lock the engine, such
  // as callsSnapshot().
  if (g_engine.fsctl_hook) g_engine.fsctl_hook(code);
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (g_engine.packed_store && code == 0x20007001) g_engine.privileged_open.clear();
  // The rebuild runs only when no result is preset for its code; a preset one takes the ordinary
  // path below and changes no file. The 36 bytes recorded are the record's 24-byte head and one
  // 12-byte entry.
  if (g_engine.packed_store && code == 0x80247061 && data && !g_engine.fsctl_results.count(code)) {
    g_engine.calls.push_back("Fsctl(0x80247061)");
    g_engine.fsctl_codes.push_back(code);
    g_engine.fsctl_in.emplace_back(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + 36);
    return Rebuild(data);
  }
  char text[32];
  std::snprintf(text, sizeof text, "Fsctl(0x%08X)", code);
  g_engine.calls.push_back(text);
  g_engine.fsctl_codes.push_back(code);
  std::vector<std::uint8_t> in;
  // The top bit of the code marks input, and bits 16 to 28 hold its length: 0xC0107016 gives 0x10,
  // so 16 bytes are recorded. They are copied before any output overwrites the same buffer.
  if ((code & 0x80000000u) && data) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    in.assign(bytes, bytes + ((code >> 16) & 0x1FFF));
  }
  g_engine.fsctl_in.push_back(in);
  // Queued outputs are used up first, one for each call, and then the fixed output for the code
  // applies. The copy has no length of its own to check, so a test must not set more bytes than
  // the caller's buffer holds.
  auto next_out = g_engine.fsctl_out_next.find(code);
  if (next_out != g_engine.fsctl_out_next.end() && !next_out->second.empty()) {
    if (data) std::memcpy(data, next_out->second.front().data(), next_out->second.front().size());
    next_out->second.pop_front();
  } else {
    auto out = g_engine.fsctl_out.find(code);
    if (out != g_engine.fsctl_out.end() && data)
      std::memcpy(data, out->second.data(), out->second.size());
  }
  // The packed store's writes move the next writable block.
  if (g_engine.packed_store && code == 0xC0107016 && data) {
    auto* nwa = static_cast<std::uint8_t*>(data) + 8;
    std::uint32_t v;
    std::memcpy(&v, nwa, 4);
    // The value is only raised, never lowered: an output of 500 with blocks allocated up to 640
    // becomes 640.
    v = std::max(v, g_engine.allocated_end);
    std::memcpy(nwa, &v, 4);
  }
  // Results follow the same order as outputs: the queue, then the fixed value, then 0. Output has
  // been copied by now even if the result is a failure.
  auto next = g_engine.fsctl_results_next.find(code);
  if (next != g_engine.fsctl_results_next.end() && !next->second.empty()) {
    const int r = next->second.front();
    next->second.pop_front();
    return r;
  }
  auto r = g_engine.fsctl_results.find(code);
  return r == g_engine.fsctl_results.end() ? 0 : r->second;
}
int GetPathInfo(const char* path, unsigned max_extents, PKELFS_OBJECT_INFO info) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  g_engine.calls.push_back("GetPathInfo");
  g_engine.getpathinfo_paths.push_back(path ? path : "");
  g_engine.getpathinfo_extents.push_back(max_extents);
  // A preset failure wins over the store. Without the store the preset value is the whole answer
  // and info is not filled.
  if (!g_engine.file_store || g_engine.getpathinfo_result) return g_engine.getpathinfo_result;
  auto f = g_engine.files.find(path ? path : "");
  if (f == g_engine.files.end()) return 2;
  if (info) {
    info->Size = f->second.data.size();
    info->ObjectID = f->second.id;
    info->Mode = static_cast<std::uint32_t>(f->second.mode);
    info->Type = 2;
  }
  return 0;
}
// The file store's slots (the engine lock is held by the caller).
namespace store {
// Looks up the result a test has set for a slot by name. Callers ask before they touch the store,
// so a preset failure leaves the files unchanged, while 0 means to carry on.
int result(const char* slot, int fallback = 0) {
  auto r = g_engine.slot_results.find(slot);
  return r == g_engine.slot_results.end() ? fallback : r->second;
}
// Goes from handle to path and from path to file, so it gives null for an unknown handle and also
// for an open file whose path has since been renamed or deleted. Callers answer 9 then.
FakeFile* fileOf(void* handle) {
  auto h = g_engine.open_handles.find(handle);
  if (h == g_engine.open_handles.end()) return nullptr;
  auto f = g_engine.files.find(h->second);
  return f == g_engine.files.end() ? nullptr : &f->second;
}
std::string pathOf(void* handle) {
  auto h = g_engine.open_handles.find(handle);
  return h == g_engine.open_handles.end() ? "?" : h->second;
}
void info(const FakeFile& f, PKELFS_OBJECT_INFO out) {
  out->Size = f.data.size();
  out->ObjectID = f.id;
  out->Mode = static_cast<std::uint32_t>(f.mode);
  out->Type = 2;
}
// MDCFSCTL_GET_REAL_PXOFILENAME: the store's files are their own proxies,
// so the path of the handle's file.
int realName(void* handle, void* data) {
  if (!fileOf(handle) || !data) return 9;
  const std::string path = pathOf(handle);
  std::uint32_t size;
  std::memcpy(&size, data, 4);
  // The caller asks twice. A size of 0 is answered with the length including the ending NUL, 7 for
  // "/a.dat"; the second call names a buffer of that size and gets the path.
  if (size == 0) {
    size = static_cast<std::uint32_t>(path.size() + 1);
    std::memcpy(data, &size, 4);
    return 0;
  }
  std::uint64_t address;
  // The address stands at offset 4, which is not aligned for eight bytes, so it is copied out and
  // not read in place.
  std::memcpy(&address, static_cast<const std::uint8_t*>(data) + 4, 8);
  std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), path.c_str(),
              std::min<std::size_t>(size, path.size() + 1));
  return 0;
}
int fileIoctl(FakeFile* f, unsigned code, void* data) {
  if (!f) return 9;
  auto* buffer = static_cast<MDCFS_SPACE_ENTRIES_BUFFER*>(data);
  if (code == 0x800C7080) {  // MDCFSCTL_CUSTOMIZE_FILE_SETTING
    f->manual = (static_cast<const MDCFS_CUSTOM_FILE_SETTING*>(data)->Control & 1) != 0;
  } else if ((code == 0x800C7083 || code == 0x80107085) && g_engine.manual_allocation && !f->manual) {
    return 22;  // add or reallocate: not a manual-allocation file
  } else if (code == 0x800C7083) {  // MDCFSCTL_ADD_FILE_ALLOCATION
    if (buffer->TotalSpaceCount == 0) return 22;
    // SpaceEntries holds the address of the caller's array as a number.
    const auto* e = reinterpret_cast<const MDCFS_SPACE_ENTRY*>(buffer->SpaceEntries);
    f->extents.insert(f->extents.end(), e, e + buffer->TotalSpaceCount);
    // allocated_end follows the highest block end seen: an entry at 100 with 8 blocks raises it to
    // at least 108. Entries with a negative zone do not count. Fsctl reports the value as the next
    // writable block when packed_store is set.
    for (std::uint32_t i = 0; i < buffer->TotalSpaceCount; ++i)
      if (e[i].ZoneId >= 0)
        g_engine.allocated_end = std::max(g_engine.allocated_end,
                                          static_cast<std::uint32_t>(e[i].BlockOffset + e[i].NumberOfBlocks));
  } else if (code == 0xC10C7082) {  // MDCFSCTL_GET_FILE_ALLOCATION
    if (buffer->SpaceEntries == 0) {
      buffer->TotalSpaceCount = static_cast<std::uint32_t>(f->extents.size());
      // Lets the file grow between the caller's count and its fetch. With two extents and one
      // gained, the count says 2 and the fetch with room for 2 finds 3 and answers 105. The
      // setting is cleared, so a second round succeeds.
      for (unsigned i = 0; i < g_engine.extents_gained_after_count; ++i)
        f->extents.push_back({0, static_cast<std::int32_t>(0x1000 + i), 1});
      g_engine.extents_gained_after_count = 0;
      return 0;
    }
    // TotalSpaceCount is the room in the caller's array on the way in and the number of entries
    // filled on the way out.
    if (f->extents.size() > buffer->TotalSpaceCount) return 105;
    auto* e = reinterpret_cast<MDCFS_SPACE_ENTRY*>(buffer->SpaceEntries);
    std::copy(f->extents.begin(), f->extents.end(), e);
    buffer->TotalSpaceCount = static_cast<std::uint32_t>(f->extents.size());
    // Trims blocks from the end of the caller's copy; the file's own extents stay whole. With
    // entries of 10 and 4 blocks and a cut of 6, the last entry is dropped and the first is left
    // with 8. The cut works for one fetch only.
    for (unsigned cut = g_engine.allocation_cut_blocks; cut > 0 && buffer->TotalSpaceCount > 0;) {
      MDCFS_SPACE_ENTRY& last = e[buffer->TotalSpaceCount - 1];
      const unsigned n = std::min<unsigned>(cut, static_cast<unsigned>(last.NumberOfBlocks));
      last.NumberOfBlocks -= static_cast<std::int32_t>(n);
      cut -= n;
      if (last.NumberOfBlocks == 0) --buffer->TotalSpaceCount;
    }
    g_engine.allocation_cut_blocks = 0;
  }
  return 0;
}
}  // namespace store

// The writer reaches its files through the volume directory "$" ("/$/x",
// folder "/$"); this store keeps no separate "$" folder: its files are the
// root's.
std::string storePath(std::string path) {
  // Two characters are erased and the second slash stays: "/$/x" becomes "/x".
  if (path.rfind("/$/", 0) == 0) path.erase(0, 2);
  else if (path == "/$") path = "/";
  return path;
}

int CreateFile(const char* folder, const char* name, std::size_t name_size, char* name_out, void** handle) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("CreateFile");
    return 0;
  }
  const std::string fo = storePath(folder ? folder : ""), na = name ? name : "";
  g_engine.calls.push_back("CreateFile(" + std::string(folder ? folder : "") + "," + na + ")");
  if (int r = store::result("CreateFile")) return r;
  // The root already ends in a slash and must not get a second one: "/" and "x" give "/x", "/a"
  // and "x" give "/a/x". An empty folder leaves the name bare unless packed_store is set.
  const std::string path = fo.empty() ? (g_engine.packed_store ? "/" + na : na) : fo == "/" ? "/" + na : fo + "/" + na;
  if (g_engine.files.count(path)) return 17;
  g_engine.files[path].id = g_engine.next_id++;
  // The request handlers' call: the stored name and a handle of the file.
  if (name_out && name_size) std::strncpy(name_out, path.c_str() + (path[0] == '/' ? 1 : 0), name_size);
  if (handle) {
    // Handles are only keys of open_handles and are not to be dereferenced. These start far above
    // those of OpenFile, about half a million opens away, so the two do not meet. The counter goes
    // on after reset(), so an old handle is not given out again.
    static std::uintptr_t next = 0x800000;
    *handle = reinterpret_cast<void*>(next += 0x10);
    g_engine.open_handles[*handle] = path;
  }
  return 0;
}
int OpenFile(const char* path, int mode, void** handle) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  const std::string p = path ? path : "";
  g_engine.calls.push_back("OpenFile(" + p + "," + std::to_string(mode) + ")");
  // Cleared first, so that each failure below leaves the caller with a null handle. Without the
  // store the handle is null even though the result is 0.
  if (handle) *handle = nullptr;
  if (!g_engine.file_store) return 0;
  if (int r = store::result("OpenFile")) return r;
  const std::string key = storePath(p);
  if (!g_engine.files.count(key)) return 2;
  // Rebuild accepts only files noted here by an open with mode 2. Fsctl code 0x20007001 empties
  // the set again.
  if (g_engine.packed_store && mode == 2) g_engine.privileged_open.insert(g_engine.files[key].id);
  static std::uintptr_t next = 0x1000;
  void* h = reinterpret_cast<void*>(next += 0x10);
  g_engine.open_handles[h] = key;
  if (handle) *handle = h;
  return 0;
}
int CloseFile(void* handle, bool dummy) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("CloseFile");
    return 0;
  }
  // Noted before the handle is erased, because its path can no longer be found afterwards.
  g_engine.calls.push_back("CloseFile(" + store::pathOf(handle) + ")");
  // A dummy close leaves the handle usable, as the engine's vnode lives on.
  if (dummy) return g_engine.open_handles.count(handle) ? 0 : 9;
  return g_engine.open_handles.erase(handle) ? 0 : 9;
}
int FileIoctl(void* handle, unsigned code, void* data) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("FileIoctl");
    return 0;
  }
  char text[32];
  std::snprintf(text, sizeof text, "FileIoctl(0x%08X)", code);
  g_engine.calls.push_back(text);
  g_engine.ioctl_codes.push_back(code);
  std::vector<std::uint8_t> in;
  // The length is read from the code as in Fsctl: 0x800C7083 records 12 bytes.
  if ((code & 0x80000000u) && data) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    in.assign(bytes, bytes + ((code >> 16) & 0x1FFF));
  }
  g_engine.ioctl_in.push_back(in);
  // A preset result, even 0, ends the call here, so the store neither changes nor fills the
  // caller's buffer.
  auto r = g_engine.ioctl_results.find(code);
  if (r != g_engine.ioctl_results.end()) return r->second;
  if (code == 0xC00C7045) return store::realName(handle, data);
  return store::fileIoctl(store::fileOf(handle), code, data);
}
int GetInfo(void* handle, unsigned, PKELFS_OBJECT_INFO out) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("GetInfo");
    return 0;
  }
  g_engine.calls.push_back("GetInfo(" + store::pathOf(handle) + ")");
  if (int r = store::result("GetInfo")) return r;
  FakeFile* f = store::fileOf(handle);
  if (!f) return 9;
  store::info(*f, out);
  return 0;
}
int ReadData(void* handle, void* buffer, std::uint64_t offset, unsigned length, int* done) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("ReadData");
    return 0;
  }
  g_engine.calls.push_back("ReadData(" + std::to_string(offset) + "," + std::to_string(length) + ")");
  if (int r = store::result("ReadData")) return r;
  FakeFile* f = store::fileOf(handle);
  if (!f) return 9;
  // A read at or past the end succeeds with 0 bytes. In a file of 100 bytes, 64 bytes asked for at
  // offset 90 give 10.
  const std::uint64_t n = offset >= f->data.size() ? 0 : std::min<std::uint64_t>(length, f->data.size() - offset);
  if (n) std::memcpy(buffer, f->data.data() + offset, n);
  if (done) *done = static_cast<int>(n);
  return 0;
}
int WriteData(void* handle, const void* buffer, std::uint64_t offset, unsigned length, int* done) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("WriteData");
    return 0;
  }
  g_engine.calls.push_back("WriteData(" + std::to_string(offset) + "," + std::to_string(length) + ")");
  if (int r = store::result("WriteData")) return r;
  FakeFile* f = store::fileOf(handle);
  if (!f) return 9;
  // write_short_by makes a short write that still returns 0: a length of 100 with 30 held back
  // stores 70 and reports 70 in done. A caller has to compare done with its length to notice.
  const unsigned n = length > g_engine.write_short_by ? length - g_engine.write_short_by : 0;
  // The file grows to the end of the write first; a gap before offset is filled with zero bytes.
  if (f->data.size() < offset + n) f->data.resize(offset + n);
  if (n) std::memcpy(f->data.data() + offset, buffer, n);
  if (done) *done = static_cast<int>(n);
  return 0;
}
int SetAttributes(void* handle, int mode) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("SetAttributes");
    return 0;
  }
  g_engine.calls.push_back("SetAttributes(" + std::to_string(mode) + ")");
  if (int r = store::result("SetAttributes")) return r;
  FakeFile* f = store::fileOf(handle);
  if (!f) return 9;
  f->mode = mode;
  return 0;
}
int SetFileTimes(void*, const timespec* c, const timespec* a, const timespec* m) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("SetFileTimes");
    return 0;
  }
  // The store keeps no times, so this note is their only trace. Five seconds and seven nanoseconds
  // appear as "5:7", and a null pointer as "null".
  auto t = [](const timespec* v) {
    return v ? std::to_string(v->tv_sec) + ":" + std::to_string(v->tv_nsec) : std::string("null");
  };
  g_engine.calls.push_back("SetFileTimes(" + t(c) + "," + t(a) + "," + t(m) + ")");
  return store::result("SetFileTimes");
}
int SetFileSize(void* handle, std::uint64_t size) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.file_store) {
    g_engine.calls.push_back("SetFileSize");
    return 0;
  }
  g_engine.calls.push_back("SetFileSize(" + std::to_string(size) + ")");
  if (int r = store::result("SetFileSize")) return r;
  FakeFile* f = store::fileOf(handle);
  if (!f) return 9;
  f->data.resize(size);
  return 0;
}
// With file_store set, a file's entry moves to the new name (2 when it is
// not there, 17 when the new name is taken); else only the name is noted.
int Rename(const char* of, const char* on, const char* nf, const char* nn) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  g_engine.calls.push_back("Rename");
  if (!g_engine.file_store) return 0;
  if (int r = store::result("Rename")) return r;
  const auto join = [](const char* folder, const char* name) {
    const std::string fo = folder ? folder : "", na = name ? name : "";
    return fo == "/" ? "/" + na : fo + "/" + na;
  };
  auto f = g_engine.files.find(join(of, on));
  if (f == g_engine.files.end()) return 2;
  // emplace does not replace an existing entry, so a taken name leaves both files as they were.
  // The old entry is erased only once the copy stands.
  if (!g_engine.files.emplace(join(nf, nn), f->second).second) return 17;
  g_engine.files.erase(f);
  return 0;
}
int DeleteFile(const char* folder, const char* name) {
  std::lock_guard<std::mutex> lk(g_engine.mu);
  if (!g_engine.packed_store) {
    g_engine.calls.push_back("DeleteFile");
    return 0;
  }
  const std::string fo = folder ? folder : "", na = name ? name : "";
  g_engine.calls.push_back("DeleteFile(" + fo + "," + na + ")");
  const std::string path = fo == "/$" || fo == "/" ? "/" + na : fo + "/" + na;
  auto f = g_engine.files.find(path);
  if (f == g_engine.files.end()) return 2;
  // Extents and bytes are kept before the entry goes, because releasedBlock() later serves Rebuild
  // from them.
  g_engine.released.push_back({f->second.extents, f->second.data});
  g_engine.files.erase(f);
  return 0;
}

// The bytes of one block kept from a deleted file (zeros when none has it).
std::string releasedBlock(std::uint32_t zone, std::uint32_t block) {
  for (const auto& r : g_engine.released) {
    // Counts the blocks of the extents already passed, as a file's data lies in the order of its
    // extents. With 10 blocks at 100 and then 5 at 500, block 502 is the file's block 12 and
    // starts at byte 24576.
    std::uint64_t at = 0;
    for (const auto& e : r.extents) {
      const auto z = static_cast<std::uint32_t>(e.ZoneId), o = static_cast<std::uint32_t>(e.BlockOffset);
      const auto n = static_cast<std::uint32_t>(e.NumberOfBlocks);
      if (z == zone && block >= o && block < o + n) {
        const std::uint64_t from = (at + block - o) * 2048;
        std::string b = from < r.data.size() ? r.data.substr(from, 2048) : std::string();
        // The last block of a file may be partly filled and is padded to full size. If several
        // deleted files held the block, the one deleted first answers.
        b.resize(2048, '\0');
        return b;
      }
      at += n;
    }
  }
  return std::string(2048, '\0');
}

// Gives a file new content made from blocks of deleted files. Fsctl calls it with the lock held,
// so it must not lock. The record holds an 8-byte id, a 4-byte stream, an 8-byte size and a 4-byte
// count, followed by entries of 12 bytes; the fields are copied out because the size at offset 12
// is not aligned.
int Rebuild(const void* data) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t index;
  std::uint32_t stream, count;
  std::int64_t size;
  std::memcpy(&index, bytes, 8);
  std::memcpy(&stream, bytes + 8, 4);
  std::memcpy(&size, bytes + 12, 8);
  std::memcpy(&count, bytes + 20, 4);
  // At least one entry is copied even for a count of 0, so the caller's record must be no shorter
  // than 36 bytes.
  g_engine.rebuild_records.emplace_back(bytes, bytes + 24 + 12 * std::max<std::uint32_t>(count, 1));
  auto& list = g_engine.privileged_open;
  // Ids have to come in rising order, since those below index are dropped for good. From 100, 103
  // and 105, a call for 103 leaves 103 and 105, and a later call for 101 answers 2. The id itself
  // stays in the set, so further streams of the same file can follow. When nothing is left the
  // call succeeds without a change.
  list.erase(list.begin(), list.lower_bound(index));
  if (list.empty()) return 0;
  if (*list.begin() != index) return 2;
  std::string body_path;
  // A '#' in the path marks a stream of the file named before it, so the body is the entry with
  // this id and no '#'.
  for (const auto& [path, file] : g_engine.files)
    if (file.id == index && path.find('#') == std::string::npos) body_path = path;
  if (body_path.empty()) return 2;
  FakeFile* target = nullptr;
  // Stream 0 means the body itself; another number selects an entry whose path is the body's path
  // followed by '#'.
  for (auto& [path, file] : g_engine.files)
    if (stream == 0 ? path == body_path : path.rfind(body_path + "#", 0) == 0) target = &file;
  if (!target) return 2;
  std::vector<MDCFS_SPACE_ENTRY> entries(count);
  if (count) std::memcpy(entries.data(), bytes + 24, 12 * std::size_t{count});
  std::string content;
  for (const auto& e : entries)
    for (std::int32_t b = 0; b < e.NumberOfBlocks; ++b)
      content += releasedBlock(static_cast<std::uint32_t>(e.ZoneId), static_cast<std::uint32_t>(e.BlockOffset + b));
  // A size of -1 keeps the file's present length. The blocks come in units of 2048, so three of
  // them make 6144 bytes, and a size of 5000 cuts the rest off; too few blocks are filled up with
  // zeros.
  const std::size_t keep = size == -1 ? target->data.size() : static_cast<std::size_t>(size);
  content.resize(keep, '\0');
  target->data = content;
  target->extents = entries;
  return 0;
}
int CreateDirectory(const char*, const char*, bool) { note("CreateDirectory"); return 0; }
int RenameDir(const char*, const char*, const char*, const char*) { note("RenameDir"); return 0; }
int DeleteDirectory(const char*, const char*) { note("DeleteDirectory"); return 0; }
// The callback is never called, so a directory looks empty to the caller.
std::int64_t ReadDirectory(void*, std::uint64_t, const char*, pfnReadDirectoryCallback) {
  note("ReadDirectory");
  return 0;
}
int MountRollback(unsigned, unsigned, unsigned) { note("MountRollback"); return 0; }
int GetMediumType() {
  note("GetMediumType");
  return g_engine.medium_type;
}

// The entries are matched by position, so they must follow the member order of
// FileSystemOperations. Rename and RenameDir have the same signature, and the compiler would not
// notice if they were exchanged.
const FileSystemOperations kTable = {
    LogMessage, MountDefault, Unmount,       Format,          FsInfo,        Flush,
    Fsctl,      GetPathInfo,  CreateFile,    OpenFile,        CloseFile,     FileIoctl,
    GetInfo,    ReadData,     WriteData,     SetAttributes,   SetFileTimes,  SetFileSize,
    Rename,     DeleteFile,   CreateDirectory, RenameDir,     DeleteDirectory, ReadDirectory,
    MountRollback, GetMediumType,
};
}  // namespace

// The engine lives as long as the process, so a field added to it needs its line here or its value
// leaks into the next test. Ids start at 100 again after this; the handle counters keep running.
void FakeEngine::reset() {
  std::lock_guard<std::mutex> lk(mu);
  calls.clear();
  log_texts.clear();
  log_functions.clear();
  log_levels.clear();
  unmount_result = 0;
  medium_type = 0xE1;
  fsctl_results.clear();
  fsctl_out.clear();
  fsctl_results_next.clear();
  fsctl_out_next.clear();
  fsctl_codes.clear();
  fsctl_in.clear();
  getpathinfo_paths.clear();
  getpathinfo_extents.clear();
  getpathinfo_result = 0;
  unmount_context = {};
  fill_volume = false;
  volume = KELFS_VOLUME_INFO{};
  file_store = false;
  manual_allocation = false;
  files.clear();
  open_handles.clear();
  slot_results.clear();
  ioctl_results.clear();
  ioctl_codes.clear();
  ioctl_in.clear();
  write_short_by = 0;
  extents_gained_after_count = 0;
  fsctl_hook = nullptr;
  next_id = 100;
  packed_store = false;
  privileged_open.clear();
  released.clear();
  rebuild_records.clear();
  allocation_cut_blocks = 0;
  allocated_end = 0;
}

std::vector<std::string> FakeEngine::callsSnapshot() {
  // The copy is made under the lock, so a test can look at the calls while other threads still add
  // to them.
  std::lock_guard<std::mutex> lk(mu);
  return calls;
}

FakeEngine& engine() { return g_engine; }
const FileSystemOperations& fakeOperations() { return kTable; }

std::vector<std::string> splitElements(const std::string& bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t nul = bytes.find('\0', start);
    if (nul == std::string::npos) {
      // Bytes after the last NUL are kept under a mark, so a cut-off element shows up in a
      // comparison.
      out.push_back("<unterminated>" + bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Both the end of input and an error stop the loop, and what was read so far is returned. On a
    // pipe this waits until every write end is closed.
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

CapturedStream::CapturedStream() : f_(std::tmpfile()) {}
CapturedStream::~CapturedStream() {
  if (f_) std::fclose(f_);
}
// Can be called repeatedly and returns everything written since the start. The flush must come
// before the rewind so that pending output is in the file, and reading up to the end leaves the
// position where the next write belongs.
std::string CapturedStream::contents() {
  std::fflush(f_);
  std::rewind(f_);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
  return s;
}

}  // namespace looptest
