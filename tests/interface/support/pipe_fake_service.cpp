/*
 * Plays the serving end of a named pipe so that a test can script each answer. An acceptor thread
 * gives every accepted connection its own serving thread, which passes requests to the handler or,
 * without one, to a queue the test drains. Helpers pick requests apart by their header layout and
 * build answers, also ones with false lengths. One mutex guards the state these threads share, and
 * stopping breaks the connections so that blocked reads end and the threads can be joined.
 */
#include "support/threads.h"
#include "interface/support/pipe_fake_service.h"

#include <chrono>
#include <cstddef>
#include <cstring>

namespace pipetest {

// Copies the bytes because the message buffer needn't be aligned for a 64-bit read. A message too
// short to hold the key gives 0.
std::uint64_t Request::key() const {
  std::uint64_t k = 0;
  constexpr std::size_t at = offsetof(kel::QVScsiRequestHeader, Key);
  if (msg.size() >= at + sizeof k) std::memcpy(&k, msg.data() + at, sizeof k);
  return k;
}

// Fields beyond the end of a short message stay 0.
kel::QVScsiRequestHeader Request::scsi() const {
  kel::QVScsiRequestHeader h{};
  std::memcpy(&h, msg.data(), std::min(sizeof h, msg.size()));
  return h;
}

std::vector<std::uint8_t> Request::cdb() const {
  const auto h = scsi();
  const auto* p = msg.data() + sizeof h;
  return std::vector<std::uint8_t>(p, p + h.CdbLength);
}

// PayloadLength counts the CDB and the data together: 22 with a CdbLength of 6 leaves 16 data
// bytes. The message must really hold that many.
std::vector<std::uint8_t> Request::data_out() const {
  const auto h = scsi();
  const auto* p = msg.data() + sizeof h + h.CdbLength;
  return std::vector<std::uint8_t>(p, p + (h.PayloadLength - h.CdbLength));
}

std::vector<std::uint8_t> raw_answer(std::uint64_t key, std::int32_t status, const std::vector<std::uint8_t>& payload) {
  kel::QVAnswerHeader h{key, status, static_cast<std::uint32_t>(payload.size())};
  std::vector<std::uint8_t> m(sizeof h);
  std::memcpy(m.data(), &h, sizeof h);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Sense bytes take the place of data: if both are given, only sense is sent, though DataInLength
// still gives the size of data. SenseLength is one byte, so sense can have at most 255.
std::vector<std::uint8_t> scsi_answer(std::uint64_t key, std::int32_t status, const std::vector<std::uint8_t>& sense,
                                      const std::vector<std::uint8_t>& data) {
  kel::QVScsiAnswerPayload p{};
  p.SenseLength = static_cast<std::uint8_t>(sense.size());
  p.DataInLength = static_cast<std::uint32_t>(data.size());
  std::vector<std::uint8_t> payload(sizeof p);
  std::memcpy(payload.data(), &p, sizeof p);
  const auto& bytes = sense.empty() ? data : sense;
  payload.insert(payload.end(), bytes.begin(), bytes.end());
  return raw_answer(key, status, payload);
}

void set_payload_length(std::vector<std::uint8_t>* answer, std::uint32_t length) {
  std::memcpy(answer->data() + offsetof(kel::QVAnswerHeader, PayloadLength), &length, sizeof length);
}

// The SCSI part starts behind the answer header, so both offsets add up; the answer must come from
// scsi_answer.
void set_data_in_length(std::vector<std::uint8_t>* answer, std::uint32_t length) {
  constexpr std::size_t at = sizeof(kel::QVAnswerHeader) + offsetof(kel::QVScsiAnswerPayload, DataInLength);
  std::memcpy(answer->data() + at, &length, sizeof length);
}

FakeService::~FakeService() { stop(); }

DWORD FakeService::start() {
  const DWORD e = server_.listen(std::string("\\\\.\\pipe\\") + kel::kQVPipeName);
  if (e != ERROR_SUCCESS) return e;
  acceptor_ = kel_test::Thread([this] {
    while (true) {
      std::unique_ptr<platform::PipeConnection> c;
      if (server_.accept(&c) != ERROR_SUCCESS) return;
      std::shared_ptr<platform::PipeConnection> conn(std::move(c));
      std::lock_guard<std::mutex> g(mu_);
      // Tested under the lock that stop() sets it under, so no connection or thread is added once
      // stopping has begun.
      if (stopped_) return;
      conns_.push_back(conn);
      const int id = ++accepted_;
      threads_.emplace_back(&FakeService::serve, this, conn, id);
    }
  });
  return ERROR_SUCCESS;
}

void FakeService::serve(std::shared_ptr<platform::PipeConnection> conn, int id) {
  while (true) {
    Request r;
    r.connection = id;
    r.conn = conn;
    if (conn->read_message(&r.msg) != ERROR_SUCCESS) return;
    std::function<void(Request&)> h;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The handler is copied and later called without the lock, so it may use connections() or
      // set_handler(), and connections can be served in parallel. Requests already queued stay
      // there when a handler is set.
      h = handler_;
      if (!h) {
        queue_.push_back(std::move(r));
        cv_.notify_all();
        continue;
      }
    }
    h(r);
  }
}

// Must not be called from a handler, since it would join the thread it runs on. A second call
// returns at once.
void FakeService::stop() {
  std::vector<kel_test::Thread> threads;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& c : conns_) c->disconnect();
  }
  server_.close();
  // Joined before the thread list is taken, as the acceptor is what adds to it. It isn't joinable
  // if start() failed or never ran.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->disconnect();
    // Moved out so that the joins run without the lock, which a serving thread may still need
    // before it ends.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  cv_.notify_all();
}

void FakeService::set_handler(std::function<void(Request&)> handler) {
  std::lock_guard<std::mutex> g(mu_);
  handler_ = std::move(handler);
}

bool FakeService::next(Request* out) {
  std::unique_lock<std::mutex> lk(mu_);
  // A guard against a hang only; requests normally arrive at once.
  if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return !queue_.empty(); })) return false;
  *out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

// Counts every connection accepted so far; broken ones are not subtracted.
int FakeService::connections() const {
  std::lock_guard<std::mutex> g(mu_);
  return accepted_;
}

}  // namespace pipetest
