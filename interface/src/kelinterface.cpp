// The request loop: one request per line of the input stream, parsed by the
// SAX reader with this object as content handler and input stream.
#include "kel/kel_interface.h"
#include "kel/handler.h"

#include "kel/debug.h"
#include "kel/errors.h"
#include "kel/medium_lock.h"
#include "kel/scsi.h"
#include "platform/codepage.h"

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace kel {

namespace {
// Both pointers are borrowed and shared by the whole process: nothing here frees the table or
// closes the stream, so they must outlive their use.
std::atomic<const RequestHandlers*> g_handlers{nullptr};
std::atomic<std::FILE*> g_input{nullptr};

constexpr char16_t kRoot[] = u"ArchiveFileSystemOperation";
constexpr char16_t kFile[] = u"File";

// How a string attribute is converted.
enum StringKind { kPlainString = 0, kName = 1, kArchiveName = 2 };
}  // namespace

// The constructor of CKelInterface reads this pointer once, so a later call changes nothing for an
// object that already exists.
void SetRequestHandlers(const RequestHandlers* handlers) { g_handlers.store(handlers); }
const RequestHandlers* InstalledRequestHandlers() { return g_handlers.load(); }

void SetRequestStream(std::FILE* stream) { g_input.store(stream); }
// Read asks for the stream at each fetch, so a new stream takes effect with the next fetch, even
// for an existing object. Null means standard input.
std::FILE* RequestStream() {
  std::FILE* s = g_input.load();
  return s ? s : stdin;
}

}  // namespace kel

using kel::kHrInternalError;
using kel::kHrInvalidRequest;

CKelInterface::CKelInterface() : m_handlers(kel::InstalledRequestHandlers()) {}

// Ending the state here, before the members are destroyed, leaves the lock and the other members
// usable while the state shuts down.
CKelInterface::~CKelInterface() { EndWriterState(); }

// Makes the state on first demand and returns a borrowed pointer, good until EndWriterState. The
// lock is held while make runs, so make must not ask for the state itself. Once ended, the state
// is never made again and callers get null.
void* CKelInterface::WriterState(std::shared_ptr<void> (*make)()) {
  std::lock_guard<std::mutex> lk(m_writerStateLock);
  if (!m_writerState && !m_writerStateEnded && make) m_writerState = make();
  return m_writerState.get();
}

// A second call finds nothing left to end, so the destructor may call this whatever happened
// before.
void CKelInterface::EndWriterState() {
  std::shared_ptr<void> state;
  {
    std::lock_guard<std::mutex> lk(m_writerStateLock);
    // The flag is set under the same lock as the move, so no thread can make a new state between
    // the two.
    state = std::move(m_writerState);
    m_writerStateEnded = true;
  }
  // Ended outside the lock: the end reaches the engine, whose writer
  // threads ask for the state too.
  state.reset();
}

DWORD CKelInterface::ReportEngineError(int engine_result, unsigned source_line) {
  return kel::ReportEngineErrorThrough(&m_ops, engine_result, __FILE__, source_line);
}

// Keeps a copy of the request just parsed for later. Run takes these from the front before it
// reads another line, so requests set aside during a wait are served in the order they came.
void CKelInterface::QueueRequest() { m_pending.push_back(m_request); }

HRESULT CKelInterface::ParseRequest() {
  // The first failure is final: later calls return it without touching the reader. A failed parse
  // can leave m_parseState in the middle of a line, where startDocument would refuse the next one
  // anyway.
  if (FAILED(m_lineFailure)) return m_lineFailure;
  m_lineWhy.clear();
  // Read raises the count as soon as a line yields a byte, even a lone newline. Comparing the
  // counts afterwards tells an empty line, which is a bad request, from the true end of the input.
  const std::uint64_t lines_before = m_lineNumber;
  // This object is both arguments: the reader pulls bytes through Read and reports what it finds
  // through startElement and the other handler methods, which fill m_request.
  const HRESULT hr = m_reader.parse(*this, *this);
  if (SUCCEEDED(hr)) {
    // The number travels with the request, through the queue as well, so TellEnd can name the
    // right line after later lines have been read.
    m_request.Line = m_lineNumber;
    return hr;
  }
  m_lineFailure = hr;
  // The input ended before a byte of a new line came.
  m_endOfInput = hr == platform::kSaxErrNoElements && m_inputEnded && m_lineNumber == lines_before;
  // The reader tells a line that ends inside its element as one with none.
  if (m_lineWhy.empty() && hr == platform::kSaxErrNoElements && m_parseState >= kel::kParseRoot)
    m_lineWhy = "it is not well-formed XML (the line ends before its element is closed)";
  // The handler methods give the most exact reason and have already set it. The reader's general
  // words serve only when none of them did.
  if (m_lineWhy.empty()) m_lineWhy = kel::ReaderFailureWords(hr);
  return hr;
}

// Keeps the first reason given for the line, so an outer refusal cannot cover the more exact one
// from deeper down. It returns hr unchanged so that callers can refuse and return in one
// statement.
HRESULT CKelInterface::LineRefused(HRESULT hr, std::string why) {
  if (m_lineWhy.empty()) m_lineWhy = std::move(why);
  return hr;
}

namespace {
// The word of an opcode as a reason names it ("the request" before the
// line named one).
std::string WordOf(std::uint32_t opcode) {
  const char16_t* word = kel::OpcodeWord(opcode);
  return word ? platform::utf16_to_utf8(word) : std::string("the request");
}
}  // namespace

// Words the failure of one attribute. A code other than the three named below reads as "is
// missing", so callers pass an empty value when the lookup itself failed.
HRESULT CKelInterface::AttributeFailed(HRESULT hr, const char16_t* name, std::u16string_view value) {
  // The state becomes kParseFile only after all attributes of File have been read, so kParseRoot
  // here means that they are being read now.
  const std::string owner = m_parseState == kel::kParseRoot ? "the File of " + WordOf(m_request.Opcode)
                                                            : WordOf(m_request.Opcode);
  std::string what = "is missing";
  if (hr == kel::kHrTypeMismatch) what = "is not a decimal number: " + kel::QuotedValue(value);
  else if (hr == kel::kHrOverflow) what = "is out of range: " + kel::QuotedValue(value);
  else if (hr == kel::kHrInvalidName)
    what = "holds a character reference to 0, above 65535 or to an unpaired surrogate";
  return LineRefused(hr, "the attribute " + platform::utf16_to_utf8(name) + " of " + owner + " " + what);
}

// Writes one line to standard error on why the run failed. The end of the input is tested first,
// because it too is stored as a failed parse and would otherwise be told as a bad line.
void CKelInterface::TellEnd(HRESULT hr) const {
  // Only the low byte of the result is shown as the exit status: 0x80070057 gives 0x57, which is
  // 87.
  const unsigned status = static_cast<std::uint32_t>(hr) & 0xFFu;
  const unsigned long long lines = m_lineNumber;
  if (m_endOfInput) {
    std::fprintf(stderr, "KelDriver: the input ended after %llu request lines, with no UnmountVolume (exit status %u)\n",
                 lines, status);
  } else if (hr == kel::HResultFromWin32Code(ERROR_READ_FAULT)) {
    std::fprintf(stderr, "KelDriver: standard input could not be read after %llu request lines (exit status %u)\n",
                 lines, status);
  } else {
    char fallback[64];
    std::snprintf(fallback, sizeof fallback, "the engine could not read it (HRESULT 0x%08X)",
                  static_cast<unsigned>(hr));
    // A line that did not parse is the last one read; a request the loop
    // does not serve names the line it came on.
    const unsigned long long line = FAILED(m_lineFailure) ? lines : m_request.Line;
    std::fprintf(stderr, "KelDriver: request line %llu ends the engine (exit status %u): %s\n", line, status,
                 m_lineWhy.empty() ? fallback : m_lineWhy.c_str());
  }
  std::fflush(stderr);
}

// Serves requests until a handler stops the loop or something fails. A handler's own error does
// not end it, since Dispatch returns S_OK for each request it served.
HRESULT CKelInterface::Run(const char* medium_cookie) {
  HRESULT hr = S_OK;
  while (!m_stop && SUCCEEDED(hr)) {
    // Queued requests go first, because they were read before any line still in the stream.
    if (!m_pending.empty()) {
      m_request = std::move(m_pending.front());
      m_pending.pop_front();
    } else {
      hr = ParseRequest();
      if (FAILED(hr)) break;
    }
    hr = Dispatch(medium_cookie);
  }
  if (FAILED(hr)) TellEnd(hr);
  // However the loop ends (a line that does not parse, the end of input, an
  // opcode not served, a handler's stop), what it answered is saved and the
  // volume unmounted before the run returns; "UnmountVolume" did so itself.
  if (!m_volumeLeft) {
    // With false, nothing is unmounted when no volume is mounted. The result is dropped: this path
    // has no request left to answer.
    LeaveVolume(false);
    kel::SayOutageOfTheRequest(m_request.SequenceNumber, true);
  }
  // After a failure no shutdown response is sent; the caller gets the code that TellEnd reported.
  // A normal stop sends the response, and the result of that sending becomes the result of the
  // run.
  if (FAILED(hr)) return hr;
  DWORD e = kel::CServiceShutdownResponse(m_request.SequenceNumber).Send();
  return kel::HResultFromWin32Code(e);
}

// Saves first, then unmounts. The result tells only whether the save lost anything; an error of
// the Unmount slot is reported but not returned.
HRESULT CKelInterface::LeaveVolume(bool unmount_always) {
  // UnmountVolume calls this with m_lock already held, so the lock has to be one that the same
  // thread can take twice.
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  // Set before any early return, so Run does not leave the volume a second time, whatever the
  // outcome here.
  m_volumeLeft = true;
  kel::BeginRequestTransfers(m_request.SequenceNumber);
  // An engine refused its medium has mounted nothing and leaves the drive
  // alone: it saved and released nothing, which is no success.
  if (const DWORD refused = kel::MediumRefusal()) return kel::HResultFromWin32Code(refused);
  HRESULT lost = S_OK;
  // This has to come before the Unmount slot, while the volume can still be written. Without a
  // handler there is nothing to save and lost stays S_OK.
  if (m_handlers && m_handlers->BeforeUnmount) lost = m_handlers->BeforeUnmount(*this, m_request.SequenceNumber);
  if (!unmount_always && !m_mounted) return lost;
  SetUnmounting(true);
  SetDriveCommandSequence(m_request.SequenceNumber);
  SetDriveCommandPhase(2);
  // A missing slot counts as the error KEL_ENODEV and is reported like a failed unmount.
  const int r = m_ops.Unmount ? m_ops.Unmount(true) : KEL_ENODEV;
  ReportEngineError(r, __LINE__);
  return lost;
}

// Hands one request to its handler. S_OK means that the request was served, not that it succeeded;
// only an opcode nobody serves returns a failure, and that ends the loop in Run.
HRESULT CKelInterface::Dispatch(const char* cookie) {
  // The handler gets copies: one that waits for a callback parses the next
  // lines into the current request, which would change its own parameters.
  const kel::RequestRecord r = m_request;
  const kel::RequestParameters& p = r.Params;
  const kel::RequestHandlers* h = m_handlers;
  // Points into the local copy, so it stays valid for the whole handler call even if m_request is
  // overwritten meanwhile.
  const char* name = r.Name.c_str();
  // Takes the interface lock around a handler; false when the opcode has no
  // handler in this build, which the loop treats as an opcode it does not
  // serve. An engine refused its medium answers the refusal instead.
  auto call = [&](auto fn, auto&&... args) -> bool {
    // Covers both a missing handler table and an empty slot in it, so the cases below need only
    // guard the read of the slot.
    if (!h || !fn) return false;
    std::lock_guard<platform::CriticalSection> lk(m_lock);
    // A refusal counts as served: the request has been answered, and the loop must go on to the
    // next one.
    if (!kel::RefuseRequestForMedium(*this, r.SequenceNumber)) fn(*this, args...);
    return true;
  };
  bool served = false;
  switch (r.Opcode) {
    case kel::kOpCheck:
    case kel::kOpRecognise:
      served = call(h ? h->Check : nullptr, r.SequenceNumber, cookie);
      break;
    case kel::kOpFormat:
      // For this opcode name holds the VolumeID attribute, which ReadOpcodeAttributes puts into
      // the same field as file names.
      served = call(h ? h->Format : nullptr, r.SequenceNumber, name, p.Replica);
      break;
    case kel::kOpArchive:
      served = call(h ? h->Archive : nullptr, r.SequenceNumber, name, p.Fragment, p.Generation,
                    p.Version, p.KernelInterface, p.BlockNumber, p.CreationTime,
                    p.ModificationTime);
      break;
    case kel::kOpRestore:
      served = call(h ? h->Restore : nullptr, r.SequenceNumber, name, p.Generation, p.Version,
                    p.FragmentOffset, p.Length);
      break;
    case kel::kOpVerify:
      // Verify shares the Restore handler but brings no offset or length of its own. Params is not
      // cleared between lines, so the zeros are passed outright; p could still hold the values of
      // an earlier Restore.
      served = call(h ? h->Restore : nullptr, r.SequenceNumber, name, p.Generation, p.Version,
                    std::uint64_t{0}, std::uint64_t{0});
      break;
    case kel::kOpRename:
      served = call(h ? h->Rename : nullptr, r.SequenceNumber, name, r.NewName.c_str(),
                    p.OldGeneration, p.OldVersion, p.NewGeneration, p.NewVersion);
      break;
    case kel::kOpDelete:
      served = call(h ? h->Delete : nullptr, r.SequenceNumber, name, p.Generation, p.Version);
      break;
    case kel::kOpCreateDirectory:
      served = call(h ? h->CreateDirectory : nullptr, r.SequenceNumber, name);
      break;
    case kel::kOpRenameDirectory:
      served = call(h ? h->RenameDirectory : nullptr, r.SequenceNumber, name, r.NewName.c_str());
      break;
    case kel::kOpDeleteDirectory:
      served = call(h ? h->DeleteDirectory : nullptr, r.SequenceNumber, name);
      break;
    case kel::kOpSync:
      // r.Name holds the Reason attribute here, not a file name.
      served = call(h ? h->Sync : nullptr, r.SequenceNumber, cookie, r.Name);
      break;
    case kel::kOpReadDirectory:
      served = call(h ? h->ReadDirectory : nullptr, r.SequenceNumber, name);
      break;
    case kel::kOpGetVolumeInfo:
      served = call(h ? h->GetVolumeInfo : nullptr, r.SequenceNumber);
      break;
    case kel::kOpGetRollbackInfo:
      served = call(h ? h->GetRollbackInfo : nullptr, r.SequenceNumber, cookie);
      break;
    case kel::kOpRollbackMount:
      served = call(h ? h->RollbackMount : nullptr, r.SequenceNumber, cookie, p.SlotNumber,
                    p.MetaDataFE_LSN, p.FsdLsn);
      break;
    case kel::kOpUpdateArchiveInfo:
      served = call(h ? h->UpdateArchiveInfo : nullptr, r.SequenceNumber, name);
      break;
    case kel::kOpUnmountVolume:
      // This takes the lock, checks for a refusal and answers by itself, so it bypasses call and
      // works without a handler table.
      UnmountVolume();
      served = true;
      break;
    default:
      break;
  }
  if (served) return S_OK;
  // The range test relies on the callback opcodes being numbered without a gap. A handler that
  // waits for a callback reads it itself, so one that gets this far has nobody waiting.
  const bool callback = r.Opcode >= kel::kOpFailureCallback && r.Opcode <= kel::kOpWriteCallback;
  m_lineWhy = callback ? WordOf(r.Opcode) + " came with no fragment exchange waiting for it"
                       : "the opcode " + WordOf(r.Opcode) + " is not served";
  return kHrInternalError;
}

void CKelInterface::UnmountVolume() {
  std::lock_guard<platform::CriticalSection> lk(m_lock);
  // Set before the refusal check, so the loop ends after this request whether or not the volume
  // could be left.
  m_stop = true;
  // An engine refused its medium answers the refusal: the engine that holds
  // the medium still holds it, with whatever it has not saved.
  if (kel::RefuseRequestForMedium(*this, m_request.SequenceNumber)) {
    // Tells Run that there is nothing left to do, so it does not try to save or unmount on a
    // medium this engine was refused.
    m_volumeLeft = true;
    return;
  }
  // With true, the Unmount slot is called even when no volume is marked as mounted.
  const HRESULT lost = LeaveVolume(true);
  // Archived files lost by the packed session, or a save that did not
  // reach the disc, are no success: the answer says so (the messages of
  // BeforeUnmount say what was not written). The Unmount slot's own error
  // after a good save, or with nothing to save, is only logged: everything
  // answered is on the disc. The loop ends with 0 either way.
  SetDriveCommandSequence(m_request.SequenceNumber);
  kel::SayOutageOfTheRequest(m_request.SequenceNumber, FAILED(lost));
  if (FAILED(lost)) {
    kel::SayFailureUntold(m_request.SequenceNumber, lost);
    kel::CServiceHRESULTResponse(m_request.SequenceNumber, lost).Send();
  }
  else kel::CServiceSuccessResponse(m_request.SequenceNumber).Send();
}

// ---- content handler ----

HRESULT CKelInterface::startDocument() {
  // The states run from idle to document, root, root closed and back to idle, with a detour from
  // root to file and back. A start in any other state means that the last line was not finished.
  if (m_parseState != kel::kParseIdle) return kHrInternalError;
  m_parseState = kel::kParseDocument;
  m_fileSeen = false;
  // Clearing the opcode keeps the previous line's word out of the messages for this one, and lets
  // startElement notice a File that comes before the root.
  m_request.Opcode = kel::kOpNone;
  return S_OK;
}

HRESULT CKelInterface::endDocument() {
  if (m_parseState != kel::kParseRootClosed) return kHrInternalError;
  m_parseState = kel::kParseIdle;
  // Read stops in front of the newline, so this step uses it up and makes the next Read fetch a
  // new line. For a 5-byte line the position goes from 4 to 5. A last line without a newline is
  // already used up, and nothing moves.
  if (m_readPosition < m_lineLength) ++m_readPosition;  // the newline
  return S_OK;
}

// The text itself is not looked at: Check and Recognise may carry anything, and any other request
// is refused for having text at all.
HRESULT CKelInterface::characters(std::u16string_view) {
  if (m_request.Opcode == kel::kOpCheck || m_request.Opcode == kel::kOpRecognise) return S_OK;
  return LineRefused(kHrInternalError, WordOf(m_request.Opcode) + " carries text, which only Check and Recognise may");
}

HRESULT CKelInterface::endElement(std::u16string_view qname) {
  if (m_parseState == kel::kParseRoot) {
    if (qname != kel::kRoot) return kHrInvalidRequest;
    m_parseState = kel::kParseRootClosed;
    return S_OK;
  }
  if (m_parseState == kel::kParseFile) {
    if (qname != kel::kFile) return kHrInvalidRequest;
    m_parseState = kel::kParseRoot;
    return S_OK;
  }
  // No element is open in the remaining states, so an end tag here does not belong to the request.
  return kHrInternalError;
}

HRESULT CKelInterface::startElement(std::u16string_view qname, const platform::SaxAttributes& a) {
  // An element is accepted only if it moves the state on. A root inside a root, for example, has
  // its attributes read but leaves the state as it was, and the test at the end refuses it.
  const std::uint32_t before = m_parseState;
  HRESULT hr = S_OK;
  if (qname == kel::kRoot) {
    // Read before the opcode, so that later failures on this line already have its sequence number
    // in m_request.
    hr = ReadUInt64Attribute(a, u"SequenceNumber", &m_request.SequenceNumber);
    if (FAILED(hr)) return hr;
    std::u16string word;
    hr = a.getValueFromQName(u"Opcode", &word);
    if (FAILED(hr)) return AttributeFailed(hr, u"Opcode", {});
    const std::uint32_t op = kel::OpcodeFromWord(word);
    if (op == kel::kOpNone)
      return LineRefused(kHrInvalidRequest, "the opcode " + kel::QuotedValue(word) + " is none of the request words");
    // Has to be set before the attributes are read: ReadOpcodeAttributes chooses by it, and
    // AttributeFailed names the request by it.
    m_request.Opcode = op;
    hr = ReadOpcodeAttributes(a);
    if (FAILED(hr)) return hr;
    if (m_parseState == kel::kParseDocument) m_parseState = kel::kParseRoot;
  } else if (qname == kel::kFile) {
    // A request holds at most one "File".
    if (m_fileSeen) return LineRefused(kHrInvalidRequest, "the element \"File\" stands where the request takes none");
    m_fileSeen = true;
    // The name is read before the opcode is checked, so a File without a Name is refused for that
    // first, even under a request that takes no File.
    hr = ReadStringAttribute(a, u"Name", &m_request.Name, kel::kArchiveName);
    if (FAILED(hr)) return hr;
    const std::uint32_t op = m_request.Opcode;
    if (op == kel::kOpNone)
      return LineRefused(kHrInvalidRequest, "the element \"File\" stands where the request takes none");
    if (op != kel::kOpArchive && op != kel::kOpRestore && op != kel::kOpVerify)
      return LineRefused(kHrInvalidRequest, WordOf(op) + " takes no File element");
    kel::RequestParameters& p = m_request.Params;
    if (FAILED(hr = ReadUInt32Attribute(a, u"Fragment", &p.Fragment))) return hr;
    if (FAILED(hr = ReadUInt32Attribute(a, u"Generation", &p.Generation))) return hr;
    if (FAILED(hr = ReadUInt32Attribute(a, u"Version", &p.Version))) return hr;
    if (FAILED(hr = ReadUInt32Attribute(a, u"KernelInterface", &p.KernelInterface))) return hr;
    // The state moves only now, after the last attribute, because AttributeFailed tells from
    // kParseRoot that an attribute belongs to File.
    if (m_parseState == kel::kParseRoot) m_parseState = kel::kParseFile;
  } else {
    return LineRefused(kHrInvalidRequest,
                       "the element " + kel::QuotedValue(qname) + " is no element of a request");
  }
  if (m_parseState != before) return S_OK;
  return LineRefused(kHrInvalidRequest,
                     "the element " + kel::QuotedValue(qname) + " stands where the request takes none");
}

// Reads the root attributes that go with the opcode. Each one listed is required, even where
// Dispatch passes it to no handler, as with TrackProgress. Opcodes without a case, such as Verify,
// need nothing here.
HRESULT CKelInterface::ReadOpcodeAttributes(const platform::SaxAttributes& a) {
  kel::RequestRecord& r = m_request;
  kel::RequestParameters& p = r.Params;
  HRESULT hr = S_OK;
  // Reads in table order and stops at the first failure.
  auto s = [&](const char16_t* n, std::string* t, int kind) {
    // Once hr has failed, the remaining calls of the case do nothing, so the first bad attribute
    // in the order below is the one reported.
    if (SUCCEEDED(hr)) hr = ReadStringAttribute(a, n, t, kind);
  };
  auto u32 = [&](const char16_t* n, std::uint32_t* t) {
    if (SUCCEEDED(hr)) hr = ReadUInt32Attribute(a, n, t);
  };
  auto u64 = [&](const char16_t* n, std::uint64_t* t) {
    if (SUCCEEDED(hr)) hr = ReadUInt64Attribute(a, n, t);
  };
  auto i32 = [&](const char16_t* n, std::int32_t* t) {
    if (SUCCEEDED(hr)) hr = ReadInt32Attribute(a, n, t);
  };
  auto ft = [&](const char16_t* n, std::uint64_t* t) {
    if (SUCCEEDED(hr)) hr = ReadFileTimeAttribute(a, n, t);
  };
  using namespace kel;
  switch (r.Opcode) {
    case kOpFormat:
      s(u"VolumeID", &r.Name, kPlainString);
      u32(u"Replica", &p.Replica);
      break;
    case kOpArchive:
      u64(u"BlockNumber", &p.BlockNumber);
      ft(u"CreationTime", &p.CreationTime);
      ft(u"ModificationTime", &p.ModificationTime);
      break;
    case kOpRestore:
      u64(u"BlockNumber", &p.BlockNumber);
      u64(u"FragmentOffset", &p.FragmentOffset);
      u64(u"Length", &p.Length);
      i32(u"TrackProgress", &p.TrackProgress);
      break;
    case kOpRename:
      s(u"Name", &r.Name, kName);
      s(u"NewName", &r.NewName, kName);
      u32(u"OldGeneration", &p.OldGeneration);
      u32(u"OldVersion", &p.OldVersion);
      u32(u"NewGeneration", &p.NewGeneration);
      u32(u"NewVersion", &p.NewVersion);
      u32(u"KernelInterface", &p.KernelInterface);
      u64(u"BlockNumber", &p.BlockNumber);
      break;
    case kOpDelete:
      s(u"Name", &r.Name, kName);
      u32(u"Generation", &p.Generation);
      u32(u"Version", &p.Version);
      u32(u"KernelInterface", &p.KernelInterface);
      u64(u"BlockNumber", &p.BlockNumber);
      break;
    case kOpCreateDirectory:
    case kOpDeleteDirectory:
      s(u"Name", &r.Name, kName);
      u32(u"KernelInterface", &p.KernelInterface);
      u64(u"BlockNumber", &p.BlockNumber);
      break;
    case kOpRenameDirectory:
      s(u"Name", &r.Name, kName);
      s(u"NewName", &r.NewName, kName);
      u32(u"KernelInterface", &p.KernelInterface);
      u64(u"BlockNumber", &p.BlockNumber);
      break;
    case kOpSync:
      s(u"Reason", &r.Name, kPlainString);
      u64(u"BlockNumber", &p.BlockNumber);
      u64(u"Bytes", &p.Bytes);
      u32(u"Generation", &p.Generation);
      break;
    case kOpReadDirectory:
      s(u"Name", &r.Name, kName);
      break;
    // Dispatch does not serve the callbacks; their values are read here for the handler that waits
    // for them and finds them in m_request.
    case kOpFailureCallback:
      u32(u"ErrorCode", &p.ErrorCode);
      break;
    case kOpOpenFragmentFileCallback:
      u32(u"IOSize", &p.IOSize);
      break;
    case kOpWriteCallback:
      u64(u"FragmentFileSize", &p.FragmentFileSize);
      u32(u"BytesToWrite", &p.BytesToWrite);
      break;
    case kOpRollbackMount:
      u32(u"SlotNumber", &p.SlotNumber);
      u32(u"MetaDataFE_LSN", &p.MetaDataFE_LSN);
      u32(u"FsdLsn", &p.FsdLsn);
      break;
    case kOpUpdateArchiveInfo:
      s(u"Name", &r.Name, kArchiveName);
      break;
    default:
      break;
  }
  return hr;
}

HRESULT CKelInterface::ReadStringAttribute(const platform::SaxAttributes& a, const char16_t* name,
                                           std::string* target, int kind) {
  std::u16string value;
  HRESULT hr = a.getValueFromQName(name, &value);
  if (FAILED(hr)) return AttributeFailed(hr, name, {});
  // Plain strings such as VolumeID and Reason are taken as they stand; only names have their
  // escapes undone.
  if (kind != kel::kPlainString) {
    std::u16string unescaped;
    hr = kel::UnescapeName(value, &unescaped);
    if (FAILED(hr)) return AttributeFailed(hr, name, value);
    value.swap(unescaped);
  }
  bool ok = true;
  std::string utf8 = platform::utf16_to_utf8(value, &ok);
  // Text that has no valid UTF-8 form is refused here, before target is touched, so a failure
  // leaves the old value in place.
  if (!ok) return AttributeFailed(kel::kHrInvalidName, name, value);
  // Changing single bytes is sound here because every byte of a longer UTF-8 sequence is 0x80 or
  // above and cannot look like a backslash. Names of kind kName keep their backslashes.
  if (kind == kel::kArchiveName)
    for (char& c : utf8)
      if (c == '\\') c = '/';
  *target = std::move(utf8);
  return S_OK;
}

// The type of target fixes T, and the parser has to match it. Range and format errors come from
// the parser; AttributeFailed puts them into words with the rejected value.
template <class T>
HRESULT CKelInterface::ReadNumberAttribute(const platform::SaxAttributes& a, const char16_t* name, T* target,
                                           HRESULT (*parse)(std::u16string_view, T*)) {
  std::u16string value;
  HRESULT hr = a.getValueFromQName(name, &value);
  if (FAILED(hr)) return AttributeFailed(hr, name, {});
  hr = parse(value, target);
  return FAILED(hr) ? AttributeFailed(hr, name, value) : hr;
}

HRESULT CKelInterface::ReadUInt32Attribute(const platform::SaxAttributes& a, const char16_t* name,
                                           std::uint32_t* target) {
  return ReadNumberAttribute(a, name, target, kel::ParseUInt32);
}

HRESULT CKelInterface::ReadUInt64Attribute(const platform::SaxAttributes& a, const char16_t* name,
                                           std::uint64_t* target) {
  return ReadNumberAttribute(a, name, target, kel::ParseUInt64);
}

HRESULT CKelInterface::ReadInt32Attribute(const platform::SaxAttributes& a, const char16_t* name,
                                          std::int32_t* target) {
  return ReadNumberAttribute(a, name, target, kel::ParseInt32);
}

HRESULT CKelInterface::ReadFileTimeAttribute(const platform::SaxAttributes& a, const char16_t* name,
                                             std::uint64_t* target) {
  // Read into a local first, so a failure leaves target alone and an unconverted file time never
  // reaches it.
  std::uint64_t v = 0;
  HRESULT hr = ReadUInt64Attribute(a, name, &v);
  if (SUCCEEDED(hr)) *target = kel::FileTimeToUnixTime(v);
  return hr;
}

// ---- input stream ----

HRESULT CKelInterface::Read(void* buffer, ULONG count, ULONG* read) {
  if (read) *read = 0;
  // A new piece is fetched only when the last one is used up. A newline still waiting keeps this
  // false, so the reader cannot run on into the next request.
  if (m_readPosition >= m_lineLength) {
    if (m_line.size() < count) {
      try {
        // The old content may be wiped because all of it has been handed out. The buffer grows to
        // the largest count asked for and is reused after that.
        m_line.assign(count, 0);
      } catch (const std::bad_alloc&) {
        m_line.clear();
        m_line.shrink_to_fit();
        return kel::kHrOutOfMemory;
      }
    }
    // One line of at most count - 1 bytes, its newline included when read.
    std::FILE* in = kel::RequestStream();
    std::uint32_t n = 0;
    while (n + 1 < count) {
      // Going byte by byte and stopping at the newline means that this never waits for a following
      // line, which a sender may hold back until it has its answer.
      const int c = std::fgetc(in);
      if (c == EOF) break;
      m_line[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
    if (n > 0) {
      m_lineLength = n;
      m_readPosition = 0;
      // A line longer than one read goes on in the next: it is one line.
      if (m_lineBegins) ++m_lineNumber;
      // With a count of 8, a line of 10 bytes comes as 7 and then 3. The first piece has no
      // newline, so the flag is false for the second and the line is counted once.
      m_lineBegins = m_line[n - 1] == '\n';
    } else if (std::ferror(in)) {
      // Reached only when nothing was read: bytes that came before the error are delivered first,
      // and the error is told by a later call.
      return kel::HResultFromWin32Code(ERROR_READ_FAULT);
    } else {
      // The end of the input is no failure here. The reader sees 0 bytes, and ParseRequest uses
      // this flag to tell the true end from a bad line.
      m_inputEnded = true;
    }
  }
  ULONG copied = 0;
  char* out = static_cast<char*>(buffer);
  while (copied < count && m_readPosition < m_lineLength && m_line[m_readPosition] != '\n')
    out[copied++] = m_line[m_readPosition++];
  if (read) *read = copied;
  return S_OK;
}
