// The named-pipe client and quorvel_scsi_transfer against a scripted service
// on the real platform pipe.
#include "support/threads.h"
#include "kel/pipe_client.h"
#include "support/settles.h"
#include "kel/response.h"
#include "kel/scsi.h"

#include "platform/sync.h"
#include "sim/harness.h"
#include "sim/wire.h"
#include "interface/support/pipe_fake_service.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using pipetest::FakeService;
using pipetest::Request;

// The outcome of one send(). error is read on the thread that made the call, because the last
// error belongs to a thread and a test that waits on a future could not read it there. The two
// lengths are what the client left in its in/out parameters.
struct Result {
  bool ok = false;
  DWORD error = 0;
  std::uint8_t sense_length = 0;
  std::uint32_t transfer_length = 0;
};

// One SCSI command through a client, as the engine's drive layer or the
// drive utility library sends it.
struct Call {
  std::vector<std::uint8_t> cdb;
  bool data_out = false;
  std::uint32_t transfer = 0;
  std::uint8_t sense_capacity = 32;
  std::uint64_t cookie = 0x1A2B;
  std::uint64_t sequence = 0;
  std::uint32_t phase = 0;
  std::uint8_t unmount = 0;
  std::uint32_t timeout = 60;
};

// Makes one blocking call and keeps whatever the client left behind. Buffers start as 0xEE, so a
// byte the client never wrote can be told from a zero it wrote. Tests that must answer by hand run
// this through start(), because it returns once the request has been answered, failed or
// cancelled.
Result send(kel::CQVServiceInterface& client, const Call& c, std::vector<std::uint8_t>* data,
            std::vector<std::uint8_t>* sense) {
  Result r;
  sense->assign(c.sense_capacity, 0xEE);
  // The buffer grows but never shrinks, and bytes already in it stay. A second send with the same
  // vector therefore shows whether anything was copied over the earlier contents, and a smaller
  // transfer leaves the old tail behind.
  if (data->size() < c.transfer) data->resize(c.transfer, 0xEE);
  // Both lengths go in as capacities and come back as the counts received, so they have to be set
  // again before each call.
  r.sense_length = c.sense_capacity;
  r.transfer_length = c.transfer;
  r.ok = client.sendScsiCommand(0, c.cookie, c.unmount, c.sequence, c.phase, c.data_out, c.timeout,
                                c.cdb.empty() ? nullptr : c.cdb.data(), static_cast<std::uint8_t>(c.cdb.size()),
                                sense->data(), &r.sense_length, data->data(), &r.transfer_length);
  r.error = r.ok ? 0 : GetLastError();
  return r;
}

// A byte sequence that shows shifted or swapped data. Byte i is seed + 7 * i modulo 256, so
// pattern(4, 3) is 3, 10, 17, 24. As 7 is odd, a run goes through all 256 values before it
// repeats, and two patterns with different seeds differ at every index.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// Everything written to the stream so far.
std::string text_of(std::FILE* f) {
  // The stream is both written and read, and C requires a flush or a reposition between a write
  // and a following read.
  std::fflush(f);
  // Reading starts at the beginning every time, so the result is the whole text and not what is
  // new since the last call. The loop ends at end of file, which leaves the position where later
  // writes append.
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Gives each test its own pipe directory, response stream and running FakeService. A test either
// takes requests one by one with service_.next() and answers them itself, or installs a handler
// that answers on its own. The medium cookie, the context source and the process-wide client
// outlive a test, so TearDown puts them back.
class PipeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelpipeXXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The directory is set before the service starts, so that the service and the clients of the
    // test meet in the same place and not in that of another test.
    setenv("KEL_PIPE_DIR", dir_.c_str(), 1);
    host_ = std::tmpfile();  // debug elements of the transfers land here
    kel::SetResponseStream(host_);
    ASSERT_EQ(service_.start(), ERROR_SUCCESS);
  }
  void TearDown() override {
    // The service stops first: the wait below is for the process-wide client to lose its
    // connection, which would not happen while the service still held it open. Without that wait
    // the next test could begin with a client that still believes it is connected.
    service_.stop();
    kel::SetDriveCommandContextSource(nullptr);
    kel::SetMediumCookie(0);
    // The process-wide client notices the closed connection on its own.
    kel_test::settles([] { return !kel::ServiceInterface().isConnected(); });
    unsetenv("KEL_PIPE_DIR");
    // The stream is detached before it is closed, so that a late report cannot write to a closed
    // FILE.
    kel::SetResponseStream(nullptr);
    // TearDown also runs when an assertion in SetUp failed, and host_ is still null if that was
    // the one on mkdtemp.
    if (host_) std::fclose(host_);
    fs::remove_all(dir_);
  }

  // What was reported to the host so far.
  std::string host_text() { return text_of(host_); }

  // Runs a call on its own thread; the service answers it from the test.
  std::future<Result> start(kel::CQVServiceInterface& client, Call c, std::vector<std::uint8_t>* data,
                            std::vector<std::uint8_t>* sense) {
    // The call is copied into the thread, so a caller may pass a loop variable. The client and
    // both vectors are used by reference and must outlive the future, whose destructor waits for
    // the thread. Tests therefore declare the future after them, so that it is destroyed first.
    return std::async(std::launch::async, [&client, c, data, sense] { return send(client, c, data, sense); });
  }

  std::string dir_;
  std::FILE* host_ = nullptr;
  FakeService service_;
};

// Pins the smallest message: a head of 76 bytes, no payload and 100 trailing zero bytes, 176 in
// all. The other SCSI messages add their CDB and data-out bytes to this size.
TEST_F(PipeClient, EndOfRequestNoticeIs176BytesWithTheRequestContext) {
  kel::SetMediumCookie(0x1A2B);
  // The members are sequence number, phase and unmount flag, in that order. The sequence number
  // has eight different bytes, so a wrong width or byte order would show in the message.
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{0x0102030405060708ull, 12, 1}; });
  // The notice blocks until it is answered, so it runs on a thread of its own while the test plays
  // the service.
  auto done = std::async(std::launch::async, [] { return kel::SendEndOfRequestNotice(); });
  Request r;
  ASSERT_TRUE(service_.next(&r));
  ASSERT_EQ(r.msg.size(), 176u);
  const auto h = r.scsi();
  EXPECT_EQ(h.TotalLength, 176u);
  EXPECT_EQ(h.Version, 20u);
  EXPECT_NE(h.Key, 0u);
  EXPECT_EQ(h.Flags, 0u);
  EXPECT_EQ(h.Reserved20, 0u);
  EXPECT_EQ(h.RequestCode, 0x0009714Cu);
  EXPECT_EQ(h.PayloadLength, 0u);
  // An answer needs 8 bytes even without sense or data; these are the fixed front of its payload.
  EXPECT_EQ(h.AnswerCapacity, 8u);
  EXPECT_EQ(std::uint64_t{h.MediumCookie}, 0x1A2Bu);  // packed: compared by value
  EXPECT_EQ(h.Unmount, 1);
  EXPECT_EQ(std::uint64_t{h.SequenceNumber}, 0x0102030405060708ull);
  EXPECT_EQ(h.Phase, 12u);
  EXPECT_EQ(h.DataOut, 0);
  EXPECT_EQ(h.CdbLength, 0);
  EXPECT_EQ(h.SenseCapacity, 0);
  EXPECT_EQ(h.TransferLength, 0u);
  EXPECT_EQ(h.TimeoutSeconds, 60u);
  // Byte offsets as they travel.
  EXPECT_EQ(r.msg[24], 0x4C);
  // Numbers travel with the low byte first: offset 36 holds 0x2B of the cookie 0x1A2B, and offset
  // 52 holds 0x08, the last byte of the sequence number as written above. These checks hold the
  // wire format even if the header struct and its reader were changed together.
  EXPECT_EQ(r.msg[36], 0x2B);
  EXPECT_EQ(r.msg[44], 1);
  EXPECT_EQ(r.msg[52], 0x08);
  EXPECT_EQ(r.msg[60], 12);
  EXPECT_EQ(r.msg[72], 60);
  for (std::size_t i = 76; i < 176; ++i) ASSERT_EQ(r.msg[i], 0) << i;
  // The unmount flag is one byte at offset 44 and the sequence number starts at 52. The seven
  // bytes between them must go out as zeros and not as leftover memory.
  for (std::size_t i = 45; i < 52; ++i) ASSERT_EQ(r.msg[i], 0) << i;
  ASSERT_EQ(FakeService::answer(r, 0), ERROR_SUCCESS);
  EXPECT_EQ(kel_test::got(done), ERROR_SUCCESS);
}

// With a payload the message is head, CDB, data and trailer: 76 + 10 + 512 + 100 = 698. The CDB
// and the data follow each other without a gap, and the trailer starts at 76 + 522 = 598.
TEST_F(PipeClient, DataOutMessageLayout) {
  kel::SetMediumCookie(0x77);
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{9, 8, 0}; });
  const std::vector<std::uint8_t> cdb = {0x2A, 0, 0, 0, 0x10, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> data = pattern(512, 3);
  std::vector<std::uint8_t> sense(32, 0xEE);
  // 0xAA is neither of the values a finished command reports (0 for none, 1 for sense), so an
  // untouched status byte can be recognised. The other tests preset it for the same reason.
  std::uint8_t status = 0xAA;
  auto done = std::async(std::launch::async, [&] {
    return quorvel_scsi_transfer(1, 10, cdb.data(), kScsiDirOut, 512, data.data(), 32, sense.data(), &status);
  });
  Request r;
  ASSERT_TRUE(service_.next(&r));
  ASSERT_EQ(r.msg.size(), 698u);
  const auto h = r.scsi();
  EXPECT_EQ(h.TotalLength, 698u);
  EXPECT_EQ(h.PayloadLength, 522u);
  // A data-out command gets no data back, so its answer needs room for the fixed 8 bytes and the
  // sense alone.
  EXPECT_EQ(h.AnswerCapacity, 8u + 32u);
  EXPECT_EQ(h.DataOut, 1);
  EXPECT_EQ(h.CdbLength, 10);
  EXPECT_EQ(h.SenseCapacity, 32);
  EXPECT_EQ(h.TransferLength, 512u);
  EXPECT_EQ(std::uint64_t{h.MediumCookie}, 0x77u);  // packed: compared by value
  EXPECT_EQ(std::uint64_t{h.SequenceNumber}, 9u);
  EXPECT_EQ(h.Phase, 8u);
  EXPECT_EQ(r.cdb(), cdb);
  EXPECT_EQ(r.data_out(), data);
  for (std::size_t i = 598; i < 698; ++i) ASSERT_EQ(r.msg[i], 0) << i;
  ASSERT_EQ(FakeService::answer(r, 0), ERROR_SUCCESS);
  EXPECT_EQ(kel_test::got(done), 0);
  EXPECT_EQ(status, 0);
}

TEST_F(PipeClient, DataInSizesTheAnswerAndTheReadBuffer) {
  kel::CQVServiceInterface client;
  EXPECT_EQ(client.readBufferSize(), 0u);
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
  c.transfer = 4096;
  c.sense_capacity = 32;
  auto done = start(client, c, &data, &sense);
  Request r;
  ASSERT_TRUE(service_.next(&r));
  EXPECT_EQ(r.msg.size(), 176u + 10u);
  // The capacity is 8 plus the larger of sense and data, not their sum, because an answer reports
  // one or the other: 8 + 4096 = 4104, with the 32 sense bytes not added.
  EXPECT_EQ(r.scsi().AnswerCapacity, 4104u);
  EXPECT_EQ(r.scsi().PayloadLength, 10u);
  EXPECT_EQ(r.scsi().DataOut, 0);
  // The buffer has already grown when the request reaches the service, so the answer finds room
  // whenever it comes. 4104 bytes do not fit in 4096, and the next size is 8192.
  EXPECT_EQ(client.readBufferSize(), 8192u);
  const auto in = pattern(4096, 9);
  ASSERT_EQ(FakeService::answer(r, 0, {}, in), ERROR_SUCCESS);
  const Result res = kel_test::got(done);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.transfer_length, 4096u);
  EXPECT_EQ(res.sense_length, 0);
  EXPECT_EQ(data, in);
  EXPECT_TRUE(client.isConnected());
  EXPECT_FALSE(client.reserved());
}

// Checks the timeout twice for each opcode: as ScsiTimeoutSeconds computes it, and as it arrives
// in the message that quorvel_scsi_transfer sends. 0x04 and 0x5B get 120 seconds, 0xA6 gets 180,
// and the ordinary commands and an absent CDB get 60.
TEST_F(PipeClient, TimeoutsByOpcode) {
  struct Case {
    std::vector<std::uint8_t> cdb;
    std::uint32_t seconds;
  } cases[] = {
      {{0x04, 0, 0, 0, 0, 0}, 120}, {{0x5B, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 120},
      {{0xA6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 180}, {{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 60},
      {{0x00, 0, 0, 0, 0, 0}, 60}, {{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 60},
  };
  service_.set_handler([](Request& r) { FakeService::answer(r, 0); });
  for (const auto& c : cases) {
    EXPECT_EQ(kel::ScsiTimeoutSeconds(static_cast<std::uint32_t>(c.cdb.size()), c.cdb.data()), c.seconds);
    std::uint8_t sense[32], status = 0xAA;
    // The handler refers to the loop's case by reference. That holds because the transfer below
    // returns before the loop moves on.
    service_.set_handler([&](Request& r) {
      EXPECT_EQ(r.scsi().TimeoutSeconds, c.seconds) << std::hex << int(c.cdb[0]);
      FakeService::answer(r, 0);
    });
    EXPECT_EQ(quorvel_scsi_transfer(1, static_cast<std::uint32_t>(c.cdb.size()), c.cdb.data(), kScsiDirNone, 0,
                                    nullptr, 32, sense, &status),
              0);
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(kel::ScsiTimeoutSeconds(0, nullptr), 60u);
}

TEST_F(PipeClient, SenseIsReportedAloneAndCutToTheCapacity) {
  std::vector<std::uint8_t> sense18 = pattern(18, 0x70);
  service_.set_handler([&](Request& r) {
    // Sense and data both present: only the sense counts.
    FakeService::send(r, pipetest::scsi_answer(r.key(), 0, sense18, {}));
  });
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  c.transfer = 2048;
  // Two bytes less than the sense that is sent, so the reported length must be the 16 bytes copied
  // and not the 18 received.
  c.sense_capacity = 16;
  Result res = send(client, c, &data, &sense);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.sense_length, 16);
  EXPECT_EQ(res.transfer_length, 0u);
  EXPECT_EQ(sense, std::vector<std::uint8_t>(sense18.begin(), sense18.begin() + 16));

  // An answer carrying a data-in length beside its sense reports the sense only.
  service_.set_handler([&](Request& r) {
    // Builds an answer whose lengths agree: 8 fixed bytes, 18 of sense and 512 of data make the
    // payload of 538. The client therefore cannot refuse it as malformed, and what is tested is
    // that sense takes precedence over data.
    auto m = pipetest::scsi_answer(r.key(), 0, sense18, {});
    pipetest::set_data_in_length(&m, 512);
    m.resize(m.size() + 512, 0x55);
    pipetest::set_payload_length(&m, 8 + 18 + 512);
    FakeService::send(r, m);
  });
  c.sense_capacity = 18;
  res = send(client, c, &data, &sense);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.sense_length, 18);
  EXPECT_EQ(res.transfer_length, 0u);
  // The vector was filled with 0xEE by the first send and not refilled by the second, so this
  // covers both answers.
  EXPECT_EQ(data[0], 0xEE) << "no data copied";

  // Through quorvel_scsi_transfer the status byte tells sense from none.
  std::uint8_t status = 0xAA;
  std::uint8_t s[18];
  std::vector<std::uint8_t> buf(2048, 0xEE);
  EXPECT_EQ(quorvel_scsi_transfer(1, 10, c.cdb.data(), kScsiDirIn, 2048, buf.data(), 18, s, &status), 0);
  EXPECT_EQ(status, 1);
  // The two layers differ here: sendScsiCommand leaves the buffer of a command that ended in sense
  // as it was, while quorvel_scsi_transfer clears it.
  EXPECT_EQ(buf[0], 0) << "no stale bytes pass for data";
}

// Byte 5 of the CDB, the low byte of the block address, marks whose request it is. The first
// request is taken from the service before the second thread starts, so r1 belongs to c1 and r2 to
// c2.
TEST_F(PipeClient, TwoThreadsAnsweredInReverseOrder) {
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> d1, s1, d2, s2;
  Call c1, c2;
  c1.cdb = {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0};
  c2.cdb = {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0};
  c1.transfer = c2.transfer = 2048;
  auto f1 = start(client, c1, &d1, &s1);
  Request r1;
  ASSERT_TRUE(service_.next(&r1));
  auto f2 = start(client, c2, &d2, &s2);
  Request r2;
  ASSERT_TRUE(service_.next(&r2));
  EXPECT_NE(r1.key(), r2.key());
  EXPECT_EQ(r1.connection, r2.connection) << "one connection carries both";
  const auto a1 = pattern(2048, 1), a2 = pattern(2048, 2);
  // The answers go out in reverse order; each thread gets its own.
  ASSERT_EQ(FakeService::answer(r2, 0, {}, r2.cdb()[5] == 2 ? a2 : a1), ERROR_SUCCESS);
  // The second thread must finish while the first is still unanswered; otherwise the client would
  // be handing out answers in the order of the requests.
  const Result res2 = kel_test::got(f2);
  ASSERT_TRUE(res2.ok) << res2.error;
  EXPECT_EQ(d2, a2);
  ASSERT_EQ(FakeService::answer(r1, 0, {}, r1.cdb()[5] == 1 ? a1 : a2), ERROR_SUCCESS);
  const Result res1 = kel_test::got(f1);
  ASSERT_TRUE(res1.ok) << res1.error;
  EXPECT_EQ(d1, a1);
}

// True while the thread sleeps in a read of a connection (its wait for the
// next message, or the message's bytes).
bool sleeps_in_read(pid_t tid) {
  // The first field of this file is the number of the system call the thread is blocked in. For a
  // running thread it is the word "running", which does not parse as a number, and for a thread id
  // of 0 the file does not exist; both give false.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return (in >> nr) && (nr == SYS_poll || nr == SYS_ppoll || nr == SYS_recvfrom);
}

// The thread that waits for an answer reads it from the connection itself:
// it sleeps in the read, not awake and not in a wait for another thread to
// hand the answer over.
TEST_F(PipeClient, TheWaitingThreadReadsItsAnswerItself) {
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x12, 0, 0, 0, 4, 0};
  c.transfer = 4;
  std::atomic<pid_t> tid{0};
  auto f = std::async(std::launch::async, [&] {
    // The kernel's thread id is needed for the path under /proc. It is stored before the send, so
    // it is set by the time the service has the request.
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return send(client, c, &data, &sense);
  });
  Request r;
  ASSERT_TRUE(service_.next(&r));
  // The service can have the request before the sending thread has gone to sleep in its read, so
  // the state is waited for and not checked once.
  EXPECT_TRUE(kel_test::settles([&] { return sleeps_in_read(tid.load()); }))
      << "the requesting thread waits in the read of the connection";
  ASSERT_EQ(FakeService::answer(r, 0, {}, pattern(4, 3)), ERROR_SUCCESS);
  const Result res = kel_test::got(f);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(data, pattern(4, 3));
}

// Three threads wait on one connection; one of them reads it, and whichever
// answer comes first, the reading goes on to a thread that still waits
// until each has its own answer.
TEST_F(PipeClient, ThreeWaitingThreadsEachGetTheirAnswerInAnyOrder) {
  // Each order lists the requests by index in the sequence in which they are answered. {0, 1, 2}
  // answers the first sender first, {2, 1, 0} answers it last, and the other two put it in between
  // or at the end. Every round uses a new client.
  const std::vector<std::vector<int>> orders = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    kel::CQVServiceInterface client;
    std::vector<std::uint8_t> data[3], sense[3];
    std::future<Result> f[3];
    Request r[3];
    for (int i = 0; i < 3; ++i) {
      Call c;
      c.cdb = {0x28, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0, 1, 0};
      c.transfer = 2048;
      f[i] = start(client, c, &data[i], &sense[i]);
      // Each request is taken before the next thread starts, so r[i] is the request of thread i,
      // and its CDB byte 5 is i as well.
      ASSERT_TRUE(service_.next(&r[i]));
    }
    for (int k : order) {
      const int block = r[k].cdb()[5];
      ASSERT_EQ(FakeService::answer(r[k], 0, {}, pattern(2048, static_cast<std::uint8_t>(block))), ERROR_SUCCESS);
      if (f[block].wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        // FAIL returns from the test, and the destructors of the futures then wait for their
        // threads. Without this stop the unanswered ones would hang the run and hide the failure.
        service_.stop();  // the threads that still wait fail and end
        FAIL() << "thread " << block << " never got its answer";
      }
      const Result res = kel_test::got(f[block]);
      ASSERT_TRUE(res.ok) << res.error;
      EXPECT_EQ(data[block], pattern(2048, static_cast<std::uint8_t>(block)));
    }
  }
}

// A notification that comes while no request waits is counted when the
// client is asked, as one that comes with an answer.
TEST_F(PipeClient, ANotificationWhileNothingWaitsIsCounted) {
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x00, 0, 0, 0, 0, 0};
  auto f = start(client, c, &data, &sense);
  Request r;
  ASSERT_TRUE(service_.next(&r));
  ASSERT_EQ(FakeService::answer(r, 0), ERROR_SUCCESS);
  // The call has to be over before the notification is sent, or the requesting thread could still
  // be reading the connection and would pick it up.
  ASSERT_TRUE(kel_test::got(f).ok);
  EXPECT_EQ(client.notificationCount(), 0u);
  const kel::QVNotificationRecord rec{16, 3, 0};
  std::vector<std::uint8_t> p(sizeof rec);
  std::memcpy(p.data(), &rec, sizeof rec);
  // Key 0 marks a notification. Requests carry a key that is not zero, so it cannot be mistaken
  // for an answer.
  ASSERT_EQ(FakeService::send(r, pipetest::raw_answer(0, 0, p)), ERROR_SUCCESS);
  EXPECT_TRUE(kel_test::settles([&] { return client.notificationCount() == 1; }));
  EXPECT_TRUE(client.isConnected());
}

// NTSTATUS codes are translated to their Win32 errors, and one without a translation becomes
// kUnknownNtStatusError. Small positive statuses such as 21 and 55 are Win32 errors already and
// pass through unchanged. Both the client and quorvel_scsi_transfer must report the same number.
TEST_F(PipeClient, ServiceStatusesBecomeWin32Errors) {
  struct Case {
    std::int32_t status;
    DWORD error;
  } cases[] = {
      {static_cast<std::int32_t>(0xC0000185u), 1117},  // I/O device error
      {static_cast<std::int32_t>(0xC0000120u), 995},   // cancelled
      {static_cast<std::int32_t>(0xC00000A2u), 19},    // write protected
      {static_cast<std::int32_t>(0xC0DEC0DEu), kel::kUnknownNtStatusError},
      {21, 21},
      {55, 55},
  };
  kel::CQVServiceInterface client;
  for (const auto& c : cases) {
    service_.set_handler([&](Request& r) { FakeService::answer(r, c.status); });
    std::vector<std::uint8_t> data, sense;
    Call call;
    call.cdb = {0x00, 0, 0, 0, 0, 0};
    Result res = send(client, call, &data, &sense);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, c.error) << std::hex << c.status;
    // quorvel_scsi_transfer returns the error and leaves the status byte.
    std::uint8_t status = 0xAA, s[32];
    EXPECT_EQ(quorvel_scsi_transfer(1, 6, call.cdb.data(), kScsiDirNone, 0, nullptr, 32, s, &status),
              static_cast<int>(c.error));
    EXPECT_EQ(status, 0xAA);
  }
}

// Each case breaks one length rule of an answer. The client must fail that request with 1359,
// report both lengths as 0, copy nothing, and still be in step with the message stream, which the
// good request after each case proves.
TEST_F(PipeClient, MalformedAnswersFailWith1359AndTheClientGoesOn) {
  struct Case {
    const char* what;
    bool data_out;
    std::uint32_t transfer;
    std::function<std::vector<std::uint8_t>(std::uint64_t key)> answer;
  };
  const std::vector<Case> cases = {
      {"shorter than its head", false, 512, [](std::uint64_t k) {
         auto m = pipetest::scsi_answer(k, 0, {}, {});
         m.resize(12);
         return m;
       }},
      {"status 0 with a payload below 8 bytes", false, 512,
       [](std::uint64_t k) { return pipetest::raw_answer(k, 0, {0, 0, 0, 0}); }},
      {"payload length beyond the bytes received", false, 512, [](std::uint64_t k) {
         auto m = pipetest::scsi_answer(k, 0, {}, pattern(100, 1));
         // The payload claims 8 + 400 bytes, but 8 + 100 were sent. Believing the claim would mean
         // reading past the end of the message.
         pipetest::set_payload_length(&m, 8 + 400);
         return m;
       }},
      {"data-in length beyond the bytes received", false, 512, [](std::uint64_t k) {
         auto m = pipetest::scsi_answer(k, 0, {}, pattern(100, 1));
         // Here the payload length is right and the length inside it is wrong: 400 bytes of data
         // are claimed and 100 are there. The outer check alone would let this through.
         pipetest::set_data_in_length(&m, 400);
         return m;
       }},
      {"more data than the transfer length", false, 512,
       [](std::uint64_t k) { return pipetest::scsi_answer(k, 0, {}, pattern(513, 1)); }},
      {"data in for a data-out command", true, 512,
       [](std::uint64_t k) { return pipetest::scsi_answer(k, 0, {}, pattern(16, 1)); }},
      {"sense length beyond the payload", false, 512, [](std::uint64_t k) {
         auto m = pipetest::scsi_answer(k, 0, pattern(4, 1), {});
         // Offset 16 holds the sense length. It now claims 18 bytes where 4 follow.
         m[16] = 18;
         return m;
       }},
      {"larger than the reader takes", false, 512,
       [](std::uint64_t k) { return pipetest::scsi_answer(k, 0, {}, pattern(200000, 1)); }},
  };
  kel::CQVServiceInterface client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service_.set_handler([&](Request& r) { FakeService::send(r, c.answer(r.key())); });
    std::vector<std::uint8_t> data(c.transfer, 0xEE), sense;
    Call call;
    call.cdb = {static_cast<std::uint8_t>(c.data_out ? 0x2A : 0x28), 0, 0, 0, 0, 0, 0, 0, 1, 0};
    call.data_out = c.data_out;
    call.transfer = c.transfer;
    const auto before = data;
    Result res = send(client, call, &data, &sense);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, 1359u);
    EXPECT_EQ(res.transfer_length, 0u);
    EXPECT_EQ(res.sense_length, 0);
    if (!c.data_out) {
      // The check is left out for data-out, where the buffer is the source of the data and not its
      // target.
      EXPECT_EQ(data, before) << "nothing copied from a malformed answer";
    }
    // The next request on the same client still works.
    service_.set_handler([](Request& r) { FakeService::answer(r, 0, {}, pattern(8, 5)); });
    call.data_out = false;
    call.transfer = 8;
    res = send(client, call, &data, &sense);
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_EQ(res.transfer_length, 8u);
  }
  // Eight bad answers and eight good ones passed over one connection. Even the answer too large
  // for the reader was taken off the pipe whole, or its remainder would have been read as the
  // start of the next message.
  EXPECT_EQ(service_.connections(), 1) << "no reconnection was needed";
}

TEST_F(PipeClient, ShortDataInIsZeroedAndAShortRead10Fails) {
  // A GOOD answer with less data than asked for, or none: sendScsiCommand
  // reports the length received, and quorvel_scsi_transfer zeroes the rest
  // of the buffer (which held older bytes) and fails the READ(10).
  for (const std::uint32_t came : {1024u, 0u}) {
    SCOPED_TRACE(came);
    service_.set_handler([came](Request& r) { FakeService::answer(r, 0, {}, pattern(came, 4)); });
    kel::CQVServiceInterface client;
    std::vector<std::uint8_t> data, sense;
    Call c;
    c.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    c.transfer = 4096;
    Result res = send(client, c, &data, &sense);
    ASSERT_TRUE(res.ok) << res.error;
    // At this layer a short answer is a success, and the caller has to compare the length with
    // what it asked for.
    EXPECT_EQ(res.transfer_length, came);

    std::vector<std::uint8_t> buf(4096, 0xEE);
    std::uint8_t status = 0xAA, s[32];
    // The same answer fails here with 1117, the I/O device error, because a READ(10) that returns
    // fewer blocks than requested has no usable result. The status byte stays untouched, as with
    // other failed transfers.
    EXPECT_EQ(quorvel_scsi_transfer(1, 10, c.cdb.data(), kScsiDirIn, 4096, buf.data(), 32, s, &status), 1117);
    EXPECT_EQ(status, 0xAA);
    EXPECT_NE(host_text().find("READ(10) returned " + std::to_string(came) + " of 4096 bytes"), std::string::npos)
        << host_text();
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + came, pattern(came, 4).begin()));
    // With 1024 bytes received, bytes 1024 to 4095 must be zero; with none received, the whole
    // buffer must be. The older 0xEE bytes may not survive behind a short answer even though the
    // call failed.
    EXPECT_TRUE(std::all_of(buf.begin() + came, buf.end(), [](std::uint8_t b) { return b == 0; }));
  }
  service_.set_handler([](Request& r) { FakeService::answer(r, 0, {}, pattern(1024, 4)); });
  std::vector<std::uint8_t> buf(4096, 0xEE);
  std::uint8_t status = 0xAA, s[32];

  // Other commands answer less than their allocation length as a rule.
  const std::vector<std::uint8_t> inquiry = {0x12, 0, 0, 0x10, 0, 0};
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_EQ(quorvel_scsi_transfer(1, 6, inquiry.data(), kScsiDirIn, 4096, buf.data(), 32, s, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::all_of(buf.begin() + 1024, buf.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST_F(PipeClient, DroppedConnectionFailsWith109ThenReconnects) {
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> d1, s1, d2, s2;
  Call c;
  c.cdb = {0x00, 0, 0, 0, 0, 0};
  auto f1 = start(client, c, &d1, &s1);
  auto f2 = start(client, c, &d2, &s2);
  Request r1, r2;
  ASSERT_TRUE(service_.next(&r1));
  ASSERT_TRUE(service_.next(&r2));
  // Both requests share one connection, so dropping it through either request ends both. It does
  // not matter which thread r1 came from.
  FakeService::drop(r1);  // both waiting requests lose their answer
  const Result res1 = kel_test::got(f1), res2 = kel_test::got(f2);
  EXPECT_FALSE(res1.ok);
  EXPECT_EQ(res1.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(res2.ok);
  EXPECT_EQ(res2.error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(client.isConnected());
  EXPECT_GE(client.notificationCount(), 1u) << "the broken pipe is queued as a notification";

  service_.set_handler([](Request& r) { FakeService::answer(r, 0); });
  std::vector<std::uint8_t> d3, s3;
  const Result res3 = send(client, c, &d3, &s3);
  EXPECT_TRUE(res3.ok) << res3.error;
  // The first connection carried the two lost requests and the second was opened by the send
  // above. The caller did nothing to reconnect.
  EXPECT_EQ(service_.connections(), 2);
}

TEST_F(PipeClient, ServiceThatNeverStartedFailsAtOnce) {
  service_.stop();
  // With a manual clock any wait for the pipe would never end.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x00, 0, 0, 0, 0, 0};
  // No answer is needed, so this runs on the test's own thread. If the client waited for the pipe
  // to appear, it would hang here.
  const Result res = send(client, c, &data, &sense);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  std::uint8_t status = 0xAA, s[32];
  EXPECT_EQ(quorvel_scsi_transfer(1, 6, c.cdb.data(), kScsiDirNone, 0, nullptr, 32, s, &status),
            static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(status, 0xAA);
  EXPECT_NE(host_text().find("no host service on pipe \\\\.\\pipe\\QuorvelAPIPipe"), std::string::npos)
      << host_text();
  std::uint32_t returned = 7;
  std::uint8_t out[8];
  EXPECT_FALSE(client.controlRequest(0, 0x1234, nullptr, 0, out, sizeof out, &returned));
  // Unlike sendScsiCommand, which reports the missing pipe as ERROR_FILE_NOT_FOUND, a control
  // request without a connection fails with ERROR_NOT_READY. The count starts at 7 to show that it
  // is reset on failure.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_READY));
  EXPECT_EQ(returned, 0u);
}

TEST_F(PipeClient, CancelledRequestReportsOperationAborted) {
  kel::CQVServiceInterface client;
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x00, 0, 0, 0, 0, 0};
  std::atomic<std::uint64_t> tid{0};
  auto f = std::async(std::launch::async, [&] {
    tid = GetCurrentThreadId();
    return send(client, c, &data, &sense);
  });
  Request r;
  ASSERT_TRUE(service_.next(&r));
  // A request's key is the id of the thread that sent it, which is why cancelRequest takes a
  // thread id. It also means that a thread's next request carries the same key as its last.
  EXPECT_EQ(r.key(), tid.load());
  EXPECT_TRUE(client.cancelRequest(tid.load()));
  const Result res = kel_test::got(f);
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, 995u);
  // The service never answered, so this shows that the cancel itself ended the wait and removed
  // the request.
  EXPECT_FALSE(client.cancelRequest(tid.load())) << "nothing waits any more";
}

TEST_F(PipeClient, NotificationsDoNotDisturbAnswers) {
  kel::CQVServiceInterface client;
  service_.set_handler([](Request& r) {
    const kel::QVNotificationRecord rec{16, 3, 0};
    std::vector<std::uint8_t> p(sizeof rec);
    std::memcpy(p.data(), &rec, sizeof rec);
    FakeService::send(r, pipetest::raw_answer(0, 0, p));            // a notification
    FakeService::send(r, pipetest::raw_answer(0, 0, {1, 2, 3}));    // too short: dropped
    FakeService::send(r, pipetest::scsi_answer(r.key() + 99, 0, {}, {}));  // nobody waits: dropped
    FakeService::answer(r, 0, {}, pattern(4, 1));
  });
  std::vector<std::uint8_t> data, sense;
  Call c;
  c.cdb = {0x12, 0, 0, 0, 4, 0};
  c.transfer = 4;
  const Result res = send(client, c, &data, &sense);
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_EQ(res.transfer_length, 4u);
  // The messages travel in order on one connection, so the three before the answer have been dealt
  // with by the time the send returns. The short record and the answer with a foreign key must not
  // be counted.
  EXPECT_EQ(client.notificationCount(), 1u);
}

// The drive-state epoch the engine's drive layer keeps its slot state by:
// a notification of the service moves it on, and it is 0 while the drive
// utility library has the drive (until the end-of-request notice).
TEST_F(PipeClient, DriveEpochMovesWithNotificationsAndTheUtilityLibrarysTurn) {
  // The handler reads this through a reference. It is changed between calls, when no request is
  // under way.
  bool notify = false;
  service_.set_handler([&](Request& r) {
    if (notify) {
      const kel::QVNotificationRecord rec{16, 3, 0};
      std::vector<std::uint8_t> p(sizeof rec);
      std::memcpy(p.data(), &rec, sizeof rec);
      FakeService::send(r, pipetest::raw_answer(0, 0, p));
    }
    FakeService::answer(r, 0);
  });
  std::uint8_t tur[6] = {}, sense[32], status = 0;
  ASSERT_EQ(quorvel_scsi_transfer(1, 6, tur, kScsiDirNone, 0, nullptr, 32, sense, &status), 0);
  const std::uint64_t first = quorvel_drive_epoch();
  EXPECT_NE(first, 0u);
  ASSERT_EQ(quorvel_scsi_transfer(1, 6, tur, kScsiDirNone, 0, nullptr, 32, sense, &status), 0);
  // The epoch must stay put during ordinary traffic, or the slot state kept by it would be thrown
  // away after every command.
  EXPECT_EQ(quorvel_drive_epoch(), first) << "an answer alone changes nothing";
  notify = true;
  ASSERT_EQ(quorvel_scsi_transfer(1, 6, tur, kScsiDirNone, 0, nullptr, 32, sense, &status), 0);
  // The notification goes ahead of the answer on the connection.
  const std::uint64_t noticed = quorvel_drive_epoch();
  EXPECT_NE(noticed, first);
  EXPECT_NE(noticed, 0u);
  notify = false;
  kel::BeginDriveSdkTurn();
  EXPECT_EQ(quorvel_drive_epoch(), 0u);
  ASSERT_EQ(kel::SendEndOfRequestNotice(), 0u);
  EXPECT_NE(quorvel_drive_epoch(), 0u);
  // The epoch does not return to its earlier value after the library's turn, so state remembered
  // from before that turn no longer matches.
  EXPECT_NE(quorvel_drive_epoch(), noticed);
}

// A control request has a head of 36 bytes followed directly by its input, so the 20 bytes occupy
// offsets 36 to 55 and the rest of the 196 is zero. Its answer has no fixed 8-byte front: the
// whole payload is the output.
TEST_F(PipeClient, ControlRequestLayoutAndBounds) {
  kel::CQVServiceInterface client;
  const std::vector<std::uint8_t> in = pattern(20, 1);
  std::uint32_t payload_size = 8;
  service_.set_handler([&](Request& r) {
    kel::QVControlRequestHeader h;
    std::memcpy(&h, r.msg.data(), sizeof h);
    EXPECT_EQ(r.msg.size(), 176u + 20u);
    EXPECT_EQ(h.TotalLength, 196u);
    EXPECT_EQ(h.Version, 20u);
    EXPECT_EQ(h.Flags, 5u);
    EXPECT_EQ(h.ControlCode, 0x00093134u);
    EXPECT_EQ(h.InputLength, 20u);
    EXPECT_EQ(h.OutputCapacity, 16u);
    EXPECT_EQ(std::vector<std::uint8_t>(r.msg.begin() + 36, r.msg.begin() + 56), in);
    for (std::size_t i = 56; i < r.msg.size(); ++i) EXPECT_EQ(r.msg[i], 0);
    FakeService::send(r, pipetest::raw_answer(r.key(), 0, pattern(payload_size, 9)));
  });
  std::uint8_t out[16] = {};
  std::uint32_t returned = 0;
  ASSERT_TRUE(client.controlRequest(5, 0x00093134u, in.data(), 20, out, sizeof out, &returned)) << GetLastError();
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), pattern(8, 9));
  EXPECT_EQ(client.readBufferSize(), 4096u) << "grows from 4096";
  // The handler uses this value by reference, so the next answer has 17 bytes for an output of 16.
  // It must be refused as a whole and not cut, unlike sense, which is cut to its capacity.
  payload_size = 17;  // one byte beyond the output capacity
  EXPECT_FALSE(client.controlRequest(5, 0x00093134u, in.data(), 20, out, sizeof out, &returned));
  EXPECT_EQ(GetLastError(), 1359u);
  EXPECT_EQ(returned, 0u);
}

TEST(PipeClientTables, NtStatusAndDriveLetters) {
  EXPECT_EQ(kel::NtStatusToWin32Error(static_cast<std::int32_t>(0xC0000120u)), 995u);
  EXPECT_EQ(kel::NtStatusToWin32Error(static_cast<std::int32_t>(0xC000014Bu)), 109u);
  EXPECT_EQ(kel::NtStatusToWin32Error(static_cast<std::int32_t>(0x80000005u)), 234u);
  EXPECT_EQ(kel::NtStatusToWin32Error(static_cast<std::int32_t>(0xC0000000u)), kel::kUnknownNtStatusError);
  EXPECT_EQ(kel::NtStatusToWin32Error(-1), kel::kUnknownNtStatusError);
  kel::CDriveLetterFinder finder;
  EXPECT_EQ(finder.find(), static_cast<DWORD>(ERROR_NOT_FOUND));
  // Asked twice, because a failed search must leave the finder in a state that gives the same
  // result again.
  EXPECT_EQ(finder.find(), static_cast<DWORD>(ERROR_NOT_FOUND));
  EXPECT_TRUE(finder.roots().empty());
  EXPECT_EQ(quorvel_scsi_open(0, 2), 1);
  EXPECT_EQ(quorvel_scsi_close(1), 0);
}

// ---------------------------------------------------------------------------
// Against the simulated host service and changer drive.

class PipeClientSim : public ::testing::Test {
 protected:
  // Here a simulated service and drive answer in place of the scripted one, so a test issues whole
  // commands on its own thread. The context of sequence 31, phase 7 and no unmount is what the
  // transcript checks expect to find.
  void SetUp() override {
    host_ = std::tmpfile();
    kel::SetResponseStream(host_);
    sim_ = std::make_unique<kelsim::SimHarness>();
    ASSERT_TRUE(sim_->make_ready());  // the drive's power-on attention is taken, as a host does
    kel::SetMediumCookie(sim_->cookie());
    kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{31, 7, 0}; });
  }
  void TearDown() override {
    // The simulator goes first, because its end closes the connection that the wait below needs to
    // see closed.
    sim_.reset();
    kel::SetDriveCommandContextSource(nullptr);
    kel::SetMediumCookie(0);
    kel_test::settles([] { return !kel::ServiceInterface().isConnected(); });
    kel::SetResponseStream(nullptr);
    std::fclose(host_);
  }

  // Builds a 10-byte read or write command. The block address goes big-endian into bytes 2 to 5
  // and the block count into bytes 7 and 8, so rw10(0x28, 100, 1) has 0x64 in byte 5 and 0x01 in
  // byte 8.
  static std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = op;
    kelsim::put_be32(&cdb[2], lba);
    kelsim::put_be16(&cdb[7], blocks);
    return cdb;
  }
  static int transfer(const std::vector<std::uint8_t>& cdb, int dir, std::vector<std::uint8_t>* data,
                      std::uint8_t* status, std::uint8_t sense_capacity = 32, std::uint8_t* sense = nullptr) {
    // 255 bytes cover the largest capacity a uint8_t can ask for. A caller that passes its own
    // sense buffer must make it at least sense_capacity long.
    std::uint8_t own[255];
    return quorvel_scsi_transfer(1, static_cast<std::uint32_t>(cdb.size()), cdb.data(), dir,
                                 static_cast<std::uint32_t>(data ? data->size() : 0), data ? data->data() : nullptr,
                                 sense_capacity, sense ? sense : own, status);
  }

  // What was reported to the host so far.
  std::string host_text() { return text_of(host_); }

  // A write-once disc takes writes once formatted.
  void format_disc() {
    // The list is a 4-byte header, whose last two bytes give the length 8, and 8 bytes of
    // descriptor, 12 in all. The command goes straight to the drive and not through the service,
    // so it does not show up in the service's transcript.
    const std::uint8_t format[6] = {0x04, 0x11}, list[12] = {0, 0, 0, 8};
    std::vector<std::uint8_t> none;
    ASSERT_FALSE(sim_->drive().execute(format, sizeof(format), list, sizeof(list), &none).check_condition);
  }

  std::FILE* host_ = nullptr;
  std::unique_ptr<kelsim::SimHarness> sim_;
};

TEST_F(PipeClientSim, HalfMebibyteWriteAndReadThroughTheService) {
  constexpr std::uint16_t kBlocks = 256;  // 512 KiB
  format_disc();
  std::vector<std::uint8_t> out = pattern(kBlocks * 2048u, 17);
  std::uint8_t status = 0xAA;
  ASSERT_EQ(transfer(rw10(0x2A, 0, kBlocks), kScsiDirOut, &out, &status), 0);
  EXPECT_EQ(status, 0);
  std::vector<std::uint8_t> in(kBlocks * 2048u, 0xEE);
  status = 0xAA;
  ASSERT_EQ(transfer(rw10(0x28, 0, kBlocks), kScsiDirIn, &in, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(in, out);

  const auto t = sim_->service().transcript();
  // One entry for each call: 256 * 2048 = 524288 bytes travel as a single command in each
  // direction and are not split up.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].data_out);
  EXPECT_EQ(t[0].data_length, 524288u);
  EXPECT_FALSE(t[1].data_out);
  EXPECT_EQ(t[1].data_length, 524288u);
  EXPECT_EQ(t[1].data_in_length, 524288u);
  for (const auto& e : t) {
    EXPECT_EQ(e.cookie, sim_->cookie());
    EXPECT_EQ(e.sequence, 31u);
    EXPECT_EQ(e.phase, 7u);
    EXPECT_EQ(e.unmount, 0);
    EXPECT_EQ(e.timeout_seconds, 60u);
    EXPECT_EQ(e.sense_capacity, 32);
  }
  EXPECT_GE(kel::ServiceInterface().readBufferSize(), 524288u + 8u + 24u);
}

TEST_F(PipeClientSim, NoticeAndContextReachTheService) {
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{4242, 12, 1}; });
  EXPECT_EQ(kel::SendEndOfRequestNotice(), ERROR_SUCCESS);
  std::uint8_t status = 0xAA;
  const std::vector<std::uint8_t> tur(6, 0);
  EXPECT_EQ(transfer(tur, kScsiDirNone, nullptr, &status), 0);
  const auto t = sim_->service().transcript();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].is_notice());
  EXPECT_EQ(t[0].phase, 12u);
  EXPECT_EQ(t[0].sequence, 4242u);
  EXPECT_EQ(t[0].unmount, 1);
  EXPECT_EQ(t[0].timeout_seconds, 60u);
  EXPECT_EQ(t[1].opcode(), 0x00);
  // The unmount flag comes from the context source and so goes with ordinary commands too, not
  // with the notice alone.
  EXPECT_EQ(t[1].unmount, 1);
}

TEST_F(PipeClientSim, DriveSenseIsCutToTheCapacity) {
  // A medium error: CHECK CONDITION with 18 bytes of fixed-format sense.
  sim_->drive().add_fault(kelsim::read_error(100, 100));
  const auto cdb = rw10(0x28, 100, 1);
  for (std::uint8_t capacity : {std::uint8_t{16}, std::uint8_t{32}}) {
    SCOPED_TRACE(int(capacity));
    std::vector<std::uint8_t> data(2048, 0xEE), sense(capacity, 0xEE);
    std::uint8_t sense_length = capacity;
    std::uint32_t length = 2048;
    ASSERT_TRUE(kel::ServiceInterface().sendScsiCommand(0, sim_->cookie(), 0, 1, 3, 0, 60, cdb.data(), 10,
                                                        sense.data(), &sense_length, data.data(), &length))
        << GetLastError();
    // The drive has 18 bytes of sense: a capacity of 16 gives min(16, 18) = 16, and 32 gives 18.
    // The capacity limits the length but does not pad it.
    EXPECT_EQ(sense_length, std::min<std::uint8_t>(capacity, 18));
    EXPECT_EQ(length, 0u);
    // The top bit of byte 0 is a validity flag, so it is masked off before the comparison with
    // 0x70, current fixed-format sense. The low half of byte 2 is the sense key, 3 for a medium
    // error, and byte 12 is the additional code 0x11, an unrecovered read error.
    EXPECT_EQ(sense[0] & 0x7F, 0x70);
    EXPECT_EQ(sense[2] & 0x0F, 0x03);
    EXPECT_EQ(sense[12], 0x11);
    std::uint8_t status = 0xAA;
    std::vector<std::uint8_t> buf(2048, 0xEE);
    EXPECT_EQ(transfer(cdb, kScsiDirIn, &buf, &status, capacity, sense.data()), 0);
    EXPECT_EQ(status, 1);
  }
}

TEST_F(PipeClientSim, TransportFaultsOfTheService) {
  std::uint8_t status = 0xAA;
  const std::vector<std::uint8_t> tur(6, 0);
  sim_->drive().add_fault(kelsim::transport_status(static_cast<std::int32_t>(0xC0000185u), 0x00));
  EXPECT_EQ(transfer(tur, kScsiDirNone, nullptr, &status), 1117);
  sim_->drive().clear_faults();
  sim_->drive().add_fault(kelsim::transport_status(21, 0x00));
  EXPECT_EQ(transfer(tur, kScsiDirNone, nullptr, &status), 21);
  sim_->drive().clear_faults();
  // Checked after both failures: neither the translated status nor the one passed through may
  // write the status byte.
  EXPECT_EQ(status, 0xAA);

  // The service drops the connection: 109, and the next command reconnects.
  auto rule = kelsim::drop_connection(0x00);
  // The fault applies once, so the first command loses its connection and the following one can be
  // served on a new connection.
  rule.times = 1;
  sim_->drive().add_fault(rule);
  EXPECT_EQ(transfer(tur, kScsiDirNone, nullptr, &status), static_cast<int>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(transfer(tur, kScsiDirNone, nullptr, &status), 0);
  EXPECT_EQ(status, 0);
}

// Whether a failed command reached the drive is told by its own result: a
// status the service answered is the drive's answer whatever its code (the
// same codes as the pipe's own failures among them), and only a command no
// answer came for never reached it; each says so in words of its own.
TEST_F(PipeClientSim, AFailedCommandSaysWhetherItReachedTheDrive) {
  const std::vector<std::uint8_t> tur(6, 0);
  struct Row {
    const char* what;
    kelsim::FaultRule rule;
    int error;
    kel::ScsiReach reach;
    const char* words;
  } rows[] = {
      {"answered: no such file", kelsim::transport_status(2, 0x00), 2, kel::ScsiReach::Answered, "the host service answered opcode 00 with error 2"},
      {"answered: pipe broken", kelsim::transport_status(109, 0x00), 109, kel::ScsiReach::Answered,
       "the host service answered opcode 00 with error 109"},
      {"answered: not connected", kelsim::transport_status(233, 0x00), 233, kel::ScsiReach::Answered,
       "the host service answered opcode 00 with error 233"},
      {"dropped before the answer", kelsim::drop_connection(0x00), 109, kel::ScsiReach::NoAnswer, "SCSI transfer failed: opcode 00, error 109"},
  };
  // The process's client may have ended a connection in an earlier test:
  // the first command here takes that mark.
  std::uint8_t first_status = 0, first_sense[32];
  ASSERT_EQ(quorvel_scsi_transfer(1, 6, tur.data(), kScsiDirNone, 0, nullptr, 32, first_sense, &first_status), 0);
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.rule.times = 1;
    sim_->drive().add_fault(row.rule);
    std::uint8_t sense[32];
    kel::ScsiResult r;
    EXPECT_EQ(quorvel_scsi_command(1, 6, tur.data(), kScsiDirNone, 0, nullptr, 32, sense, &r), row.error);
    EXPECT_EQ(r.error, static_cast<std::uint32_t>(row.error));
    EXPECT_EQ(r.reach, row.reach);
    // Error 109 occurs in two rows, once answered and once after a dropped connection. outage()
    // must tell them apart by reach, since the number cannot.
    EXPECT_EQ(r.outage(), row.reach == kel::ScsiReach::NoAnswer);
    EXPECT_NE(host_text().find(row.words), std::string::npos) << host_text();
    sim_->drive().clear_faults();
    EXPECT_EQ(quorvel_scsi_command(1, 6, tur.data(), kScsiDirNone, 0, nullptr, 32, sense, &r), 0);
    // The command after a dropped connection is the first on a new one:
    // the service may have started anew, its drive with it.
    EXPECT_EQ(r.reach, row.reach == kel::ScsiReach::NoAnswer ? kel::ScsiReach::AnsweredOnNewLink
                                                             : kel::ScsiReach::Answered)
        << "a command that succeeds reached the drive";
    EXPECT_EQ(quorvel_scsi_command(1, 6, tur.data(), kScsiDirNone, 0, nullptr, 32, sense, &r), 0);
    EXPECT_EQ(r.reach, kel::ScsiReach::Answered) << "only the first command on a new connection is marked";
    EXPECT_EQ(r.status, 0);
  }
  // A command refused before it was sent is neither the drive's answer nor
  // an outage.
  std::uint8_t sense[32];
  kel::ScsiResult r;
  EXPECT_EQ(quorvel_scsi_command(1, 6, nullptr, kScsiDirNone, 0, nullptr, 32, sense, &r),
            static_cast<int>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(r.reach, kel::ScsiReach::NotSent);
  EXPECT_FALSE(r.outage());
  // 87 is ERROR_INVALID_PARAMETER. A command that was never sent must not be reported to the host
  // as one the service answered.
  EXPECT_EQ(host_text().find("with error 87"), std::string::npos) << host_text();
  sim_.reset();
  EXPECT_EQ(quorvel_scsi_command(1, 6, tur.data(), kScsiDirNone, 0, nullptr, 32, sense, &r),
            static_cast<int>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(r.reach, kel::ScsiReach::NoAnswer) << "no service: the command never reached the drive";
  EXPECT_TRUE(r.outage());
}

// The answer of a cancelled read comes late, after the thread has sent its
// next read, and before the service answers that one: it must not be taken
// for the next read's answer (the data of one block returned for another).
TEST_F(PipeClientSim, LateAnswerOfACancelledCommandIsNotTakenForTheNext) {
  std::uint8_t status = 0;
  std::vector<std::uint8_t> a = pattern(2048, 1), b = pattern(2048, 2);
  // Blocks 0 and 1 get different contents, so the data of one returned for the other would be seen
  // in the comparison with b.
  std::vector<std::uint8_t> both = a;
  both.insert(both.end(), b.begin(), b.end());
  format_disc();
  ASSERT_EQ(transfer(rw10(0x2A, 0, 2), kScsiDirOut, &both, &status), 0);
  ASSERT_EQ(status, 0);
  // The simulated delays now run on this clock, so the test decides when each answer leaves and
  // does not depend on real time.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  auto first = kelsim::delay_answer(1000, 0x28);
  first.times = 1;
  // The two delays differ so that the clock can release one answer without the other. If the
  // second read is already held, moving on by 1000 frees the first answer and leaves the second
  // due at 2000.
  auto second = kelsim::delay_answer(2000, 0x28);
  second.times = 1;
  sim_->drive().add_fault(first);
  const int second_id = sim_->drive().add_fault(second);

  kel::CQVServiceInterface& client = kel::ServiceInterface();
  std::atomic<std::uint64_t> tid{0};
  int cancelled = -1, next = -1;
  std::vector<std::uint8_t> got_a(2048, 0xEE), got_b(2048, 0xEE);
  kel_test::Thread reader([&] {
    tid = GetCurrentThreadId();
    std::uint8_t s = 0;
    cancelled = transfer(rw10(0x28, 0, 1), kScsiDirIn, &got_a, &s);
    next = transfer(rw10(0x28, 1, 1), kScsiDirIn, &got_b, &s);
  });
  // The service holds the first read.
  ASSERT_TRUE(kel_test::settles([&] { return clock.waiters() >= 1; })) << "waited in vain for: clock.waiters() >= 1";
  ASSERT_TRUE(client.cancelRequest(tid.load()));
  // The second read is held by the service, or by the client until the
  // first read's answer is back.
  while (sim_->drive().fault_fired(second_id) == 0 && client.lateAnswerWaiters() == 0)
    std::this_thread::yield();
  clock.advance(1000);  // the first read's answer leaves the service
  // The service holds the second read.
  ASSERT_TRUE(kel_test::settles([&] { return !(sim_->drive().fault_fired(second_id) == 0 || clock.waiters() < 1); })) << "waited in vain for: !(sim_->drive().fault_fired(second_id) == 0 || clock.waiters() < 1)";
  clock.advance(2000);
  reader.join();
  // Whatever answer the service still holds leaves before the clock ends.
  clock.advance(10000);
  ASSERT_TRUE(kel_test::settles([&] { return clock.waiters() == 0; })) << "waited in vain for: clock.waiters() == 0";
  EXPECT_EQ(cancelled, 995);
  EXPECT_EQ(next, 0);
  EXPECT_EQ(got_b, b);
  // The cancelled read leaves its buffer alone, so the late answer may not be copied into it
  // either, even though the thread is back in the client with another request.
  EXPECT_EQ(got_a, std::vector<std::uint8_t>(2048, 0xEE));
  // The thread's commands go on as usual.
  std::vector<std::uint8_t> again(2048, 0xEE);
  ASSERT_EQ(transfer(rw10(0x28, 0, 1), kScsiDirIn, &again, &status), 0);
  EXPECT_EQ(again, a);
}

// When the connection of a cancelled request breaks, its answer can no
// longer come: the thread's next request is not held for it.
TEST_F(PipeClientSim, NextCommandAfterACancelIsNotHeldWhenTheConnectionBreaks) {
  // This clock is never moved on, so the delayed answer cannot leave by itself. What releases the
  // second read is the broken connection and nothing else.
  platform::ManualClock clock;
  platform::ScopedClock use(clock);
  auto held = kelsim::delay_answer(1000, 0x28);
  held.times = 1;
  sim_->drive().add_fault(held);

  kel::CQVServiceInterface& client = kel::ServiceInterface();
  std::atomic<std::uint64_t> tid{0};
  int cancelled = -1, next = -1;
  std::vector<std::uint8_t> first(2048, 0xEE), got(2048, 0xEE);
  kel_test::Thread reader([&] {
    tid = GetCurrentThreadId();
    std::uint8_t s = 0;
    cancelled = transfer(rw10(0x28, 0, 1), kScsiDirIn, &first, &s);
    next = transfer(rw10(0x28, 0, 1), kScsiDirIn, &got, &s);
  });
  ASSERT_TRUE(kel_test::settles([&] { return clock.waiters() >= 1; })) << "waited in vain for: clock.waiters() >= 1";
  ASSERT_TRUE(client.cancelRequest(tid.load()));
  // The next read waits for the cancelled read's answer.
  ASSERT_TRUE(kel_test::settles([&] { return client.lateAnswerWaiters() > 0; })) << "waited in vain for: client.lateAnswerWaiters() > 0";
  sim_->service().stop();  // the connection breaks
  reader.join();
  EXPECT_EQ(cancelled, 995);
  // It went out (the join above ends only then); what the stopping service
  // made of it (an answer, a broken connection, no service) is its own.
  EXPECT_NE(next, -1);
  // The count must return to 0, since a waiter left behind would mean a request still held for an
  // answer that cannot arrive.
  EXPECT_EQ(client.lateAnswerWaiters(), 0u);
}

}  // namespace
