/*
 * Maps operation words to opcodes and back, turns request text into numbers and names, and words
 * failures for messages. The integer parsers share one digit scanner and differ in the limits they
 * pass to it. UnescapeName reverses the extra escaping that names receive on output, after the XML
 * reader has removed its own layer. Parsers and UnescapeName write to *out only on success, so a
 * failed call leaves the caller's value as it was.
 */
#include "kel/request.h"

#include "platform/codepage.h"
#include "platform/xml_sax.h"

#include <limits>

namespace kel {

namespace {
// The index is the opcode, so the order of the rows is the mapping itself: inserting a row in the
// middle renumbers the ones after it. Slot 0 is null because no word stands for opcode 0.
const char16_t* const kWords[] = {
    nullptr,
    u"Check",
    u"Recognise",
    u"Format",
    u"Archive",
    u"WriteStream",
    u"Restore",
    u"ReadStream",
    u"Verify",
    u"GetOperation",
    u"Rename",
    u"Delete",
    u"SetSecurity",
    u"CreateDirectory",
    u"RenameDirectory",
    u"DeleteDirectory",
    u"Sync",
    u"ReadDirectory",
    u"GetVolumeInfo",
    u"FailureCallback",
    u"OpenFragmentFileCallback",
    u"ReadCallback",
    u"WriteCallback",
    u"GetRollbackInfo",
    u"RollbackMount",
    u"UpdateArchiveInfo",
    u"UnmountVolume",
};
// Both lookups below use the literal bound 26; a new word must raise this count and those bounds
// together.
static_assert(sizeof(kWords) / sizeof(kWords[0]) == 27);

// Parses [sign]digits into a magnitude; *negative tells the sign.
HRESULT parseMagnitude(std::u16string_view text, bool allow_minus, std::uint64_t limit_pos,
                       std::uint64_t limit_neg, std::uint64_t* magnitude, bool* negative) {
  std::size_t i = 0;
  *negative = false;
  // At most one sign is taken; in "+-5" the second sign fails the digit test.
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    *negative = text[i] == u'-';
    ++i;
  }
  // Empty text and a lone sign are a type mismatch, not zero.
  if (i == text.size()) return kHrTypeMismatch;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < u'0' || c > u'9') return kHrTypeMismatch;
    const unsigned d = static_cast<unsigned>(c - u'0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a digit 5 still fits
    // and a 6 overflows. The scan goes on after an overflow so that a later non-digit is still
    // reported as a type mismatch.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
  }
  if (overflow) return kHrOverflow;
  if (*negative) {
    // Without allow_minus even "-0" is an overflow.
    if (!allow_minus) return kHrOverflow;
    if (v > limit_neg) return kHrOverflow;
  } else if (v > limit_pos) {
    return kHrOverflow;
  }
  *magnitude = v;
  return S_OK;
}

}  // namespace

const char16_t* OpcodeWord(std::uint32_t opcode) {
  return opcode >= 1 && opcode <= 26 ? kWords[opcode] : nullptr;
}

// The match is exact and case-sensitive; an unmatched word gives kOpNone.
std::uint32_t OpcodeFromWord(std::u16string_view word) {
  for (std::uint32_t op = 1; op <= 26; ++op)
    if (word == kWords[op]) return op;
  return kOpNone;
}

HRESULT ParseUInt32(std::u16string_view text, std::uint32_t* out) {
  std::uint64_t v = 0;
  bool neg = false;
  HRESULT hr = parseMagnitude(text, false, 0xFFFFFFFFu, 0, &v, &neg);
  if (SUCCEEDED(hr)) *out = static_cast<std::uint32_t>(v);
  return hr;
}

HRESULT ParseUInt64(std::u16string_view text, std::uint64_t* out) {
  std::uint64_t v = 0;
  bool neg = false;
  HRESULT hr = parseMagnitude(text, false, std::numeric_limits<std::uint64_t>::max(), 0, &v, &neg);
  if (SUCCEEDED(hr)) *out = v;
  return hr;
}

HRESULT ParseInt32(std::u16string_view text, std::int32_t* out) {
  std::uint64_t v = 0;
  bool neg = false;
  // The negative side reaches one further: "-2147483648" passes, "2147483648" overflows. The
  // negation is done in 64 bits because that magnitude does not fit an int32.
  HRESULT hr = parseMagnitude(text, true, 0x7FFFFFFFu, 0x80000000u, &v, &neg);
  if (SUCCEEDED(hr))
    *out = neg ? static_cast<std::int32_t>(-static_cast<std::int64_t>(v)) : static_cast<std::int32_t>(v);
  return hr;
}

// Undoes one level in a single pass: "&amp;#5;" becomes the text "&#5;", not the character 5.
HRESULT UnescapeName(std::u16string_view text, std::u16string* out) {
  std::u16string result;
  result.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != u'&') {
      result += text[i++];
      continue;
    }
    std::size_t end = text.find(u';', i);
    // With no ';' left the candidate runs to the end of the text, fails both tests, and its '&' is
    // kept literally.
    const std::size_t stop = end == std::u16string_view::npos ? text.size() : end + 1;
    const std::u16string_view entity = text.substr(i, stop - i);
    if (entity == u"&amp;") {
      result += u'&';
      i = stop;
      continue;
    }
    // "&#" digits ";"
    bool numeric = entity.size() >= 4 && entity[1] == u'#' && entity.back() == u';';
    std::uint32_t value = 0;
    bool too_large = false;
    for (std::size_t k = 2; numeric && k + 1 < entity.size(); ++k) {
      const char16_t c = entity[k];
      if (c < u'0' || c > u'9') {
        numeric = false;
        break;
      }
      value = value * 10 + static_cast<std::uint32_t>(c - u'0');
      // Clamping to 65536 leaves room for the next digit. Scanning continues because "&#99999x;"
      // is plain text, not an invalid name.
      if (value > 0xFFFF) too_large = true, value = 0xFFFF + 1;  // would wrap
    }
    if (numeric && too_large) return kHrInvalidName;
    if (!numeric) {
      // Not an entity we undo: keep its '&' and scan on after it.
      result += text[i++];
      continue;
    }
    // A NUL would cut the name short where it is handed on as text.
    if (value == 0) return kHrInvalidName;
    // The number is one UTF-16 unit, so a lone surrogate is accepted.
    result += static_cast<char16_t>(value);
    i = stop;
  }
  *out = std::move(result);
  return S_OK;
}

// An empty string means the code is not known here.
std::string ReaderFailureWords(HRESULT hr) {
  static const struct {
    HRESULT hr;
    const char* words;
  } kWords[] = {
      {platform::kSaxErrSyntax, "a syntax error"},
      {platform::kSaxErrInvalidToken, "a character or a token where none may stand"},
      {platform::kSaxErrUnclosedToken, "the line ends inside a tag or a token"},
      {platform::kSaxErrPartialChar, "the line ends inside a character"},
      {platform::kSaxErrTagMismatch, "an end tag does not match its start tag"},
      {platform::kSaxErrDuplicateAttr, "an attribute is given twice"},
      {platform::kSaxErrJunkAfterRoot, "more follows the request's element"},
      {platform::kSaxErrUndefinedEntity, "an entity XML does not define"},
      {platform::kSaxErrBadCharRef, "a reference to a character XML cannot carry"},
      {platform::kSaxErrUnknownEncoding, "an encoding the reader does not know"},
      {platform::kSaxErrDtdProhibited, "a document type declaration"},
      {platform::kSaxErrOther, "an error of another kind"},
  };
  if (hr == platform::kSaxErrNoElements) return "it holds no element";
  if (hr == platform::kSaxErrNoMemory) return "the XML reader could not get memory for it";
  if (hr == kHrOutOfMemory) return "the engine could not get memory for it";
  for (const auto& w : kWords)
    if (w.hr == hr) return std::string("it is not well-formed XML (") + w.words + ")";
  return "";
}

std::string QuotedValue(std::u16string_view text) {
  constexpr std::size_t kShown = 40;
  std::u16string shown(text.substr(0, kShown));
  for (char16_t& u : shown)
    if (u < 0x20 || u == 0x7F) u = u'?';
  // A pair of surrogates cut in two is shown as far as it goes whole.
  if (!shown.empty() && shown.back() >= 0xD800 && shown.back() <= 0xDBFF) shown.pop_back();
  // If conversion fails, each non-ASCII unit is shown as '?'.
  bool ok = true;
  std::string out = platform::utf16_to_utf8(shown, &ok);
  if (!ok) {
    out.clear();
    for (char16_t u : shown) out += u < 0x80 ? static_cast<char>(u) : '?';
  }
  return "\"" + out + (text.size() > kShown ? "...\"" : "\"");
}

std::uint64_t FileTimeToUnixTime(std::uint64_t file_time) {
  // Zero stays zero. Other times at or before the Unix epoch become 1, so they cannot be mistaken
  // for that zero.
  if (file_time == 0) return 0;
  const std::uint64_t seconds = file_time / 10000000ull;
  return seconds <= kFileTimeUnixEpochSeconds ? 1 : seconds - kFileTimeUnixEpochSeconds;
}

}  // namespace kel
