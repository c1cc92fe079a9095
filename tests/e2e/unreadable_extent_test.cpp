// A mount whose metadata file continues in an allocation extent descriptor
// the drive cannot read (READ(10) answers 03/11/00 every time), through the
// real KelDriver on every medium, packed writing on and off. The volume
// holds "/k/a0", synced, then "/k/b0", synced; then the newest metadata
// file's entry and its mirror's are rewritten as the engine writes an entry
// whose block is full: their list of extents ends in a continuation to an
// allocation extent descriptor each, which holds the rest of the list, in a
// block of the disc no mount reads otherwise.
//
// The rows: the metadata file's descriptor, the mirror's, or both
// unreadable, and both with the cartridge memory naming the state before
// the newest (its write at the newest Sync's end cut). Where one file's
// descriptor reads, the mount takes that file: the newest state, read-only
// (it did not read the volume whole), said in the mount's words, and
// nothing is written. Where neither reads, the Check answers the mount's
// HRESULT, the listed Error names the blocks, the request after it shows no
// tree (no older one in its place, whatever the memory names), and nothing
// is written. With the blocks readable again, the next mount shows the
// newest state.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

using Tree = std::set<std::string>;

constexpr std::uint32_t kMirrorDistance = 16;  // the mirror's entry follows the metadata file's
constexpr std::uint16_t kAedTag = 258;
constexpr std::uint32_t kReadUnit = 128;  // the largest the drive reads at once (F2h's cluster)
// Extended file entry: the ICB tag's flags (the descriptors' kind in bits
// 0-2), the information length, the lengths of the extended attributes and
// of the descriptors, and where the variable part starts.
constexpr std::size_t kIcbFlags = 34, kEaLength = 208, kAdLength = 212, kEntryFixed = 216;
constexpr std::size_t kTagLocation = 12, kTagCrcLength = 10;
constexpr std::size_t kAedFixed = 24, kAedAdLength = 20;
constexpr std::uint32_t kContinuation = 3u << 30;

// Little-endian fields of a descriptor.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24;
}
template <class T>
void put_le(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

const std::regex kMountWords("The mount could not read blocks ([0-9]+) to ([0-9]+) of the disc \\(.+\\): (.+)");
constexpr char kMountedReadOnly[] =
    "the volume is mounted read-only (WriteProtectReason 0xC0002F4F) and nothing was written; every change is "
    "refused until a new engine mounts it with the blocks readable again.";
constexpr std::uint64_t kReadOnly = 0xC0002F4F;
constexpr char kNotMounted[] = "the newest state could not be mounted (HRESULT 0x";

// Which descriptors the drive cannot read, and what the Check does then.
struct Row {
  const char* name;
  bool main, mirror;
  bool stale_memory;  // the cartridge memory names the state before the newest, as a cut flush leaves it
  bool mounts;        // the newest state, from the file whose descriptor reads
};
void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }
const Row kRows[] = {
    {"TheMetadataFiles", true, false, false, true},
    {"TheMirrors", false, true, false, true},
    {"Both", true, true, false, false},
    {"BothWithAStaleMemory", true, true, true, false},
};

class UnreadableExtent : public Scenario, public ::testing::WithParamInterface<std::tuple<MediumSetup, Row>> {
 protected:
  const MediumSetup& medium() const { return std::get<0>(GetParam()); }
  const Row& row() const { return std::get<1>(GetParam()); }

  // The volume with both entries continued in a descriptor; the engine
  // ended.
  void SetUp() override {
    ScenarioOptions o;
    o.medium_type = medium().type;
    o.product = medium().product;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", medium().packed ? 1u : 0u}};
    start_checked(true);
    mkdir("/k");
    archive_file("/k/a0", 40000, 1);
    sync("SyncTime");
    stale_memory_ = cartridge().attributes.at(0x1500);
    archive_file("/k/b0", 30000, 2);
    sync("SyncTime");
    newest_ = tree();
    EngineElement newest_point;
    for (const EngineElement& e : rollback_info())
      if (number(e, "MetaDataFE_LSN") != 0) newest_point = e;
    unmount();
    ASSERT_FALSE(newest_point.name.empty()) << "no rollback point names the metadata file's entry";
    slot_ = static_cast<int>(number(newest_point, "SlotNumber"));
    const auto fe = static_cast<std::uint32_t>(number(newest_point, "MetaDataFE_LSN"));
    std::vector<BlocksRead> read;
    ASSERT_EQ(check(&read).back().name, "KelVolume") << engine_->describe();
    unmount();
    for (std::uint32_t entry : {fe, fe + kMirrorDistance}) {
      const std::uint32_t aed = unread_zero_block(read, fe, aeds_);
      ASSERT_NE(aed, 0u) << "no block of zeros the mount does not read";
      continue_in_descriptor(entry, aed);
      if (HasFatalFailure()) return;
      aeds_.push_back(aed);
    }
  }

  // The paths the mounted volume lists under "/" and "/k".
  Tree tree() { return tree_with("k"); }

  // A new engine on an emptied cache asked "Check"; the blocks its mount
  // read to *read.
  std::vector<EngineElement> check(std::vector<BlocksRead>* read = nullptr) {
    empty_cache();
    mark_ = sim_->service().transcript().size();
    start();
    elements_ = engine_->element_count();
    std::vector<EngineElement> answers = ask("Check");
    check_sequence_ = last_sequence();
    if (read) *read = reads_since(sim_->service().transcript(), mark_, cartridge().loaded_slot);
    return answers;
  }

  // A block of the slot below `below` that holds zeros, that no read of
  // `read` took, and that a read of a whole unit of the drive's does not
  // share with any of `taken`; 0 when there is none.
  std::uint32_t unread_zero_block(const std::vector<BlocksRead>& read, std::uint32_t below,
                                  const std::vector<std::uint32_t>& taken) {
    std::uint8_t b[kelsim::kBlockSize];
    for (std::uint32_t lsn = below; lsn-- > 0;) {
      const bool was_read = std::any_of(read.begin(), read.end(), [&](const BlocksRead& r) {
        return r.slot == slot_ && lsn >= r.first && lsn - r.first < r.count;
      });
      const bool unit_taken =
          std::any_of(taken.begin(), taken.end(), [&](std::uint32_t t) { return t / kReadUnit == lsn / kReadUnit; });
      if (was_read || unit_taken) continue;
      if (cartridge().read_blocks(slot_, lsn, 1, b) != 0) continue;
      if (std::all_of(b, b + sizeof b, [](std::uint8_t c) { return c == 0; })) return lsn;
    }
    return 0;
  }

  // The entry at `entry` keeps its first extent, split in two when it is
  // its only one, and continues in a descriptor at `aed` that holds the
  // rest, as the engine writes an entry whose block is full.
  void continue_in_descriptor(std::uint32_t entry, std::uint32_t aed) {
    std::uint8_t e[kelsim::kBlockSize], d[kelsim::kBlockSize] = {};
    ASSERT_EQ(cartridge().read_blocks(slot_, entry, 1, e), 0u);
    ASSERT_EQ(e[kIcbFlags] & 7, 0) << "the metadata file's descriptors are short ones";
    const std::uint32_t l_ea = le32(e + kEaLength), l_ad = le32(e + kAdLength);
    ASSERT_LE(kEntryFixed + l_ea + l_ad, sizeof e);
    ASSERT_GE(l_ad, 8u);
    const std::uint32_t partition_start = entry - le32(e + kTagLocation);
    std::uint8_t* ads = e + kEntryFixed + l_ea;
    std::vector<std::uint8_t> rest(ads + 8, ads + l_ad);
    if (rest.empty()) {  // one extent: its second half goes on in the descriptor
      const std::uint32_t bytes = le32(ads) & 0x3FFFFFFFu, blocks = bytes / kelsim::kBlockSize;
      ASSERT_GE(blocks, 2u);
      const std::uint32_t head = blocks / 2 * kelsim::kBlockSize;
      rest.resize(8);
      put_le<std::uint32_t>(rest.data(), bytes - head);
      put_le<std::uint32_t>(rest.data() + 4, le32(ads + 4) + blocks / 2);
      put_le<std::uint32_t>(ads, head);
    }
    put_le<std::uint32_t>(ads + 8, kContinuation | kelsim::kBlockSize);
    put_le<std::uint32_t>(ads + 12, aed - partition_start);
    put_le<std::uint32_t>(e + kAdLength, 16);
    put_le<std::uint16_t>(e + kTagCrcLength, static_cast<std::uint16_t>(kEntryFixed + l_ea + 16 - 16));
    retag_descriptor(e);
    // The descriptor: a tag like the entry's, its place, and the rest.
    std::memcpy(d, e, 16);
    put_le<std::uint16_t>(d, kAedTag);
    put_le<std::uint32_t>(d + kTagLocation, aed - partition_start);
    put_le<std::uint32_t>(d + kAedAdLength, static_cast<std::uint32_t>(rest.size()));
    std::memcpy(d + kAedFixed, rest.data(), rest.size());
    put_le<std::uint16_t>(d + kTagCrcLength, static_cast<std::uint16_t>(kAedFixed + rest.size() - 16));
    retag_descriptor(d);
    ASSERT_EQ(cartridge().write_blocks(slot_, aed, 1, d), 0u);
    ASSERT_EQ(cartridge().write_blocks(slot_, entry, 1, e), 0u);
  }

  // The Check's Errors: the mount's words once, naming a range that holds
  // one of the descriptors, and telling whether the newest state mounted;
  // nothing else but a healthy run's.
  void expect_words(bool mounted) {
    std::size_t said = 0;
    std::string errors;
    for (const EngineElement& e : engine_->elements(elements_)) {
      if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(check_sequence_)) continue;
      if (e.text.find("mdcudfsrcnp->vfs_name:") != std::string::npos) continue;  // F2h: a healthy run's
      errors += "\n  " + e.text;
      std::smatch w;
      if (!std::regex_match(e.text, w, kMountWords)) continue;
      ++said;
      const auto first = static_cast<std::uint32_t>(std::stoul(w[1]));
      const auto last = static_cast<std::uint32_t>(std::stoul(w[2]));
      EXPECT_TRUE(std::any_of(aeds_.begin(), aeds_.end(), [&](std::uint32_t a) { return a >= first && a <= last; }))
          << "the words name no descriptor: " << e.text;
      if (mounted) EXPECT_EQ(w[3], kMountedReadOnly) << e.text;
      else EXPECT_EQ(w[3].str().substr(0, std::strlen(kNotMounted)), kNotMounted) << e.text;
    }
    EXPECT_EQ(said, 1u) << "the Check's Errors:" << errors;
  }

  // No command since the Check's engine started wrote the disc or the
  // cartridge memory.
  void expect_nothing_written() {
    const auto& t = sim_->service().transcript();
    for (std::size_t i = mark_; i < t.size(); ++i)
      EXPECT_FALSE(writes_medium(t[i])) << "a failed or read-only mount wrote: " << t[i].line();
  }

  Tree newest_;
  kelsim::Attribute stale_memory_;  // 1500h as the Sync before the newest left it
  int slot_ = 0;
  std::vector<std::uint32_t> aeds_;  // the metadata file's descriptor, then the mirror's
  std::size_t mark_ = 0, elements_ = 0;
  std::uint64_t check_sequence_ = 0;
};

TEST_P(UnreadableExtent, AMountShowsTheNewestStateOrAnswersTheListedFailureAndWritesNothing) {
  // Readable, the descriptors carry the newest state: the mount reads both.
  std::vector<BlocksRead> read;
  ASSERT_EQ(check(&read).back().name, "KelVolume") << engine_->describe();
  EXPECT_EQ(tree(), newest_);
  unmount();
  for (std::uint32_t aed : aeds_)
    EXPECT_TRUE(std::any_of(read.begin(), read.end(), [&](const BlocksRead& r) {
      return r.slot == slot_ && aed >= r.first && aed - r.first < r.count;
    })) << "the mount did not read the descriptor at " << aed;
  std::vector<int> faults;
  for (int i = 0; i < 2; ++i) {
    if (!(i == 0 ? row().main : row().mirror)) continue;
    kelsim::FaultRule r = kelsim::read_error(aeds_[static_cast<std::size_t>(i)], aeds_[static_cast<std::size_t>(i)]);
    r.slot = slot_;
    faults.push_back(sim_->drive().add_fault(r));
  }
  if (row().stale_memory) {
    cartridge().attributes[0x1500] = stale_memory_;
    ASSERT_EQ(save_cartridge(), 0u);
  }
  const std::vector<EngineElement> answers = check();
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  for (int id : faults) EXPECT_GT(sim_->drive().fault_fired(id), 0) << "the mount did not meet the fault";
  expect_words(row().mounts);
  if (row().mounts) {
    EXPECT_EQ(answers.back().name, "KelVolume") << answers.back().raw;
    EXPECT_EQ(number(answers.back(), "WriteProtectReason"), kReadOnly) << answers.back().raw;
    EXPECT_EQ(tree(), newest_);
    unmount();
    expect_nothing_written();
  } else {
    EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    const std::vector<EngineElement> listed = ask("ReadDirectory", {{"Name", kelsim::escape_name("/")}});
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back().name, "HRESULT") << "a tree shown without the newest state: " << listed.back().raw;
    kill_engine();
    expect_nothing_written();
  }
  for (int id : faults) sim_->drive().remove_fault(id);
  const std::vector<EngineElement> whole = check();
  ASSERT_EQ(whole.back().name, "KelVolume") << engine_->describe();
  EXPECT_EQ(number(whole.back(), "WriteProtectReason"), 0u) << whole.back().raw;
  EXPECT_EQ(tree(), newest_) << "the mount with the descriptors readable again";
  unmount();
}

std::string row_test_name(const ::testing::TestParamInfo<std::tuple<MediumSetup, Row>>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + std::get<1>(i.param).name;
}

INSTANTIATE_TEST_SUITE_P(Media, UnreadableExtent,
                         ::testing::Combine(::testing::ValuesIn(kEveryMediumSetup), ::testing::ValuesIn(kRows)),
                         row_test_name);

}  // namespace
}  // namespace e2e
