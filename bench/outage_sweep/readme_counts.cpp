// The README's counts of files of 4 MiB ("Room on a disc"), read from the
// README itself: the table of two discs by the host's Syncs, the small
// cartridge's table (one disc, no Sync until the end), and the files the
// first of two discs takes (E1h).
#include "coordinator.h"

#include <fstream>
#include <cctype>
#include <sstream>

namespace sweep {

namespace {

std::string trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(' ');
  const std::size_t b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The cells of a table line ("| a | b |" -> a, b); empty for other lines.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  if (line.rfind("|", 0) != 0) return out;
  std::istringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  return out;
}

// The column of the configuration's medium and packing ("E1h, packed
// writing", "E2h, without"), or 0.
std::size_t column_of(const std::vector<std::string>& header, const Config& c) {
  const std::string want = std::string(name_of(c.medium)) + (c.packed ? "h, packed writing" : "h, without");
  for (std::size_t i = 1; i < header.size(); ++i)
    if (header[i] == want) return i;
  return 0;
}

// The number at the start of the cell of row `row` and the configuration's
// column in the table whose header's first cell is `head`.
std::optional<int> table_cell(const std::vector<std::string>& lines, const std::string& head, const std::string& row,
                              const Config& c) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> header = cells(lines[i]);
    if (header.empty() || header[0] != head) continue;
    const std::size_t col = column_of(header, c);
    for (std::size_t j = i + 1; col && j < lines.size(); ++j) {
      const std::vector<std::string> r = cells(lines[j]);
      if (r.empty()) break;
      if (r[0] == row && col < r.size() && !r[col].empty() && std::isdigit(static_cast<unsigned char>(r[col][0])))
        return std::atoi(r[col].c_str());
    }
  }
  return std::nullopt;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

std::string read_readme(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of 4 MiB the README says the configuration's fill reaches:
// two discs of E1h or E2h by the host's Syncs; one disc with no Sync
// until the end.
std::optional<int> readme_fill(const std::string& readme, const Config& c) {
  if (c.medium == Medium::F2) return std::nullopt;
  const std::vector<std::string> lines = lines_of(readme);
  if (c.slots == 2) {
    const std::string row = c.sync_every == 0 ? "none" : "after every " + std::to_string(c.sync_every) + " files";
    return table_cell(lines, "Syncs, files of 4 MiB on two discs", row, c);
  }
  if (c.sync_every != 0) return std::nullopt;
  return table_cell(lines, "", "files of 4 MiB", c);
}

// The files of 4 MiB the README says the first of two E1h discs takes:
// with packed writing and no Sync until the end ("no Sync between them 23
// fit: 16 on the first disc"), and without packed writing, Syncs or not
// ("Without packed writing 17 fit: 11 on the first disc").
std::optional<int> readme_first_disc(const std::string& readme, const Config& c) {
  if (c.medium != Medium::E1 || c.slots != 2 || (c.packed && c.sync_every != 0)) return std::nullopt;
  std::string flat;
  for (char ch : readme)
    if (!std::isspace(static_cast<unsigned char>(ch)) || (!flat.empty() && flat.back() != ' '))
      flat += std::isspace(static_cast<unsigned char>(ch)) ? ' ' : ch;
  const std::string lead = c.packed ? "no Sync between them " : "Without packed writing ";
  for (std::size_t at = flat.find(lead); at != std::string::npos; at = flat.find(lead, at + 1)) {
    std::istringstream in(flat.substr(at + lead.size(), 64));
    int all = 0, first = 0;
    std::string fit, on, the, disc_words;
    if (in >> all >> fit && fit == "fit:" && in >> first >> on >> the && on == "on" && the == "the" &&
        std::getline(in, disc_words) && disc_words.rfind(" first disc", 0) == 0)
      return first;
  }
  return std::nullopt;
}

}  // namespace sweep
