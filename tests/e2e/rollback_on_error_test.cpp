// "Rollback Mount On Error" 1 on a volume whose newest state holds a block
// the drive cannot read (READ(10) answers 03/11/00 every time), through the
// real KelDriver on every medium, packed writing on and off. The volume
// holds "/k/a0", synced, then "/k/b0" and "/k/d1", synced. A Check whose
// default mount met the block shows the newest state read-only
// (WriteProtectReason 0xC0002F4F, each change refused in the listed words
// of that protection; on E2h the integrity descriptor's own cluster, which
// the mount makes anew from the tree it read whole, leaves it writable), or
// takes an earlier state only as a rollback point (WriteProtectReason 0x80002F4D,
// the tree of one of the points GetRollbackInfo listed, each change refused
// in the listed words of that protection), or answers the mount's HRESULT:
// never an older state writable. Its Errors are listed ones: the mount's
// words once, telling whether the newest state mounted, and the stop of the
// search for rollback points where the search met the block. An engine that
// took a rollback point, mounted read-only or failed writes nothing to the
// disc or the cartridge memory, from its start through the refused changes
// to its unmount: a mount at a rollback point writes no record of the
// cartridge memory, nor does a mount that met the block. The next mount
// with the block readable again, the cache as the damaged engine left it,
// shows the newest state writable.
//
// The rows: the newest metadata file's entries (where the search starts),
// and the first block of each read of a mount from the disc in turn (the
// drive reads whole clusters, so the blocks of one read fail the same
// command).
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace e2e {
namespace {

using Tree = std::set<std::string>;  // the paths a volume lists

constexpr std::uint64_t kAtRollbackPoint = 0x80002F4D;
constexpr std::uint32_t kMirrorDistance = 16;  // the mirror's entry follows the metadata file's
// The cartridge memory's place of the newest state and the volume's next
// unique id: bytes 56 to 63 of attribute 1500h.
constexpr std::size_t kPlaceAt = 56, kPlaceBytes = 8;

// The mount's words: the newest state mounted without the blocks, or not
// mounted at all (an earlier state at a rollback point is no newest state).
const std::regex kMountWords("The mount could not read blocks [0-9]+ to [0-9]+ of the disc \\(.+\\): (.+)");
constexpr char kMountedWithout[] = "the volume is mounted without them, as the newest state the disc records.";
constexpr char kMountedReadOnly[] =
    "the volume is mounted read-only (WriteProtectReason 0xC0002F4F) and nothing was written; every change is "
    "refused until a new engine mounts it with the blocks readable again.";
constexpr std::uint64_t kReadOnly = 0xC0002F4F;
constexpr char kNotMounted[] = "the newest state could not be mounted (HRESULT 0x";
// The search's stop, after the source of the drive utility library's line.
const std::regex kSearchStopped(
    "(^|\\] )The search for rollback points stopped at block [0-9]+ of slot [0-9]+: the drive could not read it, "
    ".+$");
const char kRefused[] =
    "The volume is write-protected (WriteProtectReason 0x80002F4D: the volume is mounted at a rollback point): "
    "the change is not written.";
const char kRefusedReadOnly[] =
    "The volume is write-protected (WriteProtectReason 0xC0002F4F: the engine allows only reading: the volume's "
    "structures forbid writing, a mount could not read them whole, or the drive's slot information could not be "
    "read): the change is not written.";

// What a Check with the block unreadable did.
enum class Outcome { Newest, RollbackPoint, Failed };
struct Result {
  Outcome outcome = Outcome::Failed;
  std::size_t stops = 0;  // the search's stops it said
};
void PrintTo(Outcome o, std::ostream* os) {
  *os << (o == Outcome::Newest ? "the newest state" : o == Outcome::RollbackPoint ? "a rollback point" : "a failure");
}

std::string describe(const Tree& t) {
  std::string out;
  for (const std::string& p : t) out += " " + p;
  return out.empty() ? " (empty)" : out;
}

class RollbackOnUnreadable : public MediumScenario {
 protected:
  // The cartridge, the trees of its rollback points and of its newest
  // state; the engine unmounted.
  void SetUp() override {
    MediumScenario::SetUp();
    rollback_dwords_ = dwords_;
    rollback_dwords_.push_back({"Rollback Mount On Error", 1});
    start_checked(true);
    mkdir("/k");
    archive_file("/k/a0", 40000, 1);
    sync("SyncTime");
    archive_file("/k/b0", 30000, 2);
    mkdir("/k/d1");
    sync("SyncTime");
    newest_ = tree();
    for (const EngineElement& e : rollback_info()) {
      if (number(e, "MetaDataFE_LSN") == 0) continue;
      newest_point_ = e;
      rollback_mount(static_cast<std::uint32_t>(number(e, "SlotNumber")),
                     static_cast<std::uint32_t>(number(e, "MetaDataFE_LSN")),
                     static_cast<std::uint32_t>(number(e, "FsdLsn")));
      points_.insert(tree());
    }
    rollback_mount(0, 0, 0);
    ASSERT_EQ(tree(), newest_);
    unmount();
    base_ = keep_cartridge();
  }

  // The paths the mounted volume lists under "/" and "/k".
  Tree tree() { return tree_with("k"); }

  // A new drive serves a copy of the cartridge as SetUp left it.
  void serve_base() { serve_copy(GetParam().type, GetParam().product, base_); }

  // A new engine with "Rollback Mount On Error" 1 asked "Check"; the blocks
  // its mount read from the disc to *read.
  std::vector<EngineElement> check(std::vector<BlocksRead>* read = nullptr) {
    const int slot = cartridge().loaded_slot;
    mark_ = sim_->service().transcript().size();
    start_with(rollback_dwords_);
    elements_ = engine_->element_count();
    std::vector<EngineElement> answers = ask("Check");
    check_sequence_ = last_sequence();
    if (read) *read = reads_since(sim_->service().transcript(), mark_, slot);
    return answers;
  }

  // The bytes of the cartridge memory's place and unique id.
  std::vector<std::uint8_t> place() {
    const auto it = cartridge().attributes.find(0x1500);
    if (it == cartridge().attributes.end() || it->second.value.size() < kPlaceAt + kPlaceBytes) return {};
    const auto& v = it->second.value;
    return {v.begin() + kPlaceAt, v.begin() + kPlaceAt + kPlaceBytes};
  }

  // On the cartridge as SetUp left it, the cache emptied: the Check with
  // `rule` on the drive, judged, the changes tried and the engine ended;
  // then the next mount without the rule. What the Check did.
  Result mount_damaged(const kelsim::FaultRule& rule) {
    serve_base();
    empty_cache();
    const std::vector<std::uint8_t> memory = place();
    const int id = sim_->drive().add_fault(rule);
    const std::vector<EngineElement> answers = check();
    const bool met = sim_->drive().fault_fired(id) > 0;
    excused_ = in_rewritable_lvid_cluster(cartridge(), GetParam().type, rule.slot, rule.first_lba);
    Outcome out = Outcome::Failed;
    if (answers.empty()) {
      ADD_FAILURE() << "the Check ended without an answer\n" << engine_->describe();
    } else if (answers.back().name == "KelVolume") {
      const bool at_point = number(answers.back(), "WriteProtectReason") == kAtRollbackPoint;
      out = at_point ? Outcome::RollbackPoint : Outcome::Newest;
      expect_state(out, answers.back());
    } else {
      EXPECT_EQ(answers.back().name, "HRESULT") << answers.back().raw;
    }
    const std::size_t stops = expect_words(met, out);
    if (out == Outcome::Failed) {
      kill_engine();
    } else {
      unmount();
    }
    if (out != Outcome::Newest || !excused_) expect_nothing_written(memory);
    sim_->drive().remove_fault(id);
    expect_newest_again();
    return {out, stops};
  }

  // The state a mount shows: the newest one, read-only (writable where the
  // block was the integrity descriptor's own), or the tree of a rollback
  // point read-only; a read-only one refuses changes in the listed words.
  void expect_state(Outcome out, const EngineElement& volume) {
    const Tree seen = tree();
    if (out == Outcome::Newest) {
      EXPECT_EQ(number(volume, "WriteProtectReason"), excused_ ? 0u : kReadOnly) << volume.raw;
      EXPECT_EQ(seen, newest_) << "the newest state's mount shows another state";
      if (excused_) return;
    } else {
      EXPECT_TRUE(points_.count(seen)) << "the rollback point shows a tree no point lists:" << describe(seen);
    }
    const char* refusal = out == Outcome::Newest ? kRefusedReadOnly : kRefused;
    expect_refused("CreateDirectory",
                   {{"Name", kelsim::escape_name("/new")}, {"KernelInterface", "0"}, {"BlockNumber", "0"}}, refusal);
    const std::size_t from = engine_->element_count();
    EXPECT_FALSE(try_archive_file("/x", 5000, 9).ok) << "a file archived on a read-only mount";
    expect_said_refusal("Archive", from, refusal);
    EXPECT_EQ(tree(), seen) << "a refused change shows";
  }

  // A change on a read-only mount: an HRESULT, said in the listed words.
  void expect_refused(const std::string& opcode, const Attributes& attributes, const char* refusal) {
    const std::size_t from = engine_->element_count();
    const std::vector<EngineElement> answers = ask(opcode, attributes);
    ASSERT_FALSE(answers.empty()) << engine_->describe();
    EXPECT_EQ(answers.back().name, "HRESULT") << opcode << " on a read-only mount: " << answers.back().raw;
    expect_said_refusal(opcode, from, refusal);
  }

  void expect_said_refusal(const std::string& opcode, std::size_t from, const char* refusal) {
    std::size_t said = 0;
    for (const EngineElement& e : engine_->elements(from)) said += e.name == "Error" && e.text == refusal;
    EXPECT_EQ(said, 1u) << opcode << " on a read-only mount does not say why it is refused\n" << engine_->describe();
  }

  // The Check's Errors: the mount's words once where it met the block (none
  // where it did not), telling whether the newest state mounted; where it
  // took a rollback point or failed, the
  // search's stop at most once; nothing else but a healthy run's. The
  // stops said.
  std::size_t expect_words(bool met, Outcome out) {
    std::string errors;
    std::size_t mount_words = 0, stops = 0, other = 0;
    for (const EngineElement& e : engine_->elements(elements_)) {
      if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(check_sequence_)) continue;
      if (e.text.find("mdcudfsrcnp->vfs_name:") != std::string::npos) continue;  // F2h: a healthy run's
      errors += "\n  " + e.text;
      std::smatch words;
      if (std::regex_match(e.text, words, kMountWords)) {
        ++mount_words;
        if (out == Outcome::Newest) EXPECT_EQ(words[1], excused_ ? kMountedWithout : kMountedReadOnly) << e.text;
        else EXPECT_EQ(words[1].str().substr(0, std::strlen(kNotMounted)), kNotMounted) << e.text;
      }
      else if (std::regex_search(e.text, kSearchStopped)) ++stops;
      else ++other;
    }
    EXPECT_EQ(mount_words, met ? 1u : 0u) << "the Check's Errors:" << errors;
    EXPECT_LE(stops, out == Outcome::Newest ? 0u : 1u) << "the Check's Errors:" << errors;
    EXPECT_EQ(other, 0u) << "Errors not listed:" << errors;
    return stops;
  }

  // No command since the engine's start wrote the disc or the cartridge
  // memory, and the memory's place and unique id are as they were.
  void expect_nothing_written(const std::vector<std::uint8_t>& memory) {
    const auto& t = sim_->service().transcript();
    for (std::size_t i = mark_; i < t.size(); ++i)
      EXPECT_FALSE(writes_medium(t[i])) << "an engine at a rollback point, read-only or failed wrote: " << t[i].line();
    EXPECT_EQ(place(), memory) << "the cartridge memory's place or unique id moved";
  }

  // The next mount, the block readable, the cache as the damaged engine
  // left it: the newest state, writable.
  void expect_newest_again() {
    const std::vector<EngineElement> answers = check();
    ASSERT_FALSE(answers.empty()) << engine_->describe();
    ASSERT_EQ(answers.back().name, "KelVolume") << answers.back().raw;
    EXPECT_EQ(number(answers.back(), "WriteProtectReason"), 0u) << answers.back().raw;
    EXPECT_EQ(tree(), newest_) << "the mount after the damaged one";
    unmount();
  }

  Tree newest_;
  EngineElement newest_point_;  // the newest of the rollback points
  std::set<Tree> points_;  // the trees of the rollback points
  std::string base_;
  std::vector<std::pair<std::string, std::uint32_t>> rollback_dwords_;
  std::size_t mark_ = 0, elements_ = 0;
  std::uint64_t check_sequence_ = 0;
  bool excused_ = false;  // the unreadable block is the E2h integrity descriptor's
};

// The newest metadata file's entry and its mirror's unreadable: the search
// for rollback points starts there and stops at once, so the Check answers
// the mount's failure and says both: why the newest state did not mount,
// and why no earlier one was listed.
TEST_P(RollbackOnUnreadable, TheNewestMetadataEntriesUnreadableFailTheCheckAndSayWhyNoEarlierStateMounts) {
  ASSERT_FALSE(newest_point_.name.empty()) << "no rollback point listed";
  const auto fe = static_cast<std::uint32_t>(number(newest_point_, "MetaDataFE_LSN"));
  kelsim::FaultRule r = kelsim::read_error(fe, fe + kMirrorDistance);
  r.slot = static_cast<int>(number(newest_point_, "SlotNumber"));
  const Result got = mount_damaged(r);
  EXPECT_EQ(got.outcome, Outcome::Failed);
  EXPECT_EQ(got.stops, 1u) << "the Check does not say that the search for rollback points stopped";
}

// Each read of a mount from the disc with its first block unreadable.
TEST_P(RollbackOnUnreadable, NoUnreadableBlockOfTheNewestStateMountsAnOlderStateWritable) {
  serve_base();
  empty_cache();
  std::vector<BlocksRead> read;
  ASSERT_EQ(check(&read).back().name, "KelVolume") << engine_->describe();
  kill_engine();
  std::set<std::pair<int, std::uint32_t>> done;
  std::size_t rollbacks = 0;
  for (const BlocksRead& b : read) {
    if (!done.insert({b.slot, b.first}).second) continue;
    SCOPED_TRACE("block " + std::to_string(b.first) + " of slot " + std::to_string(b.slot) + " unreadable");
    kelsim::FaultRule r = kelsim::read_error(b.first, b.first);
    r.slot = b.slot;
    rollbacks += mount_damaged(r).outcome == Outcome::RollbackPoint;
    if (HasFatalFailure()) return;
  }
  std::printf("[ sweep ] %zu blocks, %zu of them mounted a rollback point\n", done.size(), rollbacks);
  // The fixture's older states lie in clusters of their own: a block of
  // the newest state's that they do not need leads to one of them.
  EXPECT_GT(rollbacks, 0u) << "no unreadable block led to a rollback point";
}

INSTANTIATE_TEST_SUITE_P(Media, RollbackOnUnreadable, ::testing::ValuesIn(kEveryMediumSetup),
                         medium_setup_test_name);

}  // namespace
}  // namespace e2e
