// storage_scsi core: life, the transport, the drive clock, the information
// caches and the per-device configuration.
#include "drive/storage_scsi.h"
#include "drive/device_control.h"
#include "kelhost/mount_reads.h"
#include "drive/outage.h"
#include "kel/scsi.h"
#include "storage_scsi_internal.h"
#include "storage_scsi_log.h"

#include "platform/sync.h"
#include "platform/thread_start.h"
#include "platform/win32.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <sys/time.h>
#include <vector>

namespace {
int system_time_of_day(struct timeval* tv, void*) { return ::gettimeofday(tv, nullptr); }

// A transfer that failed on its way comes back from the pipe client as a
// Win32 code: the host service's status converted, or the client's own
// failure to reach the service. The engine's results are errno values: the
// conditions the engine knows keep their meaning, every other failure of the
// transport is an I/O error.
int engine_result_of_transport(int win32) {
  // Win32 codes must not pass through as they are, because the numbers overlap with errno:
  // ERROR_FILE_NOT_FOUND is 2, which would read as ENOENT. transfer handles outages before it
  // comes here.
  switch (win32) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_WRITE_PROTECT:
      return KEL_EWRPROTECT;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return KEL_ENOSPC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return KEL_ENOTSUP;
    case ERROR_INVALID_PARAMETER:
      return KEL_EINVAL;
    default:
      return KEL_EIO;
  }
}
}  // namespace

namespace drvint {
// Time source for get_current_usec and setCurrentTime. storage_scsi_set_time_of_day_source
// replaces it, and a null function brings the system clock back.
TimeOfDayFn g_time_of_day = system_time_of_day;
}  // namespace drvint

namespace {
// One counter for the whole process: a change noticed through one device object also outdates the
// answers kept by another. It starts at 1, while send uses 0 for commands whose answer is not to
// be kept.
std::atomic<std::uint64_t> g_drive_state_generation{1};

// Commands that only read and, when they succeed, leave the drive's slots,
// cartridge memory and defect lists as they were.
bool keeps_drive_state(unsigned char opcode) {
  // An opcode belongs here only if a good run changes nothing that the kept answers describe. One
  // listed wrongly would let old slot or cartridge memory data be served; one left out merely
  // costs extra reads.
  switch (opcode) {
    case 0x12:  // INQUIRY
    case 0x23:  // READ FORMAT CAPACITIES
    case 0x25:  // READ CAPACITY
    case 0x28:  // READ(10)
    case 0xA8:  // READ(12)
    case 0x51:  // READ DISC INFORMATION
    case 0x52:  // READ TRACK INFORMATION
    case 0x5A:  // MODE SENSE(10)
    case 0x8C:  // READ ATTRIBUTE
    case 0xAC:  // GET PERFORMANCE
    case 0xAD:  // READ DISC STRUCTURE
    case 0xBD:  // MECHANISM STATUS
    case 0xD5:  // OPC INFORMATION
    case 0xDA:  // READ ATTRIBUTE (vendor form)
      return true;
    default:
      return false;
  }
}

// Commands of the data path on the loaded disc: they change neither the
// slots nor the cartridge memory, so what another thread read of those
// stands however they interleave with its requests.
bool data_path_only(unsigned char opcode) {
  switch (opcode) {
    case 0x00:  // TEST UNIT READY
    case 0x2F:  // VERIFY(10)
    case 0x35:  // SYNCHRONIZE CACHE(10)
    case 0x4A:  // GET EVENT STATUS NOTIFICATION
    case 0x53:  // RESERVE TRACK
    case 0xD2:  // RESERVED WRITE
      return true;
    default:
      return false;
  }
}

bool writes_blocks(unsigned char opcode) {
  return opcode == 0x2A || opcode == 0xAA || opcode == 0x2E;  // WRITE(10), WRITE(12), WRITE AND VERIFY
}

// Whether the drive recorded a write to the loaded disc since the disc
// changed: the first write after a load makes the drive record that disc as
// the last written in the cartridge memory; later ones leave it as it is.
std::atomic<bool> g_loaded_disc_written{false};

bool writes_attributes(unsigned char opcode) {
  return opcode == 0x8D || opcode == 0xDB;  // WRITE ATTRIBUTE, its vendor form
}

// What a command answered as it was may have changed of what the kept
// reads (slots, cartridge memory) answer.
void note_kept_state(unsigned char opcode, bool answered_good) {
  // A command that failed gets no such credit: even an INQUIRY that ends in CHECK CONDITION goes
  // on to drive_state_changed, as the failure itself may announce a new disc.
  if (answered_good && (keeps_drive_state(opcode) || data_path_only(opcode))) return;
  if (answered_good && writes_blocks(opcode)) {
    // exchange returns the old value, so only the first good write moves the counter: with the
    // generation at 7, the first WRITE(10) makes it 8 and the second leaves it at 8, until
    // drive_state_changed clears the flag.
    if (!g_loaded_disc_written.exchange(true)) g_drive_state_generation.fetch_add(1);
    return;
  }
  // A write of the cartridge memory leaves the drive's own record of the
  // last written disc; anything else may have changed the disc.
  if (answered_good && writes_attributes(opcode)) {
    g_drive_state_generation.fetch_add(1);
    return;
  }
  storage_scsi::drive_state_changed();
}

// The senses a change of disc or a new drive brings, which the engine waits
// out or takes as they come: a disc becoming ready (02/04/01), the medium
// changed (06/28/00) and the drive's power-on or reset (06/29/00, also when
// a host service that was stopped serves again). They are notices, not
// errors.
bool expected_notice(const unsigned char* sense) {
  // The upper bits of sense byte 2 are flags in fixed format, so the key is masked before the
  // comparison. transfer uses the answer only to choose between a NOTI and an ERR_ log line.
  const unsigned key = sense[2] & 0x0Fu;
  return (key == 0x02 && sense[12] == 0x04 && sense[13] == 0x01) ||
         (key == 0x06 && sense[12] == 0x28 && sense[13] == 0x00) ||
         (key == 0x06 && sense[12] == 0x29 && sense[13] == 0x00);
}


}  // namespace

std::uint64_t storage_scsi::drive_state_generation() { return g_drive_state_generation.load(); }

// Besides outdating the kept answers, this clears the written flag, so that the first write to
// what may be another disc moves the generation again.
void storage_scsi::drive_state_changed() {
  g_loaded_disc_written.store(false);
  g_drive_state_generation.fetch_add(1);
}

void storage_scsi_set_time_of_day_source(storage_scsi_time_of_day_fn fn) {
  drvint::g_time_of_day = fn ? fn : system_time_of_day;
}

std::uint64_t storage_scsi::get_current_usec() {
  struct timeval tv {};
  // A failed clock reads as 0. timerHandler copes with that, since 0 is not later than the last
  // access and so causes no blink.
  if (drvint::g_time_of_day(&tv, nullptr) != 0) return 0;
  return static_cast<std::uint64_t>(tv.tv_sec) * 1000000ull + static_cast<std::uint64_t>(tv.tv_usec);
}

storage_scsi::storage_scsi() {
  DRV_LOG(DEBG, "mutex init\n");
  m_created_usec = get_current_usec();
}

storage_scsi::~storage_scsi() {
  // The timer thread sends through the device: it ends before the device goes.
  if (m_timer_thread.joinable()) {
    DRV_LOG(DEBG, "terminate timer thread\n");
    // State 2 makes timerHandler return. It must be set before the join, which would otherwise
    // wait without end for a loop that does not stop by itself.
    set_timer_state(2);
    m_timer_thread.join();
  }
  semDeleteGnrc("/etc/tarn/keludf/keludf-utility.conf");
  m_devnum = -1;
  std::memset(m_devname, 0, sizeof(m_devname));
  if (fd_ >= 0) {
    quorvel_scsi_close(fd_);
    fd_ = -1;
  }
  DRV_LOG(DEBG, "mutex destroy\n");
  // Taken although the object is going away, because clear_caches_locked expects m_cache_mutex to
  // be held.
  const auto lk = lock_caches();
  clear_caches_locked();
}

// Hands back the descriptor already held, if there is one. Without a device number, or when the
// open fails, the result is negative, which send turns into KEL_ENODEV.
int storage_scsi::scsi_open(int mode) {
  if (fd_ >= 0) return fd_;
  if (m_devnum == -1) return fd_;
  fd_ = quorvel_scsi_open(m_devnum, mode);
  if (fd_ < 0) {
    DRV_LOG(ERR_, "SCSI:open(%s) fail.\n", m_devname);
    fd_ = -1;
  }
  return fd_;
}

int storage_scsi::scsi_ioctl(int fd, int cdb_len, unsigned char* cdb, int direction,
                             int transfer_len, unsigned char* data, unsigned char sense_len,
                             unsigned char* sense, unsigned char* status) {
  return transfer(fd, cdb_len, cdb, direction, transfer_len, data, sense_len, sense, status, nullptr);
}

int storage_scsi::transfer(int fd, int cdb_len, unsigned char* cdb, int direction, int transfer_len,
                           unsigned char* data, unsigned char sense_len, unsigned char* sense,
                           unsigned char* status, bool* first_after_outage, bool* absent_read) {
  // Both flags get a value before the first early return, so a caller may read them even when the
  // command was refused.
  if (first_after_outage) *first_after_outage = false;
  if (absent_read) *absent_read = false;
  if (fd < 0 || cdb_len <= 0 || cdb == nullptr || sense == nullptr) {
    DRV_LOG(ERR_,
            "Invalid parameter. fd=%d, cdb_len=%d, cdb=0x%p, transfer_len=%d, sense_buf=0x%p\n",
            fd, cdb_len, static_cast<void*>(cdb), transfer_len, static_cast<void*>(sense));
    return KEL_EINVAL;
  }
  // Once the mount met an unreadable block, commands that change the medium stop here with
  // KEL_EROFS. Nothing is sent, so neither the kept answers nor the cache notes below are touched,
  // and *status is not written.
  if (mount_reads::changes_medium(cdb[0]) && (mount_reads::damaged() || verdict_refuses())) {
    DRV_LOG(NOTI, "SCSI:OPC=%02X not sent: the mount met a block the drive could not read, and writes nothing\n",
            cdb[0]);
    return KEL_EROFS;
  }
  kel::ScsiResult r;
  int res = quorvel_scsi_command(fd, static_cast<std::uint32_t>(cdb_len), cdb, direction,
                                 static_cast<std::uint32_t>(transfer_len), data, sense_len, sense, &r);
  // The status means something only if the command completed. On a transport failure it becomes 0,
  // so callers have to look at the result before they take a 0 status for success.
  const std::uint8_t masked_status = res == 0 ? r.status : 0;
  // The first answer after an outage, or the first on a connection the
  // service opened anew (it may have started again while the engine sent
  // nothing), may bring the reset notice of the drive the service serves
  // again; what the engine learnt of that drive before is read again.
  const bool after_outage =
      r.answered() && (m_outage_unanswered.exchange(false) || r.reach == kel::ScsiReach::AnsweredOnNewLink);
  // lock_caches compares this count with the one it last saw; raising it is what empties the
  // information caches, both after a silent drive and after a new connection.
  if (r.reach == kel::ScsiReach::NoAnswer || r.reach == kel::ScsiReach::AnsweredOnNewLink) m_outages.fetch_add(1);
  if (r.reach == kel::ScsiReach::NoAnswer) m_outage_unanswered.store(true);
  if (first_after_outage) *first_after_outage = after_outage;
  if (res != 0) {
    DRV_LOG(ERR_, "IOCTL_ERROR:0x%08X\n", static_cast<unsigned>(res));
    // An outage has its own code because the mount information must not be changed by it, while
    // other transport failures are translated to ordinary engine errors.
    res = r.outage() ? KEL_EOUTAGE : engine_result_of_transport(res);
    DRV_LOG(ERR_, "SCSI:TRANSPORT OPC=%02X : result(%d)\n", cdb[0], res);
  } else if (masked_status == 0) {
    DRV_LOG(DEBG, "SCSI:GOOD OPC=%02X\n", cdb[0]);
  } else if (masked_status == 1) {
    // A block the drive could not read, whatever the sense, is told before
    // the lines that follow from it, so that a mount's words about it are
    // said once, and the mount's watch takes it (blocks a write-once disc
    // never recorded are absent, not unreadable).
    bool absent = false;
    // Only READ(10) is looked at, whose CDB has the block address in bytes 2 to 5 and the block
    // count in bytes 7 and 8, both big-endian.
    if (cdb[0] == 0x28 && drvint::medium_or_hardware_error(masked_status, sense)) {
      absent = never_recorded(drvint::be32(cdb + 2));
      if (!absent) {
        kel::NoteUnreadableBlocks(drvint::be32(cdb + 2), drvint::be16(cdb + 7));
        mount_reads::note_failed_read(drvint::be32(cdb + 2), drvint::be16(cdb + 7), sense);
      }
    }
    // A read of blocks the disc never recorded is an answer, not a fault.
    if (absent_read) *absent_read = absent;
    if (absent || expected_notice(sense))
      DRV_LOG(NOTI, "!!NOTICE!! SCSI:CHECK_CONDITION OPC=%02X : SK/ASC/ASCQ=%02X/%02X/%02X\n",
              cdb[0], sense[2] & 0x0F, sense[12], sense[13]);
    else
      DRV_LOG(ERR_, "!!NOTICE!! SCSI:CHECK_CONDITION OPC=%02X : SK/ASC/ASCQ=%02X/%02X/%02X\n",
              cdb[0], sense[2] & 0x0F, sense[12], sense[13]);
  } else {
    DRV_LOG(ERR_, "SCSI:UNKNOWN OPC=%02X : masked_status=%02X\n", cdb[0], masked_status);
  }
  // A transport failure counts as not good, since the drive may have run the command before the
  // answer was lost.
  note_kept_state(cdb[0], res == 0 && masked_status == 0);
  note_cache_state(cdb, res, masked_status, sense);
  if (status != nullptr) *status = masked_status;
  return res;
}

void storage_scsi::note_cache_state(const unsigned char* cdb, int res, std::uint8_t status,
                                    const unsigned char* sense) {
  // Remembers that a write succeeded, because such data may still sit in the drive's cache. If a
  // reset attention is met later, on whatever command, those blocks may be gone, and m_cache_lost
  // records it.
  const bool write = cdb[0] == 0x2A || cdb[0] == 0xAA || cdb[0] == 0x2E;  // WRITE(10), WRITE(12), WRITE AND VERIFY
  if (res == 0 && status == 0 && write) m_cached_writes = true;
  const bool reset = drvint::reset_attention(status, sense);
  if (reset && m_cached_writes) {
    DRV_LOG(ERR_, "the drive was reset with writes in its cache\n");
    m_cache_lost = true;
  }
}

namespace {
// Reads whose good answer stands while the drive's state does: the slots
// (MECHANISM STATUS) and the cartridge memory (READ ATTRIBUTE).
bool answer_is_kept(const unsigned char* cdb, int cdb_len, int direction, std::uint32_t transfer_len) {
  // The length limits bound the copies made by keep_answer: at most 16 CDB bytes and 64 KiB of
  // data per entry. The vendor form DAh of READ ATTRIBUTE is not kept.
  return direction == drvint::kDirIn && cdb_len <= 16 && transfer_len > 0 && transfer_len <= 0x10000 &&
         (cdb[0] == 0xBD || cdb[0] == 0x8C);
}
}  // namespace

bool storage_scsi::kept_answer(const unsigned char* cdb, int cdb_len, std::uint32_t transfer_len,
                               unsigned char* data, std::uint64_t generation, std::uint64_t epoch) {
  std::lock_guard<std::mutex> lk(m_kept_mutex);
  // A different generation or epoch makes the whole set useless, not just one entry. The old
  // entries are left in place here; keep_answer removes them when it stores under the new pair.
  if (m_kept.generation != generation || m_kept.epoch != epoch) return false;
  for (const KeptAnswer& a : m_kept.answers) {
    // The transfer length must match as well as the CDB, since exactly transfer_len bytes are
    // copied to the caller.
    if (a.length != transfer_len || std::memcmp(a.cdb, cdb, static_cast<std::size_t>(cdb_len)) != 0) continue;
    std::memcpy(data, a.data.get(), transfer_len);
    return true;
  }
  return false;
}

void storage_scsi::keep_answer(const unsigned char* cdb, int cdb_len, std::uint32_t transfer_len,
                               const unsigned char* data, std::uint64_t generation, std::uint64_t epoch) {
  constexpr std::size_t kMaxKept = 16;
  std::lock_guard<std::mutex> lk(m_kept_mutex);
  // The pair was taken before the command ran. If the drive's state moved meanwhile, the answer is
  // filed under the old generation, and a lookup with the current one misses it.
  if (m_kept.generation != generation || m_kept.epoch != epoch) {
    m_kept.answers.clear();
    m_kept.generation = generation;
    m_kept.epoch = epoch;
  }
  // When 16 answers are held, further ones are not kept instead of pushing out older ones. The
  // next such read simply goes to the drive.
  if (m_kept.answers.size() >= kMaxKept) return;
  KeptAnswer a;
  std::memcpy(a.cdb, cdb, static_cast<std::size_t>(cdb_len));
  a.length = transfer_len;
  a.data.reset(new std::uint8_t[transfer_len]);
  std::memcpy(a.data.get(), data, transfer_len);
  m_kept.answers.push_back(std::move(a));
}

storage_scsi::KeepReads::KeepReads(storage_scsi& s) : s_(s) {
  // Scopes nest by count: only the step from 0 to 1 starts a fresh set, so an inner scope does not
  // throw away what the outer one has gathered.
  if (s_.m_keep_depth.fetch_add(1) != 0) return;
  std::lock_guard<std::mutex> lk(s_.m_kept_mutex);
  // The set is emptied here although the last scope emptied it too: a send that began inside that
  // scope may have stored its answer after the scope ended.
  s_.m_kept = KeptAnswers{};
}

storage_scsi::KeepReads::~KeepReads() {
  // fetch_sub returns the old value, so 1 means that this was the last open scope.
  if (s_.m_keep_depth.fetch_sub(1) != 1) return;
  std::lock_guard<std::mutex> lk(s_.m_kept_mutex);
  s_.m_kept = KeptAnswers{};
}

int storage_scsi::send_read(unsigned char* cdb, int cdb_len, std::uint32_t transfer_len, unsigned char* data,
                            Sense& s) {
  // For reads only, because asking twice must do no harm. A reset attention means the command was
  // not run, so it is sent once more, and the second answer is returned whatever it says.
  if (int e = send(cdb, cdb_len, drvint::kDirIn, transfer_len, data, s)) return e;
  if (!drvint::reset_attention(s.status, s.bytes)) return 0;
  DRV_LOG(NOTI, "SCSI:OPC=%02X met the drive's reset, asked again\n", cdb[0]);
  return send(cdb, cdb_len, drvint::kDirIn, transfer_len, data, s);
}

int storage_scsi::send(unsigned char* cdb, int cdb_len, int direction, std::uint32_t transfer_len,
                       unsigned char* data, Sense& s) {
  // Taken before the command: whatever moves them meanwhile makes the next
  // read ask the drive again. Epoch 0 (the drive utility library has the
  // drive) keeps nothing.
  const bool keepable = data != nullptr && m_keep_depth.load() > 0 &&
                        answer_is_kept(cdb, cdb_len, direction, transfer_len);
  const std::uint64_t generation = keepable ? drive_state_generation() : 0;
  const std::uint64_t epoch = keepable ? quorvel_drive_epoch() : 0;
  // Served without a command, so the caller gets a cleared sense and status 0, the same as after a
  // good transfer.
  if (keepable && epoch != 0 && kept_answer(cdb, cdb_len, transfer_len, data, generation, epoch)) {
    DRV_LOG(DEBG, "SCSI:KEPT OPC=%02X\n", cdb[0]);
    std::memset(s.bytes, 0, sizeof(s.bytes));
    s.status = 0;
    s.result = 0;
    return 0;
  }
  int fd = scsi_open(2);
  if (fd < 0) {
    DRV_LOG(ERR_, "scsi_open failed.\n");
    // This is the one failure that send returns itself. What became of the command is left in
    // s.result and s.status, so a return value of 0 does not yet mean that the command succeeded.
    return KEL_ENODEV;
  }
  std::memset(s.bytes, 0, sizeof(s.bytes));
  s.status = 0;
  bool first_after_outage = false;
  s.result = transfer(fd, cdb_len, cdb, direction, static_cast<int>(transfer_len), data, sizeof(s.bytes), s.bytes,
                      &s.status, &first_after_outage, &s.absent);
  // A service that serves again after an outage, or a connection it opened
  // anew, brings its drive's notice with the first answer (a reset, or a
  // medium that may have changed): the command it came with was not run,
  // and is asked once more, whatever command met it.
  if (s.result == 0 && first_after_outage && drvint::notice_of_a_new_link(s.status, s.bytes)) {
    DRV_LOG(NOTI, "SCSI:OPC=%02X met the drive's reset as its service serves again, asked again\n", cdb[0]);
    std::memset(s.bytes, 0, sizeof(s.bytes));
    s.status = 0;
    // Goes through scsi_ioctl, which asks for no outage flag, so the repeat happens at most once
    // and a further notice is left to the caller.
    s.result = scsi_ioctl(fd, cdb_len, cdb, direction, static_cast<int>(transfer_len), data, sizeof(s.bytes),
                          s.bytes, &s.status);
  }
  quorvel_scsi_close(fd);
  // Only a good answer is kept, stamped with the values read before the command rather than the
  // current ones.
  if (keepable && epoch != 0 && s.result == 0 && s.status == 0)
    keep_answer(cdb, cdb_len, transfer_len, data, generation, epoch);
  return 0;
}

errno_t storage_scsi::scsi_passthrough_ioctl(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  pxo_passthrough_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  // The CDB is no longer than the record holds.
  if (rec.cdb_len == 0 || rec.cdb_len > sizeof(rec.cdb) || (rec.transfer_len != 0 && rec.data == nullptr)) {
    DRV_LOG(ERR_, "Invalid parameter. cdb_len=%u, transfer_len=%u\n", rec.cdb_len, rec.transfer_len);
    return KEL_EINVAL;
  }
  Sense s;
  // The direction is always from the drive, so a command that needs data sent to it cannot be run
  // this way.
  if (int e = send(rec.cdb, rec.cdb_len, drvint::kDirIn, rec.transfer_len, rec.data, s)) return e;
  // Data come back to the caller: a CHECK CONDITION means none did.
  const int res = drvint::data_rule(s.result, s.status, s.bytes);
  if (res != 0) DRV_LOG(ERR_, "SCSI_CMD_PASSTHROUGH(%02X):failed. err(%d)\n", rec.cdb[0], res);
  return res;
}

errno_t storage_scsi::setTime(UInt32 seconds) {
  DRV_TRACE_FN();
  // Byte 8 holds the length of the parameter list, 0Ch for its 12 bytes; the time goes big-endian
  // into the first four and the rest stay 0.
  unsigned char cdb[12] = {0xCF, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0, 0, 0};
  unsigned char list[12] = {};
  drvint::put_be32(list, seconds);
  Sense s;
  if (int e = send(cdb, 12, drvint::kDirOut, 12, list, s)) return e;
  int res = s.result;
  if (s.result != 0 || s.status != 0) {
    DRV_LOG(ERR_, "SCSIOP_TIME failed. err(%d), masked_status(%d)\n", s.result, s.status);
    res = drvint::common_rule(s.result, s.status, s.bytes);
  }
  return res;
}

errno_t storage_scsi::setCurrentTime() {
  DRV_TRACE_FN();
  struct timeval tv {};
  if (drvint::g_time_of_day(&tv, nullptr) != 0) {
    // errno is saved at once, because the logging call may change it. If the source failed without
    // setting it, KEL_EIO makes sure that the failure is not returned as 0.
    int e = errno;
    DRV_LOG(ERR_, "gettimeofday fail %d\n", e);
    return e ? e : KEL_EIO;
  }
  // The drive's clock counts from 1041379200, so an earlier system time would turn negative and
  // become a huge unsigned number in the call below. System time 1041379260 is sent as 60, and
  // 1041379200 itself as 0.
  if (tv.tv_sec <= 1041379199) {
    DRV_LOG(WARN, "Invalid Time %d\n", static_cast<int>(tv.tv_sec));
    return KEL_EINVAL;
  }
  int res = setTime(static_cast<UInt32>(tv.tv_sec - 1041379200));
  if (res != 0) DRV_LOG(ERR_, "setTime fail %d\n", res);
  return res;
}

errno_t storage_scsi::scsi_identify(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // A fixed answer of four 32-bit words that needs no drive; data must have room for 16 bytes.
  const std::uint32_t v[4] = {1, 0, 0, 0};
  std::memcpy(data, v, sizeof(v));
  return 0;
}

errno_t storage_scsi::get_write_fail_cnt(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  const std::uint32_t n = m_write_fail_cnt.load();
  std::memcpy(data, &n, 4);
  return 0;
}

errno_t storage_scsi::notify_unmount(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  std::uint32_t v;
  std::memcpy(&v, data, 4);
  std::lock_guard<std::mutex> lk(m_config_mutex);
  m_config.unmount = static_cast<std::uint8_t>(v);
  if (v != 1) return 0;
  // From here on set_mount_info takes the reasons of the next mount as given, until one arrives
  // that closes the set again.
  m_reasons_open = true;
  // The read-only reason a mount found ends with that mount: the next mount
  // of the same process (the remount after a finalisation) judges the
  // medium afresh instead of refusing on the old finding. Stored, as every
  // read of the mount information reloads what is stored.
  if (m_config.mount.WriteProtectReasonFlags != 0xFFFFFFFFu)
    write_reasons_locked(Reasons::kClear, WRPROT_READONLY, KEL_CAUSE_FINDING);
  // Stores only status, reasons and access mode. A failed store is logged but not returned, so the
  // unmount itself still succeeds.
  if (const errno_t e = store_mount_state_locked()) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
  return 0;
}

errno_t storage_scsi::mount_verdict(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // data is the address of a live pxo_mount_verdict_t, not a raw byte record, so it is copied by
  // assignment and not with memcpy.
  const pxo_mount_verdict_t& kept = *reinterpret_cast<const pxo_mount_verdict_t*>(data);
  pxo_mount_verdict_t gone;
  {
    std::lock_guard<std::mutex> lk(m_verdict_mutex);
    gone = std::exchange(m_verdict, kept);
  }
  // The damage ends with the mount that met it: handing in the same verdict again releases
  // nothing, nor does replacing one that saw no damage. This runs after m_verdict_mutex is
  // released, as release_read_damage takes m_config_mutex.
  if (gone && gone != kept && gone->damaged()) release_read_damage();
  return 0;
}

bool storage_scsi::verdict_refuses() {
  pxo_mount_verdict_t v;
  {
    // Copies the verdict under the lock and questions the copy outside it, so the mutex is held
    // only briefly for each command that changes the medium.
    std::lock_guard<std::mutex> lk(m_verdict_mutex);
    v = m_verdict;
  }
  return v && v->damaged();
}

void storage_scsi::release_read_damage() {
  constexpr std::uint32_t kMountStatusUnreadable = 0x80000030u;
  std::lock_guard<std::mutex> lk(m_config_mutex);
  MDCFS_MOUNT_INFORMATION& mi = m_config.mount;
  DRV_LOG(INFO, "the mount that met an unreadable block ended: status 0x%08X, reasons 0x%08X, access %u released\n",
          mi.MountStatus, mi.WriteProtectReasonFlags, mi.AccessMode);
  if (mi.WriteProtectReasonFlags != 0xFFFFFFFFu)
    write_reasons_locked(Reasons::kClear, WRPROT_READONLY, KEL_CAUSE_FINDING);
  // Only the status that an unreadable block leaves is reset, together with its access mode. A
  // status set for another reason outlives the mount's verdict, and its access mode with it.
  if (mi.MountStatus == kMountStatusUnreadable) {
    mi.MountStatus = 0;
    mi.AccessMode = 0;
  }
  if (const errno_t e = store_mount_state_locked()) DRV_LOG(ERR_, "set_config failed. err=%d\n", e);
}

void storage_scsi::stamp_access() {
  std::uint64_t now = get_current_usec();
  std::lock_guard<std::mutex> lk(m_access_mutex);
  m_last_access_usec = now;
}

std::uint64_t storage_scsi::last_access_usec() {
  std::lock_guard<std::mutex> lk(m_access_mutex);
  return m_last_access_usec;
}

void storage_scsi::set_timer_state(int state) {
  {
    // The state changes under the mutex that timerHandler waits with, so the change cannot fall
    // between its check and its wait and be missed.
    std::lock_guard<std::mutex> lk(m_timer_mutex);
    m_timer_state = state;
  }
  m_timer_cond.notify_all();
}

void storage_scsi::start_access_led_timer() {
  // At most one timer thread per object. It stays joinable until the destructor joins it, so later
  // calls do nothing.
  if (m_timer_thread.joinable()) return;
  m_timer_thread = platform::start_thread([this] { timerHandler(); });
}

void storage_scsi::timerHandler() {
  std::unique_lock<std::mutex> lk(m_timer_mutex);
  for (;;) {
    // Checked at the start of each round: a stop requested while the lock was released for
    // blinking is found here, before the next wait.
    if (m_timer_state == 2) return;
    // Wakes every second, or when the state changes.
    const int before = m_timer_state;
    const std::uint64_t deadline = platform::clock().now_ms() + 1000;
    platform::clock().wait_until(lk, m_timer_cond, deadline);
    // Only state 1 that lasted through the whole wait goes on. Any change starts a new round,
    // which gives state 2 its exit and a fresh state 1 a full second.
    if (m_timer_state != before || m_timer_state != 1) continue;
    // A condition variable may wake early without a reason; without this test the access time
    // would be checked more often than once a second.
    if (platform::clock().now_ms() < deadline) continue;
    // Released for the time check and the blink, so that set_timer_state, and with it the
    // destructor, need not wait for the mutex while a command is under way.
    lk.unlock();
    const std::uint64_t now = get_current_usec();
    const std::uint64_t last = last_access_usec();
    // The first comparison guards the unsigned subtraction when the clock was set back or could
    // not be read. With the last access at 5000000 and now at 7500000, the gap of 2500000 exceeds
    // two seconds and the lamp blinks.
    if (now > last && now - last > 2000000) (void)blink_access_led_once();
    lk.lock();
  }
}

// ---------------------------------------------------------------- caches

errno_t storage_scsi::outage_count(caddr_t data) {
  if (data == nullptr) return KEL_EINVAL;
  const std::uint64_t n = m_outages.load();
  std::memcpy(data, &n, sizeof(n));
  return 0;
}

// Way into the information caches: returns with m_cache_mutex held, after dropping what was read
// before the latest outage. Keep the result in a variable for as long as the caches are used, and
// do not call another method that comes here meanwhile, since the mutex is not recursive.
std::unique_lock<std::mutex> storage_scsi::lock_caches() {
  std::unique_lock<std::mutex> lk(m_cache_mutex);
  const std::uint64_t outages = m_outages.load();
  if (m_caches_taken_at != outages) {
    DRV_LOG(NOTI, "a command never reached the drive: its information is read again\n");
    clear_caches_locked();
    // Noted after the clearing, so one outage empties the caches once and data read afterwards are
    // kept.
    m_caches_taken_at = outages;
  }
  return lk;
}

errno_t storage_scsi::scsi_cache_check(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  // The selector is the first byte, taken as unsigned. It picks which cache pointer to test; a
  // null pointer means that the information has not been read.
  const int sel = static_cast<std::uint8_t>(data[0]);
  DRV_LOG(DEBG, "scsi_cache_check scsi_cmd[%d]", sel);
  const auto lk = lock_caches();
  const void* c = nullptr;
  switch (sel) {
    case 0: c = m_cache_disc_info_sd; break;
    case 1: c = m_cache_disc_info_track; break;
    case 2: c = m_cache_disc_info_pow; break;
    case 3: c = m_cache_track_info_track1; break;
    case 4: c = m_cache_track_info_track2; break;
    case 6: c = m_cache_read_struct_DDS; break;
    case 7: c = m_cache_read_struct_DI; break;
    case 8: c = m_cache_get_opc_info; break;
    case 9: c = m_cache_inquiry; break;
    default:
      DRV_LOG(WARN, "scsi_cache_check unsupport scsi_cmd[%d]", sel);
      // An unlisted selector, 5 among them, returns 0 just like a filled cache; only the warning
      // in the log tells the two apart.
      return 0;
  }
  if (c == nullptr) {
    DRV_LOG(DEBG, "scsi_cache_check scsi_cmd[%d] no cached data\n", sel);
    return KEL_ENOINFO;
  }
  return 0;
}

errno_t storage_scsi::update_disc_info(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  pxo_disc_info_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  // Only the low three bits choose the record: a datatype of 0x0A gives 2, the POW record.
  const std::uint32_t type = rec.datatype & 7;
  const auto lk = lock_caches();
  switch (type) {
    case 0:
      // Allocated on first use and overwritten in place later, so the pointer changes only when
      // the caches are cleared.
      if (!m_cache_disc_info_sd) m_cache_disc_info_sd = new pxo_disc_info_sd_t;
      *m_cache_disc_info_sd = rec.SD;
      DRV_LOG(DEBG, "localinfo->SD.DiscInformationLength=0x%04x\n", rec.SD.DiscInformationLength);
      DRV_LOG(DEBG, "localinfo->SD.DiscIdentification=0x%08x\n", rec.SD.DiscIdentification);
      DRV_LOG(DEBG, "localinfo->SD.Lead_inStartAddress=0x%08x\n", rec.SD.Lead_inStartAddress);
      DRV_LOG(DEBG, "localinfo->SD.Lead_outStartAddress=0x%08x\n", rec.SD.Lead_outStartAddress);
      DRV_LOG(DEBG, "localinfo->SD.DiscBarCode=0x%08x\n", rec.SD.DiscBarCode);
      return 0;
    case 1:
      if (!m_cache_disc_info_track) m_cache_disc_info_track = new pxo_disc_info_track_t;
      *m_cache_disc_info_track = rec.TRACK;
      DRV_LOG(DEBG, "localinfo->TRACK.DiscInformationLength=0x%04x\n",
              rec.TRACK.DiscInformationLength);
      DRV_LOG(DEBG, "localinfo->TRACK.MaximumPossibleNumberOfTheTracks=0x%04x\n",
              rec.TRACK.MaximumPossibleNumberOfTheTracks);
      DRV_LOG(DEBG, "localinfo->TRACK.NumberOfTheAssignedTracks=0x%04x\n",
              rec.TRACK.NumberOfTheAssignedTracks);
      DRV_LOG(DEBG, "localinfo->TRACK.MaximumPossibleNumberOfAppendableTracks=0x%04x\n",
              rec.TRACK.MaximumPossibleNumberOfAppendableTracks);
      DRV_LOG(DEBG, "localinfo->TRACK.CurrentNumberOfAppendableTracks=0x%04x\n",
              rec.TRACK.CurrentNumberOfAppendableTracks);
      return 0;
    case 2:
      if (!m_cache_disc_info_pow) m_cache_disc_info_pow = new pxo_disc_info_pow_t;
      *m_cache_disc_info_pow = rec.POW;
      DRV_LOG(DEBG, "localinfo->POW.DiscInformationLength=0x%04x\n", rec.POW.DiscInformationLength);
      DRV_LOG(DEBG, "localinfo->POW.RemainingPOWReplacements=0x%08x\n",
              rec.POW.RemainingPOWReplacements);
      DRV_LOG(DEBG, "localinfo->POW.RemainingPOWReallocationMapEntries=0x%08x\n",
              rec.POW.RemainingPOWReallocationMapEntries);
      DRV_LOG(DEBG, "localinfo->POW.RemainingPOWNumberOfRemainingPOWUpdates=0x%08x\n",
              rec.POW.RemainingPOWNumberOfRemainingPOWUpdates);
      return 0;
    default:
      DRV_LOG(ERR_, "Invalid parameter. datatype=%u\n", type);
      return KEL_EINVAL;
  }
}

void drvint::log_track_info(const pxo_track_info_data_t& t) {
  DRV_LOG(DEBG, "trackInfo->track_info.DataLength=0x%04x\n", t.DataLength);
  DRV_LOG(DEBG, "trackInfo->track_info.LogicalTrackStartAddress=0x%08x\n",
          t.LogicalTrackStartAddress);
  DRV_LOG(DEBG, "trackInfo->track_info.NextWritableAddress=0x%08x\n", t.NextWritableAddress);
  DRV_LOG(DEBG, "trackInfo->track_info.FreeBlocks=0x%08x\n", t.FreeBlocks);
  DRV_LOG(DEBG, "trackInfo->track_info.FixedPacketSize=0x%08x\n", t.FixedPacketSize);
  DRV_LOG(DEBG, "trackInfo->track_info.LogicalTrackSize=0x%08x\n", t.LogicalTrackSize);
  DRV_LOG(DEBG, "trackInfo->track_info.LastRecordedAddress=0x%08x\n", t.LastRecordedAddress);
  DRV_LOG(DEBG, "trackInfo->track_info.LogicalTrackNumberM=0x%04x\n", t.LogicalTrackNumberM);
  DRV_LOG(DEBG, "trackInfo->track_info.SessionNumberM=0x%04x\n", t.SessionNumberM);
  DRV_LOG(DEBG, "trackInfo->track_info.ReadCompatibilityLBA=0x%08x\n", t.ReadCompatibilityLBA);
  DRV_LOG(DEBG, "trackInfo->track_info.NextLayerJumpAddress=0x%08x\n", t.NextLayerJumpAddress);
  DRV_LOG(DEBG, "trackInfo->track_info.LastLayerJumpAddress=0x%08x\n", t.LastLayerJumpAddress);
}

errno_t storage_scsi::update_track_info(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  pxo_track_info_t rec;
  std::memcpy(&rec, data, sizeof(rec));
  const auto lk = lock_caches();
  // Points at the member for the chosen track, so that allocation and copy below are written once
  // for both. Only tracks 1 and 2 have a place.
  pxo_track_info_data_t** slot = nullptr;
  if (rec.track_no == 1) slot = &m_cache_track_info_track1;
  else if (rec.track_no == 2) slot = &m_cache_track_info_track2;
  else {
    DRV_LOG(ERR_, "Invalid parameter. trackno=%u\n", rec.track_no);
    return KEL_EINVAL;
  }
  if (*slot == nullptr) *slot = new pxo_track_info_data_t;
  **slot = rec.track_info;
  DRV_LOG(DEBG, "trackInfo->track_no=%d\n", static_cast<int>(rec.track_no));
  drvint::log_track_info(rec.track_info);
  return 0;
}

errno_t storage_scsi::set_opc_resource_data(UInt16* count) {
  DRV_TRACE_FN();
  if (count == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(count));
    return KEL_EINVAL;
  }
  DRV_LOG(DEBG, "*opcCount=0x%04x\n", *count);
  const auto lk = lock_caches();
  // Puts the caller's count where get_opc_resource_data looks first, so that method returns this
  // value without asking the drive until the caches are cleared.
  if (!m_cache_get_opc_info) m_cache_get_opc_info = new std::uint16_t;
  *m_cache_get_opc_info = *count;
  return 0;
}

void storage_scsi::clear_caches_locked() {
  // Setting the pointer to null matters as much as the delete: null is how the readers recognise
  // an empty cache and how a second clearing stays harmless.
  auto drop = [](auto*& p, const char* msg) {
    if (p) {
      DRV_LOG(DEBG, "%s", msg);
      delete p;
      p = nullptr;
    }
  };
  // The three byte buffers are arrays and need delete[], hence a second helper beside the one for
  // single objects.
  auto drop_array = [](std::uint8_t*& p, const char* msg) {
    if (p) {
      DRV_LOG(DEBG, "%s", msg);
      delete[] p;
      p = nullptr;
    }
  };
  drop(m_cache_disc_info_sd, "m_cache_disc_info_sd cache clear\n");
  drop(m_cache_disc_info_track, "m_cache_disc_info_track cache clear\n");
  drop(m_cache_disc_info_pow, "m_cache_disc_info_pow cache clear\n");
  drop(m_cache_track_info_track1, "m_cache_track_info_track1 cache clear\n");
  drop(m_cache_track_info_track2, "m_cache_track_info_track2 cache clear\n");
  drop_array(m_cache_read_struct_DDS, "m_cache_read_struct_DDS cache clear\n");
  drop_array(m_cache_read_struct_DI, "m_cache_read_struct_DI cache clear\n");
  drop(m_cache_get_opc_info, "m_cache_get_opc_info cache clear\n");
  drop_array(m_cache_inquiry, "m_cache_inquiry cache clear\n");
}

errno_t storage_scsi::scsi_cache_clear() {
  DRV_TRACE_FN();
  const auto lk = lock_caches();
  clear_caches_locked();
  return 0;
}

// --------------------------------------------------------- configuration

namespace {
enum class KeyType { U32, U8, Str, Bin };
struct KeyDesc {
  const char* key;
  KeyType type;
  std::size_t offset;
};
#define MOUNT_OFF(f) (offsetof(storage_scsi::DeviceConfig, mount) + offsetof(MDCFS_MOUNT_INFORMATION, f))
#define CFG_OFF(f) offsetof(storage_scsi::DeviceConfig, f)
// Ties each stored key to its field in DeviceConfig by type and offset, so loading and storing
// share one table. The order counts: "Medium Type" must come before "Volume Type", because
// get_config_locked uses the medium type just loaded to decide about the volume type.
const KeyDesc kKeys[] = {
    {"Mount Status", KeyType::U32, MOUNT_OFF(MountStatus)},
    {"Write Protect Reason", KeyType::U32, MOUNT_OFF(WriteProtectReasonFlags)},
    {"Access Mode", KeyType::U32, MOUNT_OFF(AccessMode)},
    {"Medium Type", KeyType::U8, MOUNT_OFF(MediumType)},
    {"Volume Status", KeyType::U8, MOUNT_OFF(VolumeStatus)},
    {"Information Version", KeyType::U8, MOUNT_OFF(VolumeTypeAndInformationVersion)},
    {"Medium Condition", KeyType::U32, CFG_OFF(medium_condition)},
    {"Medium Presence", KeyType::U32, CFG_OFF(medium_presence)},
    {"Media Status", KeyType::U32, CFG_OFF(media_status)},
    {"Logging Level", KeyType::U8, CFG_OFF(logging_level)},
    {"Zone Information", KeyType::U8, CFG_OFF(zone_information)},
    {"Current Slot", KeyType::U8, CFG_OFF(current_slot)},
    {"Last Written Slot", KeyType::U8, CFG_OFF(last_written_slot)},
    {"Unmount", KeyType::U8, CFG_OFF(unmount)},
    {"Product Serial Number", KeyType::Str, CFG_OFF(product_serial)},
    {"Medium Unique ID", KeyType::Bin, CFG_OFF(medium_unique_id)},
    {"Rollback Slot Number", KeyType::U32, CFG_OFF(rollback_slot)},
    {"Rollback Metadata FE LSN", KeyType::U32, CFG_OFF(rollback_metadata_fe_lsn)},
    {"Rollback FSD LSN", KeyType::U32, CFG_OFF(rollback_fsd_lsn)},
    {"Disc Change Threshold", KeyType::U32, CFG_OFF(disc_change_threshold)},
    {"Verify On Write", KeyType::U32, CFG_OFF(verify_on_write)},
    {"RE Reformat", KeyType::U32, CFG_OFF(re_reformat)},
    {"Before Access Mode", KeyType::U32, CFG_OFF(before_access_mode)},
    {"1500H_FAILREAD_OR_CRC", KeyType::U8, CFG_OFF(fail_1500h)},
    {"Volume Type", KeyType::U8, CFG_OFF(volume_type)},
    {"Max Fs Mata Flg", KeyType::U32, CFG_OFF(max_fs_meta_flg)},
    {"Rec Inhibit", KeyType::U32, CFG_OFF(rec_inhibit)},
};
#undef MOUNT_OFF
#undef CFG_OFF

// Reads one key into dst; returns the bytes read.
int read_key(int h, const char* key, KeyType type, void* dst) {
  // dst is written only when the read succeeded, so after a failure the field keeps its earlier
  // value. The copy size follows from the type, and a wrong type in kKeys would overwrite
  // neighbouring fields.
  switch (type) {
    case KeyType::U32: {
      int size = 4;
      std::uint32_t v = 0;
      int n = config_get_uint32(h, key, &size, &v);
      if (n >= 1) std::memcpy(dst, &v, 4);
      return n;
    }
    case KeyType::U8: {
      int size = 1;
      std::uint8_t v = 0;
      int n = config_get_uint8(h, key, &size, &v);
      if (n >= 1) *static_cast<std::uint8_t*>(dst) = v;
      return n;
    }
    case KeyType::Str: {
      int size = 17;
      char v[17] = {};
      int n = config_get_string(h, key, &size, v);
      if (n >= 0) std::memcpy(dst, v, 17);
      return n;
    }
    case KeyType::Bin: {
      std::uint32_t size = 32;
      std::uint8_t v[32] = {};
      int n = config_get_binary(h, key, &size, v);
      // Copies all 32 bytes even if fewer were read; the rest are zeros from the local buffer, so
      // no end of an older ID remains.
      if (n >= 1) std::memcpy(dst, v, 32);
      return n;
    }
  }
  return -1;
}

int write_key(int h, const char* section, const char* key, KeyType type, const void* src) {
  // Starts at -1, so a setter that does not report a size counts as failed: the callers accept
  // only 1 or more.
  int written = -1;
  switch (type) {
    case KeyType::U32: {
      std::uint32_t v;
      std::memcpy(&v, src, 4);
      config_set_uint32(h, section, key, v, &written);
      break;
    }
    case KeyType::U8:
      config_set_uint8(h, section, key, *static_cast<const std::uint8_t*>(src), &written);
      break;
    case KeyType::Str:
      config_set_string(h, section, key, static_cast<const char*>(src), &written);
      break;
    case KeyType::Bin:
      config_set_binary(h, section, key, static_cast<const std::uint8_t*>(src), 32, &written);
      break;
  }
  return written;
}

const KeyDesc* find_key(const char* key) {
  for (const auto& k : kKeys)
    if (std::strcmp(k.key, key) == 0) return &k;
  return nullptr;
}

// The keys of the mirror stored, each from its place in `config`.
errno_t write_key_list(int devnum, const storage_scsi::DeviceConfig& config, const std::vector<const KeyDesc*>& keys) {
  const std::string section = drvint::section_name(devnum);
  int h = config_open_sgdev(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "sg%d config open failed.[%d]\n", devnum, KEL_EIO);
    return KEL_EIO;
  }
  const auto* base = reinterpret_cast<const unsigned char*>(&config);
  errno_t res = 0;
  for (const KeyDesc* k : keys) {
    int n = write_key(h, section.c_str(), k->key, k->type, base + k->offset);
    // Stops at the first failure and leaves the remaining keys unwritten, but still closes the
    // handle below.
    if (n < 1) {
      DRV_LOG(ERR_, "config_get failed. writesize=%d\n", n);
      res = KEL_EIO;
      break;
    }
  }
  config_close(h);
  return res;
}

// The named keys of the mirror stored.
errno_t write_keys(int devnum, const storage_scsi::DeviceConfig& config, std::initializer_list<const char*> names) {
  std::vector<const KeyDesc*> keys;
  // The names must appear in kKeys exactly as written here: find_key returns null for an unknown
  // one, and write_key_list uses the pointer without a test.
  for (const char* name : names) keys.push_back(find_key(name));
  return write_key_list(devnum, config, keys);
}
}  // namespace

std::string drvint::section_name(int devnum) {
  // Room for any int: "sg", up to 11 characters for the number and the terminator make 14 bytes.
  // Device 3 gives "sg3".
  char buf[16];
  std::snprintf(buf, sizeof(buf), "sg%d", devnum);
  return buf;
}

// The caller holds m_config_mutex. Loads the fields one by one straight into the mirror, so when a
// key fails, those before it are already new while those after it keep their old values.
errno_t storage_scsi::get_config_locked() {
  DRV_TRACE_FN();
  const std::string section = drvint::section_name(m_devnum);
  int h = config_open_sgdev(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "sg%d config open failed.[%d]\n", m_devnum, KEL_EIO);
    return KEL_EIO;
  }
  auto* base = reinterpret_cast<unsigned char*>(&m_config);
  // The slots may have been changed in the store by someone else. They are compared after the
  // load, and a difference outdates the answers kept about slots and cartridge memory.
  const std::uint8_t slots_before[2] = {m_config.current_slot, m_config.last_written_slot};
  errno_t res = 0;
  for (const auto& k : kKeys) {
    if (k.type == KeyType::Str) {
      // A failure here does not end the load, because set_config_locked leaves this key out of the
      // store while the serial is unknown.
      read_key(h, k.key, k.type, base + k.offset);  // read without a check
      continue;
    }
    if (std::strcmp(k.key, "Volume Type") == 0) {
      // This is the medium type read a few keys earlier in the same loop, not the one from before
      // the load.
      const std::uint8_t t = m_config.mount.MediumType;
      if (medium::low_padded(t)) {  // no volume type kept
        m_config.volume_type = 0;
        continue;
      }
    }
    int n = read_key(h, k.key, k.type, base + k.offset);
    if (n < 1) {
      DRV_LOG(ERR_, "config_get failed. readsize=%d\n", n);
      res = KEL_EIO;
      break;
    }
  }
  config_close(h);
  if (m_config.current_slot != slots_before[0] || m_config.last_written_slot != slots_before[1])
    drive_state_changed();
  return res;
}

errno_t storage_scsi::get_config() {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  return get_config_locked();
}

errno_t storage_scsi::set_config_locked() {
  DRV_TRACE_FN();
  DRV_LOG(DEBG, "m_devnum[%d]\n", m_devnum);
  // Until the product serial is read, the text keys are not stored.
  std::vector<const KeyDesc*> keys;
  // Of the table only "Product Serial Number" is of type Str, so an empty serial leaves out that
  // one key and stores the rest.
  for (const auto& k : kKeys)
    if (k.type != KeyType::Str || m_config.product_serial[0] != '\0') keys.push_back(&k);
  return write_key_list(m_devnum, m_config, keys);
}

errno_t storage_scsi::set_config() {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  return set_config_locked();
}

errno_t storage_scsi::init_config() {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  DRV_LOG(DEBG, "m_devnum[%d]\n", m_devnum);
  // Resets condition, status and access mode. Medium type and unique ID are stored as the mirror
  // holds them, and the write-protect reasons are left alone.
  m_config.medium_condition = 0;
  m_config.mount.MountStatus = 0;
  m_config.mount.AccessMode = 0;
  return write_keys(m_devnum, m_config,
                    {"Mount Status", "Access Mode", "Medium Type", "Medium Condition", "Medium Unique ID"});
}

errno_t storage_scsi::store_mount_state_locked() {
  // The caller holds m_config_mutex. Writing just these three keys leaves the rest of the stored
  // section as it is, unlike set_config_locked.
  return write_keys(m_devnum, m_config, {"Mount Status", "Write Protect Reason", "Access Mode"});
}

errno_t storage_scsi::get_config_MediumUniqueID(UInt8* dst, int size) {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  DRV_LOG(DEBG, "m_devnum[%d]\n", m_devnum);
  if (dst == nullptr || size < 0) {
    DRV_LOG(ERR_, "Invalid parameter. pMediumUniqueID=0x%p, bufsize=%d\n",
            static_cast<void*>(dst), size);
    return KEL_EINVAL;
  }
  const std::string section = drvint::section_name(m_devnum);
  int h = config_open_sgdev(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "sg%d config open failed.[%d]\n", m_devnum, KEL_EIO);
    return KEL_EIO;
  }
  std::uint32_t got = 32;
  std::uint8_t v[32] = {};
  int n = config_get_binary(h, "Medium Unique ID", &got, v);
  config_close(h);
  if (n < 1) {
    // Nothing usable came back: copy nothing and report the store failure.
    DRV_LOG(ERR_, "config_get failed. readsize=%d\n", n);
    return KEL_EIO;
  }
  // Cleared first, because an ID shorter than 32 bytes would otherwise keep the end of the
  // previous one.
  std::memset(m_config.medium_unique_id, 0, 32);
  std::memcpy(m_config.medium_unique_id, v, static_cast<std::size_t>(n));
  // The mirror is already up to date at this point; only the caller's copy is refused. An ID of 32
  // bytes with a buffer of 16 returns KEL_ENOMEM and leaves dst untouched.
  if (n > size) {
    DRV_LOG(ERR_, "size over MediumUniqueID.[%d]\n", n);
    return KEL_ENOMEM;
  }
  std::memcpy(dst, v, static_cast<std::size_t>(n));
  return 0;
}

errno_t storage_scsi::get_mount_info(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  MDCFS_MOUNT_INFORMATION mi;
  {
    // Reloads from the store on each call. The outcome of that load is dropped: if the store
    // cannot be read, the caller still gets 0 and the values the mirror holds.
    std::lock_guard<std::mutex> lk(m_config_mutex);
    (void)get_config_locked();
    mi = m_config.mount;
  }
  std::memcpy(data, &mi, sizeof(mi));
  if (mi.WriteProtectReasonFlags != 0)
    DRV_LOG(WARN, "mountInfo->WriteProtectReasonFlags is non-zero(0x%08x)\n",
            mi.WriteProtectReasonFlags);
  return 0;
}

errno_t storage_scsi::set_mount_info(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  MDCFS_MOUNT_INFORMATION mi;
  std::memcpy(&mi, data, sizeof(mi));
  std::lock_guard<std::mutex> lk(m_config_mutex);
  // Every field but the reasons is taken from the caller. For the reasons the old and new sets
  // compete, so that a protection found by one mount is not wiped by a later update that does not
  // know of it.
  const std::uint32_t newr = mi.WriteProtectReasonFlags;
  const std::uint32_t oldr = m_config.mount.WriteProtectReasonFlags;
  std::uint32_t chosen;
  if (m_reasons_open) {
    chosen = newr;
    // Reasons a later mount may still replace: none of them closes the set.
    constexpr std::uint32_t kReplaceable =
        WRPROT_NO_COUNTING | WRPROT_READONLY | WRPROT_ROLLBACK | WRPROT_WORN_OUT | WRPROT_CACHE_FAILED;
    // Fixes the combined value at compile time, so that renumbering one of the flags is noticed.
    // New reasons of 0x900 lie inside the mask and leave the set open; 0x901 has bit 0 outside it
    // and closes the set.
    static_assert(kReplaceable == 0x001A0900u);
    if (newr != 0xFFFFFFFFu && (newr & ~kReplaceable) != 0) m_reasons_open = false;
  } else if ((newr & WRPROT_ROLLBACK) || (oldr & WRPROT_ROLLBACK)) {
    // Even a closed set gives way when a rollback is involved on either side, which lets a
    // rollback be both entered and taken back.
    chosen = newr;
  } else if ((newr & WRPROT_FINALIZED) && m_write_once) {
    chosen = newr;
  } else {
    // With the set closed and no exception met, the earlier reasons stand. Until notify_unmount
    // opens the set again, the caller's reasons are ignored without an error.
    chosen = oldr;
  }
  write_reasons(mi, Reasons::kReplace, chosen);
  m_config.mount = mi;
  return set_config_locked();
}

errno_t storage_scsi::set_slot_info(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  std::uint32_t v[2];
  std::memcpy(v, data, sizeof(v));
  std::lock_guard<std::mutex> lk(m_config_mutex);
  // The record holds two 32-bit words, current slot first, but only the low byte of each is kept.
  m_config.current_slot = static_cast<std::uint8_t>(v[0]);
  m_config.last_written_slot = static_cast<std::uint8_t>(v[1]);
  // Called even if the numbers are the same, as the caller is reporting a slot operation; answers
  // kept from before it must not be served again.
  drive_state_changed();
  errno_t res = set_config_locked();
  if (res != 0) DRV_LOG(ERR_, "set_config failed. err=%d\n", res);
  return res;
}

namespace {
// The order is also the order of the three words in the caller's record. Writing and reading both
// index this array, so a change here changes the record's layout.
const char* const kRollbackKeys[3] = {"Rollback Slot Number", "Rollback Metadata FE LSN",
                                      "Rollback FSD LSN"};
}

static errno_t write_rollback(int devnum, const std::uint32_t v[3]) {
  const std::string section = drvint::section_name(devnum);
  int h = config_open_sgdev(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "sg%d config open failed.\n", devnum);
    return KEL_EIO;
  }
  errno_t res = 0;
  for (int i = 0; i < 3; ++i) {
    int written = -1;
    config_set_uint32(h, section.c_str(), kRollbackKeys[i], v[i], &written);
    if (written < 1) {
      DRV_LOG(ERR_, "config_get failed. writesize=%d\n", written);
      res = KEL_EIO;
      break;
    }
  }
  config_close(h);
  return res;
}

errno_t storage_scsi::set_rollback_point(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  std::uint32_t v[3];
  std::memcpy(v, data, sizeof(v));
  std::lock_guard<std::mutex> lk(m_config_mutex);
  return write_rollback(m_devnum, v);
}

errno_t storage_scsi::delete_rollback_point(caddr_t) {
  DRV_TRACE_FN();
  // A deleted point is stored as three zeros; the keys themselves remain, so get_rollback_point
  // still succeeds and returns zeros.
  const std::uint32_t v[3] = {0, 0, 0};
  std::lock_guard<std::mutex> lk(m_config_mutex);
  return write_rollback(m_devnum, v);
}

errno_t storage_scsi::get_rollback_point(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  std::lock_guard<std::mutex> lk(m_config_mutex);
  const std::string section = drvint::section_name(m_devnum);
  int h = config_open_sgdev(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "sg%d config open failed.\n", m_devnum);
    return KEL_EIO;
  }
  std::uint32_t v[3] = {};
  errno_t res = 0;
  for (int i = 0; i < 3; ++i) {
    int size = 4;
    int n = config_get_uint32(h, kRollbackKeys[i], &size, &v[i]);
    if (n < 1) {
      DRV_LOG(ERR_, "config_get failed. readsize=%d\n", n);
      res = KEL_EIO;
      break;
    }
  }
  config_close(h);
  // Copied only if all three values were read, so the caller does not get a mixture of stored
  // numbers and zeros.
  if (res == 0) std::memcpy(data, v, sizeof(v));
  return res;
}

errno_t storage_scsi::set_volume_name(caddr_t data) {
  DRV_TRACE_FN();
  if (data == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<void*>(data));
    return KEL_EINVAL;
  }
  pxo_volume_name_t rec;
  // The record carries a pointer to the name, not the text, so the name must stay valid until this
  // call returns.
  std::memcpy(&rec, data, sizeof(rec));
  if (rec.name == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. data=0x%p\n", static_cast<const void*>(rec.name));
    return KEL_EINVAL;
  }
  std::lock_guard<std::mutex> lk(m_config_mutex);
  const std::string section = drvint::section_name(m_devnum);
  int h = config_open_sgdev(section.c_str());
  if (h == 0) {
    DRV_LOG(ERR_, "sg%d config open failed.\n", m_devnum);
    return KEL_EIO;
  }
  int written = -1;
  // This key is not in kKeys: the mirror has no field for it, and loading or storing the whole
  // configuration passes it by.
  config_set_string(h, section.c_str(), "Volume Name", rec.name, &written);
  config_close(h);
  if (written < 1) {
    DRV_LOG(ERR_, "config_get failed. writesize=%d\n", written);
    return KEL_EIO;
  }
  return 0;
}

errno_t storage_scsi::get_disc_change_threshold() {
  DRV_TRACE_FN();
  std::lock_guard<std::mutex> lk(m_config_mutex);
  const std::string section = drvint::section_name(m_devnum);
  int h = config_open_sgdev(section.c_str());
  // A device seen for the first time has no section yet, so it is created and filled with defaults
  // before the keys are read.
  if (h == 0) {
    DRV_LOG(NOTI, "sg%d config not exist.\n", m_devnum);
    h = config_create(section.c_str());
    if (h == 0) return KEL_EIO;
    config_set_default(h);
    DRV_LOG(NOTI, "sg%d config set default.\n", m_devnum);
  }
  auto* base = reinterpret_cast<unsigned char*>(&m_config);
  // Saved now because the loop below overwrites the mirror's reasons with the stored ones, and the
  // last step needs both sets.
  const std::uint32_t current_reasons = m_config.mount.WriteProtectReasonFlags;
  for (const char* key : {"Disc Change Threshold", "Mount Status", "Write Protect Reason",
                          "Information Version", "RE Reformat", "Medium Unique ID",
                          "Rollback Slot Number", "Rollback Metadata FE LSN", "Rollback FSD LSN",
                          "Before Access Mode"}) {
    const KeyDesc* k = find_key(key);
    int n = read_key(h, k->key, k->type, base + k->offset);
    // Unlike in get_config_locked, a key that cannot be read is only logged; its field keeps the
    // old value and the loop goes on.
    if (n < 1) DRV_LOG(ERR_, "config_get failed. readsize=%d\n", n);
  }
  config_close(h);
  // Values of the utility configuration.
  m_config.verify_on_write = getGnrcConfigValue32(drvint::kUtilityConf, "Verify On Write", 1);
  m_config.generate_parity = getGnrcConfigValue32(drvint::kUtilityConf, "Generate Parity", 0);
  m_config.rec_inhibit = getGnrcConfigValue32(drvint::kUtilityConf, "Rec Inhibit", 0);
  // After this status the reasons in memory are joined with the stored ones, and a stored
  // WRPROT_DRIVE_ERROR is left out so that it does not outlive its session; it remains only if
  // memory held it already. For other statuses the stored reasons simply stand.
  if (m_config.mount.MountStatus == 0x80000003u) {
    DRV_LOG(NOTI, "When the previously MOUNT_STATUS_SYSTEM_GUARD\n");
    write_reasons_locked(Reasons::kReplace,
                         current_reasons | (m_config.mount.WriteProtectReasonFlags & ~WRPROT_DRIVE_ERROR),
                         KEL_CAUSE_FINDING);
  }
  return 0;
}
