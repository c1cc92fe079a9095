// The reasons a volume is write-protected: the README's table lists every
// code the engine can report, with the meaning the message of a refused
// change gives it.
#include "kel/write_protect.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ReadmeLines() {
  std::ifstream in(std::string(KEL_SOURCE_DIR) + "/README.md");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WriteProtectReasons, TheReadmeListsEveryCodeWithItsMeaning) {
  const std::vector<std::string> lines = ReadmeLines();
  ASSERT_FALSE(lines.empty()) << "README.md not read";
  std::vector<kel::WriteProtectReason> reasons(std::begin(kel::kWriteProtectReasons),
                                               std::end(kel::kWriteProtectReasons));
  reasons.push_back(kel::kOtherWriteProtectReason);
  for (const kel::WriteProtectReason& r : reasons) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(r.code));
    const std::string row = std::string("| ") + code + " | " + r.meaning;
    int found = 0;
    for (const std::string& line : lines) found += line.rfind(row, 0) == 0;
    EXPECT_EQ(found, 1) << row;
  }
}

}  // namespace
