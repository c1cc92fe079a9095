// How the demo prints names and text (see demo_names.h).
#include "demo_names.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace keldemo {

// Turns arbitrary bytes into text that keeps to one line and lines up in columns. Two UTF-8 walks
// serve this: decode_at is strict and stands behind not_utf8_at and escaped, while display_columns
// checks just the lead and continuation bytes, so it counts an overlong form as one character.
// Both move on by a single byte after a bad one. The functions share no changing state and need no
// order of calls.
std::string format(const char* f, ...) {
  char b[1024];
  va_list a;
  va_start(a, f);
  std::vsnprintf(b, sizeof b, f, a);
  va_end(a);
  return b;
}

// Judges the lead byte alone: 0xC0 or 0xF5 still gets a length here, and decode_at refuses it
// later by the decoded value.
std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

namespace {

// The UTF-8 sequence at `at`: its length, with its character in *c; 0 for
// a byte that starts no whole sequence, an overlong form, a surrogate or a
// character above U+10FFFF.
std::size_t decode_at(const std::string& s, std::size_t at, char32_t* c) {
  const auto lead = static_cast<unsigned char>(s[at]);
  const std::size_t length = utf8_sequence_length(lead);
  if (length == 0 || at + length > s.size()) return 0;
  *c = length == 1 ? lead : lead & (0x7F >> length);
  // Each continuation byte adds six bits: E2 9C 93 starts as 0x2, becomes 0x9C, then 0x2713.
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    *c = *c << 6 | (next & 0x3F);
  }
  // Indexed by length, the least character that needs that many bytes: C0 80 decodes to 0, below
  // 0x80, and is refused as overlong.
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (*c < kLeast[length] || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return 0;
  return length;
}

// The columns of one character (see display_columns).
std::size_t columns_of(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kNone[] = {{0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
                                    {0x064B, 0x065F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F},
                                    {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}};
  static constexpr Range kTwo[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
                                   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
                                   {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                                   {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
  // Both ends of a range belong to it, and no range of one table meets one of the other.
  for (const Range& r : kNone)
    if (c >= r.first && c <= r.last) return 0;
  for (const Range& r : kTwo)
    if (c >= r.first && c <= r.last) return 2;
  return 1;
}

}  // namespace

std::size_t not_utf8_at(const std::string& name) {
  char32_t c = 0;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = decode_at(name, i, &c);
    // The offset is that of the sequence's first byte, even when a later byte breaks it.
    if (length == 0) return i;
    i += length;
  }
  return std::string::npos;
}

std::string escaped(const std::string& s, bool backslash) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    const std::size_t length = decode_at(s, i, &c);
    if (length == 0) {
      // Just this byte is escaped, so a readable character right after a broken lead byte is kept.
      out += format("\\x%02X", b);
      ++i;
      continue;
    }
    // Without the doubling, a name holding a backslash and an n would print like one holding a
    // newline.
    if (c == '\\' && backslash) out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += format("\\x%02X", static_cast<unsigned>(c));
    else if (c >= 0x80 && c <= 0x9F) out += format("\\u%04X", static_cast<unsigned>(c));
    else out.append(s, i, length);
    i += length;
  }
  return out;
}

std::string printable_name(const std::string& name) { return escaped(name, true); }

std::size_t display_columns(const std::string& utf8) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = utf8_sequence_length(lead);
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    // The length test comes first, so the loop can't read past the end of the text.
    bool whole = length != 0 && i + length <= utf8.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      whole = (next & 0xC0) == 0x80;
      c = c << 6 | (next & 0x3F);
    }
    if (!whole) {  // not UTF-8: the byte takes a column
      ++columns;
      ++i;
      continue;
    }
    columns += columns_of(c);
    i += length;
  }
  return columns;
}

std::string pad_to_columns(const std::string& utf8, std::size_t columns) {
  const std::size_t have = display_columns(utf8);
  // The early return also keeps the unsigned difference from wrapping around.
  return have >= columns ? utf8 : utf8 + std::string(columns - have, ' ');
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so an unreadable file and an empty one look
  // alike.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> last_lines(const std::string& text, std::size_t n) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further newline, find gives npos and the minimum is the text's end; "a\nb\n" and
    // "a\nb" both give two lines.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

}  // namespace keldemo
