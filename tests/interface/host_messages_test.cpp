// The host's messages: the README's Messages tables are the code's table,
// row for row; a log line reaches the host as "Error" only when it is a
// row; a failed request that said none says the row of a failure whose
// cause went to the trace.
#include "kel/debug.h"
#include "kel/host_messages.h"
#include "kel/response.h"
#include "support/readme_messages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads and parses the README anew on each call. KEL_SOURCE_DIR has to be a string, the root of
// the source tree, so the test does not depend on the folder it is started from.
std::vector<readme_messages::Row> readme_rows() {
  return readme_messages::rows(readme_messages::file_text(std::string(KEL_SOURCE_DIR) + "/README.md"));
}

TEST(HostMessages, TheReadmesTablesAreTheCodesTableRowForRow) {
  const std::vector<readme_messages::Row> readme = readme_rows();
  const auto code = kel::HostMessages();
  // A floor on the row count tells a README whose tables were not found apart from one that merely
  // disagrees with the code.
  ASSERT_GE(readme.size(), 20u) << "the README's Messages section has no tables";
  // Both size checks are ASSERTs because the loop below indexes the README's rows by the code's
  // count; with fewer README rows it would read past the end.
  ASSERT_EQ(readme.size(), code.size()) << "the README and the code list other rows";
  for (std::size_t i = 0; i < code.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1) + ": " + code[i].text);
    EXPECT_EQ(readme[i].kind, code[i].kind);
    EXPECT_EQ(readme[i].text, code[i].text);
    EXPECT_EQ(readme[i].answer, code[i].answer);
    EXPECT_EQ(readme[i].made_in, code[i].made_in);
    EXPECT_EQ(readme[i].when, code[i].when);
  }
}

// Each row's source is a file of the project.
TEST(HostMessages, EveryRowNamesASourceThatIsThere) {
  for (const kel::HostMessage& m : kel::HostMessages()) {
    const std::string path = std::string(KEL_SOURCE_DIR) + "/" + m.made_in;
    // An empty text counts as a file that is not there, so a row that names an empty file would
    // fail as well.
    EXPECT_FALSE(readme_messages::file_text(path).empty()) << m.made_in << " of `" << m.text << "`";
  }
}

TEST(HostMessages, ALineIsARowByItsTextAfterItsHeader) {
  // The trace lines show that what follows the "****[function:line] " header is what gets
  // compared. "Archived file lost, archive it again" without its colon and path is no row, so the
  // fixed start of a row does not suffice.
  const struct {
    const char* line;
    const char* row_head;  // nullptr: no row
  } cases[] = {
      {"SCSI transfer: no host service on pipe \\\\.\\pipe\\QuorvelAPIPipe (opcode 28, error 2)",
       "SCSI transfer: no host service"},
      {"SCSI transfer: the host service answered opcode 35 with error 1117\n", "SCSI transfer: the host service"},
      {"Archived file lost, archive it again: /s/f1.bin", "Archived file lost"},
      {"[KSIM1] FS__{ERR_} TID[00000001] ****[int vn_enter(vnode*):12] the file or folder was removed or let go "
       "before the request reached it: not found",
       "the file or folder was removed"},
      {"[KSIM1] KELC{ERR_} TID[1] ****[interface/src/handler_sync.cpp:87] KelInterface_Error=2", nullptr},
      {"[KSIM1] DRV_{ERR_} TID[0000002a] ****[int storage_scsi::scsi_ioctl(int, int, unsigned char*, int):143] "
       "!!NOTICE!! SCSI:CHECK_CONDITION OPC=8C : SK/ASC/ASCQ=05/24/00",
       nullptr},
      {"[KSIM1] FS__{ERR_} TID[1] ****[int f(int):7] metadata efe is invalid. Partition=1 Status=9", nullptr},
      {"Archived file lost, archive it again", nullptr},
      {"The volume could not go on to the next disc.", nullptr},
  };
  for (const auto& c : cases) {
    const kel::HostMessage* m = kel::HostMessageOf("Error", c.line);
    if (!c.row_head) {
      EXPECT_EQ(m, nullptr) << c.line << " is taken for `" << (m ? m->text : "") << "`";
    } else {
      // ASSERT, since the next line reads through the pointer. A failure here ends the test and
      // leaves the later cases untried.
      ASSERT_NE(m, nullptr) << c.line;
      // rfind with position 0 can match at the very start and nowhere else, so this is a prefix
      // test: row_head needs to hold just enough of the row's text to tell it from the others.
      EXPECT_EQ(std::string(m->text).rfind(c.row_head, 0), 0u) << c.line << " is taken for `" << m->text << "`";
    }
  }
}

TEST(HostMessages, TheFailureUntoldIsARowAndNamesItsCodeAndCause) {
  const char* const kCause = "the drive failed opcode 2A at block 4544 with sense 3/0C/00, a medium error";
  // The codes have their top bit set and do not fit a signed literal, hence the casts. Printed
  // through unsigned below, the first one gives "0x80070002".
  for (const std::int32_t hr : {static_cast<std::int32_t>(0x80070002u), static_cast<std::int32_t>(0x800700CEu),
                                static_cast<std::int32_t>(0x8000FFFFu)}) {
    for (const std::string& cause : {std::string(), std::string(kCause)}) {
      const std::string text = kel::FailureUntold(hr, cause);
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      EXPECT_NE(text.find(code), std::string::npos) << text;
      // Checks both directions: a given cause has to be in the text, and with an empty cause the
      // text must not mention one.
      EXPECT_EQ(text.find(kCause) != std::string::npos, !cause.empty()) << text;
      // The text must also be a row of the table, with or without a cause, or it would not reach
      // the host as "Error".
      EXPECT_NE(kel::HostMessageOf("Error", text), nullptr) << text;
    }
  }
}

}  // namespace
