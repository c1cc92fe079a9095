// The cache agent thread serving real cache files, driven through the
// engine's metacache requests.
#include "support/threads.h"
#include "kelagent/fscache_agent.h"
#include "support/settles.h"
#include "kelagent/mdc_channel.h"
#include "kelagent/metacache.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "support_alloc.h"
#include "support_interface.h"
#include "support_neighbours.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace fs = boost::filesystem;

namespace {

// Drives the cache agent from the engine's side and checks both the returned codes and the files
// left on disk. The fixture starts an agent on a temporary directory, waits until it has answered
// one request, and stops it before that directory is removed. Requests travel over one
// process-wide channel, and the fake drive, the fake log and the handle map are shared in the same
// way, so the order of setup and shutdown matters. Tests after the fixture-based ones run a
// handler on their own thread, or call helpers that must fail before any agent is needed.
std::uint32_t get32(const std::uint8_t* p) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }

// Fills bytes 9-136 of an attribute 1500h image with a record whose CRC is
// right (bytes 126-127 of the record, high byte first).
void make_attr1500(std::uint8_t* attr, std::uint8_t seed) {
  // Bytes 0-8 and 137-139 lie outside the record and stay zero.
  std::memset(attr, 0, 140);
  std::uint8_t* rec = attr + 9;
  // With seed 1 the record runs 1, 2, 3 up to 126, so each position holds a different value and a
  // shifted copy would show.
  for (int i = 0; i < 126; ++i) rec[i] = static_cast<std::uint8_t>(seed + i);
  // The CRC covers only the 126 bytes before it. A CRC of 0x1234 would be stored as 0x12 then
  // 0x34.
  const std::uint16_t crc = kelagent::fscache_crc16(rec, 126);
  rec[126] = static_cast<std::uint8_t>(crc >> 8);
  rec[127] = static_cast<std::uint8_t>(crc & 0xFF);
}

// A file that cannot be opened gives an empty vector rather than an error, so check the size
// before indexing into the result.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p.string(), std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copying bytewise lets a value sit at an unaligned place, such as the 64-bit offset at byte 4 of
// a read request.
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// Sends one request with this payload and waits for its answer.
mdc_ans_t* exchange_raw(mdc_channel* ch, std::uint32_t req_id, const std::vector<std::uint8_t>& payload) {
  // The helper returns a value, so it can only use EXPECT, not ASSERT: after a failure it may
  // return null and the caller has to check. A returned answer belongs to the caller, who frees it
  // with mdcudfsr_metacache_free_ans.
  mdc_req_t* r = mdcudfsr_metacache_alloc_req(ch, static_cast<std::int32_t>(payload.size()));
  r->hdr.req_id = req_id;
  if (!payload.empty()) std::memcpy(r->payload(), payload.data(), payload.size());
  // Taken before the send, because a successful send hands the request to the channel and the
  // agent may finish with it at once.
  const auto seq = static_cast<std::int32_t>(r->hdr.seq_id);
  EXPECT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  mdc_ans_t* a = nullptr;
  EXPECT_EQ(mdcudfsr_metacache_wait_ans(ch, seq, &a), 0);
  return a;
}

using kel_test::settles;

// Counts lines, not occurrences: a line that holds the text twice adds one.
int count_lines(const std::string& text) {
  int n = 0;
  for (const auto& l : fake_log_lines())
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// Gives each test a running agent on its own directory, and a mount whose channel that agent has
// opened.
class AgentTest : public ::testing::Test {
 protected:
  // The configuration, the serial and the attribute are set before start_agent, since from then on
  // another thread may be reading them.
  void SetUp() override {
    fake().reset();
    fake_log_clear();
    // A random name keeps the files of one test, or of a parallel run, away from another's.
    root = fs::temp_directory_path() / fs::unique_path("kelagent-%%%%-%%%%");
    fs::create_directories(root);
    base = root / "KELFS";
    // limit_blocks is read here, so a derived fixture has to change it before calling this SetUp.
    fake_config_set(base.string(), limit_blocks);
    // The serial fills its 32 bytes with trailing spaces and has no terminator, so the trimming
    // has work to do. Cache files are named after the trimmed form.
    std::memcpy(fake().serial, "ABC                             ", 32);
    make_attr1500(fake().attr1500, 1);
    start_agent();
  }

  // Allocates the channel first and then starts the agent, so the agent's open finds a mount to
  // attach to. The ASSERTs leave only this function when they fail; stop_agent copes with a
  // channel that was never allocated or never opened.
  void start_agent() {
    mdcudfsr_metacache_init();
    mp.metacachedev = mdcudfsr_metacache_alloc(&mp);
    ASSERT_NE(mp.metacachedev, nullptr);
    mp.logical_block_size = 2048;
    // The strings are stored in the fixture and argv_ptrs points into them. Both outlive this
    // function, so the pointers stay valid while the agent thread runs. Do not add strings once
    // the pointers are taken: the vector could move them.
    argv_store = {"KelDriver", "/dev/sd1A", root.string()};
    for (auto& a : argv_store) argv_ptrs.push_back(a.data());
    // The closing null follows the argv convention and is not counted in the 3 passed below.
    argv_ptrs.push_back(nullptr);
    // Zero means that the thread was not started.
    ASSERT_NE(FsCacheAgent_main_func(3, argv_ptrs.data()), 0u);
    // The result is ignored here because the next line reports a timeout as a wrong flag value.
    settles([&] { return mp.cache_agent_opened != 0; });
    ASSERT_EQ(mp.cache_agent_opened, 1);
    // The agent prepares its directories after opening the channel; the
    // first answer comes only after that.
    std::uint32_t cache_err = 0;
    // No file has this name, and deleting an absent file succeeds, so the request changes nothing
    // on disk.
    ASSERT_EQ(mdcudfsr_metacache_file_delete(&mp, "none", &cache_err), 0);
  }

  // The agent has to end first: it could otherwise still hold or create files in the tree being
  // removed.
  void TearDown() override {
    stop_agent();
    fs::remove_all(root);
  }

  // Does nothing when there is no channel, so it may be called after a failed start or a second
  // time.
  void stop_agent() {
    if (!mp.metacachedev) return;
    // An agent that never opened the channel has nothing to close, and waiting for its close or
    // its last log line would make no sense.
    if (mdcudfsr_metacache_is_opened(mp.metacachedev)) {
      // Marking comes first: from then on the channel refuses ordinary requests, so none can slip
      // in during the shutdown. It fails with 16 while a request is still queued.
      ASSERT_EQ(mdcudfsr_metacache_mark_will_free(mp.metacachedev), 0);
      ASSERT_EQ(mdcudfsr_metacache_unmount(&mp), 0);
      EXPECT_EQ(mdcudfsr_metacache_wait_close(mp.metacachedev, 5000), 0);
      // The thread logs its end after closing the channel; no test ends
      // while it still writes to the log.
      EXPECT_TRUE(settles([] { return fake_log_contains("handler22.Start return "); }));
    }
    // Freed only after the close, because a channel with an agent still attached cannot be
    // allocated for the next mount.
    mdcudfsr_metacache_free(mp.metacachedev);
    mp.metacachedev = nullptr;
  }

  // The default is the trimmed form of the serial that SetUp gives the drive.
  fs::path fsmanage_file(const char* serial = "ABC") { return base / "Caches" / "FsCache" / serial; }

  // Counted in blocks of 64 KiB: 0x20000 blocks are 8 GiB, far above what the tests write unless a
  // fixture lowers it.
  std::uint32_t limit_blocks = 0x20000;
  fs::path root, base;
  mdcudfsr_mount mp;
  // Owns the characters that argv_ptrs points to.
  std::vector<std::string> argv_store;
  std::vector<char*> argv_ptrs;
};

// No request is needed here: start_agent has already waited for an answer, which comes after the
// directories are made.
TEST_F(AgentTest, MountPreparesTheCacheDirectories) {
  EXPECT_TRUE(fs::is_directory(base / "Caches" / "LocalCache"));
  EXPECT_TRUE(fs::is_directory(base / "Caches" / "EFECache"));
  EXPECT_FALSE(fs::exists(base / "Caches" / "FsCache"));  // made at the first open
}

// Follows one cache file from its first open, through the adjustment that fills it, to a second
// open that accepts it.
TEST_F(AgentTest, NewMediumIsCreatedThenCoherentAfterTheMountAdjustment) {
  // Starting at 9 tells a result that was written from one that was left alone, since the real
  // results are 0 or 1.
  std::uint32_t coherent = 9, created = 9;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  EXPECT_EQ(coherent, 0u);
  EXPECT_EQ(created, 1u);
  EXPECT_GE(mp.fsmanage_handle, 1);
  // Comparing four bytes includes the NUL after the three letters.
  EXPECT_TRUE(fs::exists(fsmanage_file()));
  // The serial was trimmed: three letters then NULs.
  EXPECT_EQ(std::memcmp(mp.medium_serial, "ABC", 4), 0);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(mp.medium_serial[i], '\0');

  // The open left the file without valid contents. This step gives it the medium's record at the
  // start and the marker 2 at 0x8000, which the next open checks.
  ASSERT_EQ(mdcudfsr_metacache_ajust_for_mount(&mp, nullptr, false, true), 0);
  const auto img = read_file(fsmanage_file());
  ASSERT_EQ(img.size(), 0x10000u);
  // The file holds the record without the 9 bytes that precede it in the attribute; the 128 bytes
  // include the CRC.
  EXPECT_EQ(std::memcmp(img.data(), fake().attr1500 + 9, 128), 0);
  EXPECT_EQ(img[0x8000], 2);
  // Closed so that the next open has to judge the file by its contents on disk.
  ASSERT_EQ(mdcudfsr_metacache_file_close(&mp, mp.fsmanage_handle), 0);

  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  EXPECT_EQ(coherent, 1u);
  EXPECT_EQ(created, 0u);
  // A coherent file is kept as it is; a recreated one would be empty.
  EXPECT_EQ(read_file(fsmanage_file()).size(), 0x10000u);
}

// Each round builds a good cache, spoils one thing while the file is closed, and expects the next
// open to replace the file.
TEST_F(AgentTest, DamagedCacheIsRecreated) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    bool attr_fails;
  };
  const Case cases[] = {
      {"bad CRC", [](std::vector<std::uint8_t>& img) { img[127] ^= 0xFF; }, false},
      {"marker not 2", [](std::vector<std::uint8_t>& img) { img[0x8000] = 3; }, false},
      {"record differs from the medium", [](std::vector<std::uint8_t>& img) {
         // The first changed byte goes from 11 to 10. The CRC is then computed anew, so the record
         // is valid in itself and only the comparison with the medium's record can reject it.
         img[10] ^= 1;
         const std::uint16_t crc = kelagent::fscache_crc16(img.data(), 126);
         img[126] = static_cast<std::uint8_t>(crc >> 8);
         img[127] = static_cast<std::uint8_t>(crc);
       }, false},
      {"short file", [](std::vector<std::uint8_t>& img) { img.resize(0x8000); }, false},
      {"attribute unreadable", [](std::vector<std::uint8_t>&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The good cache is built with a readable attribute, whatever the round before had set.
    fake().attr1500_err = 0;
    std::uint32_t coherent = 0, created = 0;
    // From the second round on, this open finds the empty file of the round before, and the
    // adjustment fills it again.
    ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
    ASSERT_EQ(mdcudfsr_metacache_ajust_for_mount(&mp, nullptr, false, true), 0);
    ASSERT_EQ(mdcudfsr_metacache_file_close(&mp, mp.fsmanage_handle), 0);
    auto img = read_file(fsmanage_file());
    c.damage(img);
    {
      // The inner block closes the stream, so the damaged bytes are in the file before the agent
      // opens it.
      std::ofstream out(fsmanage_file().string(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
    }
    // In the last case the file itself is intact: without the medium's record to compare with, it
    // still may not be taken as coherent.
    fake().attr1500_err = c.attr_fails ? 5 : 0;
    ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
    EXPECT_EQ(coherent, 0u);
    EXPECT_EQ(created, 1u);
    EXPECT_EQ(fs::file_size(fsmanage_file()), 0u);  // a new, empty file
    ASSERT_EQ(mdcudfsr_metacache_file_close(&mp, mp.fsmanage_handle), 0);
  }
}

// The 1000 files and the new one make 1001, so one has to go. F0000 is first in path order among
// the old files and F0001 survives, which shows that the walk stops after one.
TEST_F(AgentTest, CountLimitDeletesTheFirstFileInPathOrder) {
  const fs::path dir = base / "Caches" / "FsCache";
  // The test makes the directory itself, because the agent would create it only at the first open.
  fs::create_directories(dir);
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "F%04d", i);
    // One byte each keeps the total far below the size limit, so only the count can cause a
    // deletion.
    std::ofstream(((dir / name).string())).put('x');
  }
  std::uint32_t coherent = 0, created = 0;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  EXPECT_FALSE(fs::exists(dir / "F0000"));
  EXPECT_TRUE(fs::exists(dir / "F0001"));
  EXPECT_TRUE(fs::exists(fsmanage_file()));
}

// Lowers the size limit so that a few small files exceed it.
class AgentSmallLimitTest : public AgentTest {
 protected:
  // The limit is changed before the base SetUp, which passes it to the configuration and starts
  // the agent.
  void SetUp() override {
    limit_blocks = 1;  // 64 KiB
    AgentTest::SetUp();
  }
};

// The target alone is 128 KiB against a limit of 64 KiB, so deleting the other file cannot bring
// the total under it. The open then fails with 28 (ENOSPC) instead of giving up the target.
TEST_F(AgentSmallLimitTest, SizeLimitNeverDeletesTheTargetAndFailsWith28) {
  const fs::path dir = base / "Caches" / "FsCache";
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the whole size is on disk before
  // the request.
  std::ofstream(fsmanage_file().string()) << std::string(0x20000, 'a');
  std::ofstream((dir / "AAA").string()) << "small";
  std::uint32_t coherent = 0, created = 0;
  EXPECT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 28);
  EXPECT_FALSE(fs::exists(dir / "AAA"));    // the others go first
  EXPECT_TRUE(fs::exists(fsmanage_file()));  // the target stays
  // A failed open leaves -1 in the mount, so later calls cannot use an old handle.
  EXPECT_EQ(mp.fsmanage_handle, -1);
  EXPECT_TRUE(fake_log_contains("Cache Directory is max size Over."));
}

// B and C take 40 KiB each, 80 KiB together. The fifo goes first and must not change that total;
// deleting B then brings it to 40 KiB, within the limit, and C stays. A total disturbed by the
// fifo's missing size could stop the walk too early or too late.
TEST_F(AgentSmallLimitTest, AnEntryWithoutASizeLeavesTheLimitWalksTotalAlone) {
  const fs::path dir = base / "Caches" / "FsCache";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "A000").string().c_str(), 0600), 0);  // listed, no file size
  for (const char* name : {"B", "C"}) std::ofstream((dir / name).string()) << std::string(0xA000, 'b');
  std::uint32_t coherent = 0, created = 0;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  EXPECT_FALSE(fs::exists(dir / "A000"));
  EXPECT_FALSE(fs::exists(dir / "B"));  // 80 KiB was still over the 64 KiB limit
  EXPECT_TRUE(fs::exists(dir / "C"));
  EXPECT_TRUE(fs::exists(fsmanage_file()));
}

// Takes one file through open, write, read, truncate, close and delete, and looks at the disk from
// outside where the answers alone would not prove the effect.
TEST_F(AgentTest, LocalCacheFileLifeCycle) {
  std::int32_t h = -1;
  std::uint32_t cache_err = 9;
  ASSERT_EQ(mdcudfsr_metacache_localfile_open(&mp, "20261209211500123", 3, &h, &cache_err), 0);
  EXPECT_EQ(cache_err, 0u);
  // Handles start above zero, so neither 0 nor -1 can be mistaken for an open file.
  ASSERT_GT(h, 0);
  const char data[] = "0123456789";
  std::uint32_t n = 0;
  // Writing 10 bytes at offset 5 makes the file 15 bytes long. The array's closing NUL is not
  // sent.
  ASSERT_EQ(mdcudfsr_metacache_file_write(&mp, h, 5, 10, data, &n, &cache_err), 0);
  EXPECT_EQ(n, 10u);
  char back[32] = {};
  // Asks for 32 bytes and gets the 15 there are: a short read is a success, and the count tells
  // how much of the buffer is valid.
  ASSERT_EQ(mdcudfsr_metacache_file_read(&mp, h, 0, 32, back, &n, &cache_err), 0);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(std::memcmp(back + 5, data, 10), 0);
  // The gap before the first written byte reads as zeros.
  EXPECT_EQ(back[0], '\0');
  ASSERT_EQ(mdcudfsr_metacache_file_truncate(&mp, h, 8, &cache_err), 0);
  // The size is seen while the handle is still open, so the truncation does not wait for the
  // close.
  EXPECT_EQ(fs::file_size(base / "Caches" / "LocalCache" / "20261209211500123"), 8u);
  ASSERT_EQ(mdcudfsr_metacache_file_close(&mp, h), 0);
  ASSERT_EQ(mdcudfsr_metacache_file_delete(&mp, "20261209211500123", &cache_err), 0);
  EXPECT_FALSE(fs::exists(base / "Caches" / "LocalCache" / "20261209211500123"));
  // Deleting what is not there succeeds.
  EXPECT_EQ(mdcudfsr_metacache_file_delete(&mp, "20261209211500123", &cache_err), 0);
  EXPECT_EQ(cache_err, 0u);
}

// Names are relative to LocalCache. A plain name is accepted, and so is one in the sibling
// EFECache; an empty name, an absolute path, a backslash, other parent steps and a directory
// without a file name are refused.
TEST_F(AgentTest, RequestNamesCannotLeaveTheirDirectory) {
  struct Case { const char* name; bool ok; } cases[] = {
      {"../EFECache/0000002a", true}, {"plain", true},   {"", false},
      {"../escape", false},           {"/etc/x", false}, {"a/../../b", false},
      {"..", false},                  {"a\\b", false},   {"../EFECache/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t h = -1;
    std::uint32_t cache_err = 9;
    const int r = mdcudfsr_metacache_localfile_open(&mp, c.name, 3, &h, &cache_err);
    if (c.ok) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(cache_err, 0u);
      EXPECT_EQ(mdcudfsr_metacache_file_close(&mp, h), 0);
    } else {
      // Refused as an invalid argument (EINVAL) without a handle, so there is nothing to close.
      EXPECT_EQ(r, 22);
    }
  }
  // The accepted sibling name really lands in EFECache. The second path is where "../escape" would
  // have ended up from LocalCache.
  EXPECT_TRUE(fs::exists(base / "Caches" / "EFECache" / "0000002a"));
  EXPECT_FALSE(fs::exists(base / "Caches" / "escape"));
}

// A name of this form is accepted by the local-file open, so the refusal here comes from the kind
// of request and not from the name.
TEST_F(AgentTest, EfeOpenIsRefused) {
  std::int32_t h = 0;
  std::uint32_t cache_err = 0;
  EXPECT_EQ(mdcudfsr_metacache_efefile_open(&mp, "../EFECache/00000001", 1, &h, &cache_err), 22);
}

// -1 is what a failed open leaves behind, and 4242 is a number that this test never received from
// an open. Only failure is required, not a particular code.
TEST_F(AgentTest, InvalidHandleAndDeadHandleFailWithoutTouchingFiles) {
  char buf[8];
  std::uint32_t n = 0, cache_err = 0;
  EXPECT_NE(mdcudfsr_metacache_file_read(&mp, -1, 0, 8, buf, &n, &cache_err), 0);
  EXPECT_NE(mdcudfsr_metacache_file_write(&mp, -1, 0, 8, buf, &n, &cache_err), 0);
  EXPECT_NE(mdcudfsr_metacache_file_truncate(&mp, -1, 0, &cache_err), 0);
  EXPECT_NE(mdcudfsr_metacache_file_read(&mp, 4242, 0, 8, buf, &n, &cache_err), 0);
}

// One byte more than 8 MiB takes two requests, of 0x800000 bytes and 1 byte. The file has to come
// out as if it were one write.
TEST_F(AgentTest, WritesGoInPiecesOfEightMebibytes) {
  std::int32_t h = -1;
  std::uint32_t cache_err = 0, n = 0;
  ASSERT_EQ(mdcudfsr_metacache_localfile_open(&mp, "big", 3, &h, &cache_err), 0);
  // Cleared after the open so that the counts below cover only the writes.
  fake_log_clear();
  // A length of zero succeeds without sending a request, so the null data pointer is never used.
  ASSERT_EQ(mdcudfsr_metacache_file_write(&mp, h, 0, 0, nullptr, &n, &cache_err), 0);
  // The space after the number keeps a longer number starting with 21 from matching.
  EXPECT_EQ(count_lines("Requested reqid=21 "), 0);
  std::vector<std::uint8_t> data(0x800001);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The non-zero start shows that the second piece continues at 0x1000 + 0x800000 and not at the
  // piece length alone.
  ASSERT_EQ(mdcudfsr_metacache_file_write(&mp, h, 0x1000, static_cast<std::uint32_t>(data.size()), data.data(), &n,
                                          &cache_err), 0);
  // The count is the sum over both pieces, not that of the last one.
  EXPECT_EQ(n, 0x800001u);
  EXPECT_EQ(count_lines("Requested reqid=21 "), 2);
  ASSERT_EQ(mdcudfsr_metacache_file_close(&mp, h), 0);
  const auto img = read_file(base / "Caches" / "LocalCache" / "big");
  ASSERT_EQ(img.size(), 0x1000u + data.size());
  EXPECT_EQ(std::memcmp(img.data() + 0x1000, data.data(), data.size()), 0);
}

// Sends raw requests so that lengths above one piece reach the agent undivided. The answer holds
// an error word, a count and then the bytes read.
TEST_F(AgentTest, ReadAnswerIsBoundedByThePieceAndByTheFile) {
  std::int32_t h = -1;
  std::uint32_t cache_err = 0, n = 0;
  ASSERT_EQ(mdcudfsr_metacache_localfile_open(&mp, "rd", 3, &h, &cache_err), 0);
  const char data[] = "0123456789ABCDE";
  ASSERT_EQ(mdcudfsr_metacache_file_write(&mp, h, 0, 15, data, &n, &cache_err), 0);
  // From offset 5 of the 15-byte file 10 bytes remain, however many are asked for. The length
  // 0xFFFFFFF8 plus the 8 bytes before the data wraps to 0 in 32 bits, so the length has to be
  // checked before the answer size is computed.
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::uint32_t length;
    std::int32_t error;
    std::uint32_t cache_err, got;
  } cases[] = {
      {"whole file", 0, 15, 0, 0, 15},
      {"a whole piece asked of a small file", 5, 0x800000, 0, 0, 10},
      {"past the end", 100, 64, 0, 0, 0},
      {"above the piece", 0, 0x800001, 22, 1, 0},
      {"8 + length wraps in 32 bits", 0, 0xFFFFFFF8u, 22, 1, 0},
      {"largest length", 0, 0xFFFFFFFFu, 22, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The 16 bytes hold the handle at 0, the offset at 4 and the length at 12.
    std::vector<std::uint8_t> p(16);
    put32(p.data(), static_cast<std::uint32_t>(h));
    put64(p.data() + 4, c.offset);
    put32(p.data() + 12, c.length);
    mdc_ans_t* a = exchange_raw(mp.metacachedev, MDC_REQ_FILE_READ, p);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->hdr.error, c.error);
    // The payload shrinks to what was read, and a refused request still carries the two leading
    // words.
    EXPECT_EQ(a->hdr.payload_size, 8 + c.got);
    EXPECT_EQ(get32(a->payload()), c.cache_err);
    EXPECT_EQ(get32(a->payload() + 4), c.got);
    // The start is capped at 15 because substr throws when it begins beyond the end; offset 100
    // then compares two empty strings.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->payload()) + 8, c.got), std::string(data).substr(std::min<std::uint64_t>(c.offset, 15), c.got));
    mdcudfsr_metacache_free_ans(mp.metacachedev, a);
  }
  EXPECT_EQ(mdcudfsr_metacache_file_close(&mp, h), 0);
}

// The answer has to be allocated before the file is opened. In the other order a failed allocation
// would leave an open handle that no one was told about.
TEST_F(AgentTest, NoFileIsOpenedWhenItsAnswerCannotBeAllocated) {
  // Used directly on the test's thread, without Start, so Serve can be called and made to fail
  // without the channel.
  CVFAMHandler22 handler;
  ASSERT_EQ(handler.OnMount(), 0);
  struct Case {
    const char* what;
    std::uint32_t payload, answer;
    CVFAMObject22::DispatchEntry entry;
    fs::path file;
  } cases[] = {
      {"local cache", 55, 12, &CVFAMObject22::DispatchOpenLocalMetaCache, base / "Caches" / "LocalCache" / "LEAK"},
      {"fs management cache", 168, 20, &CVFAMObject22::DispatchOpenFsManageCache, fsmanage_file("LEAK")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> req(sizeof(mdc_req_header_t) + c.payload, 0);
    // The payload size sits at byte 8 of the request header, after the sequence number and the
    // request number.
    put32(req.data() + 8, c.payload);
    // The name comes first in both payloads, and the zeros after it end the string.
    std::memcpy(req.data() + sizeof(mdc_req_header_t), "LEAK", 4);
    // The handle map is shared by the whole process, so the test compares it with its size before
    // the call and not with zero.
    const std::size_t handles = kelagent::FsCacheHandleMap_size();
    std::vector<std::uint8_t> answer;
    // Only an allocation of this exact size fails: the 24-byte header plus 12 gives 36, plus 20
    // gives 44. It is armed last so that the test's own allocations are not hit.
    fail_next_allocation_of(sizeof(mdc_ans_header_t) + c.answer);
    EXPECT_EQ(handler.Serve(c.entry, req.data(), &answer), 12);
    // Disarmed at once, so a failure that was not used up cannot strike elsewhere.
    fail_next_allocation_of(0);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(kelagent::FsCacheHandleMap_size(), handles);
    EXPECT_FALSE(fs::exists(c.file));
  }
}

// A handler that fails by throwing, as a file-system call without an error
// code does.
class ThrowingHandler : public CVFAMHandler22 {
 public:
  // The error code inside the exception is EACCES, 13. It reaches the log, while the requester
  // gets the general 5.
  int OnDeleteMetaCache(const char*, std::uint32_t*) override {
    throw fs::filesystem_error("is_directory", fs::path("x"),
                               boost::system::error_code(EACCES, boost::system::generic_category()));
  }
};

// Builds its own agent because the fixture's start function takes no handler. Two failing deletes
// show that the first exception did not end the thread, and the open after them shows that other
// requests still work.
TEST(AgentServe, AHandlerThatThrowsFailsOneRequestAndTheAgentGoesOn) {
  fake_log_clear();
  const fs::path root = fs::temp_directory_path() / fs::unique_path("kelagent-%%%%-%%%%");
  fake_config_set((root / "KELFS").string(), 0x20000);
  mdcudfsr_metacache_init();
  mdcudfsr_mount mp;
  mp.metacachedev = mdcudfsr_metacache_alloc(&mp);
  ASSERT_NE(mp.metacachedev, nullptr);
  std::vector<std::string> args = {"KelDriver", "/dev/sd1A", root.string()};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  // The handler, the arguments and the result are declared before the thread, so they still exist
  // while it is joined on an early return.
  ThrowingHandler handler;
  // Stays -1 until Start returns.
  std::atomic<int> started{-1};
  kel_test::Thread agent([&] { started = handler.Start(3, argv); });
  // Should it never open the channel, the agent's thread is joined on the
  // way out, within the tests' bound.
  ASSERT_TRUE(settles([&] { return mp.cache_agent_opened == 1; })) << "the agent never opened the channel";
  std::uint32_t cache_err = 0;
  for (int round = 0; round < 2; ++round) EXPECT_EQ(mdcudfsr_metacache_file_delete(&mp, "x", &cache_err), 5);
  EXPECT_TRUE(fake_log_contains("agent: catch exception filesystem_error=13"));
  std::int32_t h = -1;
  EXPECT_EQ(mdcudfsr_metacache_localfile_open(&mp, "after", 3, &h, &cache_err), 0);  // still served
  EXPECT_EQ(mdcudfsr_metacache_file_close(&mp, h), 0);
  // Same order as in the fixture, except that the join takes the place of waiting for the last log
  // line. The channel is freed once the thread is gone.
  ASSERT_EQ(mdcudfsr_metacache_mark_will_free(mp.metacachedev), 0);
  ASSERT_EQ(mdcudfsr_metacache_unmount(&mp), 0);
  agent.join();
  EXPECT_EQ(started.load(), 0);
  mdcudfsr_metacache_free(mp.metacachedev);
  fs::remove_all(root);
}

// A number that no handler serves still gets an answer, with its own number echoed; without one
// the sender would be left waiting.
TEST_F(AgentTest, UnknownRequestIsAnsweredWith22) {
  mdc_channel* ch = mp.metacachedev;
  mdc_req_t* r = mdcudfsr_metacache_alloc_req(ch, 4);
  r->hdr.req_id = 28;
  const auto seq = static_cast<std::int32_t>(r->hdr.seq_id);
  ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  mdc_ans_t* a = nullptr;
  ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, seq, &a), 0);
  EXPECT_EQ(a->hdr.error, 22);
  EXPECT_EQ(a->hdr.req_id, 28u);
  mdcudfsr_metacache_free_ans(ch, a);
}

// The size is checked before the fields are read; four bytes would hold the handle but neither
// offset nor length.
TEST_F(AgentTest, RequestWithTooShortPayloadIsRefused) {
  mdc_channel* ch = mp.metacachedev;
  mdc_req_t* r = mdcudfsr_metacache_alloc_req(ch, 4);  // a read needs 16 bytes
  r->hdr.req_id = MDC_REQ_FILE_READ;
  const auto seq = static_cast<std::int32_t>(r->hdr.seq_id);
  ASSERT_EQ(mdcudfsr_metacache_send_req(ch, r, nullptr), 0);
  mdc_ans_t* a = nullptr;
  ASSERT_EQ(mdcudfsr_metacache_wait_ans(ch, seq, &a), 0);
  EXPECT_EQ(a->hdr.error, 22);
  mdcudfsr_metacache_free_ans(ch, a);
}

// Records start at 0x60000, each with a name of up to 8 bytes, a length word and the data. Disc
// records take 12 + 40 = 52 bytes and track records 12 + 60 = 72, so they begin at 0, 52, 104, 156
// and 228, and the last one at 300.
TEST_F(AgentTest, WriteOnceMediaInformationRoundTrip) {
  std::uint32_t coherent = 0, created = 0;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  ASSERT_EQ(mdcudfsr_metacache_write_mediainfo(&mp, nullptr), 0);
  const auto img = read_file(fsmanage_file());
  ASSERT_EQ(img.size(), 0x100000u);
  const std::uint8_t* p = img.data() + 0x60000;
  EXPECT_STREQ(reinterpret_cast<const char*>(p), "RDI_0");
  EXPECT_EQ(get32(p + 8), 40u);
  EXPECT_EQ(get32(p + 12), 0u);       // type word
  // The last word of a record tells its source: 0 when it came from the drive, 1 when it is handed
  // back from the cache.
  EXPECT_EQ(get32(p + 12 + 36), 0u);  // read from the drive
  EXPECT_EQ(p[12 + 4], fake().disc_info[0][4]);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 104), "RDI_2");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 156), "RTI_0");
  // Track numbers start at 1 while disc types start at 0, so RTI_0 holds track 1.
  EXPECT_EQ(get32(p + 156 + 12), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 228), "RTI_1");
  EXPECT_STREQ(reinterpret_cast<const char*>(p + 300), "ORD");
  EXPECT_EQ(get32(p + 308), 2u);
  EXPECT_EQ(p[312], 0x12);
  EXPECT_EQ(p[313], 0x34);
  // The record holds two bytes; what follows is still zero.
  EXPECT_EQ(p[314], 0);

  // Goes the other way: the cached records are checked and passed back to the drive layer.
  ASSERT_EQ(mdcudfsr_metacache_read_mediainfo(&mp, nullptr), 0);
  ASSERT_EQ(fake().disc_back.size(), 3u);
  ASSERT_EQ(fake().track_back.size(), 2u);
  ASSERT_EQ(fake().opc_back.size(), 1u);
  for (std::uint32_t t = 0; t < 3; ++t) {
    EXPECT_EQ(get32(fake().disc_back[t].data()), t);
    EXPECT_EQ(get32(fake().disc_back[t].data() + 36), 1u);  // from the cache
    EXPECT_EQ(fake().disc_back[t][4], fake().disc_info[t][4]);
  }
  EXPECT_EQ(get32(fake().track_back[1].data()), 2u);
  // Track records are 60 bytes long, so their source word is at 56 rather than 36.
  EXPECT_EQ(get32(fake().track_back[1].data() + 56), 1u);
  EXPECT_EQ(fake().opc_back[0][1], 0x34);
}

// Writes three disc and two track records by hand and leaves out the last one. The check sets one
// bit per record found: five give 0x001f, and the expected 0x021f has the missing 0x200 as well.
TEST_F(AgentTest, MissingOpcRecordFailsTheCheckAndDeletesTheCache) {
  std::uint32_t coherent = 0, created = 0;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  std::uint8_t rec[72];
  std::uint32_t w = 0, pos = 0;
  // The position runs on from this loop into the next, so the first track record lands at 3 * 52 =
  // 156.
  for (std::uint32_t t = 0; t < 3; ++t, pos += 52) ASSERT_EQ(mdcudfsr_metacache_write_discinfo(&mp, t, pos, rec, &w, nullptr), 0);
  for (std::uint32_t t = 1; t <= 2; ++t, pos += 72) ASSERT_EQ(mdcudfsr_metacache_write_trackinfo(&mp, t, pos, rec, &w, nullptr), 0);
  EXPECT_EQ(mdcudfsr_metacache_read_mediainfo(&mp, nullptr), 22);
  // A failed check closes and deletes the file, so the incomplete cache is not found by a later
  // open.
  EXPECT_EQ(mp.fsmanage_handle, -1);
  EXPECT_FALSE(fs::exists(fsmanage_file()));
  EXPECT_TRUE(fake_log_contains("chkflg=0x001f expect=0x021f"));
}

TEST_F(AgentTest, OversizedRecordLengthIsTreatedAsDamage) {
  std::uint32_t coherent = 0, created = 0;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  ASSERT_EQ(mdcudfsr_metacache_write_mediainfo(&mp, nullptr), 0);
  // A disc-information record claiming 4000 bytes would overrun the
  // drive layer's 40-byte record.
  std::uint8_t bad[4] = {0xA0, 0x0F, 0, 0};
  std::uint32_t n = 0, cache_err = 0;
  // Overwrites only the length word, which follows the 8-byte name of the first record.
  ASSERT_EQ(mdcudfsr_metacache_file_write(&mp, mp.fsmanage_handle, 0x60000 + 8, 4, bad, &n, &cache_err), 0);
  EXPECT_EQ(mdcudfsr_metacache_read_mediainfo(&mp, nullptr), 22);
  // The length is rejected before the record is handed on, so the drive layer receives nothing.
  EXPECT_TRUE(fake().disc_back.empty());
  EXPECT_FALSE(fs::exists(fsmanage_file()));
}

// Rewritable media store a single large record in the same area: 0x40000 bytes of bitmap after the
// name and the length.
TEST_F(AgentTest, RewritableMediaInformationCarriesTheDefectBitmap) {
  // Set before the write, which chooses its records by this flag.
  mp.is_rewritable = 1;
  std::uint32_t coherent = 0, created = 0;
  ASSERT_EQ(mdcudfsr_metacache_fsmanage_open(&mp, nullptr, &coherent, &created), 0);
  ASSERT_EQ(mdcudfsr_metacache_write_mediainfo(&mp, nullptr), 0);
  const auto img = read_file(fsmanage_file());
  EXPECT_STREQ(reinterpret_cast<const char*>(img.data() + 0x60000), "RDS_12");
  EXPECT_EQ(get32(img.data() + 0x60008), 0x40000u);
  ASSERT_EQ(mdcudfsr_metacache_read_mediainfo(&mp, nullptr), 0);
  ASSERT_EQ(fake().defect_back.size(), 1u);
  // The whole bitmap is compared, so a piece lost or swapped on the way would show.
  EXPECT_EQ(fake().defect_back[0], fake().defect_bitmap);
}

// The marking of the real bitmap is in real_agent_test.cpp. Here a marking
// that would fail (the real one never does) shows that a read beyond the
// bitmap asks for none.
TEST_F(AgentTest, ReadsBeyondTheReadCacheBitmapAskForNoMarking) {
  std::int32_t h = -1;
  std::uint32_t cache_err = 0, n = 0;
  ASSERT_EQ(mdcudfsr_metacache_localfile_open(&mp, "rc", 3, &h, &cache_err), 0);
  std::uint8_t bitmap[16] = {};
  mp.read_cache = 1;
  mp.read_cache_bitmap = bitmap;
  // Blocks 0 to 99 are covered, which 16 bytes can hold at one bit each.
  mp.read_cache_bitmap_blocks = 100;
  char buf[16];
  // Offset 2048 * 3 is block 3, inside the bitmap, so one marking is recorded.
  ASSERT_EQ(mdcudfsr_metacache_file_read(&mp, h, 2048 * 3, 16, buf, &n, &cache_err), 0);
  // Set only now, so that the read inside the bitmap succeeds and a marking asked for by the next
  // one would make it fail.
  fake().bitmap_result = 5;
  EXPECT_EQ(mdcudfsr_metacache_file_read(&mp, h, 2048 * 101, 16, buf, &n, &cache_err), 0);  // beyond: not marked
  ASSERT_EQ(fake().bitmap_calls.size(), 1u);
  EXPECT_EQ(fake().bitmap_calls[0].first, 2048u * 3);
  // The array lives on this function's stack while the mount lives on into TearDown, so the
  // pointer must not stay behind.
  mp.read_cache_bitmap = nullptr;
  EXPECT_EQ(mdcudfsr_metacache_file_close(&mp, h), 0);
}

// Two arguments are needed after the options, and here 2 - 1 = 1 is left. The status shows that
// the start failed before it tried to open the channel.
TEST(AgentStart, TooFewArgumentsFailWithoutTouchingTheChannel) {
  mdcudfsr_metacache_init();
  CVFAMHandler22 handler;
  std::string a0 = "KelDriver", a1 = "/dev/sd1";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  EXPECT_EQ(handler.Start(2, argv), 22);
  EXPECT_TRUE(fake_log_contains("invalid arg , optind=1, argc=2"));
  EXPECT_EQ(mdcudfsr_metacache_channel()->status, METACACHE_UNINIT);
}

// -L takes the 5 as its value and -S stands alone, so the arguments begin at index 4 and only one
// of the two is there.
TEST(AgentStart, OptionsBeforeTheArgumentsAreSkipped) {
  // With no channel allocated the open would block; a command line without
  // the cookie fails before it.
  mdcudfsr_metacache_init();
  CVFAMHandler22 handler;
  std::string a0 = "KelDriver", a1 = "-L", a2 = "5", a3 = "-S", a4 = "/dev/sd1";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  EXPECT_EQ(handler.Start(5, argv), 22);
  EXPECT_TRUE(fake_log_contains("invalid arg , optind=4, argc=5"));
}

// Covers both moments at which a stop can arrive. In either case the agent has to end with 6, and
// the channel allocated afterwards must stay unopened.
TEST(AgentStop, TheAgentOfAFailedMountEndsWithoutTakingALaterChannel) {
  // Stopped while it waits for the allocation, or before it got there.
  for (const bool blocked_first : {true, false}) {
    SCOPED_TRACE(blocked_first ? "waiting" : "not there yet");
    fake_log_clear();
    mdcudfsr_metacache_init();
    std::vector<std::string> args = {"KelDriver", "/dev/sd1A", "/tmp"};
    char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
    ASSERT_NE(FsCacheAgent_main_func(3, argv), 0u);
    if (blocked_first) {
      // A registered waiter proves that the thread is blocked in the open and not merely started.
      ASSERT_TRUE(settles([] { return mdcudfsr_metacache_open_waiters() == 1; }));
    }
    FsCacheAgent_stop_unopened();
    // Waiting for the last log line also keeps the local arguments alive until the thread has
    // finished with them.
    ASSERT_TRUE(settles([] { return fake_log_contains("handler22.Start return 6..."); }));
    // Its mount gave it up: it says so as a notice, whichever request's
    // time it ends in.
    ASSERT_TRUE(fake_log_contains("err=6"));
    for (const std::string& line : fake_log_lines()) EXPECT_EQ(line.find("{ERR_}"), std::string::npos) << line;
    mdcudfsr_mount mp;
    // If the old agent were still waiting, this allocation would wake it and it would take the
    // channel.
    mdc_channel* ch = mdcudfsr_metacache_alloc(&mp);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(mdcudfsr_metacache_open_waiters(), 0u);
    EXPECT_EQ(mdcudfsr_metacache_is_opened(ch), 0u);
    EXPECT_EQ(mp.cache_agent_opened, 0);
    mdcudfsr_metacache_free(ch);
  }
}

// Checks two helpers that work on plain buffers and need neither agent nor channel.
TEST(MetacacheHelpers, SerialTrimAndCoherencyCounter) {
  char serial[32];
  std::memcpy(serial, "XYZ", 3);
  // Fills the rest of the 32 bytes, so there is no terminator until the trimming has put one in
  // place of the spaces.
  std::memset(serial + 3, ' ', 29);
  mdcudfsr_metacache_trim_serial(serial);
  EXPECT_STREQ(serial, "XYZ");
  char blank[32] = {};
  blank[5] = ' ';
  mdcudfsr_metacache_trim_serial(blank);  // first byte NUL: left alone
  EXPECT_EQ(blank[5], ' ');

  std::uint8_t rec[480] = {};
  // The counter is stored low byte first: 0x00FFFF plus one is 0x010000, so the carry has to pass
  // through two bytes.
  rec[361] = 0xFF;
  rec[362] = 0xFF;
  rec[363] = 0x00;
  mdcudfsr_metacache_bump_coherency(rec);
  EXPECT_EQ(rec[361], 0);
  EXPECT_EQ(rec[362], 0);
  EXPECT_EQ(rec[363], 1);
}

// The update reads the mount's copy of the cartridge memory, which the real
// routine never fails to give: that failure is the stand-in's
// (real_agent_test.cpp has the update on the real routines).
TEST(MetacacheCoherency, AFailedRecordReadWritesNothing) {
  fake().reset();
  mdcudfsr_mount mp;
  fake().read_attr_err = 5;
  EXPECT_EQ(mdcudfsr_metacache_update_coherent(&mp, nullptr), 5);
  // A counter raised on a record that was never read would be meaningless, so nothing is written
  // back.
  EXPECT_EQ(fake().write_attr_calls, 0);
}

// With no channel, a call that got as far as a request would return 12. A result of 22 therefore
// shows that the arguments were checked first.
TEST(MetacacheArguments, BadArgumentsFailWithoutARequest) {
  fake().reset();
  mdcudfsr_mount mp;  // no channel: any request would fail with 12
  std::uint8_t rec[72];
  std::uint32_t w = 0;
  // Valid track numbers are 1 and 2 and valid disc types 0 to 2, so the test tries the values just
  // outside.
  EXPECT_EQ(mdcudfsr_metacache_write_trackinfo(&mp, 0, 0, rec, &w, nullptr), 22);
  EXPECT_EQ(mdcudfsr_metacache_write_trackinfo(&mp, 3, 0, rec, &w, nullptr), 22);
  EXPECT_EQ(mdcudfsr_metacache_write_discinfo(&mp, 3, 0, rec, &w, nullptr), 22);
  EXPECT_EQ(mdcudfsr_metacache_write_discinfo(&mp, 0, 0, nullptr, &w, nullptr), 22);
  EXPECT_EQ(mdcudfsr_metacache_file_close(nullptr, 1), 22);
  EXPECT_TRUE(fake().ioctl_codes.empty());
  std::uint32_t ce = 0;
  // The counterpart: with good arguments the missing channel is what fails.
  EXPECT_EQ(mdcudfsr_metacache_file_delete(&mp, "x", &ce), 12);
}

}  // namespace
