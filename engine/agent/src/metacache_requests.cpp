// Client side of the metacache channel: request builders and the composite
// operations on the fs management cache.
#include "kelagent/metacache.h"

#include "agent_bytes.h"
#include "agent_log.h"
#include "agent_neighbours.h"
#include "kelagent/mdc_channel.h"
#include "kel/engine_errno.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/cm_record.h"
#include "platform/sync.h"

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace kelagent;

namespace {

// The same number as kTraceMetacache in mdc_channel.cpp, so one trace category covers both ends of
// an exchange.
constexpr int kTraceCategory = 19;

const char* vol_name(const mdcudfsr_mount* mp) {
  return mp->volume_name[0] ? mp->volume_name : "UNKNOWN";
}


// Sends one request whose payload `fill` writes in place (len bytes); its
// sequence id goes to *seq.
template <typename Fill>
int send_request(mdcudfsr_mount* mp, std::uint32_t req_id, std::uint32_t len, Fill&& fill, std::uint32_t* seq,
                 const char* fn) {
  // A mount without a channel ends in the same KEL_ENOMEM as a failed allocation.
  mdc_channel* ch = mp->metacachedev;
  mdc_req_t* req = ch ? mdcudfsr_metacache_alloc_req(ch, static_cast<std::int32_t>(len)) : nullptr;
  if (!req) {
    KELC_LOG(kLogErr, "%s\n", "req");
    return KEL_ENOMEM;
  }
  req->hdr.req_id = req_id;
  // Writing straight into the request avoids an extra buffer for the payload. Bytes that fill
  // leaves out stay zero, as the block was cleared at allocation.
  if (len) fill(req->payload());
  *seq = req->hdr.seq_id;
  if (agent_trace_on(kTraceCategory))
    KELC_LOG(kLogWarn, "[%s](tid=%08x) %s:%d VFAMTXRX req id=%d seqid=%d\n", vol_name(mp), GetCurrentThreadId(),
             fn, __LINE__, static_cast<int>(req_id), static_cast<int>(*seq));
  // The sequence id was read before this call for a reason: once the send succeeds the channel
  // owns req and may free it at any moment. Only after a failed send is it still ours to free.
  const int err = mdcudfsr_metacache_send_req(ch, req, nullptr);
  if (err) {
    KELC_LOG(kLogErr, "err=%d\n", err);
    mdcudfsr_metacache_free_req(ch, req);
  }
  return err;
}

// Waits for the answer of the request sent as seq. On success *out holds
// the answer, whose error is 0 and whose payload holds at least min_payload
// bytes; the caller frees it.
int take_answer(mdcudfsr_mount* mp, std::uint32_t req_id, std::uint32_t seq, std::uint32_t min_payload,
                mdc_ans_t** out, const char* fn) {
  *out = nullptr;
  mdc_channel* ch = mp->metacachedev;
  mdc_ans_t* ans = nullptr;
  // An error here means that no answer was delivered, so there is nothing to free.
  int err = mdcudfsr_metacache_wait_ans(ch, static_cast<std::int32_t>(seq), &ans);
  if (err) {
    KELC_LOG(kLogErr, "err=%d\n", err);
    return err;
  }
  if (ans->hdr.error != 0) {
    // The agent's refusal: its caller tells what it could not do.
    err = ans->hdr.error;
    KELC_LOG(kLogNotice, "err=%d\n", err);
  } else if (ans->hdr.payload_size < min_payload) {
    // An answer too short for its request carries nothing usable.
    KELC_LOG(kLogErr, "%s\n", "ans->payload_size >= expected");
    err = KEL_EIO;
  }
  if (agent_trace_on(kTraceCategory)) {
    KELC_LOG(kLogWarn, "[%s](tid=%08x) %s:%d VFAMTXRX ans id=%d seqid=%d\n", vol_name(mp), GetCurrentThreadId(),
             fn, __LINE__, static_cast<int>(req_id), static_cast<int>(seq));
    KELC_LOG(kLogWarn, "[%s](tid=%08x) %s:%d VFAMTXRX err=%d\n", vol_name(mp), GetCurrentThreadId(), fn,
             __LINE__, err);
  }
  // From here on an answer exists. A refusal by the agent and a payload that is too short both
  // free it here, so callers clean up only after a return of 0.
  if (err) {
    mdcudfsr_metacache_free_ans(ch, ans);
    return err;
  }
  *out = ans;
  return 0;
}

// Sends one request and waits for its answer (see take_answer).
int exchange(mdcudfsr_mount* mp, std::uint32_t req_id, const std::uint8_t* payload, std::uint32_t len,
             std::uint32_t min_payload, mdc_ans_t** out, const char* fn) {
  *out = nullptr;
  // The payload is copied into the request before the send, so callers can pass a buffer on their
  // stack.
  std::uint32_t seq = 0;
  const int err = send_request(
      mp, req_id, len, [&](std::uint8_t* to) { std::memcpy(to, payload, len); }, &seq, fn);
  return err ? err : take_answer(mp, req_id, seq, min_payload, out, fn);
}

void free_ans(mdcudfsr_mount* mp, mdc_ans_t* ans) {
  if (ans) mdcudfsr_metacache_free_ans(mp->metacachedev, ans);
}

// Lowers the two access bits by one and leaves 0 alone: 1 becomes 0, 2 becomes 1 and 3 becomes 2.
// The higher bits pass through, so 0x202 becomes 0x201.
std::uint32_t convert_open_mode(std::uint32_t access) {
  std::uint32_t low = access & 3;
  if (low) --low;
  return (access & ~3u) | low;
}

// The buffer is cleared first so that a serial shorter than 32 bytes ends in zeros, and trimming
// then removes trailing blanks. Payloads and mp->medium_serial therefore carry the same form of
// the serial.
int read_serial(mdcudfsr_mount* mp, mdcudfsr_cache_node* node, char serial[32]) {
  std::memset(serial, 0, 32);
  const int err = host_device_ioctl(mp, MDC_IOCTL_GET_MEDIUM_SERIAL, serial, node);
  if (err) {
    KELC_LOG(kLogErr, "failed to read attribute[ID:0401H]. err=%d\n", err);
    return err;
  }
  mdcudfsr_metacache_trim_serial(serial);
  return 0;
}

int read_attr_1500(mdcudfsr_mount* mp, mdcudfsr_cache_node* node, std::uint8_t data[cm_attr::k1500Answer]) {
  // Cleared because mdcudfsr_metacache_fsmanage_open copies from this buffer even when the read
  // fails, and must not send leftover stack bytes.
  std::memset(data, 0, cm_attr::k1500Answer);
  mdc_read_attribute_ctl ctl{};
  ctl.attribute_id = cm_attr::kIds[cm_attr::k1500];
  ctl.length = cm_attr::k1500Answer;
  ctl.data = data;
  return host_device_ioctl(mp, MDC_IOCTL_READ_ATTRIBUTE, &ctl, node);
}

int open_named(mdcudfsr_mount* mp, std::uint32_t req_id, const char* name, std::uint32_t access,
               std::int32_t* handle, std::uint32_t* cache_err, const char* fn) {
  // Packed layout without padding: the name in bytes 0 to 50, filled up with zeros, then the
  // converted open mode in bytes 51 to 54.
  std::uint8_t payload[55] = {};
  if (name) std::strncpy(reinterpret_cast<char*>(payload), name, 51);
  put32(payload + 51, convert_open_mode(access));
  mdc_ans_t* ans = nullptr;
  const int err = exchange(mp, req_id, payload, sizeof payload, 12, &ans, fn);
  if (err) {
    KELC_LOG(kLogErr, "localcache_open_Error\n");
    return err;
  }
  // A cache error does not make the call fail: it returns 0 and reports the code here. Callers
  // have to test both the result and *cache_err before they use the handle.
  if (cache_err) *cache_err = get32(ans->payload());
  // The answer carries the handle in eight bytes, of which the low 32 bits are kept; 0xFFFFFFFF
  // becomes -1.
  if (handle) *handle = static_cast<std::int32_t>(get64(ans->payload() + 4) & 0xFFFFFFFFu);
  if (agent_trace_on(kTraceCategory))
    KELC_LOG(kLogWarn, "[%s](tid=%08x) %s:%d VFAMTXRX ans id=%d seqid=%d handle=0x%08x\n", vol_name(mp),
             GetCurrentThreadId(), fn, __LINE__, static_cast<int>(req_id), static_cast<int>(ans->hdr.seq_id),
             static_cast<unsigned>(get64(ans->payload() + 4)));
  free_ans(mp, ans);
  return 0;
}

// Closes and deletes the fs management cache after it proved unusable.
void drop_fsmanage_cache(mdcudfsr_mount* mp, mdcudfsr_cache_node* node) {
  // The close needs the handle, so it comes before the reset to -1. Results of the close and the
  // delete are ignored, because the callers are already reporting the error that led here.
  mdcudfsr_metacache_file_close(mp, mp->fsmanage_handle);
  mp->fsmanage_handle = -1;
  mdcudfsr_metacache_fsmanage_delete(mp, node);
}

// A write to the fs management cache during the mount-time adjustment; on
// failure the cache is closed and deleted.
int ajust_write(mdcudfsr_mount* mp, mdcudfsr_cache_node* node, std::uint64_t offset, std::uint32_t length,
                const void* data) {
  std::uint32_t written = 0;
  std::uint32_t cache_err = 0;
  const int err = mdcudfsr_metacache_file_write(mp, mp->fsmanage_handle, offset, length, data, &written, &cache_err);
  if (err) {
    KELC_LOG(kLogErr, "fs management cache write failed err:%d cache_err:%d\n", err, static_cast<int>(cache_err));
    drop_fsmanage_cache(mp, node);
    return err;
  }
  // The exchange can succeed while the agent's own write fails. That second kind of error is
  // turned into KEL_EINVAL, so callers need to look at the return value only.
  if (cache_err) {
    KELC_LOG(kLogErr, "mdcudfsr_metacache_file_write success but cache write err(%d)\n", static_cast<int>(cache_err));
    drop_fsmanage_cache(mp, node);
    return KEL_EINVAL;
  }
  return 0;
}

// The position is part of the logic. Entries 0 to 2 are the disc information types, 3 and 4 are
// tracks 1 and 2, 8 is the defect bitmap and 9 the OPC resource. mdcudfsr_metacache_read_mediainfo
// uses the same index as a bit number and for its length limits, so entries must not be reordered.
const char* const kMediaTags[10] = {"RDI_0", "RDI_1", "RDI_2", "RTI_0", "RTI_1",
                                    "RDS_0", "RDS_8", "RDS_A", "RDS_12", "ORD"};

}  // namespace

// Works backwards from byte 31 and turns spaces into zeros up to the first other character: "AB12"
// followed by 28 spaces becomes "AB12" followed by 28 zeros. A serial that fills all 32 bytes
// keeps no terminator, so treat the array as fixed length and not as a C string.
void mdcudfsr_metacache_trim_serial(char serial[32]) {
  if (serial[0] == '\0') return;
  for (int i = 31; i >= 0; --i) {
    if (serial[i] != ' ' && serial[i] != '\0') break;
    serial[i] = '\0';
  }
}

// Adds one to a three-byte counter with its low byte at 361. A byte that wraps to 0 carries into
// the next: FF 00 00 becomes 00 01 00, and FF FF FF wraps to 00 00 00.
void mdcudfsr_metacache_bump_coherency(std::uint8_t* record) {
  for (int i = 361; i <= 363; ++i) {
    if (++record[i] != 0) break;
  }
}

// Returns from the enclosing function, so it fits only functions that return an error code and has
// to come before anything that needs cleaning up.
#define CHECK_MOUNT(mp)                        \
  do {                                         \
    if (!(mp)) {                               \
      KELC_LOG(kLogErr, "%s\n", "mdcudfsrmp"); \
      return KEL_EINVAL;                               \
    }                                          \
  } while (0)

// Opens the fs management cache that belongs to the loaded medium, which the agent is told by
// serial number, and stores the handle in the mount. Without a serial nothing is sent. coherent
// and created pass on the agent's findings and may be null.
int mdcudfsr_metacache_fsmanage_open(mdcudfsr_mount* mp, mdcudfsr_cache_node* node, std::uint32_t* coherent,
                                     std::uint32_t* created) {
  KELC_LOG(kLogInfo, "++++");
  CHECK_MOUNT(mp);
  char serial[32];
  int err = read_serial(mp, node, serial);
  if (err) return err;
  // Kept in the mount so that mdcudfsr_metacache_fsmanage_delete can name the same medium later
  // without asking the device again.
  std::memcpy(mp->medium_serial, serial, 32);
  std::uint8_t attr[cm_attr::k1500Answer];
  std::uint32_t attr_failed = 0;
  err = read_attr_1500(mp, node, attr);
  if (err) {
    KELC_LOG(kLogWarn, "failed to read attribute[ID:1500H]. Status:%d\n", err);
    // A failed attribute read does not stop the open; the agent learns of it from the last field
    // of the payload.
    attr_failed = 1;
  }
  // Layout: serial at 0, the constant 2 at 32, the 128-byte attribute value at 36 and the failure
  // flag at 164, which makes 32 + 4 + 128 + 4 = 168 bytes.
  std::uint8_t payload[168] = {};
  std::memcpy(payload, serial, 32);
  put32(payload + 32, 2);
  std::memcpy(payload + 36, attr + cm_attr::kValueInAnswer, 128);
  put32(payload + 164, attr_failed);
  mdc_ans_t* ans = nullptr;
  err = exchange(mp, MDC_REQ_FSMANAGE_OPEN, payload, sizeof payload, 20, &ans, __func__);
  if (err) {
    KELC_LOG(kLogErr, "fsmanageopen_Error\n");
    return err;
  }
  // exchange was asked for at least 20 bytes, so the fields at 4, 12 and 16 can be read without
  // another length test.
  mp->fsmanage_handle = static_cast<std::int32_t>(get64(ans->payload() + 4) & 0xFFFFFFFFu);
  if (coherent) *coherent = get32(ans->payload() + 12);
  if (created) *created = get32(ans->payload() + 16);
  free_ans(mp, ans);
  return 0;
}

int mdcudfsr_metacache_localfile_open(mdcudfsr_mount* mp, const char* name, std::uint32_t access,
                                      std::int32_t* handle, std::uint32_t* cache_err) {
  CHECK_MOUNT(mp);
  return open_named(mp, MDC_REQ_LOCALFILE_OPEN, name, access, handle, cache_err, __func__);
}

int mdcudfsr_metacache_efefile_open(mdcudfsr_mount* mp, const char* name, std::uint32_t access,
                                    std::int32_t* handle, std::uint32_t* cache_err) {
  KELC_LOG(kLogInfo, "create_file_name %s", name ? name : "");
  CHECK_MOUNT(mp);
  return open_named(mp, MDC_REQ_EFEFILE_OPEN, name, access, handle, cache_err, __func__);
}

// Sends a read without waiting, so the caller can do other work before it collects the data. Each
// read begun must be finished with mdcudfsr_metacache_file_read_end or
// mdcudfsr_metacache_file_read_drop, or its answer stays in the channel's queue until it expires.
// *r is marked as sent only when the request went out.
int mdcudfsr_metacache_file_read_begin(mdcudfsr_mount* mp, std::int32_t handle, std::uint64_t offset,
                                       std::uint32_t length, mdc_pending_read* r) {
  KELC_LOG(kLogInfo, "offset=%lld length=%d (handle=%p)", static_cast<long long>(offset), static_cast<int>(length),
           reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
  CHECK_MOUNT(mp);
  *r = mdc_pending_read{};
  std::uint32_t seq = 0;
  const int err = send_request(
      mp, MDC_REQ_FILE_READ, 16,
      [&](std::uint8_t* to) {
        // Layout of the 16 bytes: handle at 0, 64-bit offset at 4, length at 12.
        put32(to, static_cast<std::uint32_t>(handle));
        put64(to + 4, offset);
        put32(to + 12, length);
      },
      &seq, "mdcudfsr_metacache_file_read");
  if (!err) *r = mdc_pending_read{seq, handle, offset, length, true};
  return err;
}

int mdcudfsr_metacache_file_read_end(mdcudfsr_mount* mp, mdc_pending_read* r, void* dst, std::uint32_t* read_len,
                                     std::uint32_t* cache_err) {
  CHECK_MOUNT(mp);
  if (!r->sent) return KEL_EINVAL;
  // Copied and cleared before the wait, so the pending read is used up whatever the outcome. A
  // second call gets KEL_EINVAL instead of waiting for an answer that has already been taken.
  const mdc_pending_read sent = *r;
  *r = mdc_pending_read{};
  mdc_ans_t* ans = nullptr;
  int err = take_answer(mp, MDC_REQ_FILE_READ, sent.seq, 8, &ans, "mdcudfsr_metacache_file_read");
  if (err) return err;
  const std::uint32_t ce = get32(ans->payload());
  const std::uint32_t n = get32(ans->payload() + 4);
  // With a cache error nothing is copied and *read_len keeps the caller's value; the code is
  // passed on through cache_err while the call itself can still return 0.
  if (ce == 0) {
    // n comes from the agent and is checked twice: against the requested length, which is the room
    // the caller has in dst, and against the bytes that really follow the two leading fields. The
    // subtraction cannot wrap, since take_answer has ensured at least 8 bytes.
    if (n > sent.length || n > ans->hdr.payload_size - 8) {
      KELC_LOG(kLogErr, "%s\n", "ans_cache_read->read_length <= length");
      free_ans(mp, ans);
      return KEL_ENOBUFS;
    }
    if (n) std::memcpy(dst, ans->payload() + 8, n);
    if (read_len) *read_len = n;
  }
  if (cache_err) *cache_err = ce;
  free_ans(mp, ans);
  if (mp->read_cache_bitmap && mp->read_cache && mp->logical_block_size &&
      sent.offset / mp->logical_block_size <= mp->read_cache_bitmap_blocks)
    err = mdcudfsr_update_metadata_bitmap_for_read_cache(mp, mp->read_cache_bitmap, sent.offset, sent.length);
  return err;
}

// Gives up a pending read by waiting for its answer and freeing it, so this can block as long as a
// normal read. Any payload size will do, and a refused answer has already been freed by
// take_answer. A read that was not sent is ignored.
void mdcudfsr_metacache_file_read_drop(mdcudfsr_mount* mp, mdc_pending_read* r) {
  if (!mp || !r->sent) return;
  const std::uint32_t seq = r->seq;
  *r = mdc_pending_read{};
  mdc_ans_t* ans = nullptr;
  if (take_answer(mp, MDC_REQ_FILE_READ, seq, 0, &ans, "mdcudfsr_metacache_file_read") == 0) free_ans(mp, ans);
}

// The blocking form: one begin followed directly by its end. When the begin fails there is no
// pending read to collect.
int mdcudfsr_metacache_file_read(mdcudfsr_mount* mp, std::int32_t handle, std::uint64_t offset,
                                 std::uint32_t length, void* dst, std::uint32_t* read_len,
                                 std::uint32_t* cache_err) {
  mdc_pending_read r;
  const int err = mdcudfsr_metacache_file_read_begin(mp, handle, offset, length, &r);
  return err ? err : mdcudfsr_metacache_file_read_end(mp, &r, dst, read_len, cache_err);
}

int mdcudfsr_metacache_file_write_begin(mdcudfsr_mount* mp, std::int32_t handle, std::uint64_t offset,
                                        std::uint32_t length, const void* src, mdc_pending_write* w) {
  CHECK_MOUNT(mp);
  *w = mdc_pending_write{};
  // A length of 0 sends nothing and leaves w->length at 0, which the end call takes as nothing to
  // wait for.
  if (length == 0) return 0;
  // One request carries one piece at most; mdcudfsr_metacache_file_write does the splitting for
  // longer data.
  if (length > MDC_FILE_WRITE_PIECE) return KEL_EINVAL;
  const int err = send_request(
      mp, MDC_REQ_FILE_WRITE, 16 + length,
      [&](std::uint8_t* to) {
        put32(to, static_cast<std::uint32_t>(handle));
        put64(to + 4, offset);
        put32(to + 12, length);
        // The data is copied into the request here, so src may be reused as soon as the call
        // returns, before the answer arrives.
        std::memcpy(to + 16, src, length);
      },
      &w->seq, __func__);
  // length also serves as the mark of a request in flight. After a failed send it stays 0, and
  // mdcudfsr_metacache_file_write_end returns without waiting for an answer that cannot come.
  if (!err) w->length = length;
  return err;
}

int mdcudfsr_metacache_file_write_end(mdcudfsr_mount* mp, mdc_pending_write* w, std::uint32_t* written,
                                      std::uint32_t* cache_err) {
  CHECK_MOUNT(mp);
  if (written) *written = 0;
  if (w->length == 0) return 0;
  // Taken over and cleared before the wait, so a second end call on the same w returns 0 at once.
  const mdc_pending_write sent = *w;
  *w = mdc_pending_write{};
  mdc_ans_t* ans = nullptr;
  const int err = take_answer(mp, MDC_REQ_FILE_WRITE, sent.seq, 8, &ans, "mdcudfsr_metacache_file_write");
  if (err) return err;
  const std::uint32_t ce = get32(ans->payload());
  const std::uint32_t done = get32(ans->payload() + 4);
  free_ans(mp, ans);
  if (written) *written = done;
  if (cache_err) *cache_err = ce;
  return 0;
}

// Writes data of any length as a series of requests, each answered before the next is sent. Two
// and a half pieces of data become three requests at offset, offset plus one piece and offset plus
// two pieces. A length of 0 sends nothing and leaves *cache_err untouched, so callers should
// preset it.
int mdcudfsr_metacache_file_write(mdcudfsr_mount* mp, std::int32_t handle, std::uint64_t offset,
                                  std::uint32_t length, const void* src, std::uint32_t* written,
                                  std::uint32_t* cache_err) {
  CHECK_MOUNT(mp);
  if (written) *written = 0;
  const auto* data = static_cast<const std::uint8_t*>(src);
  for (std::uint32_t sent = 0; sent < length;) {
    const std::uint32_t piece = std::min<std::uint32_t>(length - sent, MDC_FILE_WRITE_PIECE);
    mdc_pending_write w;
    std::uint32_t done = 0, ce = 0;
    int err = mdcudfsr_metacache_file_write_begin(mp, handle, offset + sent, piece, data + sent, &w);
    if (!err) err = mdcudfsr_metacache_file_write_end(mp, &w, &done, &ce);
    if (err) return err;
    // Counts the earlier pieces plus what the agent reports for this one, so after an error the
    // caller still knows how far the write got.
    if (written) *written = sent + done;
    if (cache_err) *cache_err = ce;
    // A cache error ends the series but is not a failure of the call: the result is 0 and the
    // reason is in *cache_err.
    if (ce) return 0;
    sent += piece;
  }
  return 0;
}

int mdcudfsr_metacache_file_close(mdcudfsr_mount* mp, std::int32_t handle) {
  KELC_LOG(kLogInfo, "handle 0x%08x", static_cast<unsigned>(handle));
  CHECK_MOUNT(mp);
  std::uint8_t payload[8] = {};
  put32(payload, static_cast<std::uint32_t>(handle));
  mdc_ans_t* ans = nullptr;
  const int err = exchange(mp, MDC_REQ_FILE_CLOSE, payload, sizeof payload, 4, &ans, __func__);
  if (err) {
    // drop_fsmanage_cache may pass a handle that is already -1. A refusal is then expected and not
    // logged as an error, though it is still returned.
    if (handle != -1) KELC_LOG(kLogErr, "err=%d\n", err);
    return err;
  }
  free_ans(mp, ans);
  return 0;
}

// The name travels in a fixed field of 51 bytes filled up with zeros, the same width as in the
// open requests. Whether the agent could delete the file shows in *cache_err, not in the return
// value.
int mdcudfsr_metacache_file_delete(mdcudfsr_mount* mp, const char* name, std::uint32_t* cache_err) {
  CHECK_MOUNT(mp);
  std::uint8_t payload[51] = {};
  if (name) std::strncpy(reinterpret_cast<char*>(payload), name, 51);
  mdc_ans_t* ans = nullptr;
  const int err = exchange(mp, MDC_REQ_FILE_DELETE, payload, sizeof payload, 4, &ans, __func__);
  if (err) return err;
  if (cache_err) *cache_err = get32(ans->payload());
  free_ans(mp, ans);
  return 0;
}

int mdcudfsr_metacache_fsmanage_delete(mdcudfsr_mount* mp, mdcudfsr_cache_node* node) {
  CHECK_MOUNT(mp);
  std::uint8_t payload[32] = {};
  // The cache is found by medium serial, not by handle, so this works after a close. The serial
  // saved at open time is preferred; the device is asked only when the mount holds none.
  if (mp->medium_serial[0] != '\0') {
    std::memcpy(payload, mp->medium_serial, 32);
  } else {
    char serial[32];
    const int err = read_serial(mp, node, serial);
    if (err) return err;
    std::memcpy(payload, serial, 32);
  }
  mdc_ans_t* ans = nullptr;
  const int err = exchange(mp, MDC_REQ_FSMANAGE_DELETE, payload, sizeof payload, 4, &ans, __func__);
  if (err) return err;
  free_ans(mp, ans);
  return 0;
}

// size has 32 bits, unlike the 64-bit offsets of the read and write requests. As there, the
// agent's cache error is separate from the return value.
int mdcudfsr_metacache_file_truncate(mdcudfsr_mount* mp, std::int32_t handle, std::uint32_t size,
                                     std::uint32_t* cache_err) {
  CHECK_MOUNT(mp);
  std::uint8_t payload[8];
  put32(payload, static_cast<std::uint32_t>(handle));
  put32(payload + 4, size);
  mdc_ans_t* ans = nullptr;
  const int err = exchange(mp, MDC_REQ_FILE_TRUNCATE, payload, sizeof payload, 4, &ans, __func__);
  if (err) return err;
  if (cache_err) *cache_err = get32(ans->payload());
  free_ans(mp, ans);
  return 0;
}

// Asks the agent to end and does not wait for an answer; mdcudfsr_metacache_wait_close is the way
// to learn that it has gone. ch_send lets this request through even after the channel was marked
// METACACHE_WILL_FREE, so it can follow that step.
int mdcudfsr_metacache_unmount(mdcudfsr_mount* mp) {
  CHECK_MOUNT(mp);
  mdc_channel* ch = mp->metacachedev;
  mdc_req_t* req = ch ? mdcudfsr_metacache_alloc_req(ch, 0) : nullptr;
  if (!req) {
    KELC_LOG(kLogErr, "%s\n", "req");
    return KEL_ENOMEM;
  }
  req->hdr.req_id = MDC_REQ_STOP;
  const int err = mdcudfsr_metacache_send_req(ch, req, nullptr);
  if (err) {
    KELC_LOG(kLogErr, "err=%d\n", err);
    mdcudfsr_metacache_free_req(ch, req);
  }
  return err;
}

namespace {

// Writes one information record (header + data) at 0x60000 + offset.
int write_info_record(mdcudfsr_mount* mp, std::uint32_t offset, const std::uint8_t* record, std::uint32_t size,
                      std::uint32_t* written) {
  std::uint32_t n = 0;
  std::uint32_t cache_err = 0;
  const int err = mdcudfsr_metacache_file_write(mp, mp->fsmanage_handle, MDC_MEDIAINFO_OFFSET + offset, size,
                                                record, &n, &cache_err);
  if (err) {
    KELC_LOG(kLogErr, "err=%d\n", err);
    return err;
  }
  // An information record is useful only as a whole, so a cache error and a short count both
  // become KEL_EIO here, where mdcudfsr_metacache_file_write itself would return 0.
  if (cache_err) {
    KELC_LOG(kLogErr, "%s\n", "cache_err == MDC_CACHE_SUCCESS");
    return KEL_EIO;
  }
  if (n != size) {
    KELC_LOG(kLogErr, "%s\n", "writesize == write_len");
    return KEL_EIO;
  }
  *written = size;
  return 0;
}

// Builds the 12-byte header: the tag in 8 bytes padded with zeros, then the length of the data
// without the header. The tag must not exceed 8 bytes. The padding lets
// mdcudfsr_metacache_read_mediainfo compare tags as strings.
void set_header(std::uint8_t* rec, const char* tag, std::uint32_t length) {
  std::memset(rec, 0, 8);
  std::memcpy(rec, tag, std::strlen(tag));
  put32(rec + 8, length);
}

}  // namespace

// Fetches one disc information structure from the drive layer and stores it in the cache. record
// needs room for 52 bytes, the 12-byte header plus 40 of data, and the ioctl works directly on the
// data part so that nothing has to be copied.
int mdcudfsr_metacache_write_discinfo(mdcudfsr_mount* mp, std::uint32_t type, std::uint32_t offset,
                                      std::uint8_t* record, std::uint32_t* written, mdcudfsr_cache_node* node) {
  CHECK_MOUNT(mp);
  if (type >= 3) { KELC_LOG(kLogErr, "%s\n", "type < 3"); return KEL_EINVAL; }
  if (!record) { KELC_LOG(kLogErr, "%s\n", "mediainfo"); return KEL_EINVAL; }
  if (!written) { KELC_LOG(kLogErr, "%s\n", "written"); return KEL_EINVAL; }
  *written = 0;
  std::memset(record, 0, 52);
  set_header(record, kMediaTags[type], 40);
  put32(record + 12, type);
  // The same ioctl serves both directions of the data: this field is 0 when the information is
  // fetched here and 1 when mdcudfsr_metacache_read_mediainfo hands it back.
  put32(record + 12 + 36, 0);
  const int err = host_device_ioctl(mp, MDC_IOCTL_DISC_INFO, record + 12, node);
  if (err) {
    KELC_LOG(kLogErr, "err=%d\n", err);
    return err;
  }
  return write_info_record(mp, offset, record, 52, written);
}

// The track counterpart of mdcudfsr_metacache_write_discinfo, with 12 + 60 = 72 bytes. Tracks
// count from 1, so track 1 uses tag index 3 and track 2 uses index 4. The field at data offset 56,
// which is set to 1 when the record is handed back, stays 0 from the memset.
int mdcudfsr_metacache_write_trackinfo(mdcudfsr_mount* mp, std::uint32_t track, std::uint32_t offset,
                                       std::uint8_t* record, std::uint32_t* written, mdcudfsr_cache_node* node) {
  CHECK_MOUNT(mp);
  if (!(0 < track && track < 3)) { KELC_LOG(kLogErr, "%s\n", "(0 < track_num && track_num < 3)"); return KEL_EINVAL; }
  if (!record) { KELC_LOG(kLogErr, "%s\n", "mediainfo"); return KEL_EINVAL; }
  if (!written) { KELC_LOG(kLogErr, "%s\n", "written"); return KEL_EINVAL; }
  *written = 0;
  std::memset(record, 0, 72);
  set_header(record, kMediaTags[3 + track - 1], 60);
  put32(record + 12, track);
  const int err = host_device_ioctl(mp, MDC_IOCTL_TRACK_INFO, record + 12, node);
  if (err) {
    KELC_LOG(kLogErr, "err=%d\n", err);
    return err;
  }
  return write_info_record(mp, offset, record, 72, written);
}

// Saves the drive layer's view of the medium as a chain of records, each starting where the
// previous one ends, so that a later mount can restore it from the cache. The first error ends the
// chain and is returned; records already written stay in the cache.
int mdcudfsr_metacache_write_mediainfo(mdcudfsr_mount* mp, mdcudfsr_cache_node* node) {
  CHECK_MOUNT(mp);
  auto* buf = static_cast<std::uint8_t*>(std::calloc(1, MDC_MEDIAINFO_SIZE));
  if (!buf) {
    KELC_LOG(kLogErr, "%s\n", "mediainfo");
    return KEL_ENOMEM;
  }
  std::uint32_t pos = 0;
  int err = 0;
  if (mp->is_rewritable) {
    // A rewritable medium needs a single record, the defect bitmap: 0x40000 bytes of data behind a
    // 12-byte header, hence 0x4000C in all.
    set_header(buf, "RDS_12", 0x40000);
    mdc_defect_bitmap_ctl ctl{buf + 12, 0x40000, 1};
    err = host_device_ioctl(mp, MDC_IOCTL_GET_DEFECT_BITMAP, &ctl, node);
    if (err) KELC_LOG(kLogErr, "err=%d\n", err);
    std::uint32_t w = 0;
    if (!err) err = write_info_record(mp, 0, buf, 0x4000C, &w);
    pos = 0x4000C;
  } else {
    // The fixed sizes give the positions: disc records at 0, 52 and 104, track records at 156 and
    // 228, and the ORD record at 300, which ends at 314.
    for (std::uint32_t t = 0; t < 3 && !err; ++t) {
      std::uint32_t w = 0;
      err = mdcudfsr_metacache_write_discinfo(mp, t, pos, buf + pos, &w, node);
      if (!err && w != 52) err = KEL_EIO;
      pos += 52;
    }
    for (std::uint32_t tr = 1; tr <= 2 && !err; ++tr) {
      std::uint32_t w = 0;
      err = mdcudfsr_metacache_write_trackinfo(mp, tr, pos, buf + pos, &w, node);
      if (!err && w != 72) err = KEL_EIO;
      pos += 72;
    }
    if (!err) {
      std::uint8_t* rec = buf + pos;
      set_header(rec, "ORD", 2);
      err = host_device_ioctl(mp, MDC_IOCTL_GET_OPC_RESOURCE, rec + 12, node);
      if (err) KELC_LOG(kLogErr, "err=%d\n", err);
      std::uint32_t w = 0;
      if (!err) err = write_info_record(mp, pos, rec, 14, &w);
      pos += 14;
    }
  }
  if (!err) {
    // The rest of the region is overwritten with zeros. They erase records of an earlier, longer
    // chain and mark the end, since a zero tag matches no entry of kMediaTags and stops the
    // reader.
    std::memset(buf + pos, 0, MDC_MEDIAINFO_SIZE - pos);
    std::uint32_t w = 0;
    err = write_info_record(mp, pos, buf + pos, MDC_MEDIAINFO_SIZE - pos, &w);
  }
  std::free(buf);
  return err;
}

// Walks the chain that mdcudfsr_metacache_write_mediainfo left and hands each record back to the
// drive layer. Success depends only on which records were restored, not on how the walk ended. If
// one is missing, the cache is closed and deleted, and the caller gets KEL_EINVAL.
int mdcudfsr_metacache_read_mediainfo(mdcudfsr_mount* mp, mdcudfsr_cache_node* node) {
  if (!mp) {
    KELC_LOG(kLogErr, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  // One bit per tag index. Rewritable media need bit 8, the defect bitmap; others need bits 0 to 4
  // and bit 9, and 0x1F + 0x200 makes 0x21F.
  const std::uint32_t expect = mp->is_rewritable ? 0x100 : 0x21F;
  std::uint32_t found = 0;
  auto* buf = static_cast<std::uint8_t*>(std::calloc(1, MDC_MEDIAINFO_SIZE));
  if (buf) {
    std::uint32_t pos = 0;
    while (pos + sizeof(mdc_mediainfo_header) <= MDC_MEDIAINFO_SIZE) {
      std::uint32_t n = 0;
      std::uint32_t cache_err = 0;
      int err = mdcudfsr_metacache_file_read(mp, mp->fsmanage_handle, MDC_MEDIAINFO_OFFSET + pos, 12, buf, &n,
                                             &cache_err);
      if (err || cache_err || n != 12) {
        KELC_LOG(kLogErr, "err(%d) or cache_err(%d) or length(%d:%d)\n", err, static_cast<int>(cache_err),
                 static_cast<int>(n), 12);
        break;
      }
      int index = -1;
      for (int i = 0; i < 10; ++i)
        if (std::strncmp(reinterpret_cast<char*>(buf), kMediaTags[i], 8) == 0) { index = i; break; }
      const std::uint32_t length = get32(buf + 8);
      // The normal end of the chain, reached at the zeros behind the last record.
      if (index < 0 || length == 0) break;
      // The record must lie inside the region and fit the drive layer's
      // record for its tag; anything else is a damaged cache.
      static const std::uint32_t kMaxLen[10] = {40, 40, 40, 60, 60, 0x40000, 0x40000, 0x40000, 0x40000, 2};
      // length comes from the cache file and decides how much is read into buf, so it is checked
      // before the read. The sum is formed in 64 bits, so a huge length cannot wrap round and
      // pass.
      if (length > kMaxLen[index] || pos + 12 + static_cast<std::uint64_t>(length) > MDC_MEDIAINFO_SIZE) {
        KELC_LOG(kLogErr, "err(%d) or cache_err(%d) or length(%d:%d)\n", 0, 0, static_cast<int>(length),
                 static_cast<int>(kMaxLen[index]));
        break;
      }
      std::uint8_t* data = buf + 12;
      // Reset because a read that ends in a cache error leaves n unchanged; the 12 from the header
      // must not be taken for this read's count.
      n = 0;
      err = mdcudfsr_metacache_file_read(mp, mp->fsmanage_handle, MDC_MEDIAINFO_OFFSET + pos + 12, length, data, &n,
                                         &cache_err);
      if (err || cache_err || n != length) {
        KELC_LOG(kLogErr, "err(%d) or cache_err(%d) or length(%d:%d)\n", err, static_cast<int>(cache_err),
                 static_cast<int>(n), static_cast<int>(length));
        break;
      }
      KELC_LOG(kLogInfo, "found tag (%d), length(%d)\n", index, static_cast<int>(length));
      int ioerr = 0;
      if (!mp->is_rewritable) {
        if (index <= 2) {
          // The leading field is set again from the tag and not taken from the cache, so the
          // record is applied to the type its tag names. Tracks do the same below, where index 3
          // gives track 1.
          put32(data, static_cast<std::uint32_t>(index));
          put32(data + 36, 1);
          ioerr = host_device_ioctl(mp, MDC_IOCTL_DISC_INFO, data, node);
          if (!ioerr) found |= 1u << index;
        } else if (index <= 4) {
          put32(data, static_cast<std::uint32_t>(index - 2));
          put32(data + 56, 1);
          ioerr = host_device_ioctl(mp, MDC_IOCTL_TRACK_INFO, data, node);
          if (!ioerr) found |= 1u << index;
        } else if (index == 9) {
          ioerr = host_device_ioctl(mp, MDC_IOCTL_SET_OPC_RESOURCE, data, node);
          if (!ioerr) found |= 0x200;
        }
      } else if (index == 8) {
        mdc_defect_bitmap_ctl ctl{data, length, 1};
        ioerr = host_device_ioctl(mp, MDC_IOCTL_SET_DEFECT_BITMAP, &ctl, node);
        if (!ioerr) found |= 0x100;
      }
      if (ioerr) {
        KELC_LOG(kLogErr, "err=%d\n", ioerr);
        break;
      }
      // Records that do not apply to this kind of medium are stepped over without setting a bit.
      // After a disc record at 0 with length 40, the next header is read at 52.
      pos += 12 + length;
      if (pos > 0x9FFFF) break;
    }
    std::free(buf);
  }
  // Extra bits do no harm; what counts is that each expected record was accepted by the drive
  // layer.
  if ((found & expect) == expect) return 0;
  drop_fsmanage_cache(mp, node);
  KELC_LOG(kLogErr, "Failed to read mediainfo. chkflg=0x%04x expect=0x%04x\n", found, expect);
  return KEL_EINVAL;
}

// Raises the coherency counter in the cartridge memory by one, reading the record, changing the
// counter and writing it back. If the read fails, nothing has been changed.
int mdcudfsr_metacache_update_coherent(mdcudfsr_mount* mp, mdcudfsr_cache_node* node) {
  CHECK_MOUNT(mp);
  // A record of its own: the mount's cartridge-memory cache follows the
  // write, and the counter reaches the cartridge through the update mask.
  std::uint8_t record[472] = {};
  int err = mdcudfsr_read_attribute(mp, record, sizeof record, 1, 0, reinterpret_cast<vfs_context_t>(node), 0);
  if (err) {
    KELC_LOG(kLogErr, "READ ATTRIBUTE failed\xE3\x80\x80on update coherent err = %d", err);
    return err;
  }
  mdcudfsr_metacache_bump_coherency(record);
  // Must be set before the write below, since the mask is what lets the changed counter through to
  // the cartridge.
  mp->attr_update_mask |= ATTRIBUTE_UPDATE_1500H;
  // Past the mount a failed mark is the caller's: the session it was to
  // open is not opened. A mount's protects the volume, the mount going on.
  err = mdcudfsr_write_attribute(mp, record, sizeof record, 1, reinterpret_cast<vfs_context_t>(node),
                                 mp->mount_completed ? MDCUDFSR_CM_FAILURE_TO_CALLER : 0);
  if (err) KELC_LOG(kLogErr, "WRITE ATTRIBUTE failed on update coherent err = %d", err);
  return err;
}

// Brings the fs management cache into line with the cartridge at mount time. rebuild writes the
// basic contents anew, write_agent_record stores the mount's own copy of the attribute value, and
// with neither set nothing is done. Any failed step closes and deletes the cache, so the mount is
// not left with a half-adjusted one.
int mdcudfsr_metacache_ajust_for_mount(mdcudfsr_mount* mp, mdcudfsr_cache_node* node, bool write_agent_record,
                                       bool rebuild) {
  CHECK_MOUNT(mp);
  int err = 0;
  if (rebuild) {
    if (!mp->skip_attribute) {
      std::uint8_t attr[cm_attr::k1500Answer];
      err = read_attr_1500(mp, node, attr);
      if (err) {
        KELC_LOG(kLogErr, "read attribute failed err(%d)\n", err);
        drop_fsmanage_cache(mp, node);
        return err;
      }
      // Stores the 128-byte attribute value as read from the device at the start of the cache
      // file. mp->skip_attribute leaves this part of the file alone, here and in the last step.
      err = ajust_write(mp, node, 0, 128, attr + cm_attr::kValueInAnswer);
      if (err) return err;
    }
    // A block of 0x8000 bytes whose first byte is 2 and the rest zero, written at 0x8000. It
    // replaces whatever that range held before.
    std::vector<std::uint8_t> marker(0x8000, 0);
    marker[0] = 2;
    err = ajust_write(mp, node, 0x8000, 0x8000, marker.data());
    if (err) return err;
    if (!write_agent_record) return 0;
  } else if (!write_agent_record) {
    return 0;
  }
  // This goes to the same 128 bytes at offset 0 as the rebuild step, so when both are asked for,
  // the value from mp->attr_record is the one that stays. The order of the two writes matters.
  if (!mp->skip_attribute)
    err = ajust_write(mp, node, 0, 128, mp->attr_record + MDCUDFSR_CM_CACHE_OFFSET + cm_attr::k1500Value);
  return err;
}
