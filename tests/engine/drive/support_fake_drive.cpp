/*
 * Answers the drive layer's SCSI commands from memory. A wrapped call either goes on to the pipe
 * or is copied into a Call, recorded, and offered first to the queued faults, then to the drive's
 * hook, and last to execute, which reads or changes the one shared Drive. An Outcome with check
 * set turns into sense bytes; otherwise the answer is copied to the caller's buffer, cut to its
 * length. The transcript and the faults share one mutex. The log wrappers at the end collect lines
 * in a separate list under their own mutex.
 */
#include "support_fake_drive.h"

#include "kel/debug.h"
#include "kel/scsi_result.h"
#include "platform/codepage.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace fakedrive {
namespace {
// Guards the transcript and the faults and is held while execute runs. drive() hands out a plain
// reference without it, so a test must not change the drive while another thread sends commands.
std::mutex g_mu;
Drive g_drive;
std::vector<Call> g_calls;
std::vector<Fault> g_faults;

// SCSI fields are big-endian: 0x1234 is stored as 12 34, and bits above the low 16 are dropped.
void be16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t rd32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t rd16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Fixed-width text has no terminator: a short string is filled up with spaces and a long one is
// cut at n. "TARN" in 8 bytes ends in four spaces.
void padded(std::uint8_t* dst, const std::string& s, std::size_t n) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, s.data(), std::min(n, s.size()));
}


// The default value means success; the three sense bytes count only when check is set.
struct Outcome {
  bool check = false;
  std::uint8_t key = 0, asc = 0, ascq = 0;
};
Outcome make_sense(std::uint8_t k, std::uint8_t a, std::uint8_t q) { return {true, k, a, q}; }

// The caller holds g_mu. The answer is built in `in`, mostly without regard to the host's buffer,
// since the caller cuts it later. An opcode with no case succeeds with no data.
Outcome execute(Drive& d, const Call& c, std::vector<std::uint8_t>& in) {
  const std::uint8_t* cdb = c.cdb.data();
  switch (cdb[0]) {
    case 0x00:
      // Sense 2/3A is "not ready, medium not present"; the other disc checks below use the same
      // one.
      return d.disc_loaded ? Outcome{} : make_sense(2, 0x3A, 0);
    case 0x12: {
      // Bit 0 asks for a vital product data page, chosen by byte 2. Unknown pages are refused with
      // 5/24, invalid field in CDB.
      if (cdb[1] & 1) {
        if (cdb[2] == 0x80) {
          in.assign(4 + 16, 0);
          in[1] = 0x80;
          in[3] = 16;
          padded(in.data() + 4, d.serial, 16);
          return {};
        }
        if (cdb[2] == 0xC1) {
          // Unlike the serial number page, this one needs a loaded disc.
          if (!d.disc_loaded) return make_sense(2, 0x3A, 0);
          in.assign(18, 0);
          in[1] = 0xC1;
          in[3] = 14;
          std::memcpy(in.data() + 4, d.uid, 14);
          return {};
        }
        return make_sense(5, 0x24, 0);
      }
      in.assign(36, 0);
      in[0] = 0x05;
      // The additional length counts the bytes after byte 4: 36 - 5 = 31.
      in[4] = 31;
      padded(in.data() + 8, d.vendor, 8);
      padded(in.data() + 16, d.product, 16);
      padded(in.data() + 32, d.revision, 4);
      return {};
    }
    case 0xBD: {
      in.assign(12, 0);
      // The slot number is split: the low five bits go here, the next three into the bottom of
      // byte 1. Slot 37 with a disc loaded gives 0x05 and 0x21.
      in[0] = static_cast<std::uint8_t>(d.loaded_slot & 0x1F);
      in[1] = static_cast<std::uint8_t>(((d.disc_loaded ? 1 : 0) << 5) | ((d.loaded_slot >> 5) & 7));
      in[5] = static_cast<std::uint8_t>(d.slots);
      be16(in.data() + 6, 4);
      in[9] = d.cartridge_wp ? 1 : 0;
      return {};
    }
    case 0x5A: {
      // The top two bits select current, changeable or default values; they are masked off, so all
      // of these get the same answer.
      const std::uint8_t page = cdb[2] & 0x3F;
      const std::uint16_t alloc = rd16(cdb + 7);
      // Eight bytes of mode header, then the page itself from offset 8.
      std::vector<std::uint8_t> a(32, 0);
      a[2] = d.medium_type;
      if (page == 0x01) {
        a[3] = static_cast<std::uint8_t>((d.medium_wp ? 0x80 : 0) | (d.write_unsupported ? 0x40 : 0));
        a[8] = 0x01;
        a[9] = 0x0A;
        a[17] = static_cast<std::uint8_t>(d.recovery_threshold >> 16);
        a[18] = static_cast<std::uint8_t>(d.recovery_threshold >> 8);
        a[19] = static_cast<std::uint8_t>(d.recovery_threshold);
      } else if (page == 0x22) {
        a[8] = 0x22;
        be16(a.data() + 12, 0x20);
        be16(a.data() + 14, 0x20);
        be16(a.data() + 16, d.transfer_units);
      } else if (page == 0x1C) {
        a[8] = 0x1C;
      } else {
        return make_sense(5, 0x24, 0);
      }
      // The allocation length cuts the answer, and zero stands for 18 bytes: 12 gives 12, 0 gives
      // 18, 255 gives all 32.
      a.resize(std::min<std::size_t>(a.size(), alloc ? alloc : 18));
      in = a;
      return {};
    }
    case 0x25:
      in.assign(8, 0);
      // READ CAPACITY reports the address of the last block, not the count: 0x100000 blocks give
      // 0x0FFFFF.
      be32(in.data(), d.capacity_blocks - 1);
      be32(in.data() + 4, 2048);
      return {};
    case 0x28: {
      if (!d.disc_loaded) return make_sense(2, 0x3A, 0);
      const std::uint32_t lba = rd32(cdb + 2);
      const std::uint16_t n = rd16(cdb + 7);
      // Zero-filled first, so blocks that were never written read as zeros.
      in.assign(static_cast<std::size_t>(n) * 2048, 0);
      for (std::uint32_t i = 0; i < n; ++i) {
        auto it = d.blocks.find(lba + i);
        if (it != d.blocks.end()) std::memcpy(in.data() + i * 2048, it->second.data(), 2048);
      }
      return {};
    }
    case 0x2A: {
      // Only the cartridge flag refuses a write here; medium_wp merely shows up in mode page 01h.
      if (d.cartridge_wp) return make_sense(3, 0x27, 0);
      const std::uint32_t lba = rd32(cdb + 2);
      const std::uint16_t n = rd16(cdb + 7);
      // Stops at the block count or at the last whole block actually sent, whichever comes first.
      // With n = 3 and 5000 bytes, two blocks are stored.
      for (std::uint32_t i = 0; i < n && (i + 1) * 2048 <= c.data_out.size(); ++i)
        d.blocks[lba + i].assign(c.data_out.begin() + i * 2048, c.data_out.begin() + (i + 1) * 2048);
      return {};
    }
    case 0x8C:
    case 0xDA: {
      const bool vendor = cdb[0] == 0xDA;
      // Both opcodes give the same answer but carry the first attribute id at different CDB
      // offsets.
      const std::uint16_t id = vendor ? rd16(cdb + 4) : rd16(cdb + 8);
      // The requested id must exist itself; the answer then lists it and all higher ids in
      // ascending order.
      if (d.attributes.find(id) == d.attributes.end()) return make_sense(5, 0x24, 0);
      std::vector<std::uint8_t> a(4, 0);
      for (auto it = d.attributes.lower_bound(id); it != d.attributes.end(); ++it) {
        a.push_back(static_cast<std::uint8_t>(it->first >> 8));
        a.push_back(static_cast<std::uint8_t>(it->first));
        a.push_back(it->second.format);
        a.push_back(static_cast<std::uint8_t>(it->second.value.size() >> 8));
        a.push_back(static_cast<std::uint8_t>(it->second.value.size()));
        a.insert(a.end(), it->second.value.begin(), it->second.value.end());
      }
      // The length leaves out its own four bytes: one attribute with a one-byte value makes 10
      // bytes in all and a length of 6.
      be32(a.data(), static_cast<std::uint32_t>(a.size() - 4));
      in = a;
      return {};
    }
    case 0x8D:
    case 0xDB: {
      const auto& l = c.data_out;
      if (l.size() < 4) return make_sense(5, 0x1A, 0);
      // The declared list length is limited to what was really sent.
      std::size_t end = std::min<std::size_t>(l.size(), 4 + rd32(l.data()));
      std::size_t p = 4;
      while (p + 5 <= end) {
        const std::uint16_t id = rd16(&l[p]);
        const std::uint16_t len = rd16(&l[p + 3]);
        // An entry that runs past the end stops the parsing. Entries before it stay stored, and
        // the command still succeeds.
        if (p + 5 + len > end) break;
        Attribute at;
        at.format = l[p + 2];
        at.value.assign(l.begin() + p + 5, l.begin() + p + 5 + len);
        d.attributes[id] = at;
        p += 5 + len;
      }
      return {};
    }
    case 0xAD: {
      const std::uint8_t format = cdb[7];
      if (format == 0x00) {
        in.assign(4100, 0);
        // The length excludes its own two bytes: 4100 - 2. After the 4-byte header there is room
        // for 4096 bytes, which d.di must not exceed.
        be16(in.data(), 4098);
        std::copy(d.di.begin(), d.di.end(), in.begin() + 4);
        return {};
      }
      if (format == 0x12) {
        // An empty vector means the disc has no such structure; a filled one is returned as it
        // stands, so the test supplies its header too.
        if (d.dfl.empty()) return make_sense(5, 0x30, 0x10);
        in = d.dfl;
        return {};
      }
      if (format == 0x08) {
        if (d.dds.empty()) return make_sense(5, 0x30, 0x10);
        in = d.dds;
        return {};
      }
      return make_sense(5, 0x24, 0);
    }
    case 0xAC:
      in = d.performance;
      if (in.empty()) {
        in.assign(8, 0);
        // With no data set, this is a bare 8-byte header whose length of 4 covers only the rest of
        // the header, so no descriptors follow.
        be32(in.data(), 4);
      }
      return {};
    case 0xD5:
      in.assign(16, 0);
      in[1] = static_cast<std::uint8_t>(d.opc_byte1);
      return {};
    case 0xC3:
      in.assign(16, 0);
      in[0] = 0x21;
      in[1] = 0x35;
      in[2] = 0x7A;
      in[3] = 0x04;
      be32(in.data() + 4, 0x01020304);
      return {};
    case 0x51:
      in.assign(34, 0);
      be16(in.data(), 32);
      // Bytes 2 to 31 hold their own index, so a value read from a wrong offset shows where it
      // came from.
      for (int i = 2; i < 32; ++i) in[i] = static_cast<std::uint8_t>(i);
      return {};
    case 0x52:
      // Tracks by number (address type 1): the disc has `tracks` of them.
      if ((cdb[1] & 3) == 1) {
        const std::uint32_t track = static_cast<std::uint32_t>(cdb[2]) << 24 | cdb[3] << 16 | cdb[4] << 8 | cdb[5];
        // The default limit is the largest 32-bit number, so nothing is refused until a test
        // lowers it.
        if (track > d.tracks) return make_sense(5, 0x24, 0);
      }
      in.assign(52, 0);
      be16(in.data(), 50);
      // Byte i holds 0x40 + i; byte 8, for example, reads 0x48.
      for (int i = 2; i < 52; ++i) in[i] = static_cast<std::uint8_t>(0x40 + i);
      return {};
    case 0x23:
      in.assign(12, 0);
      in[3] = 8;
      in[8] = 0x02;
      return {};
    case 0x4A:
      in.assign(16, 0);
      return {};
    case 0xA6:
      // Slots count from zero, so with 12 slots 11 is the last. A refused load leaves the current
      // slot and disc as they were.
      if (cdb[8] >= d.slots) return make_sense(5, 0x21, 0);
      d.loaded_slot = cdb[8];
      d.disc_loaded = true;
      return {};
    default:
      return {};
  }
}
}  // namespace

// The pipe switch and the clear hook keep their settings.
void reset() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_drive = Drive{};
  g_calls.clear();
  g_faults.clear();
}
Drive& drive() { return g_drive; }
// Returns a copy, so a test can walk it while further commands are recorded.
std::vector<Call> transcript() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_calls;
}
std::function<void()> g_clear_hook;
void clear_transcript() {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
  }
  // Runs after the lock is released, because g_mu is not recursive and the hook may call back into
  // these functions.
  if (g_clear_hook) g_clear_hook();
}
void set_clear_hook(std::function<void()> hook) { g_clear_hook = std::move(hook); }
std::vector<Call> calls_of(std::uint8_t opcode) {
  std::vector<Call> out;
  for (const Call& c : transcript())
    if (!c.cdb.empty() && c.cdb[0] == opcode) out.push_back(c);
  return out;
}
// Order matters: the first queued fault that applies to a command decides its result.
void add_fault(const Fault& f) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_faults.push_back(f);
}
void clear_faults() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_faults.clear();
}

// Overwrites these ten ids and leaves other attributes alone. The three listed types get 2 and 11
// in 1100h and 1102h; other types get 1 and 12.
void fill_good_attributes(std::uint8_t medium_type) {
  Drive& d = g_drive;
  const bool two = medium_type == 0xF1 || medium_type == 0xF2 || medium_type == 0xE5;
  std::vector<std::uint8_t> serial(32, ' ');
  std::memcpy(serial.data(), "MEDIUMSERIAL0001", 16);
  d.attributes[0x0401] = {1, serial};
  d.attributes[0x0408] = {0, {0x00}};
  d.attributes[0x0409] = {0, {0x00, 0x00}};
  d.attributes[0x0D00] = {0, {0x00, 0x00, 0x00, 0x00}};
  d.attributes[0x0D01] = {0, {0x00, 0x00, 0x00, 0x00}};
  d.attributes[0x0D02] = {0, {0x00, 0x00, 0x00, 0x00}};
  d.attributes[0x0D03] = {0, {0x00, 0x00, 0x00}};
  d.attributes[0x1100] = {0, {static_cast<std::uint8_t>(two ? 2 : 1)}};
  d.attributes[0x1101] = {0, {0x01}};
  d.attributes[0x1102] = {0, {static_cast<std::uint8_t>(two ? 11 : 12)}};
}

}  // namespace fakedrive

// ---------------------------------------------------------------- transfer

// The test executable is linked with --wrap for quorvel_scsi_command: the
// drive layer's calls arrive here and go either to the recording drive above
// or, for the tests against the simulated host service, on to the interface
// library's real transfer through the pipe.
namespace fakedrive {
namespace {
std::atomic<bool> g_through_pipe{false};
}
void use_pipe(bool on) { g_through_pipe = on; }
}  // namespace fakedrive

extern "C" int __real_quorvel_scsi_command(int fd, std::uint32_t cdb_len, const std::uint8_t* cdb, int direction,
                                           std::uint32_t transfer_len, void* data, std::uint8_t sense_len,
                                           std::uint8_t* sense, kel::ScsiResult* result);

extern "C" int __wrap_quorvel_scsi_command(int fd, std::uint32_t cdb_len, const std::uint8_t* cdb, int direction,
                                           std::uint32_t transfer_len, void* data, std::uint8_t sense_len,
                                           std::uint8_t* sense, kel::ScsiResult* result) {
  using namespace fakedrive;
  if (g_through_pipe)
    return __real_quorvel_scsi_command(fd, cdb_len, cdb, direction, transfer_len, data, sense_len, sense, result);
  *result = kel::ScsiResult{};
  result->reach = kel::ScsiReach::Answered;
  Call c;
  c.cdb.assign(cdb, cdb + cdb_len);
  c.direction = direction;
  c.transfer_len = transfer_len;
  c.sense_len = sense_len;
  // Direction -2 carries data to the drive, and -3, further down, brings data back.
  if (direction == -2 && data != nullptr)
    c.data_out.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + transfer_len);
  std::vector<std::uint8_t> in;
  Outcome o;
  bool answered = false;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Recorded before the faults are looked at, so failed commands appear in the transcript too.
    g_calls.push_back(c);
    for (Fault& f : g_faults) {
      if (f.opcode && *f.opcode != cdb[0]) continue;
      if (f.times == 0) continue;
      // Only commands this fault matches use up its skips. With skip 2 and times 1, the third
      // match fails and the fourth goes through. During a skip, later faults in the list still get
      // their chance.
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      // A negative count is never lowered, so the fault stays for good.
      if (f.times > 0) --f.times;
      if (f.transport != 0) {
        if (f.unreached) result->reach = kel::ScsiReach::NoAnswer;
        result->error = static_cast<std::uint32_t>(f.transport);
        return f.transport;
      }
      // A status other than CHECK CONDITION is reported without sense, and the call itself still
      // returns 0.
      if (f.status != 1) {
        result->status = f.status;
        return 0;
      }
      o = make_sense(f.key, f.asc, f.ascq);
      answered = true;
      break;
    }
  }
  // Called without g_mu, so the hook may read the transcript or add faults. It is not asked when a
  // fault has already answered.
  if (!answered && g_drive.hook) answered = g_drive.hook(c, &in);
  if (!answered) {
    std::lock_guard<std::mutex> lk(g_mu);
    o = execute(g_drive, c, in);
  }
  if (o.check) {
    // Fixed-format sense: the key is in byte 2, the codes in bytes 12 and 13, and 0x0A counts the
    // bytes after byte 7. A caller with room for 8 bytes gets the key but not the codes.
    std::uint8_t s[18] = {0x70, 0, o.key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, o.asc, o.ascq};
    const std::size_t n = std::min<std::size_t>(sense_len, sizeof(s));
    std::memcpy(sense, s, n);
    result->status = 1;
    result->sense_length = static_cast<std::uint8_t>(n);
    return 0;
  }
  if (direction == -3 && data != nullptr)
    std::memcpy(data, in.data(), std::min<std::size_t>(in.size(), transfer_len));
  return 0;
}

// ----------------------------------------------------------------- logging

namespace fakelog {
namespace {
std::mutex g_log_mu;
std::vector<std::string> g_lines;
}  // namespace
void reset() {
  std::lock_guard<std::mutex> lk(g_log_mu);
  g_lines.clear();
}
std::vector<std::string> lines() {
  std::lock_guard<std::mutex> lk(g_log_mu);
  return g_lines;
}
// Takes no lock itself: count works on the copy from lines(), which locks the mutex, and locking
// it twice would deadlock.
bool contains(const std::string& needle) { return count(needle) > 0; }
int count(const std::string& needle) {
  int n = 0;
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}
}  // namespace fakelog

// Log lines are kept for the tests (the executable wraps these calls); none
// reaches the trace file or standard output.
extern "C" bool __wrap_CheckLogLevel(int) { return true; }
extern "C" void __wrap_SendDebugStringA(int, const char* text) {
  std::lock_guard<std::mutex> lk(fakelog::g_log_mu);
  fakelog::g_lines.emplace_back(text ? text : "");
}
extern "C" void __wrap_SendDebugStringW(int, const WCHAR* text) {
  std::lock_guard<std::mutex> lk(fakelog::g_log_mu);
  // Stored as UTF-8 so that one search covers lines from both wrappers.
  fakelog::g_lines.push_back(text ? platform::utf16_to_utf8(text) : std::string());
}
