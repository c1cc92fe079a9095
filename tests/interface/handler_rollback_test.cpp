// "RollbackMount" and "GetRollbackInfo" through the request loop over the
// fake engine; the drive utility library's failures through its stand-in.
#include "kel/handler.h"
#include "support/fake_drive_sdk.h"
#include "support/handler_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <optional>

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

std::string rollbackMount(std::uint64_t seq, std::uint32_t slot, std::uint32_t fe, std::uint32_t fsd) {
  return line(seq, "RollbackMount",
              "SlotNumber=\"" + std::to_string(slot) + "\" MetaDataFE_LSN=\"" + std::to_string(fe) +
                  "\" FsdLsn=\"" + std::to_string(fsd) + "\"");
}

// Mount-related calls with their phases.
Strings mounts(fakeengine::FakeEngine& e) {
  Strings out;
  for (const auto& c : e.calls)
    if (c.slot == kSlotMountDefault || c.slot == kSlotMountRollback || c.slot == kSlotUnmount)
      out.push_back(c.text + "@" + std::to_string(c.phase));
  return out;
}

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeengine::sdk().reset();
    volume();
  }
  void volume() {
    h.engine().reset();
    setVolume(h.engine());
    h.engine().addFolder("/$QuorvelData", 50);
    putMetaFile(0, handlertest::metaFile(10752, "VOL-A", 3, {{30, 4, 5}}));
    h.engine().addFile("/f", 30, 10);
  }
  // The points the drive utility library lists, newest first as it does.
  static void listPoints(std::initializer_list<std::array<std::uint32_t, 3>> points) {
    fakeengine::sdk().points.clear();
    for (const auto& p : points) {
      _KEL_SDK_ROLLBACK_INFO info;
      info.SlotNumber = static_cast<std::uint8_t>(p[0]);
      info.MetaDataFE_LSN = static_cast<std::int32_t>(p[1]);
      info.FsdLsn = static_cast<std::int32_t>(p[2]);
      fakeengine::sdk().points.push_back(info);
    }
  }
  HandlerHarness h;
};

TEST_F(RollbackTest, GetRollbackInfoAnswersDriveSdkFailuresAsHresult) {
  fakeengine::sdk().rollback_result = 0x8100000000000002ull;
  h.run(line(13, "GetRollbackInfo"));
  EXPECT_EQ(h.elements(), failed(13, 0x800710D2));
  EXPECT_EQ(h.ordered(), (Strings{"notice 13:12", "Error", "HRESULT"}));
}

// Three zeros name the newest state; zeros in some fields only name no
// point the medium lists: refused as any other, nothing let go.
TEST_F(RollbackTest, OnlyThreeZerosMountTheNewestState) {
  listPoints({{7, 10, 20}});
  h.run(line(1, "Check") + rollbackMount(2, 7, 0, 20) + rollbackMount(3, 7, 10, 0) + rollbackMount(4, 7, 0, 0) +
        rollbackMount(5, 0, 0, 0));
  EXPECT_EQ(mounts(h.engine()), (Strings{"MountDefault()@1", "Unmount(1)@2", "MountDefault()@1"}));
  Strings answers;
  for (const auto& e : h.elements())
    if (elementName(e) != "Error") answers.push_back(elementName(e) == "HRESULT" ? e : elementName(e));
  EXPECT_EQ(answers, (Strings{"KelVolume", hresult(2, 0x80070057), hresult(3, 0x80070057), hresult(4, 0x80070057),
                              "KelVolume"}));
}

TEST_F(RollbackTest, RollbackMountAtAPointLoadsTheStoreInFullAndALaterCheckKeepsIt) {
  bool after_mount = false, after_check = false;
  std::size_t dirty = 99;
  int probes = 0;
  h.probe = [&](CKelInterface& itf) {
    auto& store = kel::HandlerStateOf(itf).MetaData;
    if (probes++ == 0) {
      after_mount = store.LoadedInFull();
    } else {
      after_check = store.LoadedInFull();
      dirty = store.GetDirtyFiles().size();
    }
  };
  const std::string renamed =
      line(5, "Rename",
           "Name=\"/f\" NewName=\"/g\" OldGeneration=\"4\" OldVersion=\"5\" NewGeneration=\"6\" "
           "NewVersion=\"7\" KernelInterface=\"0\" BlockNumber=\"0\"");
  listPoints({{3, 1000, 2000}});
  h.run(rollbackMount(2, 3, 1000, 2000) + probeLine(3) + line(4, "Check") + renamed + probeLine(6));
  EXPECT_EQ(mounts(h.engine()), (Strings{"MountRollback(3,1000,2000)@1"}));
  // The point was looked up in the listing first.
  ASSERT_FALSE(fakeengine::sdk().calls.empty());
  EXPECT_EQ(fakeengine::sdk().calls.front(), "SetCallbacks(2,3)@3");
  // The refresh right after the mount runs in phase 1, the store in 5.
  EXPECT_EQ(h.engine().callsOf(kSlotFsInfo).front().phase, 1u);
  EXPECT_EQ(h.engine().callsOf(kSlotOpenFile).front().phase, 5u);
  EXPECT_TRUE(after_mount);
  EXPECT_TRUE(after_check);
  EXPECT_EQ(dirty, 0u);  // the rename's new values stay in memory
  EXPECT_EQ(h.ordered(), (Strings{"KelVolume", "notice 2:12", "KelVolume", "notice 4:12", "KelVolume",
                                  "notice 5:12"}));
}

TEST_F(RollbackTest, FailedUnmountOrMountEndsTheRequest) {
  listPoints({{1, 10, 20}});
  // Unmount fails: the volume stays mounted and is not mounted again.
  h.engine().failNext(kSlotUnmount, 16);
  // Then the rollback mount fails: the next request mounts the default.
  h.engine().failNext(kSlotMountRollback, 5);
  h.run(line(1, "Check") + rollbackMount(2, 1, 10, 20) + line(3, "GetVolumeInfo") +
        rollbackMount(4, 1, 10, 20) + line(5, "GetVolumeInfo"));
  EXPECT_EQ(mounts(h.engine()), (Strings{"MountDefault()@1", "Unmount(1)@2", "Unmount(1)@2",
                                         "MountRollback(1,10,20)@1", "MountDefault()@1"}));
  Strings got;
  for (const auto& e : h.elements()) got.push_back(elementName(e) == "HRESULT" ? e : elementName(e));
  // The failed mount says that no volume is mounted now.
  EXPECT_EQ(got, (Strings{"KelVolume", "Error", hresult(2, 0x800700AA), "KelVolume", "Error", hresult(4, 0x8007045D),
                          "KelVolume"}));
  EXPECT_EQ(h.elements()[1], untold(2, 0x800700AA));
  EXPECT_NE(h.elements()[4].find("RollbackMount to slot 1, MetaDataFE_LSN 10, FsdLsn 20 failed: the point did "
                                 "not mount; no volume is mounted now, and the next request mounts the newest "
                                 "state."),
            std::string::npos)
      << h.elements()[3];
}

TEST_F(RollbackTest, AMountThatSucceededIsKeptWhenTheRefreshAfterItFails) {
  listPoints({{1, 10, 20}});
  h.engine().failNext(kSlotFsInfo, 5);
  h.run(rollbackMount(1, 1, 10, 20) + line(2, "GetVolumeInfo"));
  EXPECT_EQ(mounts(h.engine()), (Strings{"MountRollback(1,10,20)@1"}));
  Strings got;
  for (const auto& e : h.elements()) got.push_back(elementName(e) == "HRESULT" ? e : elementName(e));
  EXPECT_EQ(got, (Strings{"Error", hresult(1, 0x8007045D), "KelVolume"}));
  EXPECT_EQ(h.elements()[0], untold(1, 0x8007045D));
}

// A point the drive utility library does not list is refused before
// anything is let go: no unmount, no mount; the
// answer is an invalid parameter with an "Error" in words, and the volume
// mounted before serves the next request without a mount. Each row a point
// near a listed one, huge values, and a slot number whose low byte is a
// listed slot's.
TEST_F(RollbackTest, APointNotListedIsRefusedBeforeAnythingIsLetGo) {
  const std::array<std::uint32_t, 3> rows[] = {
      {0, 999999, 4352}, {0, 4385, 4352}, {0, 4384, 4353}, {1, 4384, 4352},
      {4294967295u, 4294967295u, 4294967295u}, {256, 4384, 4352},
  };
  for (const auto& p : rows) {
    SCOPED_TRACE(std::to_string(p[0]) + "/" + std::to_string(p[1]) + "/" + std::to_string(p[2]));
    volume();
    fakeengine::sdk().reset();
    listPoints({{0, 4448, 4352}, {0, 4384, 4352}});
    const std::size_t before = h.elements().size();
    h.run(line(1, "Check") + rollbackMount(2, p[0], p[1], p[2]) + line(3, "GetVolumeInfo"));
    const Strings all = h.elements();
    const Strings got(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(elementName(got[0]), "KelVolume");
    EXPECT_EQ(elementName(got[1]), "Error");
    const std::string said = "RollbackMount to slot " + std::to_string(p[0]) + ", MetaDataFE_LSN " +
                             std::to_string(p[1]) + ", FsdLsn " + std::to_string(p[2]) +
                             " refused: the point is not listed among the rollback points of the medium "
                             "(GetRollbackInfo lists 2); the volume is left as it was.";
    EXPECT_NE(got[1].find(said), std::string::npos) << got[1];
    EXPECT_EQ(got[2], hresult(2, 0x80070057));
    EXPECT_EQ(elementName(got[3]), "KelVolume");
    // Mounted once, by the Check; neither unmounted nor mounted again.
    EXPECT_EQ(mounts(h.engine()), (Strings{"MountDefault()@1"}));
  }
}

// A listing the library cannot give answers its failure, and nothing is
// let go either.
TEST_F(RollbackTest, APointIsNotMountedWhenTheListingFails) {
  fakeengine::sdk().rollback_result = 0x8100000000000002ull;
  h.run(line(1, "Check") + rollbackMount(2, 0, 4384, 4352) + line(3, "GetVolumeInfo"));
  const Strings els = h.elements();
  EXPECT_EQ(Strings(els.begin() + 1, els.begin() + 3), failed(2, 0x800710D2));
  EXPECT_EQ(elementName(els[3]), "KelVolume");
  EXPECT_EQ(mounts(h.engine()), (Strings{"MountDefault()@1"}));
}

// The store's files belong to the state they were read from. The older
// image stands for the rollback point, the newer one for the latest state.
class RollbackStoreTest : public RollbackTest {
 protected:
  void older() { putMetaFile(0, handlertest::metaFile(10752, "VOL-A", 3, {{30, 4, 5}})); }
  void newer() { putMetaFile(0, handlertest::metaFile(10752, "VOL-A", 3, {{30, 6, 7}, {31, 1, 1}})); }
  static std::string rename(std::uint64_t seq, const char* from, const char* to, int og, int ov) {
    return line(seq, "Rename",
                std::string("Name=\"") + from + "\" NewName=\"" + to + "\" OldGeneration=\"" +
                    std::to_string(og) + "\" OldVersion=\"" + std::to_string(ov) +
                    "\" NewGeneration=\"8\" NewVersion=\"9\" KernelInterface=\"0\" BlockNumber=\"0\"");
  }
  // What the store holds for objects 30 and 31 ("-" when nothing), and the
  // changed files, as seen by the probe.
  struct Seen {
    std::string object30, object31;
    std::size_t dirty = 99;
    bool loaded_in_full = true;
  };
  void watch(std::vector<Seen>* seen, std::function<void()> between = nullptr) {
    h.probe = [seen, between](CKelInterface& itf) {
      auto& store = kel::HandlerStateOf(itf).MetaData;
      Seen s;
      auto text = [&](std::uint32_t object) {
        std::uint32_t g = 0, v = 0;
        kel::CKelMetaData::CMetaDataFile* f = store.File(0);
        return f && f->GetEntry(object, &g, &v) ? std::to_string(g) + "," + std::to_string(v)
                                                : std::string("-");
      };
      s.object30 = text(30);
      s.object31 = text(31);
      s.dirty = store.GetDirtyFiles().size();
      s.loaded_in_full = store.LoadedInFull();
      seen->push_back(s);
      if (between) between();
    };
  }
};

// Back from a rollback point, the latest state's values count: a rename
// that names them succeeds, and the changed file holds the latest records
// (a Sync of the point's image would erase later ones).
TEST_F(RollbackStoreTest, ReturningFromARollbackPointReadsTheLatestFilesAgain) {
  older();
  listPoints({{3, 1000, 2000}});
  std::vector<Seen> seen;
  watch(&seen, [this] { newer(); });
  h.run(rollbackMount(1, 3, 1000, 2000) + probeLine(2) + rollbackMount(3, 0, 0, 0) +
        rename(4, "/f", "/g", 6, 7) + probeLine(5));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].object30, "4,5");
  EXPECT_TRUE(seen[0].loaded_in_full);
  const std::string renamed = h.elements()[2];
  EXPECT_EQ(elementName(renamed), "KelVolume") << renamed;
  EXPECT_EQ(attribute(renamed, "SequenceNumber"), "4");
  EXPECT_EQ(seen[1].object30, "8,9");
  EXPECT_EQ(seen[1].object31, "1,1");
  EXPECT_EQ(seen[1].dirty, 1u);
  EXPECT_FALSE(seen[1].loaded_in_full);
}

// Going to a rollback point by request leaves nothing of the state mounted
// before: its values and changes (saved first) are not the point's. (Check's
// way there, over the drive utility library, is in the suite over the real
// library.)
TEST_F(RollbackStoreTest, GoingToARollbackPointDropsTheLatestFilesAndTheirChanges) {
  newer();
  listPoints({{3, 1000, 2000}});
  std::vector<Seen> seen;
  watch(&seen);
  h.engine().on_enter = [this](int slot) {
    if (slot == kSlotMountRollback) older();
  };
  h.run(line(1, "Check") + rename(2, "/f", "/g", 6, 7) + probeLine(3) + rollbackMount(4, 3, 1000, 2000) +
        probeLine(6));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].object30, "8,9");
  EXPECT_EQ(seen[0].dirty, 1u);
  EXPECT_EQ(seen[1].object30, "4,5");
  EXPECT_EQ(seen[1].object31, "-");
  EXPECT_EQ(seen[1].dirty, 0u);
  EXPECT_TRUE(seen[1].loaded_in_full);
  EXPECT_EQ(h.engine().texts(kSlotMountRollback).size(), 1u);
}

// A RollbackMount lets the newest state go only once what was answered
// there is saved, as an unmount saves it: the store's changed file holds
// the rename's pair and the flush comes before the unmount, on the way to
// the newest state again and to a point alike.
class RollbackSaveTest : public RollbackStoreTest {
 protected:
  void SetUp() override {
    RollbackStoreTest::SetUp();
    h.setRegistry({"\"Packed Write Mode\"=dword:00000000"});
    newer();
    listPoints({{3, 1000, 2000}});
  }
  // The store file as the rename's pair leaves it once saved.
  void expectSaved() {
    const fakeengine::Node* file = h.engine().find("/$QuorvelData/QVMetaData000000.dat");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->data, handlertest::metaFile(10752, "VOL-A", 3, {{30, 8, 9}, {31, 1, 1}}));
  }
  void savedBeforeLetGo(std::uint32_t slot, std::uint32_t fe, std::uint32_t fsd) {
    h.run(line(1, "Check") + rename(2, "/f", "/g", 6, 7) + rollbackMount(3, slot, fe, fsd));
    const Strings els = h.elements();
    ASSERT_EQ(els.size(), 3u);
    EXPECT_EQ(elementName(els[2]), "KelVolume") << els[2];
    expectSaved();
    Strings order;
    for (const auto& call : h.engine().calls)
      if (call.seq == 3 && (call.slot == kSlotFlush || call.slot == kSlotUnmount)) order.push_back(call.text);
    EXPECT_EQ(order, (Strings{"Flush(1)", "Unmount(1)"}));
  }
};

TEST_F(RollbackSaveTest, TheNewestStateIsSavedBeforeARollbackMountOfItLetsItGo) { savedBeforeLetGo(0, 0, 0); }
TEST_F(RollbackSaveTest, TheNewestStateIsSavedBeforeARollbackMountToAPointLetsItGo) {
  savedBeforeLetGo(3, 1000, 2000);
}

// A save that fails lets nothing go: the state stays mounted with its
// changes, each file answered since the last Sync is named waiting, and
// the next Sync writes them.
TEST_F(RollbackSaveTest, ARollbackMountWhoseSaveFailsKeepsTheStateAndNamesItsFilesWaiting) {
  std::vector<Seen> seen;
  watch(&seen, [this, armed = false]() mutable {
    if (!armed) h.engine().failNext(kSlotFlush, 0x8007045D);
    armed = true;
  });
  h.run(line(1, "Check") + rename(2, "/f", "/g", 6, 7) + probeLine(3) + rollbackMount(4, 0, 0, 0) +
        probeLine(5) + line(6, "Sync", "Reason=\"SyncTime\" BlockNumber=\"0\" Bytes=\"0\" Generation=\"0\""));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].dirty, 1u) << "the failed save left the change to save";
  EXPECT_EQ(h.engine().texts(kSlotUnmount).size(), 0u) << "nothing was let go";
  Strings errors;
  for (const auto& e : h.elements())
    if (elementName(e) == "Error" && attribute(e, "SequenceNumber") == "4") errors.push_back(e);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_NE(errors[errors.size() - 2].find("Archived file waits to be written by the next Sync: /g"),
            std::string::npos) << errors[errors.size() - 2];
  EXPECT_NE(errors.back().find("1 archived files wait to be written by the next Sync."), std::string::npos)
      << errors.back();
  EXPECT_EQ(elementName(h.elements().back()), "KelSync") << ::testing::PrintToString(h.elements());
  expectSaved();
}

// The handlers' state is the interface's own: a later interface, even at
// the same address, starts without it.
TEST(HandlerStateOwnership, ALaterInterfaceStartsWithFreshState) {
  std::optional<CKelInterface> itf;
  itf.emplace();
  const void* first = &*itf;
  kel::HandlerStateOf(*itf).RollbackMounted = true;
  kel::HandlerStateOf(*itf).MetaData.MarkFileDirty(0);
  itf.reset();
  itf.emplace();
  ASSERT_EQ(static_cast<const void*>(&*itf), first);
  EXPECT_FALSE(kel::HandlerStateOf(*itf).RollbackMounted);
  EXPECT_EQ(kel::HandlerStateOf(*itf).MetaData.LoadedFileCount(), 0u);
}

}  // namespace
