// The metadata store and its files.
#include "kel/metadata.h"

#include "kel/config.h"
#include "kel/engine_errno.h"
#include "kel/errors.h"
#include "kel/scsi.h"
#include "kel/volctrl.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace kel {

namespace {

// Every store file opens with these four bytes. TakeHeader refuses a file with another signature
// or a major version above kMajorVersion. It does not compare the minor version, so a higher minor
// number alone does not keep a file from being read.
constexpr char kSignature[4] = {'Q', 'V', 'M', 'F'};
constexpr std::uint16_t kMajorVersion = 1;
constexpr std::uint16_t kMinorVersion = 1;
constexpr int kOpenRead = 1;

// Least significant byte first, whatever the host's byte order: 01 02 00 00 reads as 513. Each
// byte is widened before its shift, so a top byte of 0x80 or more does not overflow a signed int.
std::uint32_t ReadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// The number is padded with zeros to six digits, so index 7 gives QVMetaData000007.dat. An index
// above 999999 simply gets more digits, and ten of them still fit the buffer.
std::string StoreName(std::uint32_t file_index, const char* extension) {
  char name[32];
  std::snprintf(name, sizeof name, "QVMetaData%6.6u.%s", file_index, extension);
  return name;
}

}  // namespace

std::string MetaDataFileName(std::uint32_t file_index) { return StoreName(file_index, "dat"); }

std::string MetaDataImageName(std::uint32_t file_index) { return StoreName(file_index, "new"); }

namespace {

// Widens the text one char at a time, which is right for ASCII only, so messages must stay ASCII.
// Without a LogMessage operation the line is dropped silently.
void LogLine(const FileSystemOperations* ops, unsigned level, unsigned line, const std::string& text) {
  if (!ops || !ops->LogMessage) return;
  std::u16string wide(text.begin(), text.end());
  ops->LogMessage(level, kLogSourceKel, __FILE__, static_cast<int>(line), wide.c_str());
}

}  // namespace

// Adds up the header's bytes with the Checksum field counted as zero, so the same sum comes out
// before and after the field is filled in. The work is done on a copy because the caller's header
// must keep its stored value for the comparison in TakeHeader.
std::uint32_t MetaDataHeaderChecksum(const MetaDataFileHeader& header) {
  MetaDataFileHeader copy = header;
  copy.Checksum = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&copy);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < sizeof copy; ++i) sum += bytes[i];
  return sum;
}

// A stored 0 falls back to the default because the width is a divisor wherever an object number is
// turned into a file index.
std::uint32_t ConfiguredObjectsPerFile() {
  const std::uint32_t v = getConfigLong(kObjectsPerFileSetting, kDefaultObjectsPerFile);
  return v == 0 ? kDefaultObjectsPerFile : v;
}

// ---------------------------------------------------------------- one file

CKelMetaData::CMetaDataFile::CMetaDataFile(CKelMetaData* owner, std::uint32_t file_index)
    : m_owner(owner), m_fileIndex(file_index) {}

CKelMetaData::CMetaDataFile::~CMetaDataFile() = default;

std::string CKelMetaData::CMetaDataFile::GetFileName() const { return MetaDataFileName(m_fileIndex); }

std::string CKelMetaData::CMetaDataFile::GetPath() const {
  return std::string(kMetaDataFolder) + "/" + GetFileName();
}

std::string CKelMetaData::CMetaDataFile::GetImagePath() const {
  return std::string(kMetaDataFolder) + "/" + MetaDataImageName(m_fileIndex);
}

// Takes only whole records and reports how many, so that ReadAll can read a cut one again from its
// start: 30 bytes give 2 records and leave 6 bytes. The width is not 0 here, as TakeHeader has
// refused such a header. On false, the records taken so far are still in the maps, and
// ImageNotTaken clears them.
bool CKelMetaData::CMetaDataFile::TakeRecords(const std::uint8_t* bytes, std::uint32_t length,
                                              std::uint32_t* taken) {
  const std::uint32_t width = m_header.ObjectsPerFile;
  const std::uint32_t n = length / kMetaRecordBytes;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* r = bytes + i * kMetaRecordBytes;
    const std::uint32_t object = ReadU32(r);
    // A save writes each object of the file's range once. A file in place
    // keeps the format's rule (a number met twice keeps its first place and
    // its last pair); a new image whose save may have been cut is taken
    // only when every record is one a save wrote: none outside the range,
    // none twice (zeros a write never reached among them).
    if (m_readingImage && (object / width != m_fileIndex || m_records.count(object))) return false;
    SetEntry(object, ReadU32(r + 4), ReadU32(r + 8));
  }
  *taken = n;
  return true;
}

// Sorts a failed engine call into three outcomes. An outage is passed on and marks nothing, so a
// later call may try again; a failing image counts as absent; a failing file in place is recorded
// as damaged. "Not found" must not leave here for a file in place, because LoadOne would answer it
// by making a new, empty file. The handle is null when the failing call was the open or the close
// itself.
DWORD CKelMetaData::CMetaDataFile::Failed(int engine_result, void* handle, const char* why, unsigned line) {
  if (handle) m_owner->m_ops->CloseFile(handle, false);
  const DWORD code = m_owner->Traced(engine_result, line);
  if (code == kWin32Outage) return code;  // nothing of the file was read
  if (m_readingImage) return ImageNotTaken(why);
  // "Not found" of a file that opened is no answer that it is not there.
  return m_owner->Damaged(m_fileIndex, code == 0 || code == ERROR_FILE_NOT_FOUND ? DWORD{ERROR_IO_DEVICE} : code,
                          why);
}

// For content that was read but breaks the format. It closes the handle, so the caller must return
// at once and not use it again.
DWORD CKelMetaData::CMetaDataFile::Damage(void* handle, const char* why) {
  m_owner->m_ops->CloseFile(handle, false);
  if (m_readingImage) return ImageNotTaken(why);
  return m_owner->Damaged(m_fileIndex, ERROR_INVALID_DATA, why);
}

DWORD CKelMetaData::CMetaDataFile::ImageNotTaken(const char* why) {
  LogLine(m_owner->m_ops, kLogLevelInfo, __LINE__,
          "the new image " + MetaDataImageName(m_fileIndex) + " beside the absent " + GetFileName() +
              " cannot be taken (" + why + "): no save put it in place, so the file is one not made yet");
  // LoadOne may go on to InitHeader with this same object, and records left over from the refused
  // image would then become entries of the new file.
  m_records.clear();
  m_order.clear();
  return ERROR_FILE_NOT_FOUND;
}

// Reads up to one transfer buffer at the offset; a count of 0 is the end of the file. On any error
// the handle has already been closed by Failed or Damage.
DWORD CKelMetaData::CMetaDataFile::ReadPiece(void* handle, std::uint8_t* buffer, std::uint64_t offset,
                                             std::uint32_t* got) {
  const FileSystemOperations* ops = m_owner->m_ops;
  int done = 0;
  const int r = ops->ReadData(handle, buffer, offset, kMetaTransferBytes, &done);
  if (r != 0) return Failed(r, handle, "a read of it failed", __LINE__);
  if (done < 0 || static_cast<std::uint32_t>(done) > kMetaTransferBytes) {
    // More than the buffer holds (or a negative count) is no count of
    // bytes read into it.
    LogLine(ops, kLogLevelInfo, __LINE__,
            "metadata file " + GetPath() + ": read reports " + std::to_string(done) + " bytes of " +
                std::to_string(kMetaTransferBytes));
    return Damage(handle, "a read of it reported a count out of range");
  }
  *got = static_cast<std::uint32_t>(done);
  return 0;
}

// The length is tested before the copy, so that bytes the read did not deliver are never taken for
// a header. The checksum is compared against the copy in m_header, which therefore holds the
// refused bytes after a false; m_headerPresent tells the two cases apart.
bool CKelMetaData::CMetaDataFile::TakeHeader(const std::uint8_t* buffer, std::uint32_t got) {
  bool bad = got < kMetaHeaderBytes;
  if (!bad) {
    std::memcpy(&m_header, buffer, kMetaHeaderBytes);
    bad = std::memcmp(m_header.Signature, kSignature, 4) != 0 ||
          MetaDataHeaderChecksum(m_header) != m_header.Checksum || m_header.MajorVersion > kMajorVersion ||
          // a width of 0 cannot place any object
          m_header.ObjectsPerFile == 0;
  }
  m_headerPresent = !bad;
  return !bad;
}

// Reads the header and then records until a read returns nothing. A file of 1060 bytes that
// arrives in one read gives (1060 - 1024) / 12 = 3 records, and the next read at 1060 returns 0
// and ends the loop. With 1065 bytes the next read returns 5 bytes, no whole record, and the file
// is damaged. A file of exactly 1024 bytes is valid and has no records. On success the handle
// stays open for LoadFrom to close; on an error it is already closed.
DWORD CKelMetaData::CMetaDataFile::ReadAll(void* handle, std::uint8_t* buffer) {
  static constexpr const char* kNotWhole = "its length is no whole number of records";
  std::uint64_t offset = 0;
  for (bool first = true;; first = false) {
    std::uint32_t got = 0;
    if (const DWORD e = ReadPiece(handle, buffer, offset, &got)) return e;
    // A save puts a file in place only once it is whole: an empty one is
    // none a save made.
    if (got == 0) return first ? Damage(handle, "it is empty") : 0;
    std::uint32_t start = 0;
    if (first) {
      if (!TakeHeader(buffer, got)) return Damage(handle, "its header does not check");
      // The header's 1024 bytes come whole in front of the records.
      if (got < kMetaRecordsOffset) return Damage(handle, kNotWhole);
      start = kMetaRecordsOffset;
      offset = kMetaRecordsOffset;
    }
    std::uint32_t taken = 0;
    if (!TakeRecords(buffer + start, got - start, &taken)) return Damage(handle, "a record is not one of its own");
    // Fewer than 12 bytes after the last whole record: the file ends in a
    // piece of a record.
    if (taken == 0 && got > start) return Damage(handle, kNotWhole);
    // Moves on by whole records only, so a record cut by the end of the buffer is read again in
    // full by the next read.
    offset += static_cast<std::uint64_t>(taken) * kMetaRecordBytes;
  }
}

// ERROR_FILE_NOT_FOUND from here means that neither the file nor a usable image exists, and it is
// the one answer on which LoadOne may create the file. Any other error must stop the caller, since
// a file may be there.
DWORD CKelMetaData::CMetaDataFile::Load() {
  const FileSystemOperations* ops = m_owner->m_ops;
  if (!ops || !ops->OpenFile || !ops->ReadData || !ops->CloseFile) return ERROR_INVALID_FUNCTION;
  const DWORD e = LoadFrom(GetPath(), false);
  if (e != ERROR_FILE_NOT_FOUND) return e;
  // The file is not there. A save puts its new image in place by removing
  // the old file and giving the image its name: a cut between the two
  // leaves the image whole beside the absent file, and it is the file. An
  // image that cannot be taken is one no save put in place.
  return LoadFrom(GetImagePath(), true);
}

DWORD CKelMetaData::CMetaDataFile::LoadFrom(const std::string& path, bool image) {
  const FileSystemOperations* ops = m_owner->m_ops;
  StoreReads reads(GetFileName());
  // Set before the open, because Failed and Damage choose by this flag between "image not taken"
  // and "file damaged".
  m_readingImage = image;
  void* handle = nullptr;
  // Only an open that answers "not found" says the file is not there: one
  // the store has not made yet.
  if (const int r = ops->OpenFile(path.c_str(), kOpenRead, &handle))
    return r == KEL_ENOENT ? m_owner->Traced(r, __LINE__) : Failed(r, nullptr, "it did not open", __LINE__);
  std::uint8_t* buffer = m_owner->TransferBuffer();
  if (!buffer) {
    ops->CloseFile(handle, false);
    return ERROR_NOT_ENOUGH_MEMORY;  // nothing was read: a later call tries again
  }
  // Held over the whole read, during which SetEntry takes the same lock again, so the critical
  // section has to allow re-entry by its own thread.
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_written = 0;
  if (const DWORD e = ReadAll(handle, buffer)) return e;
  // A failing close fails the load even though every record was read. Failed gets a null handle so
  // that the file is not closed a second time.
  if (const int r = ops->CloseFile(handle, false)) return Failed(r, nullptr, "it did not close", __LINE__);
  m_fromImage = image;
  if (image)
    LogLine(ops, kLogLevelInfo, __LINE__,
            "metadata file " + GetFileName() + " is taken from the whole new image a save left beside its place; "
            "the next save of the file puts it there first");
  return 0;
}

// Builds the header of a file not made yet. The width kMetaUnknown becomes the default, while 0 is
// refused. The volume ID must leave room for a terminating zero and hold none inside, because
// TakeLoaded reads it back only up to the first zero.
DWORD CKelMetaData::CMetaDataFile::InitHeader(std::uint32_t objects_per_file,
                                              const std::string& volume_id, std::uint32_t replica) {
  MetaDataFileHeader h{};
  std::memcpy(h.Signature, kSignature, 4);
  h.MajorVersion = kMajorVersion;
  h.MinorVersion = kMinorVersion;
  h.ObjectsPerFile = objects_per_file == kMetaUnknown ? kDefaultObjectsPerFile : objects_per_file;
  if (h.ObjectsPerFile == 0) return ERROR_INVALID_PARAMETER;
  if (volume_id.size() >= sizeof h.VolumeID || volume_id.find('\0') != std::string::npos)
    return ERROR_INVALID_PARAMETER;
  std::memcpy(h.VolumeID, volume_id.data(), volume_id.size());
  h.Replica = replica;
  // Has to come after all other fields, as the sum covers them. The finished header is copied to
  // m_header only now, so a refused argument leaves the old one untouched.
  h.Checksum = MetaDataHeaderChecksum(h);
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_header = h;
  m_headerPresent = true;
  m_written = 0;
  return 0;
}

// Returns true only when the content changed, which SetObjectVersion uses to decide whether the
// file needs saving. A new number goes to the end of m_order; a known one keeps its place. Setting
// 5, then 7, then 5 with another pair leaves the order 5, 7 with the new pair at 5. Each change
// also resets m_written, since what was written before no longer matches.
bool CKelMetaData::CMetaDataFile::SetEntry(std::uint32_t object_number, std::uint32_t generation,
                                           std::uint32_t version) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  auto [it, added] = m_records.try_emplace(object_number, generation, version);
  if (added) {
    m_order.push_back(object_number);
    m_written = 0;
    return true;
  }
  if (it->second.first == generation && it->second.second == version) return false;
  it->second = {generation, version};
  m_written = 0;
  return true;
}

// The mark lasts until SetEntry changes a record or the file is loaded or initialised again; 0
// stands for no mark.
void CKelMetaData::CMetaDataFile::MarkWritten(std::uint64_t object) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_written = object;
}

std::uint64_t CKelMetaData::CMetaDataFile::WrittenObject() {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  return m_written;
}

// Leaves both outputs alone when there is no record. GetObjectVersion relies on this, having set
// them to kMetaUnknown beforehand.
bool CKelMetaData::CMetaDataFile::GetEntry(std::uint32_t object_number, std::uint32_t* generation,
                                           std::uint32_t* version) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  auto it = m_records.find(object_number);
  if (it == m_records.end()) return false;
  *generation = it->second.first;
  *version = it->second.second;
  return true;
}

std::size_t CKelMetaData::CMetaDataFile::RecordCount() {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  return m_order.size();
}

// The full length of the file as GetFileData hands it out: three records give 1024 + 3 * 12 = 1060
// bytes.
std::uint64_t CKelMetaData::CMetaDataFile::ImageLength() {
  return kMetaRecordsOffset + static_cast<std::uint64_t>(RecordCount()) * kMetaRecordBytes;
}

// Produces the file piece by piece. Offset 0 gives the header block of kMetaRecordsOffset bytes;
// later offsets must fall on a record, so 1048 starts at record 2. The size goes in as the amount
// wanted and comes out as the amount delivered, and an offset past the last record gives 0 bytes
// with a non-null pointer. The bytes lie in the store's one transfer buffer, so they must be used
// before the next piece or load overwrites them.
const std::uint8_t* CKelMetaData::CMetaDataFile::GetFileData(std::uint64_t offset, std::uint32_t* size) {
  std::uint8_t* buffer = m_owner->TransferBuffer();
  if (!buffer || !size) return nullptr;
  // The header is shorter than or equal to its block, and clearing the buffer keeps bytes of an
  // earlier transfer out of the rest of it.
  std::memset(buffer, 0, kMetaTransferBytes);
  if (offset == 0) {
    std::lock_guard<platform::CriticalSection> lk(m_lock);
    std::memcpy(buffer, &m_header, kMetaHeaderBytes);
    *size = kMetaRecordsOffset;
    return buffer;
  }
  if (offset < kMetaRecordsOffset || (offset - kMetaRecordsOffset) % kMetaRecordBytes != 0) {
    *size = 0;
    return nullptr;
  }
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  const std::uint64_t first = (offset - kMetaRecordsOffset) / kMetaRecordBytes;
  std::uint32_t written = 0;
  std::uint32_t count = 0;
  for (std::uint64_t k = first;
       k < m_order.size() && written < *size && count < kMetaRecordsPerPiece; ++k, ++count) {
    const std::uint32_t object = m_order[k];
    // The lookup does not insert anything: SetEntry adds a number to m_order and m_records
    // together, and ImageNotTaken clears both.
    const auto& pair = m_records[object];
    std::uint8_t* r = buffer + written;
    WriteU32(r, object);
    WriteU32(r + 4, pair.first);
    WriteU32(r + 8, pair.second);
    written += kMetaRecordBytes;
  }
  *size = written;
  return buffer;
}

// ---------------------------------------------------------------- store

CKelMetaData::CKelMetaData(const FileSystemOperations* ops) : m_ops(ops) {}

CKelMetaData::~CKelMetaData() = default;

// The line is the caller's, so the log points at the engine call that failed. The log shows the
// code as AnsweredWin32Code gives it, while the caller gets the untranslated one to compare with.
DWORD CKelMetaData::Traced(int engine_result, unsigned line) {
  const DWORD code = Win32FromEngineResult(engine_result);
  if (code != 0)
    LogLine(m_ops, kLogLevelInfo, line, "KelInterface_Error=" + std::to_string(AnsweredWin32Code(code)));
  return code;
}

// Remembers the code under the file's index, so LoadOne keeps answering with it until
// ForgetDamage. This also keeps SetObjectVersion from creating a fresh file over one whose pairs
// could not be read.
DWORD CKelMetaData::Damaged(std::uint32_t file_index, DWORD code, const char* why) {
  m_damaged[file_index] = code;
  const std::string name = MetaDataFileName(file_index);
  LogLine(m_ops, kLogLevelInfo, __LINE__,
          "metadata file " + name + " is there but cannot be taken (" + why + "): its pairs are not known, so the "
          "volume is held read-only");
  NoteStoreDamage(name.c_str(), why);
  Hold();
  return code;
}

// The flag is set only when the engine accepts the hold. After a refusal, the next LoadOne that
// meets a damaged file asks again.
void CKelMetaData::Hold() {
  // Where the engine could not hold the volume, every use of the store
  // that needs the damaged file fails instead.
  if (!m_heldUnread && m_ops && m_ops->Fsctl) m_heldUnread = m_ops->Fsctl(kFsctlHoldReadOnly, nullptr) == 0;
}

// One buffer, made at first use and shared by the store's files for reading and writing. It
// returns null when memory is short, which callers must test; the next call tries again.
std::uint8_t* CKelMetaData::TransferBuffer() {
  if (m_transfer && m_transferCapacity >= kMetaTransferBytes) return m_transfer.get();
  m_transfer.reset();
  m_transferCapacity = 0;
  m_transfer.reset(new (std::nothrow) std::uint8_t[kMetaTransferBytes]);
  if (m_transfer) m_transferCapacity = kMetaTransferBytes;
  return m_transfer.get();
}

// With a width of 1000, object 2500 belongs to file 2, which covers 2000 to 2999. While the width
// is unknown the default stands in, so the index is provisional until LoadFile has read a header.
std::uint32_t CKelMetaData::IndexOf(std::uint32_t object_number) const {
  const std::uint32_t width = m_objectsPerFile == kMetaUnknown || m_objectsPerFile == 0
                                  ? kDefaultObjectsPerFile
                                  : m_objectsPerFile;
  return object_number / width;
}

// The pointer belongs to m_files and is good until DropLoadedFiles; null means the file is not
// loaded.
CKelMetaData::CMetaDataFile* CKelMetaData::File(std::uint32_t file_index) {
  auto it = m_files.find(file_index);
  return it == m_files.end() ? nullptr : it->second.get();
}

// Loaded files and known damage are answered without touching the medium. Only a file that is
// truly absent is created, and only on request.
DWORD CKelMetaData::LoadOne(std::uint32_t file_index, bool create) {
  if (m_files.count(file_index)) return 0;
  if (const auto d = m_damaged.find(file_index); d != m_damaged.end()) {
    Hold();
    return d->second;  // its blocks are not read again
  }
  auto file = std::make_unique<CMetaDataFile>(this, file_index);
  DWORD e = file->Load();
  if (e == ERROR_FILE_NOT_FOUND && create) {
    e = file->InitHeader(m_objectsPerFile, m_volumeId, m_replica);
    return e ? e : TakeLoaded(std::move(file), true);
  }
  return e ? e : TakeLoaded(std::move(file), false);
}

DWORD CKelMetaData::TakeLoaded(std::unique_ptr<CMetaDataFile> file, bool is_new) {
  // Read before the move below, which leaves the pointer empty. The header reference stays good,
  // because m_files then owns the same object.
  const std::uint32_t index = file->FileIndex();
  const MetaDataFileHeader& h = file->Header();
  // All files must share one width, or IndexOf would look for objects in the wrong file.
  if (m_objectsPerFile != kMetaUnknown && h.ObjectsPerFile != m_objectsPerFile)
    return Damaged(index, ERROR_INVALID_DATA, "its record width differs");
  // The length is bounded because a full VolumeID field may lack a terminating zero. The identity
  // kept is that of the file taken last.
  m_volumeId.assign(h.VolumeID, strnlen(h.VolumeID, sizeof h.VolumeID));
  m_replica = h.Replica;
  m_files[index] = std::move(file);
  if (is_new) MarkFileDirty(index);
  return 0;
}

// Without an explicit index the file is found from the object number, which may take two steps
// while the width is unknown. If the default were 1000 and the volume used 100, object 250 would
// first lead to file 0; its header gives 100, and the last line then loads file 2. Callers must
// therefore work out IndexOf again after this call.
DWORD CKelMetaData::LoadFile(std::uint32_t object_number, bool create, std::uint32_t file_index) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  if (file_index == kMetaUnknown) file_index = IndexOf(object_number);
  if (const DWORD e = LoadOne(file_index, create)) return e;
  if (m_objectsPerFile != kMetaUnknown) return 0;
  // The first file taken gives the width the volume was made with.
  m_objectsPerFile = m_files[file_index]->Header().ObjectsPerFile;
  return LoadOne(IndexOf(object_number), create);
}

// Tries the file that should hold the last object, then file 0. If neither exists, the result is
// success with the caller's fields unchanged, as the volume simply has no metadata yet.
DWORD CKelMetaData::LoadVolumeIdentity(KelVolumeInformation* volume) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_loadedInFull = false;
  DWORD e = LoadFile(volume->Info.LastFileIndex, false);
  if (e == ERROR_FILE_NOT_FOUND) e = LoadFile(0, false);
  if (e == ERROR_FILE_NOT_FOUND) return 0;
  if (e) return e;
  volume->QuorvelReplica = m_replica;
  std::memset(volume->QuorvelVolumeID, 0, sizeof volume->QuorvelVolumeID);
  // Copies at most one byte less than the field, which was cleared above, so the ID ends in a zero
  // even when it is shortened.
  std::memcpy(volume->QuorvelVolumeID, m_volumeId.data(),
              m_volumeId.size() < sizeof volume->QuorvelVolumeID ? m_volumeId.size()
                                                                  : sizeof volume->QuorvelVolumeID - 1);
  return 0;
}

// Loads each file up to the one holding LastFileIndex: a width of 1000 and a last index of 2500
// give files 0, 1 and 2. Absent files are passed over, since gaps are allowed. Any other error
// ends the run without setting m_loadedInFull, so the next call repeats it, and files already
// loaded are not read again.
DWORD CKelMetaData::LoadAll(KelVolumeInformation* volume) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  if (m_loadedInFull) return 0;
  if (m_objectsPerFile == kMetaUnknown) {
    const DWORD e = LoadVolumeIdentity(volume);
    if (e) return e;
  }
  const std::uint32_t last = IndexOf(volume->Info.LastFileIndex);
  for (std::uint32_t i = 0;; ++i) {
    const DWORD e = LoadFile(0, false, i);
    if (e && e != ERROR_FILE_NOT_FOUND) return e;
    // Tested after the load so that the last file is included, and so that the counter cannot wrap
    // when it is the highest index.
    if (i == last) break;
  }
  m_loadedInFull = true;
  return 0;
}

// An object without a record is no error: the result is 0 and both outputs are kMetaUnknown, so
// callers must check the values as well as the code.
DWORD CKelMetaData::GetObjectVersion(std::uint32_t object_number, std::uint32_t* generation,
                                     std::uint32_t* version) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  *generation = kMetaUnknown;
  *version = kMetaUnknown;
  const DWORD e = LoadFile(object_number, false);
  if (e == ERROR_FILE_NOT_FOUND) return 0;
  if (e) return e;
  CMetaDataFile* file = File(IndexOf(object_number));
  if (!file) return ERROR_INTERNAL_ERROR;
  file->GetEntry(object_number, generation, version);
  return 0;
}

DWORD CKelMetaData::SetObjectVersion(std::uint32_t object_number, std::uint32_t generation,
                                     std::uint32_t version) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  const DWORD e = LoadFile(object_number, true);
  if (e) return e;
  // Computed after LoadFile, which may just have learned the volume's real width.
  const std::uint32_t index = IndexOf(object_number);
  CMetaDataFile* file = File(index);
  if (!file) return ERROR_INTERNAL_ERROR;
  if (file->SetEntry(object_number, generation, version)) MarkFileDirty(index);
  return 0;
}

void CKelMetaData::MarkFileDirty(std::uint32_t file_index) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  if (m_loadedInFull || m_dirty.count(file_index)) return;
  CMetaDataFile* file = File(file_index);
  if (file) m_dirty[file_index] = file;
}

// A snapshot of pointers that m_files still owns. The files stay marked until ClearFileDirty is
// called for each, so a save that fails can leave its mark in place.
std::vector<CKelMetaData::CMetaDataFile*> CKelMetaData::GetDirtyFiles() {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  std::vector<CMetaDataFile*> out;
  out.reserve(m_dirty.size());
  for (auto& [index, file] : m_dirty) out.push_back(file);
  return out;
}

void CKelMetaData::ClearFileDirty(std::uint32_t file_index) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_dirty.erase(file_index);
}

// Discards changes not yet saved. The dirty map goes first because it points into m_files. The
// volume's width, ID and replica are kept.
void CKelMetaData::DropLoadedFiles() {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_dirty.clear();
  m_files.clear();
  m_loadedInFull = false;
  ForgetDamage();
}

// The next use of a damaged file reads it again. Only the store's own note of the hold is reset;
// nothing is sent to the engine.
void CKelMetaData::ForgetDamage() {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  m_damaged.clear();
  m_heldUnread = false;
}

// The order matters: the old files go first, then the identity is set, and only then is file 0
// loaded, because LoadOne passes these members to InitHeader. An ID that InitHeader refuses, such
// as one too long for the field, comes back as an error with the ID and replica reset.
DWORD CKelMetaData::FormatIdentity(const std::string& volume_id, std::uint32_t replica,
                                   std::uint32_t objects_per_file) {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  // The volume was emptied: what was loaded from it before is gone.
  DropLoadedFiles();
  m_replica = replica;
  m_volumeId = volume_id;
  m_objectsPerFile = objects_per_file == 0 ? kDefaultObjectsPerFile : objects_per_file;
  const DWORD e = LoadFile(0, true, kMetaUnknown);
  if (e) {
    m_replica = kMetaUnknown;
    m_volumeId.clear();
    return e;
  }
  MarkFileDirty(0);
  return 0;
}

}  // namespace kel
