// Recording stand-ins of the host layer, the drive layer, the volume and
// vnode operations and the cache agent, over an in-memory medium. The cases
// on the real routines over the simulated drive are in real_*_test.cpp (suite
// engine_udf_real_tests); what is left here serves the cases of byte-buffer
// parsing and the faults the real routines cannot produce. The suite links
// the real routines; the stand-ins of the volume and vnode routines are put
// in front of them with the linker's --wrap (stand_in_* below).
#include "engine/udf/support_fakes.h"

#include "udf/udf_lvid.h"
#include "kelcache/cache.h"

#include <gtest/gtest.h>

#include "udf/udf_names.h"
#include "udf/udf_tag.h"
#include "udf/udf_neighbour_calls.h"

#include "kel/config.h"
#include "kel/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

// Answers the engine's calls from one global Env, which holds the medium, the cache file, the
// results a test has scheduled and the record of what was called. A test resets Env, prepares a
// mount with init_mount, runs the UDF code and then searches the recorded calls and log lines. A
// block read copies sectors out of the medium into a new buffer, and a buffer write copies them
// back and frees the buffer, so later reads see earlier writes. A scheduled failure returns before
// the medium or the cache file is changed. In a build with the real agent, g_env.real_agent sends
// the cache file calls there instead.
struct vnode {
  int unused;
};
// One block buffer as the drive layer hands it out. blkno is a sector number, size is the byte
// count asked for, and data holds exactly that many bytes. The caller owns it until buf_bwrite or
// buf_brelse deletes it.
struct pxo_buf {
  uint32_t blkno;
  uint32_t size;
  int32_t flags;
  std::vector<uint8_t> data;
};

#ifdef KEL_UDF_TESTS_REAL_AGENT
// The real agent's requests, renamed in the copy of its library.
extern "C" {
// These names have C linkage and carry no parameter types, so the linker cannot notice a signature
// that differs from the library's. Keep the declarations in step with it by hand.
int kel_real_metacache_file_read(mdcudfsr_mount*, int32_t, uint64_t, uint32_t, void*, uint32_t*, uint32_t*);
int kel_real_metacache_file_write(mdcudfsr_mount*, int32_t, uint64_t, uint32_t, const void*, uint32_t*, uint32_t*);
int kel_real_metacache_file_write_begin(mdcudfsr_mount*, int32_t, uint64_t, uint32_t, const void*, mdc_pending_write*);
int kel_real_metacache_file_write_end(mdcudfsr_mount*, mdc_pending_write*, uint32_t*, uint32_t*);
int kel_real_metacache_file_close(mdcudfsr_mount*, int32_t);
int kel_real_metacache_file_delete(mdcudfsr_mount*, const char*, uint32_t*);
}
#endif

namespace udf_test {

namespace {
Env g_env;
// Guards logs and level_checks only. The calls list is appended to without it.
std::mutex g_log_mutex;  // the agent thread logs too
vnode g_devvp{0};

// Takes the next scheduled result and removes it. An empty schedule means success, so {0, 5} lets
// the first call pass, fails the second with 5 and lets every later one pass.
int next_result(std::vector<int>& schedule) {
  if (schedule.empty()) return 0;
  const int r = schedule.front();
  schedule.erase(schedule.begin());
  return r;
}
}  // namespace

Env& env() { return g_env; }

// Lower case without padding, so 0xE2 becomes "0xe2". Prefixes that tests search for in calls must
// be written the same way.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// Replaces the whole Env first, which also drops schedules, recorded calls and logs. Anything a
// test wants to differ from the defaults must therefore be set after this call.
void Env::reset(uint32_t sectors) {
  *this = Env{};
  medium.assign(static_cast<size_t>(sectors) * kSector, 0);
  cache_file.assign(0x200000, 0);
  // Ten characters plus 22 spaces fill the 32 bytes that the 0x400155FF ioctl copies out.
  attr0401 = std::string("SERIAL0001") + std::string(22, ' ');
}

// Keeps the order of the calls. rfind with position 0 can match only at the start of the string,
// which makes it a prefix test.
std::vector<std::string> Env::calls_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

// Returns an index into calls, or -1. Passing the index found plus one as from continues the
// search, which lets a test check that one call came after another.
int Env::find_call(const std::string& prefix, size_t from) const {
  for (size_t i = from; i < calls.size(); ++i)
    if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  return -1;
}

bool Env::logged(const std::string& text) const { return count_logged(text) > 0; }

// Compares the whole message without its header, not a part of it. Lines whose header could not be
// parsed have an empty text and match only an empty string.
size_t Env::count_logged(const std::string& text) const {
  std::lock_guard<std::mutex> lk(g_log_mutex);
  size_t n = 0;
  for (const auto& l : logs)
    if (l.text == text) ++n;
  return n;
}

vnode_t device_vnode() { return &g_devvp; }

// Fills in only the fields set here and leaves the rest of the mount as it was. The same slot
// becomes both the loaded slot and the current disc, so the mount starts with no disc change
// pending between the two.
void init_mount(mdcudfsr_mount* mnt, uint32_t sectors, uint32_t medium_type, uint32_t slot) {
  mnt->devvp = &g_devvp;
  mnt->num_sectors = sectors;
  mnt->medium_type = medium_type;
  mnt->is_rewritable = (medium_type == 0x53 || medium_type == 0xE2 || medium_type == 0xE4 ||
                        medium_type == 0xE6 || medium_type == 0xE8)
                           ? 1
                           : 0;
  mnt->logical_sector_size = kSector;
  mnt->logical_block_size = kSector;
  mnt->loaded_slot = slot;
  mnt->current_disc = slot;
  mnt->num_discs = 12;
}

// Holds lvid_mutex for the whole flush, so that a test calling the flush directly does so under
// the mount's lock.
int flush_lvid_locked(mdcudfsr_mount* mnt, int no_write, int verify) {
  std::lock_guard lk(mnt->lvid_mutex);
  return mdcudfsr_flush_lvid(mnt, no_write, nullptr, verify);
}

}  // namespace udf_test

using udf_test::g_env;
using udf_test::hex;

// ---------------------------------------------------------------- interface library
// The engine logger's sink: every line admitted is kept.

extern "C" {
// Counts refused checks as well as admitted ones. Levels 0 to 6 pass, and 7 and above pass only
// while debug_tracing is set.
bool __wrap_CheckLogLevel(int level) {
  std::lock_guard<std::mutex> lk(udf_test::g_log_mutex);
  ++g_env.level_checks;
  return level < 7 || g_env.debug_tracing;
}

// Splits the line back into module, function and message, so that tests can compare the message
// alone. "[p] CORE{INFO} TID[1] MARK[f:12] done" gives module 2, function "f" and text "done". A
// line that does not fit is still kept, with the parts that were not found left at their initial
// values.
void __wrap_SendDebugStringA(int level, const char* text) {
  udf_test::LogLine l{static_cast<unsigned>(level), -1, -1, "", ""};
  const std::string line = text;
  // Header: "[prog] MODU{LEVL} TID[........] MARK[function:line] message"
  const size_t mod = line.find("] ");
  if (mod != std::string::npos && line.size() >= mod + 6) {
    const std::string tag = line.substr(mod + 2, 4);
    // The position in this table is the module number stored in the log line, so reordering it
    // changes what tests see. The loop bound below must follow the table's length.
    static const char* const kTags[] = {"FS__", "DRV_", "CORE", "PROT", "USER", "WRIT", "SDKC",
                                        "LIBW", "LOGG", "CONF", "KELC", "FUSE", "_MNT", "RMNT"};
    for (int i = 0; i < 14; ++i)
      if (tag == kTags[i]) l.module = i;
  }
  // Searching from just past "TID[" skips that bracket, so the next one found is the bracket that
  // opens function:line.
  const size_t fn = line.find("[", line.find("TID[") + 4);
  const size_t colon = fn == std::string::npos ? std::string::npos : line.find(':', fn);
  const size_t end = colon == std::string::npos ? std::string::npos : line.find("] ", colon);
  if (fn != std::string::npos && colon != std::string::npos && end != std::string::npos) {
    l.function = line.substr(fn + 1, colon - fn - 1);
    l.text = line.substr(end + 2);
  }
  std::lock_guard<std::mutex> lk(udf_test::g_log_mutex);
  g_env.logs.push_back(l);
}

// Keeps only the level. The wide text is dropped, so such a line counts as an entry but cannot be
// found by its message.
void __wrap_SendDebugStringW(int level, const WCHAR*) {
  std::lock_guard<std::mutex> lk(udf_test::g_log_mutex);
  g_env.logs.push_back({static_cast<unsigned>(level), -1, -1, "", ""});
}
}  // extern "C"

// ---------------------------------------------------------------- drive layer

// The drive layer's calls (linked with --wrap): the in-memory medium.
extern "C" {

// The name is the mangled C++ name behind the linker's __wrap_ prefix, and it encodes the
// parameter types. If the real signature changes, this name must change too, or the call is no
// longer redirected here. On failure the caller gets a null buffer and has nothing to release.
int __wrap__Z14buf_meta_breadP5vnodeliP5ucredPP7pxo_buf(vnode_t, daddr64_t blkno, int size, kauth_cred_t,
                                                         buf_t* bpp) {
  g_env.calls.push_back("bread lsn=" + std::to_string(blkno) + " size=" + std::to_string(size));
  *bpp = nullptr;
  const uint64_t first = static_cast<uint64_t>(blkno);
  // Rounds up to whole sectors, so a read of kSector + 1 bytes checks two. One unreadable sector
  // in that range fails the entire read, although only size bytes are copied.
  const uint64_t count = (static_cast<uint64_t>(size) + udf_test::kSector - 1) / udf_test::kSector;
  if ((first + count) * udf_test::kSector > g_env.medium.size()) return g_env.read_error;
  for (uint64_t s = first; s < first + count; ++s)
    if (g_env.unreadable.count(static_cast<uint32_t>(s))) return g_env.read_error;
  auto* bp = new pxo_buf{static_cast<uint32_t>(blkno), static_cast<uint32_t>(size), 0, {}};
  bp->data.assign(g_env.medium.begin() + static_cast<std::ptrdiff_t>(first * udf_test::kSector),
                  g_env.medium.begin() + static_cast<std::ptrdiff_t>(first * udf_test::kSector + size));
  ++g_env.live_buffers;
  *bpp = bp;
  return 0;
}

// Goes through the plain read, so it is recorded as an ordinary "bread". With unreadable_lost set,
// any failure is reported as lost, including a read past the end of the medium.
int __wrap__Z19buf_meta_bread_lostP5vnodeliPP7pxo_bufPb(vnode_t vp, daddr64_t blkno, int size, buf_t* bpp,
                                                        bool* lost) {
  const int err = __wrap__Z14buf_meta_breadP5vnodeliP5ucredPP7pxo_buf(vp, blkno, size, nullptr, bpp);
  *lost = err != 0 && g_env.unreadable_lost;
  return err;
}

// Gives a zeroed buffer without looking at the medium. Bytes the caller does not fill in are
// written as zeros, and a block outside the medium is noticed only by buf_bwrite.
buf_t __wrap__Z10buf_getblkP5vnodeliiii(vnode_t, daddr64_t blkno, int size, int, int, int operation) {
  g_env.calls.push_back("getblk lsn=" + std::to_string(blkno) + " size=" + std::to_string(size) +
                        " op=" + std::to_string(operation));
  auto* bp = new pxo_buf{static_cast<uint32_t>(blkno), static_cast<uint32_t>(size), 0, {}};
  bp->data.assign(static_cast<size_t>(size), 0);
  ++g_env.live_buffers;
  return bp;
}

// The address points into the buffer's own vector and is dead once buf_bwrite or buf_brelse has
// deleted the buffer.
uintptr_t __wrap__Z11buf_dataptrP7pxo_buf(buf_t bp) {
  return reinterpret_cast<uintptr_t>(bp->data.data());
}

// Replaces the flags rather than adding to them.
void __wrap__Z12buf_setflagsP7pxo_bufi(buf_t bp, int32_t flags) {
  g_env.calls.push_back("setflags " + std::to_string(flags));
  bp->flags = flags;
}

// Consumes the buffer whether or not the write succeeds, so a caller must not release it again
// after an error. live_buffers drops here and in buf_brelse, and returns to its earlier value when
// each buffer obtained has been given up exactly once.
int __wrap__Z10buf_bwriteP7pxo_buf(buf_t bp) {
  g_env.calls.push_back("bwrite lsn=" + std::to_string(bp->blkno) + " size=" + std::to_string(bp->size));
  // write_fail_all takes precedence and leaves write_results untouched, so the schedule resumes
  // where it stood once the flag is cleared.
  int err = g_env.write_fail_all ? g_env.write_fail_all : udf_test::next_result(g_env.write_results);
  const uint64_t end = static_cast<uint64_t>(bp->blkno) * udf_test::kSector + bp->size;
  if (!err && end > g_env.medium.size()) err = 5;
  if (!err) std::memcpy(g_env.medium.data() + static_cast<size_t>(bp->blkno) * udf_test::kSector, bp->data.data(), bp->size);
  --g_env.live_buffers;
  delete bp;
  return err;
}

void __wrap__Z10buf_brelseP7pxo_buf(buf_t bp) {
  g_env.calls.push_back("brelse");
  --g_env.live_buffers;
  delete bp;
}

int __wrap__Z18buf_invalidateblksP5vnodeiii(vnode_t, int, int, int) {
  g_env.calls.push_back("invalidateblks");
  return 0;
}

// Commands without a case of their own succeed and are only recorded. The text is pushed after the
// switch because the cases append their arguments to it.
int __wrap__Z10VNOP_IOCTLP5vnodejPciP11vfs_context(vnode_t, uint32_t command, char* data, int, vfs_context_t) {
  std::string c = "ioctl " + hex(command);
  int result = 0;
  switch (command) {
    // The argument is two 32-bit numbers. Both go into the recorded call, and the outcome comes
    // from reserve_results.
    case 0x8008556Eu: {
      uint32_t r[2];
      std::memcpy(r, data, sizeof r);
      c += " first=" + std::to_string(r[0]) + " count=" + std::to_string(r[1]);
      result = udf_test::next_result(g_env.reserve_results);
      break;
    }
    case 0x400155FFu:
      result = g_env.attr0401_result;
      if (!result) std::memcpy(data, g_env.attr0401.data(), std::min<size_t>(32, g_env.attr0401.size()));
      break;
    case 0x405855E6u: {
      uint8_t* p = reinterpret_cast<uint8_t*>(data);
      uint16_t id, len;
      uint64_t addr;
      // The request is packed: the id is at byte 0, the length at 2 and the answer's address at 5.
      // That address is unaligned, so the fields are copied out rather than read through a cast.
      std::memcpy(&id, p, 2);
      std::memcpy(&len, p + 2, 2);
      std::memcpy(&addr, p + 5, 8);
      c += " attr=" + hex(id) + " len=" + std::to_string(len);
      result = g_env.attr1500_result;
      if (!result) {
        auto* answer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
        const uint32_t s = g_env.attr1500_serial;
        // Stores the serial with its high byte first, so 0x01020304 becomes 01 02 03 04 in bytes
        // 61 to 64. The answer buffer needs at least 65 bytes, and its other bytes are left as
        // they were.
        answer[61] = static_cast<uint8_t>(s >> 24);
        answer[62] = static_cast<uint8_t>(s >> 16);
        answer[63] = static_cast<uint8_t>(s >> 8);
        answer[64] = static_cast<uint8_t>(s);
      }
      break;
    }
    default:
      break;
  }
  g_env.calls.push_back(c);
  return result;
}

}  // extern "C"

// ---------------------------------------------------------------- volume operations

int stand_in_disc_change(mdcudfsr_mount*, uint32_t slot_code, int invalidate, vfs_context_t, int on_mount) asm("__wrap__Z20mdcudfsr_disc_changeP14mdcudfsr_mountjiP11vfs_contexti");
int stand_in_disc_change(mdcudfsr_mount*, uint32_t slot_code, int invalidate, vfs_context_t, int on_mount) {
  g_env.calls.push_back("disc_change code=" + hex(slot_code) + " inv=" + std::to_string(invalidate) +
                        " on_mount=" + std::to_string(on_mount));
  return udf_test::next_result(g_env.disc_change_results);
}



// Copies size bytes straight from attribute_record, so size must not exceed that array. With an
// error set, the caller's record is left untouched.
int stand_in_read_attribute(mdcudfsr_mount*, void* record, uint32_t size, int, int, vfs_context_t, int) asm("__wrap__Z23mdcudfsr_read_attributeP14mdcudfsr_mountPvjiiP11vfs_contexti");
int stand_in_read_attribute(mdcudfsr_mount*, void* record, uint32_t size, int, int, vfs_context_t, int) {
  g_env.calls.push_back("read_attribute");
  if (g_env.read_attribute_result) return g_env.read_attribute_result;
  std::memcpy(record, g_env.attribute_record, size);
  return 0;
}






namespace {
// Writes all the bytes or none. A range that passes the end of the medium returns 5, and a null
// data pointer writes zeros.
int write_medium(uint32_t lsn, const void* data, uint32_t bytes) {
  // Computed in 64 bits, so a high sector number cannot wrap round and pass the check.
  const uint64_t end = static_cast<uint64_t>(lsn) * udf_test::kSector + bytes;
  if (end > g_env.medium.size()) return 5;
  if (data)
    std::memcpy(g_env.medium.data() + static_cast<size_t>(lsn) * udf_test::kSector, data, bytes);
  else
    std::memset(g_env.medium.data() + static_cast<size_t>(lsn) * udf_test::kSector, 0, bytes);
  return 0;
}
}  // namespace

// Writes into the medium at the sector the block maps to. (The write
// suppression of the flush's sizing pass belongs to the cluster writer, not
// to the UDF code, and is not imitated here.)
int stand_in_write_logical_blocks(mdcudfsr_mount* mnt, uint16_t part_ref, uint32_t lbn, const void* buffer,
                                  uint32_t bytes, vfs_context_t) asm("__wrap__Z29mdcudfsr_write_logical_blocksP14mdcudfsr_mounttjPKvjP11vfs_context");
// The call is recorded and its scheduled result consumed before the address is mapped. A scheduled
// error therefore hides a bad block number, which would otherwise return 22.
int stand_in_write_logical_blocks(mdcudfsr_mount* mnt, uint16_t part_ref, uint32_t lbn, const void* buffer,
                                  uint32_t bytes, vfs_context_t) {
  g_env.calls.push_back("write_lb part=" + std::to_string(part_ref) + " lbn=" + std::to_string(lbn) +
                        " bytes=" + std::to_string(bytes));
  const int err = udf_test::next_result(g_env.write_lb_results);
  if (err) return err;
  const uint32_t lsn = mdcudfsr_lbn2lsn(mnt, part_ref, lbn, nullptr);
  if (lsn == 0xFFFFFFFFu) return 22;
  return write_medium(lsn, buffer, bytes);
}


int stand_in_zero_write_cluster_buffer(mdcudfsr_mount*, vfs_context_t, int, uint32_t first_lsn, uint32_t num_blocks) asm("__wrap__Z34mdcudfsr_zero_write_cluster_bufferP14mdcudfsr_mountP11vfs_contextijj");
// Shares write_medium with the block writer, so the cleared range can be read back at once through
// buf_meta_bread.
int stand_in_zero_write_cluster_buffer(mdcudfsr_mount*, vfs_context_t, int, uint32_t first_lsn, uint32_t num_blocks) {
  g_env.calls.push_back("zero_write lsn=" + std::to_string(first_lsn) + " blocks=" + std::to_string(num_blocks));
  if (g_env.zero_write_result) return g_env.zero_write_result;
  return write_medium(first_lsn, nullptr, num_blocks * udf_test::kSector);
}


int stand_in_find_defect_and_change_NWA(mdcudfsr_mount*, vfs_context_t, uint32_t nwa, uint32_t num_blocks,
                                        uint32_t* changed) asm("__wrap__Z35mdcudfsr_find_defect_and_change_NWAP14mdcudfsr_mountP11vfs_contextjjPj");
// Reports in every case that the address was not moved. Only the return value can be made to
// differ.
int stand_in_find_defect_and_change_NWA(mdcudfsr_mount*, vfs_context_t, uint32_t nwa, uint32_t num_blocks,
                                        uint32_t* changed) {
  g_env.calls.push_back("find_defect nwa=" + std::to_string(nwa) + " blocks=" + std::to_string(num_blocks));
  *changed = 0;
  if (g_env.defect_nwa_result) return g_env.defect_nwa_result;
  return 0;
}

// ---------------------------------------------------------------- node cache

namespace udf_test {

// Builds a nameless top directory with "root" below it, and add() hangs its entries under that
// root. The names are local arrays because the allocator is given a writable char pointer.
CacheNodes::CacheNodes(mdcudfsr_mount* mnt) : mnt_(mnt) {
  char top[] = "", root[] = "root";
  top_ = mdcudfsr_cache_alloc_node(mnt, nullptr, top, 0, UDF_FILE_CHAR_DIR, 0, 0);
  root_ = mdcudfsr_cache_alloc_node(mnt, top_, root, 0, UDF_FILE_CHAR_DIR, 0, MDCUDFSR_NODE_UDF);
  // Not counted, as the mount's root, which has no parent.
  EXPECT_EQ(mdcudfsr_cache_add_child(top_, root_, 0, 1), 0);
}

CacheNodes::~CacheNodes() { mdcudfsr_cache_free_node(top_); }

// Works on a copy of the name for the same reason. Unlike the root, the entry is added with the
// counted argument set to 1.
void CacheNodes::add(const char* name, bool dir) {
  std::string copy(name);
  mdcudfsr_cache_node* n = mdcudfsr_cache_alloc_node(mnt_, root_, copy.data(), 0, dir ? UDF_FILE_CHAR_DIR : 0, 0,
                                                     MDCUDFSR_NODE_UDF);
  EXPECT_EQ(mdcudfsr_cache_add_child(root_, n, 1, 1), 0);
}

}  // namespace udf_test

// ---------------------------------------------------------------- vnode operations

int stand_in_read_track_information(mdcudfsr_mount*, int, uint32_t* nwa, uint32_t* second, int32_t*, vfs_context_t,
                                    int) asm("__wrap__Z31mdcudfsr_read_track_informationP14mdcudfsr_mountiPjS1_PiP11vfs_contexti");
// nwa must be a valid pointer, while second may be null.
int stand_in_read_track_information(mdcudfsr_mount*, int, uint32_t* nwa, uint32_t* second, int32_t*, vfs_context_t,
                                    int) {
  g_env.calls.push_back("track_info");
  *nwa = g_env.track_nwa;
  if (second) *second = 0;
  return 0;
}







// ---------------------------------------------------------------- cache agent

int mdcudfsr_metacache_file_read([[maybe_unused]] mdcudfsr_mount* mnt, int32_t handle, uint64_t offset, uint32_t length, void* buffer,
                                 uint32_t* done, uint32_t* cache_err) {
#ifdef KEL_UDF_TESTS_REAL_AGENT
  // Returns before anything is recorded, so with the real agent these requests do not appear in
  // calls.
  if (g_env.real_agent) return kel_real_metacache_file_read(mnt, handle, offset, length, buffer, done, cache_err);
#endif
  g_env.calls.push_back("cache_read h=" + std::to_string(handle) + " off=" + hex(static_cast<uint32_t>(offset)) +
                        " len=" + std::to_string(length));
  *done = 0;
  *cache_err = 0;
  if (g_env.cache_read_result) return g_env.cache_read_result;
  // After a reset the file is 0x200000 bytes long, so two bytes at 0x1FFFFF are refused with 5. A
  // read is never shortened: it gives the full length or nothing.
  if (offset + length > g_env.cache_file.size()) return 5;
  std::memcpy(buffer, g_env.cache_file.data() + offset, length);
  *done = length;
  return 0;
}

// The agent's error and the return value are independent. cache_write_agent_error is passed back
// even when the data was stored and the function returns 0, so a test can produce either kind of
// failure alone.
int mdcudfsr_metacache_file_write([[maybe_unused]] mdcudfsr_mount* mnt, int32_t handle, uint64_t offset, uint32_t length, const void* data,
                                  uint32_t* done, uint32_t* cache_err) {
#ifdef KEL_UDF_TESTS_REAL_AGENT
  if (g_env.real_agent) return kel_real_metacache_file_write(mnt, handle, offset, length, data, done, cache_err);
#endif
  g_env.calls.push_back("cache_write h=" + std::to_string(handle) + " off=" + hex(static_cast<uint32_t>(offset)) +
                        " len=" + std::to_string(length));
  *done = 0;
  *cache_err = static_cast<uint32_t>(g_env.cache_write_agent_error);
  if (g_env.cache_write_result) return g_env.cache_write_result;
  if (offset + length > g_env.cache_file.size()) return 5;
  std::memcpy(g_env.cache_file.data() + offset, data, length);
  *done = length;
  return 0;
}

// The split write: the stand-in writes at once and keeps the result for
// the end, recording the call as the whole write does.
namespace {
struct FakePendingWrite {
  int result = 0;
  uint32_t done = 0, cache_err = 0;
};
// Results waiting for their end call, keyed by the number stored in the caller's record.
// Env::reset does not clear them, but the counter keeps rising, so a new write does not pick up an
// old entry.
std::map<uint32_t, FakePendingWrite> g_pending_writes;
uint32_t g_next_pending = 1;
}  // namespace

// Returns 0 even when the write failed, because the error is delivered by the end call. The data
// is already in the cache file when this returns.
int mdcudfsr_metacache_file_write_begin([[maybe_unused]] mdcudfsr_mount* mnt, int32_t handle, uint64_t offset,
                                        uint32_t length, const void* data, mdc_pending_write* w) {
#ifdef KEL_UDF_TESTS_REAL_AGENT
  if (g_env.real_agent) return kel_real_metacache_file_write_begin(mnt, handle, offset, length, data, w);
#endif
  *w = mdc_pending_write{};
  // An empty write gets no number and no recorded call, and the end call recognises it by its zero
  // length.
  if (length == 0) return 0;
  FakePendingWrite p;
  p.result = mdcudfsr_metacache_file_write(mnt, handle, offset, length, data, &p.done, &p.cache_err);
  w->seq = g_next_pending++;
  w->length = length;
  g_pending_writes[w->seq] = p;
  return 0;
}

int mdcudfsr_metacache_file_write_end([[maybe_unused]] mdcudfsr_mount* mnt, mdc_pending_write* w, uint32_t* done,
                                      uint32_t* cache_err) {
#ifdef KEL_UDF_TESTS_REAL_AGENT
  if (g_env.real_agent) return kel_real_metacache_file_write_end(mnt, w, done, cache_err);
#endif
  if (done) *done = 0;
  if (w->length == 0) return 0;
  const FakePendingWrite p = g_pending_writes[w->seq];
  g_pending_writes.erase(w->seq);
  *w = mdc_pending_write{};
  // A failed write leaves done at 0 and does not touch cache_err, so the agent's error is passed
  // on only when the write itself succeeded.
  if (p.result) return p.result;
  if (done) *done = p.done;
  if (cache_err) *cache_err = p.cache_err;
  return 0;
}

int mdcudfsr_metacache_file_close([[maybe_unused]] mdcudfsr_mount* mnt, int32_t handle) {
#ifdef KEL_UDF_TESTS_REAL_AGENT
  if (g_env.real_agent) return kel_real_metacache_file_close(mnt, handle);
#endif
  g_env.calls.push_back("cache_close h=" + std::to_string(handle));
  return 0;
}

int mdcudfsr_metacache_fsmanage_delete(mdcudfsr_mount*, mdcudfsr_cache_node*) {
  g_env.calls.push_back("fsmanage_delete");
  return 0;
}


int mdcudfsr_metacache_file_delete([[maybe_unused]] mdcudfsr_mount* mnt, const char* name, uint32_t* cache_err) {
#ifdef KEL_UDF_TESTS_REAL_AGENT
  if (g_env.real_agent) return kel_real_metacache_file_delete(mnt, name, cache_err);
#endif
  g_env.calls.push_back(std::string("cache_delete ") + name);
  if (cache_err) *cache_err = 0;
  return 0;
}

int mdcudfsr_metacache_update_coherent(mdcudfsr_mount*, mdcudfsr_cache_node*) {
  g_env.calls.push_back("update_coherent");
  return g_env.coherent_result;
}

int mdcudfsr_metacache_write_mediainfo(mdcudfsr_mount*, mdcudfsr_cache_node*) {
  g_env.calls.push_back("write_mediainfo");
  return g_env.mediainfo_result;
}

// ---------------------------------------------------------------- interface library configuration
// The one value the cache agent needs: where its cache directory lies.

extern "C" {
// Returns the length without the terminator, or -1 for another name, an unset path or a buffer
// that is too small. In the last case size receives the space needed: a path of 10 characters
// requires 11.
int __wrap_config_get_string(int, const char* name, int* size, char* buffer) {
  const std::string& path = g_env.cache_path;
  if (std::strcmp(name, "Fs Cache File Path") != 0 || path.empty()) return -1;
  if (static_cast<int>(path.size()) >= *size) {
    *size = static_cast<int>(path.size()) + 1;
    return -1;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<int>(path.size());
}

// Reports every numeric setting as absent and leaves the outputs unchanged.
int __wrap_config_get_uint32(int, const char*, int*, uint32_t*) { return -1; }
void __wrap_ConfigLock() {}
void __wrap_ConfigUnlock() {}
}  // extern "C"
