// The request lines that end KelDriver: each says why on standard error in
// one line, ends the engine with the exit status the README's table "How
// the engine ends" gives for it, and gives the host no Error; the table is
// read from the README and each of its rows is met by a line here.
#include "scenario_support.h"
#include "support/readme_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace e2e {
namespace {

const char kTableHeader[] = "| What ends the engine | Exit status | Standard error |";

// A README row: its status and its text as a pattern (`N` a number, `NAME`
// a word, `...` any text).
struct EndingRow {
  std::string what;
  int status = -1;
  std::string pattern;
};

std::vector<EndingRow> readme_endings() {
  std::vector<EndingRow> rows;
  for (const auto& cells : readme_table(kTableHeader)) {
    EXPECT_EQ(cells.size(), 3u) << "a row of the README's table of ends has other than three cells";
    if (cells.size() != 3) continue;
    const std::string& said = cells[2];
    EXPECT_TRUE(said.size() > 2 && said.front() == '`' && said.back() == '`') << said;
    rows.push_back({cells[0], std::stoi(cells[1]), readme_messages::pattern_of(said.substr(1, said.size() - 2))});
  }
  return rows;
}

std::string root(const std::string& opcode, const std::string& attributes, const std::string& inside = "") {
  const std::string head = "<ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"" + opcode + "\"" +
                           (attributes.empty() ? "" : " " + attributes);
  return inside.empty() ? head + "/>" : head + ">" + inside + "</ArchiveFileSystemOperation>";
}

const std::string kFile = "<File Name=\"a\" Fragment=\"0\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\"/>";
const std::string kDelete = "Name=\"/a\" Version=\"1\" KernelInterface=\"0\" BlockNumber=\"0\"";

// One line and what the engine must say of it: the status, and words of
// the line that the reason names (the attribute, the opcode, the value).
struct Ending {
  const char* what;
  std::string line;  // sent as the first line; "(end)": the input is closed with no line
  int status;
  std::string names;
};

std::vector<Ending> endings() {
  return {
      {"the end of the input", "(end)", 99, "after 0 request lines"},
      {"an empty line", "", 99, "holds no element"},
      {"blanks", "   ", 99, "holds no element"},
      {"no end tag", "<ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"Check\">", 99,
       "before its element is closed"},
      {"CDATA outside the element", "<![CDATA[x]]>", 98, "a syntax error"},
      {"a value without quotes", "<ArchiveFileSystemOperation SequenceNumber=1 Opcode=\"Check\"/>", 100,
       "where none may stand"},
      {"a line ending inside a tag", "<ArchiveFileSystemOperation SequenceNumber=\"1\"", 101, "inside a tag"},
      {"a cut UTF-8 sequence", root("Check", "") + "\xC3", 102, "inside a character"},
      {"an end tag that does not match", "<ArchiveFileSystemOperation SequenceNumber=\"1\" Opcode=\"Check\"></Foo>",
       103, "does not match"},
      {"an attribute twice", "<ArchiveFileSystemOperation SequenceNumber=\"1\" SequenceNumber=\"1\" Opcode=\"Check\"/>",
       104, "given twice"},
      {"a second element", root("Check", "") + "<x/>", 105, "more follows"},
      {"an undefined entity", root("Check&foo;", ""), 107, "does not define"},
      {"a reference to 0 in the XML", root("Check&#0;", ""), 110, "cannot carry"},
      {"an unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?>" + root("Check", ""), 114,
       "encoding the reader does not know"},
      {"a document type", "<!DOCTYPE a>" + root("Check", ""), 240, "document type declaration"},
      {"an XML declaration after a blank", " <?xml version=\"1.0\"?>" + root("Check", ""), 255, "another kind"},
      {"an unknown element", "<Foo/>", 185, "the element \"Foo\" is no element"},
      {"a File alone", kFile, 185, "the element \"File\" stands where"},
      {"a second File", root("Verify", "", kFile + kFile), 185, "the element \"File\" stands where"},
      {"a request in a request", root("Check", "", root("Check", "")), 185,
       "the element \"ArchiveFileSystemOperation\" stands where"},
      {"a File in GetVolumeInfo", root("GetVolumeInfo", "", kFile), 185, "GetVolumeInfo takes no File"},
      {"an unknown opcode", root("Frobnicate", ""), 185, "the opcode \"Frobnicate\" is none"},
      {"an opcode in another case", root("check", ""), 185, "the opcode \"check\" is none"},
      {"no SequenceNumber", "<ArchiveFileSystemOperation Opcode=\"Check\"/>", 144,
       "the attribute SequenceNumber of the request is missing"},
      {"no Opcode", "<ArchiveFileSystemOperation SequenceNumber=\"1\"/>", 144,
       "the attribute Opcode of the request is missing"},
      {"no Generation", root("Delete", kDelete), 144, "the attribute Generation of Delete is missing"},
      {"no Name in a File", root("Verify", "", "<File Fragment=\"0\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\"/>"),
       144, "the attribute Name of the File of Verify is missing"},
      {"a number with a letter", root("Delete", "Generation=\"x1\" " + kDelete), 5,
       "the attribute Generation of Delete is not a decimal number: \"x1\""},
      {"a number with a blank", "<ArchiveFileSystemOperation SequenceNumber=\" 1\" Opcode=\"GetVolumeInfo\"/>", 5,
       "the attribute SequenceNumber of the request is not a decimal number: \" 1\""},
      {"a number above 32 bits", root("Delete", "Generation=\"4294967296\" " + kDelete), 10,
       "the attribute Generation of Delete is out of range: \"4294967296\""},
      {"a number of 100 digits", root("Delete", "Generation=\"" + std::string(100, '9') + "\" " + kDelete), 10,
       "is out of range: \"" + std::string(40, '9') + "...\""},
      {"a negative TrackProgress too small",
       root("Restore", "BlockNumber=\"0\" FragmentOffset=\"0\" Length=\"0\" TrackProgress=\"-2147483649\"", kFile), 10,
       "the attribute TrackProgress of Restore is out of range: \"-2147483649\""},
      {"a name with a reference to 0", root("ReadDirectory", "Name=\"/a&amp;#0;\""), 123,
       "the attribute Name of ReadDirectory holds a character reference"},
      {"a name with an unpaired surrogate", root("ReadDirectory", "Name=\"/a&amp;#55296;\""), 123,
       "the attribute Name of ReadDirectory holds a character reference"},
      {"a blank in GetVolumeInfo", root("GetVolumeInfo", "", " "), 79, "GetVolumeInfo carries text"},
      {"WriteStream", root("WriteStream", ""), 79, "the opcode WriteStream is not served"},
      {"SetSecurity", root("SetSecurity", ""), 79, "the opcode SetSecurity is not served"},
      {"a stray ReadCallback", root("ReadCallback", ""), 79, "ReadCallback came with no fragment exchange"},
      {"a stray FailureCallback", root("FailureCallback", "ErrorCode=\"5\""), 79,
       "FailureCallback came with no fragment exchange"},
  };
}

class EndingLines : public Scenario {
 protected:
  void SetUp() override { make_sim(0xE2, "QMR-T300A", 1, 0x88000); }

  // A started engine that checked the volume, an Archive of "/x.bin"
  // (request 2) sent and its first KelFragment read.
  void start_an_archive() {
    start();
    ask_one("Check", "KelVolume");
    kelsim::ArchiveRequest r;
    r.name = "/x.bin";
    r.generation = r.version = 1;
    kelsim::EngineElement e;
    ASSERT_TRUE(engine_->send(kelsim::archive_line(2, r)));
    ASSERT_TRUE(engine_->next(&e) && e.name == "KelFragment") << engine_->describe();
  }

  // The Archive (request 2) ended by the line sent in place of its
  // callback: it answers 0x80070057 with listed Errors, the GetVolumeInfo
  // queued before the line (request 3) is answered, then the engine ends
  // with `status` and `line` on standard error; a new engine finds nothing
  // of the file.
  void expect_request_then_engine_ended(int status, const std::string& line) {
    kelsim::EngineElement e;
    ASSERT_TRUE(engine_->next(&e)) << engine_->describe();
    EXPECT_EQ(e.raw, "<HRESULT SequenceNumber=\"2\" HRESULT=\"-2147024809\"></HRESULT>");
    ASSERT_TRUE(engine_->next(&e)) << engine_->describe();
    EXPECT_EQ(e.name, "KelVolume");
    EXPECT_EQ(e.attribute("SequenceNumber"), "3");
    EXPECT_EQ(engine_->wait_exit(), status);
    EXPECT_EQ(engine_->standard_error(), line);
    sequence_ = 3;
    expect_errors_listed(2);
    start_checked(true);
    EXPECT_EQ(listing("/"), std::set<std::string>{});
    unmount();
  }

  // The engine's standard error, which must be one line, and its exit
  // status; the host read no Error and no Shutdown.
  std::string one_line_and_no_error(int* status) {
    *status = engine_->wait_exit();
    const std::string err = engine_->standard_error();
    EXPECT_TRUE(!err.empty() && err.find('\n') == err.size() - 1) << "not one line on standard error:\n" << err;
    for (const auto& e : engine_->elements()) {
      EXPECT_NE(e.name, "Error") << e.raw;
      EXPECT_NE(e.name, "Shutdown") << e.raw;
    }
    return err.empty() ? err : err.substr(0, err.size() - 1);
  }
};

// Every line of the table says why in one line that reads as the README's
// row of its status; every row of the README is met by a line.
TEST_F(EndingLines, EachLineSaysWhyOnStandardErrorAndEndsWithTheReadmesStatus) {
  const std::vector<EndingRow> rows = readme_endings();
  ASSERT_GE(rows.size(), 20u) << "no README table \"" << kTableHeader << "\"";
  std::vector<bool> met(rows.size(), false);
  for (const Ending& c : endings()) {
    SCOPED_TRACE(c.what);
    start();
    const bool closed = c.line == "(end)";
    if (!closed) {
      ASSERT_TRUE(engine_->send(c.line));
    }
    int status = -1;
    const std::string said = one_line_and_no_error(&status);
    EXPECT_EQ(status, c.status) << said;
    EXPECT_NE(said.find(c.names), std::string::npos) << said;
    if (!closed) {
      EXPECT_EQ(said.rfind("KelDriver: request line 1 ends the engine", 0), 0u) << said;
    }
    std::vector<std::size_t> matching;
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (readme_messages::matches(rows[i].pattern.c_str(), said.c_str())) matching.push_back(i);
    EXPECT_EQ(matching.size(), 1u) << "README rows that read as: " << said;
    if (matching.size() == 1) {
      EXPECT_EQ(rows[matching[0]].status, status) << rows[matching[0]].what;
      met[matching[0]] = true;
    }
    engine_.reset();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(met[i]) << "no line met the README's row: " << rows[i].what;
}

// A line that does not parse in place of a callback ends the exchange's
// request with 0x80070057 and one listed Error; the request queued before
// it is answered; then the engine ends as the table says, the line counted
// among the lines of the input. Nothing of the file is on the volume.
TEST_F(EndingLines, ALineInPlaceOfACallbackEndsTheRequestThenTheEngine) {
  start_an_archive();
  ASSERT_TRUE(engine_->send(kelsim::request_line(3, "GetVolumeInfo")));
  ASSERT_TRUE(engine_->send(kelsim::request_line(2, "OpenFragmentFileCallback", {{"IOSize", "64k"}})));
  expect_request_then_engine_ended(5, "KelDriver: request line 4 ends the engine (exit status 5): the attribute IOSize "
                                      "of OpenFragmentFileCallback is not a decimal number: \"64k\"\n");
}

// A line of a request the engine does not serve, or a callback of another
// kind, sent in place of an Archive's WriteCallback ends the exchange's
// request with 0x80070057 at once (nothing waits for the callbacks); the
// request queued before it is answered; then the engine ends as the table
// says for that line. Nothing of the file is on the volume.
TEST_F(EndingLines, AnUnservedLineInPlaceOfAWriteCallbackEndsTheRequestThenTheEngine) {
  const struct {
    const char* opcode;
    Attributes attributes;
    const char* why;
  } rows[] = {
      {"WriteStream", {}, "the opcode WriteStream is not served"},
      {"SetSecurity", {}, "the opcode SetSecurity is not served"},
      {"ReadCallback", {}, "ReadCallback came with no fragment exchange waiting for it"},
      {"OpenFragmentFileCallback", {{"IOSize", "65536"}},
       "OpenFragmentFileCallback came with no fragment exchange waiting for it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.opcode);
    start_an_archive();
    kelsim::EngineElement e;
    ASSERT_TRUE(engine_->send(kelsim::request_line(2, "OpenFragmentFileCallback", {{"IOSize", "65536"}})));
    ASSERT_TRUE(engine_->next(&e) && e.name == "KelFragment") << engine_->describe();
    ASSERT_TRUE(engine_->send(kelsim::request_line(3, "GetVolumeInfo")));
    ASSERT_TRUE(engine_->send(kelsim::request_line(2, row.opcode, row.attributes)));
    expect_request_then_engine_ended(
        79, std::string("KelDriver: request line 5 ends the engine (exit status 79): ") + row.why + "\n");
    engine_.reset();
  }
}

}  // namespace
}  // namespace e2e
