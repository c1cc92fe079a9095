// The metadata store over the fake engine's volume: file names and record
// placement, the byte layout of header and records, loading with its faults,
// dirty marking and the file images handed to the writer.
#include "kel/config.h"
#include "kel/engine_errno.h"
#include "kel/errors.h"
#include "kel/handler.h"
#include "kel/metadata.h"
#include "kel/scsi.h"
#include "support/fake_engine.h"
#include "support/failing_new.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

// The store takes its transfer buffer with the non-throwing new: a failure
// of it can be scheduled (kel_test::fail_nothrow_new).
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kel_test::failing_nothrow_new(size); }

using fakeengine::engine;
using kel::CKelMetaData;
using kel::kMetaUnknown;

namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Rec {
  std::uint32_t object, generation, version;
};

// A file image as it stands on a volume, built byte by byte.
std::vector<std::uint8_t> image(std::uint32_t width, const std::string& id, std::uint32_t replica,
                                const std::vector<Rec>& records, std::uint16_t major = 1) {
  std::vector<std::uint8_t> b(1024 + 12 * records.size(), 0);
  std::memcpy(b.data(), "QVMF", 4);
  b[4] = static_cast<std::uint8_t>(major);
  b[5] = static_cast<std::uint8_t>(major >> 8);
  b[6] = 1;
  put32(b, 12, width);
  std::memcpy(b.data() + 16, id.data(), id.size());
  put32(b, 48, replica);
  std::uint32_t sum = 0;
  for (int i = 0; i < 52; ++i) sum += b[i];
  put32(b, 8, sum);
  for (std::size_t i = 0; i < records.size(); ++i) {
    put32(b, 1024 + 12 * i, records[i].object);
    put32(b, 1028 + 12 * i, records[i].generation);
    put32(b, 1032 + 12 * i, records[i].version);
  }
  return b;
}

std::string storePath(std::uint32_t index, const char* extension) {
  char name[64];
  std::snprintf(name, sizeof name, "/$QuorvelData/QVMetaData%6.6u.%s", index, extension);
  return name;
}
std::string metaPath(std::uint32_t index) { return storePath(index, "dat"); }
// The new image a save writes beside the file before it takes its place.
std::string imagePath(std::uint32_t index) { return storePath(index, "new"); }

// A ReadData that reports `g_reported` bytes whenever the engine read some.
int g_reported = 0;
int MisreportingRead(void* handle, void* buffer, std::uint64_t offset, unsigned length, int* done) {
  const int r = fakeengine::operations().ReadData(handle, buffer, offset, length, done);
  if (r == 0 && *done > 0) *done = g_reported;
  return r;
}

// A ReadData whose READ(10) the drive could not read, noted as the drive
// layer notes it.
int UnreadableRead(void*, void*, std::uint64_t, unsigned, int* done) {
  kel::NoteUnreadableBlocks(6400, 32);
  *done = 0;
  return KEL_EIO;
}

// The levels of the store's log lines.
std::vector<unsigned> g_levels;
int LevelLog(unsigned level, int source, const char* function, int line, const WCHAR* text) {
  g_levels.push_back(level);
  return fakeengine::operations().LogMessage(level, source, function, line, text);
}

// The drive-command context of the request the store serves: each case a
// request of its own, numbered far above the handler tests' requests.
kel::DriveCommandContext g_context;
kel::DriveCommandContext TestContext() { return g_context; }
std::uint64_t g_nextSequence = 900000;

class MetaDataStore : public ::testing::Test {
 protected:
  void SetUp() override {
    engine().reset();
    engine().mounted = true;
    engine().addFolder("/$QuorvelData", 50);
    g_levels.clear();
    g_context = {++g_nextSequence, kel::kPhaseQuery, 0};
    kel::SetDriveCommandContextSource(TestContext);
  }
  void TearDown() override { kel::SetDriveCommandContextSource(nullptr); }
  // The store's holds of the volume.
  static int holds() {
    const auto fsctls = engine().texts(kSlotFsctl);
    return static_cast<int>(std::count(fsctls.begin(), fsctls.end(), "Fsctl(0x20007075)"));
  }
  static std::size_t linesAbove(unsigned level) {
    return static_cast<std::size_t>(
        std::count_if(g_levels.begin(), g_levels.end(), [level](unsigned l) { return l > level; }));
  }
  void putFile(std::uint32_t index, std::vector<std::uint8_t> bytes) {
    engine().addFile(metaPath(index), 100 + index, 0, {}, std::move(bytes));
  }
  std::pair<std::uint32_t, std::uint32_t> lookup(std::uint32_t object, DWORD expect = 0) {
    std::uint32_t g = 0, v = 0;
    EXPECT_EQ(store.GetObjectVersion(object, &g, &v), expect);
    return {g, v};
  }
  // The whole image of a file, piece by piece as the writer asks for it.
  std::vector<std::uint8_t> wholeImage(CKelMetaData::CMetaDataFile* f) {
    std::vector<std::uint8_t> out;
    const std::uint64_t length = f->ImageLength();
    while (out.size() < length) {
      std::uint32_t size = static_cast<std::uint32_t>(std::min<std::uint64_t>(65536, length - out.size()));
      const std::uint8_t* p = f->GetFileData(out.size(), &size);
      EXPECT_NE(p, nullptr);
      if (!p || size == 0) break;
      out.insert(out.end(), p, p + size);
    }
    return out;
  }
  std::vector<std::uint32_t> dirtyIndexes() {
    std::vector<std::uint32_t> out;
    for (auto* f : store.GetDirtyFiles()) out.push_back(f->FileIndex());
    return out;
  }
  CKelMetaData store{&fakeengine::operations()};
};

TEST_F(MetaDataStore, FileNamesHaveAtLeastSixDigits) {
  struct {
    std::uint32_t index;
    const char* name;
  } cases[] = {{0, "QVMetaData000000.dat"}, {1, "QVMetaData000001.dat"},
               {999999, "QVMetaData999999.dat"}, {1234567, "QVMetaData1234567.dat"}};
  for (const auto& c : cases) {
    CKelMetaData::CMetaDataFile f(&store, c.index);
    EXPECT_EQ(f.GetFileName(), c.name);
    EXPECT_EQ(f.GetPath(), std::string("/$QuorvelData/") + c.name);
  }
}

TEST_F(MetaDataStore, DefaultWidthPlaces10751InFileZeroAnd10752InFileOne) {
  EXPECT_EQ(store.SetObjectVersion(0, 1, 1), 0u);
  EXPECT_EQ(store.SetObjectVersion(10751, 2, 2), 0u);
  EXPECT_EQ(store.SetObjectVersion(10752, 3, 3), 0u);
  EXPECT_EQ(store.ObjectsPerFile(), 10752u);
  EXPECT_EQ(dirtyIndexes(), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(store.File(0)->RecordCount(), 2u);
  EXPECT_EQ(store.File(1)->RecordCount(), 1u);
  // Both were looked for on the volume, and so was the new image a cut save
  // may have left beside each, before they were made new.
  EXPECT_EQ(engine().texts(kSlotOpenFile),
            (std::vector<std::string>{"OpenFile(" + metaPath(0) + ",1)", "OpenFile(" + imagePath(0) + ",1)",
                                      "OpenFile(" + metaPath(1) + ",1)", "OpenFile(" + imagePath(1) + ",1)"}));
  EXPECT_EQ(lookup(10752), std::make_pair(3u, 3u));
}

TEST_F(MetaDataStore, NewFileImageIsByteExact) {
  ASSERT_EQ(store.FormatIdentity("VOL-0001", 7, 0), 0u);  // 0: the default width
  EXPECT_EQ(store.ObjectsPerFile(), 10752u);
  ASSERT_EQ(store.SetObjectVersion(5, 0x11223344, 0x55667788), 0u);
  ASSERT_EQ(store.SetObjectVersion(1, 2, 3), 0u);
  auto dirty = store.GetDirtyFiles();
  ASSERT_EQ(dirty.size(), 1u);
  EXPECT_EQ(dirty[0]->ImageLength(), 1024u + 24u);
  const std::vector<std::uint8_t> expect =
      image(10752, "VOL-0001", 7, {{5, 0x11223344, 0x55667788}, {1, 2, 3}});
  EXPECT_EQ(wholeImage(dirty[0]), expect);
  // Spot checks of the layout itself.
  EXPECT_EQ(std::memcmp(expect.data(), "QVMF\x01\x00\x01\x00", 8), 0);
  std::uint32_t sum = 0;
  for (int i = 0; i < 52; ++i) sum += (i >= 8 && i < 12) ? 0 : expect[i];
  EXPECT_EQ(get32(expect.data() + 8), sum);
  EXPECT_EQ(dirty[0]->Header().Checksum, sum);
}

TEST_F(MetaDataStore, FullDefaultFileIs130048BytesInPiecesOfAtMost5461Records) {
  ASSERT_EQ(store.FormatIdentity("V", 1, 10752), 0u);
  for (std::uint32_t o = 0; o < 10752; ++o) ASSERT_EQ(store.SetObjectVersion(o, o, o + 1), 0u);
  auto* f = store.File(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->ImageLength(), 130048u);
  std::uint32_t size = 65536;
  ASSERT_NE(f->GetFileData(0, &size), nullptr);
  EXPECT_EQ(size, 1024u);
  size = 65536;
  const std::uint8_t* p = f->GetFileData(1024, &size);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(size, 5461u * 12);
  EXPECT_EQ(get32(p + 12 * 5460), 5460u);
  size = 12 * 3;
  p = f->GetFileData(1024 + 12 * 10750, &size);
  EXPECT_EQ(size, 24u);  // only two records are left
  EXPECT_EQ(get32(p + 12), 10751u);
  EXPECT_EQ(get32(p + 20), 10752u);
  size = 12;
  EXPECT_EQ(f->GetFileData(1030, &size), nullptr);  // not a record boundary
  // The whole image reads back into a fresh store as the same records.
  std::vector<std::uint8_t> bytes = wholeImage(f);
  ASSERT_EQ(bytes.size(), 130048u);
  putFile(0, bytes);
  CKelMetaData again(&fakeengine::operations());
  std::uint32_t g = 0, v = 0;
  ASSERT_EQ(again.GetObjectVersion(10000, &g, &v), 0u);
  EXPECT_EQ(g, 10000u);
  EXPECT_EQ(v, 10001u);
  EXPECT_EQ(again.File(0)->RecordCount(), 10752u);
  EXPECT_TRUE(again.GetDirtyFiles().empty());
}

TEST_F(MetaDataStore, LoadedFileAnswersLookupsAndKeepsFirstPositionOfRepeatedRecord) {
  putFile(0, image(10752, "VOL-X", 4, {{9, 1, 1}, {3, 2, 2}, {9, 5, 6}}));
  EXPECT_EQ(lookup(9), std::make_pair(5u, 6u));
  EXPECT_EQ(lookup(3), std::make_pair(2u, 2u));
  EXPECT_EQ(lookup(4), std::make_pair(kMetaUnknown, kMetaUnknown));
  EXPECT_EQ(store.VolumeIdentifier(), "VOL-X");
  EXPECT_EQ(store.ReplicaNumber(), 4u);
  auto* f = store.File(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(wholeImage(f), image(10752, "VOL-X", 4, {{9, 5, 6}, {3, 2, 2}}));
  EXPECT_TRUE(store.GetDirtyFiles().empty());
  // Each file is read once.
  lookup(9);
  EXPECT_EQ(engine().count(kSlotOpenFile), 1);
}

TEST_F(MetaDataStore, MissingFileLooksUpAsUnknownAndIsNotMade) {
  EXPECT_EQ(lookup(77), std::make_pair(kMetaUnknown, kMetaUnknown));
  EXPECT_EQ(store.LoadedFileCount(), 0u);
  EXPECT_TRUE(store.GetDirtyFiles().empty());
}

// A file is its 1024-byte header and whole records: any other length is
// damage, never a file with fewer records. A piece of a record at the end
// ends the reading.
TEST_F(MetaDataStore, FileLengthsDecideHeaderAndRecords) {
  const std::vector<std::uint8_t> full = image(10752, "V", 1, {{1, 7, 8}, {2, 9, 9}});
  const char* const header = "its header does not check";
  const char* const length = "its length is no whole number of records";
  struct Case {
    std::size_t length;
    std::size_t records;  // when it loads
    const char* why;      // when it is damage
  } cases[] = {{51, 0, header},   {52, 0, length}, {1023, 0, length}, {1024, 0, nullptr},
               {1035, 0, length}, {1036, 1, nullptr}, {1047, 0, length}, {1048, 2, nullptr}, {1053, 0, length}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    SetUp();
    std::vector<std::uint8_t> bytes = full;
    bytes.resize(c.length, 0xEE);
    putFile(0, bytes);
    CKelMetaData s(&fakeengine::operations());
    ASSERT_EQ(s.LoadFile(1, false), c.why ? DWORD{ERROR_INVALID_DATA} : 0u);
    kel::StoreDamage damage;
    ASSERT_EQ(kel::TakeStoreDamage(g_context.SequenceNumber, &damage), c.why != nullptr);
    if (c.why) {
      EXPECT_EQ(damage.file, "QVMetaData000000.dat");
      EXPECT_STREQ(damage.why, c.why);
      EXPECT_EQ(s.File(0), nullptr);
    } else {
      EXPECT_EQ(s.File(0)->RecordCount(), c.records);
    }
    EXPECT_LE(engine().count(kSlotReadData), 3);
    EXPECT_EQ(engine().count(kSlotCloseFile), 1);
  }
}

TEST_F(MetaDataStore, RecordCutByThePieceBoundaryIsReadWithTheNextPiece) {
  // 11000 records: the first piece holds 5376 whole records, the second
  // 5461 and 4 bytes of record 10837, which the third read begins with.
  std::vector<Rec> recs;
  for (std::uint32_t o = 0; o < 11000; ++o) recs.push_back({o, o * 3, o * 5});
  putFile(0, image(10752, "V", 1, recs));
  ASSERT_EQ(store.LoadFile(0, false), 0u);
  auto* f = store.File(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->RecordCount(), 11000u);
  for (std::uint32_t o : {5375u, 5376u, 10836u, 10837u, 10999u}) {
    std::uint32_t g = 0, v = 0;
    ASSERT_TRUE(f->GetEntry(o, &g, &v)) << o;
    EXPECT_EQ(g, o * 3) << o;
    EXPECT_EQ(v, o * 5) << o;
  }
  EXPECT_EQ(engine().texts(kSlotReadData),
            (std::vector<std::string>{"ReadData(0,65536)", "ReadData(65536,65536)",
                                      "ReadData(131068,65536)", "ReadData(133024,65536)"}));
}

// A file that is there but cannot be taken holds pairs the store does not
// know: each road of it is damage, whose lookups and updates answer its
// code, never a file made anew over it; the volume is held read-only once,
// the damage is remembered (no read again), the request that met it has it
// noted for its words, and the store's lines of it go to the trace.
TEST_F(MetaDataStore, EveryDamageRoadHoldsOnceMakesNothingAndAnswersFromMemory) {
  const auto good = image(10752, "V", 1, {{1, 7, 8}, {10, 1, 1}});
  auto bad_signature = good;
  bad_signature[0] = 'X';
  auto bad_sum = good;
  bad_sum[8] ^= 1;
  auto cut = good;
  cut.resize(cut.size() + 5, 0xEE);
  static constexpr const char* kHeader = "its header does not check";
  const char* const count = "a read of it reported a count out of range";
  const DWORD io = kel::Win32FromEngineResult(KEL_EIO);
  struct Road {
    const char* what;
    std::vector<std::uint8_t> file0;
    int slot = -1;  // a slot that fails once with result
    int result = 0;
    int reported = 0;  // a read count reported, when not 0
    DWORD code = ERROR_INVALID_DATA;
    const char* why = kHeader;
    std::uint32_t object = 1;
  };
  const Road roads[] = {
      {"signature", bad_signature},
      {"checksum", bad_sum},
      {"newer major version", image(10752, "V", 1, {{1, 7, 8}}, 2)},
      {"objects per file 0", image(0, "V", 1, {{1, 7, 8}})},
      {"a piece of a record at the end", cut, -1, 0, 0, ERROR_INVALID_DATA, "its length is no whole number of records"},
      {"a count past the buffer", good, -1, 0, 65536 + 12, ERROR_INVALID_DATA, count},
      {"the largest count", good, -1, 0, 0x7FFFFFFF, ERROR_INVALID_DATA, count},
      {"a negative count", good, -1, 0, -1, ERROR_INVALID_DATA, count},
      {"open fails", good, kSlotOpenFile, KEL_EIO, 0, io, "it did not open"},
      {"read fails", good, kSlotReadData, KEL_EIO, 0, io, "a read of it failed"},
      {"read answers not found", good, kSlotReadData, KEL_ENOENT, 0, ERROR_IO_DEVICE, "a read of it failed"},
      {"close fails", good, kSlotCloseFile, KEL_EIO, 0, io, "it did not close"},
      {"close answers not found", good, kSlotCloseFile, KEL_ENOENT, 0, ERROR_IO_DEVICE, "it did not close"},
      {"another width", good, -1, 0, 0, ERROR_INVALID_DATA, "its record width differs", 10752},
      {"empty", {}, -1, 0, 0, ERROR_INVALID_DATA, "it is empty"},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    SetUp();
    putFile(0, road.file0);
    putFile(1, image(5000, "V", 1, {{10752, 4, 5}}));
    FileSystemOperations ops = fakeengine::operations();
    ops.LogMessage = LevelLog;
    g_reported = road.reported;
    if (road.reported) ops.ReadData = MisreportingRead;
    CKelMetaData s(&ops);
    if (road.object >= 10752) {
      ASSERT_EQ(s.LoadFile(10, false), 0u);  // file 0 gives the width
    }
    const std::uint32_t index = road.object / 10752;
    if (road.slot >= 0) engine().failNext(road.slot, road.result);
    std::uint32_t g = 0, v = 0;
    EXPECT_EQ(s.GetObjectVersion(road.object, &g, &v), road.code);
    EXPECT_EQ(std::make_pair(g, v), std::make_pair(kMetaUnknown, kMetaUnknown));
    EXPECT_TRUE(s.HeldUnread());
    EXPECT_TRUE(s.IsDamaged(index));
    kel::StoreDamage damage;
    ASSERT_TRUE(kel::TakeStoreDamage(g_context.SequenceNumber, &damage));
    EXPECT_EQ(damage.file, index ? "QVMetaData000001.dat" : "QVMetaData000000.dat");
    EXPECT_STREQ(damage.why, road.why);
    // Later lookups and updates answer from memory, and make nothing.
    const int opens = engine().count(kSlotOpenFile);
    EXPECT_EQ(s.SetObjectVersion(road.object, 2, 3), road.code);
    EXPECT_EQ(s.GetObjectVersion(road.object, &g, &v), road.code);
    EXPECT_EQ(engine().count(kSlotOpenFile), opens) << "the damaged file was read again";
    EXPECT_EQ(s.File(index), nullptr);
    EXPECT_TRUE(s.GetDirtyFiles().empty()) << "an update made a file over one it could not take";
    EXPECT_EQ(holds(), 1);
    EXPECT_EQ(linesAbove(kLogLevelInfo), 0u) << "the store said an Error of its own";
  }
}

// Only an open that answers "not found" says a file is not there: it looks
// up as unknown and an update makes it. An outage, or no memory for the
// transfer buffer,
// took nothing of the file: the call fails, nothing is made, held or
// remembered, and the next call reads the file.
TEST_F(MetaDataStore, AbsentIsMadeAnewAnOutageOrWantOfMemoryTakesNothing) {
  const struct {
    const char* what;
    int slot;  // a slot that fails with result, or -1
    int result;
    bool no_memory;
    DWORD code;
  } rows[] = {
      {"absent", -1, 0, false, 0},
      {"outage at the open", kSlotOpenFile, KEL_EOUTAGE, false, kel::kWin32Outage},
      {"outage at a read", kSlotReadData, KEL_EOUTAGE, false, kel::kWin32Outage},
      {"outage at the close", kSlotCloseFile, KEL_EOUTAGE, false, kel::kWin32Outage},
      {"no memory for the transfer buffer", -1, 0, true, ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    const bool there = row.code != 0;
    if (there) putFile(0, image(10752, "V", 1, {{1, 7, 8}}));
    CKelMetaData s(&fakeengine::operations());
    const auto fail = [&] {
      if (row.slot >= 0) engine().failNext(row.slot, row.result);
      if (row.no_memory) kel_test::fail_nothrow_new(1);
    };
    std::uint32_t g = 0, v = 0;
    fail();
    EXPECT_EQ(s.GetObjectVersion(1, &g, &v), row.code);
    EXPECT_EQ(std::make_pair(g, v), std::make_pair(kMetaUnknown, kMetaUnknown));
    fail();
    EXPECT_EQ(s.SetObjectVersion(1, 2, 3), row.code);
    kel_test::fail_nothrow_new(0);
    EXPECT_EQ(s.GetDirtyFiles().size(), there ? 0u : 1u);
    EXPECT_EQ(s.LoadedFileCount(), there ? 0u : 1u);
    EXPECT_FALSE(s.HeldUnread());
    EXPECT_FALSE(s.IsDamaged(0));
    EXPECT_EQ(holds(), 0);
    kel::StoreDamage damage;
    EXPECT_FALSE(kel::TakeStoreDamage(g_context.SequenceNumber, &damage));
    if (there) {
      EXPECT_EQ(s.GetObjectVersion(1, &g, &v), 0u);
      EXPECT_EQ(std::make_pair(g, v), std::make_pair(7u, 8u)) << "the file read once the call could";
    }
  }
}

// A save puts a store file's new image in the file's place only once the
// image is whole. Where the file is absent, an image that reads whole is
// the file (a save cut between removing the old file and naming the image
// left it so): its pairs are taken, and nothing is marked changed (a
// rollback point's store takes it too). An image that cannot be taken is
// one no save put in place: the
// file is one not made yet, and nothing is held. An outage read nothing.
// An image beside a file that is there is never read.
TEST_F(MetaDataStore, TheNewImageBesideAnAbsentFileIsTakenOnlyWhole) {
  using Bytes = std::vector<std::uint8_t>;
  const Bytes whole = image(10752, "V", 1, {{1, 7, 8}, {2, 3, 4}});
  Bytes zeroed = whole;  // two records a write never reached
  zeroed.resize(whole.size() + 24, 0);
  Bytes cut = whole;
  cut.resize(whole.size() + 5, 0);
  const auto unknown = std::make_pair(kMetaUnknown, kMetaUnknown);
  const struct {
    const char* what;
    std::optional<Bytes> file, image;
    int slot = -1;  // a slot of the image's that fails with result
    int result = 0;
    DWORD code = 0;
    std::pair<std::uint32_t, std::uint32_t> pair{kMetaUnknown, kMetaUnknown};
    bool loaded = false;  // the file is in memory, taken from the image
  } rows[] = {
      {"a whole image", std::nullopt, whole, -1, 0, 0, {7, 8}, true},
      {"an empty image", std::nullopt, Bytes{}},
      {"an image whose header does not check", std::nullopt, Bytes(1024, 0)},
      {"an image with zeroed records", std::nullopt, zeroed},
      {"an image with a record of another file", std::nullopt, image(10752, "V", 1, {{1, 7, 8}, {10752, 1, 1}})},
      {"an image ending in a piece of a record", std::nullopt, cut},
      {"an image whose read fails", std::nullopt, whole, kSlotReadData, KEL_EIO},
      {"an image whose open fails", std::nullopt, whole, kSlotOpenFile, KEL_EIO},
      {"an outage at the image's read", std::nullopt, whole, kSlotReadData, KEL_EOUTAGE, kel::kWin32Outage},
      {"the file there with an image beside it", image(10752, "V", 1, {{1, 5, 6}}), whole, -1, 0, 0, {5, 6}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    if (row.file) putFile(0, *row.file);
    if (row.image) engine().addFile(imagePath(0), 200, 0, {}, *row.image);
    CKelMetaData s(&fakeengine::operations());
    // The image's fault lasts through the lookup and the update after it.
    if (row.slot == kSlotOpenFile) engine().failPath(row.slot, imagePath(0), row.result);
    else if (row.slot >= 0) engine().failNext(row.slot, row.result, 2);
    std::uint32_t g = 0, v = 0;
    EXPECT_EQ(s.GetObjectVersion(1, &g, &v), row.code);
    EXPECT_EQ(std::make_pair(g, v), row.pair);
    EXPECT_EQ(s.LoadedFileCount(), row.loaded || row.file ? 1u : 0u);
    if (s.File(0)) {
      EXPECT_EQ(s.File(0)->FromImage(), row.loaded);
    }
    EXPECT_TRUE(s.GetDirtyFiles().empty());
    EXPECT_FALSE(s.HeldUnread());
    EXPECT_FALSE(s.IsDamaged(0));
    EXPECT_EQ(holds(), 0);
    kel::StoreDamage damage;
    EXPECT_FALSE(kel::TakeStoreDamage(g_context.SequenceNumber, &damage));
    if (row.file) {
      EXPECT_EQ(engine().texts(kSlotOpenFile), (std::vector<std::string>{"OpenFile(" + metaPath(0) + ",1)"}));
    }
    if (row.code == 0 && !row.loaded && !row.file) {
      // Not made yet: an update makes it new, with none of the image's pairs.
      EXPECT_EQ(s.SetObjectVersion(1, 9, 9), 0u);
      EXPECT_EQ(s.GetObjectVersion(2, &g, &v), 0u);
      EXPECT_EQ(std::make_pair(g, v), unknown);
      EXPECT_EQ(s.File(0)->RecordCount(), 1u);
    }
  }
}

// The damage met belongs to the mount that met it: dropping the loaded
// files, or forgetting the damage at a new mount, lets the next lookup read
// the file again, and the hold is asked anew if it is still damaged.
TEST_F(MetaDataStore, DamageIsForgottenWithTheDroppedFilesAndAtANewMount) {
  const struct {
    const char* what;
    void (CKelMetaData::*forget)();
  } rows[] = {{"dropped files", &CKelMetaData::DropLoadedFiles}, {"a new mount", &CKelMetaData::ForgetDamage}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    putFile(0, std::vector<std::uint8_t>(1024, 0));  // a header that does not check
    CKelMetaData s(&fakeengine::operations());
    std::uint32_t g = 0, v = 0;
    ASSERT_EQ(s.GetObjectVersion(1, &g, &v), DWORD{ERROR_INVALID_DATA});
    (s.*row.forget)();
    EXPECT_FALSE(s.HeldUnread());
    EXPECT_FALSE(s.IsDamaged(0));
    ASSERT_EQ(s.GetObjectVersion(1, &g, &v), DWORD{ERROR_INVALID_DATA});
    EXPECT_EQ(engine().count(kSlotOpenFile), 2);
    EXPECT_EQ(holds(), 2);
    (s.*row.forget)();
    putFile(0, image(10752, "V", 1, {{1, 7, 8}}));
    EXPECT_EQ(s.GetObjectVersion(1, &g, &v), 0u);
    EXPECT_EQ(std::make_pair(g, v), std::make_pair(7u, 8u));
  }
}

// A read of a store file the drive could not read is recorded for the
// request that made it, whatever its phase, with the file it was for, so
// that the request says it in words and the drive's lines of it go to the
// trace; whether it was the request's own read after its mount tells which
// words. Once the load ends, a read of another kind in the same phase is
// not the store's.
TEST_F(MetaDataStore, AStoreReadTheDriveCouldNotReadIsRecordedForTheRequest) {
  const struct {
    const char* what;
    std::uint32_t phase;
    bool check;  // the Check's load of the identity
    bool after_mount;
  } rows[] = {
      {"a later request's lookup", kel::kPhaseQuery, false, true},
      {"a change's lookup", kel::kPhaseNameSpace, false, true},
      {"the Check's load", kel::kPhaseMetaData, true, false},
      {"a mount's", kel::kPhaseMount, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    SetUp();
    g_context.Phase = row.phase;
    const std::uint64_t seq = g_context.SequenceNumber;
    if (row.check) kel::ReadsOfTheCheck(seq);
    putFile(0, image(10752, "V", 1, {{1, 7, 8}}));
    FileSystemOperations ops = fakeengine::operations();
    ops.ReadData = UnreadableRead;
    CKelMetaData s(&ops);
    std::uint32_t g = 0, v = 0;
    EXPECT_EQ(s.GetObjectVersion(1, &g, &v), kel::Win32FromEngineResult(KEL_EIO));
    EXPECT_TRUE(s.HeldUnread());
    EXPECT_TRUE(kel::MountMetUnreadableBlock(seq));
    kel::UnreadableBlocks u;
    ASSERT_TRUE(kel::TakeUnreadableBlocks(seq, &u));
    EXPECT_EQ(u.first, 6400u);
    EXPECT_EQ(u.count, 32u);
    EXPECT_EQ(u.file, "QVMetaData000000.dat");
    EXPECT_EQ(u.after_mount, row.after_mount);
    kel::StoreDamage damage;
    EXPECT_FALSE(kel::TakeStoreDamage(seq, &damage)) << "the blocks say it";
  }
  SetUp();
  kel::NoteUnreadableBlocks(6400, 32);
  EXPECT_FALSE(kel::MountMetUnreadableBlock(g_context.SequenceNumber));
}

// The words of a store's damage are its request's: the first damage it met
// is taken once; a request that uses the same number later starts afresh.
TEST_F(MetaDataStore, TheRequestsFirstDamageIsTakenOnceAndALaterRequestStartsAfresh) {
  const std::uint64_t seq = g_context.SequenceNumber;
  putFile(0, std::vector<std::uint8_t>(1024, 0));  // headers that do not check
  putFile(1, std::vector<std::uint8_t>(1024, 0));
  CKelMetaData s(&fakeengine::operations());
  kel::BeginRequestTransfers(seq);
  EXPECT_EQ(s.LoadFile(1, false), DWORD{ERROR_INVALID_DATA});
  EXPECT_EQ(s.LoadFile(10752, false), DWORD{ERROR_INVALID_DATA});
  kel::StoreDamage damage;
  ASSERT_TRUE(kel::TakeStoreDamage(seq, &damage));
  EXPECT_EQ(damage.file, "QVMetaData000000.dat");
  EXPECT_FALSE(kel::TakeStoreDamage(seq, &damage));
  kel::SayOutageOfTheRequest(seq, false);
  kel::BeginRequestTransfers(seq);
  s.DropLoadedFiles();
  EXPECT_EQ(s.LoadFile(10752, false), DWORD{ERROR_INVALID_DATA});
  ASSERT_TRUE(kel::TakeStoreDamage(seq, &damage));
  EXPECT_EQ(damage.file, "QVMetaData000001.dat");
  kel::SayOutageOfTheRequest(seq, false);
}

TEST_F(MetaDataStore, WidthOfAnotherVolumeIsAdoptedOnFirstLoad) {
  putFile(0, image(5000, "W", 2, {{10, 1, 1}}));
  putFile(1, image(5000, "W", 2, {{7000, 4, 5}}));
  EXPECT_EQ(lookup(7000), std::make_pair(4u, 5u));
  EXPECT_EQ(store.ObjectsPerFile(), 5000u);
  EXPECT_EQ(store.LoadedFileCount(), 2u);  // the first guess, then the true file
}

TEST_F(MetaDataStore, SameValuesTwiceMarkNothingAndClearingEndsTheMark) {
  putFile(0, image(10752, "V", 1, {{1, 7, 8}}));
  EXPECT_EQ(store.SetObjectVersion(1, 7, 8), 0u);
  EXPECT_TRUE(store.GetDirtyFiles().empty());
  EXPECT_EQ(store.SetObjectVersion(1, 7, 9), 0u);
  EXPECT_EQ(dirtyIndexes(), (std::vector<std::uint32_t>{0}));
  store.ClearFileDirty(0);
  EXPECT_TRUE(store.GetDirtyFiles().empty());
  store.MarkFileDirty(3);  // not loaded: nothing to mark
  EXPECT_TRUE(store.GetDirtyFiles().empty());
}

TEST_F(MetaDataStore, VolumeIdentityComesFromTheLastFileOrFileZero) {
  putFile(0, image(10752, "IDENT-0", 3, {{1, 1, 1}}));
  putFile(2, image(10752, "IDENT-2", 4, {}));
  kel::KelVolumeInformation vi{};
  vi.Info.LastFileIndex = 2 * 10752 + 5;
  ASSERT_EQ(store.LoadVolumeIdentity(&vi), 0u);
  EXPECT_STREQ(vi.QuorvelVolumeID, "IDENT-2");
  EXPECT_EQ(vi.QuorvelReplica, 4u);

  CKelMetaData other(&fakeengine::operations());
  vi = {};
  vi.Info.LastFileIndex = 10752 + 1;  // file 1 is absent
  ASSERT_EQ(other.LoadVolumeIdentity(&vi), 0u);
  EXPECT_STREQ(vi.QuorvelVolumeID, "IDENT-0");
  EXPECT_EQ(vi.QuorvelReplica, 3u);

  SetUp();  // no files at all: the record is left as it is
  CKelMetaData none(&fakeengine::operations());
  std::strcpy(vi.QuorvelVolumeID, "KEEP");
  vi.QuorvelReplica = 9;
  EXPECT_EQ(none.LoadVolumeIdentity(&vi), 0u);
  EXPECT_STREQ(vi.QuorvelVolumeID, "KEEP");
  EXPECT_EQ(vi.QuorvelReplica, 9u);
}

TEST_F(MetaDataStore, LoadAllReadsEveryFileAndThenMarksNothing) {
  putFile(0, image(10752, "V", 1, {{1, 1, 1}}));
  putFile(2, image(10752, "V", 1, {{2 * 10752, 2, 2}}));
  kel::KelVolumeInformation vi{};
  vi.Info.LastFileIndex = 2 * 10752 + 3;
  ASSERT_EQ(store.LoadAll(&vi), 0u);
  EXPECT_TRUE(store.LoadedInFull());
  EXPECT_EQ(store.LoadedFileCount(), 2u);  // file 1 is absent
  EXPECT_EQ(store.SetObjectVersion(1, 5, 5), 0u);
  EXPECT_EQ(store.SetObjectVersion(10752 + 4, 5, 5), 0u);  // a new file, in memory only
  EXPECT_EQ(lookup(1), std::make_pair(5u, 5u));
  EXPECT_TRUE(store.GetDirtyFiles().empty());
  // A second LoadAll reads nothing more; an identity load ends the state.
  const int reads = engine().count(kSlotOpenFile);
  EXPECT_EQ(store.LoadAll(&vi), 0u);
  EXPECT_EQ(engine().count(kSlotOpenFile), reads);
  EXPECT_EQ(store.LoadVolumeIdentity(&vi), 0u);
  EXPECT_FALSE(store.LoadedInFull());
  EXPECT_EQ(store.SetObjectVersion(1, 6, 6), 0u);
  EXPECT_EQ(dirtyIndexes(), (std::vector<std::uint32_t>{0}));
}

TEST_F(MetaDataStore, FormatDropsWhatWasLoadedAndRefusesLongIdentifiers) {
  putFile(0, image(10752, "OLD", 1, {{1, 1, 1}}));
  lookup(1);
  engine().nodes.erase(metaPath(0));  // the volume was emptied
  ASSERT_EQ(store.FormatIdentity("NEW", 2, 5000), 0u);
  EXPECT_EQ(lookup(1), std::make_pair(kMetaUnknown, kMetaUnknown));
  EXPECT_EQ(store.File(0)->Header().ObjectsPerFile, 5000u);
  EXPECT_STREQ(store.File(0)->Header().VolumeID, "NEW");
  EXPECT_EQ(dirtyIndexes(), (std::vector<std::uint32_t>{0}));

  const std::string longest(31, 'a');
  EXPECT_EQ(store.FormatIdentity(longest, 3, 0), 0u);
  EXPECT_EQ(store.FormatIdentity(longest + "b", 3, 0), 87u);
  EXPECT_EQ(store.ReplicaNumber(), kMetaUnknown);
  EXPECT_EQ(store.VolumeIdentifier(), "");
}

TEST(MetaDataSettings, ObjectsPerFileZeroInTheConfigurationMeansTheDefault) {
  char tmpl[] = "/tmp/kel-meta-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  ::setenv("KEL_REGISTRY", (dir + "/registry.reg").c_str(), 1);
  struct {
    const char* line;
    std::uint32_t expect;
  } cases[] = {{"", 10752}, {"\"Objects Per MetaData File\"=dword:00000000", 10752},
               {"\"Objects Per MetaData File\"=dword:00001388", 5000}};
  for (const auto& c : cases) {
    std::ofstream f(dir + "/registry.reg");
    f << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\Quorvel\\Stravo\\KELFS]\n"
      << c.line << "\n";
    f.close();
    kel::ResetConfigCache();
    EXPECT_EQ(kel::ConfiguredObjectsPerFile(), c.expect) << c.line;
  }
  ::unsetenv("KEL_REGISTRY");
  kel::ResetConfigCache();
  std::filesystem::remove_all(dir);
}

}  // namespace
