// The rollback point search on builder images in the simulated cartridge:
// generations of the metadata entry chained by their previous locations or
// found by scanning, the walk over the slots, the callback's answers, and
// the slot in the drive before and after.
#include "sdk_support.h"

#include "generations.h"
#include "rollback.h"

#include "engine/udf/support_image.h"
#include "udf/udf_crc16.h"
#include "udf/udf_tag.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace sdktest {
namespace {

using PxoUtilityLib::RollbackPointRecord;

constexpr std::uint32_t kSector = 2048;
constexpr std::uint32_t kImageSectors = 8192;
constexpr std::uint32_t kCurrent = kBuilderCurrentMfe;

struct Script : PxoUtilityLib::RollbackCallback {
  std::vector<RollbackPointRecord> found;
  std::vector<std::uint32_t> errors;
  std::vector<std::vector<std::uint32_t>> finishRanks;
  int runningAnswer = 3, finishAnswer = 2;
  std::uint32_t pick = 0;
  int runningCalls = 0;
  int notifyStatus(int status, const std::vector<std::uint32_t>& ranks, std::uint32_t& selected) override {
    selected = pick;
    if (status == 0) {
      ++runningCalls;
      return runningAnswer;
    }
    finishRanks.push_back(ranks);
    return finishAnswer;
  }
  void pointFound(const RollbackPointRecord& p) override { found.push_back(p); }
  void slotError(std::uint32_t code) override { errors.push_back(code); }
  std::vector<std::pair<int, std::uint32_t>> points() const {
    std::vector<std::pair<int, std::uint32_t>> out;
    for (const auto& p : found) out.emplace_back(p.slot, p.mfeLsn);
    return out;
  }
};

using Points = std::vector<std::pair<int, std::uint32_t>>;

// The Error a slot's search gives where it met a block the drive could not
// read.
std::string stoppedAt(std::uint32_t block, int slot) {
  return "The search for rollback points stopped at block " + std::to_string(block) + " of slot " +
         std::to_string(slot) +
         ": the drive could not read it, so the points recorded below it on that disc are not listed. The points "
         "listed can be mounted; ask again once the disc reads.";
}

class SdkRollback : public SdkSimTest {
 protected:
  // A cartridge of `slots` slots; `written` get builder images with the
  // generations; the slot `loaded` is in the drive (and is the last written
  // slot of the cartridge memory).
  void cartridge(std::uint8_t type, std::vector<int> written, const std::vector<Generation>& generations,
                 std::uint8_t loaded = 0, std::uint8_t slots = 3) {
    kelsim::CartridgeSetup c;
    c.medium_type = type;
    c.slots = slots;
    c.disc_blocks = kImageSectors;
    c.loaded_slot = loaded;
    start("QMR-T300B", c);
    const bool rewritable = type == 0xE2;
    for (int slot : written) {
      auto spec = udf_test::spec_for(rewritable ? udf_test::MediumClass::Rewritable : udf_test::MediumClass::WriteOnce,
                                     static_cast<std::uint32_t>(slot));
      std::vector<std::uint8_t> image;
      udf_test::build_volume(spec, image);
      const std::vector<std::uint8_t> base(image.begin() + std::size_t{kCurrent} * kSector,
                                           image.begin() + std::size_t{kCurrent + 1} * kSector);
      for (const Generation& g : generations) putGeneration(image, base, g);
      if (imageHook_) imageHook_(image);
      ASSERT_EQ(sim_->cartridge().write_blocks(slot, 0, kImageSectors, image.data()), ERROR_SUCCESS);
      kelsim::Disc& d = sim_->cartridge().disc(slot);
      d.formatted = true;
      d.status = rewritable ? kelsim::DiscStatus::Complete : kelsim::DiscStatus::Incomplete;
      // Written as the engine leaves a slot: its track and a second one.
      if (!rewritable)
        d.tracks = {kelsim::Track{0, kImageSectors - 64, writtenTo_, false, false},
                    kelsim::Track{kImageSectors - 64, 64, kImageSectors - 64, false, true}};
      else d.highest_written = kImageSectors;
    }
    ASSERT_EQ(sim_->cartridge().save(), ERROR_SUCCESS);
    host().records[0x40107014] = {mountInfo(type)};
  }
  static Bytes mountInfo(std::uint8_t type) {
    MDCFS_MOUNT_INFORMATION i{};
    i.MediumType = type;
    i.VolumeStatus = 0x81;
    Bytes b(sizeof i);
    std::memcpy(b.data(), &i, sizeof i);
    return b;
  }
  std::function<void(std::vector<std::uint8_t>&)> imageHook_;
  // The next writable block of a write-once slot's first track: what lies
  // at and above it was never recorded.
  std::uint32_t writtenTo_ = kImageSectors - 128;
  std::uint64_t search(Script& script) {
    const auto before = sim_->cartridge().loaded_slot;
    const std::uint64_t r = PxoUtilityLib::runRollbackInfo(path().c_str(), script);
    EXPECT_EQ(sim_->cartridge().loaded_slot, before) << "the drive must hold the slot it held";
    return r;
  }
  // A search of slot 0 answers `result`, finds the points at `found`, and
  // says one Error, that it stopped at `stopped`, or none.
  void expectSearch(std::uint64_t result, const std::vector<std::uint32_t>& found,
                    std::optional<std::uint32_t> stopped) {
    Script script;
    EXPECT_EQ(search(script), result);
    std::vector<std::uint32_t> lsns;
    for (const auto& p : script.found) lsns.push_back(p.mfeLsn);
    EXPECT_EQ(lsns, found);
    std::vector<std::string> errors;  // level 4: the host's "Error"
    for (const LogLine& l : host().logs)
      if (l.level == 4) errors.push_back(narrowText(l.text));
    EXPECT_EQ(errors, stopped ? std::vector<std::string>{stoppedAt(*stopped, 0)} : std::vector<std::string>{});
  }
};

// Generations of every written slot: the current entry and three older.
const Generation kChain[] = {
    {kCurrent, 4200}, {4200, 4150}, {4150, 4100}, {4100, std::nullopt}};

TEST_F(SdkRollback, ChainsScansAndEntriesThatGiveNoPoint) {
  auto chain = [](std::function<void(std::vector<Generation>&)> change) {
    std::vector<Generation> g(std::begin(kChain), std::end(kChain));
    change(g);
    return g;
  };
  const struct {
    const char* name;
    std::vector<Generation> generations;
    std::vector<std::uint32_t> found;
    bool scans;  // whole chunks were read
    const char* log;
    bool noAnchor = false;
    bool readError = false;  // the RUB holding 4150 cannot be read
    bool hugeMainVds = false;  // the anchor's main sequence runs past the disc
  } rows[] = {
      {"chain intact", chain([](auto&) {}), {kCurrent, 4200, 4150, 4100}, false, nullptr},
      {"no previous locations: scanning below the current entry",
       chain([](auto& g) { for (auto& e : g) e.previous.reset(); }), {kCurrent, 4200, 4150, 4100}, false, nullptr},
      {"no anchor: scanning from the track's end", chain([](auto&) {}), {kCurrent, 4200, 4150, 4100}, true,
       "readAVDP error", true},
      {"read error inside a chunk: the slot's search ends there", chain([](auto&) {}), {kCurrent, 4200}, true,
       "stopped at block 4159 of slot 0", true, true},
      {"read error on the chain: the slot's search ends there", chain([](auto&) {}), {kCurrent, 4200}, false,
       "stopped at block 4150 of slot 0", false, true},
      {"main sequence past the disc: the reserve one", chain([](auto&) {}), {kCurrent, 4200, 4150, 4100}, false,
       "VDS read error LSN=0x00000120", false, false, true},
      {"pointer not below", chain([](auto& g) { g[1].previous = 4300; }), {kCurrent, 4200, 4150, 4100}, false,
       "before MFE 0x10CC >= now MFE 0x1068"},
      {"other implementation", chain([](auto& g) { g[2].otherImplementation = true; }), {kCurrent, 4200, 4100}, false,
       "unknown Implementation Id 00 2A 54 61 72 6E 20 6B"},
      {"other serial", chain([](auto& g) { g[2].otherSerial = true; }), {kCurrent, 4200, 4100}, false,
       "Tag Serial Number"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    imageHook_ = nullptr;
    if (row.noAnchor)
      imageHook_ = [](std::vector<std::uint8_t>& image) {
        std::memset(&image[std::size_t{256} * kSector], 0, kSector);
        std::memset(&image[std::size_t{kImageSectors - 1} * kSector], 0, kSector);
      };
    if (row.hugeMainVds)
      imageHook_ = [](std::vector<std::uint8_t>& image) {
        std::uint8_t* anchor = &image[std::size_t{256} * kSector];
        const std::uint32_t length = 0xFFFFF800u;
        std::memcpy(anchor + 16, &length, 4);
        udf_test::reseal(anchor);
      };
    cartridge(0xE1, {0}, row.generations);
    if (row.readError) sim_->drive().add_fault(kelsim::read_error(4150, 4150));
    Script script;
    EXPECT_EQ(search(script), 0u);
    std::vector<std::uint32_t> lsns;
    for (const auto& p : script.found) lsns.push_back(p.mfeLsn);
    EXPECT_EQ(lsns, row.found);
    // Following the chain reads nothing above the current entry's RUB; a
    // scan from the track's end does.
    bool above = false;
    for (const auto& e : commands(0x28)) above |= kelsim::get_be32(e.cdb.data() + 2) >= kCurrent + 64;
    EXPECT_EQ(above, row.scans);
    if (row.log) {
      EXPECT_TRUE(host().logged(row.log));
    }
    for (const auto& p : script.found) EXPECT_EQ(p.fsdLsn, 4352u);  // short AD: position + 4096
    SdkSimTest::TearDown();
  }
}

// Both descriptor sequences of a write-once builder image unlinked from the
// metadata files, as a change not yet written leaves them: the metadata
// partition map names the partition's end.
void unlinkSequences(std::vector<std::uint8_t>& image) {
  const udf_test::ImageLayout layout = udf_test::layout_for(udf_test::spec_for(udf_test::MediumClass::WriteOnce));
  for (std::uint32_t vds : {layout.main_vds, layout.reserve_vds}) {
    std::uint8_t* lvd = &image[std::size_t{vds + 3} * kSector];  // PVD, IUVD, PD, LVD
    ASSERT_EQ(lvd[0], 6) << "no LVD at " << vds + 3;
    std::uint32_t maps = 0;
    std::memcpy(&maps, lvd + 268, 4);
    for (std::size_t at = 440, n = 0; n < maps && at + 48 <= kSector && lvd[at + 1] != 0; ++n, at += lvd[at + 1]) {
      if (lvd[at] != 2) continue;
      std::memcpy(lvd + at + 40, &layout.partition_len, 4);
      std::memcpy(lvd + at + 44, &layout.partition_len, 4);
    }
    udf_test::reseal(lvd);
  }
}

// A slot whose search meets blocks the drive cannot read gives up at the
// first of them: the points above are listed, one Error names the block,
// and the read that failed is the search's last. A read the drive never
// answered is no unreadable block: the search fails with it. Descriptors
// unlinked from the metadata files name the partition's end, which a
// write-once disc never recorded: with no record of the newest entry in the
// cartridge memory, the slot is scanned from its track's next writable
// block, and nothing above it is read.
TEST_F(SdkRollback, AnUnreadableRunEndsTheSlotsSearchWithOneError) {
  constexpr std::uint32_t kRunFirst = 4096, kRunLast = 4159;  // two RUBs, holding 4100 and 4150
  constexpr std::uint32_t kWrittenEnd = 4608;                 // above the builder's metadata
  const struct {
    const char* name;
    bool run;       // kRunFirst..kRunLast unreadable
    bool noAnchor;  // scanning from the track's next writable block
    bool dropped;   // the service drops the connection of the chain's read of 4150
    bool unlinked;  // and the track recorded up to kWrittenEnd only
    std::vector<std::uint32_t> found;
    std::optional<std::uint32_t> stopped;  // the block the Error names
    std::uint64_t result;
  } rows[] = {
      {"the chain meets the run", true, false, false, false, {kCurrent, 4200}, 4150, 0},
      {"a scan meets the run", true, true, false, false, {kCurrent, 4200}, 4159, 0},
      {"the chain's read gets no answer", false, false, true, false, {kCurrent, 4200}, std::nullopt, 0x110500},
      {"unlinked descriptors", false, false, false, true, {kCurrent, 4200, 4150, 4100}, std::nullopt, 0},
      {"unlinked descriptors, the scan meets the run", true, false, false, true, {kCurrent, 4200}, 4159, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    imageHook_ = [&row](std::vector<std::uint8_t>& image) {
      if (row.noAnchor) {
        std::memset(&image[std::size_t{256} * kSector], 0, kSector);
        std::memset(&image[std::size_t{kImageSectors - 1} * kSector], 0, kSector);
      }
      if (row.unlinked) unlinkSequences(image);
    };
    writtenTo_ = row.unlinked ? kWrittenEnd : kImageSectors - 128;
    cartridge(0xE1, {0}, {std::begin(kChain), std::end(kChain)});
    if (row.run) sim_->drive().add_fault(kelsim::read_error(kRunFirst, kRunLast));
    int drop = -1;
    if (row.dropped) {
      kelsim::FaultRule rule = kelsim::drop_connection(0x28);
      rule.first_lba = rule.last_lba = 4150;
      rule.times = 1;
      drop = sim_->drive().add_fault(rule);
    }
    expectSearch(row.result, row.found, row.stopped);
    const auto reads = commands(0x28);
    ASSERT_FALSE(reads.empty());
    const auto first = [](const kelsim::TranscriptEntry& e) { return kelsim::get_be32(e.cdb.data() + 2); };
    const auto end = [&](const kelsim::TranscriptEntry& e) { return first(e) + kelsim::get_be16(e.cdb.data() + 7); };
    const auto inRun = [&](const kelsim::TranscriptEntry& e) { return first(e) <= kRunLast && end(e) > kRunFirst; };
    if (row.run) {
      EXPECT_EQ(std::count_if(reads.begin(), reads.end(), inRun), 1) << "the run is read once";
      EXPECT_TRUE(inRun(reads.back())) << "a read after the run: " << first(reads.back());
    }
    if (row.unlinked) {
      for (const auto& e : reads) EXPECT_LE(end(e), kWrittenEnd) << "a read above the recorded blocks: " << first(e);
    }
    if (row.dropped) {
      EXPECT_EQ(sim_->drive().fault_fired(drop), 1);
    }
    SdkSimTest::TearDown();
  }
}

// Attribute 1500h as the engine keeps it while the descriptors are
// unlinked: its position word names `place` (a block of the builder's
// partition) on `slot`; with `breakCheck` its check value is off by one.
void recordPlace(kelsim::Cartridge& c, std::uint32_t slot, std::uint32_t place, bool breakCheck) {
  Bytes v(128, 0);
  std::memcpy(v.data(), "KEL", 3);
  v[3] = 1;
  v[7] = 120;
  const std::uint32_t word = slot << 26 | (place - kBuilderPartition + 4096) / 32;
  for (int i = 0; i < 4; ++i) v[56 + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
  const std::uint16_t crc = static_cast<std::uint16_t>(mdcudfsr_crc16(v.data(), 126) ^ (breakCheck ? 1 : 0));
  v[126] = static_cast<std::uint8_t>(crc >> 8);
  v[127] = static_cast<std::uint8_t>(crc);
  c.attributes[0x1500] = kelsim::Attribute{0, v};
}

// Unlinked descriptors: the chain is followed from the entry the cartridge
// memory's record names, reading what the search reads with the
// descriptors linked. A record that names no entry of the slot (another
// slot, a block past the partition or one that holds no entry, a broken
// check value, none kept) leaves the slot scanned from its track's next
// writable block. A record naming a block the drive cannot read is said as
// the stop there, never passed over; a read of the record the drive never
// answered fails the search.
TEST_F(SdkRollback, UnlinkedDescriptorsAreFollowedFromTheCartridgeMemorysRecord) {
  constexpr std::uint32_t kWrittenEnd = 4608;
  constexpr std::uint32_t kNoEntry = 4160;
  const std::uint32_t partitionEnd =
      kBuilderPartition + udf_test::layout_for(udf_test::spec_for(udf_test::MediumClass::WriteOnce)).partition_len;
  const std::vector<std::uint32_t> all = {kCurrent, 4200, 4150, 4100};
  struct Record {
    std::uint32_t slot, place;
    bool breakCheck = false;
  };
  const struct {
    const char* name;
    std::optional<Record> record;
    bool unreadablePlace;  // the block the record names cannot be read
    bool dropped;          // the service drops the connection of the record's read
    std::vector<std::uint32_t> found;
    bool followed;  // read only what the linked search reads
    std::uint64_t result;
  } rows[] = {
      {"the record names the current entry", Record{0, kCurrent}, false, false, all, true, 0},
      {"the record names another slot", Record{1, kCurrent}, false, false, all, false, 0},
      {"the record's check value does not hold", Record{0, kCurrent, true}, false, false, all, false, 0},
      {"the record names a block that holds no entry", Record{0, kNoEntry}, false, false, all, false, 0},
      {"the record names the partition's end", Record{0, partitionEnd}, false, false, all, false, 0},
      {"no record kept", std::nullopt, false, false, all, false, 0},
      {"the record names a block the drive cannot read", Record{0, kCurrent}, true, false, {}, false, 0},
      {"the record's read gets no answer", Record{0, kCurrent}, false, true, {}, false, 0x110E01},
  };
  const auto firstOf = [](const kelsim::TranscriptEntry& e) { return kelsim::get_be32(e.cdb.data() + 2); };
  const auto readsOf = [&](const std::vector<kelsim::TranscriptEntry>& t) {
    std::vector<std::uint32_t> out;
    for (const auto& e : t) out.push_back(firstOf(e));
    return out;
  };
  writtenTo_ = kWrittenEnd;
  imageHook_ = nullptr;
  cartridge(0xE1, {0}, {std::begin(kChain), std::end(kChain)});
  Script linkedScript;
  ASSERT_EQ(search(linkedScript), 0u);
  const std::vector<std::uint32_t> linked = readsOf(commands(0x28));
  SdkSimTest::TearDown();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    imageHook_ = [](std::vector<std::uint8_t>& image) { unlinkSequences(image); };
    cartridge(0xE1, {0}, {std::begin(kChain), std::end(kChain)});
    if (row.record) recordPlace(sim_->cartridge(), row.record->slot, row.record->place, row.record->breakCheck);
    ASSERT_EQ(sim_->cartridge().save(), ERROR_SUCCESS);
    if (row.unreadablePlace) sim_->drive().add_fault(kelsim::read_error(kCurrent, kCurrent));
    if (row.dropped) sim_->drive().add_fault(kelsim::drop_connection(0x8C));
    expectSearch(row.result, row.found, row.unreadablePlace ? std::optional<std::uint32_t>(kCurrent) : std::nullopt);
    const auto reads = commands(0x28);
    if (row.followed) {
      EXPECT_EQ(readsOf(reads), linked);
    }
    const bool scanned = std::any_of(reads.begin(), reads.end(), [&](const auto& e) { return firstOf(e) >= kCurrent + 64; });
    EXPECT_EQ(scanned, !row.followed && row.result == 0 && !row.unreadablePlace);
    for (const auto& e : reads)
      EXPECT_LE(firstOf(e) + kelsim::get_be16(e.cdb.data() + 7), kWrittenEnd) << "a read above the recorded blocks";
    if (row.unreadablePlace) {
      ASSERT_FALSE(reads.empty());
      EXPECT_EQ(firstOf(reads.back()), kCurrent) << "a read after the block the record names";
    }
    if (row.dropped) {
      for (const auto& e : reads) EXPECT_LT(firstOf(e), kCurrent) << "the chain read without the record";
    }
    SdkSimTest::TearDown();
  }
}

TEST_F(SdkRollback, WalkOverTheSlotsAndRanks) {
  const Generation two[] = {{kCurrent, 4100}, {4100, std::nullopt, false, false, 77}};
  // The last written slot known: downward past the blank slot 2.
  cartridge(0xE1, {0, 1}, {std::begin(two), std::end(two)}, 2);
  Script down;
  EXPECT_EQ(search(down), 0u);
  EXPECT_EQ(down.points(), (Points{{1, kCurrent}, {1, 4100}, {0, kCurrent}, {0, 4100}}));
  EXPECT_EQ(down.found[1].fsdLsn, 77u);  // long AD: the logical block
  EXPECT_EQ(down.found[3].knownCount, 4u);
  EXPECT_EQ(down.finishRanks, (std::vector<std::vector<std::uint32_t>>{{}}));
  SdkSimTest::TearDown();

  // Unknown: upward from slot 0, ending at the first blank slot.
  cartridge(0xE1, {0, 2}, {std::begin(two), std::end(two)}, 0);
  ASSERT_EQ(sim_->drive().remove_attribute(0x0D00), ERROR_SUCCESS);
  Script up;
  EXPECT_EQ(search(up), 0u);
  EXPECT_EQ(up.points(), (Points{{0, kCurrent}, {0, 4100}}));
  EXPECT_EQ(up.found[1].knownCount, 0u);
  EXPECT_EQ(up.finishRanks, (std::vector<std::vector<std::uint32_t>>{{1, 2}}));
  EXPECT_TRUE(host().logged("slotNo=1 is uninitialized"));
}

TEST_F(SdkRollback, AnswersOfTheCallbackAndTheSlotInTheDrive) {
  const struct {
    const char* name;
    int running, finish;
    std::uint32_t pick;
    std::uint64_t result;
    bool unmounted;
  } rows[] = {
      {"finish picks a point", 3, 2, 3, 0, false},
      {"finish index = number of points", 3, 2, 8, 0x5000102, false},
      {"finish cancels", 3, 0, 0, 0x500FFFF, true},
      {"finish illegal", 3, 7, 0, 0x5000101, false},
      {"running picks", 2, 2, 0, 0, false},
      {"running cancels", 1, 2, 0, 0x500FFFF, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    cartridge(0xE1, {0, 1}, {std::begin(kChain), std::end(kChain)}, 1, 3);
    Script script;
    script.runningAnswer = row.running;
    script.finishAnswer = row.finish;
    script.pick = row.pick;
    EXPECT_EQ(search(script), row.result);
    EXPECT_EQ(host().unmounts.size(), row.unmounted ? 1u : 0u);
    if (row.running == 2) {
      EXPECT_TRUE(script.finishRanks.empty());
      EXPECT_EQ(script.found.size(), 1u);
    }
    SdkSimTest::TearDown();
  }

  // No point anywhere: success without asking the finish.
  cartridge(0xE1, {}, {}, 1);
  Script none;
  EXPECT_EQ(search(none), 0u);
  EXPECT_TRUE(none.found.empty());
  EXPECT_TRUE(none.finishRanks.empty());
}

TEST_F(SdkRollback, RewritableSlotsAreUninitialisedUnformattedOrWithAZeroFirstRub) {
  const Generation one[] = {{kCurrent, std::nullopt}};
  cartridge(0xE2, {0}, {std::begin(one), std::end(one)}, 2);
  sim_->cartridge().disc(1).formatted = true;  // formatted, nothing written
  sim_->cartridge().disc(1).status = kelsim::DiscStatus::Complete;
  ASSERT_EQ(sim_->cartridge().save(), ERROR_SUCCESS);
  Script script;
  EXPECT_EQ(search(script), 0u);
  EXPECT_EQ(script.points(), (Points{{0, kCurrent}}));
  EXPECT_TRUE(host().logged("slotNo=2 is uninitialized"));
  EXPECT_TRUE(host().logged("slotNo=1 is uninitialized"));
  EXPECT_EQ(commands(0x23).size(), 3u);
}

TEST_F(SdkRollback, HostFunctionKeepsPointsInOrderAndMapsForeignExceptions) {
  std::vector<_KEL_SDK_ROLLBACK_INFO> points;
  PxoUtilityLib::RollbackCollector collector(points);
  for (std::uint32_t index : {0u, 1u, 3u})
    collector.pointFound(RollbackPointRecord{index, u"", 0, static_cast<std::uint8_t>(index), 100 + index, 7});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].SlotNumber, 1);
  EXPECT_EQ(points[1].MetaDataFE_LSN, 101);

  cartridge(0xE1, {0}, {std::begin(kChain), std::end(kChain)});
  std::vector<_KEL_SDK_ROLLBACK_INFO> found;
  EXPECT_EQ(KelDriveSDK_Quorvel_GetRollbackInfo(path().c_str(), found), 0u);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].MetaDataFE_LSN, static_cast<std::int32_t>(kCurrent));
  EXPECT_EQ(found[3].MetaDataFE_LSN, 4100);
  EXPECT_EQ(found[3].FsdLsn, 4352);

  struct Throws : Script {
    bool standard;
    void pointFound(const RollbackPointRecord&) override {
      if (standard) throw std::runtime_error("x");
      throw 5;
    }
  } thrower;
  thrower.standard = true;
  EXPECT_EQ(search(thrower), 0x10001u);
  thrower.standard = false;
  EXPECT_EQ(search(thrower), 0x10002u);
}

}  // namespace
}  // namespace sdktest
