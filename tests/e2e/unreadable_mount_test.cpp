// A mount writes only from the newest state it read whole. A block the
// mount reads that does not read, whatever sense the drive answers, must
// never hide a synced file or lose a stored generation and version, and
// the damaged mount writes nothing: it is read-only (WriteProtectReason
// 0xC0002F4F, every change refused) or it fails, saying so in the listed
// words. A failed mount leaves nothing behind: the same engine mounts the
// newest state once the block reads again. A new engine after a read-only
// mount finds every file and every pair.
//
// The sweep takes each range of blocks the Check's mount from the disc
// reads (cache emptied), its read of the volume's metadata files among them,
// and makes one block of it unreadable at a time, with each sense of the
// table. By default a few blocks of each range are taken: its first, its
// last and the first of each disc cluster between (the drive reads whole
// clusters of 32 blocks, so the other blocks of a cluster fail the same
// commands); with KEL_E2E_FULL_SWEEP set every block of every range is.
//
// The one read a mount excuses: on a rewritable disc the integrity
// descriptor a power cut tore in its rewrite in place reads as an
// unrecovered read error (03/11/00), and the mount makes it anew from the
// tree it read whole; such a mount may be writable.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

// One block of one slot's disc.
struct Block {
  int slot;
  std::uint32_t lsn;
  auto operator<=>(const Block&) const = default;
};

struct ReadSense {
  kelsim::Sense sense;
  const char* name;
};
// An unrecovered read error, an address mark not found, a hardware fault.
constexpr ReadSense kSenses[] = {{{0x03, 0x11, 0x00}, "03/11/00"},
                                 {{0x03, 0x02, 0x00}, "03/02/00"},
                                 {{0x04, 0x44, 0x00}, "04/44/00"}};

constexpr std::uint32_t kReadOnly = 0xC0002F4F;

// The ranges the mount (phase 1) and the Check's load of the volume's
// metadata files (phase 5) read from `mark` on, block by block.
std::set<std::vector<Block>> ranges_read(const std::vector<TranscriptEntry>& t, std::size_t mark, int slot) {
  constexpr std::uint32_t kPhaseMount = 1, kPhaseMetaData = 5;
  std::vector<TranscriptEntry> mount;
  for (std::size_t i = mark; i < t.size(); ++i)
    if (t[i].opcode() != 0x28 || t[i].phase == kPhaseMount || t[i].phase == kPhaseMetaData) mount.push_back(t[i]);
  std::set<std::vector<Block>> out;
  for (const BlocksRead& r : reads_since(mount, 0, slot)) {
    std::vector<Block> range;
    for (std::uint32_t b = 0; b < r.count; ++b) range.push_back({r.slot, r.first + b});
    out.insert(range);
  }
  return out;
}

bool full_sweep() { return std::getenv("KEL_E2E_FULL_SWEEP") != nullptr; }

// The blocks made unreadable: all of every range in a full sweep, else the
// first and last of each range and the first of each disc cluster between.
std::set<Block> blocks_to_break(const std::set<std::vector<Block>>& ranges) {
  constexpr std::uint32_t kClusterBlocks = 32;
  std::set<Block> out;
  for (const auto& r : ranges)
    for (std::size_t i = 0; i < r.size(); ++i)
      if (full_sweep() || i == 0 || i + 1 == r.size() || r[i].lsn % kClusterBlocks == 0) out.insert(r[i]);
  return out;
}

std::vector<std::string> errors_of(const std::vector<EngineElement>& answers) {
  std::vector<std::string> out;
  for (const EngineElement& e : answers)
    if (e.name == "Error") out.push_back(e.text);
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  return all;
}

class UnreadableAtMount : public MediumScenario {
 protected:
  // A request's answer and the Errors the engine said from its start on.
  std::vector<EngineElement> ask_saying(const std::string& opcode, const Attributes& attributes,
                                        std::vector<std::string>* errors) {
    const std::size_t from = engine_->elements().size();
    auto answers = ask(opcode, attributes);
    *errors = errors_of(engine_->elements(from));
    return answers;
  }

  static constexpr int kFiles = 12;

  // "/d" with kFiles synced files, each with its generation and version;
  // the last renamed (its version goes up) before the Sync.
  void write_folder() {
    start_checked(true);
    mkdir("/d");
    for (int i = 0; i < kFiles; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "/d/f%02d", i);
      std::string data(3000 + 97 * i, '\0');
      for (std::size_t b = 0; b < data.size(); ++b) data[b] = static_cast<char>(b * 7 + i);
      ASSERT_TRUE(archive_data(name, data, 1, static_cast<std::uint32_t>(i + 1)).ok) << name;
      pairs_[name + 3] = "1/" + std::to_string(i + 1);
    }
    sync("SyncTime");
    unmount();
    base_ = keep_cartridge();
  }

  // A new drive serves a copy of the cartridge as the Sync left it: every
  // damaged mount meets the same disc (a whole mount may write it).
  void serve_base() { serve_copy(GetParam().type, GetParam().product, base_); }

  // The files of "/d" with their generation and version as listed.
  std::map<std::string, std::string> listed_pairs() {
    std::map<std::string, std::string> out;
    for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name("/d")}})) {
      const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
      if (e.name == "KelDirent" && !name.empty()) out[name] = e.attribute("Generation") + "/" + e.attribute("Version");
    }
    return out;
  }

  // A Check's mount from the disc (cache emptied): every range it read.
  std::set<std::vector<Block>> ranges_of_a_mount() {
    serve_base();
    empty_cache();
    const int slot = cartridge().loaded_slot;
    start();
    const std::size_t mark = sim_->service().transcript().size();
    check_mounts();
    auto ranges = ranges_read(sim_->service().transcript(), mark, slot);
    EXPECT_EQ(listed_pairs(), pairs_);
    unmount();
    return ranges;
  }

  // The block is the E2h integrity descriptor's, read with an unrecovered
  // read error: the one read a mount excuses.
  bool excusable(const Block& b, const ReadSense& s) {
    return s.sense.key == 0x03 && s.sense.asc == 0x11 &&
           in_rewritable_lvid_cluster(cartridge(), GetParam().type, b.slot, b.lsn);
  }

  // A read-only mount refuses a change, naming the protection.
  void expect_change_refused() {
    std::vector<std::string> errors;
    const auto answers = ask_saying(
        "CreateDirectory", {{"Name", kelsim::escape_name("/d/new")}, {"KernelInterface", "0"}, {"BlockNumber", "0"}},
        &errors);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    const std::string all = joined(errors);
    EXPECT_NE(all.find("WriteProtectReason 0xC0002F4F"), std::string::npos) << all;
  }

  // The mount's words about the block, said once: what they say of it.
  // The lines that led to them go to the trace, whatever the sense: no
  // other Error is said (on F2h a healthy run says each name it looks up).
  std::string mount_words(const std::vector<std::string>& errors, std::size_t mark) {
    static const std::regex kWords("The mount could not read blocks [0-9]+ to [0-9]+ of the disc \\(.+\\): (.+)");
    std::smatch m;
    std::size_t said = 0, other = 0;
    std::string how;
    for (const std::string& e : errors) {
      if (std::regex_match(e, m, kWords)) ++said, how = m[1];
      else if (e.find("mdcudfsrcnp->vfs_name:") == std::string::npos) ++other;
    }
    EXPECT_EQ(said, 1u) << "the mount's Errors:" << joined(errors) << commands_since(mark);
    EXPECT_EQ(other, 0u) << "Errors not listed:" << joined(errors);
    return how;
  }

  // A mount that answered the volume: read-only, refusing a change, or,
  // for the integrity descriptor it makes anew, writable; every file listed.
  void expect_mounted(const EngineElement& volume, const std::string& how, bool excused) {
    EXPECT_EQ(number(volume, "WriteProtectReason"), excused ? 0u : kReadOnly) << volume.raw;
    const char* words = excused ? "the volume is mounted without them" : "the volume is mounted read-only";
    EXPECT_EQ(how.rfind(words, 0), 0u) << how;
    if (!excused) expect_change_refused();
    EXPECT_EQ(listing("/").count("d"), 1u);
    EXPECT_EQ(listing("/d").size(), pairs_.size()) << "a mount with a block unreadable hides files";
  }

  // A failed mount, then, in the same engine with the block readable, a
  // whole one with every pair.
  void expect_failed_then_whole(const EngineElement& answer, const std::string& how, int fault) {
    EXPECT_EQ(answer.name, "HRESULT") << answer.raw;
    EXPECT_EQ(how.rfind("the newest state could not be mounted", 0), 0u) << how;
    sim_->drive().remove_fault(fault);
    std::vector<std::string> said;
    const auto again = ask_saying("Check", {}, &said);
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(again.back().name, "KelVolume") << "a failed mount left the engine unable to mount: "
                                             << again.back().raw << joined(said);
    EXPECT_EQ(listed_pairs(), pairs_);
  }

  // A mount from the disc with `b` unreadable: read-only or failed, the
  // blocks named in the listed words, nothing written by its request.
  void mount_damaged(const Block& b, const ReadSense& s) {
    kelsim::FaultRule r = kelsim::read_error(b.lsn, b.lsn, s.sense);
    r.slot = b.slot;
    const int id = sim_->drive().add_fault(r);
    empty_cache();
    start();
    const std::size_t mark = sim_->service().transcript().size();
    std::vector<std::string> errors;
    const auto answers = ask_saying("Check", {}, &errors);
    ASSERT_FALSE(answers.empty());
    const std::string how = mount_words(errors, mark);
    const bool excused = excusable(b, s);
    const auto expect_nothing_written = [&](const char* who) {
      if (excused) return;
      // A mount whose request reads the store after it is judged with that
      // read: it writes nothing before its request's own reads are done,
      // the cartridge memory's record included.
      EXPECT_EQ(writes_since(mark), "") << who << commands_since(mark);
    };
    expect_nothing_written("a damaged mount wrote the disc");
    if (answers.back().name == "KelVolume") {
      expect_mounted(answers.back(), how, excused);
      expect_nothing_written("a read-only mount wrote the disc");
    } else {
      expect_failed_then_whole(answers.back(), how, id);
    }
    unmount();
    sim_->drive().remove_fault(id);
  }

  // The next mount, the block readable and the cache as the damaged mount
  // left it: every file with its generation and version, and it writes.
  void mount_again() {
    start();
    const auto answers = ask("Check");
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers.back().name, "KelVolume") << answers.back().raw;
    EXPECT_EQ(number(answers.back(), "WriteProtectReason"), 0u);
    EXPECT_EQ(listed_pairs(), pairs_) << "the next mount lost what the damaged mount did not read";
    unmount();
  }

  // The drive's commands from `mark` on, a line each.
  std::string commands_since(std::size_t mark) {
    std::string t;
    const auto& tr = sim_->service().transcript();
    for (std::size_t i = mark; i < tr.size(); ++i) t += "\n" + tr[i].line();
    return t;
  }

  std::map<std::string, std::string> pairs_;
  std::string base_;
};

TEST_P(UnreadableAtMount, ADamagedMountWritesNothingAndTheNextWholeMountKeepsEverything) {
  write_folder();
  ASSERT_FALSE(HasFatalFailure());
  const auto ranges = ranges_of_a_mount();
  ASSERT_FALSE(ranges.empty());
  const std::set<Block> blocks = blocks_to_break(ranges);
  std::printf("[ sweep ] %zu ranges, %zu blocks, %zu senses\n", ranges.size(), blocks.size(), std::size(kSenses));
  for (const Block& b : blocks) {
    for (const ReadSense& s : kSenses) {
      SCOPED_TRACE("slot " + std::to_string(b.slot) + " block " + std::to_string(b.lsn) + " sense " + s.name);
      serve_base();
      mount_damaged(b, s);
      mount_again();
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Media, UnreadableAtMount, ::testing::ValuesIn(kEveryMediumSetup), medium_setup_test_name);

}  // namespace
}  // namespace e2e
