// The engine's SCSI transfer through the process-wide pipe client.
#include "kel/scsi.h"

#include "kel/debug.h"
#include "kel/handler.h"
#include "kel/medium_lock.h"
#include "kel/pipe_client.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <string>

namespace {

constexpr std::uint8_t kOpRead10 = 0x28;

// The interface library's own client, built when the library is loaded and
// destroyed when it is unloaded.
kel::CQVServiceInterface g_service;

// Turns of the drive utility library with the drive: odd while one lasts.
std::atomic<std::uint64_t> g_sdk_turns{0};

void log_line(int level, const char* text) {
  if (CheckLogLevel(level)) SendDebugStringA(level, text);
}

// The failed transfers of the running request (its sequence number + 1):
// the drive's answered failures it said, and the first outage it met,
// held to be said at its end. Requests run one at a time; commands sent
// between them carry the sequence number of the one before, whose end has
// passed: theirs are said at once, as are those of the engine's start.
struct RequestTransfers {
  std::set<std::string> answered_said;  // their words
  std::vector<std::string> answered;    // their words held, in order, to be said at its end
  bool outage_met = false;    // in a quiet scope too
  bool outage_taken = false;  // its words held or said
  std::string outage;         // the first outage's words, while held
  std::string drive_fault;    // the first medium or hardware error the drive answered, in words
};
std::mutex g_transfers_mutex;
std::map<std::uint64_t, RequestTransfers> g_transfers;
std::uint64_t g_running = 0;  // the request between its start and its end, or 0
std::atomic<std::uint64_t> g_error_said_for{0};  // the request (+ 1) that said an "Error" last

// The record of `request`, made when it meets its first failed transfer;
// the oldest are let go, never the running request's. Called with
// g_transfers_mutex held.
RequestTransfers& transfers_of(std::uint64_t request) {
  constexpr std::size_t kKept = 8;
  auto oldest = g_transfers.begin();
  if (g_transfers.size() >= kKept && oldest->first != request && oldest->first != g_running) g_transfers.erase(oldest);
  return g_transfers[request];
}
// The request (its sequence number + 1) whose mount met an unreadable block,
// and the first read it met; what the reads are for; the Check whose load
// of the volume's identity counts as its mount's reads.
// Noted at the engine's start (sequence 0): the first request says it,
// and its own lines follow from it until then.
constexpr std::uint64_t kStartsUnreadable = 1;
std::mutex g_unreadable_mutex;
std::uint64_t g_unreadable_for = 0;
std::uint64_t g_unreadable_said_for = 0;  // the request that said its words
kel::UnreadableBlocks g_unreadable;
std::atomic<const char*> g_reading{nullptr};
std::atomic<std::uint64_t> g_check_for{0};
// The store file a StoreReads names while one lives (with the mutex), and
// the damage noted for a request (its sequence number + 1) and not yet said.
std::string g_store_file;
std::uint64_t g_damage_for = 0;
std::uint64_t g_damage_said_for = 0;
kel::StoreDamage g_damage;
constexpr const char* kStoreFilesRead = "the volume's metadata files";
constexpr const char* kFileDataRead = "the file's data";
// QuietTransferFailures alive on this thread.
thread_local int t_quiet = 0;

// A failed transfer. A drive's answered failure is said once per request
// for each command and code, a "Trace" after that (a drive that fails each
// write a request retries says so once); an outage once. Both are said at
// the request's end: as an "Error" when the request fails, only to the
// trace file when it succeeds (the request got over them); a later outage
// of the request is a "Trace". In a quiet scope both are traces.
void tell_transfer_failure(const char* text, bool unreached) {
  const kel::DriveCommandContext ctx = kel::CurrentDriveCommandContext();
  const std::uint64_t request = ctx.SequenceNumber + 1;
  int level = 5;
  {
    std::lock_guard<std::mutex> lk(g_transfers_mutex);
    RequestTransfers& t = transfers_of(request);
    if (unreached) t.outage_met = true;
    const bool first_outage = unreached && t_quiet == 0 && !t.outage_taken;
    if (first_outage) t.outage_taken = true;
    // With no request running (the engine's start, the commands after a
    // request's end) no answer is to come: the outage is said at once.
    const bool no_end_to_come = g_running != request;
    if (t_quiet > 0) {
    } else if (!unreached) {
      const bool first = t.answered_said.insert(text).second;
      if (first && !no_end_to_come) return t.answered.push_back(text);
      level = first ? 3 : 5;
    } else if (no_end_to_come) {
      level = first_outage ? 3 : 5;
    } else if (first_outage) {
      t.outage = text;
      return;
    }
  }
  log_line(level, text);
}

std::uint32_t be32_at(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// A command the drive answered with CHECK CONDITION: a medium or hardware
// error is kept, the request's first, in words (its block where the
// command names one); the drive's other answers (a unit attention, an
// attribute or a block not written yet) are no fault.
void note_check_condition(const std::uint8_t* cdb, std::uint32_t cdb_length, const std::uint8_t* sense,
                          std::uint8_t sense_length) {
  if (t_quiet > 0 || !sense || sense_length < 4) return;
  const bool descriptor = (sense[0] & 0x7F) >= 0x72;
  if (!descriptor && sense_length < 14) return;
  const unsigned key = (descriptor ? sense[1] : sense[2]) & 0x0F;
  const unsigned asc = descriptor ? sense[2] : sense[12], ascq = descriptor ? sense[3] : sense[13];
  if (key != 0x3 && key != 0x4) return;
  const std::uint8_t opcode = cdb[0];
  const bool names_block = cdb_length >= 6 && (opcode == 0x28 || opcode == 0x2A || opcode == 0xA8 || opcode == 0xAA ||
                                               opcode == 0x2F);
  char words[160];
  if (names_block)
    std::snprintf(words, sizeof words, "the drive failed opcode %02X at block %u with sense %X/%02X/%02X, %s", opcode,
                  be32_at(cdb + 2), key, asc, ascq, key == 0x3 ? "a medium error" : "a hardware error");
  else
    std::snprintf(words, sizeof words, "the drive failed opcode %02X with sense %X/%02X/%02X, %s", opcode, key, asc,
                  ascq, key == 0x3 ? "a medium error" : "a hardware error");
  const std::uint64_t request = kel::CurrentDriveCommandContext().SequenceNumber + 1;
  std::lock_guard<std::mutex> lk(g_transfers_mutex);
  RequestTransfers& t = transfers_of(request);
  if (t.drive_fault.empty()) t.drive_fault = words;
}

// The words of a failed transfer: a command the service answered with a
// status of its own is the drive's answer; one that got no answer names
// the pipe.
void say_failed_transfer(std::uint8_t opcode, DWORD e, bool unreached) {
  char line[200];
  if (!unreached)
    std::snprintf(line, sizeof line, "SCSI transfer: the host service answered opcode %02X with error %u", opcode, e);
  else if (e == ERROR_FILE_NOT_FOUND)
    std::snprintf(line, sizeof line,
                  "SCSI transfer: no host service on pipe \\\\.\\pipe\\%s (opcode %02X, error 2)", kel::kQVPipeName,
                  opcode);
  else
    std::snprintf(line, sizeof line, "SCSI transfer failed: opcode %02X, error %u", opcode, e);
  tell_transfer_failure(line, unreached);
}

}  // namespace

std::uint32_t kel::ScsiTimeoutSeconds(std::uint32_t cdb_length, const std::uint8_t* cdb) {
  if (cdb_length == 0 || !cdb) return 60;
  if (cdb[0] == 0x04 || cdb[0] == 0x5B) return 120;
  if (cdb[0] == 0xA6) return 180;
  return 60;
}

int quorvel_scsi_open(int, int) { return 1; }

int quorvel_scsi_close(int) { return 0; }

int quorvel_scsi_transfer(int fd, std::uint32_t cdb_length, const std::uint8_t* cdb, int direction,
                          std::uint32_t transfer_length, void* data, std::uint8_t sense_capacity,
                          std::uint8_t* sense, std::uint8_t* status) {
  kel::ScsiResult r;
  const int e = quorvel_scsi_command(fd, cdb_length, cdb, direction, transfer_length, data, sense_capacity, sense, &r);
  if (e == 0 && status) *status = r.status;
  return e;
}

namespace {

// A command that could not be sent, or whose transfer failed: the result,
// said in words.
int failed_command(kel::ScsiResult* r, std::uint8_t opcode, DWORD e) {
  r->error = e == ERROR_SUCCESS ? ERROR_INTERNAL_ERROR : e;
  if (r->reach != kel::ScsiReach::NotSent) {
    say_failed_transfer(opcode, r->error, r->reach == kel::ScsiReach::NoAnswer);
  } else {
    char line[120];
    std::snprintf(line, sizeof line, "SCSI transfer: opcode %02X not sent, error %u", opcode, r->error);
    log_line(5, line);
  }
  return static_cast<int>(r->error);
}

// The engine never learns how many bytes came: what did not come of a
// data-in answer is zeroed, so no stale bytes pass for data; a short
// READ(10) fails.
int short_answer(kel::ScsiResult* r, std::uint8_t opcode, std::uint8_t* data, std::uint32_t received,
                 std::uint32_t transfer_length) {
  std::memset(data + received, 0, transfer_length - received);
  char line[160];
  if (r->sense_length == 0 && opcode == kOpRead10) {
    std::snprintf(line, sizeof line, "SCSI READ(10) returned %u of %u bytes; failed with 1117", received,
                  transfer_length);
    log_line(3, line);
    r->error = ERROR_IO_DEVICE;
    return static_cast<int>(r->error);
  }
  std::snprintf(line, sizeof line, "SCSI opcode %02X returned %u of %u bytes; the rest is zeroed", opcode, received,
                transfer_length);
  log_line(7, line);
  return 0;
}

}  // namespace

int quorvel_scsi_command(int, std::uint32_t cdb_length, const std::uint8_t* cdb, int direction,
                         std::uint32_t transfer_length, void* data, std::uint8_t sense_capacity,
                         std::uint8_t* sense, kel::ScsiResult* result) {
  kel::ScsiResult& r = *result;
  r = kel::ScsiResult{};
  const std::uint8_t opcode = cdb_length && cdb ? cdb[0] : 0;
  if (cdb_length > 255 || (cdb_length && !cdb)) return failed_command(&r, opcode, ERROR_INVALID_PARAMETER);
  // An engine refused its medium's lock never reaches the drive.
  if (const DWORD refused = kel::MediumRefusal()) return failed_command(&r, opcode, refused);
  const bool data_out = direction == kScsiDirOut;
  const kel::DriveCommandContext ctx = kel::CurrentDriveCommandContext();
  std::uint8_t sense_length = sense_capacity;
  std::uint32_t received = transfer_length;
  const bool sent = g_service.sendScsiCommand(0, kel::MediumCookie(), ctx.Unmounting, ctx.SequenceNumber, ctx.Phase,
                                              data_out ? 1 : 0, kel::ScsiTimeoutSeconds(cdb_length, cdb), cdb,
                                              static_cast<std::uint8_t>(cdb_length), sense, &sense_length, data,
                                              &received, &r.reach);
  if (!sent) return failed_command(&r, opcode, GetLastError());
  r.sense_length = sense_length;
  r.status = sense_length ? 1 : 0;
  if (r.status) note_check_condition(cdb, cdb_length, sense, sense_length);
  if (!data_out && data && received < transfer_length)
    return short_answer(&r, opcode, static_cast<std::uint8_t*>(data), received, transfer_length);
  return 0;
}

std::uint64_t quorvel_drive_epoch() {
  const std::uint64_t turns = g_sdk_turns.load();
  if (turns % 2 != 0) return 0;
  return 1 + turns + (g_service.notificationCount() << 32);
}

void kel::BeginDriveSdkTurn() {
  std::uint64_t turns = g_sdk_turns.load();
  while (turns % 2 == 0 && !g_sdk_turns.compare_exchange_weak(turns, turns + 1)) {
  }
}

void kel::EndDriveSdkTurn() {
  std::uint64_t turns = g_sdk_turns.load();
  while (turns % 2 != 0 && !g_sdk_turns.compare_exchange_weak(turns, turns + 1)) {
  }
}

DWORD kel::SendEndOfRequestNotice() {
  EndDriveSdkTurn();
  const kel::DriveCommandContext ctx = kel::CurrentDriveCommandContext();
  std::uint8_t sense_length = 0;
  std::uint32_t transfer = 0;
  if (g_service.sendScsiCommand(0, kel::MediumCookie(), ctx.Unmounting, ctx.SequenceNumber, ctx.Phase, 0, 60,
                                nullptr, 0, nullptr, &sense_length, nullptr, &transfer))
    return ERROR_SUCCESS;
  const DWORD e = GetLastError();
  return e ? e : ERROR_INTERNAL_ERROR;
}

kel::CQVServiceInterface& kel::ServiceInterface() { return g_service; }

bool kel::RequestMetOutage(std::uint64_t sequence) {
  std::lock_guard<std::mutex> lk(g_transfers_mutex);
  const auto t = g_transfers.find(sequence + 1);
  return t != g_transfers.end() && t->second.outage_met;
}

void kel::NoteErrorSaid(std::uint64_t sequence) { g_error_said_for.store(sequence + 1); }

bool kel::ErrorSaidFor(std::uint64_t sequence) { return g_error_said_for.load() == sequence + 1; }

std::string kel::DriveFaultOfTheRequest(std::uint64_t sequence) {
  std::lock_guard<std::mutex> lk(g_transfers_mutex);
  const auto t = g_transfers.find(sequence + 1);
  return t == g_transfers.end() ? std::string() : t->second.drive_fault;
}

void kel::BeginRequestTransfers(std::uint64_t sequence) {
  {
    std::lock_guard<std::mutex> lk(g_transfers_mutex);
    if (g_running == sequence + 1) return;  // a step of the running request
    g_running = sequence + 1;
    g_transfers.erase(sequence + 1);
  }
  // Nor has it said an "Error" yet, whatever a request of the same number said before.
  std::uint64_t said = sequence + 1;
  g_error_said_for.compare_exchange_strong(said, 0);
  // Nor is a store's damage noted for it before its own.
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  if (g_damage_for == sequence + 1) g_damage_for = g_damage_said_for = 0;
}

void kel::SayOutageOfTheRequest(std::uint64_t sequence, bool failed) {
  std::vector<std::string> words;
  {
    std::lock_guard<std::mutex> lk(g_transfers_mutex);
    if (g_running == sequence + 1) g_running = 0;
    const auto t = g_transfers.find(sequence + 1);
    if (t == g_transfers.end()) return;
    words.swap(t->second.answered);
    if (!t->second.outage.empty()) words.push_back(std::move(t->second.outage));
    t->second.outage.clear();
  }
  for (const std::string& w : words) log_line(failed ? 3 : 6, w.c_str());
}

void kel::NoteReading(const char* what) { g_reading.store(what); }

void kel::ReadsOfTheCheck(std::uint64_t sequence) { g_check_for.store(sequence + 1); }

void kel::NoteUnreadableBlocks(std::uint32_t first, std::uint32_t count) {
  const kel::DriveCommandContext ctx = kel::CurrentDriveCommandContext();
  const std::uint64_t request = ctx.SequenceNumber + 1;
  const bool check_load = ctx.Phase == kel::kPhaseMetaData && g_check_for.load() == request;
  const bool start = ctx.SequenceNumber == 0 && ctx.Phase == 0;  // the engine's start, before any request
  const bool mount = ctx.Phase == kel::kPhaseMount || check_load || start;
  const bool data = ctx.Phase == kel::kPhaseReadData;  // a Restore's or Verify's read of a file's data
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  const bool store = !g_store_file.empty();
  if (!mount && !store && !data) return;
  if (g_unreadable_for == request) return;  // its first is kept (and may be said already)
  g_unreadable_for = request;
  const char* what = g_reading.load();
  if (!what && store) what = kStoreFilesRead;
  if (!mount && !store) what = kFileDataRead;
  g_unreadable = kel::UnreadableBlocks{first, count, what, g_store_file, !mount};
}

void kel::NoteUncheckedBlocks(std::uint32_t first, std::uint32_t count) {
  const kel::DriveCommandContext ctx = kel::CurrentDriveCommandContext();
  const std::uint64_t request = ctx.SequenceNumber + 1;
  const bool check_load = ctx.Phase == kel::kPhaseMetaData && g_check_for.load() == request;
  const bool start = ctx.SequenceNumber == 0 && ctx.Phase == 0;
  if (ctx.Phase != kel::kPhaseMount && !check_load && !start) return;
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  if (g_unreadable_for == request) return;  // its first is kept
  g_unreadable_for = request;
  const char* what = g_reading.load();
  g_unreadable = kel::UnreadableBlocks{first, count, what, "", false, true};
}

bool kel::MountMetUnreadableBlock(std::uint64_t sequence) {
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  return g_unreadable_for == sequence + 1 || g_unreadable_for == kStartsUnreadable;
}

bool kel::TakeUnreadableBlocks(std::uint64_t sequence, UnreadableBlocks* out) {
  const std::uint64_t request = sequence + 1;
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  if (g_unreadable_for != request && g_unreadable_for != kStartsUnreadable) return false;
  if (g_unreadable_said_for == request) return false;
  *out = g_unreadable;
  g_unreadable_for = g_unreadable_said_for = request;  // the start's become the request's
  return true;
}

kel::StoreReads::StoreReads(const std::string& file) {
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  g_store_file = file.empty() ? std::string("?") : file;
}

kel::StoreReads::~StoreReads() {
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  g_store_file.clear();
}

void kel::NoteStoreDamage(const char* file, const char* why) {
  const std::uint64_t request = kel::CurrentDriveCommandContext().SequenceNumber + 1;
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  if (g_unreadable_for == request && !g_unreadable.file.empty()) return;  // its blocks say it
  if (g_damage_for == request) return;  // its first is kept
  g_damage_for = request;
  g_damage = kel::StoreDamage{file ? file : "", why};
}

bool kel::TakeStoreDamage(std::uint64_t sequence, StoreDamage* out) {
  const std::uint64_t request = sequence + 1;
  std::lock_guard<std::mutex> lk(g_unreadable_mutex);
  if (g_damage_for != request || g_damage_said_for == request) return false;
  *out = g_damage;
  g_damage_said_for = request;
  return true;
}

kel::QuietTransferFailures::QuietTransferFailures() { ++t_quiet; }

kel::QuietTransferFailures::~QuietTransferFailures() { --t_quiet; }
