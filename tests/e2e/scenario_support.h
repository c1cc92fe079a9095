// Fixtures of the multi-disc, rollback, finalisation and kill scenarios:
// a cartridge served by the simulator in this process, the real KelDriver
// started and killed against it, and readers of what the drive saw (the
// transcript, the slot images, the cartridge memory).
#pragma once

#include "sim/engine_process.h"
#include "sim/harness.h"
#include "support/udfinfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace e2e {

using kelsim::EngineElement;
using kelsim::TranscriptEntry;
using Attributes = std::vector<std::pair<std::string, std::string>>;

// ---------------------------------------------------------------- transcript readers

// Commands of a request (its SequenceNumber), notices left out.
std::vector<TranscriptEntry> commands_of(const std::vector<TranscriptEntry>& t, std::uint64_t sequence);
// LOAD/UNLOAD MEDIUM (A6h) of the changer: the slot in CDB byte 8.
bool is_slot_load(const TranscriptEntry& e);
int loaded_slot_of(const TranscriptEntry& e);
// The ranges READ(10) asked for from `mark` on, one per command, each with
// the slot whose disc was loaded (followed from `slot` through the
// changer's loads).
struct BlocksRead {
  int slot = -1;
  std::uint32_t first = 0, count = 0;
  auto operator<=>(const BlocksRead&) const = default;
};
std::vector<BlocksRead> reads_since(const std::vector<TranscriptEntry>& t, std::size_t mark, int slot);
// WRITE ATTRIBUTE (8Dh, or the vendor's DBh of the same parameter list):
// the identifiers and values of its parameter list (4-byte length, then
// identifier 2, format 1, length 2, value).
struct AttributeWrite {
  std::uint16_t id = 0;
  std::vector<std::uint8_t> value;
};
std::vector<AttributeWrite> attribute_writes(const TranscriptEntry& e);
// Every WRITE ATTRIBUTE of one identifier in the transcript, in order.
std::vector<AttributeWrite> writes_of_attribute(const std::vector<TranscriptEntry>& t, std::uint16_t id);
// Commands of the drive utility library: those with sense capacity 18.
bool is_sdk_command(const TranscriptEntry& e);
// Commands that change a disc or the cartridge memory.
bool changes_medium(const TranscriptEntry& e);
// Commands that write a disc or the cartridge memory (a load, a cache
// flush left out).
bool writes_medium(const TranscriptEntry& e);
// The same with a cache flush, a blank and a reserved write: what changes
// what a disc or the cartridge memory holds (a load of another disc does
// not).
bool writes_or_flushes(const TranscriptEntry& e);

// ---------------------------------------------------------------- cartridge memory and images

// The last written slot (attribute 0D00h), -1 when absent.
int last_written_slot(kelsim::Cartridge& c);
// The discs and the last written slot as the drive has them between two
// commands (read so while an engine is served).
struct CartridgeView {
  std::vector<kelsim::Disc> discs;
  int last_written = -1;
  std::uint32_t disc_blocks = 0;
  std::uint16_t opc_count = 0;
  bool write_once = false;
  // Write-once: out of pseudo-overwrite resources or calibrations as the
  // media resource check counts them (map entries 256, updates 100,
  // calibrations 8 or fewer).
  bool resources_spent(int slot) const;
  // Write-once: the track's next writable address; rewritable: one past the
  // highest block written.
  std::uint32_t used_blocks(int slot) const;
};
CartridgeView view_of(kelsim::ChangerDrive& drive);
// Attribute 1500h (backtrack record, 128 bytes big-endian): sequence at 0,
// location at 8, CRC-16/XMODEM of bytes 0-125 at 126.
struct BacktrackRecord {
  std::uint64_t sequence = 0;
  std::uint64_t location = 0;
  std::uint16_t check = 0;
  bool check_valid = false;
};
bool read_backtrack_record(kelsim::Cartridge& c, BacktrackRecord* out);
// Writes 1500h as a policy-4 backtrack leaves it: sequence = the point's
// slot + 1, location = metadata FE LSN << 32 | FSD LSN, valid check value
// unless `break_check`; saved under the drive's lock (see
// Scenario::cartridge).
void write_policy4_record(kelsim::SimHarness& sim, std::uint32_t slot, std::uint32_t metadata_fe_lsn,
                          std::uint32_t fsd_lsn, bool break_check = false);
std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n);
// Sets a descriptor's tag CRC (over its CRC length) and checksum again
// after a change.
void retag_descriptor(std::uint8_t* d);
// The tag identifier of a block of a slot image (0 for a block of zeros or
// a tag whose checksum fails).
std::uint16_t tag_of_block(kelsim::Cartridge& c, int slot, std::uint32_t lsn);
// Whether the disc cluster (32 blocks) of `lsn` on `slot` holds the
// integrity descriptor of a rewritable (E2h) disc: the one structure whose
// unrecovered read (03/11/00) a mount makes anew from what it read whole,
// and so stays writable.
bool in_rewritable_lvid_cluster(kelsim::Cartridge& c, std::uint8_t medium_type, int slot, std::uint32_t lsn);
// Slots whose image holds data.
std::vector<int> written_slots(kelsim::Cartridge& c);
// Whether a slot's main descriptor sequence (found through the anchor at
// block 256) is unlinked from the metadata files, as the first change after
// a Sync leaves it: its metadata partition map names the partition's length
// as the metadata file's place.
bool descriptors_unlinked(kelsim::Cartridge& c, int slot);
// The Error of a search for rollback points that stopped at a block of a
// slot's disc the drive could not read.
std::string search_stopped_at(std::uint32_t block, std::uint32_t slot);

// ---------------------------------------------------------------- the scenario fixture

struct MediumSetup;

struct ScenarioOptions {
  std::uint8_t medium_type = 0xE1;
  const char* product = "QMR-T300A";
  std::uint8_t slots = 3;
  std::uint32_t disc_blocks = kelsim::kDefaultDiscBlocks;
  std::string cartridge_source;  // a prepared cartridge to start from (copied)
  // The drive's error-reporting threshold (mode page 01h; non-zero: the
  // writer works in new-write mode).
  std::uint32_t error_reporting_threshold = 0;
};

class Scenario : public ::testing::Test {
 protected:
  void TearDown() override;

  void make_sim(const ScenarioOptions& o);
  void make_sim(std::uint8_t medium_type, const char* product, std::uint8_t slots, std::uint32_t disc_blocks);
  // A one-disc cartridge of 0x88000 blocks of the medium (a copy of
  // `source` when given), its packed writing set in the registry words.
  void make_one_disc_sim(const MediumSetup& medium, const std::string& source = {});
  // A new drive and service of the medium serving a copy of the cartridge
  // kept in `source` (keep_cartridge; none: a blank one of the default
  // size); the registry words stay.
  void serve_copy(std::uint8_t medium_type, const char* product, const std::string& source);
  // The drive set to lose power before the `at`-th drive command from now
  // (every command counted), once: the fault's id (-1 when `at` is none).
  int power_cut_before(std::optional<std::size_t> at);
  // The cartridge as it is now (the engine ended), saved with the service
  // stopped and copied beside the simulator's folder, for a scenario to
  // start from again; the copy's folder, removed at the test's end.
  std::string keep_cartridge();
  // Starts KelDriver with the fixture's cache directory (and registry words).
  void start(const Attributes& = {});
  void start_with(std::vector<std::pair<std::string, std::uint32_t>> dwords);
  // Sends one request and returns its answers, the last one ending it.
  std::vector<EngineElement> ask(const std::string& opcode, const Attributes& attributes = {});
  EngineElement ask_one(const std::string& opcode, const std::string& expect, const Attributes& attributes = {});
  std::uint64_t last_sequence() const { return sequence_; }
  void check_mounts();
  // start() and check_mounts(), on an emptied cache directory when `emptied`.
  void start_checked(bool emptied = false);
  void mkdir(const std::string& path);
  EngineElement sync(const std::string& reason, const std::string& expect = "KelSync");
  std::set<std::string> listing(const std::string& path);
  // The paths the volume lists in the root ("/NAME"), and in the root's
  // folder `folder` when the root lists it ("/FOLDER/NAME").
  std::set<std::string> tree_with(const std::string& folder);
  // The dirent of `name` in the root, with its extents.
  EngineElement dirent(const std::string& name);
  // The slots that hold a listed file's extents (cartridge blocks: slot x
  // blocks per slot + block of the slot).
  std::set<std::uint64_t> slots_of(const std::string& name);
  // Names and sizes a folder lists.
  std::map<std::string, std::uint64_t> listed_sizes(const std::string& folder);
  // GetRollbackInfo: every "KelRollbackInfo" element, the closing one too.
  std::vector<EngineElement> rollback_info();
  EngineElement rollback_mount(std::uint32_t slot, std::uint32_t fe, std::uint32_t fsd,
                               const std::string& expect = "KelVolume");
  void unmount();
  // Each "Error" request `seq` said is one the README's Messages tables list.
  void expect_errors_listed(std::uint64_t seq);
  // The commands since transcript entry `mark` that changed what a disc or
  // the cartridge memory holds (writes_or_flushes), a line each.
  std::string writes_since(std::size_t mark);
  // The mounted volume takes no change (WriteProtectReason `reason`, its
  // refusal said in `words`): every request kind sent to it answers as on
  // such a volume (each change refused with its code and the words once,
  // the queries and a Sync with nothing to write answered, a Format
  // refused and the engine serving on), every Error each says is listed,
  // and no command that changes a disc or the cartridge memory goes to the
  // drive (a load of another disc aside). The paths it names need not be
  // on the volume: a change is
  // refused before it looks anything up.
  void expect_every_request_kind_held(std::uint32_t reason, const std::string& words);
  // A new engine on an emptied cache with block `lsn` of `slot` unreadable
  // (READ(10) answers `sense`, 03/11/00 by default, every time) asked
  // "Check": its answers; the fault's id (for remove_fault) to *fault.
  std::vector<EngineElement> check_with_unreadable_block(int slot, std::uint32_t lsn, int* fault,
                                                         kelsim::Sense sense = {0x03, 0x11, 0x00});
  // Archives a local file of `bytes` bytes (its content made from `seed`)
  // under `name`; the bytes are kept for expect_restores.
  kelsim::ExchangeResult archive_file(const std::string& name, std::size_t bytes, int seed);
  // The same when the Archive may fail: its answer, unjudged.
  kelsim::ExchangeResult try_archive_file(const std::string& name, std::size_t bytes, int seed);
  // Archives `data` under `name` with the host's generation and version, in
  // pieces of `io_size` bytes; the bytes are kept for expect_restores. Its
  // answer, unjudged. `progress` is called after each piece is handed over,
  // before the engine answers it, with the bytes handed over so far.
  kelsim::ExchangeResult archive_data(const std::string& name, const std::string& data, std::uint32_t generation,
                                      std::uint32_t version, std::uint32_t io_size = 1u << 20,
                                      std::function<void(std::uint64_t)> progress = {});
  // Restores `name` and expects the bytes it was archived with.
  void expect_restores(const std::string& name);
  // Restores `name` naming the pair: the answer's last element as written
  // ("no answer": none), and the bytes restored to *bytes when given.
  std::string restore_answer(const std::string& name, std::uint32_t generation, std::uint32_t version,
                             std::string* bytes = nullptr);
  // Restores `name` with the pair and expects the bytes it was archived with.
  void expect_restores_as(const std::string& name, std::uint32_t generation, std::uint32_t version);
  // SIGKILL, then the process is reaped.
  void kill_engine();
  // Stops the host service (if it still runs) and serves the cartridge
  // again with a new drive and service, as a host that restarts its service
  // does; the engine connects again at its next command.
  void restart_service();
  void empty_cache();

  // Sends one request with `hold` (a delay_answer rule) added to the drive
  // for one firing: once the drive ran the command the rule caught and
  // holds its answer, the host service stops, as a host's service stopped
  // then. The request's answers; the command held to *held (its CDB empty
  // when the request ended before the rule caught one).
  std::vector<EngineElement> ask_with_service_stopped_at(kelsim::FaultRule hold, const std::string& opcode,
                                                         const Attributes& attributes = {},
                                                         TranscriptEntry* held = nullptr);
  // Runs `request` on a thread of its own and kills the engine once the
  // `index`-th drive command from now (0-based) has run and holds its
  // answer, or when the request ended before reaching it. True when the
  // command was reached (its transcript entry to *held when given). With
  // `only`, the index counts the commands of that operation code; with
  // `slot`, those sent while that slot's disc is loaded.
  bool kill_during_request(std::size_t index, const std::function<void()>& request,
                           TranscriptEntry* held = nullptr, std::optional<std::uint8_t> only = std::nullopt,
                           int slot = -1);
  // The same with the command that the hold rule `hold` (a delay_answer
  // with its filters, skip and times set) holds.
  bool kill_at_held_command(const kelsim::FaultRule& hold, const std::function<void()>& request,
                            TranscriptEntry* held = nullptr);
  // Runs `request` on a thread of its own; once the drive holds the answer
  // of a command (a rule of the test's holds it), `at_hold` runs (it stops
  // the service or kills the engine, so that the request ends), then the
  // request's thread is joined. True when an answer was held.
  bool run_until_held(const std::function<void()>& request, const std::function<void()>& at_hold);
  // The same with the host service stopped at the hold (the held command's
  // transcript entry to *held when given).
  bool stop_service_at_hold(const std::function<void()>& request, TranscriptEntry* held = nullptr);
  // The host's requests, one per call of `next`, with the drive set to lose
  // power before the `at`-th drive command from now (0-based, every command
  // counted), the first `keep` blocks written to its cache since the last
  // good sync having reached the medium; the engine lives on through the
  // cut. `next` is told whether the cut has come and returns false when the
  // host stops. True when the cut came.
  bool power_cut_during(std::size_t at, std::uint32_t keep, const std::function<bool(bool cut_came)>& next);
  // The same with one request line.
  bool kill_at_command(const std::string& opcode, const Attributes& attributes, std::size_t index,
                       TranscriptEntry* held, std::optional<std::uint8_t> only = std::nullopt);

  // Small files archived, each followed by a Sync, until slot `slot` is the
  // last written one (six files at most): an Archive that failed is sent
  // again, a Sync that did not answer KelSync is followed by another. Their
  // names are added to *names. Answers the name of the last answer of the
  // request in which the drive's fault rule `fault` fired first (empty
  // while it never did).
  std::string archive_and_sync_until_on_slot(int slot, int fault, std::vector<std::string>* names);
  // On a volume of /a whose next file or Sync goes on to slot 1: the
  // connection of the drive's first command of `opcode` while slot 1's disc
  // is loaded is dropped, once, and small files are archived and synced
  // until the volume is on slot 1 (archive_and_sync_until_on_slot). Then
  // the drop came once, nothing is protected, the volume is on slot 1, a
  // Sync answers KelSync, a new engine with an emptied cache lists and
  // restores every file, and udfinfo passes on each written slot. Answers
  // the name of the last answer of the request that met the drop.
  std::string go_on_to_slot_one_through_a_drop(std::uint8_t opcode);

  // After a scenario: udfinfo and the UDF code's structure rules
  // (mdcudfsr_check_vds_structure) pass on each written slot image, and a
  // new engine with an emptied cache mounts and lists exactly `expected`
  // (path -> names) per folder. The slot checks need the engine stopped.
  void expect_sound_cartridge(const std::vector<std::pair<std::string, std::set<std::string>>>& expected,
                              const std::vector<std::string>& files = {});
  void expect_udfinfo_on_written_slots(const std::vector<std::string>& lines = {});
  // The mounted volume takes a new file (archived and synced); then a new
  // engine with an emptied cache restores every file archived_ holds, and
  // udfinfo passes on each written slot. The engine is stopped at the end.
  void expect_new_file_and_every_file_after_a_new_mount(const std::string& name, std::size_t bytes, int seed);
  // The same on slots 0 to `last` only: the slots that hold the volume when
  // a later slot holds a new track the engine never finished.
  void expect_udfinfo_on_slots_up_to(int last);
  void expect_sound_slots(const std::vector<int>& slots, const std::vector<std::string>& lines);

  // The simulated cartridge, for the test to read or change while the
  // drive serves no command (between requests, or with no engine). The
  // service's threads change it as they serve: each use is ordered after
  // the commands served so far through the drive's own lock, and a change
  // is saved under that lock (save_cartridge) so that the commands to come
  // see it.
  kelsim::Cartridge& cartridge();
  DWORD save_cartridge();
  void settle();

  // Every request answered with success is answered only after a good
  // SYNCHRONIZE CACHE of its last WRITE(10): checked by ask and
  // archive_file (and by a test with expect_synced_before_answer).
  void expect_synced_before_answer(std::uint64_t seq, const std::string& what);
  // The same for the Archive `seq` that answered `r`, unless it was packed
  // (its KelFragment says isPackedWrite="1"): a packed Archive's answer
  // promises nothing on the disc, only the Sync after it does, and the
  // writer's thread lands the session's full buffers while this or a later
  // request runs, each WRITE(10) carrying the number of the request the
  // engine serves when it is sent.
  void expect_archive_synced_before_answer(const kelsim::ExchangeResult& r, std::uint64_t seq,
                                           const std::string& what);
  // Adds `rule` to the drive when it logs its next good SYNCHRONIZE CACHE,
  // before that answer goes out, so that no later command escapes it;
  // stop_waiting_for_sync() stops the wait and answers the rule's id
  // (-1: no sync came, the rule was never added).
  void add_fault_at_next_sync(const kelsim::FaultRule& rule);
  int stop_waiting_for_sync();
  // The same at the next good command of `opcode` (a WRITE(10), say): the
  // command has run, and every command after it meets the rule.
  void add_fault_at_next_command(std::uint8_t opcode, const kelsim::FaultRule& rule);

  // Every "Error" and "Warning" an engine of the test sends is a row of
  // the host's messages: those that are not, kept for the test's end.
  void judge_debug(const kelsim::EngineElement& e);
  std::mutex unlisted_mu_;
  std::vector<std::string> unlisted_;

  std::unique_ptr<kelsim::SimHarness> sim_;
  std::unique_ptr<kelsim::EngineProcess> engine_;
  std::vector<std::string> kept_cartridges_;
  std::string cache_;
  std::uint64_t sequence_ = 0;
  std::vector<std::pair<std::string, std::uint32_t>> dwords_;
  std::vector<std::pair<std::string, std::string>> strings_;
  std::map<std::string, std::string> archived_;  // name -> bytes
  // What the host was told of each file answered since the last KelSync:
  // its KelArchive's extents. The next Sync or unmount checks those a
  // KelSync wrote against the listing (told_places_hold).
  struct ToldPlace {
    int engine = 0;  // the pid of the engine that answered
    std::string object;
    std::string extents;  // extents_of its KelArchive
  };
  std::map<std::string, ToldPlace> told_;
  std::map<std::string, ToldPlace> synced_told_;  // of files a KelSync wrote
  // Off only where a test meets a road whose told places are known not to
  // hold yet (the test says which).
  bool check_told_places_ = true;
  void remember_told_place(const std::string& name, const kelsim::ExchangeResult& res);
  // A KelSync answered: the places told before it are checked at the next
  // Sync or unmount.
  void told_places_synced();
  // The number of places it compared.
  std::size_t told_places_hold();
  // The told places checked, then UnmountVolume: the engine's answers to
  // its "Shutdown".
  std::vector<EngineElement> send_unmount();

 private:
  struct UnsyncedWrites {
    struct Range {
      std::uint32_t first = 0, end = 0;
      bool cache_lost = false;  // a power cut came after it
    };
    std::mutex mu;
    std::map<std::uint64_t, std::vector<Range>> writes;  // by request
    std::optional<kelsim::FaultRule> at_next_sync;  // added at the next good `at_opcode`, then its id
    std::uint8_t at_opcode = 0x35;
    int added = -1;
  };
  void watch_writes();
  static bool changes_volume(const std::string& opcode);
  std::shared_ptr<UnsyncedWrites> unsynced_;
};

// ---------------------------------------------------------------- suites over media

// One medium and drive of a suite run on several, with packed writing or not.
struct MediumSetup {
  std::uint8_t type;
  const char* product;
  bool packed;
};
// "E1_Packed", or with the product "E1_QMR_T300A_Packed": the suffix of a
// test name.
std::string medium_setup_name(const MediumSetup& s, bool with_product);
// "E1h on QMR-T300A, packed": the parameter as test listings and failures
// print it.
void PrintTo(const MediumSetup& s, std::ostream* os);
// Every medium on its drive (E1h and E2h on a QMR-T300A, F2h on a
// QMR-T400A), packed writing on and off; and the names of a suite over
// them ("E1_Packed").
inline constexpr MediumSetup kEveryMediumSetup[] = {
    {0xE1, "QMR-T300A", true}, {0xE1, "QMR-T300A", false}, {0xE2, "QMR-T300A", true},
    {0xE2, "QMR-T300A", false}, {0xF2, "QMR-T400A", true},  {0xF2, "QMR-T400A", false}};
std::string medium_setup_test_name(const ::testing::TestParamInfo<MediumSetup>& i);

// A scenario on the parameter's medium and drive, packed writing set in the
// registry words.
class MediumScenario : public Scenario, public ::testing::WithParamInterface<MediumSetup> {
 protected:
  void SetUp() override;
};

// Starts a fresh engine process (with the given cache) on a running sim.
// `on_debug` is called with each debug element as it comes.
std::unique_ptr<kelsim::EngineProcess> start_engine(
    kelsim::SimHarness& sim, const std::string& cache, std::vector<std::pair<std::string, std::uint32_t>> dwords,
    std::vector<std::pair<std::string, std::string>> strings = {},
    std::function<void(const kelsim::EngineElement&)> on_debug = {});
// The lines of the engine's trace files ("KELtrace_..." in `directory`)
// that contain `text`.
std::vector<std::string> trace_lines(const std::string& directory, const std::string& text);

// The rows of the README's table whose header line begins `header`, each
// row's cells as written (trimmed), the header and its rule left out.
std::vector<std::vector<std::string>> readme_table(const std::string& header);
// The README's table of stops under `Sync` ("| The service stopped | The
// answer | Once the service is back |"): the cells of the row whose first
// cell is `stopped`, whole; a test failure and empty cells when it has none.
std::vector<std::string> readme_stop_row(const std::string& stopped);
// The first cells of the rows of the table of stops: an outage anywhere,
// and a stop that cuts the move to the next disc.
// The refusal of a change on a volume held read-only (WriteProtectReason
// 0xC0002F4F), as the engine says it.
inline constexpr char kReadOnlyRefusal[] =
    "The volume is write-protected (WriteProtectReason 0xC0002F4F: the engine allows only reading: the volume's "
    "structures forbid writing, a mount could not read them whole, or the drive's slot information could not be "
    "read): the change is not written.";
inline constexpr char kOutageRow[] =
    "before or during a request that changes the volume (`Archive`, `Sync`, a folder or name request), between "
    "requests included";
inline constexpr char kMoveRow[] =
    "in an `Archive` whose file is on the disc, as the volume goes on to the next disc after it";
// Whether `text` reads as the README's `pattern`, in which N stands for a
// number.
bool reads_as(const std::string& pattern, const std::string& text);

bool ends_request(const EngineElement& e);
std::uint64_t number(const EngineElement& e, const std::string& key);
// Every extent of a file's record (a KelArchive or a KelDirent), in order:
// "block+blocks" each, joined by ", ".
std::string extents_of(const EngineElement& e);
// What an answered file of `bytes` bytes takes off the room a volume with
// parity tells, as the README states it: its data and its parity (a
// stripe's parity, 1 MiB, for each whole stripe of 128 MiB, for the rest of
// the data as much as the rest rounded up to whole symbols of a recording
// unit, at most a stripe's parity), each in whole units of `unit` blocks,
// and its two objects' entries of two blocks each.
std::uint64_t stated_cost(std::uint64_t bytes, std::uint64_t unit = 32);

}  // namespace e2e
