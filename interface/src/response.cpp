/*
 * Builds each response as an XML element in a growing memory buffer and writes it, with its
 * closing NUL, to one shared stream. Send calls Build when the buffer is empty; Build frames the
 * element and leaves attributes and content to the response classes. Writing and flushing happen
 * under StdoutLock, and an open ResponseBatch on the same thread postpones the flush to its close.
 * Errors travel as nonzero DWORD codes, and a step runs only while the earlier ones returned 0.
 */
#include "kel/response.h"

#include "platform/codepage.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace kel {

namespace {
// Null selects stdout; ResponseStream makes that choice at each call.
std::atomic<std::FILE*> g_stream{nullptr};

// A null result means the character may be written as it is. Tabs and line ends are replaced only
// in attributes, since in element content they stay literal.
const char* entityFor(char c, bool attribute) {
  switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '"': return "&quot;";
    default: break;
  }
  if (!attribute) return nullptr;
  // An XML reader turns these into blanks inside an attribute value; as
  // character references they arrive unchanged.
  switch (c) {
    case '\t': return "&#9;";
    case '\n': return "&#10;";
    case '\r': return "&#13;";
    default: return nullptr;
  }
}

// One character of UTF-8 text: its code point and length in bytes, or
// length 1 and kInvalid for a byte that starts no well-formed sequence.
// Surrogates encoded on their own (ED A0..BF xx) are decoded as such so that
// a name holding one can be written as a reference to that unit.
constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;
struct Decoded {
  std::uint32_t cp;
  std::size_t len;
};

// Reads p[0] unconditionally, so n must be at least 1.
Decoded decodeUtf8(const unsigned char* p, std::size_t n) {
  const unsigned b = p[0];
  if (b < 0x80) return {b, 1};
  std::size_t len;
  std::uint32_t cp, min;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. Longer overlong
  // forms are caught by min: E0 80 AF decodes to 0x2F, below 0x800.
  if (b >= 0xC2 && b <= 0xDF) len = 2, cp = b & 0x1F, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF) len = 3, cp = b & 0x0F, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4) len = 4, cp = b & 0x07, min = 0x10000;
  else return {kInvalid, 1};
  if (len > n) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    // Only the lead byte is given up, so the byte that broke the sequence is examined again as a
    // possible start.
    if ((p[k] & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF) return {kInvalid, 1};
  return {cp, len};
}

// Characters XML 1.0 cannot carry, neither as text nor as a reference (TAB,
// LF and CR are allowed).
bool notXmlChar(std::uint32_t cp) {
  if (cp == kInvalid) return true;
  if (cp < 0x20) return cp != '\t' && cp != '\n' && cp != '\r';
  return (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF;
}

// Whether the '&' at p[0] starts a reference that UnescapeName undoes
// ("&amp;" or "&#" digits ";"); such an '&' is escaped once more in a name.
bool startsUnescapedReference(const char* p, std::size_t n) {
  // The text need not end in a NUL, so each look ahead is checked against n. Four bytes is the
  // shortest numeric form, as in "&#0;".
  if (n >= 5 && std::memcmp(p, "&amp;", 5) == 0) return true;
  if (n < 4 || p[1] != '#') return false;
  std::size_t k = 2;
  while (k < n && p[k] >= '0' && p[k] <= '9') ++k;
  return k > 2 && k < n && p[k] == ';';
}

// Bytes that go out as they are in every mode: printable ASCII but the five
// that XML escapes.
struct PlainBytes {
  // Indexed by unsigned byte value. DEL and bytes from 0x80 up are not plain, which sends them
  // through the decoder although many come out unchanged.
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x7F; ++c) plain[c] = c != '<' && c != '>' && c != '&' && c != '\'' && c != '"';
  }
};
constexpr PlainBytes kPlain;

// A number as decimal digits, as printf's %u, %d and %llu write it.
template <typename T>
std::string_view decimal(char (&text)[24], T v) {
  // The longest 64-bit value takes 20 characters, so 24 suffice. The view points into the caller's
  // array and has no terminating NUL.
  const auto r = std::to_chars(text, text + sizeof text, v);
  return {text, static_cast<std::size_t>(r.ptr - text)};
}

bool isTrailingSpace(unsigned c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

platform::CriticalSection& StdoutLock() {
  // Constructed on first use, so it does not depend on the initialization order of globals
  // elsewhere.
  static platform::CriticalSection lock;
  return lock;
}

void SetResponseStream(std::FILE* stream) { g_stream.store(stream); }

std::FILE* ResponseStream() {
  std::FILE* s = g_stream.load();
  return s ? s : stdout;
}

CServiceXMLResponse::CServiceXMLResponse(const char* element_name, std::uint64_t sequence_number)
    : element_name_(element_name), sequence_number_(sequence_number) {}

CServiceXMLResponse::~CServiceXMLResponse() { std::free(buffer_); }

// Setting used_ to zero also makes the next Send build the element again.
void CServiceXMLResponse::Reset() {
  std::free(buffer_);
  buffer_ = nullptr;
  used_ = capacity_ = reserved_ = 0;
}

DWORD CServiceXMLResponse::Reserve(std::size_t count) {
  // reserved_ is the running total of bytes promised so far, and the extra byte is for the NUL.
  // With reserved_ at 500 and a count of 20 the need is 521, so the capacity goes from 512 to
  // 1024.
  const std::uint64_t need = reserved_ + count + 1;
  if (capacity_ < need) {
    std::uint64_t cap = 512;
    while (cap < need) cap *= 2;
    char* fresh = static_cast<char*>(std::malloc(cap));
    // The old buffer and all counters are still untouched here, so a failed growth loses nothing
    // already written.
    if (!fresh) return ERROR_NOT_ENOUGH_MEMORY;
    // used_ + 1 carries the terminating NUL along.
    if (buffer_) std::memcpy(fresh, buffer_, used_ + 1);
    else fresh[0] = '\0';
    std::free(buffer_);
    buffer_ = fresh;
    capacity_ = cap;
  }
  // Counts up on each call, so a caller must write exactly the count it reserved; otherwise used_
  // and reserved_ drift apart.
  reserved_ += count;
  return 0;
}

DWORD CServiceXMLResponse::AppendBytes(const char* bytes, std::size_t length) {
  if (DWORD e = Reserve(length)) return e;
  if (used_ + length > reserved_) return ERROR_INTERNAL_ERROR;
  if (length) std::memcpy(buffer_ + used_, bytes, length);
  used_ += length;
  // The NUL is restored after each append because Send writes it out and Reserve copies it.
  buffer_[used_] = '\0';
  return 0;
}

DWORD CServiceXMLResponse::AppendRaw(const char* text) { return AppendBytes(text, std::strlen(text)); }

// Collects bytes that need no change and copies them in one piece when an escape interrupts them;
// run marks where the pending piece starts. For "a<b" it appends "a", then "&lt;", moves run to 2,
// and the last append adds "b".
DWORD CServiceXMLResponse::AppendEscapedAs(const char* bytes, std::size_t length, Escape mode) {
  const bool attribute = mode != Escape::Content;
  std::size_t run = 0;
  std::size_t i = 0;
  char reference[32];
  while (i < length) {
    if (kPlain.plain[static_cast<unsigned char>(bytes[i])]) {
      ++i;
      continue;
    }
    const Decoded d = decodeUtf8(reinterpret_cast<const unsigned char*>(bytes) + i, length - i);
    const char* entity = nullptr;
    if (notXmlChar(d.cp)) {
      // A surrogate encoded alone as ED A0 80 goes out as "&amp;#55296;". Malformed bytes have no
      // unit to refer to, so even a name gets the replacement character for them.
      if (mode == Escape::Name && d.cp != kInvalid) {
        // The host reads the name with "&#N;" in its place; UnescapeName
        // turns that back into the unit when the name comes in again.
        std::snprintf(reference, sizeof reference, "&amp;#%u;", static_cast<unsigned>(d.cp));
        entity = reference;
      } else {
        entity = "\xEF\xBF\xBD";  // U+FFFD
      }
    } else if (d.len == 1) {
      entity = entityFor(bytes[i], attribute);
      // A name that literally holds "&#5;" would otherwise come back as the character 5. Written
      // as "&amp;amp;#5;", it reaches UnescapeName as "&amp;#5;" and ends as "&#5;" again.
      if (mode == Escape::Name && bytes[i] == '&' && startsUnescapedReference(bytes + i, length - i))
        entity = "&amp;amp;";
    }
    // Well-formed multibyte characters, DEL, and tabs or line ends in content arrive here without
    // an entity and simply stay in the pending run.
    if (!entity) {
      i += d.len;
      continue;
    }
    if (DWORD e = AppendBytes(bytes + run, i - run)) return e;
    if (DWORD e = AppendRaw(entity)) return e;
    i += d.len;
    run = i;
  }
  // Whatever follows the last escape is still pending; without this append it would be lost.
  return AppendBytes(bytes + run, length - run);
}

DWORD CServiceXMLResponse::AppendEscaped(const char* bytes, std::size_t length) {
  return AppendEscapedAs(bytes, length, Escape::Content);
}

DWORD CServiceXMLResponse::AppendEscapedWide(const WCHAR* text, std::size_t length) {
  // ASCII text is its own UTF-8.
  if (std::all_of(text, text + length, [](WCHAR u) { return u < 0x80; })) {
    std::string ascii(text, text + length);
    return AppendEscaped(ascii.data(), ascii.size());
  }
  // An unpaired surrogate is converted to U+FFFD.
  std::string utf8 = platform::utf16_to_utf8(std::u16string_view(text, length));
  return AppendEscaped(utf8.data(), utf8.size());
}

// For values that return through UnescapeName. Other attributes use WriteAttribute, where an
// unrepresentable character is replaced and cannot be recovered.
DWORD CServiceXMLResponse::WriteName(const char* name, const char* value, std::size_t length) {
  return WriteAttributeAs(name, value, length, Escape::Name);
}

DWORD CServiceXMLResponse::WriteAttributeAs(const char* name, const char* value, std::size_t length,
                                            Escape mode) {
  // A value that needs no escape in any mode goes in one piece.
  if (std::all_of(value, value + length, [](char c) { return kPlain.plain[static_cast<unsigned char>(c)]; })) {
    const std::size_t name_length = std::strlen(name);
    // The 4 covers the blank, the equals sign and two quotes: Mode with the value 420 takes 4 + 3
    // + 4 = 11 bytes. Reserve adds the NUL itself, so it is not counted.
    const std::size_t count = name_length + length + 4;
    if (DWORD e = Reserve(count)) return e;
    char* at = buffer_ + used_;
    *at++ = ' ';
    std::memcpy(at, name, name_length);
    at += name_length;
    *at++ = '=';
    *at++ = '"';
    if (length) std::memcpy(at, value, length);
    at += length;
    *at++ = '"';
    *at = '\0';
    used_ += count;
    return 0;
  }
  if (DWORD e = AppendRaw(" ")) return e;
  // The attribute name is never escaped, on either path, so it must already be valid XML.
  if (DWORD e = AppendRaw(name)) return e;
  if (DWORD e = AppendRaw("=\"")) return e;
  if (DWORD e = AppendEscapedAs(value, length, mode)) return e;
  return AppendRaw("\"");
}

DWORD CServiceXMLResponse::WriteAttribute(const char* name, const char* value, std::size_t length) {
  return WriteAttributeAs(name, value, length, Escape::Text);
}

DWORD CServiceXMLResponse::WriteAttribute(const char* name, const char* value) {
  return WriteAttribute(name, value, std::strlen(value));
}

DWORD CServiceXMLResponse::WriteU32(const char* name, std::uint32_t v) {
  char text[24];
  const std::string_view digits = decimal(text, v);
  return WriteAttribute(name, digits.data(), digits.size());
}

DWORD CServiceXMLResponse::WriteU64(const char* name, std::uint64_t v) {
  char text[24];
  const std::string_view digits = decimal(text, v);
  return WriteAttribute(name, digits.data(), digits.size());
}

DWORD CServiceXMLResponse::WriteI32(const char* name, std::int32_t v) {
  char text[24];
  const std::string_view digits = decimal(text, v);
  return WriteAttribute(name, digits.data(), digits.size());
}

DWORD CServiceXMLResponse::WriteTime(const char* name, std::uint64_t seconds, std::uint32_t fraction) {
  // "seconds.fraction", as "%llu.%u" writes it.
  char text[48];
  // Up to 20 digits, a dot and 10 digits make 31 characters, well within the array. The fraction
  // is not padded: 5 seconds and a fraction of 7 give "5.7", so the part after the dot is a count,
  // not a decimal fraction.
  char* end = std::to_chars(text, text + sizeof text, seconds).ptr;
  *end++ = '.';
  end = std::to_chars(end, text + sizeof text, fraction).ptr;
  return WriteAttribute(name, text, static_cast<std::size_t>(end - text));
}

DWORD CServiceXMLResponse::WritePointer(const char* name, const void* p) {
  char text[24];
  // The address is padded to 16 uppercase hex digits whatever the pointer size; null gives sixteen
  // zeros.
  std::snprintf(text, sizeof text, "%016" PRIX64,
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)));
  return WriteAttribute(name, text);
}

// Appends to whatever the buffer holds, so it expects an empty one. An element without content
// still gets separate start and end tags.
DWORD CServiceXMLResponse::Build() {
  const std::size_t name_len = std::strlen(element_name_);
  DWORD e = AppendRaw("<");
  if (!e) e = AppendEscaped(element_name_, name_len);
  if (!e) e = writeAttributes();
  if (!e) e = AppendRaw(">");
  if (!e) e = writeContent();
  if (!e) e = AppendRaw("</");
  if (!e) e = AppendEscaped(element_name_, name_len);
  if (!e) e = AppendRaw(">");
  // A half-built element must not stay behind: Send would take the nonempty buffer for a finished
  // one and write it.
  if (e) Reset();
  return e;
}

namespace {
// Batches open on this thread.
thread_local int t_batches = 0;

// Writes what the stream holds; 0 or the error.
DWORD FlushResponses(std::FILE* out) {
  // A failed flush must not look like success, so ERROR_WRITE_FAULT stands in when ferror reports
  // zero.
  if (std::fflush(out) == 0) return 0;
  const DWORD e = static_cast<DWORD>(std::ferror(out));
  return e ? e : ERROR_WRITE_FAULT;
}
}  // namespace

// Batches nest, and the count belongs to the thread, so a batch has to be closed on the thread
// that opened it. Other threads keep flushing after each Send.
ResponseBatch::ResponseBatch() { ++t_batches; }

// The result is dropped here; a caller that needs to know whether the flush worked must call Close
// itself.
ResponseBatch::~ResponseBatch() { Close(); }

DWORD ResponseBatch::Close() {
  if (!open_) return 0;
  // Cleared before the count changes, so an explicit Close followed by the destructor lowers it
  // just once.
  open_ = false;
  // An inner batch returns 0 without flushing; only the close that brings the count to zero writes
  // the data out.
  if (--t_batches != 0) return 0;
  StdoutLock().enter();
  const DWORD e = FlushResponses(ResponseStream());
  StdoutLock().leave();
  return e;
}

DWORD CServiceXMLResponse::Send() {
  // A second Send writes the same bytes again, even if the data behind the response has changed
  // since, unless Reset came in between.
  if (used_ == 0) {
    if (DWORD e = Build()) return e;
  }
  DWORD result = 0;
  std::FILE* out = ResponseStream();
  // Held across the write and the flush, so elements sent from different threads do not mix.
  StdoutLock().enter();
  // The extra byte is the NUL, which goes out with the element and separates it from the next one.
  const std::size_t n = static_cast<std::size_t>(used_ + 1);
  if (std::fwrite(buffer_, 1, n, out) != n) {
    result = static_cast<DWORD>(std::ferror(out));
    if (result == 0) result = ERROR_WRITE_FAULT;
  }
  // The element may sit in the stream's buffer until the flush; a flush that
  // fails has not delivered it either. In a batch the batch's close flushes.
  if (t_batches == 0) {
    const DWORD e = FlushResponses(out);
    // The write's own error takes precedence over the flush's.
    if (result == 0) result = e;
  }
  StdoutLock().leave();
  return result;
}

DWORD CServiceSuccessResponse::writeAttributes() { return WriteU64("SequenceNumber", sequence_number_); }

DWORD CServiceShutdownResponse::writeAttributes() {
  return WriteU64("SequenceNumber", sequence_number_);
}

DWORD CServiceDebugReponse::writeAttributes() { return WriteU64("SequenceNumber", sequence_number_); }

DWORD CServiceDebugReponse::writeContent() {
  // Narrow text wins if both are set. Trailing white space is cut, so text of nothing but blanks
  // gives an empty element, as does having neither text.
  if (narrow_) {
    std::size_t n = std::strlen(narrow_);
    while (n && isTrailingSpace(static_cast<unsigned char>(narrow_[n - 1]))) --n;
    return AppendEscaped(narrow_, n);
  }
  if (wide_) {
    std::size_t n = platform::wcslen16(wide_);
    while (n && isTrailingSpace(wide_[n - 1])) --n;
    return AppendEscapedWide(wide_, n);
  }
  return 0;
}

DWORD CServiceHRESULTResponse::writeAttributes() {
  DWORD e = WriteU64("SequenceNumber", sequence_number_);
  if (!e) e = WriteI32("HRESULT", hr_);
  return e;
}

DWORD CServiceVolumeResponse::writeAttributes() {
  const KELFS_VOLUME_INFO& v = volume_->Info;
  DWORD e = WriteU64("SequenceNumber", sequence_number_);
  const struct {
    const char* name;
    std::uint32_t value;
  } numbers[] = {
      {"VolumeInitializationId", v.VolumeInitializationId},
      {"VolumeInitializationCount", v.VolumeInitializationCount},
      {"VolumeType", v.VolumeType},
      {"ParityRatio", v.ParityRatio},
      {"ObjectCount", v.ObjectCount},
      {"FileCount", v.FileCount},
      {"DirectoryCount", v.DirectoryCount},
      {"MaxObjectCount", v.MaxObjectCount},
      {"BlockSize", v.BlockSize},
      {"IOSize", v.IOSize},
      {"TotalBlocks", v.TotalBlocks},
      {"FreeBlocks", v.FreeBlocks},
      {"AvailableBlocks", v.AvailableBlocks},
      {"UsedBlocks", v.UsedBlocks},
      {"FilesFree", v.FilesFree},
      {"Dirty", v.Dirty},
      {"CurrentTrackId", v.CurrentTrackId},
      {"MaximumTrackId", v.MaximumTrackId},
      {"PartitionStart", v.PartitionStart},
      {"NextWritableBlock", v.NextWritableBlock},
      {"NumberOfBlocksPerTrack", v.NumberOfBlocksPerTrack},
      {"LastFileIndex", v.LastFileIndex},
      {"WriteProtectReason", v.WriteProtectReason},
  };
  // The rows go out in table order, and after the first failure the remaining ones are skipped.
  for (const auto& n : numbers)
    if (!e) e = WriteU32(n.name, n.value);
  const struct {
    const char* name;
    const KELFS_TIME& t;
  } times[] = {{"CreationTime", v.CreationTime},
               {"ModificationTime", v.ModificationTime},
               {"AccessTime", v.AccessTime},
               {"BackupTime", v.BackupTime}};
  for (const auto& t : times)
    if (!e) e = WriteTime(t.name, static_cast<std::uint64_t>(t.t.Seconds), t.t.Nanoseconds);
  if (!e) {
    char guid[33];
    // Each call writes two digits and a NUL, which the next call overwrites; the last NUL lands at
    // index 32, hence the 33 bytes.
    for (int i = 0; i < 16; ++i) std::snprintf(guid + 2 * i, 3, "%2.2X", v.MediumGUID[i]);
    e = WriteAttribute("MediumGUID", guid, 32);
  }
  // The length is bounded by the array, since a name that fills it completely has no NUL.
  if (!e) e = WriteName("VolumeName", v.VolumeName, strnlen(v.VolumeName, sizeof v.VolumeName));
  if (!e) {
    const std::size_t id_len = strnlen(volume_->QuorvelVolumeID, sizeof volume_->QuorvelVolumeID);
    if (id_len) {
      e = WriteU32("QuorvelReplica", volume_->QuorvelReplica);
      if (!e) e = WriteAttribute("QuorvelVolumeID", volume_->QuorvelVolumeID, id_len);
    } else {
      // With an empty volume ID the stored replica is ignored: 4294967295 is written in its place
      // and the QuorvelVolumeID attribute is left out.
      e = WriteU32("QuorvelReplica", 4294967295u);
    }
  }
  return e;
}

DWORD CServiceSyncResponse::writeAttributes() {
  DWORD e = WriteU64("SequenceNumber", sequence_number_);
  if (!e) e = WriteU32("Dirty", sync_->Dirty);
  if (!e) e = WriteU64("BlockNumber", sync_->BlockNumber);
  if (!e) e = WriteU64("NextWritableBlock", sync_->NextWritableBlock);
  return e;
}

DWORD CServiceFragmentResponse::writeAttributes() {
  const KelFragmentRecord& f = *fragment_;
  DWORD e = WriteU64("SequenceNumber", sequence_number_);
  if (!e) e = WriteU64("FragmentFileSize", f.FragmentFileSize);
  if (!e) e = WriteU64("BlockNumber", f.BlockNumber);
  if (!e) e = WriteTime("ModificationTime", f.ModificationTime.Seconds, f.ModificationTime.Fraction);
  if (!e) e = WriteU32("IOSize", f.IOSize);
  if (!e) e = WriteU32("BytesTransferred", f.BytesTransferred);
  // Only the address is sent, not the bytes it points to.
  if (!e) e = WritePointer("Buffer", f.Buffer);
  if (!e) e = WriteU32("isPackedWrite", f.isPackedWrite);
  return e;
}

DWORD CServiceRollbackInfoResponse::writeAttributes() {
  DWORD e = WriteU64("SequenceNumber", sequence_number_);
  if (!e) e = WriteU32("SlotNumber", point_->SlotNumber);
  if (!e) e = WriteU32("MetaDataFE_LSN", point_->MetaDataFE_LSN);
  if (!e) e = WriteU32("FsdLsn", point_->FsdLsn);
  return e;
}

DWORD CServiceSpaceEntriesResponse::writeAttributes() {
  DWORD e = WriteU64("SequenceNumber", sequence_number_);
  if (!e) e = WriteU32("SpaceEntries.Count", entries_->Count);
  // The Count attribute carries the full number while the entries are capped: a Count of 10 with
  // max_entries_ of 4 writes 10 but only entries 0 to 3. A reader must not expect Count entries to
  // follow.
  const std::uint32_t shown = entries_->Count < max_entries_ ? entries_->Count : max_entries_;
  for (std::uint32_t i = 0; i < shown && !e; ++i) {
    char name[64];
    // Even a ten-digit index keeps both names under 40 characters.
    std::snprintf(name, sizeof name, "SpaceEntries.%u.BlockNumber", i);
    e = WriteU64(name, entries_->Entries[i].BlockNumber);
    std::snprintf(name, sizeof name, "SpaceEntries.%u.NumberOfBlocks", i);
    if (!e) e = WriteU32(name, entries_->Entries[i].NumberOfBlocks);
  }
  return e;
}

DWORD CServiceObjectResponse::writeAttributes() {
  const KELFS_OBJECT_INFO& o = *object_;
  DWORD e = WriteName("ObjectName", o.ObjectName, strnlen(o.ObjectName, sizeof o.ObjectName));
  if (!e) e = WriteU32("Flags", o.Flags);
  if (!e) e = WriteU32("ObjectID", o.ObjectID);
  if (!e) e = WriteU32("Mode", o.Mode);
  if (!e) e = WriteU32("Links", o.Links);
  if (!e) e = WriteU64("Size", o.Size);
  if (!e) e = WriteI32("Type", o.Type);
  if (!e) e = WriteTime("CreationTime", static_cast<std::uint64_t>(o.CreationTime.Seconds),
                        o.CreationTime.Nanoseconds);
  if (!e) e = WriteTime("ModificationTime", static_cast<std::uint64_t>(o.ModificationTime.Seconds),
                        o.ModificationTime.Nanoseconds);
  if (!e) e = WriteTime("AccessTime", static_cast<std::uint64_t>(o.AccessTime.Seconds),
                        o.AccessTime.Nanoseconds);
  if (!e) e = WriteU32("IOSize", o.IOSize);
  // The qualified call runs the base version, which adds the sequence number and the space
  // entries; unqualified, the method would call itself.
  if (!e) e = CServiceSpaceEntriesResponse::writeAttributes();
  return e;
}

// The version numbers come first, then the object's attributes, which in turn end with the space
// entries. SequenceNumber therefore stands in the middle of the element here, not at its start.
DWORD CServiceDirentResponse::writeAttributes() {
  DWORD e = WriteU32("Fragment", versions_->Fragment);
  if (!e) e = WriteU32("Generation", versions_->Generation);
  if (!e) e = WriteU32("Version", versions_->Version);
  if (!e) e = CServiceObjectResponse::writeAttributes();
  return e;
}

}  // namespace kel
