// Write policy, media write protection and volume identification.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_write_policy.h"

#include "drive/client_if.h"
#include "drive/cm_data.h"
#include "drive/device_control.h"
#include "drive/storage_scsi_records.h"
#include "kel/mdcfs.h"
#include "kelhost/kern.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/udf_names.h"
#include "udf/udf_vds_rules.h"
#include "vnops_log.h"

#include <cstring>
#include <vector>

namespace {

// Works out how a volume should be written from two mode pages of the drive, switches the medium's
// write protection and reports the volume's identity. The policy is made in two steps: read_pages
// collects the pages with their errors, and mdcudfsr_compute_write_policy turns them into block
// counts without touching the drive. The identity comes from the volume set identifier and the tag
// serial number kept in the mount, plus a position read from the cartridge memory.
constexpr std::uint32_t kVerifyFlag = 0x200;
constexpr std::uint32_t kDefaultReserve = 0x4200;  // 528 units of 32 blocks
constexpr std::uint32_t kMinCluster = 0x4000;

// The floor keeps a small reserve or threshold from giving a cluster below 0x4000 blocks: 0x2000
// comes out as 0x4000.
std::uint32_t cluster_from(std::uint32_t blocks) {
  const std::uint32_t v = blocks & ~0x3000u;
  return v < kMinCluster ? kMinCluster : v;
}

// At 2048 bytes a block these margins are 8 GiB, 6 GiB and, for other media, 1 GiB.
std::uint32_t last_disc_margin(std::uint32_t medium_type) {
  return medium_type == medium::kArchive500 ? 0x400000u : medium_type == medium::kArchive300 ? 0x300000u : 0x80000u;
}

int media_protect(mdcudfsr_mount* mnt, std::uint8_t on, vfs_context_t ctx) {
  const int err = VNOP_IOCTL(mnt->devvp, PXOIOMEDIAPROTECT, reinterpret_cast<char*>(&on), 0, ctx);
  if (err) VN_LOGK(KEL_LOG_ERR, "write attribute failed. err = %d\n", err);
  return err;
}

// The two pages are read independently and a failure doesn't stop the other read. Each error is
// kept beside its values, which stay 0, so the computation can choose defaults page by page.
mdcudfsr_policy_pages read_pages(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  mdcudfsr_policy_pages p{};
  pxo_read_write_block_size_mode_page_t bs{};
  p.block_page_err = VNOP_IOCTL(mnt->devvp, PXOIOGETREADWRITEBLOCKSIZEMODEPAGE, reinterpret_cast<char*>(&bs), 0, ctx);
  if (p.block_page_err) {
    VN_LOG(KEL_LOG_INFO, "PXOIOGETREADWRITEBLOCKSIZEMODEPAGE failed. status=%d\n", p.block_page_err);
  } else {
    p.reserve_write_size = bs.reserve_write_block_size;
    p.read_write_size = bs.read_write_block_size;
  }
  pxo_read_write_error_recovery_parameters_mode_page_t rp{};
  p.recovery_page_err =
      VNOP_IOCTL(mnt->devvp, PXOIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE, reinterpret_cast<char*>(&rp), 0, ctx);
  if (p.recovery_page_err)
    VN_LOG(KEL_LOG_INFO, "PXOIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE failed. status=%d\n", p.recovery_page_err);
  else
    p.threshold = rp.threshold;
  return p;
}

}  // namespace

// Fills *info completely even when it returns an error. Only a failed recovery page is returned; a
// failed block size page is covered by defaults and leaves the result at 0.
int mdcudfsr_compute_write_policy(const mdcudfsr_policy_pages& pg, int volume_type, std::uint32_t medium_type,
                                  MDCFS_WRITE_POLICY_INFORMATION* info) {
  MDCFS_WRITE_POLICY_INFORMATION w{};
  // A page that was read but holds a size of 0 is treated like a failed one, so the optimal size
  // never becomes 0 here.
  if (!pg.block_page_err && pg.read_write_size != 0) {
    w.OptimalReadWriteBlocks = std::uint32_t{pg.read_write_size} * 32;
    // Sizes in the page count units of 32 blocks. A reserve of 600 gives 19200 blocks, while
    // anything below 528 is raised to the default 16896.
    w.ReserveWriteBlocks = pg.reserve_write_size < 528 ? kDefaultReserve : std::uint32_t{pg.reserve_write_size} * 32;
  } else {
    VN_LOG(KEL_LOG_NOTI,
           "Get Read Write Block Size failed. Set default param. ReadWriteBlockSize(0x%x) ReserveWriteBlockSize(0x%x)\n",
           1, 528);
    w.OptimalReadWriteBlocks = 32;
    w.ReserveWriteBlocks = kDefaultReserve;
  }
  const bool adr = medium::is_archive_disc(medium_type);
  if (volume_type == 0) {
    VN_LOG(KEL_LOG_INFO, "VOLTYPE_0\n");
    // The cluster is fixed for this type: 0x10000 blocks plus the 512 parity blocks. The threshold
    // adjustment below leaves it alone.
    w.WriteClusterBlocks = 0x10200;
    w.ParityInClusterBlocks = 512;
    w.DiscFullMarginBlocks = adr ? 0x180000u : 0x80000u;
    w.ModeFlags |= 0x2;
  } else {
    VN_LOG(KEL_LOG_INFO, "VOLTYPE_1\n");
    w.WriteClusterBlocks = cluster_from(w.ReserveWriteBlocks);
    w.ParityInClusterBlocks = 0;
    w.DiscFullMarginBlocks = 0x80000;
  }
  w.DiscFullMarginBlocksForLastDisc = last_disc_margin(medium_type);
  int result = 0;
  if (pg.recovery_page_err) {
    VN_LOG(KEL_LOG_NOTI,
           "Get Read Write Error_Recovery_Parameters failed. Set default param. "
           "ReadWriteErrorReportingThresholdLength(0x%x) \n",
           0);
    w.ErrorReportingWindowBlocks = 0;
    result = pg.recovery_page_err;
  } else {
    w.ErrorReportingWindowBlocks = pg.threshold;
    // A reserve that reaches the error reporting window is cut to half of it; a threshold of 0
    // sets no limit. With threshold 0x4000 and reserve 0x4200, the reserve becomes 0x2000 and the
    // type 1 cluster 0x4000.
    if (pg.threshold != 0 && w.ReserveWriteBlocks >= pg.threshold) {
      w.ReserveWriteBlocks = pg.threshold / 2;
      if (volume_type != 0) w.WriteClusterBlocks = cluster_from(pg.threshold / 2 - w.ParityInClusterBlocks);
    }
  }
  *info = w;
  return result;
}

int mdcudfsr_mdcfsctrl_get_write_policy_info(mdcudfsr_mount* mnt, MDCFS_WRITE_POLICY_INFORMATION* info,
                                             vfs_context_t ctx) {
  if (!mnt || !info) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", !mnt ? "mdcudfsrmp" : "write_policy_info");
    return KEL_EINVAL;
  }
  const mdcudfsr_policy_pages pages = read_pages(mnt, ctx);
  // Only the high four bits hold the type, and every nonzero value counts as type 1: 0x01 gives 0,
  // 0x20 gives 1.
  const int volume_type = (mnt->mntinfo.VolumeTypeAndInformationVersion >> 4) == 0 ? 0 : 1;
  const int result = mdcudfsr_compute_write_policy(pages, volume_type, mnt->medium_type, info);
  // Set even when result is an error, since info is filled by then. With 32 blocks of 2048 bytes
  // the unit is 65536 bytes.
  mnt->rw_unit_bytes = info->OptimalReadWriteBlocks * mnt->logical_block_size;
  // Bit 0x1 is added here because the computation sees only the pages, the type and the medium,
  // not the mount's flags.
  if (mnt->mount_ext_flags & kVerifyFlag) {
    VN_LOG(KEL_LOG_INFO, "verify mode on\n");
    info->ModeFlags |= 0x1;
  } else {
    VN_LOG(KEL_LOG_INFO, "verify mode off\n");
  }
  return result;
}

// The drive is switched first and the reason recorded only if that succeeds, so a refused request
// doesn't leave the mount marked as protected.
int mdcudfsr_mdcfsctrl_disable_media_write(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (!mnt) return KEL_EINVAL;
  const int err = media_protect(mnt, 1, ctx);
  if (err) return err;
  mdcudfsr_set_mntinfo_wrprot_reason(mnt, WRPROT_CM_PROTECTED, MNTINFO_REASONS_ADD, ctx, KEL_CAUSE_FINDING);
  VN_LOG(KEL_LOG_INFO, "write protect reson flag:0x%08x\n", mnt->mntinfo.WriteProtectReasonFlags);
  return 0;
}

int mdcudfsr_mdcfsctrl_enable_media_write(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (!mnt) return KEL_EINVAL;
  const int err = media_protect(mnt, 0, ctx);
  if (err) return err;
  // Names only the reason that mdcudfsr_mdcfsctrl_disable_media_write adds; reasons set elsewhere,
  // such as an unreadable attribute at mount, are not part of this request.
  mdcudfsr_write_wrprot_reasons(mnt, MNTINFO_REASONS_CLEAR, WRPROT_CM_PROTECTED, KEL_CAUSE_FINDING);
  VN_LOG(KEL_LOG_INFO, "write protect reson flag:0x%08x\n", mnt->mntinfo.WriteProtectReasonFlags);
  return 0;
}

int mdcudfsr_mdcfsctrl_get_volume_set_identify(mdcudfsr_mount* mnt, void* record) {
  if (!mnt || !record) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", !mnt ? "mdcudfsrmp" : "identify_info");
    return KEL_EINVAL;
  }
  // Copies the raw identifier field, not converted text, so the caller's record must have room for
  // the whole field.
  std::memcpy(record, mnt->vds.pvd.volset_id, sizeof mnt->vds.pvd.volset_id);
  return 0;
}

// Works in two calls: with BufferLength 0 it only stores the size needed, and with a large enough
// buffer it copies the string out. An identifier of 10 UTF-8 bytes reports 11.
int mdcudfsr_mdcfsctrl_get_volume_set_identify_string(mdcudfsr_mount* mnt, mdcfs_volset_identify_string* record) {
  if (!mnt || !record) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", !mnt ? "mdcudfsrmp" : "identify_string_info");
    return KEL_EINVAL;
  }
  constexpr std::size_t kMax = 512;
  // The extra byte leaves room for the NUL when the normalized string fills all 512 bytes.
  std::vector<std::uint8_t> utf8(kMax + 1, 0), nfc(kMax + 1, 0);
  const std::uint8_t* id = mnt->vds.pvd.volset_id;
  std::uint64_t len = kMax;
  // The identifier's last byte, at index 127, holds its used length. The cap at 127 keeps a
  // damaged length from reading past the field.
  int err = mdcudfsr_unicode_udf2utf8(id, id[127] < 127 ? id[127] : 127, utf8.data(), &len);
  std::size_t n = 0;
  if (!err) {
    err = utf8_normalizestr(utf8.data(), static_cast<std::size_t>(len), nfc.data(), &n, kMax, 0);
    if (err) VN_LOG(KEL_LOG_ERR, "utf8_normalizestr to NFC failed err:%d\n", err);
  }
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  if (record->BufferLength == 0) {
    record->BufferLength = static_cast<std::uint32_t>(n + 1);
    return 0;
  }
  // The string and its NUL, never more: a shorter buffer would lose the last
  // character, a longer one would be filled from past the string.
  if (record->BufferLength < n + 1) {
    VN_LOGK(KEL_LOG_ERR, "BufferLength is too small\n");
    return KEL_EINVAL;
  }
  nfc[n] = 0;
  err = copyout(nfc.data(), reinterpret_cast<void*>(static_cast<std::uintptr_t>(record->Buffer)), n + 1);
  if (err) VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  return err;
}

// Writes the record even when the cartridge memory can't be read, and still returns that error, so
// a caller can use the remaining fields.
int mdcudfsr_mdcfsctrl_get_volume_identify_info(mdcudfsr_mount* mnt, mdcfs_vol_identify_info* record,
                                                vfs_context_t ctx) {
  if (!mnt || !record) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", !mnt ? "mdcudfsrmp" : "vol_identify_info");
    return KEL_EINVAL;
  }
  mdcfs_vol_identify_info r{};
  std::memcpy(r.VolumeSetId, mnt->vds.pvd.volset_id + 17, sizeof r.VolumeSetId);
  r.TagSerialNumber = mnt->avdp.tag.serial_num;
  // The time is the eight characters from offset 1, after the identifier's leading byte; the set
  // id copied above starts at 17.
  const std::uint32_t init_time =
      mdcudfsr_timevalue_ascii2int(reinterpret_cast<const char*>(mnt->vds.pvd.volset_id + 1), 8);
  std::uint8_t cm[MDCUDFSR_CM_RECORD_SIZE];
  int err = 0;
  {
    // Asked at every request: read again from the drive only when its state
    // may have changed since the last read.
    const KeptCartridgeMemoryReads kept;
    // A query: an unreadable cartridge memory must not switch the volume read-only.
    err = mdcudfsr_read_attribute(mnt, cm, sizeof cm, 1, 1, ctx, 1);
  }
  if (!err) {
    r.InitializationTime = init_time;
    std::memcpy(&r.PositionWord, cm + cm_attr::k1500Value + cm1500::kPosition, 4);
  } else {
    VN_LOG(KEL_LOG_WARN, "read attribute is failed Status:%d\n", err);
    // Without the cartridge memory, the position is built from the mount's current disc and
    // metadata file location, but only if the identifier gave a nonzero time. Otherwise both
    // fields stay 0.
    if (init_time != 0) {
      r.InitializationTime = init_time;
      r.PositionWord = mdcudfsr_vuvi_encode(mnt->current_disc, mnt->metadata_file_loc);
    } else {
      VN_LOG(KEL_LOG_ERR, "read attribute is failed and PVD VOLUME INITIALIZATION TIME err \n");
    }
  }
  *record = r;
  return err;
}
