// The mount information record: reason and status rules, publishing to the
// drive layer (read back through the drive client from the simulated drive)
// and error reports.
#include "vfs_support.h"

#include "drive/device_control.h"
#include "kelhost/kern.h"
#include "kelvfs/mdcudfsr_mntinfo.h"

#include <cstring>

namespace {

using namespace vfs_test;

// Checks how the mount information record in mnt_->mntinfo changes and when it reaches the drive
// layer. Tests put the record in a known state by hand, run one routine on it, then compare its
// fields. Tests of publishing also compare drive_copy(), which asks the drive client for its own
// copy. Status, reasons and access mode are tied together, so a routine given one of them may
// change the others. Results also depend on marks kept beside the record in the mount, such as
// mntinfo_overwrite, mount_completed and filter_notified, which tests set before the call.
class MountInformation : public SimVolume {
 protected:
  void SetUp() override {
    SimVolume::SetUp();
    start();
  }
  MDCFS_MOUNT_INFORMATION drive_copy() {
    // Zeroed first, so a failed control returns an all-zero record rather than stack contents.
    MDCFS_MOUNT_INFORMATION mi{};
    EXPECT_EQ(0, VNOP_IOCTL(mnt_->devvp, PXOIOGETMOUNTINFO, reinterpret_cast<char*>(&mi), 0, &ctx_));
    return mi;
  }
  // Writes the fields directly, past the overwrite rule; mntinfo_prev and MediumType stay as they
  // were.
  void set(std::uint32_t status, std::uint32_t reasons, std::uint32_t access) {
    mnt_->mntinfo.MountStatus = status;
    mnt_->mntinfo.WriteProtectReasonFlags = reasons;
    mnt_->mntinfo.AccessMode = access;
  }
};

// All ones in the old value means no reason was set yet, so the new one replaces it instead of
// being merged: 0xFFFFFFFF with 0x800 gives 0x800, while 0x1 with 0x800 gives 0x801. With keep 0
// the old reasons are dropped.
TEST_F(MountInformation, ReasonsAreAddedUnlessUnset) {
  struct Case {
    std::uint32_t before;
    std::uint32_t add;
    int keep;
    std::uint32_t after;
  } cases[] = {
      {0x1, 0x800, 1, 0x801},
      {0xFFFFFFFFu, 0x800, 1, 0x800},
      {0x1, 0x800, 0, 0x800},
      {0x0, 0xFFFFFFFFu, 1, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    set(0x80000002u, c.before, 2);
    mdcudfsr_set_mntinfo_wrprot_reason(mnt_.get(), c.add, c.keep, &ctx_, 0);
    EXPECT_EQ(c.after, mnt_->mntinfo.WriteProtectReasonFlags) << std::hex << c.before << " " << c.add;
    EXPECT_EQ(2u, mnt_->mntinfo.AccessMode) << "a non-zero status keeps the access mode";
    EXPECT_EQ(0, std::memcmp(&mnt_->mntinfo, &mnt_->mntinfo_prev, 16)) << "the previous copy follows";
  }
  set(0, 0, 2);
  mdcudfsr_set_mntinfo_wrprot_reason(mnt_.get(), 0x1, 1, &ctx_, 0);
  EXPECT_EQ(0u, mnt_->mntinfo.AccessMode) << "status 0 makes the volume mountable";
}

TEST_F(MountInformation, StatusTable) {
  struct Case {
    std::uint32_t status;
    std::uint32_t stored;
    std::uint32_t access;
    std::uint32_t reasons;
  } cases[] = {
      {0, 0, 0, 0},
      {0x80000020u, 0x80000020u, 0, 0x200},
      {0x80000300u, 0x80000300u, 2, 0x80000},
      {0x80000500u, 0x80000500u, 2, 0x80000},
      {0x80040000u, 0x80040000u, 2, 0x80000},
      {0x80000010u, 0x80000010u, 2, 0},
      {0x80000100u, 0x80000100u, 2, 0},
      {0x80030000u, 0x80030000u, 2, 0},
      {0x80000040u, 0x80000001u, 7, 0},  // unknown: access mode left as it was
  };
  for (const auto& c : cases) {
    // Starts each row afresh; a status left by the row before could otherwise block this one.
    mdcudfsr_init_mntinfo(mnt_.get());
    // 7 is a value no status in the table sets, so finding it afterwards proves that the access
    // mode was not touched.
    mnt_->mntinfo.AccessMode = 7;
    mdcudfsr_update_mntinfo_mntstatus(mnt_.get(), c.status, 1, &ctx_);
    EXPECT_EQ(c.stored, mnt_->mntinfo.MountStatus) << std::hex << c.status;
    EXPECT_EQ(c.status == 0 ? 0u : c.access, mnt_->mntinfo.AccessMode) << std::hex << c.status;
    EXPECT_EQ(c.reasons, mnt_->mntinfo.WriteProtectReasonFlags) << std::hex << c.status;
  }
  // The message prints the status as a signed number: 0x80000040 is -2147483648 + 64 =
  // -2147483584.
  EXPECT_TRUE(logged("unrecognised mount status (-2147483584), defaulting to 'driver error'\n"));
}

TEST_F(MountInformation, OverwriteRules) {
  mdcudfsr_init_mntinfo(mnt_.get());
  // The third argument becomes the overwrite mark for later calls. With 0 here, the first status
  // is stored and then holds against 0x80000030 until the mark is set by hand.
  mdcudfsr_update_mntinfo_mntstatus(mnt_.get(), 0x80000002u, 0, &ctx_);
  mdcudfsr_update_mntinfo_mntstatus(mnt_.get(), 0, 1, &ctx_);
  EXPECT_EQ(0x80000002u, mnt_->mntinfo.MountStatus) << "status 0 never replaces a set status";
  mdcudfsr_update_mntinfo_mntstatus(mnt_.get(), 0x80000030u, 1, &ctx_);
  EXPECT_EQ(0x80000002u, mnt_->mntinfo.MountStatus) << "overwrite mark cleared";
  mnt_->mntinfo_overwrite = 1;
  mdcudfsr_update_mntinfo_mntstatus(mnt_.get(), 0x80000030u, 1, &ctx_);
  EXPECT_EQ(0x80000030u, mnt_->mntinfo.MountStatus);
}

// Status and reasons are chosen separately: error 30 adds reason 0x80000 yet keeps status 0 and
// access 0, and error 27 changes nothing. An unlisted error such as 61 gets a status but no
// reason.
TEST_F(MountInformation, ErrorsToStatusAndReasons) {
  struct Case {
    int error;
    std::uint32_t status;
    std::uint32_t reasons;
    std::uint32_t access;
  } cases[] = {
      {0, 0, 0, 0},           {22, 0x80000200u, 0x80000, 2}, {2, 0x80000200u, 0x80000, 2},
      {30, 0, 0x80000, 0},    {5, 0x80000002u, 0x1, 2},      {12, 0x80000001u, 0x80000, 2},
      {95, 0x80000001u, 0x80000, 2}, {27, 0, 0, 0},          {61, 0x80000200u, 0, 2},
  };
  for (const auto& c : cases) {
    mdcudfsr_init_mntinfo(mnt_.get());
    mdcudfsr_update_mntinfo_with_error(mnt_.get(), c.error, &ctx_);
    EXPECT_EQ(c.status, mnt_->mntinfo.MountStatus) << c.error;
    EXPECT_EQ(c.reasons, mnt_->mntinfo.WriteProtectReasonFlags) << c.error;
    EXPECT_EQ(c.access, mnt_->mntinfo.AccessMode) << c.error;
  }
  EXPECT_TRUE(logged("unrecognised error (61), defaulting to 'unknown volume'\n"));
}

// The rows fit this rule: the record is sent while the mount is not completed, when the reasons
// are exactly 0x800, or when flag 0x2 is clear and the filter was not notified. Thus 0x801 on a
// completed, notified mount is held back.
TEST_F(MountInformation, PublishingRulesAndTheDriveLayersCopy) {
  struct Case {
    int completed;
    std::uint32_t flags;
    int notified;
    std::uint32_t reasons;
    bool sent;
  } cases[] = {
      {0, 0x202, 1, 0x1, true},   {1, 0x200, 0, 0x1, true},   {1, 0x202, 0, 0x1, false},
      {1, 0x200, 1, 0x1, false},  {1, 0x202, 1, 0x800, true}, {1, 0x202, 1, 0x801, false},
  };
  std::uint8_t medium = 0x10;
  for (const auto& c : cases) {
    set(0, c.reasons, 0);
    // A new value per row, 0x11 to 0x16, makes a send visible: if the record is held back, the
    // drive layer still shows the earlier number.
    mnt_->mntinfo.MediumType = ++medium;
    mnt_->mount_completed = c.completed;
    mnt_->mount_ext_flags = c.flags;
    mnt_->filter_notified = c.notified;
    const MDCFS_MOUNT_INFORMATION before = drive_copy();
    // The result is 0 whether the record was sent or held back.
    ASSERT_EQ(0, mdcudfsr_send_mntinfo(mnt_.get(), &ctx_));
    const MDCFS_MOUNT_INFORMATION after = drive_copy();
    EXPECT_EQ(c.sent ? medium : before.MediumType, after.MediumType)
        << c.completed << " " << std::hex << c.flags << " " << c.notified << " " << c.reasons;
  }
}

TEST_F(MountInformation, StateSettersAndReadOnlySwitch) {
  mdcudfsr_set_mntinfo_state_silent(mnt_.get(), 2, 0x80000030u, 0x80000, 0);
  EXPECT_EQ(0, mnt_->pending_error_report);
  mdcudfsr_set_mntinfo_state(mnt_.get(), 0, 0x80000500u, 0x80000, 0);
  EXPECT_EQ(1, mnt_->pending_error_report);
  EXPECT_EQ(0x80000500u, mnt_->mntinfo.MountStatus);

  set(0, 0x2000, 0);
  mnt_->mntinfo.MediumType = 0xE1;
  // Completed, flag 0x2 set, notified and reasons other than 0x800: an ordinary send would be held
  // back, so the copy read below proves that the read-only switch goes past those rules.
  mnt_->mount_completed = 1;
  mnt_->mount_ext_flags = 0x202;
  mnt_->filter_notified = 1;
  EXPECT_EQ(0, mdcudfsr_mntinfo_is_readonly(mnt_.get()));
  mdcudfsr_set_readonly_mount(mnt_.get(), 0x80000002u, 0x1, &ctx_, 5);
  EXPECT_EQ(0x2001u, mnt_->mntinfo.WriteProtectReasonFlags);
  EXPECT_NE(0u, vfs_flags(&mp_) & MNT_RDONLY);
  EXPECT_EQ(1, mdcudfsr_mntinfo_is_readonly(mnt_.get()));
  const MDCFS_MOUNT_INFORMATION copy = drive_copy();
  EXPECT_EQ(0x80000002u, copy.MountStatus) << "sent whatever the publishing rules say";
  // All ones stands for no reason set, so it does not count as read-only although every bit is on.
  mnt_->mntinfo.WriteProtectReasonFlags = 0xFFFFFFFFu;
  EXPECT_EQ(0, mdcudfsr_mntinfo_is_readonly(mnt_.get()));
  // A null mount is logged and the call returns.
  mdcudfsr_set_readonly_mount(nullptr, 0, 0, &ctx_, 0);
  EXPECT_TRUE(logged("mdcudfsrmp\n"));
}

// A finding whose cause is a command that never reached the drive sets no
// reason and no state, whichever routine it comes through, and a mount in
// hand fails with it; the same finding with a drive's answer sets them.
TEST_F(MountInformation, AnOutageCauseSetsNothingAndCutsTheMountInHand) {
  const std::function<void(int)> routes[] = {
      [&](int cause) { mdcudfsr_set_mntinfo_wrprot_reason(mnt_.get(), 0x4000, 1, &ctx_, cause); },
      [&](int cause) { mdcudfsr_set_mntinfo_state(mnt_.get(), 2, 0x80000030u, 0x80000, cause); },
      [&](int cause) { mdcudfsr_set_mntinfo_state_silent(mnt_.get(), 2, 0x80000030u, 0x80000, cause); },
      [&](int cause) { mdcudfsr_set_readonly_mount(mnt_.get(), 0x80000002u, 0x1, &ctx_, cause); },
      [&](int cause) { mdcudfsr_update_mntinfo_with_error(mnt_.get(), cause, &ctx_); },
  };
  for (std::size_t i = 0; i < std::size(routes); ++i) {
    for (const int completed : {0, 1}) {
      set(0, 0, 0);
      // The KEL_EIO call at the end of the previous pass may have set this flag, which would fail
      // the check below.
      mp_.mnt_flag &= ~MNT_RDONLY;
      mnt_->mount_completed = completed;
      mnt_->mount_outage = 0;
      routes[i](KEL_EOUTAGE);
      EXPECT_EQ(0u, mnt_->mntinfo.WriteProtectReasonFlags) << "route " << i;
      EXPECT_EQ(0u, mnt_->mntinfo.MountStatus) << "route " << i;
      EXPECT_EQ(0u, mnt_->mntinfo.AccessMode) << "route " << i;
      EXPECT_EQ(0u, vfs_flags(&mp_) & MNT_RDONLY) << "route " << i;
      // Only a mount still in progress is marked as cut by the outage; a completed one stays
      // unmarked.
      EXPECT_EQ(completed == 0, mdcudfsr_mount_met_outage(mnt_.get())) << "route " << i << " completed " << completed;
      // The same route with a drive's answer must act, which shows that the zeros above came from
      // the cause and not from a route that does nothing.
      routes[i](KEL_EIO);
      EXPECT_NE(0u, mnt_->mntinfo.WriteProtectReasonFlags) << "route " << i << ": a drive's answer protects";
    }
  }
}

TEST_F(MountInformation, ErrorReportTypes) {
  for (int kind : {0, 1, 2}) {
    take_opcodes();
    mdcudfsr_report_error(mnt_.get(), kind, &ctx_);
    EXPECT_FALSE(logged("Unknown error info")) << kind;
  }
  // Empties the recorded opcodes, so the check below sees only what kind 3 sent.
  take_opcodes();
  mdcudfsr_report_error(mnt_.get(), 3, &ctx_);
  EXPECT_TRUE(take_opcodes().empty());
  EXPECT_TRUE(logged("Unknown error info [0x03]"));
}

}  // namespace
