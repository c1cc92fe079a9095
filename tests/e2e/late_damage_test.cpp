// Damage a request meets after the mount, through the real KelDriver on
// every medium, packed writing on and off: a volume formatted with four
// objects to a metadata file keeps its pairs in several files, and the
// Check reads only the first of them. With a later file's block unreadable
// the Check mounts the volume writable; the ReadDirectory that reads that
// file lists its files with their pairs not known, says once in listed
// words which file and blocks it could not read and that the volume is
// held read-only from then on, and writes nothing. The volume then tells
// the reason its words name and refuses every change at the door. A new
// engine with the block readable lists every file with its pair.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint32_t kReadOnly = 0xC0002F4F;
constexpr std::uint32_t kUnknown = 4294967295u;

class LateDamage : public MediumScenario {
 protected:
  static constexpr int kFiles = 12;

  // A volume of four objects to a metadata file: "/d" with kFiles synced
  // files, each with its pair.
  void write_volume() {
    dwords_.push_back({"Objects Per MetaData File", 4});
    start_checked(true);
    ask_one("Format", "KelVolume", {{"VolumeID", "LATE"}, {"Replica", "1"}});
    mkdir("/d");
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "/d/f" + std::to_string(i);
      std::string data(4000 + 67 * i, '\0');
      for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>(b * 3 + i);
      ASSERT_TRUE(archive_data(name, data, 2, static_cast<std::uint32_t>(i + 1)).ok) << name;
      pairs_[name.substr(3)] = {2, static_cast<std::uint32_t>(i + 1)};
    }
    sync("SyncTime");
    unmount();
    base_ = keep_cartridge();
  }

  struct Pair {
    std::uint32_t generation, version;
    bool operator==(const Pair&) const = default;
  };
  std::map<std::string, Pair> listed_pairs(std::uint64_t* seq = nullptr) {
    std::map<std::string, Pair> out;
    for (const auto& e : ask("ReadDirectory", {{"Name", "/d"}})) {
      const std::string name = e.attribute("ObjectName");
      if (e.name == "KelDirent" && !name.empty())
        out[name] = {static_cast<std::uint32_t>(number(e, "Generation")),
                     static_cast<std::uint32_t>(number(e, "Version"))};
    }
    if (seq) *seq = last_sequence();
    return out;
  }

  // The first block the listing of "/d" reads after a Check from the disc:
  // a metadata file the Check did not read.
  std::uint32_t block_the_listing_reads() {
    serve_copy(GetParam().type, GetParam().product, base_);
    empty_cache();
    start();
    check_mounts();
    const std::size_t mark = sim_->service().transcript().size();
    EXPECT_EQ(listed_pairs(), pairs_);
    const auto& t = sim_->service().transcript();
    std::uint32_t block = 0;
    for (std::size_t i = mark; i < t.size() && block == 0; ++i)
      if (t[i].opcode() == 0x28 && t[i].sequence == last_sequence()) block = (std::uint32_t{t[i].cdb[2]} << 24) |
                                                                          (std::uint32_t{t[i].cdb[3]} << 16) |
                                                                          (std::uint32_t{t[i].cdb[4]} << 8) | t[i].cdb[5];
    unmount();
    return block;
  }

  std::map<std::string, Pair> pairs_;
  std::string base_;
};

TEST_P(LateDamage, AStoreFileFirstReadByALaterRequestHoldsTheVolumeAndSaysSoOnce) {
  write_volume();
  ASSERT_FALSE(HasFatalFailure());
  const std::uint32_t block = block_the_listing_reads();
  ASSERT_NE(block, 0u) << "the listing read no metadata file the Check had not read";
  serve_copy(GetParam().type, GetParam().product, base_);
  const int slot = cartridge().loaded_slot;
  int fault = -1;
  const auto checked = check_with_unreadable_block(slot, block, &fault, {0x03, 0x11, 0x00});
  ASSERT_FALSE(checked.empty());
  ASSERT_EQ(checked.back().name, "KelVolume") << checked.back().raw;
  EXPECT_EQ(number(checked.back(), "WriteProtectReason"), 0u) << "the Check read the file after all";
  const std::size_t mark = sim_->service().transcript().size();  // the whole mount wrote its record

  std::uint64_t seq = 0;
  const auto listed = listed_pairs(&seq);
  EXPECT_EQ(listed.size(), pairs_.size());
  int unknown = 0;
  for (const auto& [name, pair] : listed) {
    if (pair == Pair{kUnknown, kUnknown}) ++unknown;
    else EXPECT_TRUE(pair == pairs_[name]) << name;
  }
  EXPECT_GT(unknown, 0) << "no file's pair came from the unreadable metadata file";
  const std::regex words("The volume's metadata file QVMetaData[0-9]{6}\\.dat could not be read \\(blocks " +
                         std::to_string(block) +
                         " to [0-9]+ of the disc\\): the volume is held read-only \\(WriteProtectReason 0xC0002F4F\\) "
                         "from this request on and nothing was written; .+");
  // The words once, and no other Error but those the README lists.
  const auto said = [&](std::uint64_t request) {
    int n = 0;
    for (const auto& e : engine_->elements())
      n += e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(request) &&
           std::regex_match(e.text, words);
    return n;
  };
  EXPECT_EQ(said(seq), 1) << engine_->describe();
  expect_errors_listed(seq);
  // Listed again: the file is not read again, nor said again.
  const std::size_t again = sim_->service().transcript().size();
  listed_pairs(&seq);
  EXPECT_EQ(said(seq), 0);
  expect_errors_listed(seq);
  for (std::size_t i = again; i < sim_->service().transcript().size(); ++i)
    EXPECT_NE(sim_->service().transcript()[i].opcode(), 0x28) << "the damaged file was read again";

  expect_every_request_kind_held(kReadOnly, kReadOnlyRefusal);
  EXPECT_EQ(writes_since(mark), "") << "the volume held for damage was written";
  unmount();
  sim_->drive().remove_fault(fault);
  start();
  const EngineElement whole = ask_one("Check", "KelVolume");
  EXPECT_EQ(number(whole, "WriteProtectReason"), 0u) << whole.raw;
  EXPECT_EQ(listed_pairs(), pairs_) << "a pair was lost";
  unmount();
}

INSTANTIATE_TEST_SUITE_P(Media, LateDamage, ::testing::ValuesIn(kEveryMediumSetup), medium_setup_test_name);

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A file whose data the drive cannot read fails its Restore alone, in the
// listed words and with 0x8007001E; the volume stays writable and the other
// files restore.
TEST_P(LateDamage, AFileWhoseDataCannotBeReadFailsItsRestoreAlone) {
  write_volume();
  ASSERT_FALSE(HasFatalFailure());
  serve_copy(GetParam().type, GetParam().product, base_);
  start_checked(true);
  const std::string damaged = "/d/f" + std::to_string(kFiles - 1);
  std::uint64_t block = 0;
  for (const auto& e : ask("ReadDirectory", {{"Name", "/d"}}))
    if (e.name == "KelDirent" && "/d/" + e.attribute("ObjectName") == damaged) block = number(e, "SpaceEntries.0.BlockNumber");
  unmount();
  ASSERT_NE(block, 0u);
  const int slot = cartridge().loaded_slot;
  ASSERT_EQ(slot, 0) << "the file's block is counted in the first disc's frame";
  kelsim::FaultRule r = kelsim::read_error(static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(block));
  r.slot = slot;
  const int fault = sim_->drive().add_fault(r);
  start();
  check_mounts();
  const std::size_t mark = sim_->service().transcript().size();
  const std::string answer = restore_answer(damaged, 2, kFiles);
  EXPECT_EQ(answer, "<HRESULT SequenceNumber=\"" + std::to_string(last_sequence()) + "\" HRESULT=\"" +
                        std::to_string(std::int32_t(0x8007001E)) + "\"></HRESULT>");
  const std::regex words("The file's data could not be read at blocks [0-9]+ to [0-9]+ of the disc: the request "
                         "fails \\(HRESULT 0x8007001E\\) and nothing was written; .+");
  int said = 0;
  for (const auto& e : engine_->elements())
    said += e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(last_sequence()) &&
            std::regex_match(e.text, words);
  EXPECT_EQ(said, 1) << engine_->describe();
  expect_errors_listed(last_sequence());
  EXPECT_EQ(writes_since(mark), "") << "the failed Restore wrote";
  EXPECT_EQ(number(ask_one("GetVolumeInfo", "KelVolume"), "WriteProtectReason"), 0u);
  expect_restores_as("/d/f0", 2, 1);
  mkdir("/after");
  sync("SyncTime");
  unmount();
  sim_->drive().remove_fault(fault);
}

}  // namespace
}  // namespace e2e
