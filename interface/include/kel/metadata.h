// The metadata files: the generation and version that the host gives every
// archived file, kept on the volume in "/$QuorvelData", one file per fixed
// range of object numbers.
//
// File "QVMetaData%6.6d.dat" (little-endian): a 52-byte header in front of
// 1024 bytes, then one 12-byte record per object number known to the file,
// in the order the numbers were first recorded. The store loads files on
// demand through the operation table, keeps them in memory, answers
// lookups, takes updates and hands the images of changed files to the
// writer (Format and Sync).
#pragma once

#include "kel/fsops.h"
#include "kel/response.h"
#include "platform/sync.h"
#include "platform/win32.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kel {

constexpr const char* kMetaDataFolder = "/$QuorvelData";
constexpr std::uint32_t kDefaultObjectsPerFile = 10752;
constexpr std::uint32_t kMetaUnknown = 0xFFFFFFFFu;
constexpr std::uint32_t kMetaHeaderBytes = 52;
constexpr std::uint32_t kMetaRecordsOffset = 1024;
constexpr std::uint32_t kMetaRecordBytes = 12;
constexpr std::uint32_t kMetaTransferBytes = 65536;
// Records in one piece of a file image (65,532 bytes).
constexpr std::uint32_t kMetaRecordsPerPiece = 5461;
// Configuration value of the width chosen at Format.
constexpr const char* kObjectsPerFileSetting = "Objects Per MetaData File";

#pragma pack(push, 1)
struct MetaDataFileHeader {
  char Signature[4];  // "QVMF"
  std::uint16_t MajorVersion;
  std::uint16_t MinorVersion;
  std::uint32_t Checksum;  // byte sum of the 52 bytes, this field as zero
  std::uint32_t ObjectsPerFile;
  char VolumeID[32];  // NUL-terminated, zero-filled
  std::uint32_t Replica;
};
static_assert(sizeof(MetaDataFileHeader) == 52, "metadata file header is 52 bytes");

struct MetaDataRecord {
  std::uint32_t ObjectNumber;
  std::uint32_t Generation;
  std::uint32_t Version;
};
static_assert(sizeof(MetaDataRecord) == 12, "metadata record is 12 bytes");
#pragma pack(pop)

// "QVMetaData%6.6d.dat" of a file index, and the name of the new image a
// save writes beside it, "QVMetaData%6.6d.new".
std::string MetaDataFileName(std::uint32_t file_index);
std::string MetaDataImageName(std::uint32_t file_index);

// Checksum of a header: the sum of its 52 bytes as unsigned bytes, with the
// checksum field counted as zero.
std::uint32_t MetaDataHeaderChecksum(const MetaDataFileHeader& header);

// The width to use for a new volume: the configuration value
// "Objects Per MetaData File"; 0 there (or no value) means 10752.
std::uint32_t ConfiguredObjectsPerFile();

class CKelMetaData {
 public:
  class CMetaDataFile {
   public:
    CMetaDataFile(CKelMetaData* owner, std::uint32_t file_index);
    virtual ~CMetaDataFile();
    CMetaDataFile(const CMetaDataFile&) = delete;
    CMetaDataFile& operator=(const CMetaDataFile&) = delete;

    std::uint32_t FileIndex() const { return m_fileIndex; }
    bool HeaderPresent() const { return m_headerPresent; }
    const MetaDataFileHeader& Header() const { return m_header; }
    // "QVMetaData%6.6d.dat" of the file index.
    std::string GetFileName() const;
    // "/$QuorvelData/" + GetFileName().
    std::string GetPath() const;
    // Where a save writes the file's new image whole before it puts it in
    // the file's place: "/$QuorvelData/QVMetaData%6.6d.new".
    std::string GetImagePath() const;
    // The file was taken from the new image beside its absent place (see
    // Load), and no save has put that image in place since.
    bool FromImage() const { return m_fromImage; }
    void ImagePlaced() { m_fromImage = false; }

    // Reads the file through the operation table: 0; ERROR_FILE_NOT_FOUND
    // when its open answers that it is not there (and no new image beside
    // its place can be taken for it: see LoadFrom); kWin32Outage when a
    // drive command of its open, read or close never reached the drive
    // (nothing read, nothing held); ERROR_NOT_ENOUGH_MEMORY when the
    // transfer buffer cannot be had; ERROR_INVALID_FUNCTION when the table
    // lacks a slot. Any other failure of a file that is there is damage,
    // reported to the store (CKelMetaData::Damaged), whose code it answers:
    // a failed open, read or close, a header that does not
    // check (short, signature, checksum, newer major version, objects per
    // file 0), a read count out of range, an empty file, or a length that
    // is not the 1024 bytes of the header and whole records.
    DWORD Load();
    // A new header; objects per file 0xFFFFFFFF stands for 10752. 87 (and
    // no header) for objects per file 0 or a volume identifier of 32 bytes
    // or more.
    DWORD InitHeader(std::uint32_t objects_per_file, const std::string& volume_id,
                     std::uint32_t replica);
    // true when a record was added or its pair changed.
    bool SetEntry(std::uint32_t object_number, std::uint32_t generation, std::uint32_t version);
    // false when the file has no record of the object.
    bool GetEntry(std::uint32_t object_number, std::uint32_t* generation,
                  std::uint32_t* version);
    std::size_t RecordCount();
    // Bytes of the whole image: 1024 + 12 per object number.
    std::uint64_t ImageLength();
    // The piece of the image that starts at offset (0, or 1024 + 12 k), in
    // the store's transfer buffer; *size is the requested length on entry
    // and the piece's length on return. nullptr when the buffer cannot be
    // had or the offset is not a piece boundary.
    const std::uint8_t* GetFileData(std::uint64_t offset, std::uint32_t* size);
    // The object a save wrote the whole image into, with its attributes;
    // a change of the header or of a record since forgets it (0: none).
    void MarkWritten(std::uint64_t object);
    std::uint64_t WrittenObject();

   private:
    // Reads the file at `path`, as Load does. With `image` (the new image
    // beside an absent file) every failure but an outage or want of memory
    // answers ERROR_FILE_NOT_FOUND and holds nothing: a save removes a file
    // only once its image is whole, so an image that cannot be taken was
    // never put in place.
    DWORD LoadFrom(const std::string& path, bool image);
    // Takes the whole records of bytes[0, length) (their count to *taken);
    // false, reading a new image, at a record no save wrote there (an
    // object outside the file's range, or one the image holds already).
    bool TakeRecords(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t* taken);
    // The steps of Load, with the file open: every piece read and taken;
    // 0, or Load's code with the file closed.
    DWORD ReadAll(void* handle, std::uint8_t* buffer);
    // One piece of the file read at offset into buffer (*got bytes); 0, or
    // Load's code with the file closed.
    DWORD ReadPiece(void* handle, std::uint8_t* buffer, std::uint64_t offset, std::uint32_t* got);
    // A failed open, read or close (handle: the file to close, or none):
    // the outage passed through, any other failure damage.
    DWORD Failed(int engine_result, void* handle, const char* why, unsigned line);
    // The file closed, and damage of its contents (ERROR_INVALID_DATA).
    DWORD Damage(void* handle, const char* why);
    // A new image read in place of an absent file cannot be taken: what
    // was taken of it is dropped, and the file is one not made yet.
    DWORD ImageNotTaken(const char* why);
    // The header at the start of the first piece taken; false when there
    // is none that is valid.
    bool TakeHeader(const std::uint8_t* buffer, std::uint32_t got);

    CKelMetaData* m_owner;
    std::uint32_t m_fileIndex;
    bool m_headerPresent = false;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> m_records;
    std::vector<std::uint32_t> m_order;
    MetaDataFileHeader m_header{};
    std::uint64_t m_written = 0;
    bool m_readingImage = false;
    bool m_fromImage = false;
    platform::CriticalSection m_lock;
  };

  // ops: the table the files are read through (the interface's own copy,
  // which outlives the store).
  explicit CKelMetaData(const FileSystemOperations* ops);
  virtual ~CKelMetaData();
  CKelMetaData(const CKelMetaData&) = delete;
  CKelMetaData& operator=(const CKelMetaData&) = delete;

  // All results are Win32 codes. The caller holds Lock().
  DWORD LoadFile(std::uint32_t object_number, bool create, std::uint32_t file_index = kMetaUnknown);
  DWORD LoadVolumeIdentity(KelVolumeInformation* volume);
  DWORD LoadAll(KelVolumeInformation* volume);
  DWORD GetObjectVersion(std::uint32_t object_number, std::uint32_t* generation,
                         std::uint32_t* version);
  DWORD SetObjectVersion(std::uint32_t object_number, std::uint32_t generation,
                         std::uint32_t version);
  void MarkFileDirty(std::uint32_t file_index);
  std::vector<CMetaDataFile*> GetDirtyFiles();
  void ClearFileDirty(std::uint32_t file_index);
  // Forgets the loaded files, the changed set, the loaded-in-full mark and
  // the damage met (the identity and width stay): the files belong to a
  // state of the volume that is no longer mounted.
  void DropLoadedFiles();
  // Forgets the damaged files and the hold (the loaded files and their
  // changes stay): a new mount of the volume holds nothing, so its store
  // files are read again.
  void ForgetDamage();
  // The store's part of Format, on the emptied volume: the files loaded
  // before are dropped, a new identity and width (0 means 10752) taken, and
  // file 0 made new and marked changed. On failure the identity is cleared.
  DWORD FormatIdentity(const std::string& volume_id, std::uint32_t replica,
                       std::uint32_t objects_per_file);

  platform::CriticalSection& Lock() { return m_lock; }
  std::uint32_t ObjectsPerFile() const { return m_objectsPerFile; }
  const std::string& VolumeIdentifier() const { return m_volumeId; }
  std::uint32_t ReplicaNumber() const { return m_replica; }
  bool LoadedInFull() const { return m_loadedInFull; }
  // A file of the store was on the volume but could not be taken (damage):
  // its pairs are not known, so the volume is held read-only (nothing may
  // write the store without them) until a mount reads it whole.
  bool HeldUnread() const { return m_heldUnread; }
  // Whether the file of an index was met damaged: its lookups and updates
  // answer the damage's code without reading it again.
  bool IsDamaged(std::uint32_t file_index) const { return m_damaged.count(file_index) != 0; }
  // The loaded file of an index, or nullptr.
  CMetaDataFile* File(std::uint32_t file_index);
  std::size_t LoadedFileCount() const { return m_files.size(); }

 private:
  friend class CMetaDataFile;
  // The file index of an object number under the current width (10752
  // while it is not known).
  std::uint32_t IndexOf(std::uint32_t object_number) const;
  // Loads (or, with create, makes only when it is not there) the file of
  // one index into the map; a loaded file answers 0, a damaged one its
  // damage, without a read.
  DWORD LoadOne(std::uint32_t file_index, bool create);
  // The file loaded, checked against the width adopted, and taken.
  DWORD TakeLoaded(std::unique_ptr<CMetaDataFile> file, bool is_new);
  // The transfer buffer, allocated at first use; nullptr when it cannot be.
  std::uint8_t* TransferBuffer();
  // Maps an engine result, its code logged to the trace: the request says
  // what the store met in words.
  DWORD Traced(int engine_result, unsigned line);
  // The file of an index is there but could not be taken: remembered with
  // `code`, said to the trace and noted for the request's words (`why`, a
  // static text), and the volume held read-only. Answers code.
  DWORD Damaged(std::uint32_t file_index, DWORD code, const char* why);
  // Asks the engine to hold the volume read-only, until it has.
  void Hold();

  const FileSystemOperations* m_ops;
  std::uint32_t m_objectsPerFile = kMetaUnknown;
  std::string m_volumeId;
  std::uint32_t m_replica = kMetaUnknown;
  std::map<std::uint32_t, std::unique_ptr<CMetaDataFile>> m_files;
  std::map<std::uint32_t, CMetaDataFile*> m_dirty;
  std::unique_ptr<std::uint8_t[]> m_transfer;
  std::uint32_t m_transferCapacity = 0;
  std::map<std::uint32_t, DWORD> m_damaged;  // file index -> the code its damage answers
  bool m_loadedInFull = false;
  bool m_heldUnread = false;
  platform::CriticalSection m_lock;
};

}  // namespace kel
