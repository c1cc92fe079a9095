// The handler frame through the real request loop over the fake engine:
// answer order against the end-of-request notices on the pipe, phases, mount
// on demand, the rollback mount on error, and the volume information.
#include "handler_frame.h"
#include "kel/engine_errno.h"
#include "kel/entry.h"
#include "kel/handler.h"
#include "kel/volctrl.h"
#include "support/fake_drive_sdk.h"
#include "support/fragment_host.h"
#include "support/handler_harness.h"
#include "support/recording_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

using handlertest::attribute;
using handlertest::failed;
using handlertest::untold;
using handlertest::elementName;
using handlertest::HandlerHarness;
using handlertest::hresult;
using handlertest::line;
using handlertest::probeLine;
using handlertest::putMetaFile;
using handlertest::setVolume;

namespace {

using Strings = std::vector<std::string>;

std::string phases(const std::vector<fakeengine::Call>& calls) {
  std::string out;
  for (const auto& c : calls) out += (out.empty() ? "" : " ") + std::to_string(c.seq) + ":" + std::to_string(c.phase);
  return out;
}

// Every line handed to slot 0 (the log and the trace), as it came: the
// label is a source file or a method, with its line.
struct LogLine {
  unsigned level;
  std::string label;
  int line;
  std::u16string text;
};
std::mutex g_log_mutex;
std::vector<LogLine> g_log;

int RecordLogLine(unsigned level, int source, const char* label, int line, const WCHAR* text) {
  {
    std::lock_guard<std::mutex> lk(g_log_mutex);
    g_log.push_back({level, label ? label : "", line, text ? text : u""});
  }
  return fakeengine::operations().LogMessage(level, source, label, line, text);
}

// The fake engine's table with a log that keeps every line whole.
FileSystemOperations RecordingLog() {
  std::lock_guard<std::mutex> lk(g_log_mutex);
  g_log.clear();
  FileSystemOperations ops = fakeengine::operations();
  ops.LogMessage = RecordLogLine;
  return ops;
}

std::u16string wide(const std::string& s) { return {s.begin(), s.end()}; }

// The lines of the log whose text begins with `head`.
std::vector<LogLine> logLinesStarting(const std::string& head) {
  std::lock_guard<std::mutex> lk(g_log_mutex);
  std::vector<LogLine> out;
  for (const auto& l : g_log)
    if (l.text.starts_with(wide(head))) out.push_back(l);
  return out;
}

// The trace lines of the failures of request `seq`.
std::vector<LogLine> failuresOf(std::uint64_t seq) {
  return logLinesStarting("request " + std::to_string(seq) + " fails");
}

std::string hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class HandlerFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setVolume(h.engine());
    h.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, handlertest::metaFile(10752, "VOL-A", 3, {{42, 7, 8}}));
  }
  void rollbackOnError() { h.setRegistry({"\"Rollback Mount On Error\"=dword:00000001"}); }
  HandlerHarness h;
};

TEST_F(HandlerFrameTest, TwoChecksMountOnceAndEachAnswerPrecedesItsNotice) {
  h.run(line(1, "Check") + line(2, "Recognise"));
  EXPECT_EQ(h.ordered(), (Strings{"KelVolume", "notice 1:12", "KelVolume", "notice 2:12"}));
  EXPECT_EQ(phases(h.engine().callsOf(kSlotMountDefault)), "1:1");
  EXPECT_EQ(phases(h.engine().callsOf(kSlotFsInfo)), "1:3 2:3");
  // The identity is read from the metadata files in phase 5, once.
  EXPECT_EQ(phases(h.engine().callsOf(kSlotOpenFile)), "1:5");
  const Strings els = h.elements();
  ASSERT_EQ(els.size(), 2u);
  for (const auto& e : els) {
    EXPECT_EQ(attribute(e, "QuorvelVolumeID"), "VOL-A");
    EXPECT_EQ(attribute(e, "QuorvelReplica"), "3");
    EXPECT_EQ(attribute(e, "ParityRatio"), "128");
    EXPECT_EQ(attribute(e, "VolumeName"), "VOLNAME");
  }
  EXPECT_EQ(attribute(els[1], "SequenceNumber"), "2");
}

// Fail records the failure it is given and answers false: an HRESULT as it
// is, an ERROR_* code as its HRESULT, and a code that names no failure as
// ERROR_INTERNAL_ERROR. The checks take failures only and say so.
TEST_F(HandlerFrameTest, FailRecordsItsCodeAndTheChecksTakeFailuresOnly) {
  constexpr HRESULT kBefore = static_cast<HRESULT>(0x80070005u);
  const struct {
    const char* what;
    std::function<bool(kel::HandlerFrame&)> call;
    bool answer;
    HRESULT status;  // from S_OK
  } cases[] = {
      {"Fail(HRESULT)", [](kel::HandlerFrame& f) { return f.Fail(kel::kHrOutOfMemory); }, false,
       static_cast<HRESULT>(0x80070008u)},
      {"Fail(ERROR_*)", [](kel::HandlerFrame& f) { return f.Fail(ERROR_WRITE_FAULT); }, false,
       static_cast<HRESULT>(0x8007001Du)},
      {"Fail(DWORD)", [](kel::HandlerFrame& f) { return f.Fail(DWORD{112}); }, false, static_cast<HRESULT>(0x80070070u)},
      {"Fail(0)", [](kel::HandlerFrame& f) { return f.Fail(DWORD{0}); }, false, static_cast<HRESULT>(0x8007054Fu)},
      {"Fail(S_OK)", [](kel::HandlerFrame& f) { return f.Fail(S_OK); }, false, static_cast<HRESULT>(0x8007054Fu)},
      {"FailedWin32(0)", [](kel::HandlerFrame& f) { return f.FailedWin32(0); }, false, S_OK},
      {"FailedWin32(87)", [](kel::HandlerFrame& f) { return f.FailedWin32(87); }, true, static_cast<HRESULT>(0x80070057u)},
      {"FailedHr(S_FALSE)", [](kel::HandlerFrame& f) { return f.FailedHr(S_FALSE); }, false, S_OK},
      {"FailedHr(E_FAIL)", [](kel::HandlerFrame& f) { return f.FailedHr(E_FAIL); }, true, E_FAIL},
      {"FailedEngine(0)", [](kel::HandlerFrame& f) { return f.FailedEngine(KEL_EOK); }, false, S_OK},
      {"FailedEngine(ENOSPC)", [](kel::HandlerFrame& f) { return f.FailedEngine(KEL_ENOSPC); }, true,
       static_cast<HRESULT>(0x80070070u)},
  };
  bool probed = false;
  h.probe = [&](CKelInterface& itf) {
    probed = true;
    for (const auto& c : cases) {
      kel::HandlerFrame f(itf, 7);
      EXPECT_EQ(c.call(f), c.answer) << c.what;
      EXPECT_EQ(f.status, c.status) << c.what;
      // A check that finds no failure leaves an earlier one; Fail replaces it.
      kel::HandlerFrame g(itf, 7);
      g.status = kBefore;
      c.call(g);
      EXPECT_EQ(g.status, c.status == S_OK ? kBefore : c.status) << c.what;
    }
  };
  h.run(probeLine(7));
  EXPECT_TRUE(probed);
}

// Each failure recorded leaves one trace line, labelled with the file and
// the line of the call that recorded it (here, this file), which says the
// request and the status it took. A step that answers its own code for an
// engine failure records one failure: its code, or the outage it met.
TEST_F(HandlerFrameTest, EachFailureLeavesOneTraceLineAtTheCallersPlace) {
  constexpr HRESULT kStep = static_cast<HRESULT>(0x80010137u);
  constexpr HRESULT kOutage = kel::HResultFromWin32Code(kel::kWin32Outage);
  using F = kel::HandlerFrame;
  const struct {
    const char* what;
    std::function<int(F&)> call;  // answers the line it recorded on
    HRESULT status;
    const char* logged;  // the engine result's own log line at the same place ("": none)
  } cases[] = {
      {"Fail(HRESULT)", [](F& f) { const int at = __LINE__; f.Fail(kel::kHrOutOfMemory); return at; },
       static_cast<HRESULT>(0x80070008u), ""},
      {"Fail(DWORD)", [](F& f) { const int at = __LINE__; f.Fail(DWORD{112}); return at; },
       static_cast<HRESULT>(0x80070070u), ""},
      {"FailStep", [](F& f) { const int at = __LINE__; f.FailStep(kStep, 112); return at; }, kStep, ""},
      {"FailedWin32", [](F& f) { const int at = __LINE__; f.FailedWin32(87); return at; },
       static_cast<HRESULT>(0x80070057u), ""},
      {"FailedHr", [](F& f) { const int at = __LINE__; f.FailedHr(E_FAIL); return at; }, E_FAIL, ""},
      {"FailedEngine", [](F& f) { const int at = __LINE__; f.FailedEngine(KEL_ENOSPC); return at; },
       static_cast<HRESULT>(0x80070070u), "KelInterface_Error=112"},
      {"FailedEngineStep", [](F& f) { const int at = __LINE__; f.FailedEngineStep(kStep, KEL_ENOSPC); return at; },
       kStep, "KelInterface_Error=112"},
      {"FailedEngineStep, an outage",
       [](F& f) { const int at = __LINE__; f.FailedEngineStep(kStep, KEL_EOUTAGE); return at; }, kOutage,
       "KelInterface_Error=1117"},
  };
  bool probed = false;
  h.probe = [&](CKelInterface& itf) {
    probed = true;
    std::uint64_t seq = 100;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      kel::HandlerFrame f(itf, ++seq);
      const int at = c.call(f);
      EXPECT_EQ(f.status, c.status);
      const std::vector<LogLine> traced = failuresOf(seq);
      EXPECT_EQ(traced.size(), 1u) << "one failure, one trace line";
      if (traced.empty()) continue;
      EXPECT_EQ(traced[0].text, wide("request " + std::to_string(seq) + " fails: " + hex(c.status)));
      EXPECT_EQ(traced[0].label, __FILE__);
      EXPECT_EQ(traced[0].line, at);
      EXPECT_EQ(traced[0].level, unsigned{kLogLevelInfo});
      if (*c.logged == '\0') continue;
      const std::vector<LogLine> logged = logLinesStarting(c.logged);
      EXPECT_FALSE(logged.empty());
      if (logged.empty()) continue;
      EXPECT_EQ(logged.back().label, __FILE__);
      EXPECT_EQ(logged.back().line, at);
    }
  };
  const FileSystemOperations ops = RecordingLog();
  h.run(probeLine(7), &ops);
  EXPECT_TRUE(probed);
}

// Only a command that never reached the drive is an outage: a host call's
// ERROR_DEVICE_NOT_CONNECTED (1167) is a failure like any other. It is
// recorded as its step's code or as its own, a later failure replaces it,
// and the host is answered it as it is; an outage's status stays through
// later failures and is answered 0x8007045D.
TEST_F(HandlerFrameTest, ADeviceNotConnectedFromAHostCallIsNoOutage) {
  constexpr HRESULT kStep = static_cast<HRESULT>(0x80010137u);
  constexpr HRESULT kLater = static_cast<HRESULT>(0x80070008u);
  using F = kel::HandlerFrame;
  const struct {
    const char* what;
    std::function<void(F&)> call;
    HRESULT status;
    HRESULT after_a_later_failure;
    HRESULT answered;
  } cases[] = {
      {"FailedEngineStep, a host call's 1167",
       [](F& f) { SetLastError(1167); f.FailedEngineStep(kStep, KEL_EHOSTCALL); }, kStep, kLater, kStep},
      {"FailedEngine, a host call's 1167", [](F& f) { SetLastError(1167); f.FailedEngine(KEL_EHOSTCALL); },
       static_cast<HRESULT>(0x8007048Fu), kLater, static_cast<HRESULT>(0x8007048Fu)},
      {"FailedWin32(1167)", [](F& f) { f.FailedWin32(1167); }, static_cast<HRESULT>(0x8007048Fu), kLater,
       static_cast<HRESULT>(0x8007048Fu)},
      {"FailStep, 1167 met", [](F& f) { f.FailStep(kStep, 1167); }, kStep, kLater, kStep},
      {"FailedEngineStep, an outage", [](F& f) { f.FailedEngineStep(kStep, KEL_EOUTAGE); },
       kel::HResultFromWin32Code(kel::kWin32Outage), kel::HResultFromWin32Code(kel::kWin32Outage),
       static_cast<HRESULT>(0x8007045Du)},
  };
  bool probed = false;
  h.probe = [&](CKelInterface& itf) {
    probed = true;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      kel::HandlerFrame f(itf, 7);
      c.call(f);
      EXPECT_EQ(f.status, c.status);
      EXPECT_EQ(kel::HandlerFrame::AsAnswered(f.status), c.answered);
      f.Fail(kLater);
      EXPECT_EQ(f.status, c.after_a_later_failure);
    }
    SetLastError(0);
  };
  h.run(probeLine(7));
  EXPECT_TRUE(probed);
}

// An Archive whose target cannot be made fails once: the request's one
// trace line of a failure is labelled with the handler's file and the line
// of the step that failed (where the new file is refused, the engine's
// error is logged at that line too), and the request answers that it
// cannot replace the file.
TEST_F(HandlerFrameTest, AnArchiveWhoseTargetCannotBeMadeLeavesOneTraceLineOfItsFailure) {
  const struct {
    const char* what;
    int slot;
    bool update;  // over a file the volume holds: the new copy's place is made first
  } cases[] = {
      {"the new file refused", kSlotCreateFile, false},
      {"the place of an update's copy refused", kSlotCreateDirectory, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    handlertest::FragmentHost host{hh};
    setVolume(hh.engine());
    hh.engine().addFolder("/d");
    if (c.update) hh.engine().addFile("/d/f.bin", 30, 3, {{500, 1}}, {'a', 'b', 'c'});
    else hh.engine().addFolder("/$QuorvelData", 50);
    hh.engine().failNext(c.slot, KEL_ENOSPC);
    const FileSystemOperations ops = RecordingLog();
    hh.run(handlertest::archiveLine(2, "/d/f.bin", 1, 1) + host.archiveCallbacks(2, "abc", 16), &ops);
    const Strings elements = hh.elements();
    EXPECT_EQ(elements.empty() ? std::string() : elements.back(), hresult(2, 0x80010137));
    const std::vector<LogLine> traced = failuresOf(2);
    EXPECT_EQ(traced.size(), 1u) << "one failure, one trace line";
    if (traced.empty()) continue;
    EXPECT_EQ(traced[0].text, u"request 2 fails: 0x80010137");
    EXPECT_TRUE(endsWith(traced[0].label, "interface/src/handler_archive.cpp")) << traced[0].label;
    if (c.update) continue;
    const std::vector<LogLine> logged = logLinesStarting("KelInterface_Error=112");
    EXPECT_EQ(logged.size(), 1u);
    if (logged.empty()) continue;
    EXPECT_EQ(logged[0].label, traced[0].label);
    EXPECT_EQ(logged[0].line, traced[0].line);
  }
}

TEST_F(HandlerFrameTest, RollbackOnErrorStopsAtDriveSdkFailures) {
  struct Case {
    std::uint64_t set_callbacks, rollback;
    std::uint32_t hr;
    std::size_t sdk_calls;
  } cases[] = {{0x8100000000000006ull, 0, 0x80070032, 1},
               {0, 0x8100000000000005ull, 0x80070057, 2},
               {0, 0x8200000000000001ull, 0x8007045D, 2}};
  for (const auto& c : cases) {
    HandlerHarness hh;
    fakeengine::sdk().reset();
    setVolume(hh.engine());
    hh.setRegistry({"\"Rollback Mount On Error\"=dword:00000001"});
    fakeengine::sdk().points = {{1, {}, 100, 200}};
    fakeengine::sdk().set_callbacks_result = c.set_callbacks;
    fakeengine::sdk().rollback_result = c.rollback;
    hh.engine().failNext(kSlotMountDefault, 5);
    hh.run(line(3, "Check"));
    EXPECT_EQ(hh.elements(), failed(3, c.hr));
    EXPECT_EQ(fakeengine::sdk().calls.size(), c.sdk_calls);
    EXPECT_EQ(hh.engine().count(kSlotMountRollback), 0);
  }
}

TEST_F(HandlerFrameTest, AMountThatSucceededIsNotRepeatedWhenTheRefreshFailed) {
  h.engine().failNext(kSlotFsInfo, 5);  // not in the table: 1117
  h.run(line(1, "Check") + line(2, "Check"));
  const Strings els = h.elements();
  ASSERT_EQ(els.size(), 3u);
  EXPECT_EQ(Strings(els.begin(), els.begin() + 2), failed(1, 0x8007045D));
  EXPECT_EQ(elementName(els[2]), "KelVolume");
  EXPECT_EQ(h.engine().count(kSlotMountDefault), 1);
}

// The volume now ends in file 1. One written with another width is damage:
// the store holds the volume read-only and the Check answers the volume,
// saying so before its answer.
// One whose open never reached the drive took nothing: the Check answers
// the outage. Either way the mount stays.
TEST_F(HandlerFrameTest, AMetadataLoadFailureAnswersHresultAndKeepsTheMount) {
  const struct {
    const char* what;
    int open_result;
    const char* answer;
    int holds;
  } rows[] = {{"another width", 0, "KelVolume", 1}, {"an outage", KEL_EOUTAGE, "HRESULT", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, handlertest::metaFile(10752, "VOL-A", 3, {}));
    hh.probe = [&](CKelInterface&) {
      putMetaFile(1, handlertest::metaFile(5000, "VOL-A", 3, {}));
      if (row.open_result) hh.engine().failPath(kSlotOpenFile, "/$QuorvelData/QVMetaData000001.dat", row.open_result);
      hh.engine().volume.LastFileIndex = 10752 + 1;
    };
    hh.run(line(1, "Check") + probeLine(9) + line(2, "Check") + line(3, "GetVolumeInfo"));
    Strings els;
    for (const std::string& e : hh.elements())
      if (elementName(e) != "Error") els.push_back(e);
    ASSERT_EQ(els.size(), 3u);
    EXPECT_EQ(elementName(els[1]), row.answer);
    // The store's hold is said, or the outage's answer in its code's row.
    EXPECT_EQ(handlertest::errorTexts(hh.elements()).size(), 1u);
    if (row.open_result) {
      EXPECT_EQ(els[1], hresult(2, 0x8007045D));
      EXPECT_NE(std::find(hh.elements().begin(), hh.elements().end(), handlertest::untold(2, 0x8007045D)),
                hh.elements().end());
    }
    EXPECT_EQ(elementName(els[2]), "KelVolume");
    EXPECT_EQ(hh.engine().count(kSlotMountDefault), 1);
    const Strings fsctls = hh.engine().texts(kSlotFsctl);
    EXPECT_EQ(std::count(fsctls.begin(), fsctls.end(), "Fsctl(0x20007075)"), row.holds);
  }
}

TEST_F(HandlerFrameTest, GetVolumeInfoKeepsTheIdentityAcrossTheRefresh) {
  h.probe = [&](CKelInterface&) { h.engine().volume.FreeBlocks = 1234; };
  h.run(line(1, "Check") + probeLine(9) + line(2, "GetVolumeInfo"));
  const Strings els = h.elements();
  ASSERT_EQ(els.size(), 2u);
  // The room is counted from the requests answered: nothing was written
  // since the Check measured it, so the engine's new figure does not move
  // it (with packed writing, the default, the writer may be landing files
  // then).
  EXPECT_EQ(attribute(els[1], "FreeBlocks"), attribute(els[0], "FreeBlocks"));
  EXPECT_NE(attribute(els[1], "FreeBlocks"), "0");
  EXPECT_EQ(attribute(els[1], "QuorvelVolumeID"), "VOL-A");
  EXPECT_EQ(attribute(els[1], "QuorvelReplica"), "3");
  EXPECT_EQ(phases(h.engine().callsOf(kSlotFsInfo)), "1:3 2:3");
  EXPECT_EQ(h.ordered(), (Strings{"KelVolume", "notice 1:12", "KelVolume", "notice 2:12"}));
}

// A request that met an outage asks the engine whether its mount is to be
// mounted again (an outage cut its move to the next disc past the point it
// can be taken back): then the writer lets go of the mount first, while it
// is there, the mount is let go, and the next request that acts on the
// volume, a Sync too, mounts it again. A mount that is not due stays, and
// the writer keeps what it holds.
TEST_F(HandlerFrameTest, AMountACutMoveLeftIsLetGoAndTheNextRequestMountsAgain) {
  for (const bool due : {true, false}) {
    SCOPED_TRACE(due ? "mount due again" : "mount kept");
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    if (due) hh.engine().fsctl_answers[kel::kFsctlGetRemountDue] = {1, 0, 0, 0};
    hh.engine().failNext(kSlotFsInfo, KEL_EOUTAGE, 1);
    const std::string sync = line(3, "Sync", "Reason=\"SyncTime\" BlockNumber=\"0\" Bytes=\"0\" Generation=\"0\"");
    hh.run(line(1, "GetVolumeInfo") + sync);
    const Strings els = hh.elements();
    ASSERT_EQ(els.size(), 3u) << ::testing::PrintToString(els);
    EXPECT_EQ(Strings(els.begin(), els.begin() + 2), failed(1, 0x8007045D));
    EXPECT_EQ(elementName(els[2]), "KelSync");
    EXPECT_EQ(phases(hh.engine().callsOf(kSlotUnmount)), due ? "1:2" : "");
    EXPECT_EQ(phases(hh.engine().callsOf(kSlotMountDefault)), due ? "1:1 3:1" : "1:1");
    EXPECT_EQ(handlertest::writer().callsNamed("LetGoOfMount"), due ? Strings{"LetGoOfMount@2"} : Strings{});
    EXPECT_EQ(handlertest::writer().unmounts_at_let_go, due ? std::vector<int>{0} : std::vector<int>{});
  }
}

// The packed session that ends with a mount a cut move lets go names the
// host's files it lost in the request that met the cut, before its answer,
// with their number, and they are never listed again; the metadata store's
// file it lost is saved again by the next Sync, without a word.
TEST_F(HandlerFrameTest, TheHostsFilesASessionLostWithTheMountAreNamedByTheRequestThatMetTheCut) {
  const std::string store = std::string(kel::kMetaDataFolder) + "/QVMetaData000000.dat";
  const struct {
    const char* what;
    std::vector<kel::SessionFile> lost;
    Strings said;
    Strings listed;  // the root after the mount that follows
  } rows[] = {
      {"the host's file", {{"/w.bin", 70}, {store, 71}},
       {"Archived file lost, archive it again: /w.bin",
        "The packed session ended with error 1117: 1 archived files were lost and removed from the volume; archive "
        "them again."},
       {"v.bin"}},
      {"the store's file only", {{store, 71}},
       {"The request failed (HRESULT 0x8007045D: the drive failed the request, or could not be reached); the "
        "engine&apos;s lines of why are in the trace."},
       {"v.bin", "w.bin"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    HandlerHarness hh;
    handlertest::writer().let_go_result.Win32 = kel::kWin32Outage;
    handlertest::writer().let_go_result.LostFiles = static_cast<std::uint32_t>(row.lost.size());
    handlertest::writer().let_go_result.Lost = row.lost;
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    hh.engine().addFile("/v.bin", 69, 10);
    hh.engine().addFile("/w.bin", 70, 10);
    hh.engine().fsctl_answers[kel::kFsctlGetRemountDue] = {1, 0, 0, 0};
    hh.engine().failNext(kSlotFsInfo, KEL_EOUTAGE, 1);
    hh.run(line(1, "GetVolumeInfo") + line(2, "ReadDirectory", "Name=\"/\""));
    const Strings els = hh.elements();
    EXPECT_EQ(handlertest::errorTexts(els), row.said);
    ASSERT_FALSE(els.empty());
    const auto answer = std::find_if(els.begin(), els.end(), [](const std::string& e) { return elementName(e) == "HRESULT"; });
    ASSERT_NE(answer, els.end());
    EXPECT_EQ(*answer, hresult(1, 0x8007045D));
    EXPECT_EQ(std::count_if(els.begin(), answer, [](const std::string& e) { return elementName(e) == "Error"; }),
              static_cast<std::ptrdiff_t>(row.said.size()))
        << "the losses are told before the answer";
    Strings listed;
    for (const std::string& e : els)
      if (elementName(e) == "KelDirent" && !attribute(e, "ObjectName").empty()) listed.push_back(attribute(e, "ObjectName"));
    EXPECT_EQ(listed, row.listed);
  }
}

TEST_F(HandlerFrameTest, GetVolumeInfoMountsOnDemand) {
  h.run(line(4, "GetVolumeInfo"));
  EXPECT_EQ(phases(h.engine().callsOf(kSlotMountDefault)), "4:1");
  EXPECT_EQ(phases(h.engine().callsOf(kSlotFsInfo)), "4:3");
  const Strings els = h.elements();
  ASSERT_EQ(els.size(), 1u);
  EXPECT_EQ(attribute(els[0], "QuorvelReplica"), "4294967295");  // no identity loaded
  EXPECT_EQ(attribute(els[0], "QuorvelVolumeID"), "");
}

TEST(HandlerParity, RatioFollowsVolumeTypeAndMedium) {
  struct Case {
    int medium;
    std::uint32_t volume_type;
    const char* ratio;
  } cases[] = {{0xE1, 0, "128"}, {0xE1, 1, "0"}, {0xF2, 0, "128"}, {0x53, 2, "0"}};
  for (const auto& c : cases) {
    HandlerHarness h;
    setVolume(h.engine());
    h.engine().medium_type = c.medium;
    h.engine().volume.VolumeType = c.volume_type;
    h.run(line(1, "GetVolumeInfo"));
    const Strings els = h.elements();
    ASSERT_EQ(els.size(), 1u);
    EXPECT_EQ(attribute(els[0], "ParityRatio"), c.ratio) << c.medium << " " << c.volume_type;
    if (c.medium == 0xF2) {
      EXPECT_EQ(kel::WriterParityConstants().ParitySymbols, 4);
    }
  }
}

TEST(HandlerRoutines, WritePositionUsesTheTrackEndWhenTheTrackIsFull) {
  struct Case {
    std::uint32_t next, track, per_track, start;
    std::uint64_t expect;
  } cases[] = {
      {0xFFFFFFFFu, 2, 1000, 64, 3064},
      {10, 2, 1000, 64, 2074},
      {0, 0, 0, 0, 0},
      {0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu,
       0xFFFFFFFEull + 0xFFFFFFFFull * 0xFFFFFFFFull + 0xFFFFFFFFull},
  };
  for (const auto& c : cases) {
    kel::KelVolumeInformation v{};
    v.Info.NextWritableBlock = c.next;
    v.Info.CurrentTrackId = c.track;
    v.Info.NumberOfBlocksPerTrack = c.per_track;
    v.Info.PartitionStart = c.start;
    EXPECT_EQ(kel::WritePosition(v), c.expect);
  }
}

TEST(HandlerRoutines, SplitPathGivesFolderAndLeaf) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(kel::SplitPath("/x"), (P{"/", "x"}));
  EXPECT_EQ(kel::SplitPath("/a/b/c.dat"), (P{"/a/b", "c.dat"}));
  EXPECT_EQ(kel::SplitPath("/a/"), (P{"/a", ""}));
  EXPECT_EQ(kel::SplitPath("x"), (P{"/", "x"}));
}

TEST(HandlerRoutines, MakeParentDirectoriesCreatesOnlyWhatIsMissing) {
  HandlerHarness h;
  CKelInterface itf;
  itf.Initialise(&fakeengine::operations());
  h.engine().mounted = true;
  h.engine().addFolder("/a");
  EXPECT_EQ(kel::MakeParentDirectories(itf, "/a/b/c.dat"), 0u);
  EXPECT_EQ(h.engine().texts(kSlotGetPathInfo),
            (Strings{"GetPathInfo(/a/b/c.dat,0,null)", "GetPathInfo(/a,0)", "GetPathInfo(/a/b,0)", "GetPathInfo(/a/b,0)"}));
  EXPECT_EQ(h.engine().texts(kSlotCreateDirectory), (Strings{"CreateDirectory(/a,b,0)"}));
  EXPECT_TRUE(h.engine().exists("/a/b"));

  // An existing path: one question, nothing made.
  h.engine().calls.clear();
  EXPECT_EQ(kel::MakeParentDirectories(itf, "/a/b"), 0u);
  EXPECT_EQ(h.engine().calls.size(), 1u);

  // A lookup failure other than "not found" stops without creating; a
  // creation failure is returned as its Win32 code.
  h.engine().calls.clear();
  h.engine().failPath(kSlotGetPathInfo, "/q", 5);
  EXPECT_EQ(kel::MakeParentDirectories(itf, "/q/r/s"), 1117u);
  EXPECT_EQ(h.engine().count(kSlotCreateDirectory), 0);
  h.engine().failNext(kSlotCreateDirectory, 28);
  EXPECT_EQ(kel::MakeParentDirectories(itf, "/n/m/x"), 112u);
  EXPECT_EQ(h.engine().texts(kSlotCreateDirectory), (Strings{"CreateDirectory(/,n,0)"}));
  EXPECT_FALSE(h.engine().exists("/n"));
}

}  // namespace
