// The file entry and the real file writer over the scripted operation
// table, in the order the request handlers call them.
#include "support/settles.h"
#include "support/threads.h"
#include "AnnulusFileIO/Buffers.h"
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "AnnulusFileIO/support/running_interface.h"
#include "LumoQVE/PackedSession.h"
#include "LumoQVE/UserDataFileIO.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using LumoQVE::FileWriterBase;
using LumoQVE::RealFileWriter;
using LumoQVE::UserDataFileIO;
using namespace AnnulusFileIOErrors;

namespace {

// The packed session of the interface the test runs.
LumoQVE::PackedSession& session() { return *LumoQVE::PackedSession::current(); }

// The first seven codes key the scripted answers in fsctl_out that the entry and writer read. The
// last two get no answer here; a test looks for them in the list of codes issued up to a close.
constexpr unsigned kTrack = 0xC0107016;
constexpr unsigned kResource = 0xC0107041;
constexpr unsigned kPolicy = 0x40207051;
constexpr unsigned kDefects = 0x40047040;
constexpr unsigned kStatfs = 0x40207063;
constexpr unsigned kMount = 0x40107014;
constexpr unsigned kLastFileIndex = 0x40087057;
constexpr unsigned kResetVerify = 0x2000705F;
constexpr unsigned kExitPrivileged = 0x20007001;

// The fields agree with each other in both sets. Here 2064 is 2048 data symbols plus 16 parity
// symbols of 65536 bytes, which gives 1048576 parity bytes for a stripe of 134217728. The small
// set has 2 + 1 symbols of 2048 bytes, so 4096 data bytes fold onto 2048.
constexpr kel::ParityConstants kBuiltIn{2064, 2048, 16, 1048576, 134217728, 32};
constexpr kel::ParityConstants kSmall{3, 2, 1, 2048, 4096, 1};

// The i * 11 term alone repeats after 256 bytes, which would hide a buffer written at the wrong
// block. The i / 509 term shifts the values by 4 or 5 from one 2048-byte block to the next, so
// displaced blocks compare unequal.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 11 + seed * 29 + i / 509) & 0xFF);
  return s;
}

// Parity of data as the writer folds it: each stripe onto its parity bytes.
std::string parityOf(const std::string& data, std::size_t stripe, std::size_t parity) {
  // XOR folds byte 2048 of a small stripe back onto parity byte 0. A short last stripe still
  // yields a full parity block: 13288 bytes in stripes of 4096 make four blocks, and in the last
  // one the bytes from 1000 on stay zero.
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += stripe) {
    std::string p(parity, '\0');
    for (std::size_t i = at; i < std::min(data.size(), at + stripe); ++i) p[(i - at) % parity] ^= data[i];
    out += p;
  }
  return out;
}

class FileEntry : public writertest::RunningInterface {
 protected:
  // Tests that loop over cases call this again after engine().reset(), so it has to set up
  // everything a case relies on, not just what differs from a fresh process.
  void SetUp() override {
    RunningInterface::SetUp();
    kel::WriterParityConstants() = kBuiltIn;
    engine().file_store = true;
    engine().manual_allocation = true;
    engine().fsctl_out[kTrack] = bytes(MDCFS_VOLUME_TRACK_INFORMATION{4, 0, 0x100, 0x800000});
    engine().fsctl_out[kResource] = bytes(MDCFS_TRACK_WRITE_RESOURCE_INFORMATION{0, 0x20, 0x1000, 0x1000});
    engine().fsctl_out[kDefects] = bytes(std::uint32_t{0});
    engine().fsctl_out[kStatfs] = bytes(MDCFS_STATFS_SIZEINFO{2048, 0, 0x800000, 0x700000, 0});
    // The index -1 matches none of the ids the tests give their files. A test that reopens a file
    // with data must put that file's id here, or the open is refused as not the last written file.
    engine().fsctl_out[kLastFileIndex] = bytes(std::int64_t{-1});
    // volume() resets RuvoCtrlVolume, so the write buffer size is set after it. A test that calls
    // volume() again has to set the size again if it depends on it.
    volume(false, false);
    RuvoCtrlVolume::setWriteBufferMb(1);
  }
  void TearDown() override {
    // The parity constants and RuvoCtrlVolume are shared state that outlives the fixture, so both
    // go back to their starting values before the next test.
    kel::WriterParityConstants() = kBuiltIn;
    RuvoCtrlVolume::resetForTesting();
    RunningInterface::TearDown();
  }
  // The mounted volume: parity generated (volume type 0) or not, and the
  // write mode its policy gives.
  void volume(bool parity, bool new_write) {
    // The reset comes first because the retry count and the flush policy set at the end of this
    // function would otherwise be lost with it.
    RuvoCtrlVolume::resetForTesting();
    MDCFS_MOUNT_INFORMATION m{};
    m.MediumType = 0xE1;
    m.VolumeStatus = 0x81;
    m.VolumeTypeAndInformationVersion = parity ? 0x00 : 0x10;
    engine().fsctl_out[kMount] = bytes(m);
    // The last two fields are the reserve piece and the error-reporting window, in blocks. A
    // window of 0 selects the old write mode; four pieces, 131072 blocks, select the new one.
    MDCFS_WRITE_POLICY_INFORMATION p{0, 66048, 512, 1024, 1024, 128, 32768, new_write ? 4u * 32768u : 0u};
    engine().fsctl_out[kPolicy] = bytes(p);
    RuvoCtrlVolume::setMaxWriteRetryR(9);
    RuvoCtrlVolume::setDfltFsFlshPlcy(1);
  }
  // An id of 0 means the engine's next free id, so 0 itself cannot be requested. Seeding an
  // existing path replaces its data and its id.
  void seed(const std::string& path, const std::string& data, std::uint32_t id = 0) {
    std::lock_guard<std::mutex> lk(engine().mu);
    auto& f = engine().files[path];
    f.data = data;
    f.id = id ? id : engine().next_id++;
    // An empty file keeps no new extent. Otherwise one extent covers the data in whole 2048-byte
    // blocks, rounded up: 65537 bytes take 33 blocks.
    if (!data.empty())
      f.extents = {{0, 0x500, static_cast<std::int32_t>((data.size() + 2047) / 2048)}};
  }
  // Looking up a path that is not in the table adds an empty entry, so a missing file reads as
  // empty data here instead of failing.
  std::string data(const std::string& path) {
    std::lock_guard<std::mutex> lk(engine().mu);
    return engine().files[path].data;
  }
  bool exists(const std::string& path) {
    std::lock_guard<std::mutex> lk(engine().mu);
    return engine().files.count(path) != 0;
  }
  // The name is widened byte by byte, which is right for ASCII names only. A name such as d\a.bin
  // reaches the engine as /d/a.bin, the form that seed() and data() take. Disposition 1 opens an
  // existing file and 2 creates a new one.
  std::uint32_t open(const std::string& name, std::uint32_t port_disposition, std::shared_ptr<UserDataFileIO>& out) {
    return UserDataFileIO::convertPort2Writer(u"", std::u16string(name.begin(), name.end()), 0x40000000, nullptr, 0,
                                             port_disposition, 0x80, nullptr, out);
  }
  // The archive handler's calls for a whole file.
  std::uint32_t archive(UserDataFileIO& f, const std::string& content, std::size_t chunk) {
    // setEndOfFile takes the size from the current position, so the seek to the end comes before
    // it. The seek back to 0 is needed because a write is accepted only at the written end.
    f.seek(static_cast<std::int64_t>(content.size()));
    if (std::uint32_t r = f.setEndOfFile()) return r;
    f.seek(0);
    for (std::size_t at = 0; at < content.size(); at += chunk) {
      if (const std::uint32_t r = f.createWriterObject().code) return r;
      // The last chunk is whatever remains: 13288 bytes in chunks of 5000 go out as 5000, 5000 and
      // 3288.
      const std::uint32_t n = static_cast<std::uint32_t>(std::min(chunk, content.size() - at));
      std::uint32_t written = 0;
      if (std::uint32_t r = f.getWriter()->write(content.data() + at, n, &written)) return r;
      // A short write that reports success is turned into a nonzero result, so the caller's check
      // against 0 still fails.
      if (written != n) return 1;
    }
    // With empty content the loop does not run, and this is then the only call that readies the
    // writer before flush.
    if (const std::uint32_t r = f.createWriterObject().code) return r;
    if (std::uint32_t r = f.getWriter()->flush(true)) return r;
    if (std::uint32_t r = f.getWriter()->setFileTime(1000, 2000, 3000)) return r;
    return f.close();
  }
  std::string readBack(UserDataFileIO& f, std::size_t size) {
    std::string out(size, '\0');
    f.seek(0);
    std::size_t at = 0;
    while (at < size) {
      std::uint32_t got = 0;
      const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(size - at, 300000));
      EXPECT_EQ(f.getWriter()->read(out.data() + at, n, &got), 0u);
      if (got == 0) break;
      at += got;
    }
    out.resize(at);
    return out;
  }
};

}  // namespace

// ---------------------------------------------------------------- file entry

TEST_F(FileEntry, WholeFileReadsBackAndItsParityIsTheStripesFold) {
  const struct {
    const char* what;
    bool new_write;
    std::size_t size;
  } cases[] = {
      {"old write, stripe ends inside a buffer", false, 3 * 4096 + 1000},
      {"new write, stripe ends inside a buffer", true, 3 * 4096 + 1000},
      {"old write, whole stripes", false, 4 * 4096},
  };
  for (const auto& c : cases) {
    // The reset drops the previous case's files and scripted answers, and SetUp() puts the common
    // ones back. The volume, constants and buffer size of the case must follow, since SetUp()
    // overwrites them.
    engine().reset();
    SetUp();
    volume(true, c.new_write);
    kel::WriterParityConstants() = kSmall;
    RuvoCtrlVolume::setWriteBufferMb(0);
    // Disposition 1 needs the file to exist, so an empty one is seeded. Being empty, it opens
    // although the last file index is -1.
    seed("/d/a.bin", "");
    seed("/d/a.bin#*ECC_Parity_V100_N=3_K=2", "");  // the engine's at setup parity
    std::shared_ptr<UserDataFileIO> f;
    ASSERT_EQ(open("d\\a.bin", 1, f), 0u) << c.what;
    // Buffers of 6144 bytes: the second stripe ends inside the second one.
    f->setBufferBytesForTesting(6144);
    const std::string content = pattern(c.size, 3);
    // Chunks of 5000 bytes line up with neither the 6144-byte buffers nor the 4096-byte stripes,
    // so single writes cross both kinds of border. The second stripe ends at 8192, between the
    // buffer ends 6144 and 12288.
    ASSERT_EQ(archive(*f, content, 5000), 0u) << c.what;
    EXPECT_TRUE(data("/d/a.bin") == content) << c.what;
    // Each case has four stripes, the last one either 1000 or 4096 bytes long, so the parity file
    // is 4 * 2048 = 8192 bytes every time.
    EXPECT_TRUE(data("/d/a.bin#*ECC_Parity_V100_N=3_K=2") == parityOf(content, 4096, 2048)) << c.what;
  }
}

TEST_F(FileEntry, ParityFileNameOfTheBuiltInSettings) {
  volume(true, false);
  seed("/d/b.bin", "");
  seed("/d/b.bin#*ECC_Parity_V100_N=2064_K=2048", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\b.bin", 1, f), 0u);
  const std::string content = pattern(100000, 4);
  ASSERT_EQ(archive(*f, content, 65536), 0u);
  EXPECT_TRUE(data("/d/b.bin") == content);
  // The partial stripe's parity: its 100000 bytes in whole 64 KiB symbols.
  const std::string parity = data("/d/b.bin#*ECC_Parity_V100_N=2064_K=2048");
  ASSERT_EQ(parity.size(), 131072u);
  // The content is shorter than the 1 MiB parity block, so nothing folds over: the expected parity
  // is the 100000 data bytes followed by 31072 zeros.
  EXPECT_TRUE(parity == parityOf(content, 134217728, 1048576).substr(0, 131072));
}

TEST_F(FileEntry, OpenFailuresAndTheirErrors) {
  seed("/d/old.bin", pattern(4096, 1), 700);  // not the last written file
  const struct {
    const char* what;
    std::string name;
    std::uint32_t disposition;
    std::uint32_t result;
  } cases[] = {
      {"disposition 6", "d\\missing.bin", 6, QVE_RESULT_ERROR_OPEN_STREAM},
      {"not the last written file", "d\\old.bin", 1, QVE_RESULT_ERROR_NOT_LAST_FILE},
      {"create new of an existing file", "d\\old.bin", 2, QVE_RESULT_ERROR_CREATE_EXISTING},
      {"open existing of a missing file", "d\\missing.bin", 1, QVE_RESULT_ERROR_OPEN_MISSING},
  };
  // A refused open must not count as an open file. If it did, the next case would wait for a close
  // that never comes.
  for (const auto& c : cases) {
    std::shared_ptr<UserDataFileIO> f;
    EXPECT_EQ(open(c.name, c.disposition, f), c.result) << c.what;
    EXPECT_FALSE(f) << c.what;
  }
  EXPECT_TRUE(traced(u"wrong disposition! : 0x00000006"));
  EXPECT_TRUE(data("/d/old.bin") == pattern(4096, 1)) << "a refused open changes nothing";
}

TEST_F(FileEntry, ReopenedFileFindsItsParityFileOnlyWhenTheSizesMatch) {
  const struct {
    const char* what;
    std::size_t parity_size;
    bool opened;
  } cases[] = {{"one stripe's parity", 2048, true}, {"stale parity", 4096, false}};
  // One whole stripe of 4096 data bytes calls for 2048 parity bytes. A parity file of 4096 bytes
  // would belong to two stripes, so it is left unopened while the data file itself still opens.
  for (const auto& c : cases) {
    engine().reset();
    SetUp();
    volume(true, false);
    kel::WriterParityConstants() = kSmall;
    seed("/d/c.bin", pattern(4096, 2), 300);
    seed("/d/c.bin#*ECC_Parity_V100_N=3_K=2", std::string(c.parity_size, 'p'));
    engine().fsctl_out[kLastFileIndex] = bytes(std::int64_t{300});
    std::shared_ptr<UserDataFileIO> f;
    ASSERT_EQ(open("d\\c.bin", 1, f), 0u) << c.what;
    EXPECT_EQ(f->parityFile() != nullptr, c.opened) << c.what;
    if (c.opened) {
      // The position stands behind the existing parity, where the next stripe's parity will go.
      EXPECT_EQ(f->parityFile()->getPosition(), 2048u) << c.what;
    }
    // The path is empty when the parity file was opened and is kept when it was not, the reverse
    // of parityFile().
    EXPECT_EQ(f->parityFilePath().empty(), c.opened) << c.what;
    EXPECT_EQ(f->close(), 0u) << c.what;
  }
}

TEST_F(FileEntry, WriteBufferSizeFromTheSetting) {
  // The settings 0, 4096 and 4097 fall back to 32 MiB. From 128 to 4095 the result stays at 128
  // MiB, because 4 * 128 MiB is the whole 512 MiB cap.
  const struct {
    std::uint32_t mb;
    std::uint64_t bytes;
  } cases[] = {{64, 67108864}, {0, 33554432}, {4096, 33554432}, {4097, 33554432},
               // Four buffers fit a ring's byte cap of 512 MiB.
               {128, 134217728}, {129, 134217728}, {4095, 134217728}};
  for (const auto& c : cases) {
    RuvoCtrlVolume::setWriteBufferMb(c.mb);
    EXPECT_EQ(UserDataFileIO::calcAnnulsBufferSizeBytes(), c.bytes) << c.mb;
  }
}

// The buffers of a ring are capped in bytes. A drive whose error-reporting
// window is far beyond what the cap holds (0xFFFFFF blocks in reserve
// pieces of 0x4200 blocks: 993 pieces, 995 buffers) gets a ring of the
// buffers that fit, and the writer confirms its written buffers by a
// drive-cache sync each time they fill the ring, instead of holding the
// window's worth; a window the ring holds keeps its own count and needs no
// sync before the file's end. The file reads back whole either way.
TEST_F(FileEntry, AWindowBeyondTheRingsByteCapIsConfirmedBySyncsAtTheCap) {
  constexpr unsigned kSync = 0x20007030;
  const struct {
    const char* what;
    std::uint32_t reserve, window;
    std::uint64_t cap;      // of buffers of 1 MiB
    std::uint32_t buffers;  // the count the policy asks for
    int ring;               // the ring's count
    bool synced;            // syncs before the file's end
  } cases[] = {{"a window the ring holds", 32768, 4 * 32768, 8u << 20, 6, 6, false},
               {"a window beyond the cap", 0x4200, 0xFFFFFF, 4u << 20, 995, 4, true}};
  // A failed ASSERT returns from the test at once, so the cap is restored by a destructor and
  // cannot leak into later tests.
  struct CapBack {
    ~CapBack() { LumoQVE::WriterRingBuffer::setByteCapForTesting(0); }
  } cap_back;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LumoQVE::WriterRingBuffer::setByteCapForTesting(c.cap);
    // Clears the policy values of the previous case, so that the open works from the answer
    // scripted just below.
    RuvoCtrlVolume::resetForTesting();
    RuvoCtrlVolume::setWriteBufferMb(1);
    MDCFS_WRITE_POLICY_INFORMATION p{0, 66048, 512, 1024, 1024, 128, c.reserve, c.window};
    engine().fsctl_out[kPolicy] = bytes(p);
    seed("/d/w.bin", "");
    std::shared_ptr<UserDataFileIO> f;
    ASSERT_EQ(open("d\\w.bin", 0, f), 0u);
    EXPECT_TRUE(RuvoCtrlVolume::getNewWrite());
    EXPECT_EQ(RuvoCtrlVolume::getBufferNum(), c.buffers);
    // Twelve buffers of 1 MiB are more than either ring holds, 6 or 4, so both cases must reuse
    // buffers while writing.
    const std::string content = pattern(12u << 20, 4);
    f->seek(static_cast<std::int64_t>(content.size()));
    ASSERT_EQ(f->setEndOfFile(), 0u);
    f->seek(0);
    ASSERT_EQ(f->createWriterObject(), 0u);
    // Codes issued by the open and the setup are already in this list. Its length marks where
    // counting starts, so only syncs during the writes and the flush count; the second list is
    // taken before close for the same reason.
    const auto before = fsctlCodes();
    for (std::size_t at = 0; at < content.size(); at += 300000) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(300000, content.size() - at));
      std::uint32_t written = 0;
      ASSERT_EQ(f->getWriter()->write(content.data() + at, n, &written), 0u);
    }
    ASSERT_EQ(f->getWriter()->flush(true), 0u);
    EXPECT_EQ(f->getWriter()->ring().count(), c.ring);
    const auto after = fsctlCodes();
    const auto syncs = std::count(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(), kSync);
    if (c.synced) {
      // With at most two buffers unconfirmed, at least ten of the twelve must have been confirmed,
      // two per sync, which makes five syncs.
      EXPECT_GE(syncs, 5) << "12 buffers, two of them unconfirmed at most";
    } else {
      EXPECT_EQ(syncs, 0);
    }
    ASSERT_EQ(f->close(), 0u);
    EXPECT_TRUE(data("/d/w.bin") == content);
    // The handle is released before the file's entry is erased, so no open file refers to it. The
    // next case then seeds the same path afresh.
    f.reset();
    std::lock_guard<std::mutex> lk(engine().mu);
    engine().files.erase("/d/w.bin");
  }
}

TEST_F(FileEntry, SecondOpenWaitsUntilTheFirstFileIsClosed) {
  seed("/d/1.bin", "");
  seed("/d/2.bin", "");
  std::shared_ptr<UserDataFileIO> first;
  ASSERT_EQ(open("d\\1.bin", 1, first), 0u);
  // Atomic because this thread reads it while the other may be writing it. The second file pointer
  // needs no such care: it is read only after join().
  std::atomic<bool> opened{false};
  std::shared_ptr<UserDataFileIO> second;
  kel_test::Thread t([&] {
    EXPECT_EQ(open("d\\2.bin", 1, second), 0u);
    opened = true;
  });
  // The check that the second open is still blocked means something only once that thread is
  // really waiting. Without this step it could pass merely because the thread had not started yet.
  ASSERT_TRUE(kel_test::settles([&] { return session().timer().openWaiters() > 0; })) << "waited in vain for: session().timer().openWaiters() > 0";
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(first->close(), 0u);
  t.join();
  EXPECT_TRUE(opened.load());
  EXPECT_EQ(second->close(), 0u);
}

TEST_F(FileEntry, FileDroppedWithoutCloseLeavesTheNextOpenFree) {
  seed("/d/1.bin", "");
  seed("/d/2.bin", "");
  std::shared_ptr<UserDataFileIO> dropped;
  ASSERT_EQ(open("d\\1.bin", 1, dropped), 0u);
  // Releasing the last reference has to give up the open file's place just as close() does.
  dropped.reset();
  std::shared_ptr<UserDataFileIO> next;
  ASSERT_EQ(open("d\\2.bin", 1, next), 0u);  // would wait forever
  EXPECT_EQ(next->close(), 0u);
}

TEST_F(FileEntry, Win32ErrorOfTheFile) {
  UserDataFileIO none;
  EXPECT_EQ(none.getLastWin32Error(), 1117u) << "without an implementation";
  seed("/d/e.bin", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\e.bin", 1, f), 0u);
  // This error stays recorded for the rest of the test, so the later 5 shows that the body file's
  // error takes precedence, not that the first one was cleared.
  f->lowLevelWriter()->setLastManagerError(QVE_RESULT_ERROR_DISC_FULL, 0, __FILE__, __LINE__);
  EXPECT_EQ(f->getLastWin32Error(), 112u);
  engine().slot_results["SetFileTimes"] = 1;  // EPERM: Win32 5
  EXPECT_FALSE(f->bodyFile()->setFileTime(1, 1, 1));
  // Taken out again so that the close below does not run into the scripted failure.
  engine().slot_results.erase("SetFileTimes");
  EXPECT_EQ(f->getLastWin32Error(), 5u) << "the body file's error comes first";
  f->close();
}

TEST_F(FileEntry, CloseResetsTheVerifyModeAndLeavesThePrivilegedMode) {
  seed("/d/g.bin", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\g.bin", 1, f), 0u);
  ASSERT_EQ(archive(*f, pattern(5000, 1), 5000), 0u);
  const auto codes = fsctlCodes();
  auto reset = std::find(codes.begin(), codes.end(), kResetVerify);
  ASSERT_NE(reset, codes.end());
  // The search starts at the verify reset, not at the beginning of the list, so it also proves the
  // order: the privileged mode is left after the reset.
  EXPECT_NE(std::find(reset, codes.end(), kExitPrivileged), codes.end());
  EXPECT_TRUE(f->closeFlushPolicyOne()) << "the default policy 1 marks the volume at close";
  EXPECT_EQ(f->closeMarkValue(), 5000u);
}

// ---------------------------------------------------------------- real file writer

TEST_F(FileEntry, WriteAwayFromTheWrittenEndFailsAndChangesNothing) {
  seed("/d/h.bin", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\h.bin", 1, f), 0u);
  ASSERT_EQ(f->createWriterObject(), 0u);
  std::uint32_t written = 0;
  ASSERT_EQ(f->getWriter()->write("abc", 3, &written), 0u);
  // Three bytes are written, so position 3 is the only one a write may start at.
  f->seek(1);
  // A value no write here could produce, to show that the failed call leaves the count untouched.
  written = 77;
  EXPECT_EQ(f->getWriter()->write("x", 1, &written), QVE_RESULT_ERROR_NOT_SEQUENTIAL);
  EXPECT_EQ(written, 77u);
  EXPECT_EQ(f->virtualFileSize(), 3);
  f->seek(3);
  EXPECT_EQ(f->close(), 0u);
  EXPECT_TRUE(data("/d/h.bin") == "abc");
}

TEST_F(FileEntry, OneBufferFillsWithoutFlushingAndOneByteMoreFlushes) {
  seed("/d/i.bin", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\i.bin", 1, f), 0u);
  ASSERT_EQ(f->createWriterObject(), 0u);
  const std::string full = pattern(1048576, 5);
  std::uint32_t written = 0;
  ASSERT_EQ(f->getWriter()->write(full.data(), 1048576, &written), 0u);
  auto* real = dynamic_cast<RealFileWriter*>(f->getWriter().get());
  ASSERT_NE(real, nullptr);
  EXPECT_EQ(real->realFileSize(), 0) << "a full buffer waits for the next byte";
  ASSERT_EQ(f->getWriter()->write("z", 1, &written), 0u);
  // Byte 1048577 pushes the full buffer out, and only that buffer counts as written to the file.
  // The "z" stays in the next buffer and rounds up to the one cache block checked below.
  EXPECT_EQ(real->realFileSize(), 1048576);
  std::uint32_t blocks = 0;
  EXPECT_EQ(real->getCacheBlocks(blocks), 0u);
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(f->close(), 0u);
  EXPECT_TRUE(data("/d/i.bin") == full + "z");
}

TEST_F(FileEntry, CacheBlocksOfTheCurrentBuffer) {
  seed("/d/j.bin", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\j.bin", 1, f), 0u);
  ASSERT_EQ(f->createWriterObject(), 0u);
  // The call reports success even when there is nothing to count, so only an unchanged 42 shows
  // that no answer was given.
  std::uint64_t blocks = 42;
  EXPECT_EQ(UserDataFileIO::getCacheBlocks(blocks), 0u);
  EXPECT_EQ(blocks, 42u) << "an empty buffer answers nothing";
  std::uint32_t written = 0;
  ASSERT_EQ(f->getWriter()->write(pattern(2049, 1).data(), 2049, &written), 0u);
  EXPECT_EQ(UserDataFileIO::getCacheBlocks(blocks), 0u);
  // Blocks are 2048 bytes and a started one counts whole, so 2049 bytes make 2.
  EXPECT_EQ(blocks, 2u);
  EXPECT_EQ(f->close(), 0u);
}

TEST_F(FileEntry, ReopenedFileReloadsItsIncompleteRecordingUnit) {
  const std::string old = pattern(65537, 6);
  seed("/d/k.bin", old, 400);
  engine().fsctl_out[kLastFileIndex] = bytes(std::int64_t{400});
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\k.bin", 1, f), 0u);
  auto* real = dynamic_cast<RealFileWriter*>(f->getWriter().get());
  ASSERT_NE(real, nullptr);
  // The file is one whole 65536-byte unit plus 1 byte. Only that last byte is read back into the
  // current buffer, ready to be rewritten together with what is appended.
  EXPECT_EQ(real->tailBytes(), 1u);
  EXPECT_EQ(real->ring().peekCurrent()->used(), 1u);
  // setEndOfFile of an unwritten existing file: only at its own size.
  f->seek(65537);
  EXPECT_EQ(f->setEndOfFile(), 0u);
  f->seek(70000);
  EXPECT_EQ(f->setEndOfFile(), QVE_RESULT_ERROR_NOT_SEQUENTIAL);
}

TEST_F(FileEntry, ReopenedFileAppendsAndCountsTheReloadedByteOnce) {
  const std::string old = pattern(65537, 6);
  seed("/d/k.bin", old, 400);
  engine().fsctl_out[kLastFileIndex] = bytes(std::int64_t{400});
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\k.bin", 1, f), 0u);
  auto* real = dynamic_cast<RealFileWriter*>(f->getWriter().get());
  ASSERT_NE(real, nullptr);
  f->seek(65537);
  const std::string more = pattern(1048575, 8);  // fills the buffer behind the reloaded byte
  std::uint32_t written = 0;
  ASSERT_EQ(f->getWriter()->write(more.data(), static_cast<std::uint32_t>(more.size()), &written), 0u);
  ASSERT_EQ(f->getWriter()->write("!", 1, &written), 0u);
  // The sum is 1114112, with the "!" still waiting in the next buffer. Counting the reloaded byte
  // both as old data and as part of the flushed buffer would give 1114113.
  EXPECT_EQ(real->realFileSize(), 65537 + 1048575);
  EXPECT_EQ(f->close(), 0u);
  EXPECT_TRUE(data("/d/k.bin") == old + more + "!");
}

TEST_F(FileEntry, FirstWriteOfAReopenedFileCutsItsOldParity) {
  volume(true, false);
  kel::WriterParityConstants() = kSmall;
  seed("/d/m.bin", pattern(5000, 1), 500);
  // The 5000 bytes are one whole stripe and 904 bytes of a second, so the matching parity file
  // holds two blocks of 2048.
  seed("/d/m.bin#*ECC_Parity_V100_N=3_K=2", std::string(4096, 'p'));
  engine().fsctl_out[kLastFileIndex] = bytes(std::int64_t{500});
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\m.bin", 1, f), 0u);
  EXPECT_EQ(data("/d/m.bin#*ECC_Parity_V100_N=3_K=2").size(), 4096u) << "cut only at the first write";
  f->seek(5000);
  std::uint32_t written = 0;
  ASSERT_EQ(f->getWriter()->write("abc", 3, &written), 0u);
  // The first stripe is complete and keeps its parity. The second block goes because the appended
  // bytes change the stripe it was folded from.
  EXPECT_EQ(data("/d/m.bin#*ECC_Parity_V100_N=3_K=2").size(), 2048u);
  EXPECT_EQ(f->close(), 0u);
  EXPECT_TRUE(data("/d/m.bin") == pattern(5000, 1) + "abc");
}

TEST_F(FileEntry, DeleteOnCloseGoesThroughTheEngine) {
  seed("/d/n.bin", "");
  std::shared_ptr<UserDataFileIO> f;
  ASSERT_EQ(open("d\\n.bin", 1, f), 0u);
  ASSERT_EQ(f->createWriterObject(), 0u);
  // Passing true asks for deletion along with the close; the engine's call list then has to show
  // DeleteFile.
  EXPECT_EQ(f->getWriter()->close(true), 0u);
  const auto calls = engine().callsSnapshot();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "DeleteFile"), calls.end());
  f->close();
}
