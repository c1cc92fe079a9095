// How the demo prints names and text: a name on one line whatever it
// holds, every escape read one way, and names lined up by the columns a
// terminal gives them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace keldemo {

// printf into a string (at most 1023 bytes).
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte that
// starts none.
std::size_t utf8_sequence_length(unsigned char lead);

// Where a name stops being valid UTF-8 (a byte outside a whole sequence, an
// overlong form, a surrogate, a character above U+10FFFF); npos when it is
// valid throughout. The volume keeps names in Unicode: such a name would be
// stored under another (its bytes as U+FFFD), where names that differ here
// meet.
std::size_t not_utf8_at(const std::string& name);

// The text with what would break a line escaped: a control character as
// \n, \r, \t or \xHH (C1 controls as \uHHHH), a byte that is not UTF-8 as
// \xHH; with `backslash`, a backslash as \\ so that every escape reads one
// way.
std::string escaped(const std::string& text, bool backslash);

// A name or path as the demo prints it, one line whatever it holds: a
// control character as \n, \r, \t or \xHH (C1 controls as \uHHHH), a
// byte that is not UTF-8 as \xHH and a backslash as \\.
std::string printable_name(const std::string& name);

// The columns UTF-8 text takes on a terminal: a combining mark or a
// zero-width character none, an East Asian wide or full-width character or
// an emoji two, any other character (or a byte that is not UTF-8) one.
std::size_t display_columns(const std::string& utf8);
// The text followed by spaces up to `columns` display columns; as it is
// when it is that wide already. The listings line up by it.
std::string pad_to_columns(const std::string& utf8, std::size_t columns);

// The bytes of a file ("" when it cannot be read).
std::string read_file(const std::string& path);

// The last `n` lines of a text (its lines without their newlines).
std::vector<std::string> last_lines(const std::string& text, std::size_t n);

}  // namespace keldemo
