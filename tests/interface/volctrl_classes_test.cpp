// The volume-control classes over the running interface's Fsctl slot.
#include "kel/entry.h"
#include "kel/errors.h"
#include "kel/kel_interface.h"
#include "kel/volctrl.h"
#include "support/loop_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using looptest::engine;

namespace {

// Copies the object's raw memory, padding included, to serve as the fake engine's reply. T must be
// trivially copyable.
template <class T>
std::vector<std::uint8_t> bytes(const T& v) {
  std::vector<std::uint8_t> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// A mount record that passes every validity check, with the unset fields zero. Tests spoil one
// field at a time, so a refusal can be put down to that field. The status 0x81 has its top bit set
// and 1 in its low bits.
MDCFS_MOUNT_INFORMATION goodMount() {
  MDCFS_MOUNT_INFORMATION m{};
  m.MediumType = 0xE1;
  m.VolumeStatus = 0x81;
  m.VolumeTypeAndInformationVersion = 0x02;
  return m;
}

// A running interface over the fake table, as during a request.
class VolCtrl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(itf_.Initialise(&looptest::fakeOperations()), S_OK);
    kel::SetCurrentInterface(&itf_);
    // Reset after Initialise, so that requests recorded while starting up do not show in the codes
    // a test compares.
    engine().reset();
  }
  // Runs before the fixture's members are destroyed, so the current-interface pointer never
  // outlives itf_.
  void TearDown() override { kel::SetCurrentInterface(nullptr); }
  void mountInfo(const MDCFS_MOUNT_INFORMATION& m) { engine().fsctl_out[0x40107014] = bytes(m); }
  // Prepares the reply to the write-policy request. Only window and reserve vary, as they decide
  // the buffer count; the other values differ from one another so that a getter reading the wrong
  // field is noticed.
  void policy(std::uint32_t window, std::uint32_t reserve) {
    MDCFS_WRITE_POLICY_INFORMATION p{0, 70000, 600, 1000, 2000, 256, reserve, window};
    engine().fsctl_out[0x40207051] = bytes(p);
  }
  // Returns a copy made under the engine's lock, so the caller can compare it without holding the
  // lock.
  std::vector<unsigned> codes() {
    std::lock_guard<std::mutex> lk(engine().mu);
    return engine().fsctl_codes;
  }

  // Declared before itf_, so it is built first and destroyed last, and the interface lives wholly
  // within the harness.
  looptest::LoopHarness harness_;
  CKelInterface itf_;
};

}  // namespace

TEST_F(VolCtrl, WritePolicyIsReadOncePerProcess) {
  EXPECT_EQ(RuvoCtrlVolume::getWriteClusterBlocks(), 66048u);
  EXPECT_EQ(RuvoCtrlVolume::getParityInClusterBlocks(), 512u);
  EXPECT_EQ(RuvoCtrlVolume::getBufferNum(), 0u);
  // 100000 / 32768 is a little over 3 and is rounded up to 4 reserves; two more make the 6 buffers
  // expected below.
  policy(100000, 32768);
  RuvoCtrlVolume v(u"");
  EXPECT_EQ(v.setWritePolictInformation(), 0u);
  EXPECT_TRUE(RuvoCtrlVolume::getNewWrite());
  EXPECT_EQ(RuvoCtrlVolume::getRSVNum(), 4u);
  EXPECT_EQ(RuvoCtrlVolume::getBufferNum(), 6u);
  EXPECT_EQ(RuvoCtrlVolume::getWriteClusterBlocks(), 70000u);
  EXPECT_EQ(RuvoCtrlVolume::getParityInClusterBlocks(), 600u);
  EXPECT_EQ(RuvoCtrlVolume::getDiscFullMarginBlocks(), 1000u);
  EXPECT_EQ(RuvoCtrlVolume::getDiscFullMarginBlocksForLastDisc(), 2000u);
  EXPECT_EQ(RuvoCtrlVolume::getOptimalReadWriteBlocks(), 256u);
  EXPECT_EQ(RuvoCtrlVolume::getReserveWriteBlocks(), 32768u);
  // This policy would give 4 buffers if it were read. The count stays at 6 and only one request is
  // recorded, so the second call succeeded from what was already stored.
  policy(0, 32768);
  EXPECT_EQ(v.setWritePolictInformation(), 0u);
  EXPECT_EQ(RuvoCtrlVolume::getBufferNum(), 6u);
  EXPECT_EQ(codes(), std::vector<unsigned>{0x40207051});
}

TEST_F(VolCtrl, WritePolicyWithoutWindow) {
  // A window of 0 turns the new way of writing off: no reserves are counted and the buffer number
  // is a plain 4.
  policy(0, 32768);
  RuvoCtrlVolume v(u"");
  EXPECT_EQ(v.setWritePolictInformation(), 0u);
  EXPECT_FALSE(RuvoCtrlVolume::getNewWrite());
  EXPECT_EQ(RuvoCtrlVolume::getRSVNum(), 0u);
  EXPECT_EQ(RuvoCtrlVolume::getBufferNum(), 4u);
}

// The ceiling of window / reserve is taken without wrapping; a count of
// buffers that does not fit its 32-bit setting refuses the policy.
TEST_F(VolCtrl, WritePolicyCeilingNeverWraps) {
  // Buffers are the rounded-up quotient plus 2. For 0xFFFFFFFF / 2 the quotient is 0x80000000,
  // though adding reserve - 1 in 32 bits first would wrap to 0. With a reserve of 1, window
  // 0xFFFFFFFD gives 0xFFFFFFFF buffers, the largest that fits; 0xFFFFFFFE would need 0x100000000
  // and is refused, leaving both counts at 0.
  struct Case {
    std::uint32_t window, reserve;
    std::uint32_t result, rsv, buffers;
  } cases[] = {
      {0xFFFFFFFFu, 2, 0, 0x80000000u, 0x80000002u},
      {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 1, 3},
      {0x80000001u, 0x80000000u, 0, 2, 4},
      {0xFFFFFFFDu, 1, 0, 0xFFFFFFFDu, 0xFFFFFFFFu},
      {0xFFFFFFFEu, 1, 0x8800001Cu, 0, 0},
      {0xFFFFFFFFu, 1, 0x8800001Cu, 0, 0},
  };
  for (const auto& c : cases) {
    // The policy is kept for the whole process, so without this each later row would see the first
    // row's numbers.
    RuvoCtrlVolume::resetForTesting();
    policy(c.window, c.reserve);
    RuvoCtrlVolume v(u"");
    const kel::StepResult r = v.setWritePolictInformation();
    EXPECT_EQ(r, c.result) << c.window << "/" << c.reserve;
    EXPECT_EQ(RuvoCtrlVolume::getRSVNum(), c.rsv) << c.window << "/" << c.reserve;
    EXPECT_EQ(RuvoCtrlVolume::getBufferNum(), c.buffers) << c.window << "/" << c.reserve;
    // A record of no use: told as the invalid data it is.
    EXPECT_EQ(r.engine_result, c.result ? static_cast<std::uint32_t>(KEL_EFAULT) : 0u) << c.window << "/" << c.reserve;
  }
}

TEST_F(VolCtrl, FailedWritePolicyReadIsReportedAndTriedAgain) {
  engine().fsctl_results[0x40207051] = KEL_EIO;
  RuvoCtrlVolume v(u"");
  const kel::StepResult failed = v.setWritePolictInformation();
  EXPECT_EQ(failed, 0x8800001Cu);
  EXPECT_EQ(failed.engine_result, static_cast<std::uint32_t>(KEL_EIO));
  // A failed read leaves the default in place and does not count as the one read, so the call
  // below asks the engine again.
  EXPECT_EQ(RuvoCtrlVolume::getWriteClusterBlocks(), 66048u);
  engine().fsctl_results.clear();
  policy(100000, 32768);
  EXPECT_EQ(v.setWritePolictInformation(), 0u);
  EXPECT_EQ(RuvoCtrlVolume::getRSVNum(), 4u);
}

TEST_F(VolCtrl, MountInformationValidity) {
  // Each row changes the good record in one place. The medium rows test both edges of a range:
  // E1h, from the good record, and E7h pass, while E0h and E8h just outside fail.
  struct Case {
    const char* what;
    void (*change)(MDCFS_MOUNT_INFORMATION&);
    bool valid;
  } cases[] = {
      {"good", [](MDCFS_MOUNT_INFORMATION&) {}, true},
      {"F2h", [](MDCFS_MOUNT_INFORMATION& m) { m.MediumType = 0xF2; }, true},
      {"53h", [](MDCFS_MOUNT_INFORMATION& m) { m.MediumType = 0x53; }, true},
      {"D2h", [](MDCFS_MOUNT_INFORMATION& m) { m.MediumType = 0xD2; }, true},
      {"E7h", [](MDCFS_MOUNT_INFORMATION& m) { m.MediumType = 0xE7; }, true},
      {"E8h", [](MDCFS_MOUNT_INFORMATION& m) { m.MediumType = 0xE8; }, false},
      {"E0h", [](MDCFS_MOUNT_INFORMATION& m) { m.MediumType = 0xE0; }, false},
      {"mount status", [](MDCFS_MOUNT_INFORMATION& m) { m.MountStatus = 1; }, false},
      {"write protect", [](MDCFS_MOUNT_INFORMATION& m) { m.WriteProtectReasonFlags = 0x80000; }, false},
      {"access mode", [](MDCFS_MOUNT_INFORMATION& m) { m.AccessMode = 2; }, false},
      {"no top bit", [](MDCFS_MOUNT_INFORMATION& m) { m.VolumeStatus = 0x01; }, false},
      {"low bits 2", [](MDCFS_MOUNT_INFORMATION& m) { m.VolumeStatus = 0x82; }, false},
  };
  for (const auto& c : cases) {
    RuvoCtrlVolume::resetForTesting();
    engine().reset();
    MDCFS_MOUNT_INFORMATION m = goodMount();
    // The volume type is the upper half of this byte, so 0x31 must come out as type 3.
    m.VolumeTypeAndInformationVersion = 0x31;
    c.change(m);
    mountInfo(m);
    RuvoCtrlVolume v(u"");
    // The nines are markers that no expected value equals, so a field left unwritten shows up.
    RuvoCtrlVolume::MountInfo mi{9, 9, 9, 9};
    // An invalid volume is not a failed call: the request still answers 0, and the verdict is in
    // volumeStatus.
    EXPECT_EQ(v.getVolumeMountInformation(mi), 0u) << c.what;
    EXPECT_EQ(mi.rMedium, 1) << c.what;
    EXPECT_EQ(mi.volumeType, 3) << c.what;
    EXPECT_EQ(mi.writeProtected, m.WriteProtectReasonFlags != 0 ? 1 : 0) << c.what;
    EXPECT_EQ(mi.volumeStatus, c.valid ? 1 : 0) << c.what;
    // For an invalid volume the recorded medium type is 0, not the type the engine reported.
    EXPECT_EQ(RuvoCtrlVolume::getMediumType(), c.valid ? m.MediumType : 0) << c.what;
    if (!c.valid) {
      ASSERT_EQ(engine().log_texts.size(), 1u) << c.what;
      // Searching backwards from position 0 can match only at the start, so this checks the prefix
      // and leaves the values after it open.
      EXPECT_EQ(engine().log_texts[0].rfind(u"invalid volume !! MountStatus=0x", 0), 0u) << c.what;
    }
  }
  // Here the request itself fails, which unlike an invalid record does give an error code.
  engine().fsctl_results[0x40107014] = 5;
  RuvoCtrlVolume v(u"");
  RuvoCtrlVolume::MountInfo mi{};
  EXPECT_EQ(v.getVolumeMountInformation(mi), 0x88000012u);
}

TEST_F(VolCtrl, ObaseEntersPrivilegedModeAndReservesAFile) {
  policy(0, 32768);
  MDCFS_MOUNT_INFORMATION m = goodMount();
  mountInfo(m);
  {
    OBase base(u"root", OBase::WriteModeNew);
    EXPECT_EQ(base.good(), 0u);
    EXPECT_TRUE(base.getRuvoCtrlVolume().isPrivileged());
    EXPECT_TRUE(RuvoCtrlVolume::getGenerateParity());  // volume type 0
    EXPECT_EQ(base.getProavRootPath(), u"root");
    // The order matters: policy and mount information are read before the two requests for
    // privileged mode, and the file is reserved only once that mode is entered.
    EXPECT_EQ(codes(), (std::vector<unsigned>{0x40207051, 0x40107014, 0x40107014, 0x20007007,
                                              0x20007000, 0x80087009}));
    // The reservation's input is two 32-bit numbers, low byte first: 1 and 0.
    EXPECT_EQ(engine().fsctl_in.back(), (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  }
  // Leaving the object leaves the privileged mode.
  EXPECT_EQ(codes().back(), 0x20007001u);
}

TEST_F(VolCtrl, ObaseForAnExistingFileReservesNothing) {
  mountInfo(goodMount());
  OBase base(u"", OBase::WriteModeExisting);
  EXPECT_EQ(base.good(), 0u);
  // Success without a request: in this mode the call answers 0 and, as the loop below shows, sends
  // no reservation code.
  EXPECT_EQ(base.reserveFileCreartion(), 0u);
  for (unsigned c : codes()) EXPECT_NE(c, 0x80087009u);
}

TEST_F(VolCtrl, ObaseStatusWhenThingsGoWrong) {
  {
    mountInfo(goodMount());
    // Everything up to the reservation succeeds, so the status carries the reservation's own code
    // together with the engine's 28.
    engine().fsctl_results[0x80087009] = 28;
    OBase base(u"", OBase::WriteModeNew);
    EXPECT_EQ(base.good(), 0x86000014u);
    EXPECT_EQ(base.good().engine_result, 28u);
  }
  {
    // Clears the failure set in the block before, which would otherwise still apply here.
    engine().reset();
    MDCFS_MOUNT_INFORMATION m = goodMount();
    m.WriteProtectReasonFlags = 0x1;
    mountInfo(m);
    OBase base(u"", OBase::WriteModeNew);
    EXPECT_EQ(base.good(), 0x88000013u);
    // On a write-protected volume the object must stop before it asks for privileged mode.
    for (unsigned c : codes()) {
      EXPECT_NE(c, 0x20007007u);
      EXPECT_NE(c, 0x20007000u);
    }
  }
  {
    engine().reset();
    MDCFS_MOUNT_INFORMATION m = goodMount();
    // The mount request succeeds but its record is invalid, so there is no engine error to pass on
    // and the status names read-only instead.
    m.VolumeStatus = 0x82;
    mountInfo(m);
    OBase base(u"", OBase::WriteModeNew);
    EXPECT_EQ(base.good(), 0x8800001Cu);
    EXPECT_EQ(base.good().engine_result, static_cast<std::uint32_t>(KEL_EROFS)) << "refused as read-only";
  }
  {
    engine().reset();
    mountInfo(goodMount());
    engine().fsctl_results[0x20007000] = 13;
    OBase base(u"", OBase::WriteModeNew);
    EXPECT_EQ(base.good(), 0x88000011u);
    EXPECT_EQ(base.good().engine_result, 13u);
    // A refused request must not leave the object believing it holds the mode, since leaving that
    // mode is a request of its own.
    EXPECT_FALSE(base.getRuvoCtrlVolume().isPrivileged());
  }
  {
    // The medium cannot be read: unknown.
    engine().reset();
    engine().fsctl_results[0x40107014] = KEL_EIO;
    OBase base(u"", OBase::WriteModeNew);
    EXPECT_EQ(base.good(), 0x86000001u);
    EXPECT_EQ(base.good().engine_result, static_cast<std::uint32_t>(KEL_EIO));
    EXPECT_FALSE(base.openVolumeHandle());
  }
}

TEST_F(VolCtrl, EnterWithoutCheckUsesTheRecordedFlag) {
  RuvoCtrlVolume v(u"");
  // With false the mount information is not asked for first; the recorded codes hold just the two
  // requests for the mode.
  EXPECT_EQ(v.enterPrivilegedModeImpl(false), 0u);
  EXPECT_EQ(codes(), (std::vector<unsigned>{0x20007007, 0x20007000}));
  EXPECT_EQ(v.exitPrivilegedMode(), 0u);
  EXPECT_FALSE(v.isPrivileged());
}

TEST_F(VolCtrl, WrappersSendTheirCodes) {
  RuvoCtrlVolume v(u"");
  // The value needs more than 32 bits, so an index cut short on its way to the caller would be
  // seen.
  engine().fsctl_out[0x40087057] = bytes(std::int64_t{0x123456789});
  long long index = 0;
  EXPECT_EQ(v.getLastFileIndex(index), 0u);
  EXPECT_EQ(index, 0x123456789ll);
  // Sizes are the block size times the block counts: 2048 * 1000 = 2048000 in total and 2048 * 400
  // = 819200 free.
  MDCFS_STATFS_SIZEINFO s{2048, 0, 1000, 400, 0};
  engine().fsctl_out[0x40207063] = bytes(s);
  unsigned long long total = 0, free = 0;
  EXPECT_EQ(RuvoCtrlVolume::getDiskFreeSpace(u"x", total, free, false), 0u);
  EXPECT_EQ(total, 2048000u);
  EXPECT_EQ(free, 819200u);
  EXPECT_EQ(v.setWriteVerifyMode(1), 0u);
  EXPECT_EQ(v.resetWriteVerifyMode(), 0u);
  engine().fsctl_results[0x80247061] = 12;
  // The bytes are used through a pointer to the buffer struct, so they need alignment that a plain
  // byte array does not promise. The call hands back the engine's 12 unchanged, where other
  // wrappers put a code of their own in front.
  alignas(8) std::uint8_t rebuild[64] = {};  // head and one entry
  EXPECT_EQ(v.rebuildFileAllocation(*reinterpret_cast<MDCFS_REBUILDING_SPACE_ENTRIES_BUFFER*>(rebuild), 1),
            12u);
  EXPECT_EQ(v.reserveFileCreartion(2, 3), 0u);
  // Starts as true to show that the call really writes false. No code for it appears in the list
  // below, so it sends nothing to the engine.
  bool event = true;
  EXPECT_EQ(v.getMediaEvent(event), 0u);
  EXPECT_FALSE(event);
  EXPECT_EQ(codes(), (std::vector<unsigned>{0x40087057, 0x40207063, 0x8004705E, 0x2000705F,
                                            0x80247061, 0x80087009}));
  // The indexes follow the order of the codes above: entry 2 is the verify mode, one 32-bit 1, and
  // entry 5 is the reservation with 2 and 3.
  EXPECT_EQ(engine().fsctl_in[2], (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_EQ(engine().fsctl_in[5], (std::vector<std::uint8_t>{2, 0, 0, 0, 3, 0, 0, 0}));

  engine().fsctl_results[0x40087057] = 2;
  engine().fsctl_results[0x40207063] = KEL_EIO;
  const kel::StepResult index_failed = v.getLastFileIndex(index);
  EXPECT_EQ(index_failed, 0x8800001Cu);
  EXPECT_EQ(index_failed.engine_result, 2u);
  const kel::StepResult size_failed = RuvoCtrlVolume::getDiskFreeSpace(u"x", total, free, false);
  EXPECT_EQ(size_failed, 0x8800001Cu);
  EXPECT_EQ(size_failed.engine_result, static_cast<std::uint32_t>(KEL_EIO));
}

// Every failed volume request answers its own engine result with its code
// and leaves the thread's last error as it was: no caller learns a step's
// result from what the thread met last (an EIO there was once told as
// Win32 5, access denied).
TEST_F(VolCtrl, AFailedRequestCarriesItsResultAndLeavesTheLastErrorAlone) {
  mountInfo(goodMount());
  policy(0, 32768);
  RuvoCtrlVolume v(u"");
  long long index = 0;
  unsigned long long total = 0, free = 0;
  MDCFS_MOUNT_INFORMATION info{};
  MDCFS_WRITE_POLICY_INFORMATION p{};
  // Each row names the control code to fail, the call that sends it and the code that call must
  // answer. The steps capture the locals above by reference, so they must not outlive this test.
  const struct {
    const char* what;
    unsigned control;
    std::function<kel::StepResult()> step;
    std::uint32_t code;
  } rows[] = {
      {"mount information", 0x40107014, [&] { return v.getVolumeMountInformation(info); }, 0x88000012},
      {"write policy", 0x40207051, [&] { return v.getWritePolicyInformation(p); }, 0x8800001C},
      {"privileged mode", 0x20007000, [&] { return v.enterPrivilegedModeImpl(false); }, 0x88000011},
      {"reserved creation", 0x80087009, [&] { return v.reserveFileCreartion(1, 0); }, 0x86000014},
      {"last file index", 0x40087057, [&] { return v.getLastFileIndex(index); }, 0x8800001C},
      {"free space", 0x40207063, [&] { return RuvoCtrlVolume::getDiskFreeSpace(u"", total, free, false); },
       0x8800001C},
  };
  for (const auto& r : rows) {
    for (const int engine_result : {KEL_EIO, KEL_ENOSPC, KEL_EOUTAGE}) {
      // Drops the previous row's failure so that only this row's control code fails.
      engine().fsctl_results.clear();
      engine().fsctl_results[r.control] = engine_result;
      // An arbitrary marker: if a step set the thread's last error anywhere on its way, 1234 would
      // be gone afterwards.
      SetLastError(1234);
      const kel::StepResult got = r.step();
      EXPECT_EQ(got.code, r.code) << r.what << " " << engine_result;
      EXPECT_EQ(got.engine_result, static_cast<std::uint32_t>(engine_result)) << r.what << " " << engine_result;
      EXPECT_EQ(GetLastError(), 1234u) << r.what << " " << engine_result;
    }
  }
}

TEST_F(VolCtrl, WriteVerifyModeIsSentOnlyWhenChanged) {
  mountInfo(goodMount());
  OBase base(u"", OBase::WriteModeExisting);
  // Forgets the requests made while the object was built, so the codes compared at the end come
  // from the updates alone.
  engine().reset();
  EXPECT_TRUE(base.updateWriteVerifyMode());
  EXPECT_TRUE(codes().empty());
  base.setWriteVerifyMode(1);
  // The change stays pending when its request fails, which is why the next update sends it again.
  engine().fsctl_results[0x8004705E] = 5;
  EXPECT_FALSE(base.updateWriteVerifyMode());
  engine().fsctl_results.clear();
  EXPECT_TRUE(base.updateWriteVerifyMode());  // still pending, sent again
  EXPECT_TRUE(base.updateWriteVerifyMode());  // nothing pending
  base.setWriteVerifyMode(1);                 // same mode: no change
  EXPECT_TRUE(base.updateWriteVerifyMode());
  // Two entries from five updates: the failed attempt and its repeat.
  EXPECT_EQ(codes(), (std::vector<unsigned>{0x8004705E, 0x8004705E}));
}

TEST_F(VolCtrl, PathFunctionsReachTheEngineByPath) {
  KELFS_OBJECT_INFO info{};
  // The record holds no extents, whatever count the caller names.
  EXPECT_EQ(quorvel_stat("\\$\\dir\\f", 5, &info), 0u);
  EXPECT_EQ(quorvel_stat("/$/x", 0, &info), 0u);
  // The leading /$ is dropped only when a separator follows it, so /$/x becomes /x while /$x is an
  // ordinary name and stays whole. Backslashes are turned into slashes as well.
  EXPECT_EQ(quorvel_stat("/$x", 0, &info), 0u);
  engine().getpathinfo_result = 2;
  EXPECT_EQ(quorvel_stat("/missing", 0, &info), 2u);
  EXPECT_EQ(engine().getpathinfo_paths,
            (std::vector<std::string>{"/dir/f", "/x", "/$x", "/missing"}));
  EXPECT_EQ(engine().getpathinfo_extents, (std::vector<unsigned>{0, 0, 0, 0}));
  // Four calls but one log text: only the failed one is logged.
  ASSERT_EQ(engine().log_texts.size(), 1u);
  EXPECT_EQ(engine().log_texts[0], u"KelInterface_Error=2");
  void* handle = &info;
  EXPECT_EQ(quorvel_open("\\a", 2, &handle), 0u);
  // Unlike the stat call, open hands the path on as given, with its backslash.
  EXPECT_EQ(engine().callsSnapshot().back(), "OpenFile(\\a,2)");
}

// The open whose caller makes the file, or answers that it is not there,
// sends "not there" to the trace; the plain open says it as an Error, and
// any other failure of either is an Error.
TEST_F(VolCtrl, AnOpenIfThereTracesTheAbsenceAlone) {
  const struct {
    bool if_there;
    int result;
    unsigned level;
  } rows[] = {{true, KEL_ENOENT, 2u}, {false, KEL_ENOENT, 4u}, {true, KEL_EIO, 4u}, {false, KEL_EIO, 4u}};
  for (const auto& r : rows) {
    engine().reset();
    engine().file_store = true;
    engine().slot_results["OpenFile"] = r.result;
    void* handle = nullptr;
    const DWORD code = r.if_there ? quorvel_open_if_there("/$/@@proxy", 2, &handle) : quorvel_open("/a", 0, &handle);
    // Both ways of opening return the same Win32 code for the same failure; only the level at
    // which it is logged differs.
    EXPECT_EQ(code, kel::Win32FromEngineResult(r.result)) << r.if_there << " " << r.result;
    ASSERT_EQ(engine().log_levels.size(), 1u) << r.if_there << " " << r.result;
    EXPECT_EQ(engine().log_levels[0], r.level) << r.if_there << " " << r.result;
  }
  engine().reset();
}

// Uses no fixture, so no interface is made current here. The request fails with the same code as a
// mount read that the engine refused.
TEST(VolCtrlNoInterface, RequestsWithoutARunningInterfaceFail) {
  looptest::LoopHarness h;
  RuvoCtrlVolume v(u"");
  RuvoCtrlVolume::MountInfo mi{};
  EXPECT_EQ(v.getVolumeMountInformation(mi), 0x88000012u);
  KELFS_OBJECT_INFO info{};
  EXPECT_NE(quorvel_stat("/", 0, &info), 0u);
}
