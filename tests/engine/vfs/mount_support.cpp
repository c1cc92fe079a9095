/*
 * Drives a whole volume mount and unmount inside one test process against a simulated cartridge,
 * on a clock that moves only when code sleeps, a wait times out or a test advances it. A test
 * calls one of the prepare functions, then host_mount, which starts the agent thread and runs the
 * operation table on host_mp_; host_unmount undoes it. The agent counters tie the steps together:
 * preparing again and TearDown both wait in agent_ended while an agent is outstanding.
 */
#include "mount_support.h"

#include "drive/cm_data.h"
#include "drive/device_control.h"
#include "udf/udf_vds_rules.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "kel/config.h"
#include "kelagent/fscache_agent.h"
#include "kelagent/mdc_channel.h"
#include "kelagent/metacache.h"
#include "kelhost/kern.h"
#include "kelhost/vnode.h"
#include "drive/client_if.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_vfsops.h"
#include "kelvnops/mdcudfsr_vnops.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace vfs_test {

void MountClock::wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                            std::uint64_t deadline_ms) {
  if (deadline_ms <= now_.load()) return;
  // A notified wait returns with the time unchanged; only 200 ms of real silence counts as the
  // deadline passing. A caller waiting for 5000 ms of clock time is thus released after about 200
  // real ms, with the clock 5000 ms on.
  if (cv.wait_for(lk, std::chrono::milliseconds(200)) == std::cv_status::timeout) now_.store(deadline_ms);
}

void MountClock::sleep_ms(std::uint64_t ms) {
  now_ += ms;
  // With agent_expected false the sleep only moves the clock. Otherwise it also gives the real
  // agent thread time to open its channel, since moving the clock alone would not let that thread
  // run.
  if (!agent_expected) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!mdcudfsr_metacache_is_opened(mdcudfsr_metacache_channel()) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
}

void MountHarness::SetUp() {
  SimVolume::SetUp();
  clock_scope_.reset();
  // The old scope is destroyed before this line; a plain assignment would build the new one first
  // and destroy the old one after it.
  clock_scope_ = std::make_unique<platform::ScopedClock>(mount_clock_);
  config_set_string(0, nullptr, "Fs Cache File Path", (dir_ + "/KELFS").c_str(), nullptr);
  mdcudfsr_metacache_init();
  mdcudfsr_vfamdev_init();
  // The vnodes' fsync resolves to the engine's routine, as the flushes'
  // visit of the vnodes needs.
  saved_vnops_ = kel_vnops;
  // The table ends at the entry with a null opve_op, and entries are matched by descriptor
  // address. TearDown puts the saved table back.
  for (vnodeopv_entry_desc* e = mdcudfsr_vnodeop_entries; e->opve_op; ++e)
    if (e->opve_op == &vnop_fsync_desc) kel_vnops.fsync = e->opve_impl;
  args_ = mdcudfsr_mount_args{};
  args_.magic = MDCUDFSR_MOUNT_ARGS_MAGIC;
  args_.metadata_check = 1000;
}

void MountHarness::TearDown() {
  if (std::getenv("KEL_TEST_DUMP"))
    for (const auto& l : log_lines()) std::fprintf(stderr, "%s\n", l.c_str());
  // The record is null after a completed unmount or a mount that freed it, so only a volume a test
  // left mounted is unmounted here.
  if (record()) { EXPECT_EQ(0, host_unmount(1)); }
  FsCacheAgent_stop_unopened();
  kel_tree_set_root(nullptr);
  device_vnode_.reset();
  if (agents_running_) { EXPECT_TRUE(agent_ended()) << "the agent thread ends with the mount"; }
  SimVolume::TearDown();
  kel_vnops = saved_vnops_;
}

std::vector<std::uint8_t> MountHarness::value_1500h(std::uint32_t slot, std::uint32_t metadata_loc,
                                                    std::uint32_t unique_id) {
  std::vector<std::uint8_t> v(128, 0);
  std::memcpy(v.data(), "KEL", 3);
  v[cm1500::kVersion] = 1;
  v[cm1500::kLength] = 120;
  std::memcpy(v.data() + cm1500::kEntity + 1, "*Tarn KELFS", 11);
  const std::uint32_t word = mdcudfsr_vuvi_encode(slot, metadata_loc);
  // Stored big-endian whatever the host's byte order: 0x00000400 becomes 00 00 04 00.
  for (int i = 0; i < 4; ++i) v[cm1500::kPosition + i] = static_cast<std::uint8_t>(word >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) v[cm1500::kLastUniqueId + i] = static_cast<std::uint8_t>(unique_id >> (24 - 8 * i));
  // The checksum covers the first 126 bytes, so each field must be set before this.
  const std::uint16_t crc = scsi_service_cm::calculate_crc(v.data(), 126);
  v[cm1500::kCrc] = static_cast<std::uint8_t>(crc >> 8);
  v[cm1500::kCrc + 1] = static_cast<std::uint8_t>(crc);
  return v;
}

void MountHarness::prepare(udf_test::MediumClass cls, std::uint32_t medium_type,
                           const std::function<void(kelsim::Cartridge&)>& tweak) {
  if (agents_running_) { EXPECT_TRUE(agent_ended()) << "the agent thread of the last mount ends"; }
  const udf_test::ImageSpec spec = udf_test::spec_for(cls, 0);
  layout_ = start_volume(cls, nullptr, medium_type, [&](kelsim::Cartridge& cart) {
    cart.attributes[0x1500] = {0, value_1500h(0, udf_test::layout_for(spec).metadata_file_loc)};
    // Runs after the default 1500h value is stored, so a tweak can replace it.
    if (tweak) tweak(cart);
  });
  take_opcodes();
}

void MountHarness::premount_clean() {
  char dev[] = "sg0", media[] = "/dev/sg-no-such-device";
  int finalized = 0, protected_ = 0, unsupported = 0;
  ASSERT_EQ(0, premount_operation(dev, media, &finalized, &protected_, &unsupported));
  MDCFS_MOUNT_INFORMATION clean{0, 0, 0, static_cast<std::uint8_t>(mnt_->medium_type), 0, 0, 0};
  ASSERT_EQ(0, VNOP_IOCTL(mnt_->devvp, PXOIOSETMOUNTINFO, reinterpret_cast<char*>(&clean), 0, &ctx_));
}

void MountHarness::prepare_formatted_rewritable() {
  if (agents_running_) { EXPECT_TRUE(agent_ended()) << "the agent thread of the last mount ends"; }
  SimOptions o;
  o.medium = 0xE2;
  o.disc_blocks = 0x100000;
  start(o);
  // No reason of an earlier test keeps the blank disc from its format.
  premount_clean();
  // No premount here, as premount_clean has just run that step.
  ASSERT_EQ(0, host_mount(0x202, false));
  ASSERT_EQ(0, host_unmount(1));
  ASSERT_TRUE(agent_ended());
  // The next mount reads the disc, not the cache this one left.
  std::filesystem::remove_all(dir_ + "/KELFS");
  take_opcodes();
  clear_log();
}

int MountHarness::host_mount(std::uint32_t flags, bool premount) {
  // The strings and the pointers into them are members, so they outlive this call while the agent
  // thread runs on.
  argv_ = {"KelDriver", "/dev/sd1A2B", dir_};
  argp_.clear();
  for (auto& a : argv_) argp_.push_back(a.data());
  argp_.push_back(nullptr);
  if (premount) {
    char dev[] = "sg0", media[] = "/dev/sg-no-such-device";
    int finalized = 0, protected_ = 0, unsupported = 0;
    const int err = premount_operation(dev, media, &finalized, &protected_, &unsupported);
    if (err) return err;
  }
  // Zero means failure here, unlike the calls around it. Returning before the counters rise keeps
  // agent_ended from waiting for a thread that never started.
  if (FsCacheAgent_main_func(3, argp_.data()) == 0) return 12;
  ++agents_running_;
  ++agents_started_;
  host_mp_ = mount{};
  args_.flags = flags;
  root_ = nullptr;
  device_vnode_ = kel_make_vnode(&host_mp_, nullptr, 0, 0);
  kel_tree_make_root(device_vnode_);
  int err = mdcudfsr_vfsops_table.vfs_mount(&host_mp_, device_vnode_.get(), &args_, &ctx_);
  if (err) return err;
  if ((err = mdcudfsr_vfsops_table.vfs_start(&host_mp_, 0, &ctx_)) != 0) return err;
  if ((err = mdcudfsr_vfsops_table.vfs_root(&host_mp_, &root_, &ctx_)) != 0) return err;
  // As the host asks once its own reads of the mount are done.
  return mdcudfsr_write_mount_record(record(), &ctx_);
}

int MountHarness::host_unmount(int force) { return mdcudfsr_vfsops_table.vfs_unmount(&host_mp_, force, &ctx_); }

// Every agent this harness started has logged its end (an earlier mount's
// end does not stand for a later one's).
bool MountHarness::agent_ended() {
  // With 3 ends logged before the harness and 2 agents started, 5 ends are needed. agents_started_
  // is never reset, so the sum holds across remounts.
  const auto ended = [this] { return agent_ends_logged() - ends_before_ >= agents_started_; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (!ended()) return false;
  agents_running_ = 0;
  return true;
}

MDCFS_MOUNT_INFORMATION MountHarness::drive_copy() {
  MDCFS_MOUNT_INFORMATION mi{};
  EXPECT_EQ(0, VNOP_IOCTL(mnt_->devvp, PXOIOGETMOUNTINFO, reinterpret_cast<char*>(&mi), 0, &ctx_));
  return mi;
}

int MountHarness::count_sent(const std::string& name) { return count_log(name); }

}  // namespace vfs_test
