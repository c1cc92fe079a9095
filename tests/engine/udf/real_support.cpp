// The UDF code on the real routines over the simulated drive (see
// real_support.h).
#include "engine/udf/real_support.h"

#include "drive/client_if.h"
#include "drive/cm_data.h"
#include "drive/device_control.h"
#include "drive/storage_scsi_records.h"
#include "kelagent/fscache_agent.h"
#include "kelagent/mdc_channel.h"
#include "kelagent/metacache.h"
#include "kelcache/cache.h"
#include "kelvfs/mdcudfsr_clusters.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_partitions.h"
#include "engine/udf/support_mount.h"
#include "kel/config.h"
#include "kel/debug.h"
#include "kel/pipe_client.h"
#include "kel/scsi.h"
#include "support/settles.h"
#include "udf/udf_anchor_vds.h"
#include "udf/udf_lvid.h"
#include "udf/udf_mount.h"
#include "udf/udf_names.h"
#include "udf/udf_rewritable.h"
#include "support/test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace udf_real {

namespace {
// Builds a cartridge image with a volume on it, puts a simulated drive and the real drive client
// in front, and hands out mount records that the UDF routines work on. Tests inspect the outcome
// through the command transcript, the captured log and direct sector access that bypasses the
// drive. The client, medium cookie, configuration and log are process-wide, so one volume should
// be alive at a time. The cache agent is optional and has to be started before cache files or
// clusters are used. This mutex guards the captured log, which code on other threads may append
// to.
std::mutex g_log_mutex;
std::vector<LogLine> g_logs;

// "[prog] MODU{LEVL} TID[........] MARK[function:line] message"
LogLine parse(int level, const std::string& line) {
  // A line that does not fit the pattern keeps module -1 and empty strings. For "[p] DRV_{3}
  // TID[00000001] MARK[f:12] err=5" the module is 1, the function "f" and the text "err=5". A
  // trailing newline stays in the text, so tests have to include it when they compare.
  LogLine l{static_cast<unsigned>(level), -1, "", ""};
  const size_t mod = line.find("] ");
  if (mod != std::string::npos && line.size() >= mod + 6) {
    const std::string tag = line.substr(mod + 2, 4);
    // The position in this table becomes the module number, so reordering it changes what tests
    // see.
    static const char* const kTags[] = {"FS__", "DRV_", "CORE", "PROT", "USER", "WRIT", "SDKC",
                                        "LIBW", "LOGG", "CONF", "KELC", "FUSE", "_MNT", "RMNT"};
    for (int i = 0; i < 14; ++i)
      if (tag == kTags[i]) l.module = i;
  }
  // Each search starts where the previous one ended and is skipped once one has failed. Starting
  // at tid + 4 steps over the bracket of the thread id itself, so the next one found opens the
  // function name.
  const size_t tid = line.find("TID[");
  const size_t fn = tid == std::string::npos ? std::string::npos : line.find('[', tid + 4);
  const size_t colon = fn == std::string::npos ? std::string::npos : line.find(':', fn);
  const size_t end = colon == std::string::npos ? std::string::npos : line.find("] ", colon);
  if (end != std::string::npos) {
    l.function = line.substr(fn + 1, colon - fn - 1);
    l.text = line.substr(end + 2);
  }
  return l;
}
// The cartridge memory of a formatted volume, written through the drive
// client: all twelve attributes, the 1500h value with its signature and no
// metadata file position yet.
int write_formatted_cartridge_memory(vnode_t devvp) {
  uint8_t record[MDCUDFSR_CM_RECORD_SIZE] = {};
  uint8_t* v1500 = record + cm_attr::k1500Value;
  std::memcpy(v1500 + cm1500::kSignature, "KEL", 3);
  v1500[cm1500::kVersion] = 1;
  v1500[cm1500::kLength] = 120;
  scsi_service_cm cm;
  cm.set_storage_scsi(pclient_if->storage());
  regid entity{};
  cm.make_1500h_entity(&entity);
  std::memcpy(v1500 + cm1500::kEntity, &entity, sizeof entity);
  pxo_attribute_data_t copy;
  std::memcpy(&copy, record, sizeof copy);
  copy.length = cm_attr::kBoth;
  for (int i = 0; i < cm_attr::kCount; ++i) {
    // Id and length go in low byte first, so id 0x1500 is stored as 00 15. The conversion call
    // after the loop expects all headers to be filled in.
    uint8_t* h = reinterpret_cast<uint8_t*>(&copy) + cm_attr::kOffsets[i];
    h[0] = static_cast<uint8_t>(cm_attr::kIds[i]);
    h[1] = static_cast<uint8_t>(cm_attr::kIds[i] >> 8);
    h[2] = cm_attr::kFormats[i];
    h[3] = static_cast<uint8_t>(cm_attr::kLengths[i]);
    h[4] = static_cast<uint8_t>(cm_attr::kLengths[i] >> 8);
  }
  if (const int err = scsi_service_cm::convEndianForCMData(&copy)) return err;
  uint8_t* v = reinterpret_cast<uint8_t*>(&copy) + cm_attr::k1500Value;
  // The checksum is taken after the conversion, so it covers the value bytes as they are sent. It
  // is stored high byte first.
  const uint16_t crc = scsi_service_cm::calculate_crc(v, cm1500::kCrc);
  v[cm1500::kCrc] = static_cast<uint8_t>(crc >> 8);
  v[cm1500::kCrc + 1] = static_cast<uint8_t>(crc);
  // The size is rounded up to a multiple of four and four more bytes are added: 130 gives 132 and
  // then 136.
  const uint32_t size = (scsi_service_cm::calcAttrListDataSize(cm_attr::kMaskAll) + 3) / 4 * 4 + 4;
  std::vector<uint8_t> list(size);
  scsi_service_cm::makeAttrListDataForCMWA(cm_attr::kMaskAll, list.data(), size, &copy);
  return VNOP_IOCTL(devvp, PXOIOWRITEATTRIBUTE, reinterpret_cast<char*>(list.data()), 0, nullptr);
}

}  // namespace

std::vector<LogLine> logs() {
  // The copy is made under the lock, so the caller can walk it while other threads go on logging.
  std::lock_guard<std::mutex> lk(g_log_mutex);
  return g_logs;
}

void clear_logs() {
  std::lock_guard<std::mutex> lk(g_log_mutex);
  g_logs.clear();
}

size_t count_logged(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_log_mutex);
  // The whole text has to be equal, newline included; a part of a message does not count.
  return static_cast<size_t>(std::count_if(g_logs.begin(), g_logs.end(), [&](const LogLine& l) { return l.text == text; }));
}

bool logged(const std::string& text) { return count_logged(text) > 0; }

RealVolume::RealVolume(udf_test::MediumClass cls, uint32_t slot, bool build) {
  // The test clock is installed before anything else is set up, and start_agent takes it away
  // again.
  clock_scope_ = std::make_unique<platform::ScopedClock>(clock_);
  spec = udf_test::spec_for(cls, slot);
  std::vector<uint8_t> image;
  layout = udf_test::build_volume(spec, image);
  // The process id and test name keep tests that run in parallel out of each other's directories.
  dir_ = (std::filesystem::temp_directory_path() /
          ("kel_udf_real_" + std::to_string(::getpid()) + "_" +
           kel_test::flat_test_name()))
             .string();
  std::filesystem::create_directories(dir_);
  ::setenv("KEL_REGISTRY", (dir_ + "/registry.reg").c_str(), 1);
  // The registry path has just changed, so values cached from an earlier volume must be dropped
  // before anything reads the configuration.
  kel::ResetConfigCache();

  kelsim::HarnessOptions o;
  o.cartridge.medium_type = static_cast<uint8_t>(spec.medium_type);
  o.cartridge.disc_blocks = spec.sectors;
  o.cartridge.medium_serial = "SER-0001";
  o.cartridge.loaded_slot = static_cast<int>(slot);
  sim_ = std::make_unique<kelsim::SimHarness>(o);
  kelsim::Cartridge& cart = sim_->cartridge();
  constexpr uint32_t kUnit = 32;
  const uint32_t end_area = spec.sectors - (spec.medium_type == 0xF2 ? 128 : 32);
  uint32_t data_end = 0;
  // The image is copied in units of 32 sectors, and units that are all zero are skipped so they
  // stay unwritten on the disc. With build false nothing is copied, though the layout is still
  // filled in.
  for (uint32_t unit = 0; build && unit < spec.sectors; unit += kUnit) {
    const uint8_t* p = image.data() + static_cast<size_t>(unit) * kSector;
    if (std::all_of(p, p + kUnit * kSector, [](uint8_t b) { return b == 0; })) continue;
    EXPECT_EQ(cart.write_blocks(static_cast<int>(slot), unit, kUnit, p), 0u);
    // Units in the end area do not count, so this ends as the sector after the last used unit of
    // the data area. If that unit starts at 4384, data_end is 4416.
    if (unit < end_area) data_end = unit + kUnit;
  }
  kelsim::Disc& d = cart.disc(static_cast<int>(slot));
  d.formatted = true;
  d.unique_id.assign(14, '1');
  // A write-once disc gets two tracks, data up to end_area and the end area behind it. The first
  // can be continued at data_end. The second is full when a volume was built and otherwise still
  // open at its start.
  if (cart.write_once()) {
    d.status = kelsim::DiscStatus::Incomplete;
    d.tracks = {kelsim::Track{0, end_area, data_end, false, false},
                kelsim::Track{end_area, spec.sectors - end_area, build ? spec.sectors : end_area, false, true}};
  } else {
    d.status = kelsim::DiscStatus::Complete;
    d.highest_written = build ? spec.sectors : 0;
  }
  EXPECT_EQ(cart.save(), 0u);
  kel::SetMediumCookie(sim_->cookie());
  // The client is a process-wide pointer that the drive routines use. The destructor releases it,
  // and it must exist before the cartridge memory can be written below.
  pclient_if = new client_if();
  pclient_if->storage()->set_device_number("sg0");
  pclient_if->storage()->set_device_name("/dev/sg-no-such-device");
  EXPECT_EQ(pclient_if->storage()->init(), 0);

  mnt_ = record();
  EXPECT_EQ(write_formatted_cartridge_memory(mnt_->devvp), 0);
  // Commands and log lines from the setup are dropped, so a test's counts start at zero.
  clear();
}

RealVolume::~RealVolume() {
  // The agent is stopped while the mount, client and simulated drive still exist, because closing
  // its files needs the mount. The client then goes before the simulation it talks to.
  stop_agent();
  mnt_.reset();
  clientif_delete();
  pclient_if = nullptr;
  sim_.reset();
  kel::SetMediumCookie(0);
  // Gives the service connection time to close before the next volume sets a new cookie. The
  // result is not checked, so a slow close does not fail the test.
  kel_test::settles([] { return !kel::ServiceInterface().isConnected(); });
  kel::ResetConfigCache();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  clear_logs();
}

// Makes an unread mount with just the geometry and disc position filled in. The caller owns it,
// but it points into this volume and must not outlive it. A second record on the same disc acts
// like a later mount with no memory of the first.
std::unique_ptr<mdcudfsr_mount> RealVolume::record() {
  auto m = std::make_unique<mdcudfsr_mount>();
  m->mp = &mp_;
  m->devvp = reinterpret_cast<vnode_t>(&mp_);  // any vnode reaches the drive client
  m->num_sectors = spec.sectors;
  m->medium_type = spec.medium_type;
  m->is_rewritable = spec.cls == udf_test::MediumClass::Rewritable ? 1 : 0;
  m->logical_sector_size = kSector;
  m->logical_block_size = kSector;
  m->loaded_slot = spec.slot;
  m->current_disc = spec.slot;
  m->num_discs = sim_->cartridge().slots();
  return m;
}

void RealVolume::mount() {
  mount_record(mnt_.get());
  clear();
}

// Unlike mount(), this leaves the transcript alone, so a test can look at the commands of the
// second mount.
std::unique_ptr<mdcudfsr_mount> RealVolume::mount_again() {
  auto again = record();
  mount_record(again.get());
  return again;
}

void RealVolume::mount_record(mdcudfsr_mount* m) {
  // On rewritable media one call reads both the anchors and the descriptor sequence, while
  // write-once media need a separate call for each.
  if (m->is_rewritable) {
    EXPECT_EQ(mdcudfsr_read_avdp_RE(m, nullptr, 1, 0, nullptr), 0);
  } else {
    EXPECT_EQ(mdcudfsr_read_avdp(m, nullptr, 1, 0, nullptr), 0);
    EXPECT_EQ(mdcudfsr_read_vds(m, nullptr, 0, 1, 0, nullptr), 0);
  }
  // The partitions are set up from the layout that the image builder returned.
  udf_test::setup_partitions(m, layout);
  EXPECT_EQ(mdcudfsr_read_lvid(m, nullptr, 0, 1, 0, 0), 0);
  // The cartridge memory records the integrity descriptor's next unique id,
  // as the flush that wrote both leaves them (else the mount would take the
  // memory for one a cut left behind, and bring it up to date).
  record_unique_id(static_cast<std::uint32_t>(m->next_unique_id));
  // The cartridge memory into the mount's copy, as the mount reads it.
  int readonly = 0;
  EXPECT_EQ(mdcudfsr_prepare_mount_record(m, &readonly, nullptr), 0);
  EXPECT_EQ(mdcudfsr_write_mount_record(m, nullptr), 0);
  EXPECT_EQ(readonly, 0);
}

void RealVolume::record_unique_id(std::uint32_t id) {
  auto it = sim_->cartridge().attributes.find(0x1500);
  // Without a complete 128-byte value there is nothing to update, and the call returns quietly.
  if (it == sim_->cartridge().attributes.end() || it->second.value.size() < 128) return;
  std::vector<std::uint8_t>& v = it->second.value;
  // The id is stored high byte first: 0x112 becomes 00 00 01 12.
  for (int i = 0; i < 4; ++i) v[cm1500::kLastUniqueId + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  // The checksum covers bytes 0 to 125 and is kept in the last two, so it has to be renewed after
  // the id changes or the value would no longer match it.
  const std::uint16_t crc = scsi_service_cm::calculate_crc(v.data(), 126);
  v[126] = static_cast<std::uint8_t>(crc >> 8);
  v[127] = static_cast<std::uint8_t>(crc);
}

void RealVolume::start_agent() {
  mdcudfsr_mount* m = mnt_.get();
  // The agent and its requests wait on condition variables for each other:
  // the process clock again (the instant clock never lets a wait go).
  clock_scope_.reset();
  // The cache path is configured before the cache is initialised, so the agent's files land in
  // this test's directory. A failed assertion only leaves this function; the calling test carries
  // on.
  ASSERT_EQ(config_set_string(0, nullptr, "Fs Cache File Path", (dir_ + "/KELFS").c_str(), nullptr), 0);
  mdcudfsr_metacache_init();
  m->metacachedev = mdcudfsr_metacache_alloc(m);
  ASSERT_NE(m->metacachedev, nullptr);
  // argp_ holds pointers into these strings, so both are members and stay alive after this
  // function returns. argp_ is only ever appended to here, so call this once per volume.
  argv_ = {"KelDriver", "/dev/sd1A2B", dir_};
  for (auto& a : argv_) argp_.push_back(a.data());
  argp_.push_back(nullptr);
  ASSERT_NE(FsCacheAgent_main_func(3, argp_.data()), 0u);
  // The agent comes up on its own time. The clusters and the local cache file below need it, so
  // they wait for the mount's flag.
  ASSERT_TRUE(kel_test::settles([m] { return m->cache_agent_opened != 0; }));
  ASSERT_EQ(mdcudfsr_init_clusters(m), 0);
  ASSERT_EQ(mdcudfsr_cache_local_cache_open(m, 3, nullptr), 0);
  clear();
}

void RealVolume::stop_agent() {
  mdcudfsr_mount* m = mnt_.get();
  // Makes a repeated call harmless: the destructor calls this even if no agent was started or a
  // test has already stopped it.
  if (!m || !m->metacachedev) return;
  // Clusters are dropped before the local cache they are staged in is deleted. The device is then
  // marked, unmounted and waited for, and freed only at the end, when the agent should have let go
  // of it.
  mdcudfsr_clear_all_clusters(m);
  if (m->local_cache_handles[0] >= 0) mdcudfsr_cache_local_fs_cache_del(m, 1);
  if (mdcudfsr_metacache_is_opened(m->metacachedev)) {
    EXPECT_EQ(mdcudfsr_metacache_mark_will_free(m->metacachedev), 0);
    EXPECT_EQ(mdcudfsr_metacache_unmount(m), 0);
    EXPECT_EQ(mdcudfsr_metacache_wait_close(m->metacachedev, 5000), 0);
  }
  mdcudfsr_metacache_free(m->metacachedev);
  m->metacachedev = nullptr;
}

int32_t RealVolume::open_cache_file(const char* name) {
  // The handle stays -1 if the open does not set it, which callers can test for.
  int32_t h = -1;
  uint32_t cache_err = 0;
  EXPECT_EQ(mdcudfsr_metacache_localfile_open(mnt_.get(), name, 3, &h, &cache_err), 0);
  EXPECT_EQ(cache_err, 0u);
  return h;
}

std::vector<uint8_t> RealVolume::cache_file_read(int32_t handle, uint64_t offset, uint32_t length) {
  std::vector<uint8_t> out(length);
  uint32_t done = 0, cache_err = 0;
  EXPECT_EQ(mdcudfsr_metacache_file_read(mnt_.get(), handle, offset, length, out.data(), &done, &cache_err), 0);
  // A short read fails the test, but the buffer still has the full requested length, with zeros
  // where nothing was read.
  EXPECT_EQ(done, length);
  return out;
}

void RealVolume::commit_staged() {
  mdcudfsr_mount* m = mnt_.get();
  const uint32_t per = m->cluster_sectors;
  uint32_t end = 0;
  // Takes the place of a real flush: the staged sectors go straight from the cache file to the
  // cartridge with no drive command.
  for (cluster_entry* e = m->cluster_head; e; e = e->next) {
    const std::vector<uint8_t> image =
        cache_file_read(m->local_cache_handles[0], e->staging_offset, MDCUDFSR_CLUSTER_BYTES);
    const uint32_t first = static_cast<uint32_t>(e->cluster) * per;
    for (uint32_t i = 0; i < per && i < 32; ++i) {
      // Bit i of the mask stands for sector i of the cluster. With 32 sectors per cluster, cluster
      // 9 starts at 288, and a mask of 0x5 writes 288 and 290 and leaves end at 291.
      if (!(e->dirty & (1u << i))) continue;
      write(first + i, std::vector<uint8_t>(image.begin() + i * kSector, image.begin() + (i + 1) * kSector));
      end = std::max(end, first + i + 1);
    }
  }
  mdcudfsr_clear_all_clusters(m);
  kelsim::Cartridge& cart = sim_->cartridge();
  if (cart.write_once() && end) {
    kelsim::Disc& d = cart.disc(static_cast<int>(m->loaded_slot));
    if (!d.tracks.empty() && d.tracks[0].nwa < end) {
      // The write position moves up to the next 32-sector boundary, so an end of 291 gives 320. It
      // is never moved back, and rewritable discs skip this step.
      d.tracks[0].nwa = (end + 31) / 32 * 32;
      EXPECT_EQ(cart.save(), 0u);
    }
  }
}

int RealVolume::flush_clusters(uint32_t first_lsn) {
  // This runs the real flush routine, in contrast to commit_staged, and leaves its result for the
  // test to judge.
  const mdcudfsr_cluster_track track{0, first_lsn, 0};
  return mdcudfsr_flush_all_clusters(mnt_.get(), 0, nullptr, &track, nullptr, nullptr);
}

std::vector<uint8_t> RealVolume::read(uint32_t lsn, uint32_t count) {
  std::vector<uint8_t> out(static_cast<size_t>(count) * kSector);
  // Reads go to the cartridge and not through the drive, so they show what is on the disc even
  // where a drive fault makes the sector unreadable to the code under test.
  EXPECT_EQ(sim_->cartridge().read_blocks(static_cast<int>(mnt_->loaded_slot), lsn, count, out.data()), 0u);
  return out;
}

void RealVolume::write(uint32_t lsn, const std::vector<uint8_t>& bytes) {
  // Only whole sectors are written; bytes beyond the last full sector are left out.
  const auto count = static_cast<uint32_t>(bytes.size() / kSector);
  EXPECT_EQ(sim_->cartridge().write_blocks(static_cast<int>(mnt_->loaded_slot), lsn, count, bytes.data()), 0u);
}

std::vector<uint8_t> RealVolume::attribute_record() {
  std::vector<uint8_t> r(MDCUDFSR_CM_RECORD_SIZE);
  EXPECT_EQ(mdcudfsr_read_attribute(mnt_.get(), r.data(), MDCUDFSR_CM_RECORD_SIZE, 1, 1, nullptr, 0), 0);
  return r;
}

void RealVolume::blank_disc(uint32_t slot, uint32_t nwa) {
  kelsim::Cartridge& cart = sim_->cartridge();
  kelsim::Disc& d = cart.disc(static_cast<int>(slot));
  d.formatted = true;
  d.unique_id.assign(14, '2');
  if (cart.write_once()) {
    d.status = kelsim::DiscStatus::Incomplete;
    // One open track spans the entire disc, without the separate end area that the constructor
    // makes. Blocks already on the disc are not erased.
    d.tracks = {kelsim::Track{0, spec.sectors, nwa, false, false}};
  } else {
    d.status = kelsim::DiscStatus::Complete;
  }
  EXPECT_EQ(cart.save(), 0u);
}

void RealVolume::set_track_nwa(uint32_t nwa) {
  kelsim::Cartridge& cart = sim_->cartridge();
  // The at() call throws if the disc has no track.
  cart.disc(static_cast<int>(mnt_->loaded_slot)).tracks.at(0).nwa = nwa;
  EXPECT_EQ(cart.save(), 0u);
}

// The fault range includes both ends, so exactly one sector is affected. It sits in the drive and
// stays there for later commands.
void RealVolume::unreadable(uint32_t lsn) { sim_->drive().add_fault(kelsim::read_error(lsn, lsn)); }

uint32_t RealVolume::track_nwa() {
  return sim_->cartridge().disc(static_cast<int>(mnt_->loaded_slot)).tracks.at(0).nwa;
}

std::vector<uint8_t> RealVolume::metadata_block(mdcudfsr_mount* mnt, uint32_t lbn) {
  const uint32_t lsn = mdcudfsr_lbn2lsn(mnt, 0, lbn, nullptr);
  EXPECT_NE(lsn, 0xFFFFFFFFu) << "metadata block " << lbn;
  // If the block cannot be mapped, the test is marked as failed and a zeroed sector is returned,
  // so the caller can go on without reading a wrong address.
  return lsn == 0xFFFFFFFFu ? std::vector<uint8_t>(kSector) : read(lsn);
}

std::vector<Command> RealVolume::commands() const {
  std::vector<Command> out;
  for (const auto& e : sim_->service().transcript()) {
    if (e.cdb.empty()) continue;
    Command c{e.cdb[0], 0, 0, e.answered && e.status == 0 && !e.check_condition};
    // Address and length are decoded for commands of ten bytes or more, and shorter ones keep
    // zeros. A READ(10) with 00 00 01 00 in bytes 2 to 5 and 00 20 in bytes 7 and 8 gives lba 256
    // and 32 blocks.
    if (e.cdb.size() >= 10) {
      const uint8_t* p = e.cdb.data() + (c.op == kReserve ? 4 : 2);
      c.lba = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
      c.blocks = uint32_t{e.cdb[7]} << 8 | e.cdb[8];
    }
    out.push_back(c);
  }
  return out;
}

std::vector<uint8_t> RealVolume::opcodes() const {
  std::vector<uint8_t> out;
  for (const Command& c : commands()) out.push_back(c.op);
  return out;
}

size_t RealVolume::count(uint8_t op) const {
  // Commands that failed are counted as well.
  const auto ops = opcodes();
  return static_cast<size_t>(std::count(ops.begin(), ops.end(), op));
}

void RealVolume::clear() {
  // Transcript and log are cleared together, so later checks on either refer to the same stretch
  // of work.
  sim_->service().clear_transcript();
  clear_logs();
}

CacheNodes::CacheNodes(mdcudfsr_mount* mnt) : mnt_(mnt) {
  char top[] = "", root[] = "root";
  top_ = mdcudfsr_cache_alloc_node(mnt, nullptr, top, 0, UDF_FILE_CHAR_DIR, 0, 0);
  root_ = mdcudfsr_cache_alloc_node(mnt, top_, root, 0, UDF_FILE_CHAR_DIR, 0, MDCUDFSR_NODE_UDF);
  // Not counted, as the mount's root, which has no parent.
  EXPECT_EQ(mdcudfsr_cache_add_child(top_, root_, 0, 1), 0);
}

// Only the top node is handed over; the root and all added nodes hang below it.
CacheNodes::~CacheNodes() { mdcudfsr_cache_free_node(top_); }

void CacheNodes::add(const char* name, bool dir) {
  // The allocator takes a writable char pointer, so the constant name is copied first.
  std::string copy(name);
  mdcudfsr_cache_node* n = mdcudfsr_cache_alloc_node(mnt_, root_, copy.data(), 0, dir ? UDF_FILE_CHAR_DIR : 0, 0,
                                                     MDCUDFSR_NODE_UDF);
  EXPECT_EQ(mdcudfsr_cache_add_child(root_, n, 1, 1), 0);
}

int flush_lvid_locked(mdcudfsr_mount* mnt, int no_write, int verify) {
  // The mount's mutex is held for the entire flush, which lets tests call it without locking
  // themselves.
  std::lock_guard lk(mnt->lvid_mutex);
  return mdcudfsr_flush_lvid(mnt, no_write, nullptr, verify);
}

}  // namespace udf_real

// The logger's sink: every line is kept.
extern "C" {
// The linker's wrap option sends calls to the logger here. Answering true lets messages of every
// level through, so tests can match even debug lines.
bool __wrap_CheckLogLevel(int) { return true; }

void __wrap_SendDebugStringA(int level, const char* text) {
  // Parsing is done before the lock is taken, and a null text is treated as an empty line.
  udf_real::LogLine l = udf_real::parse(level, text ? text : "");
  std::lock_guard<std::mutex> lk(udf_real::g_log_mutex);
  udf_real::g_logs.push_back(std::move(l));
}

void __wrap_SendDebugStringW(int level, const WCHAR*) {
  std::lock_guard<std::mutex> lk(udf_real::g_log_mutex);
  // The wide text is not kept, only its level, so such a line cannot be found by its message.
  udf_real::g_logs.push_back({static_cast<unsigned>(level), -1, "", ""});
}
}
