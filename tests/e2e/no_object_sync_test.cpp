// A Sync that makes no new object (a rename, a deletion) leaves the
// volume's next unique id as it was. Cut by a power cut at its last write of
// the cartridge memory, it answers KelSync, and the memory still names the
// place of the state before it, with the same unique id. Through the real
// KelDriver on every medium, packed writing on and off:
// - the newest metadata file's entries (main and mirror) refused by the
//   rules (zeros), or unreadable: no mount takes the memory's older place;
//   the Check answers the mount's failure, writes nothing, and the same
//   engine shows the change once the entries read again;
// - a mount that reads the disc whole shows the change and brings the
//   memory up to it: the memory then names the newest place.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

namespace e2e {
namespace {

using Names = std::set<std::string>;

struct NoObjectChange {
  const char* name;
  const char* opcode;
  Attributes attributes;
  Names after;  // "/k" once the change is synced
};

const NoObjectChange kChanges[] = {
    {"RenameDirectory", "RenameDirectory", {{"Name", "/k/d"}, {"NewName", "/k/r0"}}, {"a0", "a1", "r0"}},
    {"Rename",
     "Rename",
     {{"Name", "/k/a1"}, {"NewName", "/k/a1r"}, {"OldGeneration", "0"}, {"OldVersion", "0"},
      {"NewGeneration", "0"}, {"NewVersion", "0"}},
     {"a0", "a1r", "d"}},
    {"Delete", "Delete", {{"Name", "/k/a0"}, {"Generation", "0"}, {"Version", "0"}}, {"a1", "d"}},
    {"DeleteDirectory", "DeleteDirectory", {{"Name", "/k/d"}}, {"a0", "a1"}},
};

// A change's request line: its names escaped, the fields every change carries.
Attributes request_of(const NoObjectChange& c) {
  Attributes a;
  for (const auto& [key, value] : c.attributes)
    a.push_back({key, key == "Name" || key == "NewName" ? kelsim::escape_name(value) : value});
  a.insert(a.end(), {{"KernelInterface", "0"}, {"BlockNumber", "0"}});
  return a;
}

// The place of the metadata file's entry the cartridge memory's position
// word names (attribute 1500h, value offset 56): slot and block.
struct Place {
  int slot = -1;
  std::uint32_t block = 0;
};
Place place_of(const std::vector<std::uint8_t>& value) {
  constexpr std::size_t kPosition = 56;
  if (value.size() < kPosition + 4) return {};
  const std::uint32_t word = std::uint32_t{value[kPosition]} << 24 | value[kPosition + 1] << 16 |
                             value[kPosition + 2] << 8 | value[kPosition + 3];
  return {static_cast<int>((word >> 26) & 0xF), (word & 0x3FFFFFFu) * 32};
}

constexpr std::uint32_t kMirrorDistance = 16;  // the mirror's entry follows the metadata file's

bool writes_memory(const TranscriptEntry& e) { return !e.is_notice() && (e.opcode() == 0x8D || e.opcode() == 0xDB); }

class NoObjectSync : public Scenario,
                     public ::testing::WithParamInterface<std::tuple<MediumSetup, NoObjectChange>> {
 protected:
  const MediumSetup& medium() const { return std::get<0>(GetParam()); }
  const NoObjectChange& change() const { return std::get<1>(GetParam()); }

  // "/k" with d, a0 and a1, synced; the engine unmounted.
  void SetUp() override {
    serve({});
    start_checked(true);
    mkdir("/k");
    mkdir("/k/d");
    archive_file("/k/a0", 40000, 1);
    archive_file("/k/a1", 50000, 2);
    sync("SyncTime");
    unmount();
    base_ = keep_cartridge();
  }

  void serve(const std::string& source) {
    serve_copy(medium().type, medium().product, source);
    dwords_ = {{"Packed Write Mode", medium().packed ? 1u : 0u}};
  }

  // On the base cartridge: the change, then a Sync, with the drive set to
  // lose power before the Sync's command `at` (none: no cut); the engine
  // killed after it. The Sync's answer; its commands to *commands.
  std::string change_and_sync(std::optional<std::size_t> at, std::vector<TranscriptEntry>* commands) {
    serve(base_);
    start_checked(true);
    const auto changed = ask(change().opcode, request_of(change()));
    EXPECT_FALSE(changed.empty() || changed.back().name == "HRESULT") << change().opcode;
    const int id = power_cut_before(at);
    const auto answers =
        ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    if (at) {
      EXPECT_EQ(sim_->drive().fault_fired(id), 1) << "the Sync ended before its command " << *at;
    }
    *commands = commands_of(sim_->service().transcript(), last_sequence());
    kill_engine();
    return answers.empty() ? "" : answers.back().name;
  }

  // The Sync cut at its last write of the cartridge memory: the place the
  // cut write would have named, the newest state's.
  Place cut_at_the_memory_write() {
    std::vector<TranscriptEntry> sync;
    EXPECT_EQ(change_and_sync(std::nullopt, &sync), "KelSync");
    std::size_t last = sync.size();
    for (std::size_t i = 0; i < sync.size(); ++i)
      if (writes_memory(sync[i])) last = i;
    if (last == sync.size()) {
      ADD_FAILURE() << "the Sync wrote no cartridge memory";
      return {};
    }
    std::vector<TranscriptEntry> cut;
    EXPECT_EQ(change_and_sync(last, &cut), "KelSync") << "a Sync cut at its memory's write";
    Place newest;
    for (const AttributeWrite& a : attribute_writes(sync[last]))
      if (a.id == 0x1500) newest = place_of(a.value);
    return newest;
  }

  std::vector<TranscriptEntry> transcript_since(std::size_t mark) {
    const auto& t = sim_->service().transcript();
    return {t.begin() + static_cast<std::ptrdiff_t>(mark), t.end()};
  }

  std::size_t writes_since(std::size_t mark) {
    std::size_t n = 0;
    for (const TranscriptEntry& e : transcript_since(mark)) n += writes_medium(e) ? 1 : 0;
    return n;
  }

  // A Check on an emptied cache with the newest entries damaged by `damage`
  // (which returns how to undo it): the mount's failure, nothing written;
  // once undone, the same engine shows the change.
  void expect_failed_then_newest(const std::function<std::function<void()>()>& damage) {
    serve(cut_);
    empty_cache();
    const std::function<void()> undo = damage();
    start();
    const std::size_t mark = sim_->service().transcript().size();
    const auto answers = ask("Check");
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().name, "HRESULT") << "a mount took the memory's older place: " << answers.back().raw
                                              << "\n/k: " << join(listing_or_none());
    EXPECT_EQ(writes_since(mark), 0u) << "a failed mount wrote the disc";
    undo();
    const auto again = ask("Check");
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(again.back().name, "KelVolume") << again.back().raw;
    EXPECT_EQ(listing("/k"), change().after) << "the change a Sync answered KelSync is lost";
    unmount();
  }

  // "/k" where the volume is mounted, else nothing.
  Names listing_or_none() {
    Names out;
    for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name("/k")}}))
      if (e.name == "KelDirent" && !e.attribute("ObjectName").empty())
        out.insert(kelsim::unescape_name(e.attribute("ObjectName")));
    return out;
  }
  static std::string join(const Names& n) {
    std::string out;
    for (const std::string& s : n) out += " " + s;
    return out;
  }

  std::vector<std::uint8_t> memory_value() {
    const auto it = cartridge().attributes.find(0x1500);
    return it == cartridge().attributes.end() ? std::vector<std::uint8_t>{} : it->second.value;
  }

  std::string base_, cut_;
};

TEST_P(NoObjectSync, NoMountTakesTheMemorysOlderPlaceAndAWholeMountBringsItUp) {
  const Place newest = cut_at_the_memory_write();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GE(newest.slot, 0) << "the cut write named no place";
  cut_ = keep_cartridge();
  // The memory still names the state before the Sync.
  serve(cut_);
  const Place named = place_of(memory_value());
  ASSERT_NE(named.block, newest.block) << "the cut did not leave the memory behind";

  // The newest entries read as zeros: the rules refuse them.
  expect_failed_then_newest([&] {
    std::vector<std::uint8_t> kept(2 * kelsim::kBlockSize), zeros(kelsim::kBlockSize, 0);
    for (int i = 0; i < 2; ++i) {
      const std::uint32_t b = newest.block + kMirrorDistance * static_cast<std::uint32_t>(i);
      EXPECT_EQ(cartridge().read_blocks(newest.slot, b, 1, kept.data() + i * kelsim::kBlockSize), 0u);
      EXPECT_EQ(cartridge().write_blocks(newest.slot, b, 1, zeros.data()), 0u);
    }
    EXPECT_EQ(save_cartridge(), 0u);
    return std::function<void()>([this, kept, newest] {
      for (int i = 0; i < 2; ++i)
        EXPECT_EQ(cartridge().write_blocks(newest.slot, newest.block + kMirrorDistance * static_cast<std::uint32_t>(i),
                                           1, kept.data() + i * kelsim::kBlockSize),
                  0u);
      EXPECT_EQ(save_cartridge(), 0u);
    });
  });
  // The newest entries unreadable.
  expect_failed_then_newest([&] {
    kelsim::FaultRule r = kelsim::read_error(newest.block, newest.block + kMirrorDistance);
    r.slot = newest.slot;
    const int id = sim_->drive().add_fault(r);
    return std::function<void()>([this, id] { sim_->drive().remove_fault(id); });
  });

  // A whole mount shows the change and brings the memory up to it.
  serve(cut_);
  start_checked(true);
  EXPECT_EQ(listing("/k"), change().after);
  unmount();
  const Place healed = place_of(memory_value());
  EXPECT_EQ(healed.block, newest.block) << "a whole mount left the memory naming an older place";
}

std::string test_name(const ::testing::TestParamInfo<std::tuple<MediumSetup, NoObjectChange>>& i) {
  return medium_setup_name(std::get<0>(i.param), false) + "_" + std::get<1>(i.param).name;
}

INSTANTIATE_TEST_SUITE_P(Media, NoObjectSync,
                         ::testing::Combine(::testing::ValuesIn(kEveryMediumSetup), ::testing::ValuesIn(kChanges)),
                         test_name);

}  // namespace
}  // namespace e2e
