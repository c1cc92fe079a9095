// Base of the low-level user-data writer: the free-space manager, the volume
// wrapper, the write controllers, and the check that follows every write
// (drive-cache sync, range verification, defect counter) with the rewrite
// loop that a defect starts.
#pragma once

#include "AnnulusFileIO/Buffers.h"
#include "AnnulusFileIO/RUVO.h"
#include "AnnulusFileIO/USBManager.h"
#include "kel/util_sync.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace AnnulusFileIO {

// Bytes a proxy writer took into its proxy file and the part of them known
// to be on the disc (committed: set by the low-level writer that writes the
// proxy, on its thread). The lock is also the proxy writer's own lock over
// the rest of its state; the methods take it themselves (it is recursive).
class WriterByteAccount {
 public:
  Util::CriticalSection& lock() { return m_lock; }
  std::uint64_t taken();
  std::uint64_t committed();
  void take(std::uint64_t bytes);
  // Nothing taken, nothing committed (a proxy written anew).
  void clear();
  // The proxy goes on from bytes it holds already: taken and committed as
  // given (a session a failed end kept, taken up again).
  void resume(std::uint64_t taken, std::uint64_t committed);
  // Everything taken is on the disc but the not_synced bytes.
  void commitAllBut(std::uint64_t not_synced);
  void setTakenForTesting(std::uint64_t bytes);

 private:
  Util::CriticalSection m_lock;
  std::uint64_t m_taken = 0;
  std::uint64_t m_committed = 0;
};

// `code` for a step that failed on a request of `file` (none: null),
// carried with that request's result.
inline AnnulusFileIOErrors::StepResult answerFor(std::uint32_t code, const RUVOFile* file) {
  return {code, file ? file->lastEngineResult() : 0};
}

class WriterBase {
 public:
  class WriteControllerBase;
  using ControllerQueue = std::deque<std::shared_ptr<WriteControllerBase>>;

  static constexpr std::uint32_t kBlockBytes = 2048;

  WriterBase();
  virtual ~WriterBase();
  WriterBase(const WriterBase&) = delete;
  WriterBase& operator=(const WriterBase&) = delete;

  // Blocks for bytes (rounded up) from the free-space manager.
  virtual AnnulusFileIOErrors::StepResult getBlockFromBytes(std::uint64_t bytes, MDCFS_SPACE_ENTRY& area,
                                                            std::uint32_t allocated_blocks, WriterBase* writer);
  // Forwards to the error receiver when one is set. engine_result: the
  // engine's result of the request the failed step met (KEL_EOUTAGE when its
  // drive command never reached the drive); 0 when no request failed it.
  virtual void setLastManagerError(std::uint32_t code, std::uint32_t engine_result, const char* file, int line);
  // setLastManagerError of a step's failure with the engine result it
  // carries.
  void recordFailure(AnnulusFileIOErrors::StepResult failed, const char* file, int line) {
    setLastManagerError(failed.code, failed.engine_result, file, line);
  }
  virtual bool isVerifyOnWrite() { return false; }
  virtual std::uint64_t pendingBytes(const ControllerQueue& queue);

  // The derived writer's synchronisation of its written data and its
  // recovery of a failed write (used before a new track is opened).
  virtual AnnulusFileIOErrors::StepResult doSyncCache() = 0;
  virtual AnnulusFileIOErrors::StepResult commonWriteErrorRecovery() = 0;

  bool runDataCheck();
  // The controller whose check the next runDataCheck runs (old write).
  void keepForDataCheck(std::shared_ptr<WriteControllerBase> controller);
  bool dataCheckPending() const { return m_currentWriteController != nullptr; }
  void resetWriteControllers();
  void completeWriteController(std::shared_ptr<WriteControllerBase>& controller);
  bool reReadFreeSpace();
  // 0 or 0x8800001C.
  AnnulusFileIOErrors::StepResult updateDiskFreeSpaceInfo();
  // The check of a written controller with its rewrite loop.
  bool beforeDataCheckProcess(WriteControllerBase& controller);
  // Sync, verification and defect counter over areas; false when the
  // counter cannot be read.
  bool chkDefect(const std::vector<MDCFS_SPACE_ENTRY>& areas, bool& defect,
                 std::uint32_t rewrite_condition);
  // The controller's check (chkDefect through it). A drive-cache sync or a
  // WRITE(10) that never reached the drive, as its own result tells, says
  // nothing of the write: the disc is read back before anything is written
  // again (see checkAfterCutSync and failAfterCutWrite).
  bool checkWritten(WriteControllerBase& controller, bool& defect);
  // doSyncCache, the confirmation of the written controllers (new write);
  // one that never reached the drive is sent again once the disc reads
  // every one of them back as written, else the writer fails with the
  // outage, nothing written again (see checkAfterCutSync).
  AnnulusFileIOErrors::StepResult syncWritten();
  // The last drive-cache sync (syncDriveCache) never reached the drive:
  // its own result was the outage.
  bool syncCut() const { return m_syncCut; }
  // A write of `bytes` from `data` at the file's position failed: where its
  // own result says no answer came and the disc takes its next block at its
  // place, or after the first of its blocks, which hold its data, the rest
  // is written there (see writeAgainAfterCut). True once written. failed
  // is the write's engine result; where a request on the way fails, it
  // becomes that request's.
  bool writeAgainAfterCut(RUVOFile& file, const void* data, std::uint64_t bytes, std::uint32_t& failed);
  // The last check found the written blocks themselves wanting (a failed
  // verification or a risen defect counter), not only their transfer.
  bool blocksFoundBad() const { return m_blocksFoundBad; }

  static std::uint32_t blocksOfBytes(std::uint64_t bytes);

  // The writer writes a packed session's proxy: the account's committed
  // bytes follow what reaches the disc (updateDiskFreeSpaceInfo), and the
  // free-space manager lets the session's data onto a last disc short of
  // write resources. Null: a file of its own.
  void reportCommittedBytesTo(WriterByteAccount* account) { m_proxyAccount = account; }
  bool writesPackedSession() const { return m_proxyAccount != nullptr; }

  // The volume's exclusive I/O mode around one write: entered before it
  // (the request's result: false when the volume refuses), left after it;
  // leaving is done once.
  VolumeResult enterExclusiveMode();
  void leaveExclusiveMode();
  bool inExclusiveMode() const { return m_exclusiveMode; }

  // The status word (1 at construction): 0 once a sync before a new
  // track failed.
  std::uint32_t writerStatus() const { return m_writerStatus; }
  void markSyncFailedBeforeNewTrack() { m_writerStatus = 0; }
  // The rewrites of a check ran out; every later check fails at once.
  bool retryOver() const { return m_retryOver; }

  RUVOVolume& volume() { return *m_volume; }
  const std::shared_ptr<USBManager>& usbManager() const { return m_usbManager; }
  // Controllers waiting to be written, and written ones waiting for their
  // confirmation by a drive-cache sync (new write).
  const ControllerQueue& waitingControllers() const { return m_writeControllers; }
  const ControllerQueue& writtenControllers() const { return m_writeControllerEnd; }
  void setNotSyncBufferSizeForTesting(std::uint64_t bytes) { m_notSyncBufferSize = bytes; }

 protected:
  // State of the derived writer's write loop.
  std::shared_ptr<USBManager> m_usbManager;
  std::shared_ptr<RUVOVolume> m_volume;
  WriterBase* m_errorReceiver = nullptr;
  std::u16string m_volumePath;
  std::uint64_t m_notSyncBufferSize = 0;
  ControllerQueue m_writeControllerEnd;
  ControllerQueue m_writeControllers;

  // The volume's drive-cache sync; syncCut() tells whether it never
  // reached the drive.
  VolumeResult syncDriveCache();

 private:
  bool checkAfterCutSync(WriteControllerBase& controller, bool& defect);
  bool failAfterCutWrite();
  // The writer fails with the outage of a cut command, `code` its manager
  // error.
  AnnulusFileIOErrors::StepResult failByOutage(std::uint32_t code);
  // Whether the disc takes the rest of a cut write of `bytes` from `data` at
  // the file's position after the `landed` bytes of it that it holds there
  // already; a rewritable disc takes a write again in the same blocks.
  // A request of the file that fails on the way sets failed to its result.
  bool cutWriteLanded(RUVOFile& file, const void* data, std::uint64_t bytes, std::uint64_t& landed,
                      std::uint32_t& failed);
  static bool holdsBytes(RUVOFile& file, std::uint64_t at, const void* data, std::uint64_t bytes,
                         std::uint32_t& failed);

  std::shared_ptr<WriteControllerBase> m_currentWriteController;
  bool m_retryOver = false;
  bool m_syncCut = false;
  bool m_blocksFoundBad = false;
  std::uint32_t m_writerStatus = 1;
  bool m_exclusiveMode = false;
  WriterByteAccount* m_proxyAccount = nullptr;
};

// One write of a buffer to the disc, with the areas it wrote so that they
// can be verified and written again.
class WriterBase::WriteControllerBase {
 public:
  struct WriteEntry {
    std::shared_ptr<BufferUserData> buffer;
    MDCFS_SPACE_ENTRY area;
    std::uint64_t position;  // the buffer's write position before the write
  };

  explicit WriteControllerBase(WriterBase& owner);
  virtual ~WriteControllerBase();
  WriteControllerBase(const WriteControllerBase&) = delete;
  WriteControllerBase& operator=(const WriteControllerBase&) = delete;

  virtual std::uint64_t getWriteSize() = 0;
  virtual bool checkDefect(bool& defect);
  virtual void prepareCheck() = 0;
  virtual bool writeProcImpl(bool first) = 0;
  virtual bool rewindBuffers();
  virtual bool canRetry() { return true; }
  virtual void writeCompleteProccess() {}
  // Writes size bytes of buffer from offset at the file's position, in
  // chunks of the optimal transfer size; size becomes the bytes written.
  // On failure, failed is the engine result of the request that failed (0:
  // none did, the range is not the buffer's).
  virtual bool writeAll(RUVOFile& file, BufferUserData& buffer, std::uint64_t offset,
                        std::uint64_t& size, std::uint32_t& failed);
  virtual std::uint32_t retryCount();
  virtual bool addFileAllocation(RUVOFile& file, const MDCFS_SPACE_ENTRY& area);

  // writeAll unless a rewrite is already due; on R media a failed write
  // makes one due instead of failing.
  bool writeFile(RUVOFile& file, BufferUserData& buffer, std::uint64_t offset, std::uint64_t& size);
  void resetProgress();

  // Before the controller is written again: the areas it wrote are
  // forgotten and no rewrite is due any more.
  void forgetWrittenAreas();
  // Whether the disc reads back every byte this write put there (none
  // known: false).
  virtual bool readsBackAsWritten() { return false; }
  // The controller's data is written again (its blocks are allocated anew).
  void markRewrite() { m_isAlreadyWrite = 1; }
  bool isRewrite() const { return m_isAlreadyWrite != 0; }
  // 0 none; 1 a write failed on R media; 2 the last write wrote nothing;
  // 3 the write range could not be reserved.
  std::uint32_t rewriteCondition() const { return m_reWriteCondition; }
  // A WRITE(10) of this controller failed with no answer from the drive
  // (its own result the outage) and was not written again.
  bool writeCut() const { return m_writeCut; }
  std::uint64_t progress(std::size_t i) const { return m_progress[i]; }

 protected:
  std::uint64_t m_progress[4] = {};
  WriterBase& m_owner;
  std::uint32_t m_reWriteCondition = 0;
  bool m_writeCut = false;
  std::uint8_t m_isAlreadyWrite = 0;
  std::vector<WriteEntry> m_entries;
};

}  // namespace AnnulusFileIO
