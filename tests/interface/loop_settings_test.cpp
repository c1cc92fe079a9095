// What the request interface takes from the configuration at start, and the
// parity constants of F2h media.
#include "kel/debug.h"
#include "kel/kel_interface.h"
#include "kel/volctrl.h"
#include "support/loop_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using looptest::engine;
using looptest::line;
using looptest::LoopHarness;

TEST(LoopSettings, DefaultsWithAnEmptyRegistry) {
  LoopHarness h;
  CKelInterface itf;
  ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
  EXPECT_EQ(RuvoCtrlVolume::getMaxWriteRetryR(), 9u);
  EXPECT_TRUE(RuvoCtrlVolume::getVerifyOnWrite());
  EXPECT_EQ(RuvoCtrlVolume::getDiscSpanThld(), 0u);
  EXPECT_FALSE(RuvoCtrlVolume::isDiscSpanInhibit());
  EXPECT_EQ(RuvoCtrlVolume::getDfltFsFlshPlcy(), 1u);  // the store's own default table
  EXPECT_EQ(RuvoCtrlVolume::getWriteBufferMb(), 0u);
  EXPECT_TRUE(RuvoCtrlVolume::getPackedWriteMode());
  EXPECT_EQ(RuvoCtrlVolume::getPckdWrtMaxFNum(), 8192u);
  EXPECT_EQ(RuvoCtrlVolume::getPckdWrtEndSects(), 0x200000u);
  EXPECT_FALSE(itf.RollbackMountOnError());
  EXPECT_FALSE(CheckFsCacheDeleteLevel(1));
}

TEST(LoopSettings, RegistryValuesReachTheStaticsBooleansByLowByte) {
  LoopHarness h;
  h.setRegistry({
      "\"Max Write Retry R\"=dword:00000003",
      "\"Verify On Write\"=dword:00000100",
      "\"Disc Span Threshold\"=dword:00001000",
      "\"Disc Span Inhibit\"=dword:00000001",
      "\"Default Fs Flush Policy\"=dword:00000100",
      "\"Write Buffer MB\"=dword:00000040",
      "\"Packed Write Mode\"=dword:00000100",
      "\"Packed Write Max File Num\"=dword:00000010",
      "\"Packed Write End Sects\"=dword:00000020",
      "\"Rollback Mount On Error\"=dword:00000001",
      "\"FS Cache Delete Level\"=dword:00000003",
  });
  CKelInterface itf;
  ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
  EXPECT_EQ(RuvoCtrlVolume::getMaxWriteRetryR(), 3u);
  EXPECT_FALSE(RuvoCtrlVolume::getVerifyOnWrite());
  EXPECT_EQ(RuvoCtrlVolume::getDiscSpanThld(), 0x1000u);
  EXPECT_TRUE(RuvoCtrlVolume::isDiscSpanInhibit());
  EXPECT_EQ(RuvoCtrlVolume::getDfltFsFlshPlcy(), 0u);  // 256: low byte 0
  EXPECT_EQ(RuvoCtrlVolume::getWriteBufferMb(), 64u);
  EXPECT_FALSE(RuvoCtrlVolume::getPackedWriteMode());  // 256: low byte 0
  EXPECT_EQ(RuvoCtrlVolume::getPckdWrtMaxFNum(), 16u);
  EXPECT_EQ(RuvoCtrlVolume::getPckdWrtEndSects(), 32u);
  EXPECT_TRUE(itf.RollbackMountOnError());
  EXPECT_TRUE(CheckFsCacheDeleteLevel(3));
  EXPECT_FALSE(CheckFsCacheDeleteLevel(4));
  SetFsCacheDeleteLevel(0);
}

// A file's close asks for policy 0 or 1; the engine's other policies would
// stop, erase or roll back the volume at the close. A larger stored value
// (its low byte) is taken as 1, and one "Warning" at start names it.
TEST(LoopSettings, AFlushPolicyAboveOneIsTakenAsOneWithAWarning) {
  const struct {
    const char* stored;
    unsigned taken;
    const char* told;  // the value the Warning names; null: no Warning
  } cases[] = {{"00000000", 0, nullptr}, {"00000001", 1, nullptr}, {"00000002", 1, "2"},
               {"00000003", 1, "3"},     {"00000005", 1, "5"},     {"00000006", 1, "6"},
               {"000000ff", 1, "255"},   {"00000201", 1, nullptr}, {"00000304", 1, "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    LoopHarness h;
    h.setRegistry({std::string("\"Default Fs Flush Policy\"=dword:") + c.stored});
    CKelInterface itf;
    ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
    EXPECT_EQ(RuvoCtrlVolume::getDfltFsFlshPlcy(), c.taken);
    std::size_t warnings = 0;
    for (const auto& e : h.elements())
      if (e.find("Default Fs Flush Policy") != std::string::npos) {
        ++warnings;
        EXPECT_EQ(e.rfind("<Warning", 0), 0u) << e;
        EXPECT_NE(e.find(std::string("&quot;Default Fs Flush Policy&quot; ") + (c.told ? c.told : "") + " is taken as 1"),
                  std::string::npos)
            << e;
      }
    EXPECT_EQ(warnings, c.told ? 1u : 0u);
  }
}

TEST(LoopSettings, TraceDirectoryAndLevelFromTheConfiguration) {
  LoopHarness h;
  h.setRegistry({"\"Debug File Trace Level\"=dword:00000007",
                 "\"Debug File Directory Path\"=\"" + h.dir() + "\""});
  {
    CKelInterface itf;
    ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
  }
  EXPECT_TRUE(CheckLogLevel(6));
  SendDebugStringA(6, "only in the file");
  EXPECT_EQ(kel::TraceFilePath().rfind(h.dir() + "/KELtrace_", 0), 0u) << kel::TraceFilePath();
  EXPECT_EQ(h.rawOutput(), "");  // level 6 does not reach the host
  kel::CloseTraceFile();
  SetDebugFile("", 0);
  EXPECT_FALSE(CheckLogLevel(6));
}

TEST(LoopSettings, F2hMediaGetTheirParityConstantsBeforeTheFirstRequest) {
  LoopHarness h;
  engine().medium_type = 0xF2;
  kel::ParityConstants at_first_request{};
  looptest::archive_hook = [&](CKelInterface&) { at_first_request = kel::WriterParityConstants(); };
  const std::string file = "<File Name=\"f\" Fragment=\"0\" Generation=\"1\" Version=\"1\" KernelInterface=\"0\"/>";
  h.setInput(line(1, "Archive", "BlockNumber=\"0\" CreationTime=\"0\" ModificationTime=\"0\"", file) +
             line(2, "UnmountVolume"));
  EXPECT_EQ(h.run(), 0);
  EXPECT_EQ(at_first_request.TotalSymbols, 516);
  EXPECT_EQ(at_first_request.ParitySymbols, 4);
  EXPECT_EQ(at_first_request.DataSymbols, 512);
  EXPECT_EQ(at_first_request.BlocksPerSymbol, 128);
  EXPECT_EQ(at_first_request.ParitySymbolsBytes, 1048576);
  EXPECT_EQ(at_first_request.DataSymbolsBytes, 134217728);
  ASSERT_FALSE(engine().log_texts.empty());
  EXPECT_EQ(engine().log_texts[0],
            u"TOTALSYMBOLS=516,PARITYSYMBOLS=4,DATASYMBOLS=512,PARITYSYMBOLS_BYTES=1048576,"
            u"DATASYMBOLS_BYTES=134217728");
  EXPECT_EQ(engine().log_functions[0], "AnnulusFileIO::UserDataFileIOImpl::setupParityConstant");
  EXPECT_EQ(engine().log_levels[0], 2u);
}

TEST(LoopSettings, OtherMediaKeepTheBuiltInParityConstants) {
  for (int type : {0xE1, 0xF1, 0x53, 0xE0, 0}) {
    LoopHarness h;
    engine().medium_type = type;
    CKelInterface itf;
    ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
    const kel::ParityConstants& p = kel::WriterParityConstants();
    EXPECT_EQ(p.TotalSymbols, 2064) << type;
    EXPECT_EQ(p.DataSymbols, 2048) << type;
    EXPECT_EQ(p.ParitySymbols, 16) << type;
    EXPECT_EQ(p.BlocksPerSymbol, 32) << type;
    EXPECT_EQ(p.ParitySymbolsBytes, 1048576) << type;
    EXPECT_EQ(p.DataSymbolsBytes, 134217728) << type;
    EXPECT_TRUE(engine().log_texts.empty()) << type;
  }
}

// The Warnings about the settings of one registry: those that contain
// `about`, each checked to be a "Warning".
std::vector<std::string> warningsAbout(LoopHarness& h, const std::string& about) {
  std::vector<std::string> found;
  for (const auto& e : h.elements())
    if (e.find(about) != std::string::npos) {
      EXPECT_EQ(e.rfind("<Warning", 0), 0u) << e;
      found.push_back(e);
    }
  return found;
}

// A user's setting holding the other kind of value is read by none of its
// readers: one Warning at start names it and what is taken instead (its
// default, or what the reader takes when it finds nothing). A value of the
// right kind, and the engine's own state values, give none.
TEST(LoopSettings, ASettingOfTheWrongKindIsNamedWithWhatIsTaken) {
  const std::string long_text(100, 'x');
  const struct {
    std::string line;
    std::string told;  // empty: no Warning
  } cases[] = {
      {"\"Packed Write Mode\"=\"0\"",
       "&quot;Packed Write Mode&quot; holds the text &quot;0&quot; where a number belongs (write it as dword:...): it "
       "is not read, and the engine takes its default, 1"},
      {"\"Packed Write Mode\"=dword:00000000", ""},
      {"\"Verify On Write\"=\"\"", "&quot;Verify On Write&quot; holds the text &quot;&quot; where a number belongs"},
      {"\"Default Fs Flush Policy\"=\"1\"",
       "the engine takes 0 (a close writes nothing until the next Sync), not its default 1"},
      {"\"LmtFsCchTtlBlks\"=\"1\"", "the engine takes 0x100000 (64 GiB), not its default 0x20000"},
      {"\"Objects Per MetaData File\"=\"" + long_text + "\"",
       "holds the text &quot;" + long_text.substr(0, 64) + "...&quot; where"},
      {"\"Debug File Directory Path\"=dword:00000005",
       "&quot;Debug File Directory Path&quot; holds the number 5 where a folder belongs (write it in quotes): it is "
       "not read, and the engine takes no folder, so no trace file is written"},
      {"\"Fs Cache File Path\"=dword:00000001", "the engine takes the folder /opt/tarn/keludf/FsCacheFile"},
      {"\"Fs Cache File Path\"=\"/var/cache/kel\"", ""},
      {"\"Mount Point\"=dword:00000001", ""},
      {"\"Medium Condition\"=\"1\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LoopHarness h;
    h.setRegistry({c.line});
    CKelInterface itf;
    ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
    const std::vector<std::string> told = warningsAbout(h, " where a ");
    ASSERT_EQ(told.size(), c.told.empty() ? 0u : 1u);
    if (!c.told.empty()) {
      EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    }
  }
}

// The values a mistyped setting gives are those its Warning names.
TEST(LoopSettings, AMistypedSettingTakesWhatItsWarningNames) {
  LoopHarness h;
  h.setRegistry({"\"Packed Write Mode\"=\"0\"", "\"Default Fs Flush Policy\"=\"1\"", "\"Max Write Retry R\"=\"3\""});
  CKelInterface itf;
  ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
  EXPECT_TRUE(RuvoCtrlVolume::getPackedWriteMode());
  EXPECT_EQ(RuvoCtrlVolume::getDfltFsFlshPlcy(), 0u);
  EXPECT_EQ(RuvoCtrlVolume::getMaxWriteRetryR(), 9u);
  EXPECT_EQ(warningsAbout(h, " where a number belongs").size(), 3u);
}

// "Write Buffer MB" above 128 (four buffers fill a writer's 512 MiB) is cut
// to 128 MiB, and 4096 or more is taken as 0 (sized from the track's
// reserve): one Warning at start says so. The stored value is kept.
TEST(LoopSettings, AWriteBufferSizeOutOfBoundsIsNamedWithWhatIsTaken) {
  const struct {
    std::uint32_t mb;
    const char* told;  // null: no Warning
  } cases[] = {
      {0, nullptr},
      {64, nullptr},
      {128, nullptr},
      {129, "&quot;Write Buffer MB&quot; 129 is above 128, the most a writer&apos;s buffer takes (four of them fill the "
            "writer&apos;s 512 MiB): each buffer takes 128 MiB"},
      {256, "&quot;Write Buffer MB&quot; 256 is above 128"},
      {4095, "&quot;Write Buffer MB&quot; 4095 is above 128"},
      {4096, "&quot;Write Buffer MB&quot; 4096 is taken as 0: each of the writer&apos;s buffers is sized from the track&apos;s "
             "reserve (at most 128 MiB)"},
      {0xFFFFFFFFu, "&quot;Write Buffer MB&quot; 4294967295 is taken as 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb);
    LoopHarness h;
    char line[64];
    std::snprintf(line, sizeof line, "\"Write Buffer MB\"=dword:%08x", c.mb);
    h.setRegistry({line});
    CKelInterface itf;
    ASSERT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
    EXPECT_EQ(RuvoCtrlVolume::getWriteBufferMb(), c.mb);
    const std::vector<std::string> told = warningsAbout(h, "Write Buffer MB");
    ASSERT_EQ(told.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    }
  }
}

// Runs Initialise with a trace level and folder; the Warnings about the
// folder. The trace settings are put back afterwards.
std::vector<std::string> traceFolderWarnings(const std::string& folder, unsigned level) {
  LoopHarness h;
  h.setRegistry({"\"Debug File Trace Level\"=dword:0000000" + std::to_string(level),
                 "\"Debug File Directory Path\"=\"" + folder + "\""});
  {
    CKelInterface itf;
    EXPECT_EQ(itf.Initialise(&looptest::fakeOperations()), S_OK);
  }
  SendDebugStringA(6, "one line for the trace file");
  std::vector<std::string> told = warningsAbout(h, "Debug File Directory Path");
  kel::CloseTraceFile();
  SetDebugFile("", 0);
  return told;
}

// A trace level with a folder that does not exist, or a file that is not a
// folder, writes no trace file (the engine makes no folder): a Warning at
// start names the folder and why. A folder that takes files, or no trace
// level, gives none.
TEST(LoopSettings, ATraceFolderThatCannotTakeTheTraceFileIsNamed) {
  LoopHarness scratch;  // a folder of its own for the cases
  const std::string file = scratch.dir() + "/plain-file";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const std::string missing = scratch.dir() + "/no/such/folder";
  const struct {
    std::string folder;
    unsigned level;
    const char* why;  // null: no Warning
  } cases[] = {
      {missing, 6, "No such file or directory"},
      {file, 7, "it is not a folder"},
      {missing, 0, nullptr},
      {scratch.dir(), 6, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " level " + std::to_string(c.level));
    const std::vector<std::string> told = traceFolderWarnings(c.folder, c.level);
    ASSERT_EQ(told.size(), c.why ? 1u : 0u);
    if (!c.why) continue;
    EXPECT_NE(told[0].find("&quot;Debug File Directory Path&quot; &quot;" + c.folder + "&quot; cannot take trace "
                           "files (" + c.why + "): no trace file is written (the engine makes no folder)"),
              std::string::npos)
        << told[0];
  }
  EXPECT_FALSE(std::filesystem::exists(scratch.dir() + "/no")) << "the engine made a folder";
}

// A folder this process may not write: the same Warning with the system's
// reason. Root writes every folder, so the case needs another user.
TEST(LoopSettings, ATraceFolderThisProcessCannotWriteIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which may write any folder";
  LoopHarness scratch;
  const std::string folder = scratch.dir() + "/read-only";
  ASSERT_EQ(::mkdir(folder.c_str(), 0500), 0);
  const std::vector<std::string> told = traceFolderWarnings(folder, 6);
  ::chmod(folder.c_str(), 0700);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("cannot take trace files (Permission denied)"), std::string::npos) << told[0];
}
