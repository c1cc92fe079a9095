/*
 * Tests how a debug line is routed by its level: to a trace file, to the host as an element on the
 * response stream, to both or to neither. The Trace fixture points the stream at a temporary file
 * and the trace files at a directory of its own; tests send lines and then compare what elements()
 * and the trace files hold. The trace level, directory, size limit and context source are set
 * through free functions and outlast a test, so the fixture puts them back. The last test covers
 * the separate level for cache deletion.
 */
#include "support/threads.h"
#include "kel/debug.h"
#include "kel/host_messages.h"

#include "kel/response.h"
#include "kel/scsi.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A row of the host's messages: an error line of it reaches the host as "Error".
constexpr const char* kListed = "Archived file lost, archive it again: /a/b.bin";
// And one of its warnings.
constexpr const char* kListedWarning = "Unlink VDS";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Captures the debug elements and gives each test its own debug directory.
class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/keltraceXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
    kel::SetResponseStream(out_);
    kel::CloseTraceFile();
    kel::SetTraceFileLimit(kel::kTraceFileLimit);
    SetDebugFile(dir_.c_str(), 7);  // the directory is taken with a non-zero level only
    // The null keeps the directory just stored and the 0 turns file tracing off, so each test
    // starts without a trace file and picks its own level.
    SetDebugFile(nullptr, 0);
  }
  void TearDown() override {
    kel::CloseTraceFile();
    SetDebugFile("", 0);
    kel::SetTraceFileLimit(kel::kTraceFileLimit);
    kel::SetDriveCommandContextSource(nullptr);
    // The library lets go of the stream before it is closed below.
    kel::SetResponseStream(nullptr);
    std::fclose(out_);
    fs::remove_all(dir_);
  }

  // Elements written so far, each without its NUL; the stream is emptied.
  std::vector<std::string> elements() {
    // The stream was last written to; stdio asks for a flush or a reposition before it is read.
    std::fflush(out_);
    std::rewind(out_);
    std::string all;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) all.append(buf, n);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Cuts at each NUL: "ab", NUL, "c", NUL gives two elements and leaves start at 5, the full
    // size. Bytes after the last NUL would leave start short and fail the check below.
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == '\0') out.push_back(all.substr(start, i - start)), start = i + 1;
    EXPECT_EQ(start, all.size()) << "every element ends with a NUL";
    std::fclose(out_);
    // A new file empties the stream. The library must get the new pointer, as the old one is
    // closed.
    out_ = std::tmpfile();
    kel::SetResponseStream(out_);
    return out;
  }

  std::vector<fs::path> trace_files() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path());
    // Directory order is unspecified, so the names are sorted. The milliseconds are unpadded, so
    // _100 sorts before _42 and name order need not be time order.
    std::sort(files.begin(), files.end());
    return files;
  }
  // Gives the lines in the order they were sent only while the test has a single trace file.
  std::string all_trace_text() const {
    std::string s;
    for (const auto& f : trace_files()) s += read_file(f);
    return s;
  }

  std::string dir_;
  std::FILE* out_ = nullptr;
};

TEST(TraceName, PatternWithMillisecondsUnpaddedAndTheProcess) {
  // The third field is the day of the week, so 2 does not show in the name and the 8 behind it
  // gives 20261208.
  SYSTEMTIME st{2026, 12, 2, 8, 7, 5, 9, 42};
  EXPECT_EQ(kel::TraceFileName(st, 4321), "KELtrace_20261208_070509_42-4321.txt");
  st.wMilliseconds = 0;
  st.wHour = 23;
  EXPECT_EQ(kel::TraceFileName(st, 7), "KELtrace_20261208_230509_0-7.txt");
}

// A line goes to the file when its level is below the trace level: 6 passes at 7, but 7 needs 8.
// The host gets levels below 6 whatever the trace level is.
TEST_F(Trace, LevelMatrix) {
  struct Case {
    int trace_level;
    int level;
    bool to_file;
    const char* element;  // nullptr: nothing to the host
  } cases[] = {
      {0, 0, false, "Error"},   {0, 3, false, "Error"},   {0, 4, false, "Warning"},
      {0, 5, false, "Trace"},   {0, 6, false, nullptr},   {0, 7, false, nullptr},
      {3, 5, false, "Trace"},   {3, 2, true, "Error"},    {7, 6, true, nullptr},
      {7, 7, false, nullptr},   {8, 7, true, nullptr},    {7, 4, true, "Warning"},
      {2, -1, true, "Internal"}, {7, 5, true, "Trace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "trace level " << c.trace_level << ", line level " << c.level);
    // Closing and removing the files makes each case start with none, so the count below belongs
    // to that case alone.
    kel::CloseTraceFile();
    for (const auto& f : trace_files()) fs::remove(f);
    SetDebugFile(dir_.c_str(), static_cast<unsigned>(c.trace_level));
    // True when at least one of the two destinations takes the line.
    EXPECT_EQ(CheckLogLevel(c.level), c.to_file || c.level < 6);
    // Only a row of the matching kind keeps its element name; another text at these levels would
    // go out as "Trace".
    const std::string line = c.level == 4 ? kListedWarning : kListed;
    SendDebugStringA(c.level, line.c_str());
    const auto files = trace_files();
    if (c.to_file) {
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(read_file(files[0]), line + "\n");
    } else {
      EXPECT_TRUE(files.empty()) << "no trace file is created";
    }
    const auto els = elements();
    if (c.element) {
      ASSERT_EQ(els.size(), 1u);
      EXPECT_EQ(els[0], std::string("<") + c.element + " SequenceNumber=\"0\">" + line + "</" + c.element + ">");
    } else {
      EXPECT_TRUE(els.empty());
    }
  }
}

TEST_F(Trace, FileLiesInTheDebugDirectoryWithItsPattern) {
  SetDebugFile(dir_.c_str(), 7);
  EXPECT_TRUE(kel::TraceFilePath().empty()) << "opened on the first line only";
  SendDebugStringA(6, "first");
  const std::string path = kel::TraceFilePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir_));
  EXPECT_TRUE(std::regex_match(fs::path(path).filename().string(),
                               std::regex(R"(KELtrace_\d{8}_\d{6}_\d{1,3}-)" + std::to_string(::getpid()) +
                                          R"(\.txt)")))
      << path << ": the name carries this process's id";
  SendDebugStringA(6, "second");
  // The file is still open in the library here, so each line has to reach it as it is sent.
  EXPECT_EQ(read_file(path), "first\nsecond\n");
}

TEST_F(Trace, TrailingWhiteSpaceBecomesOneLineFeed) {
  SetDebugFile(dir_.c_str(), 7);
  // The four calls give "text", two empty lines (one from blanks only, one from null) and a line
  // whose leading and inner blanks are kept.
  SendDebugStringA(6, "text \t\r\n\v\f ");
  SendDebugStringA(6, " \r\n ");
  SendDebugStringA(6, nullptr);
  SendDebugStringA(6, "  inner  blanks stay");
  EXPECT_EQ(all_trace_text(), "text\n\n\n  inner  blanks stay\n");
}

TEST_F(Trace, WideLinesAreWrittenAsUtf8) {
  SetDebugFile(dir_.c_str(), 7);
  SendDebugStringW(6, u"caf\u00e9 \U0001F600  \r\n");
  // Level 5 goes to both places: the file keeps the characters as they are, while the element has
  // them escaped. The level 6 lines stay out of the stream, which leaves one element.
  SendDebugStringW(5, u"<wide> & \"more\"\n");
  SendDebugStringW(6, nullptr);
  EXPECT_EQ(all_trace_text(), "caf\xC3\xA9 \xF0\x9F\x98\x80\n<wide> & \"more\"\n\n");
  const auto els = elements();
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(els[0], "<Trace SequenceNumber=\"0\">&lt;wide&gt; &amp; &quot;more&quot;</Trace>");
}

TEST_F(Trace, ElementsCarryTheSequenceNumberOfTheRequest) {
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{4711, 3, 0}; });
  SendDebugStringA(1, kListed);
  // Without a source the next element falls back to sequence number 0.
  kel::SetDriveCommandContextSource(nullptr);
  SendDebugStringA(4, kListedWarning);
  const auto els = elements();
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[0], std::string("<Error SequenceNumber=\"4711\">") + kListed + "</Error>");
  EXPECT_EQ(els[1], std::string("<Warning SequenceNumber=\"0\">") + kListedWarning + "</Warning>");
}

// An error or warning line that is no row of the host's messages of its kind goes out
// as "Trace", its header's level NOTI; a row keeps its level.
TEST_F(Trace, ALineOutsideTheHostsTableGoesOutAsTrace) {
  const struct {
    int level;
    const char* line;
    const char* element;
    const char* sent;  // nullptr: the line as it is
  } cases[] = {
      {1, kListed, "Error", nullptr},
      {2, "[KSIM1] FS__{ERR_} TID[1] ****[int f(int):7] metadata efe is invalid. Partition=1 Status=9", "Trace",
       "[KSIM1] FS__{NOTI} TID[1] ****[int f(int):7] metadata efe is invalid. Partition=1 Status=9"},
      {3, "[KSIM1] KELC{ERR_} TID[1] ****[interface/src/handler_sync.cpp:87] KelInterface_Error=2", "Trace",
       "[KSIM1] KELC{NOTI} TID[1] ****[interface/src/handler_sync.cpp:87] KelInterface_Error=2"},
      {1, "a line of no header", "Trace", nullptr},
      {4, "[KSIM1] KELC{WARN} TID[1] ****[int f(int):7] Unlink VDS", "Warning", nullptr},
      {4, "[KSIM1] FS__{WARN} TID[1] ****[int f(int):7] Metadata file size is not identical.Main=1 Mirror=2", "Trace",
       "[KSIM1] FS__{NOTI} TID[1] ****[int f(int):7] Metadata file size is not identical.Main=1 Mirror=2"},
  };
  // A request of its own, which met no fault.
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{8001, 3, 0}; });
  kel::BeginRequestTransfers(8001);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    SendDebugStringA(c.level, c.line);
    // elements() empties the stream, so each case sees just its own line.
    const auto els = elements();
    ASSERT_EQ(els.size(), 1u);
    const std::string sent = c.sent ? c.sent : c.line;
    EXPECT_EQ(els[0], std::string("<") + c.element + " SequenceNumber=\"8001\">" + sent + "</" + c.element + ">");
  }
  kel::SayOutageOfTheRequest(8001, false);
  kel::SetDriveCommandContextSource(nullptr);
}

// A failed request that said no "Error" says the row of a failure whose
// cause went to the trace, once, with its HRESULT; one that said a row, or
// succeeded, says nothing more.
TEST_F(Trace, AFailedRequestThatSaidNoErrorSaysItsCodeInARow) {
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{9001, 3, 0}; });
  // This error is no row of the host's messages, so it goes out as "Trace" and the request still
  // counts as having told no error.
  SendDebugStringA(2, "[KSIM1] KELC{ERR_} TID[1] ****[interface/src/handler_sync.cpp:87] KelInterface_Error=2");
  kel::SayFailureUntold(9001, static_cast<std::int32_t>(0x80070002u));
  // A result of 0 is no failure and adds nothing, so the two elements are the trace line and the
  // row for 0x80070002.
  kel::SayFailureUntold(9001, 0);
  auto els = elements();
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(els[1].rfind("<Error SequenceNumber=\"9001\">The request failed (HRESULT 0x80070002: ", 0), 0u) << els[1];
  // A new request number, so that what was said for 9001 has no part in this half.
  kel::SetDriveCommandContextSource([] { return kel::DriveCommandContext{9002, 3, 0}; });
  SendDebugStringA(1, kListed);
  kel::SayFailureUntold(9002, static_cast<std::int32_t>(0x8007045Du));
  els = elements();
  ASSERT_EQ(els.size(), 1u) << "the request's own row says its cause";
  kel::SetDriveCommandContextSource(nullptr);
}

TEST_F(Trace, DirectoryIsKeptOnlyWithANonZeroLevel) {
  // With level 0 this path is not taken over; the file found below in the fixture's directory
  // shows it.
  SetDebugFile("/nonexistent-dir-for-kel", 0);
  SetDebugFile(nullptr, 7);  // keeps the directory of SetUp
  SendDebugStringA(6, "x");
  EXPECT_EQ(trace_files().size(), 1u);
  const std::string long_dir(3000, 'd');
  // With the old file closed, the next line has to open one in the new directory, and that open
  // fails.
  kel::CloseTraceFile();
  SetDebugFile(long_dir.c_str(), 7);
  SendDebugStringA(6, "not written: the cut directory does not exist");
  EXPECT_TRUE(kel::TraceFilePath().empty());
  SetDebugFile(dir_.c_str(), 7);
  SendDebugStringA(6, "y");
  EXPECT_FALSE(kel::TraceFilePath().empty()) << "a failed open is retried with the next line";
}

TEST_F(Trace, RotationAtTheLimitLosesNoLine) {
  SetDebugFile(dir_.c_str(), 7);
  kel::SetTraceFileLimit(4096);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<kel_test::Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        char line[64];
        // The four-digit number keeps all lines equally long, some 36 bytes with the line feed.
        std::snprintf(line, sizeof line, "thread %d line %04d ................", t, i);
        SendDebugStringA(6, line);
      }
    });
  }
  for (auto& th : threads) th.join();
  kel::CloseTraceFile();

  const auto files = trace_files();
  // 4 * 300 * 40 / 4096 is 11 in whole numbers. The 1200 lines come to about 43200 bytes, and a
  // file takes some 114 of them at most, which also needs 11 files.
  EXPECT_GE(files.size(), static_cast<std::size_t>(kThreads * kLines * 40 / 4096));
  // A multiset keeps duplicates, so a count of 1 shows that a line was neither lost nor written
  // twice.
  std::multiset<std::string> seen;
  for (const auto& f : files) {
    const std::string text = read_file(f);
    EXPECT_LE(text.size(), 4096u + 64u) << f << ": a file grows past the limit by one line at most";
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) seen.insert(line);
    EXPECT_EQ(text.back(), '\n');
  }
  // Fails too if lines of two threads were run together or split, as the number of lines would
  // change.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "thread %d line %04d ................", t, i);
      EXPECT_EQ(seen.count(line), 1u) << line;
    }
  }
}

// The asked level passes when it is not above the stored one. The case of -1 against 0 needs a
// signed comparison: as an unsigned number -1 would be the largest value and be refused.
TEST(FsCacheDeleteLevel, AtMostTheStoredLevel) {
  struct Case {
    unsigned stored;
    int asked;
    bool result;
  } cases[] = {{0, 0, true}, {0, 1, false}, {0, -1, true}, {2, 1, true}, {2, 2, true}, {2, 3, false}};
  for (const auto& c : cases) {
    SetFsCacheDeleteLevel(c.stored);
    EXPECT_EQ(CheckFsCacheDeleteLevel(c.asked), c.result) << c.stored << " " << c.asked;
  }
  // The stored level outlasts this test, so it goes back to 0.
  SetFsCacheDeleteLevel(0);
  SetLogLevel(7);  // accepted, changes nothing
  // Level 6 is not for the host and file tracing is off here, so the answer stays false despite
  // the 7 just set.
  EXPECT_FALSE(CheckLogLevel(6));
}

}  // namespace
