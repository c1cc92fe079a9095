// The simulated host service: accepts connections on the pipe, checks each
// request message, admits one client process per medium cookie, hands SCSI
// commands to that medium's drive and sends back the answer, and records
// every request in the transcript (with the held requests a test waits for).
#include "sim/service.h"

#include "drive_internal.h"
#include "sim/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace kelsim {

namespace {

// Builds the fixed head alone. payload_length must equal the bytes the caller sends after it.
std::vector<std::uint8_t> answer_head(std::uint64_t key, std::int32_t status, std::uint32_t payload_length) {
  std::vector<std::uint8_t> h(sizeof(AnswerHeader));
  AnswerHeader a{key, status, payload_length};
  std::memcpy(h.data(), &a, sizeof(a));
  return h;
}

// A request the transport would refuse: its stated lengths, version or
// trailer do not match the message, its data flows the wrong way for its
// operation, or a WRITE(10) carries other than its blocks x 2048 bytes.
bool well_formed(const std::vector<std::uint8_t>& msg, const ScsiRequestHeader& h) {
  // The last test keeps payload_length - cdb_length from wrapping below and in handle.
  if (h.total_length != msg.size() || h.version != kRequestVersion || h.payload_length < h.cdb_length) return false;
  // Together with the test above, this places the whole CDB and the outgoing data inside the
  // message, which the pointers formed in handle rely on.
  if (msg.size() != sizeof(ScsiRequestHeader) + static_cast<std::size_t>(h.payload_length) + kRequestTrailer)
    return false;
  if (std::any_of(msg.end() - kRequestTrailer, msg.end(), [](std::uint8_t b) { return b != 0; })) return false;
  const std::uint32_t out_len = h.payload_length - h.cdb_length;
  // For outgoing data transfer_length must equal the bytes carried. For incoming data it is the
  // room the client offers, so there is nothing to compare it with.
  if (h.data_out > 1 || (!h.data_out && out_len != 0) || (h.data_out && h.transfer_length != out_len)) return false;
  // A message without a CDB is the end-of-request notice, which may not carry data.
  if (h.cdb_length == 0) return !h.data_out;
  const std::uint8_t* cdb = msg.data() + sizeof(ScsiRequestHeader);
  // The drive's command table says which way the data go; an operation code
  // it does not know goes to the drive either way, which refuses it.
  const std::optional<DataDirection> dir = cdb_data_direction(cdb, h.cdb_length);
  if (h.data_out && dir && *dir != DataDirection::Out) return false;
  // A command that writes may come without outgoing data as long as it announces a length of zero.
  if (!h.data_out && dir == DataDirection::Out && h.transfer_length != 0) return false;
  if (h.data_out && cdb[0] == op::kWrite10) {
    const auto blocks = DriveCommand::find(op::kWrite10)->blocks.read(cdb, h.cdb_length);
    // Three blocks must bring 6144 bytes. If no block count can be read from the CDB, the check is
    // left out and the command goes on to the drive.
    if (blocks && out_len != *blocks * kBlockSize) return false;
  }
  return true;
}

// The key of a request, when it is long enough to hold one.
bool request_key(const std::vector<std::uint8_t>& msg, std::uint64_t* key) {
  if (msg.size() < kRequestKeyEnd) return false;
  std::memcpy(key, msg.data() + kRequestKeyAt, sizeof *key);
  return true;
}

}  // namespace

// The answer to one command as a pass-through builds it: sense cut to the
// sense capacity, data cut to the transfer length, all within the answer
// capacity; sense or data, never both. A CHECK CONDITION whose sense has no
// room is a transport failure, never GOOD.
struct HostService::Answer {
  // A status other than 0 means the head goes out with no payload. body_len counts the bytes to
  // send from sense or data, and may be less than either holds.
  std::int32_t status = 0;
  ScsiAnswerPayload payload{};
  std::array<std::uint8_t, 18> sense{};
  std::vector<std::uint8_t> data;
  std::size_t body_len = 0;
};

// Expects a->data to be filled by the drive already; it sets the lengths and leaves the data
// themselves uncut.
void HostService::build_answer(const ScsiRequestHeader& h, const ScsiResult& r, Answer* a) {
  constexpr std::size_t kPayloadHead = sizeof(ScsiAnswerPayload);
  // A capacity smaller than the payload head gives room 0 instead of wrapping.
  const std::size_t room = h.answer_capacity > kPayloadHead ? h.answer_capacity - kPayloadHead : 0;
  if (r.check_condition) {
    a->sense = r.sense_bytes();
    // With 18 sense bytes, a sense capacity of 32 and room for 10, 10 are sent. The length is at
    // most 18, so it fits the one-byte field.
    a->body_len = std::min<std::size_t>({a->sense.size(), h.sense_capacity, room});
    a->payload.sense_length = static_cast<std::uint8_t>(a->body_len);
    if (a->body_len == 0 || h.answer_capacity < kPayloadHead) a->status = kStatusSenseLost;
  } else if (!h.data_out) {
    // If the drive returns 2048 bytes for a transfer length of 512, 512 are sent. A successful
    // command with outgoing data keeps body_len 0.
    a->body_len = std::min<std::size_t>({a->data.size(), h.transfer_length, room});
    a->payload.data_in_length = static_cast<std::uint32_t>(a->body_len);
  }
  if (a->status != 0) {
    a->body_len = 0;
    a->payload = ScsiAnswerPayload{};
  }
}

// Shared by conns_, the thread that serves it and any delayed answer, so the pipe object outlives
// its removal from conns_.
struct HostService::Conn {
  int id = 0;
  int pid = 0;  // the client's process (0: unknown)
  std::unique_ptr<platform::PipeConnection> pipe;

  // True once the client has closed its end, before the connection's
  // thread has seen it.
  bool gone() const {
    if (!pipe->connected()) return true;
    // The timeout of 0 makes this a mere look at the socket; admit calls it with mu_ held, so it
    // must not wait.
    pollfd p{pipe->native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
};

namespace {

// The kernel supplies the process id for the socket's peer. If it cannot be had the result is 0,
// and admit treats clients with that id as one process.
int peer_process(const platform::PipeConnection& pipe) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(pipe.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
}

}  // namespace

// A TEST UNIT READY may read "#1 seq=5 phase=0 cookie=10 CDB=00 00 00 00 00 00 in=0 -> GOOD". The
// cookie is in hexadecimal.
std::string TranscriptEntry::line() const {
  std::ostringstream o;
  char buf[64];
  std::snprintf(buf, sizeof(buf), "#%d seq=%llu phase=%u cookie=%llx%s", connection,
                static_cast<unsigned long long>(sequence), phase, static_cast<unsigned long long>(cookie),
                unmount ? " unmount" : "");
  o << buf;
  if (request_code != kScsiRequestCode) {
    std::snprintf(buf, sizeof(buf), " control=%08x", request_code);
    o << buf;
  } else if (cdb.empty()) {
    o << " notice";
  } else {
    o << " CDB=";
    for (std::size_t i = 0; i < cdb.size(); ++i) {
      std::snprintf(buf, sizeof(buf), "%s%02X", i ? " " : "", cdb[i]);
      o << buf;
    }
    o << (data_out ? " out=" : " in=") << data_length;
  }
  // Tested first, because a status or sense noted for a request whose answer was not delivered
  // never reached the client.
  if (!answered) {
    o << " -> dropped";
  } else if (status != 0) {
    o << " -> status " << status;
  } else if (check_condition) {
    std::snprintf(buf, sizeof(buf), " -> CHECK %X/%02X/%02X", sense.key, sense.asc, sense.ascq);
    o << buf;
  } else {
    o << " -> GOOD";
    if (data_in_length) o << " data=" << data_in_length;
    if (unrecorded_blocks) o << " unrecorded=" << unrecorded_blocks;
  }
  return o.str();
}

HostService::HostService(std::string pipe_name) : pipe_name_(std::move(pipe_name)) {}

HostService::~HostService() { stop(); }

void HostService::add_drive(std::uint64_t cookie, std::shared_ptr<ChangerDrive> drive) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces a drive already under this cookie. A command in progress keeps the old one alive
  // through the pointer that drive gave it.
  drives_[cookie] = std::move(drive);
}

std::shared_ptr<ChangerDrive> HostService::drive(std::uint64_t cookie) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = drives_.find(cookie);
  return it == drives_.end() ? nullptr : it->second;
}

DWORD HostService::start() {
  if (running_) return ERROR_SERVICE_ALREADY_RUNNING;
  DWORD rc = server_.listen("\\\\.\\pipe\\" + pipe_name_);
  if (rc != ERROR_SUCCESS) return rc;
  // Set before the thread starts, since accept_loop would otherwise find it false and end at once.
  // A failed listen leaves it false, so start can be tried again.
  running_ = true;
  acceptor_ = std::thread([this] { accept_loop(); });
  return ERROR_SUCCESS;
}

void HostService::stop() {
  // The exchange lets one caller do the work; a second call, such as the destructor's after an
  // explicit stop, returns here.
  if (!running_.exchange(false)) return;
  // The order matters: the acceptor is ended first so no new connection can appear, then the pipes
  // are disconnected and the waiters woken so that the workers can finish and be joined.
  server_.close();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->pipe->disconnect();
    cv_.notify_all();
  }
  // A connection thread may still start a delayed answer while it is being
  // joined: join until no worker is left.
  for (;;) {
    std::vector<Worker> threads;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (threads_.empty()) break;
      // Taken out under the lock but joined outside it: a worker needs mu_ to remove its
      // connection, so joining with the lock held would deadlock.
      threads.swap(threads_);
    }
    for (auto& w : threads)
      if (w.thread.joinable()) w.thread.join();
  }
  std::lock_guard<std::mutex> g(mu_);
  conns_.clear();
  clients_.clear();
  // Done after the workers are joined, so none of their commands can still change a drive.
  for (auto& [cookie, d] : drives_) d->flush();
}

void HostService::accept_loop() {
  while (running_) {
    std::unique_ptr<platform::PipeConnection> pipe;
    if (server_.accept(&pipe) != ERROR_SUCCESS) {
      if (!running_) return;
      // A failed accept is retried for as long as the service runs.
      continue;
    }
    auto conn = std::make_shared<Conn>();
    conn->pipe = std::move(pipe);
    conn->pid = peer_process(*conn->pipe);
    std::lock_guard<std::mutex> g(mu_);
    // Checked again under mu_, since stop may have begun after accept returned; the new connection
    // is then dropped unserved.
    if (!running_) return;
    conn->id = next_conn_++;
    conns_.push_back(conn);
    spawn([this, conn] { serve(conn); });
  }
}

// The caller must hold mu_, because threads_ is changed here. Finished workers are joined on the
// way, so the list does not grow with each closed connection or delayed answer.
void HostService::spawn(std::function<void()> fn) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load()) {
      // done is set after fn has returned, so this join waits for little more than the thread's
      // exit while mu_ is held.
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                              fn();
                              *done = true;
                            }),
                            done});
}

// Runs on a thread of its own for each connection and handles its messages one after another until
// a pipe call fails.
void HostService::serve(std::shared_ptr<Conn> conn) {
  for (;;) {
    std::uint32_t size = 0;
    // Looking at the size first means an oversized message is never held in memory whole.
    if (conn->pipe->peek_message_size(&size) != ERROR_SUCCESS) break;
    std::vector<std::uint8_t> msg;
    if (size > kMaxRequestBytes) {
      // Larger than any command can carry: keep its head (for the key), skip
      // the rest and answer it as a bad request.
      std::vector<std::uint8_t> chunk(1 << 16);
      std::size_t got = 0;
      DWORD rc = conn->pipe->read(chunk.data(), chunk.size(), &got);
      // Keeps just enough bytes to find the key. A first read shorter than that leaves the message
      // without a key, and oversized then records it without an answer.
      msg.assign(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(std::min(got, kRequestKeyEnd)));
      while (rc == ERROR_MORE_DATA) rc = conn->pipe->read(chunk.data(), chunk.size(), &got);
      if (rc != ERROR_SUCCESS) break;
      ++received_;
      oversized(conn, msg);
      continue;
    }
    if (conn->pipe->read_message(&msg) != ERROR_SUCCESS) break;
    ++received_;
    handle(conn, std::move(msg));
  }
  // The client went away (or the service stops): forget the connection.
  std::lock_guard<std::mutex> g(mu_);
  // Removes the list's reference only; a delayed answer may still hold the connection.
  conns_.erase(std::remove(conns_.begin(), conns_.end(), conn), conns_.end());
}

// A client that has closed its end is still counted until its thread notices.
int HostService::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int>(conns_.size());
}


void HostService::oversized(const std::shared_ptr<Conn>& conn, const std::vector<std::uint8_t>& head) {
  TranscriptEntry e;
  e.time_ms = platform::clock().now_ms();
  e.connection = conn->id;
  e.status = kStatusBadRequest;
  if (!request_key(head, &e.key)) {
    record(e);
    return;
  }
  e.answered = true;
  // Recorded before the write, so a client that has its answer can already be found in the
  // transcript. If the write fails, the number returned here is used to correct the entry.
  const std::size_t at = record(e);
  auto h = answer_head(e.key, kStatusBadRequest, 0);
  if (conn->pipe->write(h.data(), h.size()) != ERROR_SUCCESS) mark_unanswered(at);
}

// Takes the entry by value, so the status is set on a copy and goes into the transcript with the
// fields known so far.
void HostService::send_status(const std::shared_ptr<Conn>& conn, TranscriptEntry e, std::int32_t status) {
  auto h = answer_head(e.key, status, 0);
  e.status = status;
  e.answered = true;
  const std::size_t at = record(e);
  if (conn->pipe->write(h.data(), h.size()) != ERROR_SUCCESS) mark_unanswered(at);
}

// The request is read in stages, each after a check that the bytes are there: key, request code,
// header, then the lengths inside it. Once the key is known a refusal can be answered, not just
// recorded.
void HostService::handle(const std::shared_ptr<Conn>& conn, std::vector<std::uint8_t> msg) {
  TranscriptEntry e;
  e.time_ms = platform::clock().now_ms();
  e.connection = conn->id;
  // Captures e by reference, so a refusal carries whatever has been filled in by the time it is
  // called.
  auto send_status = [&](std::int32_t status) { this->send_status(conn, e, status); };

  if (!request_key(msg, &e.key)) {
    // Without its key a request cannot be answered; keep a trace of it.
    e.status = kStatusBadRequest;
    e.answered = false;
    record(e);
    return;
  }
  if (msg.size() < kRequestCodeEnd) return send_status(kStatusBadRequest);
  std::memcpy(&e.request_code, msg.data() + kRequestCodeAt, sizeof(e.request_code));
  // Tested before the header's size, so a short request with another code is answered as not
  // supported, not as malformed.
  if (e.request_code != kScsiRequestCode) return send_status(kStatusNotSupported);
  if (msg.size() < sizeof(ScsiRequestHeader)) return send_status(kStatusBadRequest);

  ScsiRequestHeader h;
  std::memcpy(&h, msg.data(), sizeof(h));
  e.cookie = h.medium_cookie;
  e.sequence = h.sequence;
  e.phase = h.phase;
  e.unmount = h.unmount;
  e.data_out = h.data_out != 0;
  e.sense_capacity = h.sense_capacity;
  e.timeout_seconds = h.timeout_seconds;
  const std::uint8_t* cdb = msg.data() + sizeof(ScsiRequestHeader);
  // Copied before well_formed so that a refused request still shows its CDB. cdb_length is
  // unchecked at this point, and the min keeps the copy inside the message.
  e.cdb.assign(cdb, cdb + std::min<std::size_t>(h.cdb_length, msg.size() - sizeof(ScsiRequestHeader)));
  if (!well_formed(msg, h)) return send_status(kStatusBadRequest);
  const std::uint32_t out_len = h.data_out ? h.payload_length - h.cdb_length : 0;
  const std::uint8_t* out = cdb + h.cdb_length;
  e.data_length = h.data_out ? out_len : h.transfer_length;
  const bool attribute_write =
      !e.cdb.empty() && (e.cdb[0] == op::kWriteAttribute || e.cdb[0] == op::kVendorWriteAttribute);
  // Just the parameter lists of attribute writes are kept; data of other commands appear by their
  // length alone.
  if (h.data_out && attribute_write) e.parameter_list.assign(out, out + out_len);

  // Handled before the drive lookup and admit, so a notice is answered for an unknown cookie too
  // and does not claim the medium.
  if (h.cdb_length == 0) {
    // End-of-request notice: status 0 and a SCSI answer's payload head, all zeros.
    std::vector<std::uint8_t> a = answer_head(e.key, 0, sizeof(ScsiAnswerPayload));
    a.resize(kScsiAnswerHeadBytes, 0);
    e.answered = true;
    const std::size_t at = record(e);
    if (conn->pipe->write(a.data(), a.size()) != ERROR_SUCCESS) mark_unanswered(at);
    return;
  }

  // This pointer keeps the drive alive for the whole command, even if add_drive replaces it
  // meanwhile.
  std::shared_ptr<ChangerDrive> d = drive(h.medium_cookie);
  if (!d) return send_status(kStatusNoSuchDevice);
  if (!admit(*conn, h.medium_cookie)) return send_status(kStatusMediumInUse);
  run_command(conn, std::move(e), h, cdb, out, out_len, *d);
}

// The first process to send a command claims the cookie. If process 100 holds it, process 200 is
// refused while any connection of 100 is open, and takes over once they are gone. Connections of
// the same process share the claim.
bool HostService::admit(const Conn& conn, std::uint64_t cookie) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = clients_.find(cookie);
  if (it != clients_.end() && it->second != conn.pid &&
      std::any_of(conns_.begin(), conns_.end(),
                  [&](const std::shared_ptr<Conn>& c) { return c->pid == it->second && !c->gone(); }))
    return false;
  clients_[cookie] = conn.pid;
  return true;
}

// Drops the claim without closing a connection; the next command, from whichever process, claims
// the cookie anew.
void HostService::release_medium(std::uint64_t cookie) {
  std::lock_guard<std::mutex> g(mu_);
  clients_.erase(cookie);
}

// One command for the drive: the transport faults first, then the drive, then
// the answer, at once or after a delay.
void HostService::run_command(const std::shared_ptr<Conn>& conn, TranscriptEntry e, const ScsiRequestHeader& h,
                              const std::uint8_t* cdb, const std::uint8_t* out, std::uint32_t out_len,
                              ChangerDrive& d) {
  // Asked once per command, and before the drive runs, because some faults must keep the command
  // from reaching it.
  std::optional<FaultRule> fault = d.take_service_fault(cdb, h.cdb_length, h.sequence, h.key);
  const bool drop = fault && fault->kind == FaultRule::Kind::DropConnection;
  const auto drop_connection = [&] {
    e.answered = false;
    record(e);
    conn->pipe->disconnect();
  };
  // A drop here leaves the command undone. With after_run set, the drop waits until the drive has
  // carried it out, so the client loses the answer to a completed command.
  if (drop && !fault->after_run) return drop_connection();
  if (fault && fault->kind == FaultRule::Kind::TransportStatus) return send_status(conn, e, fault->status);
  if (fault && fault->kind == FaultRule::Kind::PowerCut) {
    d.power_cut(fault->keep_blocks);
    // A rule with status 0 falls back to kStatusSenseLost, as 0 would tell the client that the
    // command was answered normally.
    return send_status(conn, e, fault->status ? fault->status : kStatusSenseLost);
  }

  auto answer = std::make_shared<Answer>();
  ScsiResult r;
  {
    const CommandOrigin origin(h.sequence, h.key);
    r = d.execute(cdb, h.cdb_length, out, out_len, &answer->data);
  }
  // The result has not been copied into e yet, so the entry for a dropped command shows none.
  if (drop) return drop_connection();
  e.check_condition = r.check_condition;
  e.sense = r.sense;
  e.unrecorded_blocks = r.unrecorded_blocks;
  // Must run before the fields below are copied, since it decides the status and the lengths
  // actually sent.
  build_answer(h, r, answer.get());
  e.status = answer->status;
  e.sense_length = answer->payload.sense_length;
  e.data_in_length = answer->payload.data_in_length;

  // Holds its own copies of the connection, entry and answer, because a delayed one runs after
  // run_command has returned.
  auto send_answer = [this, conn, e, answer]() mutable {
    const bool has_payload = answer->status == 0;
    std::vector<std::uint8_t> head =
        answer_head(e.key, answer->status,
                    has_payload ? static_cast<std::uint32_t>(sizeof(ScsiAnswerPayload) + answer->body_len) : 0);
    if (has_payload) {
      head.resize(head.size() + sizeof(answer->payload));
      std::memcpy(head.data() + sizeof(AnswerHeader), &answer->payload, sizeof(answer->payload));
    }
    const std::uint8_t* b = e.check_condition ? answer->sense.data() : answer->data.data();
    // Sent as two parts so that the data need not be copied behind the head. The pointer stays
    // valid because the lambda shares ownership of answer.
    platform::PipeBuffer parts[2] = {{head.data(), head.size()}, {b, answer->body_len}};
    e.answered = true;
    const std::size_t at = record(e);
    if (conn->pipe->write_parts(parts, answer->body_len ? 2 : 1) != ERROR_SUCCESS) mark_unanswered(at);
  };

  if (fault && fault->kind == FaultRule::Kind::Delay) {
    // Capped one below 0xFFFFFFFF, which as a Win32 timeout means INFINITE.
    const DWORD ms = static_cast<DWORD>(std::min<std::uint64_t>(fault->delay_ms, 0xFFFFFFFEu));
    std::lock_guard<std::mutex> g(mu_);
    ++held_;
    last_held_ = e;
    // Noted under the same lock that counts the command as held. A command held at generation 3 is
    // let go when release_held makes it 4; one held after that waits for 5.
    const std::uint64_t generation = release_generation_;
    cv_.notify_all();
    // Waits on a separate thread, so serve can go on to read the connection's next request.
    spawn([this, ms, generation, send_answer]() mutable {
      bool stopped = false;
      {
        std::unique_lock<std::mutex> lk(mu_);
        platform::clock().wait_for(lk, cv_, ms, [this, generation] {
          return !running_.load() || release_generation_ != generation;
        });
        // Read under the lock, but the answer goes out after the lock is left, since record takes
        // mu_ itself.
        stopped = !running_.load();
      }
      // A service that stops answers none of the commands it holds: the
      // engine meets the pipe's close, whichever thread stop() wakes first.
      if (!stopped) send_answer();
    });
    return;
  }
  send_answer();
}

std::size_t HostService::record(const TranscriptEntry& e) {
  std::function<void(const TranscriptEntry&)> logger;
  std::size_t at;
  {
    std::lock_guard<std::mutex> g(mu_);
    // A number counts from the first entry ever recorded, including those removed since: with a
    // base of 10 and 5 entries kept, the new one is 15.
    at = transcript_.size() + transcript_base_;
    transcript_.push_back(e);
    transcript_.back().answer_ms = platform::clock().now_ms();
    // A limit of 0 keeps everything; otherwise the oldest entries go first, and the base moves up
    // so that numbers stay valid.
    while (transcript_limit_ && transcript_.size() > transcript_limit_) {
      transcript_.pop_front();
      ++transcript_base_;
    }
    // Copied so that it can be called without the lock, which lets a logger call methods such as
    // transcript that take mu_.
    logger = logger_;
    cv_.notify_all();
  }
  if (logger) logger(e);
  return at;
}

void HostService::mark_unanswered(std::size_t at) {
  std::lock_guard<std::mutex> g(mu_);
  // The entry may have been trimmed or cleared since it was recorded; its number then lies below
  // the base and nothing is changed.
  if (at >= transcript_base_ && at - transcript_base_ < transcript_.size())
    transcript_[at - transcript_base_].answered = false;
}

// A running total: releasing or answering a command does not lower it.
std::uint64_t HostService::held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

// True as soon as n commands have been held in total, even if some were released already; false
// when the time runs out first.
bool HostService::wait_for_held(std::uint64_t n, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return platform::clock().wait_for(lk, cv_, timeout_ms, [&] { return held_ >= n; });
}

// The entry as it stood when the command was held, before its answer was sent.
TranscriptEntry HostService::last_held() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_held_;
}

void HostService::release_held() {
  std::lock_guard<std::mutex> g(mu_);
  // A counter rather than a flag, so commands waiting now are let go while later ones are still
  // held, with nothing to reset.
  ++release_generation_;
  cv_.notify_all();
}

// Returns a copy, which later requests do not change.
std::vector<TranscriptEntry> HostService::transcript() const {
  std::lock_guard<std::mutex> g(mu_);
  return std::vector<TranscriptEntry>(transcript_.begin(), transcript_.end());
}

void HostService::set_transcript_limit(std::size_t limit) {
  std::lock_guard<std::mutex> g(mu_);
  // Takes effect with the next recorded entry; lowering the limit trims nothing by itself.
  transcript_limit_ = limit;
}

void HostService::clear_transcript() {
  std::lock_guard<std::mutex> g(mu_);
  // Moving the base past the removed entries keeps a late mark_unanswered from hitting a newer
  // entry in the same position.
  transcript_base_ += transcript_.size();
  transcript_.clear();
}

bool HostService::wait_for_requests(std::size_t n, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts the entries kept at the moment, so the count starts again after clear_transcript and
  // cannot reach n while a smaller limit is set.
  return platform::clock().wait_for(lk, cv_, timeout_ms, [&] { return transcript_.size() >= n; });
}

void HostService::set_request_logger(std::function<void(const TranscriptEntry&)> fn) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty function turns logging off. A record call that has already copied the old logger may
  // still call it once.
  logger_ = std::move(fn);
}

}  // namespace kelsim
