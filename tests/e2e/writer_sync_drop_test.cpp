// The connection of the SYNCHRONIZE CACHE that confirms the data the
// engine's writer wrote, or of a WRITE(10) of that data, dropped once while
// the host service serves on, through the real KelDriver on a one-disc
// cartridge of the README's recipe, E1h, E2h and F2h: with packed writing as the
// files that wait in the session go to the disc at a Sync or an unmount (or,
// with a writer's buffer smaller than a file, during the Archive that fills
// it), without it as an Archive writes its file; the writer thread's sync,
// or (where the drive reports write errors within a window, new write) the
// one the request's own thread sends for the writer. The command never
// reached the drive: a cut sync leaves the drive holding the writes, a cut
// WRITE(10) leaves nothing on the disc, which still takes its next block
// where that write goes (or, where the drive ran it, after it). The request answers its success and writes no
// block more than the same road without the drop (nothing is written again
// further on), the volume's figures after it are that road's, nothing is
// named lost or write-protected, every file answered lies where its
// KelArchive told (every extent) once a KelSync or the unmount recorded it,
// and a new engine restores each. A dropped sync is sent again once the
// disc reads back as written, and the request, which got over the outage,
// says no word of it.
#include "scenario_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr std::uint8_t kSynchronizeCache = 0x35, kWrite10 = 0x2A;

// The request whose writer meets the drop.
enum class End {
  Sync,     // a Sync ends the packed session
  Unmount,  // UnmountVolume ends it
  Archive,  // an Archive without packed writing
};

struct Row {
  MediumSetup medium;
  End end;
  // The drive reports write errors within a window (mode page 01h): the
  // writer's data is confirmed by a sync the request's thread sends.
  bool new_write = false;
  // The command dropped: the sync, or the writer's second WRITE(10) from
  // the ending request on (the first reached the disc).
  std::uint8_t cut = kSynchronizeCache;
  // "Write Buffer MB" (0: the engine's default, larger than every file).
  std::uint32_t buffer_mb = 0;
  // The connection drops once the drive ran the command (its answer lost).
  bool after_run = false;
  // The writer's WRITE(10) commands from the ending request that reach the
  // drive before the cut one (kLast: the cut one is the writer's last of
  // the ending request on the road with no drop, the end of its last write).
  int skip = 1;
};

constexpr int kLast = -1;

std::string row_text(const Row& r) {
  static const char* const kEnds[] = {"Sync", "Unmount", "Archive"};
  return medium_setup_name(r.medium, false) + "_" + kEnds[static_cast<int>(r.end)] + (r.new_write ? "_NewWrite" : "") +
         (r.cut == kWrite10 ? "_Write10" : "") + (r.buffer_mb ? "_Buffer" + std::to_string(r.buffer_mb) + "MB" : "") +
         (r.after_run ? "_Ran" : "") +
         (r.skip == kLast ? "_SkipLast" : r.skip != 1 ? "_Skip" + std::to_string(r.skip) : "");
}
std::string row_name(const ::testing::TestParamInfo<Row>& info) { return row_text(info.param); }
void PrintTo(const Row& r, std::ostream* os) { *os << row_text(r); }

// What a road leaves: the blocks its WRITE(10) commands wrote from the
// ending request on, and the volume's figures after it.
struct Outcome {
  std::uint64_t written = 0;
  std::string figures;
  int writer_writes = 0;  // WRITE(10) commands of the writer's thread
};

// The blocks of the WRITE(10) commands of the requests after `sequence`
// (the writer thread may still be writing the data of earlier requests
// while later ones run: its commands carry the number of the request they
// write for). `unanswered`: those whose answer was lost count too (the
// drive ran them).
std::uint64_t blocks_written_since(const std::vector<TranscriptEntry>& t, std::size_t mark, std::uint64_t sequence,
                                   bool unanswered) {
  std::uint64_t n = 0;
  for (std::size_t i = mark; i < t.size(); ++i)
    if (!t[i].is_notice() && t[i].sequence > sequence && t[i].opcode() == kWrite10 && (t[i].answered || unanswered) &&
        t[i].cdb.size() >= 9)
      n += std::uint64_t{t[i].cdb[7]} << 8 | t[i].cdb[8];
  return n;
}

// Whether the SYNCHRONIZE CACHE whose connection dropped, the first
// unanswered one of the requests after `sequence`, was sent again by the
// same thread and answered: the writes it confirms are confirmed by the
// drive, not only read back from its cache.
bool dropped_sync_sent_again(const std::vector<TranscriptEntry>& t, std::size_t mark, std::uint64_t sequence) {
  std::size_t i = mark;
  while (i < t.size() && (t[i].is_notice() || t[i].sequence <= sequence || t[i].opcode() != kSynchronizeCache ||
                          t[i].answered))
    ++i;
  if (i == t.size()) return false;
  for (std::size_t j = i + 1; j < t.size(); ++j)
    if (!t[j].is_notice() && t[j].opcode() == kSynchronizeCache && t[j].key == t[i].key && t[j].answered)
      return true;
  return false;
}

// The WRITE(10) commands of the requests after `sequence` sent by a thread
// other than the engine's main one (whose key is `main_key`).
int writer_writes_since(const std::vector<TranscriptEntry>& t, std::size_t mark, std::uint64_t sequence,
                        std::uint64_t main_key) {
  int n = 0;
  for (std::size_t i = mark; i < t.size(); ++i)
    if (!t[i].is_notice() && t[i].sequence > sequence && t[i].opcode() == kWrite10 && t[i].key != main_key) ++n;
  return n;
}

class WriterSyncDrop : public Scenario, public ::testing::WithParamInterface<Row> {
 protected:
  void start_on_new_cartridge() {
    const MediumSetup& m = GetParam().medium;
    ScenarioOptions o;
    o.medium_type = m.type;
    o.product = m.product;
    o.slots = 1;
    o.disc_blocks = m.type == 0xF2 ? 0x40A000 : 0x88000;
    if (GetParam().new_write) o.error_reporting_threshold = 0x8000;
    make_sim(o);
    dwords_ = {{"Packed Write Mode", m.packed ? 1u : 0u}};
    if (GetParam().buffer_mb) dwords_.emplace_back("Write Buffer MB", GetParam().buffer_mb);
    told_extents_.clear();
    start_checked(true);
  }

  // Archives `name` and keeps the extents its KelArchive told.
  void archive(const std::string& name, std::size_t bytes, int seed) {
    const kelsim::ExchangeResult r = archive_file(name, bytes, seed);
    if (r.ok && r.last()) told_extents_[name] = extents_of(*r.last());
  }

  // The row's command loses its connection: the next SYNCHRONIZE CACHE of
  // the thread that confirms the writer's data, one of a thread other than
  // the engine's main one (whose key is its process id), or with new write
  // the main one's; the writer thread's second WRITE(10).
  int arm_drop() {
    const bool write = GetParam().cut == kWrite10;
    kelsim::FaultRule drop = GetParam().after_run ? kelsim::drop_connection_after_run(GetParam().cut)
                                                  : kelsim::drop_connection(GetParam().cut);
    drop.times = 1;
    drop.skip = write ? skip_ : 0;
    drop.sender = static_cast<std::uint64_t>(engine_->pid());
    drop.other_senders = write || !GetParam().new_write;
    return sim_->drive().add_fault(drop);
  }

  // Files answered (with packed writing they wait in the session), then
  // the row's request that ends it, with the drop when `drop`.
  Outcome road(bool drop) {
    start_on_new_cartridge();
    const bool packed = GetParam().medium.packed;
    archive("/a.bin", packed ? 300000 : 100000, 1);
    if (!packed) sync("SyncTime");
    archive("/b.bin", 300000, 2);
    archive("/c.bin", 1, 3);
    const std::size_t mark = sim_->service().transcript().size();
    const std::uint64_t sequence = last_sequence();
    const int rule = drop ? arm_drop() : -1;
    const auto main_key = static_cast<std::uint64_t>(engine_->pid());
    end();
    Outcome o;
    o.written = blocks_written_since(sim_->service().transcript(), mark, sequence, GetParam().after_run);
    o.writer_writes = writer_writes_since(sim_->service().transcript(), mark, sequence, main_key);
    if (drop) {
      EXPECT_EQ(sim_->drive().fault_fired(rule), 1) << "the sync met no drop";
    }
    if (drop && GetParam().cut == kSynchronizeCache) {
      EXPECT_TRUE(dropped_sync_sent_again(sim_->service().transcript(), mark, sequence))
          << "the sync that never reached the drive was not sent again";
    }
    if (!engine_) start_checked(true);
    const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
    o.figures = "FreeBlocks " + v.attribute("FreeBlocks") + ", NextWritableBlock " + v.attribute("NextWritableBlock");
    EXPECT_EQ(number(v, "WriteProtectReason"), 0u);
    return o;
  }

  // The row's request, answered as a request with no fault is; no "Error"
  // of the engine names a file lost.
  void end() {
    switch (GetParam().end) {
      case End::Sync:
        sync("SyncTime");
        break;
      case End::Archive:
        archive("/cut.bin", 4u << 20, 9);
        sync("SyncTime");
        break;
      case End::Unmount: {
        const std::vector<EngineElement> answers = send_unmount();
        ASSERT_GE(answers.size(), 2u) << engine_->describe();
        EXPECT_EQ(answers[answers.size() - 2].name, "KelSuccess") << answers[answers.size() - 2].raw;
        EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
      }
    }
    // The request got over the outage: it succeeds, and says neither a
    // loss nor the outage.
    for (const EngineElement& e : engine_->elements()) {
      EXPECT_FALSE(e.name == "Error" && e.text.find("lost") != std::string::npos) << e.text;
      EXPECT_FALSE(e.name == "Error" && e.text.rfind("SCSI transfer", 0) == 0) << e.text;
    }
    if (GetParam().end == End::Unmount) engine_.reset();
  }

  // Every file answered lies where its KelArchive told, every extent.
  void expect_listed_where_told() {
    for (const auto& [name, extents] : told_extents_)
      EXPECT_EQ(extents_of(dirent(name.substr(1))), extents) << name << ": told, and where it lies";
  }

  std::map<std::string, std::string> told_extents_;
  int skip_ = GetParam().skip;
};

TEST_P(WriterSyncDrop, NothingIsWrittenAgainAndTheFilesStayWhereTheyWereTold) {
  const Outcome clean = road(false);
  unmount();
  if (GetParam().skip == kLast) {
    ASSERT_GT(clean.writer_writes, 0) << "the writer wrote nothing on the road with no drop";
    skip_ = clean.writer_writes - 1;
  }
  const Outcome dropped = road(true);
  EXPECT_EQ(dropped.written, clean.written) << "blocks written from the request that met the drop on";
  EXPECT_EQ(dropped.figures, clean.figures) << "the volume after the request that met the drop";
  expect_listed_where_told();
  unmount();
  start_checked(true);
  expect_listed_where_told();
  for (const auto& [name, extents] : told_extents_) expect_restores(name);
  unmount();
  expect_udfinfo_on_written_slots();
}

const MediumSetup kE1Packed{0xE1, "QMR-T300B", true}, kE2Packed{0xE2, "QMR-T300B", true},
    kE1Unpacked{0xE1, "QMR-T300B", false}, kE2Unpacked{0xE2, "QMR-T300B", false},
    kF2Packed{0xF2, "QMR-T400A", true};

INSTANTIATE_TEST_SUITE_P(Media, WriterSyncDrop,
                         ::testing::Values(Row{kE1Packed, End::Sync}, Row{kE1Packed, End::Unmount},
                                           Row{kE2Packed, End::Sync}, Row{kE1Unpacked, End::Archive},
                                           Row{kE2Unpacked, End::Archive}, Row{kE1Packed, End::Sync, true},
                                           Row{kE1Unpacked, End::Archive, true}),
                         row_name);

// A WRITE(10) of the writer's that never reached the drive (a buffer's
// second, its first on the disc): the disc still takes its next block where
// the cut write goes, which is written there again, not further on.
INSTANTIATE_TEST_SUITE_P(
    WriteCut, WriterSyncDrop,
    ::testing::Values(Row{kE1Packed, End::Sync, false, kWrite10}, Row{kE1Packed, End::Unmount, false, kWrite10},
                      Row{kE2Packed, End::Sync, false, kWrite10}, Row{kE1Unpacked, End::Archive, false, kWrite10},
                      Row{kE2Unpacked, End::Archive, false, kWrite10},
                      Row{kE1Packed, End::Archive, false, kWrite10, 1}, Row{kE2Packed, End::Archive, false, kWrite10, 1},
                      Row{kE1Packed, End::Sync, true, kWrite10}, Row{kE1Unpacked, End::Archive, true, kWrite10}),
                         row_name);

// The same WRITE(10) of a packed session run by the drive before its
// connection dropped (its answer lost, the service serving on) on a
// write-once disc: the disc no longer takes its next block at the write's
// place but after it, where the write's blocks read back as its data. The
// writer goes on there: nothing is written twice or skipped. (An Archive
// whose own data met it answers the same way.)
INSTANTIATE_TEST_SUITE_P(WriteRan, WriterSyncDrop,
                         ::testing::Values(Row{kE1Packed, End::Sync, false, kWrite10, 0, true},
                                           Row{kE1Packed, End::Unmount, false, kWrite10, 0, true}),
                         row_name);

// The writer's last WRITE(10) of the request run by the drive before its
// connection dropped: the disc holds the whole of the write it ends, and
// nothing of that write is left to write again. Its blocks are the file's
// as every write's are: the file is whole, named neither lost nor cut.
INSTANTIATE_TEST_SUITE_P(LastWriteRan, WriterSyncDrop,
                         ::testing::Values(Row{kE1Packed, End::Sync, false, kWrite10, 0, true, kLast},
                                           Row{kE1Packed, End::Unmount, false, kWrite10, 0, true, kLast},
                                           Row{kE1Unpacked, End::Archive, false, kWrite10, 0, true, kLast},
                                           Row{kF2Packed, End::Sync, false, kWrite10, 0, true, kLast}),
                         row_name);

// F2h records units of 128 blocks, and one write of the writer's buffer is
// several WRITE(10) commands: the cut one (dropped, or run with its answer
// lost) the second of such a write or the last of a unit, the ones before
// it on the disc inside the unit. The drive asked after the outage holds
// the disc: it is not loaded again (a load records the drive's cache and
// pads the unit), and the rest of the write goes where the disc takes it,
// after the blocks that read back as the write's own.
INSTANTIATE_TEST_SUITE_P(WriteCutInAUnit, WriterSyncDrop,
                         ::testing::Values(Row{kF2Packed, End::Archive, false, kWrite10, 1, false, 1},
                                           Row{kF2Packed, End::Archive, false, kWrite10, 1, false, 15},
                                           Row{kF2Packed, End::Archive, false, kWrite10, 1, true, 1},
                                           Row{kF2Packed, End::Archive, false, kWrite10, 1, true, 15}),
                         row_name);

}  // namespace
}  // namespace e2e
