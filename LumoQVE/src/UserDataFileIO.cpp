// The file entry of the user-data writer: the open gate, the open of body
// and parity file, the writer choice, end of file and close.
#include "LumoQVE/UserDataFileIO.h"
#include "LumoQVE/PackedFileIO.h"
#include "LumoQVE/PackedSession.h"

#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "kel/volctrl.h"
#include "platform/codepage.h"
#include "platform/thread_start.h"
#include "platform/win32.h"

#include <algorithm>
#include <cstring>

namespace LumoQVE {

using AnnulusFileIO::RUVOFile;
using AnnulusFileIO::UserDataFileIOImpl;
using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

// Added to the caller's flags when the body file is created, and passed as the only flag when
// openParity opens or creates the parity file. The opens in checkLastWriteFile and
// truncateParityFileIfExist do not pass it.
constexpr std::uint32_t kNoCreateNew = 0x20000000;

// The engine's view of a volume path: does it exist, its type and size.
struct PathInfo {
  // Zero means the path was found. The callers take every other value as "not there" and do not
  // look at the code itself.
  DWORD error = 0;
  std::int32_t type = 0;
  std::uint64_t size = 0;
};
// The info block is zeroed first, so type and size read as 0 when the call fails without filling
// it in. Callers still have to test error before they rely on the size.
PathInfo statPath(const std::u16string& path) {
  auto info = std::make_unique<KELFS_OBJECT_INFO>();
  std::memset(info.get(), 0, sizeof(KELFS_OBJECT_INFO));
  PathInfo out;
  out.error = quorvel_stat(platform::utf16_to_utf8(path).c_str(), 0, info.get());
  out.type = info->Type;
  out.size = info->Size;
  return out;
}

// With 10 total and 8 data symbols the name would be "*ECC_Parity_V100_N=10_K=8". Each char is
// widened to one char16_t, which is right only as long as the text stays plain ASCII.
std::u16string parityExtName() {
  const auto& p = kel::WriterParityConstants();
  std::string n = "*ECC_Parity_V100_N=" + std::to_string(p.TotalSymbols) + "_K=" + std::to_string(p.DataSymbols);
  return std::u16string(n.begin(), n.end());
}

}  // namespace

UserDataFileIO::UserDataFileIO() = default;

// Gives the gate back for a file that was never closed, then drops the writer before the
// implementation object it was initialized with. The writer also holds a raw pointer to this
// object, so it has to go while the object's members still exist.
UserDataFileIO::~UserDataFileIO() {
  releaseOpenGate();
  m_writer.reset();
  m_impl.reset();
}

// May be called repeatedly: the flag makes every call after the first do nothing, so a failed
// open, close and the destructor can each call it. The flag is set only together with m_session,
// which is why the pointer is not tested here.
void UserDataFileIO::releaseOpenGate() {
  if (!m_holdsGate) return;
  m_holdsGate = false;
  m_session->timer().leaveGate();
}

// A null answer covers both an entry without a session and a session without a proxy. Callers read
// a non-null answer as "a packed session is open" and ask again each time, because the session can
// end between two steps of one open.
std::shared_ptr<ProxyWriter> UserDataFileIO::sessionProxy() const {
  return m_session ? m_session->proxy() : nullptr;
}

std::u16string UserDataFileIO::makeVolumePath(const std::u16string& root, const std::u16string& relative) {
  return root + u"\\$\\" + relative;
}

// A setting of 64 MB gives 67108864 bytes. With a setting of 0, a reserve of 40000 blocks and
// parity of 5000, the remaining 35000 are rounded down to 32768 blocks of 2048 bytes, again
// 67108864. A reserve no larger than the parity would wrap the unsigned subtraction, so it counts
// as 0 and is raised to the floor of 16384 blocks.
std::uint64_t UserDataFileIO::calcAnnulsBufferSizeBytes() {
  const std::uint64_t mb = RuvoCtrlVolume::getWriteBufferMb();
  // 4096 MB and more do not fit a buffer: the computed size is taken.
  std::uint64_t size = mb < 4096 ? mb * 1048576u : 0;
  if (size == 0) {
    const std::uint64_t reserve = RuvoCtrlVolume::getReserveWriteBlocks();
    const std::uint64_t parity = RuvoCtrlVolume::getParityInClusterBlocks();
    std::uint64_t r = reserve > parity ? reserve - parity : 0;
    r = r / 16384 * 16384;
    if (r < 16384) r = 16384;
    size = r * 2048;
  }
  // A buffer four of which do not fit a ring's byte cap is cut to the most
  // that does.
  size = std::min(size, WriterRingBuffer::maxBufferBytes());
  trace(1, u"LumoQVE::UserDataFileIO::calcAnnulsBufferSizeBytes", __LINE__, u"annuls buffer size(bytes) = %lld", size);
  return size;
}

// On success out receives the entry, which still holds the gate; the caller keeps it until close.
// On failure out is left untouched and the step's code is returned. The engine result is passed on
// in both cases once the open was tried.
std::uint32_t UserDataFileIO::convertPort2Writer(const std::u16string& root, const std::u16string& relative_path,
                                                 std::uint32_t desired_access, void*, std::uint32_t,
                                                 std::uint32_t port_disposition, std::uint32_t flags_and_attributes,
                                                 void*, std::shared_ptr<UserDataFileIO>& out,
                                                 std::uint32_t* engine_result) {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::convertPort2Writer";
  // Only one file is open at a time: the gate is taken here and given back
  // by close (or by the object's end); a timer waiting on it gives it up.
  PackedSession* session = PackedSession::current();
  if (!session) return QVE_RESULT_ERROR_NO_CREATEFILE;
  session->timer().enterGate();
  // Indexed by the port's values 0 to 5. For example 2 becomes 1, which checkLastWriteFile refuses
  // for an existing path, and 1 becomes 3, which it refuses for a missing one.
  static constexpr std::uint32_t kMap[] = {2, 3, 1, 4, 3, 2};
  std::uint32_t disposition = 0;
  if (port_disposition < 6) {
    disposition = kMap[port_disposition];
  } else {
    trace(2, kMethod, __LINE__, u"wrong disposition! : 0x%08X", port_disposition);
  }
  trace(1, kMethod, __LINE__, u"MDC Port CreationDisposition=0x%08X, VFAM CreationDisposition=0%08X", port_disposition,
        disposition);
  auto file = std::make_shared<UserDataFileIO>();
  const StepResult r =
      file->openInSession(*session, root, relative_path, desired_access, disposition, flags_and_attributes);
  if (engine_result) *engine_result = r.engine_result;
  if (r) {
    // Done by hand because the entry's destructor would give the gate back only at the end of this
    // scope, after the timer has been restarted.
    file->releaseOpenGate();
    // An idle session is ended by the timer unless the next open comes.
    if (session->proxy()) session->timer().restart();
    return r.code;
  }
  out = std::move(file);
  return 0;
}

// The new file entry holds the session's open gate from here on.
StepResult UserDataFileIO::openInSession(PackedSession& session, const std::u16string& root,
                                         const std::u16string& relative_path, std::uint32_t desired_access,
                                         std::uint32_t disposition, std::uint32_t flags_and_attributes) {
  // The session and the gate flag are set before anything can fail, so every failure in setup can
  // still give the gate back. Path and root must be in place too, as createOBase reads them during
  // setup.
  m_session = &session;
  m_holdsGate = true;
  m_fullPath = makeVolumePath(root, relative_path);
  m_root = root;
  return setup(m_fullPath, desired_access, disposition, flags_and_attributes);
}

// The steps build on each other: check the old file, get the volume object, size the buffer,
// create the body, then open the parity file. A failing step returns at once and leaves what was
// built to the destructor. In a packed session m_impl stays null, and other methods use that to
// tell the two cases apart.
StepResult UserDataFileIO::setup(const std::u16string& path, std::uint32_t desired_access,
                                 std::uint32_t disposition, std::uint32_t flags_and_attributes) {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::setup";
  trace(1, kMethod, __LINE__,
        u"desiredAccess_=0x%08X, securityAttributes_=%p, creationDisposition_=0x%08X, flagsAndAttributes_=0x%08X, templateFile_=%p\n",
        desired_access, nullptr, disposition, flags_and_attributes, nullptr);
  // Must come before the create, which can empty the file. The size found here later tells
  // openParity that a body now empty had data, so that an old parity file may remain.
  if (const StepResult r = checkLastWriteFile(path, disposition, m_sizeBeforeCreate)) return r;
  trace(1, kMethod, __LINE__, u"size of pre create file=%lld", m_sizeBeforeCreate);
  if (const StepResult r = createOBase()) return r;
  m_volumeRootPath = m_obase->getProavRootPath();
  // Asked only after checkLastWriteFile, because that step may have ended the session. The file
  // then needs an implementation object of its own.
  const bool session = sessionProxy() != nullptr;
  if (!session) m_impl = std::make_shared<UserDataFileIOImpl>(m_volumeRootPath, 0, m_obase);
  m_maxAnnulusSizeBytes = calcAnnulsBufferSizeBytes();
  trace(1, kMethod, __LINE__, u"maxAnnulusSizeBytes=%lld", m_maxAnnulusSizeBytes);
  if (!session)
    if (const StepResult r = m_impl->setup(m_maxAnnulusSizeBytes)) return r;
  m_file = std::make_shared<RUVOFile>();
  if (!m_file->createFile(path, desired_access, 0, nullptr, disposition, flags_and_attributes | kNoCreateNew, nullptr))
    return AnnulusFileIO::answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_file.get());
  // The writer places the data itself: the engine takes the file's space
  // only from the allocation controls, which a file in manual allocation
  // accepts.
  if (!m_file->isOpen() || !m_file->customizeFileSetting())
    return AnnulusFileIO::answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_file.get());
  const std::uint64_t got = m_file->getFileSize();
  // From here the size is signed. A larger value would turn negative and pass for an empty body in
  // the size > 0 tests below.
  if (got > static_cast<std::uint64_t>(INT64_MAX))
    return AnnulusFileIO::answerFor(QVE_RESULT_ERROR_GET_FILE_SIZE, m_file.get());
  const std::int64_t size = static_cast<std::int64_t>(got);
  trace(1, kMethod, __LINE__, u"size of after create file=%lld", size);
  const std::u16string ext = parityExtName();
  // The parity path is the body path, a "#" and the extension name, so a body "a" gets a parity
  // path that starts with "a#*ECC_Parity".
  const std::u16string parity_path = path + u"#" + ext;
  trace(1, kMethod, __LINE__, u"parity_ext_name=%ls", ext);
  trace(1, kMethod, __LINE__, u"parity_file_path=%ls", parity_path);
  if (const StepResult r = openParity(parity_path, ext, size, desired_access, disposition)) return r;
  // The parity pointer may still be null here: parity can be switched off, or the existing parity
  // file did not match the body.
  if (m_impl)
    if (const StepResult r = m_impl->setFile(m_file, m_parityFile)) return r;
  // A body with data gets its writer now and not at the first write, so the real writer can take
  // the existing size into account before anything is appended. openParity has to run first: it
  // sets m_sizeAfterCreate, which makes choosesRealWriter pick the real writer.
  if (size > 0) {
    if (const StepResult r = createWriterObject()) return r;
    if (auto* real = dynamic_cast<RealFileWriter*>(m_writer.get())) return real->readOfIncompletenessPartRUB(size);
  }
  return 0;
}

// The parity file of the body: the existing one when it holds exactly the
// parity of the body's whole stripes, else its path is kept for the cut at
// the first write; a new or emptied body gets a new parity file.
StepResult UserDataFileIO::openParity(const std::u16string& parity_path, const std::u16string& ext,
                                      std::int64_t size, std::uint32_t desired_access,
                                      std::uint32_t disposition) {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::openParity";
  const auto& pc = kel::WriterParityConstants();
  if (size > 0) {
    m_file->setAppendStatus(RUVOFile::FILE_APPEND_INITIAL);
    if (RuvoCtrlVolume::getGenerateParity()) {
      bool matched = false;
      // Only a body of whole stripes can match. If a stripe had 8000 data and 2000 parity bytes, a
      // body of 24000 would need a parity file of exactly 6000, while a body of 25000 would skip
      // the open and just keep the path.
      if (size % pc.DataSymbolsBytes == 0) {
        m_parityFile = std::make_shared<RUVOFile>();
        if (!m_parityFile->openExisting(parity_path, desired_access, kNoCreateNew) ||
            !m_parityFile->isOpen() || !m_parityFile->customizeFileSetting())
          return AnnulusFileIO::answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_parityFile.get());
        const std::int64_t x = size / pc.DataSymbolsBytes;
        const std::int64_t parity_size = static_cast<std::int64_t>(m_parityFile->getFileSize());
        trace(1, kMethod, __LINE__, u"x=%lld mx=%lld parity size=%lld file size(after)=%lld", x,
              x * pc.ParitySymbolsBytes, parity_size, size);
        matched = parity_size == x * pc.ParitySymbolsBytes;
        // The position goes to the end of the old parity, so that new parity follows it and does
        // not overwrite it.
        if (matched) m_parityFile->setPosition(static_cast<std::uint64_t>(parity_size));
        else m_parityFile.reset();
      }
      // The old parity file is cut back at the first write.
      if (!matched) m_parityFilePath = parity_path;
    }
    m_sizeAfterCreate = static_cast<std::uint64_t>(size);
  } else if (RuvoCtrlVolume::getGenerateParity()) {
    if (!m_file->setupParity(ext)) return AnnulusFileIO::answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_file.get());
    // The body had data before the create and is empty now, so parity left from the old content is
    // cut to nothing before the parity file is created. A missing parity file is no error in that
    // call.
    if (m_sizeBeforeCreate > 0)
      if (const std::uint32_t r = truncateParityFileIfExist(parity_path, 0)) return r;
    m_parityFile = std::make_shared<RUVOFile>();
    if (!m_parityFile->createFile(parity_path, desired_access, 0, nullptr, disposition, kNoCreateNew, nullptr) ||
        !m_parityFile->isOpen() || !m_parityFile->customizeFileSetting())
      return AnnulusFileIO::answerFor(QVE_RESULT_ERROR_OPEN_STREAM, m_parityFile.get());
  }
  return 0;
}

// A missing path is fine unless the disposition is 3, and an existing one is refused for 1. An
// empty file passes with no further test. A file with data passes only if its unique id equals the
// volume's last file index, and then any packed session is ended. size_before is 0 unless the path
// was found.
StepResult UserDataFileIO::checkLastWriteFile(const std::u16string& path, std::uint32_t disposition,
                                              std::int64_t& size_before) {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::checkLastWriteFile";
  size_before = 0;
  if (path.empty()) return disposition != 3 ? 0 : QVE_RESULT_ERROR_OPEN_MISSING;
  const PathInfo info = statPath(path);
  if (info.error != 0) return disposition != 3 ? 0 : QVE_RESULT_ERROR_OPEN_MISSING;
  size_before = static_cast<std::int64_t>(info.size);
  if (disposition == 1) return QVE_RESULT_ERROR_CREATE_EXISTING;
  if (info.type == 1) return QVE_RESULT_ERROR_OBJECT_TYPE;
  if (info.size == 0) return 0;
  // Needed here for the volume's last file index. The later call in setup finds m_obase set and
  // returns at once.
  if (const StepResult r = createOBase()) return r;
  long long last = 0;
  if (const StepResult r = m_obase->getRuvoCtrlVolume().getLastFileIndex(last)) return r;
  RUVOFile probe;
  if (!probe.openExisting(path, RUVOFile::kAccessRead)) {
    trace(2, kMethod, __LINE__, u"open error.");
    return QVE_RESULT_ERROR_OPEN_STREAM;
  }
  std::uint64_t index = 0;
  if (!probe.getUniqueId(index)) {
    trace(1, kMethod, __LINE__, u"ERROR : getUniqueId() error\n");
    return QVE_RESULT_ERROR_OPEN_STREAM;
  }
  // Closed before the session is ended and before setup opens the same path, so that the check
  // does not keep the file open meanwhile.
  probe.close();
  const bool is_last = static_cast<long long>(index) == last;
  trace(2, kMethod, __LINE__, u"last write status:%hs, lastFileIndex=%lld, fileIndex=%lld", is_last ? "true" : "false",
        last, static_cast<long long>(index));
  if (!is_last) return QVE_RESULT_ERROR_NOT_LAST_FILE;
  return endSessionForReopen();
}

// The volume's last written file opened again while a packed session is
// open: the session ends first (its files may be that one), and the file
// entry enters the privileged mode that the session's end left.
StepResult UserDataFileIO::endSessionForReopen() {
  if (!sessionProxy()) return 0;
  trace(2, u"LumoQVE::UserDataFileIO::endSessionForReopen", __LINE__, u"Start PackedSession::protocolFlushBuffer");
  std::uint8_t policy = kFlushPartial;
  std::uint32_t result = 0;
  // A false answer is taken as nothing to end, and the open goes on. The result counts only after
  // a true answer.
  if (!m_session->protocolFlushBuffer(1, policy, &result)) return 0;
  if (result) return result;
  return m_obase->getRuvoCtrlVolume().enterPrivilegedModeImpl(false);
}

// Makes the volume object once per entry. In a packed session the proxy's own object is shared,
// and room for one more file is asked of it; a new one is built only without a proxy or when the
// proxy has none.
StepResult UserDataFileIO::createOBase() {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::createOBase";
  if (m_obase) return 0;
  if (std::shared_ptr<ProxyWriter> proxy = sessionProxy()) {
    m_obase = proxy->getOBase();
    if (m_obase) return m_obase->reserveFileCreartion();
    trace(2, kMethod, __LINE__, u"OBae is empty !!");
  }
  // The mode depends on whether the file exists at this moment, so this must run before setup
  // creates the body. Afterwards a new file would look like an existing one.
  const bool exists = statPath(m_fullPath).error == 0;
  m_obase = std::make_shared<OBase>(m_root, exists ? OBase::WriteModeExisting : OBase::WriteModeNew);
  return m_obase->good();
}

std::uint32_t UserDataFileIO::truncateParityFileIfExist(const std::u16string& parity_path, std::int64_t body_size) {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::truncateParityFileIfExist";
  const PathInfo info = statPath(parity_path);
  if (info.error != 0) {
    trace(1, kMethod, __LINE__, u"parity file is not exist(%ls).", parity_path);
    return 0;
  }
  const auto& p = kel::WriterParityConstants();
  // Zero is left out of this test because 0 is a multiple of everything: an emptied body would
  // otherwise keep its old parity.
  if (body_size != 0 && body_size % p.DataSymbolsBytes == 0) {
    trace(1, kMethod, __LINE__, u"body file size(%lld) is DATASYMBOLS_BYTES's integral multiple.", body_size);
    return 0;
  }
  // With 10 total and 8 data symbols of 1000 bytes, a body of 20000 gives 20000 * 2 / 8 = 5000,
  // rounded down to whole parity groups of 2000: 4000 bytes stay, the parity of two full stripes.
  // The parity of the partial third stripe is dropped.
  std::int64_t t = body_size * (p.TotalSymbols - p.DataSymbols);
  t /= p.DataSymbols;
  const std::int64_t keep = t / p.ParitySymbolsBytes * p.ParitySymbolsBytes;
  const std::int64_t size = static_cast<std::int64_t>(info.size);
  // The file is only ever shortened; one that is already short enough is left alone.
  if (size <= keep) {
    trace(1, kMethod, __LINE__, u"parity TRUNCATE: no action.");
    return 0;
  }
  RUVOFile parity;
  if (!parity.openExisting(parity_path, RUVOFile::kAccessWrite)) {
    trace(2, kMethod, __LINE__, u"parity file open error.");
    return QVE_RESULT_ERROR_OPEN_STREAM;
  }
  if (!parity.isOpen()) {
    trace(2, kMethod, __LINE__, u"parity file seek error.");
    return QVE_RESULT_ERROR_SETFILEPOINTER;
  }
  // The new end is taken from the file position, so the position has to be set first.
  parity.setPosition(static_cast<std::uint64_t>(keep));
  if (!parity.setEndOfFile()) {
    trace(2, kMethod, __LINE__, u"parity file setEndOfFile error.");
    return QVE_RESULT_ERROR_SETENDOFFILE;
  }
  parity.close();
  trace(2, kMethod, __LINE__, u"parity TRUNCATE. %lld to %lld", size, keep);
  return 0;
}

// Moves only the virtual pointer and touches no file. The value takes effect later, in
// setEndOfFile or when createWriterObject builds a ghost writer.
void UserDataFileIO::seek(std::int64_t new_pointer) {
  trace(1, u"LumoQVE::UserDataFileIO::seek", __LINE__, u"newPointer=%lld old_virtualFilePointer=%lld", new_pointer,
        m_virtualFilePointer);
  m_virtualFilePointer = new_pointer;
}

// A file opened with data is appended in place by the real writer: a ghost
// file's division would give it the appended bytes alone and drop the data
// it had. Its open ended any packed session first.
bool UserDataFileIO::choosesRealWriter() {
  // The order decides: each later line overrides the earlier ones, so existing data wins over
  // packed mode. If none applies, the earlier value stays, such as the one close sets.
  if (sessionProxy()) m_useRealWriter = false;
  if (RuvoCtrlVolume::getPackedWriteMode()) m_useRealWriter = false;
  if (m_sizeAfterCreate > 0) m_useRealWriter = true;
  return m_useRealWriter;
}

// The last number for the ghost writer is the size of one symbol: 8000 data bytes over 8 data
// symbols would give 1000.
std::shared_ptr<FileWriterBase> UserDataFileIO::buildWriter() {
  WriterSetup setup{m_file, m_parityFile, m_parityFilePath, m_sizeAfterCreate, m_root, m_maxAnnulusSizeBytes, m_obase};
  if (m_useRealWriter) return std::make_shared<RealFileWriter>(this, RuvoCtrlVolume::getBufferNum(), std::move(setup));
  const auto& p = kel::WriterParityConstants();
  return std::make_shared<GhostFileWriter>(this, static_cast<std::uint32_t>(p.TotalSymbols),
                                           static_cast<std::uint32_t>(p.DataSymbols),
                                           static_cast<std::uint32_t>(p.DataSymbolsBytes / p.DataSymbols),
                                           std::move(setup));
}

StepResult UserDataFileIO::createWriterObject() {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::createWriterObject";
  if (m_writer) return 0;
  // The real writer works through m_impl, which setup makes only without a packed session. A ghost
  // writer may be initialized with a null one.
  if (choosesRealWriter() && !m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  std::shared_ptr<FileWriterBase> writer = buildWriter();
  m_writer = writer;
  if (const StepResult r = writer->initialize(m_impl)) return r;
  auto* ghost = dynamic_cast<GhostFileWriter*>(writer.get());
  // In a packed session setEndOfFile only notes the size, as there is no writer yet. After a seek
  // to 5000 and setEndOfFile, both values are 5000, and the new ghost writer is brought to that
  // size here.
  if (ghost && m_virtualFilePointer >= 1 && m_virtualFileSize >= 1) {
    if (const std::uint32_t r = ghost->upperFileSize(m_virtualFilePointer)) {
      trace(2, kMethod, __LINE__, u"Error Add Zero Data");
      return r;
    }
  }
  return 0;
}

// Pointer and size move together: from 0 and 0, a call with 4096 leaves both at 4096.
void UserDataFileIO::advancePastWritten(std::int64_t bytes) {
  m_virtualFilePointer += bytes;
  m_virtualFileSize += bytes;
}

void UserDataFileIO::reopenWithSize(std::int64_t size) {
  m_virtualFilePointer = 0;
  m_virtualFileSize = size;
}

// Takes one of three ways: an existing writer does the sizing itself, a packed session only checks
// the capacity and notes the size, and otherwise m_impl sizes the file. The virtual size changes
// only after success, so a refusal leaves the old one.
std::uint32_t UserDataFileIO::setEndOfFile() {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::setEndOfFile";
  if (m_writer) {
    if (const StepResult r = createWriterObject()) return r.code;
    return keepSessionError(m_writer->setEndOfFile());
  }
  if (m_virtualFileSize == 0 && m_virtualFilePointer == 0) {
    trace(1, kMethod, __LINE__, u"m_virtualFileSize & m_virtualFilePointer is zero");
    return 0;
  }
  if (std::shared_ptr<ProxyWriter> proxy = sessionProxy()) {
    trace(2, kMethod, __LINE__, u"Check Volume Capacity");
    if (const StepResult r = proxy->checkVolumeCapacity(m_virtualFilePointer)) return keepSessionError(r);
    m_virtualFileSize = m_virtualFilePointer;
    return 0;
  }
  if (!m_impl) return QVE_RESULT_ERROR_NO_CREATEFILE;
  // The failure is also recorded in m_impl, where getLastWin32Error later finds its Win32 code.
  auto failed = [&](StepResult r) {
    m_impl->recordFailure(r, __FILE__, __LINE__);
    return r.code;
  };
  // The sizing works at the implementation's file pointer, so the old position is kept and put
  // back afterwards; the next write would otherwise start at the new end.
  const std::int64_t keep = m_impl->getFilePointer();
  if (const std::uint32_t r = m_impl->seek(m_virtualFilePointer)) return failed(r);
  trace(2, kMethod, __LINE__, u"SetEndOfFile m_virtualFilePointer=%lld", m_virtualFilePointer);
  if (const StepResult r = m_impl->setEndOfFile(!RuvoCtrlVolume::getNewWrite(), 0)) return failed(r);
  if (const std::uint32_t r = m_impl->seek(keep)) return failed(r);
  m_virtualFileSize = m_virtualFilePointer;
  return 0;
}

// A refused sizing of a packed session's file answers its own Win32 code
// (disc full), as the file's low-level writer would: the one the session's
// writer recorded with the failure (an outage among them), else the code's.
std::uint32_t UserDataFileIO::keepSessionError(StepResult result) {
  // With m_impl present its own record serves getLastWin32Error, so nothing is stored here. The
  // code is handed back unchanged in every case.
  if (!result || m_impl) return result.code;
  const std::shared_ptr<ProxyWriter> proxy = sessionProxy();
  m_sessionWin32 = proxy ? proxy->failureWin32(result)
                         : AnnulusFileIOErrors::RecordedError::capture(result.code, result.engine_result).win32;
  return result.code;
}

std::uint32_t UserDataFileIO::close() {
  static constexpr const char16_t* kMethod = u"LumoQVE::UserDataFileIO::close";
  // Without a packed session the real writer is the default at close. If no writer exists yet,
  // choosesRealWriter can still turn this back in packed write mode.
  if (!m_useRealWriter && !sessionProxy()) m_useRealWriter = true;
  // A file that was never written gets its writer here, so m_writer is set for the steps below.
  // This early exit must give the gate back too, or the next open would wait until this entry is
  // destroyed.
  if (const StepResult r = createWriterObject()) {
    releaseOpenGate();
    return r.code;
  }
  trace(1, kMethod, __LINE__, u"isDeleteOnClose=%d", 0);
  const std::uint32_t r = m_writer->close(false);
  // Both values are taken over right after the writer's close; the session's end below may replace
  // the second.
  m_closeMarkValue = m_writer->closeMarkValue();
  m_closeFlushPolicyOne = m_writer->closeFlushPolicyOne();
  releaseOpenGate();
  if (m_useRealWriter) return r;
  // The proxy writer decides whether the session ends with this file; a
  // session that ends here and fails makes the close fail.
  std::uint8_t policy = kFlushByLimits;
  std::uint32_t ended_with = 0;
  // The policy goes in as kFlushByLimits and is read again afterwards, since the call may change
  // it. An error from the writer's own close takes precedence over one from the session's end.
  if (m_session && m_session->protocolFlushBuffer(0, policy, &ended_with)) {
    m_closeFlushPolicyOne = policy == kFlushPartial;
    if (r == 0 && ended_with != 0) return ended_with;
  }
  return r;
}

void UserDataFileIO::postponeFlushAtClose() {
  if (m_file) m_file->postponeFlushAtClose();
}

// The body file's own error comes first. Without m_impl the code stored by keepSessionError
// follows, where 0 means none was stored and the default is given.
std::uint32_t UserDataFileIO::getLastWin32Error() const {
  if (m_file && m_file->lastErrorCode() != 0) return m_file->lastErrorCode();
  if (!m_impl) return m_sessionWin32 ? m_sessionWin32 : kWin32Default;
  return m_impl->lastRecordedError().win32;
}

// Works on the current real writer, whichever file that belongs to, and not on this entry. The
// request is capped to 32 bits: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
// The caller's value is replaced only on success.
std::uint32_t UserDataFileIO::getCacheBlocks(std::uint64_t& blocks) {
  std::shared_ptr<RealFileWriter> w = FileWriterBase::getCurrentRealFileWriter();
  if (!w) return QVE_RESULT_ERROR_NO_CREATEFILE;
  std::uint32_t b = blocks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(blocks);
  const std::uint32_t r = w->getCacheBlocks(b);
  if (r == 0) blocks = b;
  return r;
}

}  // namespace LumoQVE
