// Reserved and verified ranges, the drive cache and the write-verify mode
// against the simulated drive.
#include "vfs_support.h"

#include "drive/client_if.h"
#include "kel/mdcfs.h"
#include "kelvfs/mdcudfsr_defect.h"
#include "kelvnops/mdcudfsr_defect_counter.h"
#include "kelvnops/mdcudfsr_range_requests.h"
#include "kelvnops/mdcudfsr_track_info.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace vfs_test;

// Fixture for the range, cache and verify-mode controls. Each test starts a simulated volume with
// start_with_partition, calls a control on mnt_ and then reads the result back from the drive's
// opcodes, the log or the mount's fields.
class Ranges : public SimVolume {
 protected:
  // Sets the physical partition by hand, from sector 4096 to the end of the disc. The opcode list
  // is emptied last, so a later check sees just the commands the test itself caused and none from
  // the start.
  void start_with_partition(const SimOptions& o = {}) {
    start(o);
    mnt_->part[MDCUDFSR_PARTITION_PHYSICAL].start_sector = 4096;
    // The length is in bytes, the start in sectors: a disc of 0x10000 blocks gives (65536 - 4096)
    // * 2048 = 125829120 bytes.
    mnt_->part[MDCUDFSR_PARTITION_PHYSICAL].length = std::uint64_t{o.disc_blocks - 4096} * 2048;
    mnt_->privileged_pid = 42;  // the context's process
    take_opcodes();
  }
  // Reading the list also empties it. A second call therefore reports just what was sent since the
  // first, and two opcodes from one action cannot be checked with two calls.
  bool sent(std::uint8_t opcode) {
    const auto ops = take_opcodes();
    return std::find(ops.begin(), ops.end(), opcode) != ops.end();
  }
};

TEST_F(Ranges, ReserveRefusesRangesOutsideTheVolume) {
  start_with_partition();
  const std::uint32_t blocks = 0x10000 - 4096;
  // Offsets count from the partition's first block, and 61440 blocks fit. The last row starts at
  // 61424 and would end at 61456, 16 blocks too far, although its start is valid.
  const MDCFS_SPACE_ENTRY bad[] = {
      {static_cast<std::int32_t>(mnt_->num_discs), 0, 32},  // zone = number of slots
      {-1, 0, 32},
      {0, static_cast<std::int32_t>(blocks), 32},          // past the partition
      {0, 0x100, 0},
      {0, 0x100, -5},
      {0, static_cast<std::int32_t>(blocks - 16), 32},     // runs past the end
  };
  // Reserve and verify must share the same range check, so both get every row; 22 is EINVAL.
  for (const auto& e : bad) {
    EXPECT_EQ(22, mdcudfsr_mdcfsctrl_reserve_write_range(mnt_.get(), &e, &ctx_)) << e.ZoneId << "/" << e.BlockOffset;
    EXPECT_EQ(22, mdcudfsr_mdcfsctrl_verify_range(mnt_.get(), &e, &ctx_));
  }
  EXPECT_TRUE(take_opcodes().empty()) << "nothing reaches the drive";
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_reserve_write_range(mnt_.get(), nullptr, &ctx_));
}

TEST_F(Ranges, ReserveLoadsTheZonesDiscAndReserves) {
  SimOptions o;
  // Slot 1 is in the drive while the entry asks for zone 0, so the reservation cannot succeed
  // without a disc change.
  o.loaded_slot = 1;
  start_with_partition(o);
  const MDCFS_SPACE_ENTRY e{0, 0x100, 64};
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_reserve_write_range(mnt_.get(), &e, &ctx_));
  EXPECT_EQ(0, sim_->cartridge().loaded_slot) << "the zone's disc is loaded first";
  ASSERT_EQ(1u, sim_->drive().observed().reserved_writes.size());
  // The drive is given an absolute address: partition start 4096 plus offset 256 is 4352, with the
  // length of 64 blocks unchanged.
  EXPECT_EQ((std::pair<std::uint32_t, std::uint32_t>{4096 + 0x100, 64}), sim_->drive().observed().reserved_writes[0]);
  EXPECT_EQ(0u, mnt_->next_writable_address) << "write-once media keep no address of their own";

  // The same entry was accepted a moment ago, so the failure can come from nothing but the failed
  // 0xD2 command, which the control must pass on.
  sim_->drive().add_fault(kelsim::command_fails(0xD2, {0x05, 0x21, 0x00}));
  EXPECT_NE(0, mdcudfsr_mdcfsctrl_reserve_write_range(mnt_.get(), &e, &ctx_));
}

TEST_F(Ranges, VerifySendsNoVerifyInEitherMode) {
  start_with_partition();
  const MDCFS_SPACE_ENTRY e{0, 0x100, 32};
  for (std::uint32_t mode : {0u, 1u}) {
    // The log is cleared for each pass; otherwise the line written for mode 0 would still be found
    // when mode 1 is checked.
    clear_log();
    mnt_->verify_mode = mode;
    EXPECT_EQ(0, mdcudfsr_mdcfsctrl_verify_range(mnt_.get(), &e, &ctx_));
    // 0x2F is the SCSI VERIFY(10) opcode. The control returns 0 in both modes without issuing it,
    // so its success says nothing about the data on the disc.
    EXPECT_FALSE(sent(0x2F)) << mode;
    // One comparison covers both passes: the log line must be there for mode 0 and must be absent
    // for mode 1.
    EXPECT_EQ(mode == 0, logged("verify write mode off but call verify fsctl \n"));
  }
}

TEST_F(Ranges, ScanAnswersWithoutScanning) {
  start_with_partition();
  mdcfs_scan_range r{};
  // A non-zero fill shows that the call itself writes the zeros expected in Cleared; a zeroed
  // struct would pass even if the call left the field alone.
  std::memset(&r, 0x55, sizeof r);
  r.ZoneId = 1;
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_scan_range(mnt_.get(), &r));
  EXPECT_EQ(0xF0, r.Result);
  for (auto b : r.Cleared) EXPECT_EQ(0, b);
  // Zones count from 0, so num_discs is the first invalid one.
  r.ZoneId = mnt_->num_discs;
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_scan_range(mnt_.get(), &r));
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_scan_range(mnt_.get(), nullptr));
  EXPECT_TRUE(take_opcodes().empty());
}

TEST_F(Ranges, SyncDriveCacheReachesTheDrive) {
  start_with_partition();
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_sync_drive_cache(mnt_.get(), &ctx_));
  // 0x35 is SYNCHRONIZE CACHE(10). The fault below is put on the same opcode, so the second call
  // has to return the drive's error instead of 0.
  EXPECT_TRUE(sent(0x35));
  sim_->drive().add_fault(kelsim::command_fails(0x35, {0x03, 0x0C, 0x00}));
  EXPECT_NE(0, mdcudfsr_mdcfsctrl_sync_drive_cache(mnt_.get(), &ctx_));
}

TEST_F(Ranges, TemporaryVerifyModeIsSetOnceAndUndone) {
  start_with_partition();
  mnt_->verify_mode = 0;
  const std::uint32_t on = 1;
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), &on, &ctx_));
  EXPECT_EQ(1u, mnt_->verify_mode);
  // This flag marks the mode as one that a reset has to undo. Set and reset change it together
  // with verify_mode.
  EXPECT_EQ(1u, mnt_->is_temp_verify_mode);
  EXPECT_TRUE(sent(0x55)) << "the drive's reallocation control is switched";
  // A second set is refused with 1 (EPERM) while the temporary mode is on.
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), &on, &ctx_)) << "twice without a reset";
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_reset_write_verify_mode(mnt_.get(), &ctx_));
  EXPECT_EQ(0u, mnt_->verify_mode);
  EXPECT_EQ(0u, mnt_->is_temp_verify_mode);
  EXPECT_TRUE(sent(0x55));
  // A reset without a temporary mode succeeds and sends the drive nothing, so a caller may reset
  // without knowing the state.
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_reset_write_verify_mode(mnt_.get(), &ctx_));
  EXPECT_FALSE(sent(0x55)) << "nothing to undo";
}

TEST_F(Ranges, VerifyModeRefusals) {
  start_with_partition();
  const std::uint32_t on = 1;
  // The context runs as process 42, so 7 makes the caller an unprivileged one for both set and
  // reset.
  mnt_->privileged_pid = 7;
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), &on, &ctx_));
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_reset_write_verify_mode(mnt_.get(), &ctx_));
  // Privilege is given back first, which leaves the exclusive mode as the one reason for the next
  // two refusals.
  mnt_->privileged_pid = 42;
  mnt_->exclusive_io_mode = 1;
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), &on, &ctx_));
  EXPECT_EQ(1, mdcudfsr_mdcfsctrl_reset_write_verify_mode(mnt_.get(), &ctx_));
  mnt_->exclusive_io_mode = 0;
  EXPECT_EQ(22, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), nullptr, &ctx_));
  EXPECT_EQ(0u, mnt_->verify_mode);
  // The opcode list has not been read since the start, so this one check covers all five refused
  // calls.
  EXPECT_FALSE(sent(0x55));
}

TEST_F(Ranges, AdrMediaKeepTheirVerifyMode) {
  for (std::uint8_t medium : {0xF1, 0xF2, 0xE5}) {
    SimOptions o;
    o.medium = medium;
    start_with_partition(o);
    // This has to follow start_with_partition, which sets the privileged process to 42 again on
    // each pass.
    mnt_->privileged_pid = 7;  // not even the privilege is asked for
    const std::uint32_t on = 1;
    // The call reports success although nothing changes; a caller cannot tell from the 0 that
    // verify mode is off.
    EXPECT_EQ(0, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), &on, &ctx_));
    EXPECT_EQ(0u, mnt_->verify_mode);
    EXPECT_EQ(0u, mnt_->is_temp_verify_mode);
  }
}

TEST_F(Ranges, FailedDriveSettingKeepsTheOldMode) {
  start_with_partition();
  // 0x55 is MODE SELECT(10), the command that set and reset send. When it fails, neither mount
  // field may change, or the mount would claim a mode the drive does not have.
  sim_->drive().add_fault(kelsim::command_fails(0x55, {0x05, 0x24, 0x00}));
  const std::uint32_t on = 1;
  EXPECT_NE(0, mdcudfsr_mdcfsctrl_set_write_verify_mode(mnt_.get(), &on, &ctx_));
  EXPECT_EQ(0u, mnt_->verify_mode);
  EXPECT_EQ(0u, mnt_->is_temp_verify_mode);
  EXPECT_TRUE(logged("failed to set reallocation control status="));
}

TEST_F(Ranges, RewritableResourcesStopAtTheEnd) {
  SimOptions o;
  o.medium = 0xE2;
  start_with_partition(o);
  const std::uint32_t end = 4096 + (0x10000 - 4096);
  // The end is block 65536. From 65472, 64 blocks are left; at the end and 32 blocks past it the
  // answer is 0, where a plain unsigned subtraction would wrap to a huge count.
  for (auto [nwa, left] : {std::pair{end - 64, 64}, {end, 0}, {end + 32, 0}}) {
    mnt_->next_writable_address = nwa;
    std::int32_t entries = -1, updates = -1;
    ASSERT_EQ(0, mdcudfsr_read_disc_information_re(mnt_.get(), mnt_->devvp, nullptr, nullptr, &entries, &updates));
    EXPECT_EQ(left, entries) << nwa;
    // One update is a 32-block unit, so 64 entries give 2 updates.
    EXPECT_EQ(left >> 5, updates);
  }
}

// Reservations on a rewritable disc after a transfer failed and the drive
// listed a defect where it failed (the blocks `defect` from the partition's
// first). Two ranges were handed out before, 0x100 (32 blocks) and 0x120 (64
// blocks), which took the next writable block to 0x160. A range reserved
// again that meets the defect is refused; the address moves on past a defect
// at or past it, and never back into blocks handed out.
struct DefectRow {
  const char* what;
  // Like the offsets in `again`, this counts from the partition's first block; the test adds
  // kStart before it talks to the drive.
  std::uint32_t defect;
  MDCFS_SPACE_ENTRY again;
  std::uint32_t nwa;  // from the partition's first block, after the reservation
};

// GoogleTest finds this overload by argument type and prints the row's text in place of a dump of
// its bytes.
void PrintTo(const DefectRow& r, std::ostream* os) { *os << r.what; }

class RangesAfterADefect : public Ranges, public ::testing::WithParamInterface<DefectRow> {
 protected:
  static constexpr std::uint32_t kStart = 4096;  // the partition's first block
  int reserve(const MDCFS_SPACE_ENTRY& e) { return mdcudfsr_mdcfsctrl_reserve_write_range(mnt_.get(), &e, &ctx_); }
  // A WRITE(10) of one 32-block unit from `lsn` that the drive fails.
  void failed_transfer(std::uint32_t lsn) {
    kelsim::FaultRule f = kelsim::write_error(lsn, lsn + 31);
    // The rule fires once, so the failure stays with this transfer and later writes to the same
    // blocks are not hit.
    f.times = 1;
    const int id = sim_->drive().add_fault(f);
    buf_t bp = buf_getblk(mnt_->devvp, lsn, 32 * 2048, 0, 0, 0);
    // A fatal assertion here leaves the helper, not the test that called it.
    ASSERT_NE(nullptr, bp);
    buf_setflags(bp, 4);
    EXPECT_NE(0, buf_bwrite(bp));
    EXPECT_EQ(1, sim_->drive().fault_fired(id));
  }
};

TEST_P(RangesAfterADefect, TheNextWritableBlockNeverMovesBack) {
  const DefectRow& r = GetParam();
  SimOptions o;
  o.medium = 0xE2;
  start_with_partition(o);
  ASSERT_EQ(0, mdcudfsr_make_defect_map(mnt_.get(), &ctx_, 0));
  // The address starts at 0x100, so the two reservations advance it in step: 0x100 + 32 = 0x120,
  // then 0x120 + 64 = 0x160.
  mnt_->next_writable_address = kStart + 0x100;
  ASSERT_EQ(0, reserve({0, 0x100, 32}));
  ASSERT_EQ(0, reserve({0, 0x120, 64}));
  ASSERT_EQ(kStart + 0x160, mnt_->next_writable_address.load());
  // The transfer fails first and the drive lists the defect afterwards; the counter read below
  // then finds one new failure and brings the map up to date before the range is reserved again.
  failed_transfer(kStart + r.defect);
  ASSERT_EQ(0u, sim_->drive().add_defect(0, kelsim::defect_at(kStart + r.defect)));
  std::uint32_t failures = 0;  // the moved counter rebuilds the defect map
  ASSERT_EQ(0, mdcudfsr_mdcfsctrl_get_defect_report_counter(mnt_.get(), &ctx_, &failures, 0));
  ASSERT_EQ(1u, failures);
  EXPECT_EQ(22, reserve(r.again)) << "the range holds the defect";
  // A refused reservation can still move the address. With the defect at 0x160, the address
  // itself, it goes on by one 32-block unit to 0x180; with the defect at 0x100 or 0x120, below the
  // address, it stays at 0x160.
  EXPECT_EQ(kStart + r.nwa, mnt_->next_writable_address.load());
}

// The second row asks for 0x100 to 0x13F, two units, with the defect at the start of the second; a
// check of the first block alone would miss it.
INSTANTIATE_TEST_SUITE_P(
    Rows, RangesAfterADefect,
    ::testing::Values(DefectRow{"a range written again in place", 0x100, {0, 0x100, 32}, 0x160},
                      DefectRow{"a range written again in place, the defect in its second unit", 0x120,
                                {0, 0x100, 64}, 0x160},
                      DefectRow{"a range written again that reaches past the address", 0x160, {0, 0x140, 64}, 0x180},
                      DefectRow{"a range at the address", 0x160, {0, 0x160, 32}, 0x180}));

}  // namespace
