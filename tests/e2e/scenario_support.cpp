/*
 * Runs end-to-end scenarios: a simulated changer drive, an engine process started against it, and
 * checks on what the engine answers and what reaches the discs. A scenario calls make_sim, then
 * start, then sends numbered requests through ask or the archive and restore helpers, and ends the
 * process with unmount or kill_engine before the disc images are examined. A logger on the
 * simulator's service sees the drive's commands and keeps, per request number, the writes not yet
 * known to be on the medium; answers are checked against that record. archived_ holds the bytes
 * sent under a name, and told_ and synced_told_ hold the places the engine named for them, so that
 * later restores and listings can be compared. The free functions before the fixture read command
 * transcripts, cartridge attributes and UDF descriptors without needing an engine.
 */
#include "support/threads.h"
#include "scenario_support.h"

#include "kel/host_messages.h"
#include "support/readme_messages.h"

#include "vds_structure.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace e2e {

namespace {

// The shift binds tighter than the or, so the bytes 12 34 give 0x1234.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint64_t be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
// Fills from the last byte to the first, taking the low eight bits of v each time, so the most
// significant byte ends up in p[0].
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

// Offsets in the 128-byte value of 1500h.
constexpr std::size_t kRollbackSequence = 42, kRollbackLocation = 44, kCheck = 126;

}  // namespace

// ---------------------------------------------------------------- transcript readers

std::vector<TranscriptEntry> commands_of(const std::vector<TranscriptEntry>& t, std::uint64_t sequence) {
  std::vector<TranscriptEntry> out;
  // An entry with an empty CDB carries no command and is left out even when its sequence number
  // matches.
  for (const auto& e : t)
    if (e.sequence == sequence && !e.cdb.empty()) out.push_back(e);
  return out;
}

// LOAD/UNLOAD MEDIUM. The length test covers byte 8, the slot number, which loaded_slot_of and
// reads_since then index without a test of their own.
bool is_slot_load(const TranscriptEntry& e) { return e.cdb.size() >= 9 && e.cdb[0] == 0xA6; }
// Gives the slot the CDB names, whether the command loads or unloads and whether or not it
// succeeded; reads_since looks at both. -1 means another command.
int loaded_slot_of(const TranscriptEntry& e) { return is_slot_load(e) ? e.cdb[8] : -1; }

// A READ(10) does not say which disc it reads, so the slot is carried along from the loads seen on
// the way. The caller passes the slot that was in the drive at mark, or a negative number for
// none.
std::vector<BlocksRead> reads_since(const std::vector<TranscriptEntry>& t, std::size_t mark, int slot) {
  std::vector<BlocksRead> out;
  for (std::size_t i = mark; i < t.size(); ++i) {
    const TranscriptEntry& e = t[i];
    const bool good = e.answered && e.status == 0 && !e.check_condition;
    // Both low bits of byte 4 set means load the slot in byte 8; another good 0xA6 leaves no disc,
    // and reads are skipped until the next load. A failed command leaves the slot as it was.
    if (good && is_slot_load(e)) slot = (e.cdb[4] & 3) == 3 ? e.cdb[8] : -1;
    // The status is not looked at here: a read the drive failed is listed as well, because the
    // list is of what was asked for.
    if (e.opcode() != 0x28 || e.cdb.size() < 10 || slot < 0) continue;
    // The address is big-endian in bytes 2 to 5. The cast on the top byte keeps the shift by 24
    // out of the sign bit of an int.
    const std::uint32_t first = static_cast<std::uint32_t>(e.cdb[2]) << 24 | e.cdb[3] << 16 | e.cdb[4] << 8 | e.cdb[5];
    const std::uint32_t count = static_cast<std::uint32_t>(e.cdb[7] << 8 | e.cdb[8]);
    // A transfer length of 0 is valid in READ(10) and reads no block.
    if (count) out.push_back({slot, first, count});
  }
  return out;
}

// Splits the parameter list into its attributes. After a four-byte length come entries of a
// two-byte id, one format byte, a two-byte value length and the value. A 128-byte value takes 5 +
// 128 = 133 bytes, so if it is the first entry, at 4, the next begins at 137.
std::vector<AttributeWrite> attribute_writes(const TranscriptEntry& e) {
  std::vector<AttributeWrite> out;
  const auto& p = e.parameter_list;
  if ((e.opcode() != 0x8D && e.opcode() != 0xDB) || p.size() < 4) return out;
  // The stated length does not count its own four bytes, hence the 4 added. The smaller of it and
  // the real size is used, so a list cut short is not read past its end.
  const std::size_t end = std::min<std::size_t>(p.size(), 4 + (std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 |
                                                              std::size_t{p[2]} << 8 | p[3]));
  for (std::size_t at = 4; at + 5 <= end;) {
    const std::size_t len = be16(&p[at + 3]);
    // An entry whose value would run past the end is dropped, and the walk stops, since the place
    // of a following entry can no longer be known.
    if (at + 5 + len > end) break;
    out.push_back({be16(&p[at]), std::vector<std::uint8_t>(p.begin() + at + 5, p.begin() + at + 5 + len)});
    at += 5 + len;
  }
  return out;
}

// Keeps the order of the transcript, and the order within a list. Commands the drive refused count
// too, as their status is not looked at.
std::vector<AttributeWrite> writes_of_attribute(const std::vector<TranscriptEntry>& t, std::uint16_t id) {
  std::vector<AttributeWrite> out;
  for (const auto& e : t)
    for (auto& w : attribute_writes(e))
      if (w.id == id) out.push_back(w);
  return out;
}

// The size of the sense buffer is the mark used: a command counts when it has a CDB and asked for
// exactly 18 bytes of sense.
bool is_sdk_command(const TranscriptEntry& e) { return !e.cdb.empty() && e.sense_capacity == 18; }

// Wider than writes_medium in one way and narrower in another: SYNCHRONIZE CACHE (0x35) and the
// slot load (0xA6) count here, while WRITE(12) (0xAA) and WRITE AND VERIFY (0x2E) do not. Notices
// are not filtered out either, so choose between the two with care.
bool changes_medium(const TranscriptEntry& e) {
  switch (e.opcode()) {
    case 0x2A: case 0x8D: case 0xDB: case 0x04: case 0x53: case 0x5B: case 0x35: case 0xA6:
      return true;
    default:
      return false;
  }
}

// Covers commands that put data or structure on the disc. A flush alone is not one of them;
// writes_or_flushes adds it.
bool writes_medium(const TranscriptEntry& e) {
  if (e.is_notice()) return false;
  switch (e.opcode()) {
    case 0x2A: case 0xAA: case 0x2E: case 0x8D: case 0xDB: case 0x04: case 0x53: case 0x5B:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------- cartridge memory and images

int last_written_slot(kelsim::Cartridge& c) {
  // The attribute's value is read as one big-endian number of whatever length it has: 00 03 gives
  // 3. A missing or empty value gives -1, which cannot be mistaken for slot 0.
  auto it = c.attributes.find(0x0D00);
  if (it == c.attributes.end() || it->second.value.empty()) return -1;
  int v = 0;
  for (std::uint8_t b : it->second.value) v = v << 8 | b;
  return v;
}

// A single resource at or below its limit is enough. With an opc_count of 100 and 92 used, 8 are
// left and the disc counts as spent; with 91 used it does not, unless one of the other two is low.
// A disc that is not write-once is never spent. A slot out of range, negative ones included, makes
// at() throw.
bool CartridgeView::resources_spent(int slot) const {
  const kelsim::Disc& d = discs.at(static_cast<std::size_t>(slot));
  const int opc_left = opc_count - d.opc_used;
  return write_once && (d.pow.map_entries <= 256 || d.pow.updates <= 100 || opc_left <= 8);
}

// On a write-once disc the next writable address of the first track is the measure, and a disc
// without tracks has used 0 blocks. A rewritable disc has no such frontier, so its highest written
// block stands in.
std::uint32_t CartridgeView::used_blocks(int slot) const {
  const kelsim::Disc& d = discs.at(static_cast<std::size_t>(slot));
  return write_once ? (d.tracks.empty() ? 0 : d.tracks.front().nwa) : d.highest_written;
}

// The numbers are those of the moment of the call and do not follow the drive; take a new view
// after further commands.
CartridgeView view_of(kelsim::ChangerDrive& drive) {
  CartridgeView v;
  drive.inspect([&](kelsim::Cartridge& c) {
    v.discs = c.discs_;
    v.last_written = last_written_slot(c);
    v.disc_blocks = c.disc_blocks();
    v.opc_count = c.opc_count;
    v.write_once = c.write_once();
  });
  return v;
}

// Polynomial 0x1021, start value 0, high bit first, no final inversion. For the single byte 01 the
// register starts as 0x0100, seven shifts make it 0x8000, and the eighth drops the top bit and
// leaves 0x1021. No bytes at all give 0.
std::uint16_t crc16_xmodem(const std::uint8_t* p, std::size_t n) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= static_cast<std::uint16_t>(p[i] << 8);
    for (int b = 0; b < 8; ++b) crc = static_cast<std::uint16_t>(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Makes a descriptor's tag valid again after its body was edited; d must point to a whole block.
// The CRC has to be stored before the checksum is taken, because the checksum covers the CRC's
// bytes 8 and 9.
void retag_descriptor(std::uint8_t* d) {
  const std::size_t crc_len = d[10] | d[11] << 8;
  // The CRC runs over the body behind the 16-byte tag, for the length the tag itself states. The
  // limit keeps an overlong length inside the block.
  const std::uint16_t crc = crc16_xmodem(d + 16, std::min<std::size_t>(crc_len, kelsim::kBlockSize - 16));
  d[8] = static_cast<std::uint8_t>(crc);
  d[9] = static_cast<std::uint8_t>(crc >> 8);
  std::uint8_t sum = 0;
  // Byte 4 is where the checksum itself is stored, so it takes no part in the sum.
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + d[i]);
  d[4] = sum;
}

// False means the attribute is absent or shorter than 128 bytes, and *out is then left untouched.
// A record with a wrong check still returns true, with check_valid false, so look at both.
bool read_backtrack_record(kelsim::Cartridge& c, BacktrackRecord* out) {
  auto it = c.attributes.find(0x1500);
  if (it == c.attributes.end() || it->second.value.size() < 128) return false;
  const std::uint8_t* v = it->second.value.data();
  out->sequence = be16(v + kRollbackSequence);
  out->location = be64(v + kRollbackLocation);
  out->check = be16(v + kCheck);
  // The check covers the 126 bytes before it, and so the sequence and the location too.
  out->check_valid = crc16_xmodem(v, 126) == out->check;
  return true;
}

void write_policy4_record(kelsim::SimHarness& sim, std::uint32_t slot, std::uint32_t metadata_fe_lsn,
                          std::uint32_t fsd_lsn, bool break_check) {
  (void)sim.drive().observed();  // after the commands served so far
  // The value is edited in place: bytes outside the sequence, the location and the check keep what
  // the engine last wrote there.
  auto& a = sim.cartridge().attributes[0x1500];
  ASSERT_GE(a.value.size(), 128u) << "no backtrack record to write";
  std::uint8_t* v = a.value.data();
  // The sequence is the slot counted from one, so slot 0 is written as 1.
  put_be16(v + kRollbackSequence, static_cast<std::uint16_t>(slot + 1));
  // One 64-bit field holds both addresses, the metadata one in the upper half: 0x120 and 0x110
  // make 0x0000012000000110.
  put_be64(v + kRollbackLocation, std::uint64_t{metadata_fe_lsn} << 32 | fsd_lsn);
  // This comes last because the check is computed over the fields set above. Flipping the bits of
  // 0x5A5A gives a value that differs from the right check whatever the record holds.
  put_be16(v + kCheck, static_cast<std::uint16_t>(crc16_xmodem(v, 126) ^ (break_check ? 0x5A5A : 0)));
  ASSERT_EQ(0u, sim.drive().flush());
}

// Returns the descriptor tag in the block's first two bytes, little-endian, if the tag checksum
// fits. 0 stands for an unreadable block, a wrong checksum and also a block of zeros, whose sum of
// 0 does fit. The CRC of the body is not looked at.
std::uint16_t tag_of_block(kelsim::Cartridge& c, int slot, std::uint32_t lsn) {
  std::uint8_t b[kelsim::kBlockSize];
  if (c.read_blocks(slot, lsn, 1, b) != 0) return 0;
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + b[i]);
  if (sum != b[4]) return 0;
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

// Asks whether the 32-block cluster around lsn holds a Logical Volume Integrity Descriptor, tag 9.
// For lsn 70 the cluster starts at 70 / 32 * 32 = 64 and blocks 64 to 95 are examined. Media of a
// type other than 0xE2 and negative slots answer false without a read.
bool in_rewritable_lvid_cluster(kelsim::Cartridge& c, std::uint8_t medium_type, int slot, std::uint32_t lsn) {
  constexpr std::uint16_t kTagLvid = 9;
  constexpr std::uint32_t kClusterBlocks = 32;
  if (medium_type != 0xE2 || slot < 0) return false;
  const std::uint32_t first = lsn / kClusterBlocks * kClusterBlocks;
  for (std::uint32_t l = first; l < first + kClusterBlocks; ++l)
    if (tag_of_block(c, slot, l) == kTagLvid) return true;
  return false;
}

std::vector<int> written_slots(kelsim::Cartridge& c) {
  std::vector<int> out;
  for (int s = 0; s < c.slots(); ++s) {
    const kelsim::Disc& d = c.disc(s);
    // A rewritable disc comes formatted: only what was written counts.
    if ((c.write_once() && d.status != kelsim::DiscStatus::Blank) || d.highest_written > 0) out.push_back(s);
  }
  return out;
}

// Follows the anchor at block 256 to the volume descriptor sequence and compares two numbers
// there: the partition's length, and the metadata file location in the type 2 partition map.
// Blocks of a partition count from 0, so a location equal to the length lies just past its end:
// with a length of 1000 the last block is 999. An unreadable or missing structure gives false, the
// same as a location inside the partition.
bool descriptors_unlinked(kelsim::Cartridge& c, int slot) {
  // memcpy avoids reading through a misaligned pointer. The bytes are taken in the host's order,
  // which matches UDF's little-endian fields on a little-endian host.
  const auto u32 = [](const std::uint8_t* p) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  };
  constexpr std::uint32_t kAnchor = 256, kMostBlocks = 64;
  std::vector<std::uint8_t> anchor(kelsim::kBlockSize);
  if (tag_of_block(c, slot, kAnchor) != 2 || c.read_blocks(slot, kAnchor, 1, anchor.data()) != 0) return false;
  // The anchor gives the sequence's length in bytes at 16 and its first block at 20. The length is
  // rounded up: with blocks of 2048 bytes, 3000 bytes make 2 blocks.
  const std::uint32_t blocks = (u32(&anchor[16]) + kelsim::kBlockSize - 1) / kelsim::kBlockSize;
  std::vector<std::uint8_t> vds(std::size_t{kMostBlocks} * kelsim::kBlockSize);
  // The upper bound is the size of the buffer, so a longer sequence is given up before anything is
  // read into it.
  if (blocks == 0 || blocks > kMostBlocks || c.read_blocks(slot, u32(&anchor[20]), blocks, vds.data()) != 0) return false;
  std::optional<std::uint32_t> length, place;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const std::uint8_t* d = &vds[std::size_t{b} * kelsim::kBlockSize];
    if (d[0] == 5) length = u32(d + 192);  // PD: the partition's length
    if (d[0] != 6) continue;               // LVD: its partition maps
    // The maps start at byte 440, their number is at 268, and byte 1 of each is its length: after
    // a six-byte type 1 map the next one is at 446. A length of 0 ends the walk, as it would not
    // move on, and the 48-byte test keeps the field at 40 inside the block.
    for (std::size_t at = 440, n = 0; n < u32(d + 268) && at + 48 <= kelsim::kBlockSize && d[at + 1];
         ++n, at += d[at + 1])
      if (d[at] == 2) place = u32(d + at + 40);
  }
  // Both descriptors must have been found; without the two tests, two empty optionals would have
  // nothing to compare.
  return length && place && *length == *place;
}

std::string search_stopped_at(std::uint32_t block, std::uint32_t slot) {
  return "The search for rollback points stopped at block " + std::to_string(block) + " of slot " +
         std::to_string(slot) +
         ": the drive could not read it, so the points recorded below it on that disc are not listed. The points "
         "listed can be mounted; ask again once the disc reads.";
}

// ---------------------------------------------------------------- the fixture

kelsim::Cartridge& Scenario::cartridge() {
  // Settling happens at this call, not when the reference is used later, so call again after
  // another request instead of keeping the reference.
  settle();
  return sim_->cartridge();
}

// The drive's lock taken and given back: what the drive's commands did
// before is ordered before what follows, and what the test did with the
// cartridge before is ordered before the commands to come (every request
// to the engine settles first).
void Scenario::settle() {
  if (sim_) (void)sim_->drive().observed();
}

DWORD Scenario::save_cartridge() { return sim_->drive().flush(); }

// Tells the last answer of a request. Listings and rollback points come as many elements of the
// same name, so their end shows in the content: a KelDirent without an ObjectName, or a
// KelRollbackInfo with both addresses 0. A new kind of final answer has to be added here, or
// requests will wait past it.
bool ends_request(const EngineElement& e) {
  return e.name == "KelSuccess" || e.name == "HRESULT" || e.name == "KelVolume" || e.name == "KelSync" ||
         (e.name == "KelDirent" && e.attribute("ObjectName").empty()) ||
         (e.name == "KelRollbackInfo" && e.attribute("MetaDataFE_LSN") == "0" && e.attribute("FsdLsn") == "0");
}

// A missing attribute reads as 0, so a caller who must tell the two apart has to look at the
// attribute itself. Text that does not start with a number makes stoull throw.
std::uint64_t number(const EngineElement& e, const std::string& key) {
  const std::string v = e.attribute(key);
  return v.empty() ? 0 : std::stoull(v);
}

// The cost in 2048-byte blocks of a file of this many bytes, with unit also in blocks. For 100000
// bytes and a unit of 16, the data is 49 blocks, rounded up to 64; its parity is 4 symbols of
// 32768 bytes, again 64 blocks; with the fixed 4 the result is 132. An empty file costs just the
// 4.
std::uint64_t stated_cost(std::uint64_t bytes, std::uint64_t unit) {
  const std::uint64_t symbol = unit * 2048, stripe = 128ull << 20, stripe_parity = 1ull << 20;
  auto units = [&](std::uint64_t b) { return ((b + 2047) / 2048 + unit - 1) / unit * unit; };
  const std::uint64_t rest = bytes % stripe;
  // Each full 128 MiB stripe adds 1 MiB of parity. A last, partial stripe adds its own size in
  // whole symbols, but at most 1 MiB: 200 MiB is one full stripe and 72 MiB more, so 2 MiB of
  // parity.
  const std::uint64_t parity =
      bytes / stripe * stripe_parity + (rest ? std::min(stripe_parity, (rest + symbol - 1) / symbol * symbol) : 0);
  return units(bytes) + units(parity) + 2 * 2;
}

// A process that did not start is recorded as a test failure and still returned, so the pointer is
// not null and the test goes on.
std::unique_ptr<kelsim::EngineProcess> start_engine(kelsim::SimHarness& sim, const std::string& cache,
                                                    std::vector<std::pair<std::string, std::uint32_t>> dwords,
                                                    std::vector<std::pair<std::string, std::string>> strings,
                                                    std::function<void(const kelsim::EngineElement&)> on_debug) {
  kelsim::EngineProcessOptions o;
  o.on_debug = std::move(on_debug);
  o.program = KEL_DRIVER_PROGRAM;
  o.cache_directory = cache;
  // KEL_LIFE_TRACE names a folder where every engine of a test writes its
  // trace, unless the test sets the folder itself.
  const char* trace = std::getenv("KEL_LIFE_TRACE");
  const auto names = [](const auto& values, const char* name) {
    return std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
  };
  // The settings must be added before the lists are moved into the options below. A trace level
  // the test chose stays, and 9 is filled in just when there is none.
  if (trace && !names(strings, "Debug File Directory Path")) {
    strings.push_back({"Debug File Directory Path", trace});
    if (!names(dwords, "Debug File Trace Level")) dwords.push_back({"Debug File Trace Level", 9});
  }
  o.registry_dwords = std::move(dwords);
  o.registry_strings = std::move(strings);
  auto engine = std::make_unique<kelsim::EngineProcess>(sim, o);
  EXPECT_TRUE(engine->started()) << engine->error();
  return engine;
}

// Collects Errors and Warnings that the table of host messages does not know. It notes them
// instead of failing at once; TearDown turns the whole list into one failure.
void Scenario::judge_debug(const kelsim::EngineElement& e) {
  if (e.name != "Error" && e.name != "Warning") return;
  if (kel::HostMessageOf(e.name, e.text)) return;
  std::lock_guard<std::mutex> lk(unlisted_mu_);
  unlisted_.push_back(e.name + " #" + e.attribute("SequenceNumber") + ": " + e.text);
}

void Scenario::TearDown() {
  // The dump has to come before the engine is dropped, because the elements live in it. Each is
  // cut to 400 characters.
  if (engine_ && HasFailure() && std::getenv("KEL_E2E_DUMP"))
    for (const auto& e : engine_->elements()) std::fprintf(stderr, "%s\n", e.raw.substr(0, 400).c_str());
  // The engine goes first: its callback appends to unlisted_, which is read next, and it was
  // started against sim_, which is released after that.
  engine_.reset();
  std::string unlisted;
  for (const std::string& u : unlisted_) unlisted += "\n  " + u;
  EXPECT_TRUE(unlisted_.empty()) << "the engines said what is no row of the host's messages:" << unlisted;
  sim_.reset();
  // Removed after the simulator is gone, since a simulator may have been made with one of these
  // folders as its source.
  for (const std::string& folder : kept_cartridges_) std::filesystem::remove_all(folder);
}

void Scenario::make_one_disc_sim(const MediumSetup& medium, const std::string& source) {
  ScenarioOptions o;
  o.medium_type = medium.type;
  o.product = medium.product;
  o.slots = 1;
  o.disc_blocks = 0x88000;
  o.cartridge_source = source;
  make_sim(o);
  // Setting this has no effect on a running engine; start hands the list to the next one.
  dwords_ = {{"Packed Write Mode", medium.packed ? 1u : 0u}};
}

// Makes a simulator from a stored cartridge, for example a folder keep_cartridge returned. Slots
// and disc size stay at the defaults of ScenarioOptions, and dwords_ is left as the test set it.
void Scenario::serve_copy(std::uint8_t medium_type, const char* product, const std::string& source) {
  ScenarioOptions o;
  o.medium_type = medium_type;
  o.product = product;
  o.cartridge_source = source;
  make_sim(o);
}

// Arms one power cut with at as the number of matching commands to let pass, and returns the id to
// ask about or remove it by. Without a position nothing is armed and the id is -1.
int Scenario::power_cut_before(std::optional<std::size_t> at) {
  if (!at) return -1;
  kelsim::FaultRule cut = kelsim::power_cut_at(std::nullopt, 0);
  cut.skip = static_cast<int>(*at);
  cut.times = 1;
  settle();
  return sim_->drive().add_fault(cut);
}

// Stopping the service first keeps the cartridge's files still while they are copied. It stays
// stopped, so the test has to call restart_service or make a new simulator before it goes on.
std::string Scenario::keep_cartridge() {
  sim_->service().stop();
  const std::filesystem::path folder(sim_->directory());
  // The copy lies beside the simulator's folder and not in it, so that it outlives that simulator.
  // The count of copies so far numbers it: -kept0, then -kept1.
  const std::string copy =
      (folder.parent_path() / (folder.filename().string() + "-kept" + std::to_string(kept_cartridges_.size())))
          .string();
  // Noted before the copying starts, so that TearDown also removes a copy that failed halfway.
  kept_cartridges_.push_back(copy);
  EXPECT_EQ(kelsim::copy_directory_sparse(sim_->cartridge_directory(), copy), 0u);
  return copy;
}

void Scenario::make_sim(const ScenarioOptions& so) {
  // An engine left from before is dropped ahead of the simulator it runs against. sequence_ and
  // archived_ are kept, so files archived on an earlier simulator can still be compared on a copy
  // of its cartridge.
  engine_.reset();
  sim_.reset();
  kelsim::HarnessOptions o;
  o.cartridge.medium_type = so.medium_type;
  o.cartridge.slots = so.slots;
  o.cartridge.disc_blocks = so.disc_blocks;
  o.cartridge.medium_serial = "E2E SCENARIO 0001";
  o.drive.product = so.product;
  o.drive.error_reporting_threshold = so.error_reporting_threshold;
  o.cartridge_source = so.cartridge_source;
  sim_ = std::make_unique<kelsim::SimHarness>(o);
  // The logger belongs to one simulator's service, so each new simulator needs it set again.
  watch_writes();
  cache_ = sim_->directory() + "/cache";
  std::filesystem::create_directories(cache_);
}

// Requests with a WRITE(10) the drive took and could still lose: no good
// SYNCHRONIZE CACHE after it yet, nor, once a power cut emptied the drive's
// cache (its unit attention 06/29/00), a good READ(10) of its blocks, which
// then come from the medium.
void Scenario::watch_writes() {
  // Each call begins an empty record. The logger and the fixture share it, and the lock is needed
  // because the logger runs on the service's side while the test reads.
  auto watch = std::make_shared<UnsyncedWrites>();
  unsynced_ = watch;
  kelsim::ChangerDrive* drive = &sim_->drive();
  sim_->service().set_request_logger([watch, drive](const kelsim::TranscriptEntry& e) {
    const bool good = e.answered && e.status == 0 && !e.check_condition;
    // A half-open range of blocks: address 1000 with length 16 gives 1000 to 1016. The length test
    // covers byte 8, the last one read.
    const std::uint32_t first = e.cdb.size() >= 9 ? kelsim::get_be32(&e.cdb[2]) : 0;
    const std::uint32_t end = e.cdb.size() >= 9 ? first + kelsim::get_be16(&e.cdb[7]) : 0;
    std::lock_guard<std::mutex> g(watch->mu);
    if (good && e.opcode() == 0x2A) watch->writes[e.sequence].push_back({first, end, false});
    // One good flush empties the whole cache, so the writes of every request are settled by it,
    // not just those of the request that sent it.
    if (good && e.opcode() == 0x35) watch->writes.clear();
    // The command awaited has already been answered here, so the rule is put in for the commands
    // after it. Clearing at_next_sync makes it happen once.
    if (good && e.opcode() == watch->at_opcode && watch->at_next_sync) {
      watch->added = drive->add_fault(*watch->at_next_sync);
      watch->at_next_sync.reset();
    }
    if (e.check_condition && e.sense == kelsim::Sense{0x06, 0x29, 0x00})
      for (auto& [seq, ranges] : watch->writes)
        for (auto& r : ranges) r.cache_lost = true;
    if (!good || e.opcode() != 0x28) return;
    for (auto it = watch->writes.begin(); it != watch->writes.end();) {
      // A read counts only after the cache was lost, since before that it could be served from the
      // cache. It must cover the whole range: for 1000 to 1016 a read of 992 to 1024 settles it,
      // while one of 1000 to 1008 does not, and partial reads are not added up.
      std::erase_if(it->second, [&](const auto& r) { return r.cache_lost && r.first >= first && r.end <= end; });
      // A request without ranges left must lose its entry, because expect_synced_before_answer
      // looks at whether the number is present.
      it = it->second.empty() ? watch->writes.erase(it) : std::next(it);
    }
  });
}

void Scenario::add_fault_at_next_sync(const kelsim::FaultRule& rule) { add_fault_at_next_command(0x35, rule); }

// Only one rule can wait: a second call replaces the first. restart_service starts a new record
// and so drops a waiting rule. The id is reset to tell a rule not yet added from an earlier one.
void Scenario::add_fault_at_next_command(std::uint8_t opcode, const kelsim::FaultRule& rule) {
  std::lock_guard<std::mutex> g(unsynced_->mu);
  unsynced_->at_next_sync = rule;
  unsynced_->at_opcode = opcode;
  unsynced_->added = -1;
}

// Returns the id of the fault if the awaited command came, and -1 if it did not; in that case the
// rule is withdrawn and will not be added later.
int Scenario::stop_waiting_for_sync() {
  std::lock_guard<std::mutex> g(unsynced_->mu);
  unsynced_->at_next_sync.reset();
  const int id = unsynced_->added;
  unsynced_->added = -1;
  return id;
}

// Queries write nothing of their own: a packed session's writes made while
// one is served are synced when the session ends.
bool Scenario::changes_volume(const std::string& opcode) {
  // Anything not named here counts as a change and has its writes checked at the answer, so a new
  // query must be added to this set.
  static const std::set<std::string> queries{"GetVolumeInfo", "ReadDirectory", "Restore", "GetRollbackInfo",
                                             "Recognise", "Verify"};
  return queries.count(opcode) == 0;
}

void Scenario::expect_synced_before_answer(std::uint64_t seq, const std::string& what) {
  if (!unsynced_) return;
  std::lock_guard<std::mutex> g(unsynced_->mu);
  EXPECT_EQ(unsynced_->writes.count(seq), 0u)
      << what << " was answered before a good SYNCHRONIZE CACHE of its last WRITE(10), or a read of its blocks "
      << "from the medium after a power cut";
}

// Only an unpacked Archive must be on the medium when it is answered; for a packed one the sync
// may come later. Which it was is read from the first answer that has isPackedWrite, and if none
// has it the test fails, so the check cannot be skipped unnoticed.
void Scenario::expect_archive_synced_before_answer(const kelsim::ExchangeResult& r, std::uint64_t seq,
                                                   const std::string& what) {
  const auto packed = std::find_if(r.answers.begin(), r.answers.end(),
                                   [](const EngineElement& e) { return !e.attribute("isPackedWrite").empty(); });
  EXPECT_NE(packed, r.answers.end()) << what << ": no answer says whether the Archive was packed";
  if (packed != r.answers.end() && packed->attribute("isPackedWrite") == "0") expect_synced_before_answer(seq, what);
}

void Scenario::make_sim(std::uint8_t medium_type, const char* product, std::uint8_t slots,
                        std::uint32_t disc_blocks) {
  ScenarioOptions o;
  o.medium_type = medium_type;
  o.product = product;
  o.slots = slots;
  o.disc_blocks = disc_blocks;
  make_sim(o);
}

// GoogleTest allows letters, digits and underscores in a test name, so hyphens from the product
// are replaced: type 0xE2 on a product AB-12, packed, becomes E2_AB_12_Packed.
std::string medium_setup_name(const MediumSetup& s, bool with_product) {
  char b[48];
  if (with_product)
    std::snprintf(b, sizeof b, "%02X_%s_%s", s.type, s.product, s.packed ? "Packed" : "Unpacked");
  else
    std::snprintf(b, sizeof b, "%02X_%s", s.type, s.packed ? "Packed" : "Unpacked");
  std::string name = b;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The product is left out, so a list of parameters used with this must not have two entries of the
// same type and packing: GoogleTest requires unique names.
std::string medium_setup_test_name(const ::testing::TestParamInfo<MediumSetup>& i) {
  return medium_setup_name(i.param, false);
}

// GoogleTest finds this by argument-dependent lookup and prints the text in failures in place of
// the raw bytes of the struct.
void PrintTo(const MediumSetup& s, std::ostream* os) {
  char b[48];
  std::snprintf(b, sizeof b, "%02Xh on %s, %s", s.type, s.product, s.packed ? "packed" : "unpacked");
  *os << b;
}

// Prepares the simulator and the setting but starts no engine, so a test can still add faults or
// other settings before it calls start.
void MediumScenario::SetUp() {
  ScenarioOptions o;
  o.medium_type = GetParam().type;
  o.product = GetParam().product;
  make_sim(o);
  dwords_ = {{"Packed Write Mode", GetParam().packed ? 1u : 0u}};
}

void Scenario::start(const Attributes&) {
  settle();
  // The new process is started before the assignment drops an engine still held, so end the
  // previous one first with unmount or kill_engine.
  engine_ = start_engine(*sim_, cache_, dwords_, strings_,
                         [this](const kelsim::EngineElement& e) { judge_debug(e); });
}

namespace {

// Takes the text between neighbouring bars, so "| a | b |" gives a and b, and whatever follows the
// last bar is ignored.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = line.find('|');
  while (at != std::string::npos) {
    const std::size_t next = line.find('|', at + 1);
    if (next == std::string::npos) break;
    std::string cell = line.substr(at + 1, next - at - 1);
    // For a cell of blanks the search finds nothing and this erases all of it; the next line then
    // computes npos + 1, which is 0, and erases an empty string.
    cell.erase(0, cell.find_first_not_of(' '));
    cell.erase(cell.find_last_not_of(' ') + 1);
    out.push_back(cell);
    at = next;
  }
  return out;
}

}  // namespace

// Writes the extents as first block + count, such as "100+20, 300+5". Since the results are
// compared as text, the order of the extents counts. A file without extents gives an empty string.
std::string extents_of(const EngineElement& e) {
  std::string out;
  const std::uint64_t n = number(e, "SpaceEntries.Count");
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string k = "SpaceEntries." + std::to_string(i) + ".";
    if (i) out += ", ";
    out += e.attribute(k + "BlockNumber") + "+" + e.attribute(k + "NumberOfBlocks");
  }
  return out;
}

// Returns the rows under the first line that begins with header, up to the first line that is no
// row. No such header, or no readable README, gives an empty table, which callers have to treat as
// a failure.
std::vector<std::vector<std::string>> readme_table(const std::string& header) {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  std::vector<std::vector<std::string>> out;
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (!in_table) {
      in_table = line.rfind(header, 0) == 0;
      continue;
    }
    // The separator has no blank after its bar, so it has to be skipped before the next test,
    // which would take it for the end of the table.
    if (line.rfind("|---", 0) == 0) continue;
    if (line.rfind("| ", 0) != 0) break;
    out.push_back(cells_of(line));
  }
  return out;
}

std::vector<std::string> readme_stop_row(const std::string& stopped) {
  for (const auto& row : readme_table("| The service stopped | The answer | Once the service is back |"))
    if (row.size() == 3 && row[0] == stopped) return row;
  ADD_FAILURE() << "the README's table of stops has no row \"" << stopped << "\"";
  // Three empty cells let the caller index the row after the failure has been recorded.
  return {"", "", ""};
}

// Compares text with a pattern in which N standing alone means a whole number: "block N of slot N"
// fits "block 417 of slot 2". An N inside a word, as in NAME, is an ordinary letter.
bool reads_as(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0;
  while (p < pattern.size() && t < text.size()) {
    const bool word_n = pattern[p] == 'N' && (p + 1 == pattern.size() || !std::isalnum(static_cast<unsigned char>(pattern[p + 1]))) &&
                        (p == 0 || !std::isalnum(static_cast<unsigned char>(pattern[p - 1])));
    if (word_n) {
      // At least one digit is required; the loop below then takes all that follow, so the pattern
      // goes on behind the number.
      if (!std::isdigit(static_cast<unsigned char>(text[t]))) return false;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      ++p;
      continue;
    }
    if (pattern[p++] != text[t++]) return false;
  }
  // Both must be used up: text left over, or a pattern not finished, is no match.
  return p == pattern.size() && t == text.size();
}

std::vector<std::string> trace_lines(const std::string& directory, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a folder that does not exist yields no files instead of an
  // exception. The order of the files is not defined, so lines from different traces may come in
  // any order.
  for (const auto& f : std::filesystem::directory_iterator(directory, ec)) {
    if (f.path().filename().string().rfind("KELtrace_", 0) != 0) continue;
    std::ifstream in(f.path());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

void Scenario::start_with(std::vector<std::pair<std::string, std::uint32_t>> dwords) {
  // Replaces the whole list, including a Packed Write Mode set by SetUp or make_one_disc_sim; name
  // it again if it should stay.
  dwords_ = std::move(dwords);
  start();
}

// Sends one request under the next number and waits for its last answer. That last answer is part
// of what is returned, so a listing carries its closing KelDirent with the empty name. After it,
// sequence_ is the number of this request, which callers use to find its messages and writes.
std::vector<EngineElement> Scenario::ask(const std::string& opcode, const Attributes& attributes) {
  settle();
  const std::uint64_t seq = ++sequence_;
  auto answers = engine_->request(kelsim::request_line(seq, opcode, attributes), ends_request);
  if (answers.empty() || !ends_request(answers.back())) ADD_FAILURE() << opcode << "\n" << engine_->describe();
  else if (answers.back().name != "HRESULT" && changes_volume(opcode)) expect_synced_before_answer(seq, opcode);
  return answers;
}

EngineElement Scenario::ask_one(const std::string& opcode, const std::string& expect, const Attributes& attributes) {
  auto answers = ask(opcode, attributes);
  if (answers.empty() || answers.back().name != expect) {
    ADD_FAILURE() << opcode << " answered " << (answers.empty() ? "nothing" : answers.back().raw) << "\n"
                  << engine_->describe();
    // An empty element keeps the test running: its attributes read as empty and number() makes
    // them 0.
    return EngineElement{};
  }
  return answers.back();
}

void Scenario::check_mounts() { ask_one("Check", "KelVolume"); }

void Scenario::start_checked(bool emptied) {
  // This has to happen before the engine starts, as the folder is handed to it at that point.
  if (emptied) empty_cache();
  start();
  check_mounts();
}

void Scenario::mkdir(const std::string& path) {
  ask_one("CreateDirectory", "KelVolume",
          {{"Name", kelsim::escape_name(path)}, {"KernelInterface", "0"}, {"BlockNumber", "0"}});
}

// The places of the files the last KelSync wrote are checked before the
// next Sync or unmount the test sends, so that a test's request numbers
// (last_sequence() after a Sync is the Sync's) stay its own.
EngineElement Scenario::sync(const std::string& reason, const std::string& expect) {
  told_places_hold();
  EngineElement answer =
      ask_one("Sync", expect, {{"Reason", reason}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  // Places move on in two steps: told_ collects them as files are archived, a KelSync turns them
  // into synced ones, and the next sync or unmount compares those. A refused Sync leaves them
  // waiting in told_.
  if (answer.name == "KelSync") told_places_synced();
  return answer;
}

// Archives and syncs files until the last written slot is the wanted one, at most six rounds.
// Returns the name of the first answer that came after the fault fired, or an empty string if it
// did not fire. The names used are appended to *names, including those of files sent twice.
std::string Scenario::archive_and_sync_until_on_slot(int slot, int fault, std::vector<std::string>* names) {
  std::string met;
  auto note = [&](const std::string& answer) {
    if (sim_->drive().fault_fired(fault) && met.empty()) met = answer;
  };
  for (int n = 0; n < 6 && last_written_slot(cartridge()) != slot; ++n) {
    names->push_back("/s" + std::to_string(n));
    const auto r = try_archive_file(names->back(), 300000 + n, 10 + n);
    note(r.last() ? r.last()->name : "nothing");
    // The first attempt may fail, as the fault can strike it, and is repeated with the same bytes.
    // A second failure is a real one and ends the loop.
    if (!r.ok && !archive_file(names->back(), 300000 + n, 10 + n).ok) {
      ADD_FAILURE() << names->back() << " sent again";
      return met;
    }
    // Sent with ask and not sync(), because an answer other than KelSync is allowed here once; the
    // repeat below goes through sync(), which insists on it.
    const auto answers = ask("Sync", {{"Reason", "SyncTime"}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
    const std::string said = answers.empty() ? "nothing" : answers.back().name;
    note(said);
    if (said != "KelSync") sync("SyncTime");
  }
  return met;
}

// Needs a running engine on a volume that already holds /a, because that name opens the list
// checked at the end. The connection is dropped once at a command on slot 1, after which the
// volume must still be writable, go on at track 1 and give back all files on a mount with an
// emptied cache.
std::string Scenario::go_on_to_slot_one_through_a_drop(std::uint8_t opcode) {
  kelsim::FaultRule drop = kelsim::drop_connection(opcode);
  drop.slot = 1;
  drop.times = 1;
  const int id = sim_->drive().add_fault(drop);
  std::vector<std::string> names{"/a"};
  const std::string met = archive_and_sync_until_on_slot(1, id, &names);
  EXPECT_EQ(sim_->drive().fault_fired(id), 1);
  const EngineElement v = ask_one("GetVolumeInfo", "KelVolume");
  EXPECT_EQ(number(v, "WriteProtectReason"), 0u);
  EXPECT_EQ(number(v, "CurrentTrackId"), 1u);
  sync("SyncTime");
  unmount();
  start_checked(true);
  std::set<std::string> root;
  // Listings give names without the folder, so the leading slash is cut off.
  for (const std::string& n : names) root.insert(n.substr(1));
  EXPECT_EQ(listing("/"), root);
  for (const std::string& n : names) expect_restores(n);
  unmount();
  expect_udfinfo_on_written_slots();
  return met;
}

void Scenario::remember_told_place(const std::string& name, const kelsim::ExchangeResult& res) {
  // The old place is forgotten first, so a failed or unplaced Archive does not leave the earlier
  // one behind under the same name.
  told_.erase(name);
  const EngineElement* last = res.last();
  if (!res.ok || !last || !engine_ || number(*last, "SpaceEntries.Count") == 0) return;
  ToldPlace t;
  // The process id marks which engine named the place; places from an engine that has since ended
  // are not compared.
  t.engine = engine_->pid();
  t.object = last->attribute("ObjectID");
  t.extents = extents_of(*last);
  told_[name] = t;
}

void Scenario::told_places_synced() {
  for (auto& [name, t] : told_) synced_told_[name] = t;
  told_.clear();
}

// Every file answered since the last KelSync and still listed as the same
// object lies where its KelArchive told the host. (The block a KelFragment
// names is checked by the fills of file_place_test and place_faults_test,
// whose drive fails no write: a write the drive fails and the writer
// repeats further on moves the file after its KelFragments.)
std::size_t Scenario::told_places_hold() {
  std::map<std::string, std::map<std::string, EngineElement>> folders;
  // Taken out before any request is sent, so each place is compared at most once. A map that was
  // moved from has unspecified contents, hence the clear. The places are dropped also when the
  // check is switched off.
  const std::map<std::string, ToldPlace> due = std::move(synced_told_);
  synced_told_.clear();
  if (!check_told_places_) return 0;
  std::size_t compared = 0;
  for (const auto& [name, t] : due) {
    if (!engine_ || t.engine != engine_->pid()) continue;
    const std::size_t slash = name.rfind('/');
    // "/a/b" splits into folder /a and leaf b. For "/a" the slash is at 0 and substr would give an
    // empty folder, so the root is named outright.
    const std::string folder = slash == 0 ? "/" : name.substr(0, slash), leaf = name.substr(slash + 1);
    // Each folder is listed once and kept, however many of its files are due.
    if (!folders.count(folder))
      for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}}))
        if (e.name == "KelDirent") folders[folder][kelsim::unescape_name(e.attribute("ObjectName"))] = e;
    const auto it = folders[folder].find(leaf);
    // A file that is gone, or whose name now belongs to another object, was changed by the test
    // and proves nothing about the place named earlier.
    if (it == folders[folder].end() || it->second.attribute("ObjectID") != t.object) continue;
    EXPECT_EQ(t.extents, extents_of(it->second)) << name << ": the extents its KelArchive named, and where it lies";
    ++compared;
  }
  return compared;
}

std::map<std::string, std::uint64_t> Scenario::listed_sizes(const std::string& folder) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name(folder)}}))
    if (e.name == "KelDirent") out[kelsim::unescape_name(e.attribute("ObjectName"))] = number(e, "Size");
  return out;
}

std::set<std::string> Scenario::listing(const std::string& path) {
  std::set<std::string> names;
  for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name(path)}})) {
    if (e.name != "KelDirent") {
      ADD_FAILURE() << "listing of " << path << ": " << e.raw;
      continue;
    }
    const std::string name = kelsim::unescape_name(e.attribute("ObjectName"));
    // The closing entry of a listing has no name and is left out.
    if (!name.empty()) names.insert(name);
  }
  return names;
}

// Gives the full paths of the root's entries and of one folder's, not deeper. The folder is listed
// only if the root has it, because listing() records a failure for an answer that is no entry.
std::set<std::string> Scenario::tree_with(const std::string& folder) {
  std::set<std::string> out;
  for (const std::string& name : listing("/")) out.insert("/" + name);
  if (!out.count("/" + folder)) return out;
  for (const std::string& name : listing("/" + folder)) out.insert("/" + folder + "/" + name);
  return out;
}

// Looks in the root folder, so name has no leading slash.
EngineElement Scenario::dirent(const std::string& name) {
  for (const auto& e : ask("ReadDirectory", {{"Name", kelsim::escape_name("/")}}))
    if (kelsim::unescape_name(e.attribute("ObjectName")) == name) return e;
  ADD_FAILURE() << name << " is not listed";
  return EngineElement{};
}

// Block numbers run on across the discs, so dividing by the blocks per disc gives the slot. With
// 1000 blocks a disc, an extent of 20 blocks at 1990 ends at 2009 and yields slots 1 and 2. Each
// extent contributes the slots of its two ends.
std::set<std::uint64_t> Scenario::slots_of(const std::string& name) {
  const EngineElement e = dirent(name);
  std::set<std::uint64_t> out;
  const std::uint64_t n = number(e, "SpaceEntries.Count");
  EXPECT_GT(n, 0u) << e.raw;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::string k = "SpaceEntries." + std::to_string(i) + ".";
    const std::uint64_t first = number(e, k + "BlockNumber"), blocks = number(e, k + "NumberOfBlocks");
    out.insert(first / cartridge().disc_blocks());
    out.insert((first + blocks - 1) / cartridge().disc_blocks());
  }
  return out;
}

// The points include the closing one with both addresses 0, because ask returns it too; do not
// count it as a place to mount.
std::vector<EngineElement> Scenario::rollback_info() {
  std::vector<EngineElement> points;
  for (const auto& e : ask("GetRollbackInfo")) {
    if (e.name == "KelRollbackInfo") points.push_back(e);
    else ADD_FAILURE() << "GetRollbackInfo answered " << e.raw << "\n" << engine_->describe();
  }
  return points;
}

EngineElement Scenario::rollback_mount(std::uint32_t slot, std::uint32_t fe, std::uint32_t fsd,
                                       const std::string& expect) {
  return ask_one("RollbackMount", expect,
                 {{"SlotNumber", std::to_string(slot)},
                  {"MetaDataFE_LSN", std::to_string(fe)},
                  {"FsdLsn", std::to_string(fsd)}});
}

std::vector<EngineElement> Scenario::send_unmount() {
  // The places are compared while the engine can still list its folders. This sends requests of
  // its own, so the unmount's number is not simply one after the test's last.
  told_places_hold();
  settle();
  return engine_->request(kelsim::request_line(++sequence_, "UnmountVolume"),
                          [](const EngineElement& e) { return e.name == "Shutdown"; });
}

void Scenario::unmount() {
  const auto answers = send_unmount();
  ASSERT_FALSE(answers.empty()) << engine_->describe();
  EXPECT_EQ(answers.back().name, "Shutdown") << engine_->describe();
  EXPECT_EQ(engine_->wait_exit(), 0) << engine_->describe();
  engine_.reset();
}

void Scenario::expect_errors_listed(std::uint64_t seq) {
  // Static, so the README is read once for the whole test program.
  static const std::vector<readme_messages::Row> listed =
      readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
  ASSERT_FALSE(listed.empty()) << "the README's Messages section has no tables of Errors";
  for (const auto& e : engine_->elements()) {
    if (e.name != "Error" || e.attribute("SequenceNumber") != std::to_string(seq)) continue;
    EXPECT_NE(readme_messages::listed_row(listed, readme_messages::said_of(e.text)), nullptr)
        << "request " << seq << " said an Error the README's Messages tables do not list: " << e.text;
  }
}

bool writes_or_flushes(const TranscriptEntry& e) {
  return writes_medium(e) || (!e.is_notice() && (e.opcode() == 0x35 || e.opcode() == 0xA1 || e.opcode() == 0xD2));
}

namespace {

// What a request must answer on a volume that takes no change, and the
// README's row of it: the request's name in its first cell, and how its
// second begins.
struct HeldAnswer {
  const char* what;
  const char* row;   // none: the request is not in the table (it is asked twice)
  const char* says;
  std::function<std::vector<EngineElement>()> send;
  const char* last;       // the name of its last answer
  std::uint32_t hresult;  // of an HRESULT answer
  bool refused;           // the protection's words said once
};

// The row of the README's table whose first cell names `request`, one.
void expect_readme_row_says(const std::vector<std::vector<std::string>>& table, const std::string& request,
                            const std::string& says) {
  // Counting makes a missing row and a doubled one fail alike. Callers pass the name with its
  // backquotes, so that `Rename` does not also match the row of `RenameDirectory`.
  int rows = 0;
  for (const auto& row : table) {
    if (row.size() != 2 || row[0].find(request) == std::string::npos) continue;
    ++rows;
    EXPECT_EQ(row[1].rfind(says, 0), 0u) << "the README's row of " << request << ": " << row[1];
  }
  EXPECT_EQ(rows, 1) << request << " in the README's table of requests on a volume that takes no change";
}

}  // namespace

// mark is the length of the transcript at an earlier moment. An empty result means no write or
// flush since; otherwise the lines go straight into the failure message.
std::string Scenario::writes_since(std::size_t mark) {
  std::string out;
  const auto& t = sim_->service().transcript();
  for (std::size_t i = mark; i < t.size(); ++i)
    if (writes_or_flushes(t[i])) out += "\n  " + t[i].line();
  return out;
}

// Sends the kinds of request in turn to a mounted volume that takes no change. For each it
// compares the answer with the table below, its README row, the WriteProtectReason, and how often
// the words were said, and it demands that nothing was written. words must be the full text of the
// Error, as it is compared whole.
void Scenario::expect_every_request_kind_held(std::uint32_t reason, const std::string& words) {
  constexpr std::uint32_t kWriteProtected = 0x80070013, kCannotMake = 0x80010137, kNotFound = 0x80070002;
  const Attributes at = {{"KernelInterface", "0"}, {"BlockNumber", "0"}};
  const auto with = [&](Attributes a) {
    a.insert(a.end(), at.begin(), at.end());
    return a;
  };
  const auto sync_for = [&](const char* reason_of_sync) {
    return ask("Sync", {{"Reason", reason_of_sync}, {"BlockNumber", "0"}, {"Bytes", "0"}, {"Generation", "0"}});
  };
  const auto rename = [&] {
    return ask("Rename", with({{"Name", "/held/a"}, {"NewName", "/held/b"}, {"OldGeneration", "0"},
                               {"OldVersion", "0"}, {"NewGeneration", "1"}, {"NewVersion", "1"}}));
  };
  const char* kAsAny = "as on any volume";
  const char* kProtected = "0x80070013 and the protection's";
  // The order matters at the end: GetVolumeInfo is asked again after the Format, to see that the
  // refused request left the volume mounted and its reason unchanged.
  const HeldAnswer answers[] = {
      {"GetVolumeInfo", "`GetVolumeInfo`", kAsAny, [&] { return ask("GetVolumeInfo"); }, "KelVolume", 0, false},
      {"ReadDirectory", "`ReadDirectory`", kAsAny, [&] { return ask("ReadDirectory", {{"Name", "/"}}); },
       "KelDirent", 0, false},
      {"Archive", "`Archive`", "0x80010137 and the protection's",
       [&] { return try_archive_file("/held/new.bin", 3000, 7).answers; }, "HRESULT", kCannotMake, true},
      {"CreateDirectory", "`CreateDirectory`", kProtected,
       [&] { return ask("CreateDirectory", with({{"Name", "/held/x"}})); }, "HRESULT", kWriteProtected, true},
      {"Rename", "`Rename`", kProtected, rename, "HRESULT", kWriteProtected, true},
      {"Delete", "`Delete`", kProtected,
       [&] { return ask("Delete", with({{"Name", "/held/a"}, {"Generation", "0"}, {"Version", "0"}})); },
       "HRESULT", kWriteProtected, true},
      {"RenameDirectory", "`RenameDirectory`", kProtected,
       [&] { return ask("RenameDirectory", with({{"Name", "/held"}, {"NewName", "/kept"}})); }, "HRESULT",
       kWriteProtected, true},
      {"DeleteDirectory", "`DeleteDirectory`", kProtected,
       [&] { return ask("DeleteDirectory", with({{"Name", "/held"}})); }, "HRESULT", kWriteProtected, true},
      {"SyncTime", "`SyncTime`", "`KelSync` when nothing", [&] { return sync_for("SyncTime"); }, "KelSync", 0,
       false},
      {"SyncMount", "`SyncMount`", "`KelSync` when nothing", [&] { return sync_for("SyncMount"); }, "KelSync", 0,
       false},
      {"SyncInternal", "`SyncInternal`", "`KelVolume`", [&] { return sync_for("SyncInternal"); }, "KelVolume", 0,
       false},
      {"SyncPreDeallocate", "`SyncPreDeallocate`", "`KelSync`", [&] { return sync_for("SyncPreDeallocate"); },
       "KelSync", 0, false},
      {"SyncFinalisation", "`SyncFinalisation`", kProtected, [&] { return sync_for("SyncFinalisation"); }, "HRESULT",
       kWriteProtected, true},
      {"Format", "`Format`", kProtected, [&] { return ask("Format", {{"VolumeID", "HELD"}, {"Replica", "1"}}); },
       "HRESULT", kWriteProtected, true},
      {"GetRollbackInfo", "`GetRollbackInfo`", kAsAny, [&] { return ask("GetRollbackInfo"); }, "KelRollbackInfo",
       0, false},
      {"UpdateArchiveInfo", "`UpdateArchiveInfo`", kAsAny,
       [&] { return ask("UpdateArchiveInfo", {{"Name", "/held/none/a"}}); }, "HRESULT", kNotFound, false},
      {"GetVolumeInfo after the Format", nullptr, nullptr, [&] { return ask("GetVolumeInfo"); }, "KelVolume", 0,
       false},
  };
  const auto table = readme_table("| Request | On a volume that takes no change |");
  ASSERT_FALSE(table.empty()) << "the README has no table of requests on a volume that takes no change";
  for (const HeldAnswer& a : answers) {
    SCOPED_TRACE(a.what);
    if (a.row) expect_readme_row_says(table, a.row, a.says);
    const std::size_t mark = sim_->service().transcript().size();
    const auto got = a.send();
    ASSERT_FALSE(got.empty());
    const EngineElement& last = got.back();
    EXPECT_EQ(last.name, a.last) << last.raw << "\n" << engine_->describe();
    // The engine gives the code as a signed decimal number: 0x80070013 appears as -2147024877.
    if (last.name == "HRESULT") {
      EXPECT_EQ(last.attribute("HRESULT"), std::to_string(std::int32_t(a.hresult))) << last.raw;
    }
    if (last.name == "KelVolume") {
      EXPECT_EQ(number(last, "WriteProtectReason"), reason) << "the reason told is not the one its words name";
    }
    // sequence_ is the number of the request just sent, which holds because every send makes
    // exactly one request.
    int said = 0;
    for (const auto& e : engine_->elements())
      said += e.name == "Error" && e.attribute("SequenceNumber") == std::to_string(sequence_) && e.text == words;
    EXPECT_EQ(said, a.refused ? 1 : 0) << engine_->describe();
    expect_errors_listed(sequence_);
    EXPECT_EQ(writes_since(mark), "") << "a volume that takes no change was written";
  }
  // The refused Archive had already put its bytes into archived_. Left there, a later check of
  // every archived file would look for a file that does not exist.
  archived_.erase("/held/new.bin");
}

std::vector<EngineElement> Scenario::check_with_unreadable_block(int slot, std::uint32_t lsn, int* fault,
                                                                 kelsim::Sense sense) {
  kelsim::FaultRule r = kelsim::read_error(lsn, lsn, sense);
  r.slot = slot;
  *fault = sim_->drive().add_fault(r);
  // With the fault in place and no cache, the engine that starts now has to read the disc itself.
  // The caller gets the fault's id, to remove it later.
  empty_cache();
  start();
  return ask("Check");
}

kelsim::ExchangeResult Scenario::archive_file(const std::string& name, std::size_t bytes, int seed) {
  auto res = try_archive_file(name, bytes, seed);
  EXPECT_TRUE(res.ok) << name << ": " << (res.last() ? res.last()->raw : res.error) << "\n" << engine_->describe();
  return res;
}

// Sends bytes that can be made again from size and seed. Without i / 4096 the pattern would repeat
// every 256 bytes and all 4096-byte pieces would be alike; with seed 10, byte 1 is 131 + 70 = 201
// and byte 4097 is 202. Failure is left to the caller to judge.
kelsim::ExchangeResult Scenario::try_archive_file(const std::string& name, std::size_t bytes, int seed) {
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xFF);
  auto res = archive_data(name, data, 0, 0);
  if (res.ok) expect_archive_synced_before_answer(res, sequence_, "Archive " + name);
  return res;
}

kelsim::ExchangeResult Scenario::archive_data(const std::string& name, const std::string& data,
                                              std::uint32_t generation, std::uint32_t version,
                                              std::uint32_t io_size, std::function<void(std::uint64_t)> progress) {
  const std::string local = sim_->directory() + "/archive-in";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // engine is asked to read it.
  std::ofstream(local, std::ios::binary | std::ios::trunc) << data;
  // Recorded before the answer is known: an Archive that fails replaces the bytes expected under
  // this name too, so the caller must send it again or erase the entry.
  archived_[name] = data;
  kelsim::ArchiveRequest r;
  r.name = name;
  r.generation = generation;
  r.version = version;
  r.io_size = io_size;
  r.progress = std::move(progress);
  settle();
  kelsim::ExchangeResult res = engine_->archive(++sequence_, local, r);
  remember_told_place(name, res);
  return res;
}

// Uses the bytes recorded in archived_, so the name has to have been archived through this
// fixture.
void Scenario::expect_restores(const std::string& name) {
  kelsim::RestoreRequest r;
  r.name = name;
  const std::string local = sim_->directory() + "/restore-out";
  settle();
  const auto res = engine_->restore(++sequence_, r, local);
  ASSERT_TRUE(res.ok) << name << ": " << (res.last() ? res.last()->raw : res.error) << "\n" << engine_->describe();
  std::ifstream in(local, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), {});
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the whole
  // contents.
  EXPECT_TRUE(got == archived_[name]) << name << ": " << got.size() << " bytes restored, "
                                      << archived_[name].size() << " archived";
}

// Records no failure of its own, so it also serves restores that are meant to be refused. The
// answer comes back as raw text, and the restored bytes only if a string is given.
std::string Scenario::restore_answer(const std::string& name, std::uint32_t generation, std::uint32_t version,
                                     std::string* bytes) {
  kelsim::RestoreRequest q;
  q.name = name;
  q.generation = generation;
  q.version = version;
  const std::string local = sim_->directory() + "/restore-out";
  settle();
  const auto r = engine_->restore(++sequence_, q, local);
  if (bytes) {
    std::ifstream in(local, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), {});
  }
  return r.last() ? r.last()->raw : "no answer";
}

void Scenario::expect_restores_as(const std::string& name, std::uint32_t generation, std::uint32_t version) {
  std::string got;
  const std::string answer = restore_answer(name, generation, version, &got);
  // The whole element is compared, so an additional attribute fails as well. sequence_ is still
  // the restore's number here.
  EXPECT_EQ(answer, "<KelSuccess SequenceNumber=\"" + std::to_string(sequence_) + "\"></KelSuccess>") << name;
  EXPECT_TRUE(got == archived_[name]) << name << ": " << got.size() << " bytes restored";
}

void Scenario::expect_new_file_and_every_file_after_a_new_mount(const std::string& name, std::size_t bytes,
                                                                int seed) {
  archive_file(name, bytes, seed);
  sync("SyncTime");
  unmount();
  start_checked(true);
  // expect_restores looks names up with operator[]; these are all present, so the map does not
  // change while it is walked.
  for (const auto& [file, data] : archived_) expect_restores(file);
  unmount();
  expect_udfinfo_on_written_slots();
  engine_.reset();
}

// Ends the engine without an unmount. The exit code is 128 plus the signal, 137 for SIGKILL; any
// other value means the process had ended in another way. Without an engine it does nothing.
void Scenario::kill_engine() {
  if (!engine_) return;
  ::kill(engine_->pid(), SIGKILL);
  EXPECT_EQ(engine_->wait_exit(), 128 + SIGKILL);
  engine_.reset();
}

void Scenario::restart_service() {
  ASSERT_EQ(sim_->restart(), 0u);
  // Sets the logger again with an empty record, so writes left unsynced before the restart are no
  // longer held against a request.
  watch_writes();
}

void Scenario::empty_cache() {
  std::filesystem::remove_all(cache_);
  std::filesystem::create_directories(cache_);
}

// Runs request until the drive holds a command, then calls at_hold while it is still held. The
// request blocks during the hold, so it needs a thread of its own. at_hold must bring the request
// to an end, for instance by killing the engine or stopping the service, or the join below will
// wait with it.
bool Scenario::run_until_held(const std::function<void()>& request, const std::function<void()>& at_hold) {
  // Read before the thread starts: an earlier hold then does not count, and one that comes at once
  // is not missed.
  const std::uint64_t before = sim_->service().held();
  settle();
  std::atomic<bool> ended{false};
  kel_test::Thread worker([&] {
    request();
    ended = true;
  });
  // Waiting in short turns lets the loop also notice a request that ended without being held,
  // which makes the result false.
  bool reached = false;
  while (!reached && !ended) reached = sim_->service().wait_for_held(before + 1, 20);
  if (reached) at_hold();
  worker.join();
  return reached;
}

bool Scenario::stop_service_at_hold(const std::function<void()>& request, TranscriptEntry* held) {
  return run_until_held(request, [&] {
    // The command is copied before the service is stopped.
    if (held) *held = sim_->service().last_held();
    sim_->service().stop();
  });
}

std::vector<EngineElement> Scenario::ask_with_service_stopped_at(kelsim::FaultRule hold, const std::string& opcode,
                                                               const Attributes& attributes, TranscriptEntry* held) {
  hold.times = 1;
  const int id = sim_->drive().add_fault(hold);
  const std::uint64_t seq = ++sequence_;
  std::vector<EngineElement> answers;
  // The worker thread fills answers, and they are read only after it was joined, so they need no
  // lock.
  stop_service_at_hold(
      [&] { answers = engine_->request(kelsim::request_line(seq, opcode, attributes), ends_request); }, held);
  sim_->drive().remove_fault(id);
  return answers;
}

bool Scenario::kill_during_request(std::size_t index, const std::function<void()>& request, TranscriptEntry* held,
                                   std::optional<std::uint8_t> only, int slot) {
  // A delay of a day, in milliseconds, is longer than a test runs: the answer stays held until the
  // kill, and release_held lets it go.
  kelsim::FaultRule hold = kelsim::delay_answer(24ull * 3600 * 1000, only);
  hold.times = 1;
  hold.skip = static_cast<int>(index);
  hold.slot = slot;
  return kill_at_held_command(hold, request, held);
}

bool Scenario::kill_at_held_command(const kelsim::FaultRule& hold, const std::function<void()>& request,
                                    TranscriptEntry* held) {
  // An empty request is replaced by one that does nothing, and the engine is then killed without a
  // command having been reached.
  const int id = sim_->drive().add_fault(hold);
  // The request either reaches the command (its answer is then held) or
  // ends before it; the engine is killed either way.
  const bool reached = run_until_held(request ? request : std::function<void()>([] {}), [&] {
    if (held) *held = sim_->service().last_held();
    ::kill(engine_->pid(), SIGKILL);
  });
  // The order: the rule goes first so that it holds no further command, the dead process is waited
  // for, and the held answer is released last, with no engine left to receive it.
  sim_->drive().remove_fault(id);
  if (!reached) ::kill(engine_->pid(), SIGKILL);
  EXPECT_EQ(engine_->wait_exit(), 128 + SIGKILL);
  engine_.reset();
  sim_->service().release_held();
  return reached;
}

// Arms one power cut and calls next until it returns false, telling it each time whether the cut
// has come. next is called at least once and has to give up by itself if the cut stays away.
bool Scenario::power_cut_during(std::size_t at, std::uint32_t keep, const std::function<bool(bool cut_came)>& next) {
  kelsim::FaultRule cut = kelsim::power_cut_at(std::nullopt, keep);
  cut.skip = static_cast<int>(at);
  cut.times = 1;
  settle();
  const int id = sim_->drive().add_fault(cut);
  while (next(sim_->drive().fault_fired(id) > 0)) {
  }
  // Asked again, because the last call of next may have been the one that met the cut.
  const bool fired = sim_->drive().fault_fired(id) > 0;
  sim_->drive().remove_fault(id);
  return fired;
}

bool Scenario::kill_at_command(const std::string& opcode, const Attributes& attributes, std::size_t index,
                               TranscriptEntry* held, std::optional<std::uint8_t> only) {
  // The number is taken before the request runs on its own thread, so sequence_ is changed by the
  // test's thread alone.
  const std::string line = kelsim::request_line(++sequence_, opcode, attributes);
  return kill_during_request(index, [&] { engine_->request(line, ends_request); }, held, only);
}

// udfinfo and the UDF code's structure rules on each slot image.
void Scenario::expect_sound_slots(const std::vector<int>& slots, const std::vector<std::string>& lines) {
  // An empty list fails, since otherwise a test that wrote nothing would pass without a single
  // disc examined.
  EXPECT_FALSE(slots.empty());
  if (engine_) ADD_FAILURE() << "the slot checks read the discs while the engine runs";
  for (int s : slots) {
    char name[32];
    std::snprintf(name, sizeof name, "/slot-%02d.img", s);
    SCOPED_TRACE(name);
    expect_udfinfo(sim_->cartridge_directory() + name, lines);
    EXPECT_EQ(vds_structure_verdict(*sim_, s), "");
  }
}

void Scenario::expect_udfinfo_on_written_slots(const std::vector<std::string>& lines) {
  expect_sound_slots(written_slots(cartridge()), lines);
}

// Slots above last are left out of the checks. If no written slot remains, expect_sound_slots
// fails.
void Scenario::expect_udfinfo_on_slots_up_to(int last) {
  std::vector<int> slots;
  for (int s : written_slots(cartridge()))
    if (s <= last) slots.push_back(s);
  expect_sound_slots(slots, {});
}

void Scenario::expect_sound_cartridge(const std::vector<std::pair<std::string, std::set<std::string>>>& expected,
                                      const std::vector<std::string>& files) {
  if (engine_) unmount();
  // Flushed after the unmount and before the images are examined, so that the files hold what the
  // drive was given.
  ASSERT_EQ(0u, sim_->drive().flush());
  expect_udfinfo_on_written_slots();
  // A folder of its own gives the new engine an empty cache and leaves cache_ as the test had it.
  const std::string fresh = sim_->directory() + "/cache-fresh";
  std::filesystem::remove_all(fresh);
  std::filesystem::create_directories(fresh);
  engine_ = start_engine(*sim_, fresh, {});
  check_mounts();
  for (const auto& [path, names] : expected) EXPECT_EQ(listing(path), names) << path << " with an emptied cache";
  for (const auto& f : files) expect_restores(f);
  unmount();
}

}  // namespace e2e
