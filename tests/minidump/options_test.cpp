/*
 * Checks the command line of the dump program at three levels: the option parser alone, the
 * folding of a 32-bit result into an exit status, and whole runs, both inside this process through
 * RunTool and as a spawned program. The tests that expect a refusal share one pattern: a fresh
 * temporary folder, result 87, and then a look that the folder is still empty, so a file made too
 * early is noticed.
 */
#include "support/settles.h"
#include "support/threads.h"
#include "qvminidump/tool.h"

#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using minidump_test::TempDir;
using qvminidump::Options;

// The defaults let a refused row give only its arguments and 87; the value fields are compared
// only when result is 0.
struct OptionCase {
  std::vector<std::string> args;
  DWORD result;
  std::uint32_t pid = 0, tid = 0;
  std::uint64_t e = 0;
  std::string file = {};
};

TEST(QvMiniDumpOptions, Table) {
  // Numbers are hexadecimal and letter case does not matter, in options or digits: "1A" and "1a"
  // both mean 26. The limits are tested just past the edge: "100000000" is 2^32, one more than -p
  // can hold, and the 17-digit value for -e is 2^64.
  const OptionCase cases[] = {
      {{"-p", "1A", "-t", "2b", "-f", "d.dmp"}, 0, 0x1A, 0x2B, 0, "d.dmp"},
      {{"-P", "1a", "-T", "2B", "-E", "0X10", "-F", "d.dmp"}, 0, 0x1A, 0x2B, 0x10, "d.dmp"},
      {{"-f", "/x y/d.dmp", "-e", "00007ffd12345678", "-t", "1", "-p", "2"}, 0, 2, 1, 0x7FFD12345678ull, "/x y/d.dmp"},
      {{"-p", "FFFFFFFF", "-t", "0", "-e", "0xFFFFFFFFFFFFFFFF", "-f", "a"}, 0, 0xFFFFFFFFu, 0, ~0ull, "a"},
      {{"-p", "1", "-t", "2", "-e", "0", "-f", "a"}, 0, 1, 2, 0, "a"},
      {{"-p", "1", "-p", "3", "-t", "2", "-f", "a"}, 0, 3, 2, 0, "a"},  // the last one counts
      // Refused before anything is opened.
      {{"-x", "1", "-p", "1", "-t", "2", "-f", "a"}, 87},
      {{"-p", "1", "-t", "2", "-f", "a", "-x", "1"}, 87},
      {{"--p", "1", "-t", "2", "-f", "a"}, 87},
      {{"p", "1", "-t", "2", "-f", "a"}, 87},
      {{"-p", "12G", "-t", "2", "-f", "a"}, 87},
      {{"-p", "0x10", "-t", "2", "-f", "a"}, 87},        // "0x" only for -e
      {{"-p", "", "-t", "2", "-f", "a"}, 87},
      {{"-p", "100000000", "-t", "2", "-f", "a"}, 87},   // more than 32 bits
      {{"-p", "1", "-t", "2", "-e", "0x", "-f", "a"}, 87},
      {{"-p", "1", "-t", "2", "-e", "10000000000000000", "-f", "a"}, 87},
      {{"-p", "1", "-t", "2", "-e", "-1", "-f", "a"}, 87},
      {{"-p", "1", "-t", "2", "-f", ""}, 87},
      {{"-p", "1", "-t", "2", "-f"}, 87},                // an option without its value
      {{"-t", "2", "-f", "a"}, 87},                      // no process
      {{"-p", "1", "-f", "a"}, 87},                      // no thread
      {{"-p", "1", "-t", "2"}, 87},                      // no file
      {{}, 87},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Options o;
    ASSERT_EQ(qvminidump::ParseOptions(c.args, &o), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(o.processId, c.pid);
    EXPECT_EQ(o.threadId, c.tid);
    EXPECT_EQ(o.exceptionPointers, c.e);
    EXPECT_EQ(o.file, c.file);
  }
}

TEST(QvMiniDumpOptions, ExitStatusKeepsEightBits) {
  EXPECT_EQ(qvminidump::ExitStatusFor(0), 0);
  EXPECT_EQ(qvminidump::ExitStatusFor(87), 87);
  EXPECT_EQ(qvminidump::ExitStatusFor(254), 254);
  EXPECT_EQ(qvminidump::ExitStatusFor(255), 255);
  // Large values are held at 255 instead of being cut to their low byte: 998 is 0x3E6, which would
  // otherwise end as 0xE6, or 230.
  EXPECT_EQ(qvminidump::ExitStatusFor(998), 255);
  EXPECT_EQ(qvminidump::ExitStatusFor(0x100), 255) << "not 0, which would read as success";
  EXPECT_EQ(qvminidump::ExitStatusFor(0xFFFFFFFFu), 255);
}

// The program itself: a bad option ends it with 87 before the file is made,
// even when everything else would let it write a dump.
TEST(QvMiniDumpProgram, BadOptionsCreateNoFile) {
  TempDir dir;
  const std::string file = dir.path() + "/a.dmp";
  // The id is written in hexadecimal because the parser reads it so. It also serves for -t, since
  // on Linux the main thread's id equals the process id.
  const std::string self = [] { char b[16]; snprintf(b, sizeof b, "%X", getpid()); return std::string(b); }();
  const std::vector<std::vector<std::string>> bad = {
      {"-p", self, "-t", self, "-f", file, "-x", "1"},
      {"-p", self, "-t", self, "-e", "0xZZ", "-f", file},
      {"-p", self, "-t", self, "-f", file, "-p"},
  };
  for (const auto& args : bad) {
    std::vector<std::string> argv{KEL_QVMINIDUMP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const int st = minidump_test::runProgram(argv);
    // runProgram returns -1 when the program could not be started; its low seven bits are set, so
    // WIFEXITED is false and the test stops here.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 87);
    EXPECT_TRUE(dir.entries().empty());
  }
}

TEST(QvMiniDumpProgram, MissingProcessFailsWithoutAFile) {
  TempDir dir;
  const std::string file = dir.path() + "/a.dmp";
  // Above any pid the kernel hands out (pid_max is at most 2^22).
  EXPECT_EQ(qvminidump::RunTool({"-p", "7FFFFFF0", "-t", "1", "-f", file}), 87u);
  EXPECT_EQ(qvminidump::RunTool({"-p", "0", "-t", "1", "-f", file}), 87u);
  const int st = minidump_test::runProgram({KEL_QVMINIDUMP_PATH, "-p", "7FFFFFF0", "-t", "1", "-f", file});
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 87);
  EXPECT_TRUE(dir.entries().empty());
}

TEST(QvMiniDumpProgram, AThreadIdIsNotAProcess) {
  TempDir dir;
  // A live thread of this process: its id names no process.
  std::atomic<pid_t> worker{0};
  std::atomic<bool> stop{false};
  // The thread must stay alive until RunTool has returned, otherwise the id would simply be
  // unused. Linux opens /proc/<id> for a thread id as well, so the mere existence of that folder
  // does not prove a process.
  kel_test::Thread w([&] { worker = gettid(); while (!stop) std::this_thread::yield(); });
  ASSERT_TRUE(kel_test::settles([&] { return worker > 0; })) << "waited in vain for: worker > 0";
  char hex[16];
  snprintf(hex, sizeof hex, "%X", worker.load());
  EXPECT_EQ(qvminidump::RunTool({"-p", hex, "-t", hex, "-f", dir.path() + "/a.dmp"}), 87u);
  stop = true;
  w.join();
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
