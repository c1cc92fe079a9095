// The README's way of writing what varies in a message's text, read as a
// pattern: the engine's table of host messages and the tests that read the
// README's Messages section both match lines with it.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace kel {
namespace row_pattern_detail {

// The words that stand alone for what varies in a row's text.
inline bool stands_for_any(std::string_view word) {
  return word == "N" || word == "NN" || word == "PATH" || word == "DEVICE" || word == "FOLDER" || word == "NAME";
}

inline bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace row_pattern_detail

// A row's text as a pattern: '*' stands for any run of characters ("..."
// and the words N, NN, PATH, DEVICE, FOLDER and NAME standing alone), and a
// text that ends " ..." goes on, after a blank, with any text.
inline std::string RowPattern(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i) == " ...") {
      out += " *";
      break;
    }
    if (text.compare(i, 3, "...") == 0) {
      out += '*';
      i += 3;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && row_pattern_detail::word_char(text[end])) ++end;
    const bool alone = end > i && (i == 0 || !row_pattern_detail::word_char(text[i - 1]));
    if (alone && row_pattern_detail::stands_for_any(text.substr(i, end - i))) {
      out += '*';
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Whether the whole text matches a pattern RowPattern made: '*' takes any
// run (the last star taken is widened first, so no text costs more than its
// length squared).
inline bool MatchesPattern(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, from = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      from = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++from;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace kel
