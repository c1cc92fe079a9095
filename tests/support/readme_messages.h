// The README's Messages section read from the README itself: the rows of
// its tables of "Error" and "Warning" messages, and whether an engine's
// line is one of them. Shared by the end-to-end tests and the outage sweep's judge.
#pragma once

#include "kel/row_pattern.h"

#include <cctype>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace readme_messages {

// A row of a table: its kind ("Error" or "Warning"), the text as the
// README writes it, the text as a pattern (`*` any run of characters, the
// whole text matched), the answer it goes with, the source that makes it,
// and when it is said.
struct Row {
  std::string kind, text, pattern, answer, made_in, when;
};

// '*' in `pattern` matches any run of characters; the whole text is matched.
inline bool matches(const char* pattern, const char* text) { return kel::MatchesPattern(pattern, text); }

// The README's way of writing what varies in a text, read as the engine
// reads its own table.
inline std::string pattern_of(const std::string& text) { return kel::RowPattern(text); }

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  return std::string{std::istreambuf_iterator<char>(in), {}};
}

// The Messages section of a README's text, up to the next heading of its level.
inline std::string section(const std::string& readme) {
  const std::size_t from = readme.find("\n### Messages\n");
  if (from == std::string::npos) return "";
  return readme.substr(from, readme.find("\n### ", from + 1) - from);
}

// The rows of the Messages section's tables: "| `text` | answer |
// `made in` | when |", under a head row naming the kind.
inline std::vector<Row> rows(const std::string& readme) {
  std::vector<Row> out;
  std::istringstream in(section(readme));
  std::string kind;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| \"", 0) == 0) kind = line.substr(3, line.find('"', 3) - 3);
    if (line.rfind("| `", 0) != 0 || line.size() < 4 || line.compare(line.size() - 2, 2, " |") != 0) continue;
    const std::size_t close = line.find("` | ", 3);
    if (close == std::string::npos) continue;
    Row r;
    r.kind = kind;
    r.text = line.substr(3, close - 3);
    r.pattern = pattern_of(r.text);
    const std::string rest = line.substr(close + 4, line.size() - 2 - close - 4);
    const std::size_t a = rest.find(" | `");
    const std::size_t m = a == std::string::npos ? a : rest.find("` | ", a + 4);
    if (m == std::string::npos) continue;
    r.answer = rest.substr(0, a);
    r.made_in = rest.substr(a + 4, m - a - 4);
    r.when = rest.substr(m + 4);
    out.push_back(r);
  }
  return out;
}

// An engine log line "[KSIM1] DRV_{ERR_} TID[..] ****[function:line] text":
// its source and text. A line of the interface library's own has neither
// header nor source.
struct Said {
  std::string source, text;
};
inline Said said_of(const std::string& line) {
  std::string text = line;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  const std::size_t tid = text.find("} TID[");
  const std::size_t open = tid == std::string::npos ? tid : text.find("] ", tid);
  if (open == std::string::npos || open + 7 > text.size() || text[open + 6] != '[') return {"", text};
  // The source ends at ":<line>] ", the function's signature holding no such run.
  for (std::size_t at = open + 7; (at = text.find("] ", at)) != std::string::npos; ++at) {
    std::size_t digits = at;
    while (digits > open + 7 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    if (digits < at && text[digits - 1] == ':') return {text.substr(open + 7, digits - 1 - open - 7), text.substr(at + 2)};
  }
  return {"", text};
}

// The row of `kind` an engine's line is, or null: its text matches the
// row's pattern.
template <class R>
const R* listed_row(const std::vector<R>& all, const Said& s, const std::string& kind = "Error") {
  for (const R& r : all)
    if (r.kind == kind && matches(r.pattern.c_str(), s.text.c_str())) return &r;
  return nullptr;
}

}  // namespace readme_messages
