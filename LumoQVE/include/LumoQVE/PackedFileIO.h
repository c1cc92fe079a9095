// Packed writing: small files are written as ghost files whose data and
// parity go, one file after another and padded to whole recording units,
// into the one proxy file "@@proxy" of the volume directory "$". When the
// packing session ends the proxy is flushed, deleted, and each ghost file is
// given the blocks its data already occupies (nothing is copied). A session
// whose end failed before its data reached the disc goes on in the same
// proxy: what the disc holds of it stays, the rest is written after it.
#pragma once

#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/WriterBase.h"
#include "LumoQVE/PackedSession.h"
#include "LumoQVE/UserDataFileIO.h"
#include "kel/mdcfs.h"
#include "kel/util_parity.h"
#include "kel/util_sync.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace LumoQVE {

// Head of the record of MDCFSCTL_REBUILD_FILE_ALLOCATION (0x80247061); the
// 12-byte entries follow it. Little-endian, packed.
#pragma pack(push, 1)
struct RebuildRecordHead {
  std::uint64_t FileIndex;        // unique id of the file (the body's for both streams)
  std::uint32_t StreamIndex;      // 0 body, 1 parity
  std::int64_t FileSize;          // -1 leaves the size alone
  std::uint32_t TotalSpaceCount;  // entries that follow
};
#pragma pack(pop)
static_assert(sizeof(RebuildRecordHead) == 24, "rebuild record head is 24 bytes");
static_assert(offsetof(RebuildRecordHead, StreamIndex) == 8);
static_assert(offsetof(RebuildRecordHead, FileSize) == 12);
static_assert(offsetof(RebuildRecordHead, TotalSpaceCount) == 20);

// A whole rebuild record: the head and its entries, with room for two more
// entries as the engine expects (an empty stream sends 36 bytes).
class RebuildRecord {
 public:
  RebuildRecord(std::uint64_t file_index, std::uint32_t stream, std::int64_t size,
                std::uint32_t count);
  RebuildRecordHead& head();
  MDCFS_SPACE_ENTRY* entries();
  std::uint8_t* data() { return m_bytes.data(); }
  // Bytes the engine reads: the head and max(count, 1) entries.
  std::size_t sentBytes() const;

 private:
  std::vector<std::uint8_t> m_bytes;
};

class ProxyWriter : public std::enable_shared_from_this<ProxyWriter> {
 public:
  // The proxy writer's record of one ghost file of its session. Only the
  // proxy writer changes it, under its lock; a ghost writer keeps it as
  // the handle of its file and reads its chunks through chunksOf.
  struct GhostFileInformation {
    std::uint8_t m_addFileAllocError = 0;
    std::uint32_t m_addFileAllocErrorIsBody = 0;
    std::u16string bodyPath;
    std::u16string parityPath;
    // Where the host's file is (empty when the engine named no place): no
    // request moves a file while its session is open (a rename, a folder's
    // rename, a delete or an update ends the session first).
    std::string hostPath;
    // The file's identity (its object id): a file that cannot be given its
    // data is removed only when its place proves to hold this object, so
    // that nothing else of the host's is ever removed in its stead.
    std::int64_t bodyFileIndex = -1;
    std::int64_t parityFileIndex = -1;
    std::int64_t m_bodyFileTotalBytes = 0;
    std::int64_t m_parityFileTotalBytes = 0;
    std::int64_t writeStartOffsetBytesInProxy = 0;
    std::int64_t completed = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> chunks;  // {body bytes, parity bytes}
    // A file whose archive failed while it was written (never completed):
    // it gets no data and is removed at the end, without a word to the
    // host, whose request already failed.
    bool abandoned = false;
  };

  // Walks the proxy's allocation in the order the data was placed.
  class AllocationPicker {
   public:
    explicit AllocationPicker(std::vector<MDCFS_SPACE_ENTRY> areas) : m_areas(std::move(areas)) {}
    // The areas of the next bytes, rounded up to whole recording units;
    // empty optional when the allocation runs out.
    std::optional<std::vector<MDCFS_SPACE_ENTRY>> pickAreaForSize(std::uint64_t bytes);
    // Back to the start, then skip offset bytes (whole blocks).
    void seekArea(std::int64_t offset);

   private:
    bool take(std::uint64_t blocks, std::vector<MDCFS_SPACE_ENTRY>* out);
    static void append(const MDCFS_SPACE_ENTRY& run, std::vector<MDCFS_SPACE_ENTRY>* out);
    std::vector<MDCFS_SPACE_ENTRY> m_areas;
    std::size_t m_current = 0;
    std::uint64_t m_used = 0;
  };

  ProxyWriter();
  ~ProxyWriter();
  ProxyWriter(const ProxyWriter&) = delete;
  ProxyWriter& operator=(const ProxyWriter&) = delete;

  // The decision whether the running interface's packed session ends now
  // (PackedSession::protocolFlushBuffer): kFlushByLimits checks the limits; any
  // other value is stored as the flush policy. Answers 1 when the session
  // ended, else 0; the end's result goes to *result.
  static std::uint32_t protocolFlushBuffer(std::uint32_t force, std::uint8_t& policy,
                                           std::uint32_t* result = nullptr);
  // The Win32 code the host is told for a session end's result: a writer
  // result code's, else the engine result's.
  static std::uint32_t win32Of(std::uint32_t result);
  // The Win32 code of the last cleanup's first failure, settled when it
  // failed: the one the low-level writer recorded with it (kWin32Outage for
  // a drive command that never reached the drive), else win32Of's. 0 after
  // a cleanup that succeeded.
  std::uint32_t endWin32() const { return m_endWin32; }
  // The Win32 code of a failure of this writer: the one the low-level
  // writer recorded with it (kept when the writer goes), else
  // failureWin32Without's with the engine result the failed step carried.
  std::uint32_t failureWin32(AnnulusFileIOErrors::StepResult failed);
  // The Win32 code of a failure no writer recorded, from the failed step's
  // own result: the outage when engine_result, the result of the request
  // the failed step met, is the outage (KEL_EOUTAGE); a writer result code
  // by its rule with that engine result (RecordedError::capture); else
  // win32Of's.
  static std::uint32_t failureWin32Without(std::uint32_t result, std::uint32_t engine_result);
  // The bytes a piece of n bytes takes in the proxy: whole blocks, padded
  // to whole recording units.
  static std::uint64_t paddedBytes(std::uint64_t n);

  // Starts the session's proxy (once, by the ghost writer that opened the
  // session): keeps the volume object, creates the proxy file, opens the
  // low-level writer on it and sizes the ring's buffers.
  AnnulusFileIOErrors::StepResult attachWriterAndCreateProxyFile(
      const std::u16string& base_path, std::shared_ptr<AnnulusFileIO::UserDataFileIOImpl> impl,
      std::shared_ptr<OBase> obase);
  AnnulusFileIOErrors::StepResult start(const std::u16string& body_path, const std::u16string& parity_path,
                                        std::int64_t body_index, std::int64_t parity_index,
                                        const std::string& host_path = {});
  // One chunk of the current file: the buffer's body bytes (the buffer is
  // emptied), then the parity bytes that belong to them.
  std::uint32_t write(const std::shared_ptr<AnnulusFileIO::BufferUserData>& body, const std::uint8_t* parity,
                      std::size_t parity_bytes);
  std::uint32_t writeParity(const std::uint8_t* parity, std::size_t parity_bytes);
  std::uint32_t stop();
  std::uint32_t setEndOfFile(std::int64_t& new_size, std::int64_t& deleted_body,
                             std::int64_t& deleted_parity);
  // Whether the proxy can take size more bytes (the current file's bytes
  // not in it yet) on the volume; 0, 0x82000023 (disc full) or a query or
  // writer error. A refusal leaves the session as it is.
  AnnulusFileIOErrors::StepResult checkVolumeCapacity(std::int64_t size);
  AnnulusFileIOErrors::StepResult flushProxyFile();
  // Ends the session: flush, mark, divide, leave the privileged mode, and
  // remove the files that could not be given their data. Only the session
  // owner (PackedSession) calls it, on one thread. When the session's data
  // did not reach the disc and the writer still holds every byte of it the
  // disc has not confirmed (the volume writable, `last` not set), nothing
  // is divided: the session stays open with its files waiting (keptFiles),
  // and it is taken up (writeKeptData) before the proxy takes more or
  // ends. Only then is the proxy cut back to what was confirmed.
  // `before_record` runs once every file has its data, none lost and no
  // step failed, just before leaving the privileged mode runs the flush
  // that records the files: changes it makes are recorded in that flush.
  std::uint32_t cleanup(bool last = false, const std::function<void()>& before_record = {});
  AnnulusFileIOErrors::StepResult divideProxyFile();
  // Whether the session's limits end it at a file's close: its bytes, its
  // files or a writer error (the flush policy then becomes 1).
  bool limitReached();
  // Files of the session that the last cleanup could not give their data;
  // an abandoned file is none of them: its archive already failed.
  std::uint32_t lostFiles() const;
  // The archive of the file with this identity (its object id) failed: the
  // file takes no further part in the session. None of its data is kept
  // for a later end or written again, no end names it waiting or lost, and
  // the division removes what is left of it where its place still holds it.
  void abandon(std::int64_t id);
  // Of them, and of those it kept waiting, the files whose archive was
  // answered (a file whose archive failed is not the host's).
  std::vector<SessionFile> lostAnswered() const { return filesOf(answered(m_lost)); }
  std::vector<SessionFile> keptAnswered() const { return filesOf(answered(m_ghostFiles)); }
  // Of the files the last cleanup gave their data, the answered ones the
  // volume's flush that ends the session did not record: the next flush
  // records them.
  std::vector<SessionFile> unrecordedAnswered() const { return filesOf(m_unrecorded); }
  // The last cleanup kept the session's files waiting: the session is open
  // until an end writes them, whether or not it was taken up since.
  bool keptOpen() const { return m_kept; }
  // The answered files whose place moved since it was told (a kept session
  // taken up from a new first block, see restartedAt), taken.
  std::vector<SessionFile> takeMoved();

  // The flush policy the session's end marks the volume with (FlushPolicy).
  std::uint32_t flushPolicy() const { return m_fsFlushPolicy.load(); }
  void setFlushPolicy(std::uint32_t policy) { m_fsFlushPolicy = policy; }
  // The chunks {body bytes, parity bytes} placed for a ghost file so far.
  std::vector<std::pair<std::int64_t, std::int64_t>> chunksOf(const GhostFileInformation& ghost);
  // The current ghost file's placeholder allocation failed for a stream
  // (bit 0 the body, bit 1 the parity): the division then sets its size.
  void markAllocationFailed(std::uint32_t stream_bit);

  std::uint32_t lastError();
  std::shared_ptr<OBase> getOBase() const { return m_obase; }
  std::shared_ptr<GhostFileInformation> currentGhost() const { return m_current; }
  std::uint64_t packedBytes();
  void setPackedBytesForTesting(std::uint64_t bytes);
  // Where the proxy's bytes lie on the disc, counted from the session's
  // first block (where the disc took its next block when the session's
  // first file came): the blocks up to the one that holds (or, not yet
  // written, will hold) the byte at `offset`. The proxy's bytes follow one
  // another from its first block on (the writer puts each buffer of the
  // session where the last one ended), but for the blocks a session a
  // failed end kept had to skip where it went on (written, but not holding
  // what the session wrote there): they count for every offset at or after
  // the one where it went on.
  std::uint64_t blocksToOffset(std::uint64_t offset);
  // The runs of blocks that hold the proxy's bytes [offset, offset + bytes):
  // {blocksToOffset of the run's first byte, blocks}; one run unless the
  // bytes meet a place where the session skipped blocks.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> blockRuns(std::uint64_t offset, std::uint64_t bytes);
  // Whether the session's first block moved: a session a failed end kept
  // whose proxy could not be taken up again (or kept nothing the disc holds
  // and cannot go on where its first block was) is written anew from where
  // the disc takes its next block. Then *first_block is that block, as the
  // request layer numbers blocks (the next writable block of the current
  // disc, counted over the discs before it and the partition start; 0 when
  // it cannot be known), and blocksToOffset counts from it: every place
  // computed from the session's first block is computed from this one
  // instead, those told before included. False while the session's first
  // block stays where it was (the layout of the proxy is unchanged).
  bool restartedAt(std::uint64_t* first_block);
  // The proxy offset at which the session's next file starts: every piece
  // before it is padded to whole recording units.
  std::uint64_t nextFileOffset();
  // Hands the session's data that waits in the ring to the low-level writer
  // and waits until every buffer of it is on the disc; the session stays
  // open and its next file starts where it did. A session a failed end
  // kept is taken up first. 0 or the writer's failure.
  AnnulusFileIOErrors::StepResult drain();
  // A session a failed end kept (or whose writer an outage failed, see
  // keepAfterOutage) is taken up now, before the proxy takes more or ends:
  // its layout on the disc is known afterwards. Anything else: 0. Its
  // failure leaves the session kept, for the next attempt.
  AnnulusFileIOErrors::StepResult resumeKept();
  // The mount the session writes on is let go (an outage cut its move to
  // the next disc, and the volume is mounted again from what the discs
  // hold): the session ends with it, writing and dividing nothing. What it
  // held of its files belongs to that mount (the new one gives a ghost file
  // no data: it has not opened it), so every answered file is lost
  // (lostAnswered), one a failed end kept too. The writer and the proxy
  // are closed and the privileged mode is left while that mount is still
  // there. 0 when no answered file was lost, else
  // QVE_RESULT_ERROR_CREATE_NEW_TRACK, its Win32 code the outage.
  std::uint32_t letGoOfMount();

  // ---- for inspection ----
  std::uint32_t bufferCount() const { return m_bufferCount; }
  // The session's ghost files in start order.
  std::vector<std::shared_ptr<GhostFileInformation>> ghostFiles();
  // Packed bytes known to be on the disc.
  std::uint64_t committedBytes() { return m_account.committed(); }
  std::shared_ptr<AnnulusFileIO::UserDataFileIOImpl> lowLevelWriter() const { return m_impl; }

 private:
  static std::vector<std::shared_ptr<GhostFileInformation>> answered(
      const std::vector<std::shared_ptr<GhostFileInformation>>& files);
  static std::vector<SessionFile> filesOf(const std::vector<std::shared_ptr<GhostFileInformation>>& files);
  // The files of `files` the last cleanup did not lose.
  std::vector<std::shared_ptr<GhostFileInformation>> notLost(
      const std::vector<std::shared_ptr<GhostFileInformation>>& files) const;
  AnnulusFileIOErrors::StepResult createProxyFile(const std::u16string& base_path);
  // Nothing of the session is held any more: the ring's buffers are free
  // to be reused, and a failed end cannot write the session again.
  void dropKeptData();
  // A buffer the ring gave for the proxy's bytes from `start` on is held
  // while the session's data is kept.
  void holdTaken(const std::shared_ptr<AnnulusFileIO::BufferUserData>& b, std::uint64_t start);
  // Every buffer of the ring is held or with the writer: the held buffers
  // whose bytes a drive-cache sync confirmed go back to the ring (after the
  // writer wrote what it was handed, when none is confirmed yet), so that
  // the session's data may pass the ring's bytes while every byte the disc
  // has not confirmed stays held. A writer that confirms none of them ends
  // the keeping. 0, or the writer's failure.
  std::uint32_t freeConfirmed();
  // Releases the held buffers that end at or before the bytes the writer
  // confirmed; whether the ring has a buffer to give now.
  bool releaseConfirmed();
  struct KeptBuffer {
    std::uint64_t start;
    std::shared_ptr<AnnulusFileIO::BufferUserData> buffer;
  };
  // Hands the kept proxy bytes [offset, offset + size) to `take`, piece by
  // piece; false when a buffer of them is missing or `take` fails (*r).
  template <class Take>
  static bool forKept(const std::vector<KeptBuffer>& kept, std::uint64_t offset, std::uint64_t size, Take take);
  // Whether a failed end may keep the session's files for the next one.
  bool mayKeep(std::uint32_t result, bool last);
  // Whether the volume now refuses writes (a failure to ask counts as yes).
  bool volumeWriteProtected();
  // A failed end that left the volume read-only: the session's files not
  // yet lost are, since nothing can name their data on the disc any more.
  void loseUnsaved();
  // The failed end keeps the files: the writer goes, nothing is divided.
  std::uint32_t keepForNextEnd(std::uint32_t result);
  // A kept session taken up through a new writer: the proxy reopened, what
  // the disc proves to hold of it kept, and the rest of its bytes written
  // after that (every file keeps its offset); a proxy that cannot be taken
  // up is written anew. Run before the proxy takes more or ends; a failure
  // leaves it to be run again.
  AnnulusFileIOErrors::StepResult writeKeptData();
  // A writer an outage failed (its failure recorded with a drive command
  // that never reached the drive) while no file is being written: its
  // session is kept as a failed end would keep it, so that the next step
  // takes it up once the host service serves again. A failure the drive
  // itself answered stays the writer's.
  void keepAfterOutage();
  void tearDownWriter();
  // A place on the disc as the writer's allocation names it.
  struct DiscPlace {
    std::uint32_t zone = 0;
    std::uint32_t block = 0;
    bool known = false;
    bool read = false;  // the query was answered (known: it named a block)
    std::uint32_t engine = 0;  // the query's engine result (not read: its failure)
  };
  // Where the disc takes its next block now (unknown when the query fails).
  static DiscPlace nextWritable();
  // The request layer's number of the block the disc takes next (0: not known).
  static std::uint64_t writePosition();
  // Where the session's bytes lie: the session's first block, the blocks
  // skipped from a proxy offset on, and whether the first block moved.
  struct Layout {
    DiscPlace first;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
    bool restarted = false;
    std::uint64_t restartBlock = 0;
    // Times the first block moved.
    unsigned restarts = 0;
  };
  Layout layout();
  void setLayout(Layout l);
  // The kept proxy opened again for writing; false when it cannot be, or
  // its size or allocation cannot be read.
  bool reopenProxy(std::uint64_t& size, std::vector<MDCFS_SPACE_ENTRY>& areas);
  // The bytes of the kept proxy the disc proves to hold from its start: the
  // confirmed ones, then those that read back as the session wrote them, in
  // whole recording units; the proxy is cut after them and they are
  // confirmed by a drive-cache sync.
  // `areas` becomes the proxy's allocation left.
  AnnulusFileIOErrors::StepResult keepProven(const std::vector<KeptBuffer>& kept, std::uint64_t end,
                                             std::uint64_t& from, std::vector<MDCFS_SPACE_ENTRY>& areas);
  // Whole units of `unit` bytes from `from` on that read back as the
  // session wrote them, before `to`.
  std::uint64_t matchingBytes(const std::vector<KeptBuffer>& kept, std::uint64_t from, std::uint64_t to,
                              std::uint64_t unit);
  // On a write-once disc, the blocks a cut write left between where the
  // session's byte `from` was to lie and where the disc now takes its next
  // block: the whole clusters of them that read back as the session's own
  // bytes join the proxy there and are confirmed (`from` moves past them,
  // also into a recording unit: the writer goes on in it); the rest is
  // left to placeRest, which skips it. `end`: where the session's data ends.
  AnnulusFileIOErrors::StepResult adoptCutWrite(const std::vector<KeptBuffer>& kept, std::uint64_t end,
                                                std::uint64_t& from, std::vector<MDCFS_SPACE_ENTRY>& areas);
  AnnulusFileIOErrors::StepResult cutProxyAt(std::uint64_t bytes, std::vector<MDCFS_SPACE_ENTRY>& areas);
  // Where the kept bytes (`areas`) and those from `from` on lie: the
  // blocks the disc skipped before them counted as gaps, or, when the kept
  // part cannot be joined, `anew` is set (nothing kept: the session starts
  // again where the disc takes its next block).
  // 0, or the failure of a query the placing could not do without.
  AnnulusFileIOErrors::StepResult placeRest(std::uint64_t from, const std::vector<MDCFS_SPACE_ENTRY>& areas,
                                            bool& anew);
  // On a write-once disc whose next block (`next`) lies past where the
  // session's byte `from` was to lie by blocks that are no whole recording
  // units (a cut write left part of a unit): the unit is closed by a
  // drive-cache sync (the drive pads it) and `next` read again, so that the
  // gap is whole units and the writer's syncs, which come at the ends of
  // units of the session, pad nothing after a place was told.
  AnnulusFileIOErrors::StepResult closeCutUnit(std::uint64_t from, DiscPlace& next);
  // On a write-once disc, whether the disc takes its next block past where
  // the session's byte `from` lies, inside a recording unit (*open): a cut
  // write left blocks there that a sync would pad.
  AnnulusFileIOErrors::StepResult cutWriteInUnitAfter(std::uint64_t from, bool* open);
  // The proxy's byte at `offset` lies at `place`: at or after the block the
  // layout gives it (the blocks between become a gap). False when it is
  // before it, on another disc, or either is not known.
  bool skipTo(std::uint64_t offset, DiscPlace place);
  // The block the layout gives the proxy's byte `offset` (*expected), where
  // it can be compared with `place`: both known, on the same disc.
  bool placedAt(std::uint64_t offset, const DiscPlace& place, std::uint64_t* expected);
  void restartAt(DiscPlace next);
  // The session's answered files with bytes at or past proxy offset `from`
  // are recorded as moved (takeMoved): all of them from 0.
  void noteMoved(std::uint64_t from);
  // A new proxy for the whole session (the kept one could not be taken up).
  AnnulusFileIOErrors::StepResult createAnew();
  // A new low-level writer on the proxy, which goes on at `from`.
  AnnulusFileIOErrors::StepResult startWriter(std::uint64_t from);
  AnnulusFileIOErrors::StepResult attachWriter();
  // The session's bytes [from, to) out of the kept buffers into the ring;
  // the bytes of an abandoned file are zeros.
  // From within a recording unit, the bytes to its end go to the writer
  // first, on their own: every later write starts a unit.
  AnnulusFileIOErrors::StepResult copyStream(const std::vector<KeptBuffer>& kept, std::uint64_t from, std::uint64_t to);
  AnnulusFileIOErrors::StepResult copyRange(const std::vector<KeptBuffer>& kept, std::uint64_t from, std::uint64_t to);
  // The file region that holds `at`: its end (before `to`) and whether the
  // file is abandoned.
  std::pair<std::uint64_t, bool> regionAt(std::uint64_t at, std::uint64_t to);
  std::uint64_t keptEnd(std::uint64_t taken);
  // The ring's current buffer `b`, about to go to the writer at the
  // session's end, loses the bytes of the files abandoned at its end (an
  // archive that failed takes no room); its bytes left.
  std::uint64_t leaveAbandonedTail(AnnulusFileIO::BufferUserData& b);
  AnnulusFileIOErrors::StepResult restoreKept(const std::vector<KeptBuffer>& kept, std::uint64_t end,
                                              const Layout& before, AnnulusFileIOErrors::StepResult r);
  std::uint32_t copyIntoRing(const std::uint8_t* data, std::uint64_t size);
  std::uint32_t copyPadded(const std::uint8_t* data, std::uint64_t size);
  std::uint32_t handFull();
  void keepLastError(std::uint32_t error);
  std::uint32_t checkWriter(const char16_t* method);
  AnnulusFileIOErrors::StepResult volumeFreeBytes(std::uint64_t& free);
  // The drive's cache to the disc, then the volume marked with the flush
  // policy; each a result code.
  std::uint32_t writeSynchronize();
  AnnulusFileIOErrors::StepResult markVolumeDirty();
  std::uint32_t reBuildGhostFile(AllocationPicker& picker, GhostFileInformation& ghost);
  std::uint32_t reBuildZeroFile(GhostFileInformation& ghost);
  std::uint32_t reBuildSizeUnit(AllocationPicker& picker, std::uint64_t bytes,
                                RebuildRecord& record, std::uint32_t& count);
  std::uint32_t sendRebuild(RebuildRecord& record);
  void lose(const std::shared_ptr<GhostFileInformation>& ghost, bool rebuild_as_zero);
  void removeLostFiles();
  void removeGone(const std::vector<std::shared_ptr<GhostFileInformation>>& files);
  // Removes one lost file, when its place holds it; the engine's result
  // (KEL_ENOENT when the place holds no file of its identity).
  int removeLostFile(const GhostFileInformation& ghost);
  // 0 when the ghost's place (its host path) holds the ghost's own object;
  // KEL_ENOENT when it holds another or none, else the engine's result.
  static int atItsPlace(const GhostFileInformation& ghost);
  std::uint32_t deleteProxyFile();

  std::shared_ptr<AnnulusFileIO::UserDataFileIOImpl> m_impl;
  std::uint32_t m_bufferCount;
  std::unique_ptr<WriterRingBuffer> m_ring;
  std::shared_ptr<AnnulusFileIO::RUVOFile> m_proxyFile;
  std::shared_ptr<OBase> m_obase;
  std::u16string m_proxyPath;
  // The lock of the proxy writer (m_account.lock()): it guards the ghost
  // files, the last error and the packed (taken) and committed bytes that
  // the writer thread updates.
  AnnulusFileIO::WriterByteAccount m_account;
  std::vector<std::shared_ptr<GhostFileInformation>> m_ghostFiles;
  std::shared_ptr<GhostFileInformation> m_current;
  std::uint32_t m_lastError = 0;
  std::int64_t m_flushedSize = 0;
  std::atomic<std::uint32_t> m_fsFlushPolicy{kFlushPartial};
  // Ghost files that could not be given their data, in session order.
  std::vector<std::shared_ptr<GhostFileInformation>> m_lost;
  // See unrecordedAnswered.
  std::vector<std::shared_ptr<GhostFileInformation>> m_unrecorded;
  // Ghost files whose archive failed, removed by the end where their place
  // still holds them: none of them is the host's, none is named lost.
  std::vector<std::shared_ptr<GhostFileInformation>> m_abandonedGone;
  std::u16string m_basePath;
  // The session's bytes the disc has not confirmed are held in the ring's
  // buffers (m_keptBuffers): of a session whose data did not reach the
  // disc, what the disc does not hold is written again from them, every
  // file at its own offset.
  bool m_keepsData = true;
  // The ring's buffers that hold the proxy's bytes while they are kept, in
  // the order taken, each with the proxy offset of its first byte; those
  // before the first one are confirmed on the disc.
  std::vector<KeptBuffer> m_keptBuffers;
  // A failed end kept the files: the session is taken up before the proxy
  // takes more or ends.
  std::atomic<bool> m_rewrite{false};
  // A failed end kept the files, and no end wrote them since.
  std::atomic<bool> m_kept{false};
  // One taking up at a time (a request may ask for it while the timer's end
  // runs).
  std::mutex m_resumeLock;
  // See endWin32.
  std::uint32_t m_endWin32 = 0;
  // The low-level writer's last recorded failure, kept when it goes.
  AnnulusFileIOErrors::RecordedError m_lastFailure;
  std::mutex m_failureLock;
  // The proxy's bytes the drive confirmed (a good drive-cache sync after
  // them) when the session was last kept.
  std::uint64_t m_confirmed = 0;
  // Files whose place moved, not yet taken (under m_resumeLock).
  std::vector<SessionFile> m_moved;
  // The proxy's own blocks the rest of a kept session is written in again
  // while it is taken up (a rewritable disc; none: BlocksOf 0).
  MDCFS_SPACE_ENTRY m_ownRun{0, 0, 0};
  // Under the lock.
  Layout m_layout;
};

// Truncates the file at path to 0 bytes through the engine (a ghost file
// whose division failed).
void truncateFile(const std::u16string& path);

class GhostFileWriter : public FileWriterBase {
 public:
  static constexpr std::uint64_t kBufferBytes = 0x4000000;

  GhostFileWriter(UserDataFileIO* owner, std::uint32_t total_symbols, std::uint32_t data_symbols,
                  std::uint32_t symbol_bytes, WriterSetup setup);
  std::uint32_t flushBuffer(const std::shared_ptr<AnnulusFileIO::BufferUserData>& buffer) override;
  ~GhostFileWriter() override;
  AnnulusFileIOErrors::StepResult initialize(const std::shared_ptr<AnnulusFileIO::UserDataFileIOImpl>& impl) override;
  // The base's write; a buffer it fills goes to the proxy at once.
  std::uint32_t write(const void* buffer, std::uint32_t length, std::uint32_t* written) override;
  std::uint32_t seek() override { return 0; }
  std::uint32_t flush(bool when_close) override;
  std::uint32_t close(bool delete_on_close) override;
  std::uint32_t read(void* buffer, std::uint32_t length, std::uint32_t* read) override;
  AnnulusFileIOErrors::StepResult setEndOfFile() override;
  std::uint32_t setFileTime(std::uint64_t creation, std::uint64_t access,
                            std::uint64_t modification) override;
  std::uint32_t setFileInformation(const void* information) override;
  // The blocks the file takes in the proxy: its data and parity pieces,
  // each padded to whole recording units, as the next file of the session
  // starts behind them.
  std::uint32_t getCacheBlocks(std::uint32_t& blocks) override;
  // Where the file's data pieces lie on the disc, counted from the file's
  // first block: {offset in blocks, blocks}, one per data chunk (two where
  // the session skipped blocks inside it). The division gives the file
  // exactly these blocks of the proxy.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dataPieces();
  // Blocks from the session's first block on the disc to the file's first
  // block (ProxyWriter::blocksToOffset of its start in the proxy).
  std::uint32_t startBlocks(std::uint64_t& blocks);

  // Appends bytes zero bytes through the ring (growing the file).
  std::uint32_t upperFileSize(std::int64_t bytes);
  // The file's placeholder allocation of `bytes`; a failed request of the
  // file leaves its own error with the file (its last error code).
  std::uint32_t dummyAllocationSetup(AnnulusFileIO::RUVOFile& file, std::int64_t bytes);

  // Record of setFileInformation.
  struct FileInformation {
    std::uint32_t flags;
    std::uint32_t attributes;
    std::uint64_t creation;
    std::uint64_t access;
    std::uint64_t modification;
  };

 private:
  std::size_t takeParity(bool last, std::vector<std::uint8_t>& out);

  std::int64_t m_bodyFileIndex = -1;
  std::int64_t m_parityFileIndex = -1;
  std::shared_ptr<ProxyWriter> m_proxy;
  // The file's record in the proxy writer (its pieces), from its start.
  std::shared_ptr<ProxyWriter::GhostFileInformation> m_ghost;
  std::int64_t m_bodyFileTotalBytes = 0;
  std::int64_t m_parityFileTotalBytes = 0;
  std::unique_ptr<Util::CalcParity> m_parity_calculator;
};

}  // namespace LumoQVE
