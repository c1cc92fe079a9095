// "Format" and "Sync" through the request loop over the fake engine and the
// recording writer.
#include "kel/handler.h"
#include "platform/sync.h"
#include "support/fake_drive_sdk.h"
#include "support/fragment_host.h"
#include "support/handler_harness.h"
#include "support/recording_writer.h"
#include "support/settles.h"

#include "kel/engine_errno.h"
#include "kel/mdcfs.h"
#include "kel/volctrl.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

using namespace handlertest;

namespace {

using Strings = std::vector<std::string>;

const std::string kPackedOff = "\"Packed Write Mode\"=dword:00000000";
const char* kMetaFile0 = "/$QuorvelData/QVMetaData000000.dat";
// A save writes the file's new image beside it, then puts it in its place.
const char* kPutInPlace = "Rename(/$QuorvelData,QVMetaData000000.new,/$QuorvelData,QVMetaData000000.dat)@4";

Strings names(const Strings& elements) {
  Strings out;
  for (const auto& e : elements) out.push_back(elementName(e));
  return out;
}

// The elements answered to the request `seq` of a run, and its "Shutdown".
Strings answersAndShutdown(const Strings& elements, const std::string& seq) {
  Strings out;
  for (const auto& e : elements)
    if (attribute(e, "SequenceNumber") == seq || elementName(e) == "Shutdown") out.push_back(e);
  return out;
}

std::string sync(std::uint64_t seq, const std::string& reason) {
  return line(seq, "Sync", "Reason=\"" + reason + "\" BlockNumber=\"0\" Bytes=\"0\" Generation=\"0\"");
}
std::string format(std::uint64_t seq, const std::string& id, std::uint32_t replica) {
  return line(seq, "Format", "VolumeID=\"" + id + "\" Replica=\"" + std::to_string(replica) + "\"");
}
// The one point the drive utility library lists: a rollback mount is
// made only at a listed point.
void listRollbackPoint(std::uint32_t slot, std::uint32_t fe, std::uint32_t fsd) {
  _KEL_SDK_ROLLBACK_INFO p;
  p.SlotNumber = static_cast<std::uint8_t>(slot);
  p.MetaDataFE_LSN = static_cast<std::int32_t>(fe);
  p.FsdLsn = static_cast<std::int32_t>(fsd);
  fakeengine::sdk().reset();
  fakeengine::sdk().points = {p};
}
std::uint32_t u32At(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  if (b.size() >= at + 4) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A row of the tests of an end nobody answered: the request that follows
// it and the names of the elements the run answers.
struct AfterAnEnd {
  const char* what;
  std::string request;
  Strings answers;
};

// A fresh run of a "Check" and then `requests`, after a packed session's
// end that no request answered (the writer reports `unreported`, the idle
// timer's end): the elements written.
// `volume` adds what the requests need to the volume.
Strings afterAnUnansweredEnd(const kel::SessionEnd& unreported, const std::string& requests,
                             const std::function<void(fakeengine::FakeEngine&)>& volume = {}) {
  writer().reset();
  fakeengine::sdk().reset();
  HandlerHarness hh;
  setVolume(hh.engine());
  if (volume) volume(hh.engine());
  writer().unreported = unreported;
  hh.run(line(1, "Check") + requests);
  return hh.elements();
}

// The end of afterAnUnansweredEnd's rows of lost files: what losing
// "/p/a b.bin", "/p/c" and a file of the store says.
const kel::SessionEnd kLostEnd{110, 3, {{"/p/a b.bin", 7}, {kMetaFile0, 8}, {"/p/c", 9}},
                               {}, {}, {}};
void expectTheHostsTwoFilesNamedLost(const Strings& elements) {
  const Strings errors = errorTexts(elements);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "Archived file lost, archive it again: /p/a b.bin");
  EXPECT_EQ(errors[1], "Archived file lost, archive it again: /p/c");
  EXPECT_NE(errors[2].find("2 archived files were lost"), std::string::npos) << errors[2];
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setVolume(h.engine());
    h.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, metaFile(10752, "VOL-A", 3, {{30, 4, 5}}));
    h.engine().addFile("/a/x", 30, 3, {{500, 1}}, {'a', 'b', 'c'});
    h.engine().addFile("/a/y", 31, 3, {{501, 1}}, {'d', 'e', 'f'});
    fakeengine::sdk().reset();
  }
  // Engine calls of the slots that change the volume, with their phases.
  Strings volumeCalls() { return volumeCallsOf(h); }
  static Strings volumeCallsOf(HandlerHarness& harness) {
    Strings out;
    for (const auto& c : harness.engine().calls)
      if (c.slot == kSlotUnmount || c.slot == kSlotFormat || c.slot == kSlotMountDefault ||
          c.slot == kSlotCreateDirectory || c.slot == kSlotFlush || c.slot == kSlotDeleteFile ||
          c.slot == kSlotSetAttributes || c.slot == kSlotRename)
        out.push_back(c.text + "@" + std::to_string(c.phase));
    return out;
  }
  std::string element(const std::string& name) {
    for (const auto& e : h.elements())
      if (elementName(e) == name) return e;
    return "";
  }
  // Marks the store's file 0 changed (an Archive records a version).
  std::string dirtyProbe(std::uint64_t seq) {
    h.probe = [](CKelInterface& itf) { kel::HandlerStateOf(itf).MetaData.SetObjectVersion(31, 9, 9); };
    return probeLine(seq);
  }
  HandlerHarness h;
};

TEST_F(SyncTest, FormatOfAMountedVolumeEmptiesItAndStartsItsMetadataFile) {
  struct Case {
    const char* what;
    bool packed;
    Strings writes;
  } cases[] = {{"unpacked", false, {"Write(1024)@6", "Close@6"}},
               {"packed", true, {"Write(1024)@6", "Close@6", "EndSession@4"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.engine().addFile("/a/x", 30, 3);
    hh.engine().addFolder("/b/c");
    if (!c.packed) hh.setRegistry({kPackedOff});
    hh.run(line(1, "Check") + format(2, "NEW-VOLUME", 7) + line(3, "ReadDirectory", "Name=\"/\""));
    Strings calls;
    for (const auto& call : hh.engine().calls)
      if (call.seq == 2 && (call.slot == kSlotUnmount || call.slot == kSlotFormat || call.slot == kSlotMountDefault ||
                            call.slot == kSlotCreateDirectory || call.slot == kSlotFlush))
        calls.push_back(call.text + "@" + std::to_string(call.phase));
    EXPECT_EQ(calls, (Strings{"Unmount(1)@2", "Format(1,1)@4", "MountDefault()@1", "CreateDirectory(/,$QuorvelData,1)@4",
                              "Flush(1)@4"}));
    Strings writes;
    for (const auto& w : writer().calls)
      if (w.rfind("Write", 0) == 0 || w.rfind("Close", 0) == 0 || w.rfind("EndSession", 0) == 0) writes.push_back(w);
    EXPECT_EQ(writes, c.writes);
    const Strings els = hh.elements();
    ASSERT_GE(els.size(), 3u);
    EXPECT_EQ(elementName(els[1]), "KelVolume");
    EXPECT_EQ(attribute(els[1], "QuorvelReplica"), "7");
    EXPECT_EQ(attribute(els[1], "QuorvelVolumeID"), "NEW-VOLUME");
    // The listing of the emptied root: only its closing entry.
    EXPECT_EQ(names(Strings(els.begin() + 2, els.end())), (Strings{"KelDirent"}));
    EXPECT_FALSE(hh.engine().exists("/a/x"));
    const fakeengine::Node* meta = hh.engine().find(kMetaFile0);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->data.size(), 1024u);
    EXPECT_EQ(u32At(meta->data, 12), 10752u);
    EXPECT_EQ(u32At(meta->data, 48), 7u);
  }
}

TEST_F(SyncTest, ACheckAfterARestartShowsTheFormattedIdentity) {
  h.run(format(2, "KEEP-ME", 4));
  h.run(line(3, "Check"));
  const Strings els = h.elements();
  ASSERT_EQ(els.size(), 2u);
  EXPECT_EQ(attribute(els[1], "QuorvelVolumeID"), "KEEP-ME");
  EXPECT_EQ(attribute(els[1], "QuorvelReplica"), "4");
}

TEST_F(SyncTest, AFailedFormatAnswersHresultAndStopsTheLoop) {
  h.engine().failNext(kSlotFormat, 5);
  EXPECT_EQ(h.run(format(2, "X", 1) + line(3, "GetVolumeInfo")), 0);
  EXPECT_EQ(h.ordered(), (Strings{"notice 2:12", "Error", "HRESULT", "Shutdown"}));
}

// Refused before it begins, a Format leaves the volume and the engine as
// they were: the next request is served.
TEST_F(SyncTest, AVolumeIdentifierOf32BytesIsRefusedBeforeTheVolumeIsTouched) {
  h.run(line(1, "Check") + format(2, std::string(32, 'v'), 1) + line(3, "GetVolumeInfo"));
  const Strings els = h.elements();
  EXPECT_EQ(Strings(els.begin() + 1, els.begin() + 3), failed(2, 0x80070057));
  EXPECT_EQ(names(h.elements()), (Strings{"KelVolume", "Error", "HRESULT", "KelVolume"}));
  EXPECT_EQ(h.engine().count(kSlotUnmount), 0);
  EXPECT_EQ(h.engine().count(kSlotFormat), 0);
  HandlerHarness hh;
  setVolume(hh.engine());
  hh.run(format(2, std::string(31, 'v'), 1));
  EXPECT_EQ(attribute(hh.elements()[0], "QuorvelVolumeID"), std::string(31, 'v'));
}

TEST_F(SyncTest, FormatEndsAnOpenPackedSessionOnTheOldVolumeFirst) {
  FragmentHost host{h};
  h.run(archiveLine(1, "/p/f", 1, 1) + host.archiveCallbacks(1, "data", 64) + format(2, "NEW", 1));
  const Strings calls = writer().calls;
  const auto end = std::find(calls.begin(), calls.end(), "EndSession@4");
  ASSERT_NE(end, calls.end());
  // The old volume's session before the unmount, the new metadata file's after.
  EXPECT_EQ(writer().unmounts_at_ends, (std::vector<int>{0, 1}));
  // Before anything of the new volume is opened.
  EXPECT_LT(end - calls.begin(), std::find(calls.begin(), calls.end(), "Open(QVMetaData000000.dat,0x40000000,0,0x1)@6") - calls.begin());
  Strings unmounts;
  for (const auto& c : h.engine().callsOf(kSlotUnmount)) unmounts.push_back(c.text);
  EXPECT_EQ(unmounts, (Strings{"Unmount(1)"}));
}

// No archived file stays on its placeholder past a Sync or a rollback
// mount, whether the volume is dirty or not.
TEST_F(SyncTest, SyncsAndRollbackMountsEndAnOpenPackedSession) {
  for (const std::string& request :
       {sync(2, "SyncTime"), sync(2, "SyncPreDeallocate"), sync(2, "SyncFinalisation"),
        line(2, "RollbackMount", "SlotNumber=\"3\" MetaDataFE_LSN=\"100\" FsdLsn=\"200\"")}) {
    SCOPED_TRACE(request);
    listRollbackPoint(3, 100, 200);
    HandlerHarness hh;
    FragmentHost host{hh};
    setVolume(hh.engine());
    hh.run(archiveLine(1, "/p/f", 1, 1) + host.archiveCallbacks(1, "data", 64) + request);
    // The Sync reasons then save the archive's recorded version, whose
    // packed flush ends the save's own session: that is a second end.
    const Strings ends = writer().callsNamed("EndSession");
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.front(), "EndSession@4");
    const fakeengine::Node* n = hh.engine().find("/p/f");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(std::string(n->data.begin(), n->data.end()), "data");
    // Ended before the volume changes: no unmount ran before it.
    ASSERT_FALSE(writer().unmounts_at_ends.empty());
    EXPECT_EQ(writer().unmounts_at_ends.front(), 0);
  }
}

TEST_F(SyncTest, SyncTimeOnACleanVolumeWritesNothing) {
  h.engine().volume.NextWritableBlock = 40;
  h.run(line(1, "Check") + sync(2, "SyncTime"));
  const std::string s = element("KelSync");
  EXPECT_EQ(attribute(s, "Dirty"), "0");
  EXPECT_EQ(attribute(s, "BlockNumber"), "2104");
  EXPECT_EQ(attribute(s, "NextWritableBlock"), "2104");
  EXPECT_TRUE(writer().calls.empty());
  EXPECT_EQ(h.engine().count(kSlotFlush), 0);
}

TEST_F(SyncTest, SyncTimeOnADirtyVolumeSavesTheChangedFilesOwnerReadOnly) {
  h.setRegistry({kPackedOff});
  h.engine().volume.Dirty = 1;
  h.run(line(1, "Check") + dirtyProbe(2) + sync(3, "SyncTime"));
  EXPECT_EQ(volumeCalls(), (Strings{"MountDefault()@1", "SetAttributes(256)@6",
                                    "DeleteFile(/$QuorvelData,QVMetaData000000.dat)@4", kPutInPlace, "Flush(0)@4"}));
  const fakeengine::Node* meta = h.engine().find(kMetaFile0);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->data.size(), 1024u + 12 * 2);
  EXPECT_EQ(u32At(meta->data, 1024 + 12), 31u);
  EXPECT_EQ(meta->mode, 0x100u);
  EXPECT_EQ(attribute(element("KelSync"), "Dirty"), "1");
}

// The end of a packed session flushes the volume, so the engine reports no
// change; the versions the session's archives recorded are saved all the
// same, by "SyncTime" and by "SyncPreDeallocate" (whose record then names
// where the writing ended).
TEST_F(SyncTest, SyncsSaveChangedFilesAlsoWhenTheEngineReportsNoChange) {
  for (const char* reason : {"SyncTime", "SyncPreDeallocate"}) {
    SCOPED_TRACE(reason);
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, metaFile(10752, "VOL-A", 3, {{30, 4, 5}}));
    hh.engine().addFile("/a/x", 30, 3, {{500, 1}}, {'a', 'b', 'c'});
    hh.engine().addFile("/a/y", 31, 3, {{501, 1}}, {'d', 'e', 'f'});
    hh.setRegistry({kPackedOff});
    hh.engine().volume.Dirty = 0;
    hh.probe = [](CKelInterface& itf) { kel::HandlerStateOf(itf).MetaData.SetObjectVersion(31, 9, 9); };
    const std::string full = std::string(reason) == "SyncTime" ? "0" : "1";
    hh.run(line(1, "Check") + probeLine(2) + sync(3, reason));
    EXPECT_EQ(volumeCallsOf(hh), (Strings{"MountDefault()@1", "SetAttributes(256)@6",
                                          "DeleteFile(/$QuorvelData,QVMetaData000000.dat)@4", kPutInPlace,
                                          "Flush(" + full + ")@4"}));
    const fakeengine::Node* meta = hh.engine().find(kMetaFile0);
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->data.size(), 1024u + 12 * 2);
    const std::string answer = hh.elements().back();
    EXPECT_EQ(elementName(answer), "KelSync");
    EXPECT_EQ(attribute(answer, "NextWritableBlock"), "3064");
  }
}

TEST_F(SyncTest, SyncMountNeverMounts) {
  h.run(sync(2, "SyncMount"));
  EXPECT_EQ(h.engine().count(kSlotMountDefault), 0);
  EXPECT_EQ(h.engine().count(kSlotFlush), 1);
}

TEST_F(SyncTest, SyncInternalMountsAndAnswersTheVolume) {
  h.run(sync(2, "SyncInternal"));
  EXPECT_EQ(volumeCalls(), (Strings{"MountDefault()@1"}));
  EXPECT_EQ(names(h.elements()), (Strings{"KelVolume"}));
}

TEST_F(SyncTest, SyncOnAnUnmountedVolumeSendsOnlyTheNotice) {
  // Each run is a new request interface, with nothing mounted.
  h.run(sync(2, "SyncTime"));
  h.run(sync(3, "SyncPreDeallocate"));
  EXPECT_TRUE(h.elements().empty());
  EXPECT_EQ(h.notices(), (Strings{"2:12", "3:12"}));
  EXPECT_EQ(h.engine().count(kSlotMountDefault), 0);
}

TEST_F(SyncTest, AnUnknownReasonIsRefused) {
  h.run(line(1, "Check") + sync(2, "synctime"));
  EXPECT_EQ(h.elements().back(), hresult(2, 0x8007054F));
}

TEST_F(SyncTest, PreDeallocateAnswersKelSyncAlsoWhenTheSaveFails) {
  h.engine().volume.Dirty = 1;
  h.probe = [](CKelInterface& itf) {
    kel::HandlerStateOf(itf).MetaData.SetObjectVersion(31, 9, 9);
    writer().open_result = 0x82000010;
  };
  h.run(line(1, "Check") + probeLine(2) + sync(3, "SyncPreDeallocate"));
  const std::string s = element("KelSync");
  EXPECT_EQ(attribute(s, "Dirty"), "1");
  EXPECT_EQ(attribute(s, "BlockNumber"), "3064");
  EXPECT_EQ(attribute(s, "NextWritableBlock"), "0");
  // The end of the input then ends the loop, whose save fails the same way
  // and says so.
  ASSERT_EQ(names(h.elements()), (Strings{"KelVolume", "KelSync", "Error"}));
  EXPECT_NE(h.elements()[2].find(">Unmount could not write the changes answered since the last Sync (error 82)"),
            std::string::npos)
      << h.elements()[2];
  const auto& logs = h.engine().logs;
  EXPECT_NE(std::find(logs.begin(), logs.end(), u"SaveMetaDataFiles failed: 82"), logs.end());
}

// The unmounting flag comes after the packed session ended, and stays.
TEST_F(SyncTest, PreDeallocateSetsTheUnmountFlagAfterThePackedSessionEnded) {
  FragmentHost host{h};
  h.engine().volume.Dirty = 1;
  h.run(archiveLine(1, "/p/f", 1, 1) + host.archiveCallbacks(1, "data", 64) + sync(2, "SyncPreDeallocate"));
  Strings ends = writer().callsNamed("EndSession");
  EXPECT_EQ(ends, (Strings{"EndSession@4", "EndSession@4!u"}));
  const auto t = h.transcript();
  std::vector<int> flags;
  for (const auto& e : t)
    if (e.is_notice()) flags.push_back(e.unmount);
  EXPECT_EQ(flags, (std::vector<int>{0, 1}));
}

// A save that fails leaves the store's file changed, also when the file was
// written and only the flush that records it failed: the next save writes
// it again.
// A save writes a store file's new image whole beside it before the image
// takes its place: one that fails at any step leaves the file as it was, or
// (the step after the old file went) the whole image beside its place,
// never empty or short; the file stays changed, and the next save puts the
// image in place whole, with no image left beside it.
TEST_F(SyncTest, AFailedSaveLeavesTheFileWholeAndChangedForTheNextSave) {
  enum class Fault { OpenRefused, ShortWrite, Slot };
  // What the failed save left: the old file, the whole image beside the
  // absent file (it failed once the old file went), or the image in the
  // file's place (its flush failed).
  enum class Left { Old, ImageBeside, New };
  struct Case {
    const char* what;
    Fault fault;
    int slot;  // with Fault::Slot, its first call in the Sync fails
    std::uint32_t hr;
    Left left = Left::Old;
    int result = KEL_EIO;  // with Fault::Slot, what the failing call answers
  } cases[] = {{"open refused", Fault::OpenRefused, -1, 0x80070052},
               {"short write", Fault::ShortWrite, -1, 0x8007001D},
               {"image not made: a drive fault", Fault::Slot, kSlotCreateFile, 0x8007045D},
               {"image not made: its name taken", Fault::Slot, kSlotCreateFile, 0x80070052, Left::Old, KEL_EEXIST},
               {"image's close fails", Fault::Slot, kSlotCloseFile, 0x8007045D},
               {"image's attributes fail", Fault::Slot, kSlotSetAttributes, 0x8007045D},
               {"old file not removed", Fault::Slot, kSlotDeleteFile, 0x8007045D},
               {"image not renamed", Fault::Slot, kSlotRename, 0x8007045D, Left::ImageBeside},
               {"flush fails", Fault::Slot, kSlotFlush, 0x8007045D, Left::New}};
  const std::string image = "/$QuorvelData/QVMetaData000000.new";
  const std::vector<std::uint8_t> before = metaFile(10752, "VOL-A", 3, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.setRegistry({kPackedOff});
    hh.engine().volume.Dirty = 1;
    putMetaFile(0, before);
    std::vector<std::uint32_t> dirty;
    // The bytes of the file and of an image beside it after the failed save.
    std::optional<std::vector<std::uint8_t>> file, beside;
    int probes = 0;
    hh.probe = [&](CKelInterface& itf) {
      auto& store = kel::HandlerStateOf(itf).MetaData;
      if (probes++ == 0) {
        store.SetObjectVersion(31, 9, 9);
        writer().open_result = c.fault == Fault::OpenRefused ? 0x82000010 : 0;
        writer().write_takes_nothing = c.fault == Fault::ShortWrite;
        if (c.fault == Fault::Slot) hh.engine().failNext(c.slot, c.result);
      } else {
        for (auto* f : store.GetDirtyFiles()) dirty.push_back(f->FileIndex());
        if (const fakeengine::Node* n = hh.engine().find(kMetaFile0)) file = n->data;
        if (const fakeengine::Node* n = hh.engine().find(image)) beside = n->data;
        writer().open_result = 0;
        writer().write_takes_nothing = false;
      }
    };
    hh.run(line(1, "Check") + probeLine(2) + sync(3, "SyncTime") + probeLine(4) + sync(5, "SyncTime"));
    const Strings els = hh.elements();
    EXPECT_EQ(Strings(els.begin() + 1, els.begin() + 3), failed(3, c.hr));
    EXPECT_EQ(dirty, (std::vector<std::uint32_t>{0}));
    const std::vector<std::uint8_t> after = metaFile(10752, "VOL-A", 3, {{31, 9, 9}});
    if (c.left == Left::ImageBeside) {
      EXPECT_FALSE(file);
      EXPECT_EQ(beside, after) << "the image beside the absent file is whole";
    } else {
      EXPECT_EQ(file, c.left == Left::Old ? before : after) << "the file is the last save's or the new one whole";
    }
    EXPECT_EQ(elementName(els.back()), "KelSync");
    EXPECT_EQ(attribute(els[3], "Dirty"), "1");
    ASSERT_NE(hh.engine().find(kMetaFile0), nullptr);
    EXPECT_EQ(hh.engine().find(kMetaFile0)->data, after);
    EXPECT_EQ(hh.engine().find(image), nullptr) << "an image left beside the file";
  }
}

// A store file the store took from the whole image beside its absent
// place (a save cut between removing the old file and naming the image)
// gets the file's name before a new image is written: a save that fails
// after that leaves the file as the image held it, never absent.
TEST_F(SyncTest, AFileTakenFromItsImageIsPutInPlaceBeforeANewImageIsWritten) {
  const std::string image = "/$QuorvelData/QVMetaData000000.new";
  const std::vector<std::uint8_t> held = metaFile(10752, "VOL-A", 3, {{30, 4, 5}});
  h.setRegistry({kPackedOff});
  h.engine().volume.Dirty = 1;
  h.engine().nodes.erase(kMetaFile0);
  h.engine().addFile(image, 77, 0, {}, held);
  std::optional<std::vector<std::uint8_t>> file;
  int probes = 0;
  h.probe = [&](CKelInterface& itf) {
    if (probes++ == 0) {
      kel::HandlerStateOf(itf).MetaData.SetObjectVersion(31, 9, 9);
      writer().open_result = 0x82000010;
    } else {
      if (const fakeengine::Node* n = h.engine().find(kMetaFile0)) file = n->data;
      writer().open_result = 0;
    }
  };
  h.run(line(1, "Check") + probeLine(2) + sync(3, "SyncTime") + probeLine(4) + sync(5, "SyncTime"));
  const Strings els = h.elements();
  EXPECT_EQ(Strings(els.begin() + 1, els.begin() + 3), failed(3, 0x80070052));
  EXPECT_EQ(file, held) << "the file is the image it was taken from";
  EXPECT_EQ(elementName(els.back()), "KelSync");
  ASSERT_NE(h.engine().find(kMetaFile0), nullptr);
  EXPECT_EQ(h.engine().find(kMetaFile0)->data, metaFile(10752, "VOL-A", 3, {{30, 4, 5}, {31, 9, 9}}));
  EXPECT_EQ(h.engine().find(image), nullptr);
}

// The store file's close leaves the flush to the Sync's own: the volume is
// flushed once, after the file got its attributes.
TEST_F(SyncTest, TheStoreFilesCloseLeavesItsFlushToTheSyncsFlush) {
  h.setRegistry({kPackedOff});
  h.engine().volume.Dirty = 1;
  h.run(line(1, "Check") + dirtyProbe(2) + sync(3, "SyncTime"));
  const Strings calls = writer().calls;
  const auto postpone = std::find(calls.begin(), calls.end(), "PostponeFlushAtClose@6");
  const auto close = std::find(calls.begin(), calls.end(), "Close@6");
  ASSERT_NE(postpone, calls.end());
  EXPECT_LT(postpone, close);
  EXPECT_EQ(volumeCalls(), (Strings{"MountDefault()@1", "SetAttributes(256)@6",
                                    "DeleteFile(/$QuorvelData,QVMetaData000000.dat)@4", kPutInPlace, "Flush(0)@4"}));
}

// A save that fails on a full cartridge answers disc full, packed or not:
// the last disc out of resources, or no free block (the engine reports no
// figures once the last disc is within its near-full room). With room left
// the road's own answer stays. The volume's information may be unreadable
// after the failure (the drive gone): that is no want of room.
TEST_F(SyncTest, ASaveThatFailsOnAFullCartridgeAnswersDiscFull) {
  struct Case {
    const char* what;
    bool packed;
    std::uint32_t protect_flags;
    bool no_figures;
    std::uint32_t hr;
    bool info_unreadable = false;
    std::uint32_t open_error = 0;  // the writer's own want of room: 112
  } cases[] = {
      {"packed session end refused, last disc out of resources", true, 0x800, false, 0x80070070},
      {"packed session end refused, last disc within its near-full room", true, 0, true, 0x80070070},
      {"packed session end refused, room left", true, 0, false, 0x8007045D},
      {"store file refused, last disc out of resources", false, 0x800, false, 0x80070070},
      {"store file refused, last disc within its near-full room", false, 0, true, 0x80070070},
      {"store file refused, room left", false, 0, false, 0x80070052},
      {"store file refused by the writer for want of room, room left in the figures", false, 0, false, 0x80070070,
       false, 112},
      {"packed session end refused by a drive fault, volume information unreadable", true, 0, false, 0x8007045D,
       true},
      {"packed session end refused, last disc out of resources, volume information unreadable", true, 0x800, false,
       0x80070070, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerHarness hh;
    FragmentHost host{hh};
    setVolume(hh.engine());
    if (!c.packed) hh.setRegistry({kPackedOff});
    hh.engine().volume.Dirty = 1;
    MDCFS_MOUNT_INFORMATION mi{};
    mi.WriteProtectReasonFlags = c.protect_flags;
    const auto* p = reinterpret_cast<const std::uint8_t*>(&mi);
    hh.engine().fsctl_answers[kel::kFsctlGetVolumeMountInformation].assign(p, p + sizeof mi);
    if (c.no_figures)
      hh.engine().fsctl_answers[kel::kFsctlGetStatfsSizeInfo].assign(sizeof(MDCFS_STATFS_SIZEINFO), 0);
    hh.probe = [&](CKelInterface& itf) {
      kel::HandlerStateOf(itf).MetaData.SetObjectVersion(31, 9, 9);
      if (c.packed) writer().end_result = kel::SessionEnd{0x45D, 0, {}, {}, {}, {}};
      else writer().open_result = c.open_error ? 0x82000023 : 0x82000010;
      writer().open_error = c.open_error;
      // The asks of the volume's information: as the Sync begins, and after
      // the session end's failure.
      if (c.info_unreadable) hh.engine().failNext(kSlotFsInfo, KEL_EIO, 2);
    };
    hh.run(line(1, "Check") + archiveLine(2, "/p/f", 1, 1) + host.archiveCallbacks(2, "data", 64) + probeLine(3) +
           sync(4, "SyncTime"));
    // The Sync's answer; the end of the input then ends the loop, whose
    // save fails too.
    const Strings& all = hh.elements();
    const auto answer =
        std::find_if(all.begin(), all.end(), [](const std::string& e) { return elementName(e) == "HRESULT"; });
    ASSERT_NE(answer, all.end());
    EXPECT_EQ(*answer, hresult(4, c.hr));
    // A Sync short of room says what it could not write, the blocks it
    // needs and the blocks the volume has; one that failed otherwise does
    // not blame the room.
    Strings room;  // the Sync's own, said before its answer
    for (auto e = all.begin(); e != answer; ++e)
      if (elementName(*e) == "Error" && e->find("Sync not done for want of room") != std::string::npos)
        room.push_back(*e);
    if (c.hr == 0x80070070) {
      ASSERT_EQ(room.size(), 1u);
      EXPECT_NE(room[0].find("files (QVMetaData000000.dat), 0 blocks of packed files waiting"), std::string::npos) << room[0];
      EXPECT_NE(room[0].find("they need up to "), std::string::npos) << room[0];
      const char* has = c.info_unreadable ? " blocks, the volume has an unknown number of blocks free (its figures "
                                            "could not be read)"
                                          : " blocks, the volume has 90000 free";
      EXPECT_NE(room[0].find(has), std::string::npos) << room[0];
    } else {
      EXPECT_TRUE(room.empty()) << room.front();
    }
  }
}

TEST_F(SyncTest, FinalisationHandsOverWithMode4ThenFinalisesTheMedium) {
  h.run(line(1, "Check") + sync(2, "SyncFinalisation"));
  EXPECT_EQ(fakeengine::sdk().calls,
            (Strings{"SetCallbacks(2,4)@3", "DoFinalize(" + h.cookieText() + ")@3"}));
  EXPECT_EQ(names(h.elements()), (Strings{"KelVolume", "KelSync"}));
  fakeengine::sdk().reset();
  fakeengine::sdk().finalize_result = 0x8100000000000001ull;
  HandlerHarness hh;
  setVolume(hh.engine());
  hh.run(line(1, "Check") + sync(2, "SyncFinalisation"));
  EXPECT_EQ(hh.elements().back(), hresult(2, 0x8007054F));
}

// "UnmountVolume" ends the packed session, then saves what was answered
// (the store's changed file, written through a session of its own that
// ends too) and only then unmounts.
TEST_F(SyncTest, UnmountVolumeEndsThePackedSessionAndSavesBeforeTheUnmount) {
  FragmentHost host{h};
  h.run(archiveLine(1, "/p/f", 6, 7) + host.archiveCallbacks(1, "data", 64) + line(2, "UnmountVolume"));
  EXPECT_EQ(writer().callsNamed("EndSession"), (Strings{"EndSession@4", "EndSession@4"}));
  EXPECT_EQ(writer().unmounts_at_ends, (std::vector<int>{0, 0}));
  EXPECT_EQ(h.engine().count(kSlotUnmount), 1);
  EXPECT_TRUE(h.engine().find("/p/f") && std::string(h.engine().find("/p/f")->data.begin(),
                                                     h.engine().find("/p/f")->data.end()) == "data");
  const fakeengine::Node* meta = h.engine().find(kMetaFile0);
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->data.size(), 1024u + 24);
  EXPECT_EQ(u32At(meta->data, 1036), h.engine().find("/p/f")->id);
  EXPECT_EQ(u32At(meta->data, 1040), 6u);
  EXPECT_EQ(u32At(meta->data, 1044), 7u);
  EXPECT_EQ(names(h.elements()),
            (Strings{"KelFragment", "KelFragment", "KelFragment", "KelArchive", "KelSuccess", "Shutdown"}));
}

// However else the loop ends (its input ends, a line does not parse, an
// opcode it does not serve), it ends the packed session, saves what it
// answered and unmounts before it returns, with the ending's own exit code
// and answers.
TEST_F(SyncTest, EveryEndOfTheLoopSavesAndUnmountsFirst) {
  const struct {
    const char* what;
    std::string last;
    std::uint16_t code;
    const char* answer;
  } cases[] = {
      {"end of input", "", static_cast<std::uint16_t>(platform::kSaxErrNoElements & 0xFFFF), "KelArchive"},
      {"a line that does not parse", "<ArchiveFileSystemOperation SequenceNumber=\"3\" Opcode=\"Ch\n",
       static_cast<std::uint16_t>(platform::kSaxErrUnclosedToken & 0xFFFF), "KelArchive"},
      {"a stray callback", line(3, "WriteCallback", "FragmentFileSize=\"10\" BytesToWrite=\"10\""), 1359,
       "KelArchive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writer().reset();
    HandlerHarness hh;
    hh.recordEndOfRun = true;
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, metaFile(10752, "VOL-A", 3, {{30, 4, 5}}));
    FragmentHost host{hh};
    EXPECT_EQ(hh.run(line(1, "Check") + archiveLine(2, "/p/f", 6, 7) + host.archiveCallbacks(2, "data", 64) + c.last),
              c.code);
    EXPECT_EQ(names(hh.elements()).back(), c.answer);
    EXPECT_EQ(writer().callsNamed("EndSession").size(), 2u) << "the archive's session, the save's";
    EXPECT_EQ(writer().unmounts_at_ends, (std::vector<int>{0, 0}));
    const Strings unmounts = hh.engine().texts(kSlotUnmount);
    EXPECT_EQ(unmounts, (Strings{"Unmount(1)"}));
    const fakeengine::Node* meta = hh.engine().find(kMetaFile0);
    ASSERT_NE(meta, nullptr);
    ASSERT_EQ(meta->data.size(), 1024u + 24);
    EXPECT_EQ(u32At(meta->data, 1040), 6u);
    EXPECT_EQ(u32At(meta->data, 1044), 7u);
    // The unmount is the last call, after the save's flush.
    ASSERT_FALSE(hh.engine().calls.empty());
    EXPECT_EQ(hh.engine().calls.back().slot, kSlotUnmount);
    EXPECT_EQ(hh.engine().calls.back().phase, 2u);
  }
  // Nothing mounted, nothing answered: the end touches nothing.
  writer().reset();
  HandlerHarness hh;
  hh.recordEndOfRun = true;
  EXPECT_EQ(hh.run(""), static_cast<std::uint16_t>(platform::kSaxErrNoElements & 0xFFFF));
  EXPECT_EQ(hh.engine().count(kSlotUnmount), 0);
  EXPECT_TRUE(writer().calls.empty());
}

// A session end that failed where no request could answer it (the idle
// timer's) is answered once, by the next request after which the host
// counts its archived files safe: a Sync or an unmount names each file lost
// in an "Error" message of its own, their number in one more, and answers
// the failure (a lost file of the metadata store is the engine's, not
// named); the Sync after it finds
// nothing left to answer. Another request (GetVolumeInfo here) leaves it
// for them.
TEST_F(SyncTest, AFailedSessionEndIsAnsweredByTheNextSyncOrUnmountOnce) {
  const AfterAnEnd cases[] = {
      {"SyncTime", sync(2, "SyncTime"), {"KelVolume", "Error", "Error", "Error", "HRESULT", "KelSync"}},
      {"SyncMount", sync(2, "SyncMount"), {"KelVolume", "Error", "Error", "Error", "HRESULT", "KelSync"}},
      {"SyncFinalisation", sync(2, "SyncFinalisation"), {"KelVolume", "Error", "Error", "Error", "HRESULT", "KelSync"}},
      {"SyncPreDeallocate", sync(2, "SyncPreDeallocate"), {"KelVolume", "Error", "Error", "Error", "HRESULT", "KelSync"}},
      {"UnmountVolume", line(2, "UnmountVolume"), {"KelVolume", "Error", "Error", "Error", "HRESULT", "Shutdown"}},
      {"GetVolumeInfo", line(2, "GetVolumeInfo"), {"KelVolume", "KelVolume", "Error", "Error", "Error", "HRESULT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Strings elements = afterAnUnansweredEnd(kLostEnd, c.request + sync(3, "SyncTime"));
    EXPECT_EQ(names(elements), c.answers);
    expectTheHostsTwoFilesNamedLost(elements);
    EXPECT_NE(std::find(elements.begin(), elements.end(), hresult(c.what == std::string("GetVolumeInfo") ? 3 : 2,
                                                                  0x8007006E)),
              elements.end());
  }
}

// A request that ends the packed session before it changes a name (a
// Rename, a RenameDirectory, a Delete) names the files an earlier end lost,
// as a Sync does, before its answer; that earlier failure is no failure of
// its own: it answers its change, and the Sync after it names nothing again.
TEST_F(SyncTest, ANameRequestNamesTheFilesAnEarlierEndLostAndAnswersItsOwnChange) {
  const AfterAnEnd cases[] = {
      {"Rename",
       line(2, "Rename",
            "Name=\"/q\" NewName=\"/r\" OldGeneration=\"0\" OldVersion=\"0\" NewGeneration=\"1\" "
            "NewVersion=\"1\" KernelInterface=\"0\" BlockNumber=\"0\""),
       {"KelVolume", "Error", "Error", "Error", "KelVolume", "KelSync"}},
      {"RenameDirectory", line(2, "RenameDirectory", "Name=\"/d\" NewName=\"/e\" KernelInterface=\"0\" BlockNumber=\"0\""),
       {"KelVolume", "Error", "Error", "Error", "KelVolume", "KelSync"}},
      {"Delete", line(2, "Delete", "Name=\"/q\" Generation=\"0\" Version=\"0\" KernelInterface=\"0\" BlockNumber=\"0\""),
       {"KelVolume", "Error", "Error", "Error", "KelVolume", "KelSync"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Strings elements =
        afterAnUnansweredEnd(kLostEnd, c.request + sync(3, "SyncTime"), [](fakeengine::FakeEngine& e) {
          e.addFolder("/$QuorvelData", 50);
          e.addFile("/q", 40, 3);
          e.addFolder("/d");
        });
    EXPECT_EQ(names(elements), c.answers);
    expectTheHostsTwoFilesNamedLost(elements);
  }
}

// A failed end that lost none of the host's files, whatever else it lost
// (a file of the metadata store, the engine's own, which the Sync writes
// again), is made good by a Sync whose own end wrote everything: it
// answers KelSync and says nothing of the earlier end.
TEST_F(SyncTest, AFailedSessionEndThatLostNoFileOfTheHostIsMadeGoodByTheNextSyncWithoutAWord) {
  const struct {
    const char* what;
    kel::SessionEnd end;
  } cases[] = {
      {"nothing lost", kel::SessionEnd{1117, 0, {}, {}, {}, {}}},
      {"a file of the store lost", kel::SessionEnd{1117, 1, {{"/$QuorvelData/QVMetaData000000.dat", 8}}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Strings elements = afterAnUnansweredEnd(c.end, sync(2, "SyncTime"));
    EXPECT_EQ(names(elements), (Strings{"KelVolume", "KelSync"}));
  }
}

// Files a kept session wrote elsewhere than their archive told (its first
// block moved) are named by the next Sync or unmount, each in an "Error"
// message of its own (a file of the metadata store, the engine's, is not);
// nothing failed, so the request answers as it would without them, and
// the Sync after it names none again.
TEST_F(SyncTest, FilesWrittenElsewhereThanToldAreNamedByTheNextSyncOrUnmountOnce) {
  const AfterAnEnd cases[] = {
      {"SyncTime", sync(2, "SyncTime"), {"KelVolume", "Error", "Error", "KelSync", "KelSync"}},
      {"UnmountVolume", line(2, "UnmountVolume"), {"KelVolume", "Error", "Error", "KelSuccess", "Shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kel::SessionEnd moved{};
    moved.Moved = {{"/p/a b.bin", 7}, {kMetaFile0, 8}, {"/p/c", 9}};
    const Strings elements = afterAnUnansweredEnd(moved, c.request + sync(3, "SyncTime"));
    EXPECT_EQ(names(elements), c.answers);
    const Strings errors = errorTexts(elements);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Archived file written at another place than its KelArchive told: /p/a b.bin");
    EXPECT_EQ(errors[1], "Archived file written at another place than its KelArchive told: /p/c");
  }
}

// An unmount whose save does not reach the disc answers its HRESULT, packed
// writing off as on, and says what it did not write; also when the
// volume's figures cannot be read first (the drive gone), which is no
// reason to leave the changes unsaved. With nothing changed there is
// nothing to save: "KelSuccess", whatever the figures.
TEST_F(SyncTest, AnUnmountWhoseSaveFailsAnswersItsHresultAndSaysWhatWasNotWritten) {
  const struct {
    const char* what;
    bool changed;
    bool info_unreadable;
    Strings answers;
  } cases[] = {
      {"the flush fails", true, false, {"Error", "HRESULT", "Shutdown"}},
      {"the figures unreadable, the flush fails", true, true, {"Error", "HRESULT", "Shutdown"}},
      {"nothing changed, the figures unreadable", false, true, {"KelSuccess", "Shutdown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writer().reset();
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.setRegistry({kPackedOff});
    putMetaFile(0, metaFile(10752, "VOL-A", 3, {}));
    hh.probe = [&](CKelInterface& itf) {
      if (c.changed) kel::HandlerStateOf(itf).MetaData.SetObjectVersion(31, 9, 9);
      if (c.info_unreadable) hh.engine().failNext(kSlotFsInfo, KEL_EIO);
      hh.engine().failNext(kSlotFlush, KEL_EIO, 4);
    };
    hh.run(line(1, "Check") + probeLine(2) + line(3, "UnmountVolume"));
    const Strings unmount = answersAndShutdown(hh.elements(), "3");
    ASSERT_EQ(names(unmount), c.answers);
    if (!c.changed) continue;
    EXPECT_NE(unmount[0].find(">Unmount could not write the changes answered since the last Sync (error 1117): the "
                              "files of the metadata store (QVMetaData000000.dat) and the metadata of the volume "
                              "were not written.<"),
              std::string::npos)
        << unmount[0];
    EXPECT_EQ(unmount[1], hresult(3, 0x8007045D));
    EXPECT_EQ(hh.engine().count(kSlotUnmount), 1) << "the unmount runs all the same";
  }
}

// An outage that cut a move to the next disc let the mount go; an unmount
// that cannot mount the volume again says that nothing answered since the
// last Sync was written, with the code the mount failed with as the host
// is answered it (an outage's as the I/O error), and answers that HRESULT.
TEST_F(SyncTest, AnUnmountThatCannotMountAgainAfterACutMoveAnswersTheMountsFailure) {
  const struct {
    const char* what;
    int mount_result;
    DWORD said;
    std::uint32_t answered;
  } cases[] = {
      {"an outage", KEL_EOUTAGE, 1117, 0x8007045D},
      {"no memory", KEL_ENOMEM, 8, 0x80070008},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writer().reset();
    HandlerHarness hh;
    setVolume(hh.engine());
    hh.engine().addFolder("/$QuorvelData", 50);
    hh.engine().fsctl_answers[kel::kFsctlGetRemountDue] = {1, 0, 0, 0};
    hh.engine().failNext(kSlotFsInfo, KEL_EOUTAGE, 1);
    hh.probe = [&](CKelInterface&) { hh.engine().failNext(kSlotMountDefault, c.mount_result, 1); };
    hh.run(line(1, "GetVolumeInfo") + probeLine(2) + line(3, "UnmountVolume"));
    const Strings unmount = answersAndShutdown(hh.elements(), "3");
    ASSERT_EQ(names(unmount), (Strings{"Error", "HRESULT", "Shutdown"}));
    EXPECT_EQ(errorTexts(unmount), (Strings{"Unmount could not write the changes answered since the last Sync (error " +
                                             std::to_string(c.said) +
                                             "): the files of the metadata store (none changed) and the metadata "
                                             "of the volume were not written."}));
    EXPECT_EQ(unmount[1], hresult(3, c.answered));
  }
}

// A session end that fails in a Sync is answered by that Sync, and only
// there: the next Sync answers "KelSync".
TEST_F(SyncTest, ASessionEndThatFailsInTheSyncIsAnsweredThere) {
  FragmentHost host{h};
  writer().end_result = kel::SessionEnd{112, 1, {}, {}, {}, {}};
  // Only the archive's session fails; the metadata file's does not.
  h.probe = [](CKelInterface&) { writer().end_result = {}; };
  h.run(archiveLine(1, "/p/f", 1, 1) + host.archiveCallbacks(1, "data", 64) + sync(2, "SyncTime") +
        probeLine(3) + sync(4, "SyncTime"));
  const Strings all = names(h.elements());
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(Strings(all.end() - 3, all.end()), (Strings{"Error", "HRESULT", "KelSync"}));
  EXPECT_EQ(h.elements()[all.size() - 2], hresult(2, 0x80070070));
}

// A rollback mount and the return to the current state leave the store
// with the current volume's files only.
TEST_F(SyncTest, SyncAfterRollbackMountsWritesTheCurrentVolumesRecords) {
  h.setRegistry({kPackedOff});
  h.engine().volume.Dirty = 1;
  listRollbackPoint(3, 100, 200);
  const std::string rollback =
      line(2, "RollbackMount", "SlotNumber=\"3\" MetaDataFE_LSN=\"100\" FsdLsn=\"200\"") +
      line(3, "RollbackMount", "SlotNumber=\"0\" MetaDataFE_LSN=\"0\" FsdLsn=\"0\"");
  const std::string rename =
      line(4, "Rename",
           "Name=\"/a/x\" NewName=\"/a/z\" OldGeneration=\"4\" OldVersion=\"5\" NewGeneration=\"6\" "
           "NewVersion=\"7\" KernelInterface=\"0\" BlockNumber=\"0\"");
  h.run(line(1, "Check") + rollback + rename + sync(5, "SyncTime"));
  const Strings got = names(h.elements());
  EXPECT_EQ(got, (Strings{"KelVolume", "KelVolume", "KelVolume", "KelVolume", "KelSync"}));
  const fakeengine::Node* meta = h.engine().find(kMetaFile0);
  ASSERT_NE(meta, nullptr);
  ASSERT_EQ(meta->data.size(), 1024u + 12);
  EXPECT_EQ(u32At(meta->data, 1024), 30u);
  EXPECT_EQ(u32At(meta->data, 1028), 6u);
  EXPECT_EQ(u32At(meta->data, 1032), 7u);
}

}  // namespace

namespace {

// A host's whole session: every request but UnmountVolume gets exactly one
// end-of-request notice, the callbacks none of their own.
TEST_F(SyncTest, EveryRequestButUnmountVolumeHasExactlyOneNotice) {
  FragmentHost host{h};
  h.engine().volume.Dirty = 1;
  const std::string data = pattern(5000, 20);
  const std::string lines =
      line(1, "Check") + archiveLine(2, "/n/f", 1, 1) + host.archiveCallbacks(2, data, 2048) +
      line(3, "ReadDirectory", "Name=\"/n\"") + verifyLine(4, "/n/f", 1, 1) + openFragmentLine(4, 4096) +
      readLine(4) + readLine(4) +
      line(5, "Rename",
           "Name=\"/n/f\" NewName=\"/m/g\" OldGeneration=\"1\" OldVersion=\"1\" NewGeneration=\"2\" "
           "NewVersion=\"2\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      line(6, "Delete", "Name=\"/m/g\" Generation=\"2\" Version=\"2\" KernelInterface=\"0\" BlockNumber=\"0\"") +
      sync(7, "SyncTime") + sync(8, "SyncPreDeallocate") + line(9, "UnmountVolume");
  EXPECT_EQ(h.run(lines), 0);
  EXPECT_EQ(h.notices(), (Strings{"1:12", "2:12", "3:12", "4:12", "5:12", "6:12", "7:12", "8:12"}));
  EXPECT_TRUE(host.received == data);
  const Strings got = names(h.elements());
  EXPECT_EQ(std::count(got.begin(), got.end(), "HRESULT"), 0);
  EXPECT_EQ(got.back(), "Shutdown");
}

}  // namespace
