// The simulated cartridge on disk: creating a blank one (the cartridge memory's
// attributes and the discs of its slots by medium type), opening one kept in
// its directory under an exclusive lock, reading and writing blocks of a
// slot's sparse image, the journal of small changes replayed at open, and the
// readable state file ("cartridge.state") saved and loaded line by line.
#include "sim/cartridge.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelsim {
namespace {

constexpr const char* kStateFile = "cartridge.state";
constexpr const char* kJournalFile = "cartridge.journal";
constexpr std::uint32_t kJournalMagic = 0x4B4A4E4Cu;

#pragma pack(push, 1)
// Written to the journal as raw bytes, so the packing and the host's byte order are part of the
// file format. The fields add up to 4+1+1+2+4+4+4 = 20 bytes with no padding between them.
struct JournalRecord {
  std::uint32_t magic;
  std::uint8_t slot;
  std::uint8_t what;
  std::uint16_t index;
  std::uint32_t value;
  std::uint32_t generation;  // of the state file it follows
  std::uint32_t check;       // detects a record torn by a crash
};
#pragma pack(pop)
// Replay steps through the journal in strides of this size, so a changed layout would misread
// journals already on disk.
static_assert(sizeof(JournalRecord) == 20, "journal record is 20 bytes");

// Folds all fields but check itself into one word, so it can run before check is filled in. Slot,
// what and index share a word: slot 2, what 1, index 3 gives 0x00030102. The multiplications wrap
// modulo 2^32 on purpose.
std::uint32_t journal_check(const JournalRecord& r) {
  return ~(r.magic ^ (static_cast<std::uint32_t>(r.slot) | static_cast<std::uint32_t>(r.what) << 8 |
                      static_cast<std::uint32_t>(r.index) << 16) ^ r.value * 2654435761u ^ r.generation * 40503u);
}
constexpr const char* kStateMagic = "kelsim-cartridge 1";

// Two lowercase digits a byte, high nibble first: {0x00, 0x01} becomes "0001". An empty value
// becomes "-", because the state file is split at blanks and an empty field would let the next one
// slide into its place.
std::string hex(const std::vector<std::uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s.empty() ? "-" : s;
}

// The inverse of hex(), also accepting capitals. An odd number of digits or a character that is no
// hex digit gives false, and out may then hold the bytes decoded before it.
bool unhex(const std::string& s, std::vector<std::uint8_t>* out) {
  out->clear();
  if (s == "-") return true;
  if (s.size() % 2) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return false;
    out->push_back(static_cast<std::uint8_t>(h << 4 | l));
  }
  return true;
}

// Slot 3 gives "slot-03.img". Slots run from 0 to 99 at most, so two digits keep the names equally
// long.
std::string image_name(int slot) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "slot-%02d.img", slot);
  return buf;
}

std::vector<std::uint8_t> unique_id_for(const std::string& prefix, int slot) {
  // 12 characters of the prefix and the slot in two digits.
  std::string s = prefix.substr(0, 12);
  // Pads a short prefix so that the slot digits land at offset 12 and the id is 14 bytes long:
  // "KSIM" in slot 3 becomes "KSIM", eight spaces, "03".
  s.resize(12, ' ');
  char d[8];
  std::snprintf(d, sizeof(d), "%02d", slot % 100);
  s += d;
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

}  // namespace

// A cluster count of 0 leaves status and low at the entry's defaults. Otherwise the count is cut
// to its lower 27 bits.
DefectEntry defect_at(std::uint32_t lsn, std::uint32_t clusters) {
  DefectEntry e;
  e.psn = kFirstUserPsn + lsn;
  if (clusters) {
    e.status = 4;
    e.low = clusters & 0x07FFFFFFu;
  }
  return e;
}

// Shares no code with is_rewritable_type(). Together the two lists are the medium types that
// create() and loaded_state_holds() accept, so a new type has to join one of them.
bool is_write_once_type(std::uint8_t t) {
  return t == 0xE1 || t == 0xE3 || t == 0xE5 || t == 0xE7 || t == 0xF1 || t == 0xF2;
}
bool is_rewritable_type(std::uint8_t t) {
  return t == 0x53 || t == 0xE2 || t == 0xE4 || t == 0xE6 || t == 0xE8;
}
// Each of these types is also in the write-once list. The answer decides the default number of
// slots, 11 instead of 12, and two of the blank attributes.
bool is_type2_cartridge(std::uint8_t t) { return t == 0xF1 || t == 0xF2 || t == 0xE5; }

// The medium type is ignored: a fresh disc of any type starts with 4096 of each resource.
WriteResources default_write_resources(std::uint8_t) { return {0x1000, 0x1000, 0x1000}; }

std::uint32_t cluster_blocks(std::uint8_t medium_type) { return medium_type == 0xF2 ? 128 : 32; }

// Each entry is the attribute's format followed by its value bytes. The serial is cut or padded
// with spaces to exactly 32 bytes, and last_slot is stored as a single byte.
std::map<std::uint16_t, Attribute> blank_cartridge_attributes(std::uint8_t medium_type, const std::string& serial,
                                                              std::uint8_t last_slot) {
  std::map<std::uint16_t, Attribute> a;
  a[0x0007] = {0, {0x00, 0x01}};
  std::string s = serial.substr(0, 32);
  s.resize(32, ' ');
  a[0x0401] = {1, std::vector<std::uint8_t>(s.begin(), s.end())};
  a[0x0408] = {0, {0x00}};
  a[0x0409] = {0, {0x00, 0x00}};
  a[0x0D00] = {0, {last_slot}};
  a[0x0D01] = {0, {0x00}};
  a[0x0D02] = {0, {0x00}};
  a[0x0D03] = {0, {0x00}};
  const bool t2 = is_type2_cartridge(medium_type);
  a[0x1100] = {0, {static_cast<std::uint8_t>(t2 ? 2 : 1)}};
  a[0x1101] = {0, {0x01}};
  a[0x1102] = {0, {static_cast<std::uint8_t>(t2 ? 11 : 12)}};
  return a;
}

// Checks the setup before touching the disk, then builds the object, one image per slot and
// finally the state file. The caller's pointer is set only after save() succeeds. On an earlier
// return the local shared_ptr destroys the object, which closes the images opened so far.
DWORD Cartridge::create(const std::string& dir, const CartridgeSetup& setup, std::shared_ptr<Cartridge>* out) {
  out->reset();
  const std::uint8_t t = setup.medium_type;
  if (!is_write_once_type(t) && !is_rewritable_type(t)) return ERROR_INVALID_PARAMETER;
  std::uint8_t slots = setup.slots ? setup.slots : static_cast<std::uint8_t>(is_type2_cartridge(t) ? 11 : 12);
  if (slots == 0 || slots > 100 || setup.loaded_slot >= slots) return ERROR_INVALID_PARAMETER;
  // Rounds up to a multiple of 32 blocks, so 33 becomes 64. The sum is made in 64 bits because a
  // size near the 32-bit limit would wrap to a small number and pass the range check.
  std::uint64_t blocks = (static_cast<std::uint64_t>(setup.disc_blocks) + 31) / 32 * 32;
  if (blocks < kMinDiscBlocks || blocks > kMaxDiscBlocks) return ERROR_INVALID_PARAMETER;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return ERROR_PATH_NOT_FOUND;
  // The state file alone marks a directory as taken. Images found without one are emptied below by
  // O_TRUNC.
  if (std::filesystem::exists(dir + "/" + kStateFile)) return ERROR_ALREADY_EXISTS;

  std::shared_ptr<Cartridge> c(new Cartridge());
  c->dir_ = dir;
  c->medium_type_ = t;
  c->blocks_ = static_cast<std::uint32_t>(blocks);
  std::string serial = setup.medium_serial;
  // A serial derived from the absolute path differs between directories in practice without the
  // caller choosing one. "KSIM" and eight hex digits make 12 characters, just what unique_id_for()
  // takes from a prefix.
  if (serial.empty()) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "KSIM%08X",
                  static_cast<unsigned>(std::hash<std::string>{}(std::filesystem::absolute(dir).string())));
    serial = buf;
  }
  c->attributes = blank_cartridge_attributes(t, serial, setup.loaded_slot);
  c->opc_count = setup.opc_count;
  const WriteResources fresh = default_write_resources(t);
  c->discs_.resize(slots);
  for (int i = 0; i < slots; ++i) {
    Disc& d = c->discs_[i];
    // Each of the three values falls back on its own, so a setup may override one and keep the
    // defaults of the others.
    d.pow = {setup.pow_replacements.value_or(fresh.replacements), setup.pow_map_entries.value_or(fresh.map_entries),
             setup.pow_updates.value_or(fresh.updates)};
    d.unique_id = unique_id_for(setup.unique_id_prefix.empty() ? serial : setup.unique_id_prefix, i);
    // A write-once disc starts with one open track over all its blocks. A rewritable one gets no
    // track, and unless the setup asks for a formatted disc it keeps the defaults of a new Disc.
    if (c->write_once()) {
      d.tracks.push_back(Track{0, c->blocks_, 0, false, false});
    } else if (setup.rewritable_formatted) {
      d.formatted = true;  // as FORMAT UNIT leaves it
      d.status = DiscStatus::Complete;
    }
    const std::string img = dir + "/" + image_name(i);
    int fd = ::open(img.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERROR_CANTWRITE;
    // Sets the full length without writing data, so the image stays sparse and unwritten blocks
    // read as zeros.
    if (::ftruncate(fd, static_cast<off_t>(blocks) * kBlockSize) != 0) {
      ::close(fd);
      return ERROR_DISK_FULL;
    }
    // The position in fds_ is the slot number, so images have to be added in slot order.
    c->fds_.push_back(fd);
  }
  c->loaded_slot = setup.loaded_slot;
  DWORD rc = c->save();  // also empties a journal left in the directory
  if (rc != ERROR_SUCCESS) return rc;
  *out = std::move(c);
  return ERROR_SUCCESS;
}

// The state is loaded first because replay compares records with its generation and checks them
// against its discs and tracks. Images are not opened here: -1 tells image_fd() to do it at first
// use. The folder lock is not taken here either but by hold_folder().
DWORD Cartridge::open(const std::string& dir, std::shared_ptr<Cartridge>* out) {
  out->reset();
  std::shared_ptr<Cartridge> c(new Cartridge());
  c->dir_ = dir;
  DWORD rc = c->load_state();
  if (rc == ERROR_SUCCESS) rc = c->replay_journal();
  if (rc != ERROR_SUCCESS) return rc;
  c->fds_.assign(c->discs_.size(), -1);
  // The disc stays where it was: a restart of the service moves nothing.
  *out = std::move(c);
  return ERROR_SUCCESS;
}

// Writes nothing. The folder descriptor is closed last, which releases the lock once the images
// and the journal are closed.
Cartridge::~Cartridge() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  if (journal_fd_ >= 0) ::close(journal_fd_);
  if (folder_lock_fd_ >= 0) ::close(folder_lock_fd_);
}

// Locks the directory itself, so no lock file can be left behind, and the kernel drops the lock
// when the process ends. Calling it again while the lock is held succeeds at once. A lock held
// elsewhere gives ERROR_BUSY without waiting.
DWORD Cartridge::hold_folder() {
  if (folder_lock_fd_ >= 0) return ERROR_SUCCESS;
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ERROR_PATH_NOT_FOUND;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return e == EWOULDBLOCK ? ERROR_BUSY : ERROR_ACCESS_DENIED;
  }
  folder_lock_fd_ = fd;
  return ERROR_SUCCESS;
}

// Appends one change without rewriting the state file, opening the journal at first use. It does
// not alter the discs in memory; that is left to the caller. The record holds the new value, not a
// difference, so the last record for a field wins at replay. Slot is narrowed to 8 bits and index
// to 16, so both must fit.
DWORD Cartridge::journal(int slot, Journalled what, std::uint32_t index, std::uint32_t value) {
  if (journal_fd_ < 0) {
    // O_APPEND matters after save() has cut the file to zero through this descriptor: the next
    // record goes to the new end, not to the old offset behind a gap of zeros.
    journal_fd_ = ::open((dir_ + "/" + kJournalFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journal_fd_ < 0) return ERROR_CANTWRITE;
  }
  JournalRecord r{kJournalMagic, static_cast<std::uint8_t>(slot), static_cast<std::uint8_t>(what),
                  static_cast<std::uint16_t>(index), value, generation_, 0};
  r.check = journal_check(r);
  for (;;) {
    const ssize_t n = ::write(journal_fd_, &r, sizeof(r));
    if (n == static_cast<ssize_t>(sizeof(r))) return ERROR_SUCCESS;
    // An interrupted write that returned -1 has stored nothing, so repeating it cannot duplicate
    // the record.
    if (n < 0 && errno == EINTR) continue;
    return ERROR_CANTWRITE;
  }
}

// Applies the journal over the state just loaded. A torn last record (a
// crash in the middle of an append) ends the replay, records of an older
// state file (a crash between its rename and the journal's truncation) are
// skipped, and a whole record that names no disc or track of this cartridge
// makes the state damaged.
DWORD Cartridge::replay_journal() {
  std::ifstream f(dir_ + "/" + kJournalFile, std::ios::binary);
  // No journal simply means no change since the state was saved.
  if (!f) return ERROR_SUCCESS;
  JournalRecord r;
  while (f.read(reinterpret_cast<char*>(&r), sizeof(r))) {
    // The check comes before any other field is used, so a damaged generation or slot is never
    // acted on.
    if (r.magic != kJournalMagic || r.check != journal_check(r)) break;
    // If save() renamed generation 8 into place and the process died before emptying the journal,
    // the records of generation 7 are already contained in the state. Applying them again could
    // undo newer values.
    if (r.generation != generation_) continue;
    // Tested for each kind of record, even OpcCount, which concerns the whole cartridge and uses
    // no disc.
    if (r.slot >= discs_.size()) return ERROR_INVALID_DATA;
    Disc& d = discs_[r.slot];
    switch (static_cast<Journalled>(r.what)) {
      case Journalled::TrackNwa:
        // The index counts tracks in the order the state file lists them. A value equal to end()
        // is accepted, one beyond it is not.
        if (r.index >= d.tracks.size() || r.value > d.tracks[r.index].end()) return ERROR_INVALID_DATA;
        d.tracks[r.index].nwa = r.value;
        break;
      case Journalled::HighestWritten:
        if (r.value > blocks_) return ERROR_INVALID_DATA;
        d.highest_written = r.value;
        break;
      case Journalled::PowReplacements: d.pow.replacements = r.value; break;
      case Journalled::PowMapEntries: d.pow.map_entries = r.value; break;
      case Journalled::PowUpdates: d.pow.updates = r.value; break;
      case Journalled::OpcCount: opc_count = static_cast<std::uint16_t>(r.value); break;
      case Journalled::OpcUsed: d.opc_used = static_cast<std::uint16_t>(r.value); break;
      default: return ERROR_INVALID_DATA;
    }
  }
  return ERROR_SUCCESS;
}

// An id that is absent returns early without rewriting the state file.
DWORD Cartridge::remove_attribute(std::uint16_t id) {
  if (attributes.erase(id) == 0) return ERROR_NOT_FOUND;
  return save();
}

// Appends without looking for an entry with the same psn, so a repeated call lists it twice. The
// whole state is saved each time.
DWORD Cartridge::add_defect(int slot, const DefectEntry& e) {
  if (slot < 0 || slot >= slots()) return ERROR_INVALID_PARAMETER;
  disc(slot).defects.push_back(e);
  return save();
}

DWORD Cartridge::set_write_resources(int slot, const WriteResources& r) {
  if (slot < 0 || slot >= slots()) return ERROR_INVALID_PARAMETER;
  disc(slot).pow = r;
  return save();
}

DWORD Cartridge::set_unique_id(int slot, const std::string& id) {
  if (slot < 0 || slot >= slots()) return ERROR_INVALID_PARAMETER;
  // Keeps the 14-byte length that unique_id_for() produces: a longer id is cut, and "ABC" gets
  // eleven spaces.
  std::string s = id.substr(0, 14);
  s.resize(14, ' ');
  disc(slot).unique_id.assign(s.begin(), s.end());
  return save();
}

// Opens the image at first use and keeps the descriptor until the destructor. It changes fds_
// without locking, so callers hold io_mu_ as read_blocks() and write_blocks() do. A failed open
// leaves -1, and the next call tries again.
int Cartridge::image_fd(int slot) {
  if (slot < 0 || static_cast<std::size_t>(slot) >= fds_.size()) return -1;
  if (fds_[slot] < 0) {
    const std::string img = dir_ + "/" + image_name(slot);
    fds_[slot] = ::open(img.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fds_[slot] >= 0) {
      struct stat st{};
      const off_t want = static_cast<off_t>(blocks_) * kBlockSize;
      // Only grows a new or short image, never cuts a longer one. The result can be ignored
      // because read_blocks() returns zeros past the end of the file and a write extends it.
      if (::fstat(fds_[slot], &st) == 0 && st.st_size < want) [[maybe_unused]] int r = ::ftruncate(fds_[slot], want);
    }
  }
  return fds_[slot];
}

// The range is not compared with the disc size here, so the caller has to check lba and count.
// Blocks never written come back as zeros, not as an error.
DWORD Cartridge::read_blocks(int slot, std::uint32_t lba, std::uint32_t count, std::uint8_t* out) {
  std::lock_guard<std::mutex> g(io_mu_);
  int fd = image_fd(slot);
  if (fd < 0) return ERROR_READ_FAULT;
  // Widened before multiplying, as is the offset below, so large counts and addresses do not wrap
  // at 32 bits.
  std::size_t want = static_cast<std::size_t>(count) * kBlockSize;
  off_t off = static_cast<off_t>(lba) * kBlockSize;
  std::size_t done = 0;
  while (done < want) {
    // May deliver less than asked, so each round continues at the first byte still missing.
    ssize_t n = ::pread(fd, out + done, want - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ERROR_READ_FAULT;
    }
    if (n == 0) break;  // past the end of the file: never written
    done += static_cast<std::size_t>(n);
  }
  if (done < want) std::memset(out + done, 0, want - done);
  return ERROR_SUCCESS;
}

// Stores only the data: highest_written, the tracks and the journal are left to the caller. As in
// read_blocks(), the range must be checked beforehand, since a write past the end would enlarge
// the image.
DWORD Cartridge::write_blocks(int slot, std::uint32_t lba, std::uint32_t count, const std::uint8_t* in) {
  std::lock_guard<std::mutex> g(io_mu_);
  int fd = image_fd(slot);
  if (fd < 0) return ERROR_WRITE_FAULT;
  std::size_t want = static_cast<std::size_t>(count) * kBlockSize;
  off_t off = static_cast<off_t>(lba) * kBlockSize;
  std::size_t done = 0;
  while (done < want) {
    ssize_t n = ::pwrite(fd, in + done, want - done, off + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Can happen well inside the image's length, because a sparse file takes its space only when
      // it is written.
      return errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT;
    }
    done += static_cast<std::size_t>(n);
  }
  return ERROR_SUCCESS;
}

// Builds the whole text in memory, writes it to a temporary file and renames that over the old
// one, so a reader finds either the old state or the new. Then it empties the journal. Each key
// written here needs a reader in disc_line_reader() or load_cartridge_line(), because an unknown
// key makes the load fail.
DWORD Cartridge::save() {
  std::ostringstream o;
  o << kStateMagic << "\n";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%02X", medium_type_);
  o << "medium_type " << buf << "\n";
  o << "disc_blocks " << blocks_ << "\n";
  // Must precede the lines of the discs: loading it creates them, and a disc line without its disc
  // is refused.
  o << "slots " << discs_.size() << "\n";
  o << "loaded_slot " << loaded_slot << "\n";
  // Kept in a local until the rename succeeds. After an earlier failure the old file is still in
  // place, and journal records must go on carrying its generation.
  const std::uint32_t next = generation_ + 1;  // journal records of this state carry it
  o << "generation " << next << "\n";
  o << "write_protected " << (write_protected ? 1 : 0) << "\n";
  o << "medium_write_protected " << (medium_write_protected ? 1 : 0) << "\n";
  o << "writes_refused " << (writes_refused ? 1 : 0) << "\n";
  o << "opc " << opc_count << "\n";
  for (auto& [id, a] : attributes) {
    std::snprintf(buf, sizeof(buf), "%04X", id);
    o << "attr " << buf << " " << int(a.format) << " " << hex(a.value) << "\n";
  }
  for (std::size_t i = 0; i < discs_.size(); ++i) {
    const Disc& d = discs_[i];
    o << "disc " << i << " " << int(d.formatted) << " " << int(d.finalized) << " " << int(d.status) << " "
      << d.highest_written << " " << hex(d.unique_id) << "\n";
    // Written in index order, since loading appends the tracks one by one and journal records name
    // them by position.
    for (const Track& t : d.tracks)
      o << "track " << i << " " << t.start << " " << t.size << " " << t.nwa << " " << int(t.closed) << " "
        << int(t.reserved) << "\n";
    for (const DefectEntry& e : d.defects)
      o << "defect " << i << " " << int(e.status) << " " << e.psn << " " << e.low << "\n";
    if (d.opc_used) o << "opc_used " << i << " " << d.opc_used << "\n";
    for (std::uint32_t c : d.torn_clusters) o << "torn " << i << " " << c << "\n";
    o << "disc_pow " << i << " " << d.pow.replacements << " " << d.pow.map_entries << " " << d.pow.updates << "\n";
  }
  const std::string path = dir_ + "/" + kStateFile;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << o.str();
    // Forces buffered text out so that a failed write shows in the stream state before the good
    // file is replaced.
    f.flush();
    if (!f) return ERROR_CANTWRITE;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) return ERROR_CANTWRITE;
  // Set before the journal is emptied: if that fails, the old records carry a lower generation and
  // replay skips them.
  generation_ = next;
  // Everything journalled is in the state file now.
  if (journal_fd_ >= 0) {
    // Without an open descriptor the journal of an earlier run is cut by its path, and there
    // ENOENT is fine because no journal exists.
    if (::ftruncate(journal_fd_, 0) != 0) return ERROR_CANTWRITE;
  } else if (::truncate((dir_ + "/" + kJournalFile).c_str(), 0) != 0 && errno != ENOENT) {
    return ERROR_CANTWRITE;
  }
  return ERROR_SUCCESS;
}

namespace {

// The lines of the state file that describe one disc, "KEY SLOT VALUES...":
// each reader takes the values after the slot; false for a value out of
// range (a value that does not parse fails the stream).
bool read_disc_line(Disc& d, std::istream& in) {
  int formatted, finalized, status;
  std::string uid;
  in >> formatted >> finalized >> status >> d.highest_written >> uid;
  d.formatted = formatted;
  d.finalized = finalized;
  d.status = static_cast<DiscStatus>(status);
  // Decoding the id is the only check made here. Numbers that did not parse are caught by the
  // stream test in load_state_line().
  return unhex(uid, &d.unique_id);
}

bool read_track_line(Disc& d, std::istream& in) {
  Track t;
  int closed, reserved;
  in >> t.start >> t.size >> t.nwa >> closed >> reserved;
  t.closed = closed;
  t.reserved = reserved;
  d.tracks.push_back(t);
  return true;
}

bool read_defect_line(Disc& d, std::istream& in) {
  // Read as int because extracting into a byte type would take one character: "4" would become 52.
  // Values 0 to 15 are accepted, so 16 makes the line fail.
  int status;
  DefectEntry e;
  in >> status >> e.psn >> e.low;
  if (status < 0 || status > 15) return false;
  e.status = static_cast<std::uint8_t>(status);
  d.defects.push_back(e);
  return true;
}

bool read_disc_pow_line(Disc& d, std::istream& in) {
  in >> d.pow.replacements >> d.pow.map_entries >> d.pow.updates;
  return true;
}

bool read_opc_used_line(Disc& d, std::istream& in) {
  in >> d.opc_used;
  return true;
}

bool read_torn_line(Disc& d, std::istream& in) {
  std::uint32_t cluster = 0;
  in >> cluster;
  // The range is not tested yet, since it depends on the medium type and disc size.
  // loaded_state_holds() does it after the last line.
  d.torn_clusters.insert(cluster);
  return true;
}

using DiscLineReader = bool (*)(Disc&, std::istream&);

// Returns null for a key that belongs to no single disc, and load_state_line() then tries it as a
// line of the whole cartridge.
DiscLineReader disc_line_reader(const std::string& key) {
  static const std::map<std::string, DiscLineReader> kReaders = {
      {"disc", read_disc_line},         {"track", read_track_line},       {"defect", read_defect_line},
      {"disc_pow", read_disc_pow_line}, {"opc_used", read_opc_used_line}, {"torn", read_torn_line},
  };
  const auto it = kReaders.find(key);
  return it == kReaders.end() ? nullptr : it->second;
}

// Any nonzero number counts as true. A missing one gives false but also fails the stream, so the
// line is still refused.
bool read_flag(std::istream& in) {
  int v = 0;
  in >> v;
  return v != 0;
}

// "attr ID FORMAT VALUE": an attribute of the cartridge memory, its id and
// value in hexadecimal.
bool read_attribute_line(std::map<std::uint16_t, Attribute>& attributes, std::istream& in) {
  std::string id, value;
  int format = 0;
  in >> id >> format >> value;
  Attribute a;
  a.format = static_cast<std::uint8_t>(format);
  if (!unhex(value, &a.value)) return false;
  // A repeated id replaces the earlier value. stoul throws when the id has no hex digit, which
  // load_state() turns into ERROR_INVALID_DATA.
  attributes[static_cast<std::uint16_t>(std::stoul(id, nullptr, 16))] = std::move(a);
  return true;
}

}  // namespace

// Reads the state file save() writes: its first line, then one line a key.
DWORD Cartridge::load_state() {
  std::ifstream f(dir_ + "/" + kStateFile);
  if (!f) return ERROR_FILE_NOT_FOUND;
  std::string line;
  // Must match in full, so a file with any other first line is refused before a key is read.
  if (!std::getline(f, line) || line != kStateMagic) return ERROR_INVALID_DATA;
  bool have_type = false;
  try {
    while (std::getline(f, line)) {
      // save() writes neither blank lines nor "#" lines, but both are tolerated.
      if (line.empty() || line[0] == '#') continue;
      if (!load_state_line(line, &have_type)) return ERROR_INVALID_DATA;
    }
  } catch (const std::exception&) {
    return ERROR_INVALID_DATA;  // a number that does not parse
  }
  // Conditions that span several lines can be judged only after the last one.
  return loaded_state_holds(have_type) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// One line of the state file; false for an unknown key, a value that does
// not parse or one out of range.
bool Cartridge::load_state_line(const std::string& line, bool* have_type) {
  std::istringstream in(line);
  std::string key;
  in >> key;
  bool ok;
  if (const DiscLineReader read = disc_line_reader(key)) {
    std::size_t i = 0;
    in >> i;
    // Before the "slots" line there are no discs, so a disc line placed too early fails here.
    ok = i < discs_.size() && read(discs_[i], in);
  } else {
    ok = load_cartridge_line(key, in, have_type);
  }
  // Covers all readers at once: a missing or malformed number sets fail, while merely reaching the
  // end of the line after the last value does not.
  return ok && !in.fail();
}

// A line of the state file that describes the whole cartridge.
bool Cartridge::load_cartridge_line(const std::string& key, std::istream& in, bool* have_type) {
  if (key == "medium_type") {
    std::string v;
    in >> v;
    medium_type_ = static_cast<std::uint8_t>(std::stoul(v, nullptr, 16));
    *have_type = true;
  } else if (key == "disc_blocks") {
    in >> blocks_;
  } else if (key == "slots") {
    std::size_t slots = 0;
    in >> slots;
    // The same limits as in create(), tested before memory is allotted for the discs.
    if (slots == 0 || slots > 100) return false;
    // Replaces all discs with blank ones, so a second "slots" line would discard what was read for
    // them.
    discs_.assign(slots, Disc{});
  } else if (key == "generation") {
    in >> generation_;
  } else if (key == "loaded_slot") {
    in >> loaded_slot;
  } else if (key == "write_protected") {
    write_protected = read_flag(in);
  } else if (key == "medium_write_protected") {
    medium_write_protected = read_flag(in);
  } else if (key == "writes_refused") {
    writes_refused = read_flag(in);
  } else if (key == "opc") {
    in >> opc_count;
  } else if (key == "pow") {
    // A state file of a drive that kept one set for the whole cartridge:
    // every disc starts from it.
    WriteResources r;
    in >> r.replacements >> r.map_entries >> r.updates;
    // Reaches only discs that exist already, so it has to follow "slots". A later "disc_pow" line
    // overrides it for its disc.
    for (Disc& d : discs_) d.pow = r;
  } else if (key == "attr") {
    return read_attribute_line(attributes, in);
  } else {
    return false;
  }
  return true;
}

// What a loaded state must hold: a known medium type, discs of some size,
// a loaded slot among them, torn clusters on them.
bool Cartridge::loaded_state_holds(bool have_type) const {
  if (!have_type || discs_.empty() || blocks_ == 0 ||
      (!is_write_once_type(medium_type_) && !is_rewritable_type(medium_type_)))
    return false;
  if (loaded_slot >= static_cast<int>(discs_.size())) return false;
  // The clusters are kept in ascending order, so testing the last one is enough. With 1024 blocks
  // and 32 to a cluster the valid numbers are 0 to 31, with 128 to a cluster 0 to 7.
  for (const Disc& d : discs_)
    if (!d.torn_clusters.empty() && *d.torn_clusters.rbegin() >= blocks_ / cluster_blocks(medium_type_))
      return false;
  return true;
}

}  // namespace kelsim
