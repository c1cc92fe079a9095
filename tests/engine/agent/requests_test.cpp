// Metacache request builders against a scripted agent that answers with
// chosen images.
#include "support/threads.h"
#include "kelagent/mdc_channel.h"
#include "kelagent/metacache.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "support_neighbours.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

namespace {

// Serves one request with the answer payload and error the test chooses,
// and records the request image.
class ScriptedAgent {
 public:
  explicit ScriptedAgent(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&, int*)> reply)
      : reply_(std::move(reply)) {}
  // Runs on a second thread while the test thread is inside the request builder, because the
  // builder's result depends on the answer written here.
  void serve_one() {
    std::vector<std::uint8_t> buf(1 << 20);
    const std::uint32_t n = mdcudfsr_metacache_read(buf.data(), buf.size());
    // Every request starts with a 20-byte header, so the builder's own fields begin at byte 20 of
    // the saved image.
    ASSERT_GE(n, 20u);
    request.assign(buf.begin(), buf.begin() + n);
    int error = 0;
    std::vector<std::uint8_t> payload = reply_(request, &error);
    // The answer is a 24-byte header followed by the payload, which may be empty.
    std::vector<std::uint8_t> img(24 + payload.size());
    mdc_ans_header_t h{};
    // Bytes 0-3 and 4-7 of the request are echoed, so the answer carries the ids of the request it
    // belongs to.
    std::memcpy(&h.seq_id, request.data(), 4);
    std::memcpy(&h.req_id, request.data() + 4, 4);
    h.payload_size = static_cast<std::uint32_t>(payload.size());
    h.error = error;
    std::memcpy(img.data(), &h, 24);
    if (!payload.empty()) std::memcpy(img.data() + 24, payload.data(), payload.size());
    ASSERT_EQ(mdcudfsr_metacache_write(img.data(), img.size()), img.size());
  }
  // Filled on the serving thread, so a test reads it only after joining that thread.
  std::vector<std::uint8_t> request;

 private:
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&, int*)> reply_;
};

class RequestsTest : public ::testing::Test {
 protected:
  // The fakes are reset first because they outlive each test. The device is allocated after the
  // init call and before the agent side is opened.
  void SetUp() override {
    fake().reset();
    mdcudfsr_metacache_init();
    mp.metacachedev = mdcudfsr_metacache_alloc(&mp);
    ASSERT_EQ(mdcudfsr_metacache_open(), 0);
  }
  // Undoes the setup in reverse: the agent side is closed before the device it served is freed.
  void TearDown() override {
    mdcudfsr_metacache_close();
    mdcudfsr_metacache_free(mp.metacachedev);
  }
  mdcudfsr_mount mp;
};

// Packs the words in host byte order and appends extra zero bytes; words({0, 8}, 8) gives 16
// bytes, with the last eight free for data.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> w, std::size_t extra = 0) {
  std::vector<std::uint8_t> v(w.size() * 4 + extra, 0);
  std::size_t i = 0;
  for (std::uint32_t x : w) { std::memcpy(v.data() + i, &x, 4); i += 4; }
  return v;
}

TEST_F(RequestsTest, ReadAnswerLongerThanAskedFailsWith105AndCopiesNothing) {
  ScriptedAgent agent([](const std::vector<std::uint8_t>&, int*) {
    // Claims 8 bytes and carries 8, while the caller below asks for 4 and has room for only 4.
    auto v = words({0, 8}, 8);
    std::memset(v.data() + 8, 0xEE, 8);
    return v;
  });
  kel_test::Thread t([&] { agent.serve_one(); });
  char dst[4] = {1, 2, 3, 4};
  // Starts at 77 so that a count written on the failing path would show.
  std::uint32_t n = 77, ce = 0;
  EXPECT_EQ(mdcudfsr_metacache_file_read(&mp, 3, 0x100000, 4, dst, &n, &ce), 105);
  t.join();
  EXPECT_EQ(dst[0], 1);
  EXPECT_EQ(n, 77u);
  // The request image: handle, 64-bit offset, length.
  ASSERT_EQ(agent.request.size(), 36u);
  // The 36 bytes are the 20-byte header, a handle at 20, the offset at 24 and the length at 32.
  std::uint32_t req_id, handle, len;
  std::uint64_t off;
  std::memcpy(&req_id, agent.request.data() + 4, 4);
  std::memcpy(&handle, agent.request.data() + 20, 4);
  std::memcpy(&off, agent.request.data() + 24, 8);
  std::memcpy(&len, agent.request.data() + 32, 4);
  EXPECT_EQ(req_id, 20u);
  EXPECT_EQ(handle, 3u);
  EXPECT_EQ(off, 0x100000u);
  EXPECT_EQ(len, 4u);
}

// An error in the answer header comes back unchanged (13). A 2-byte payload, too short for even
// one word, gives 5 although its header reports no error.
TEST_F(RequestsTest, AgentErrorAndShortAnswerAreReported) {
  ScriptedAgent failing([](const std::vector<std::uint8_t>&, int* err) {
    *err = 13;
    return words({1});
  });
  kel_test::Thread t([&] { failing.serve_one(); });
  std::uint32_t ce = 0;
  EXPECT_EQ(mdcudfsr_metacache_file_truncate(&mp, 1, 0, &ce), 13);
  t.join();

  ScriptedAgent truncated([](const std::vector<std::uint8_t>&, int*) { return std::vector<std::uint8_t>(2); });
  kel_test::Thread t2([&] { truncated.serve_one(); });
  std::int32_t h = 0;
  EXPECT_EQ(mdcudfsr_metacache_localfile_open(&mp, "n", 1, &h, &ce), 5);
  t2.join();
}

// Only the low part is lowered and the higher bits are kept: 0x103 becomes 0x102. A low part of
// zero stays zero, so 0x100 does not borrow from the bit above.
TEST_F(RequestsTest, OpenModeLowBitsAreLoweredByOne) {
  struct Case { std::uint32_t in, out; } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {0x103, 0x102}, {0x100, 0x100}};
  for (const auto& c : cases) {
    ScriptedAgent agent([](const std::vector<std::uint8_t>&, int*) { return words({0, 5, 0}); });
    kel_test::Thread t([&] { agent.serve_one(); });
    std::int32_t h = 0;
    std::uint32_t ce = 9;
    ASSERT_EQ(mdcudfsr_metacache_localfile_open(&mp, "name", c.in, &h, &ce), 0);
    t.join();
    EXPECT_EQ(h, 5);
    EXPECT_EQ(ce, 0u);
    // The payload is 55 bytes and the mode is its last word, at bytes 51-54.
    ASSERT_EQ(agent.request.size(), 20u + 55u);
    std::uint32_t mode;
    std::memcpy(&mode, agent.request.data() + 20 + 51, 4);
    EXPECT_EQ(mode, c.out) << c.in;
  }
}

TEST_F(RequestsTest, FsmanageOpenSendsSerialAttributeAndFailureWord) {
  std::memcpy(fake().serial, "QRS", 3);
  // Three letters and 29 blanks fill the 32-byte serial; the request must carry zeros in place of
  // the blanks.
  std::memset(fake().serial + 3, ' ', 29);
  // Each byte holds its own index, so a copied byte tells which position it came from.
  for (int i = 0; i < 140; ++i) fake().attr1500[i] = static_cast<std::uint8_t>(i);
  // The second pass makes the attribute read fail with 5. The open still succeeds, and the failure
  // travels to the agent as a flag in the request.
  for (int attr_fails = 0; attr_fails < 2; ++attr_fails) {
    fake().attr1500_err = attr_fails ? 5 : 0;
    ScriptedAgent agent([](const std::vector<std::uint8_t>&, int*) {
      auto v = words({0, 0x12345678, 0xABCDEF00, 1, 0});
      return v;
    });
    kel_test::Thread t([&] { agent.serve_one(); });
    std::uint32_t coherent = 0, created = 9;
    ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
    t.join();
    // The 168 bytes are the serial (32), the kind word (4), the attribute part (128) and the
    // failure word (4), which puts the last at 164.
    ASSERT_EQ(agent.request.size(), 20u + 168u);
    const std::uint8_t* p = agent.request.data() + 20;
    EXPECT_EQ(std::memcmp(p, "QRS\0\0\0", 6), 0);
    std::uint32_t kind, failed;
    std::memcpy(&kind, p + 32, 4);
    std::memcpy(&failed, p + 164, 4);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(failed, static_cast<std::uint32_t>(attr_fails));
    if (!attr_fails) {
      EXPECT_EQ(p[36], 9);  // bytes 9-136 of the attribute
    }
    // The handle keeps the low 32 bits of the answer's 64-bit handle.
    EXPECT_EQ(mp.fsmanage_handle, 0x12345678);
    EXPECT_EQ(coherent, 1u);
    EXPECT_EQ(created, 0u);
  }
}

// No agent is started here: the error returns before anything is queued, so there is no request to
// answer.
TEST_F(RequestsTest, SerialReadFailureSendsNothing) {
  fake().serial_err = 19;
  std::uint32_t c = 0, d = 0;
  EXPECT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &c, &d), 19);
  EXPECT_TRUE(mp.metacachedev->req_queue.empty());
}

}  // namespace
