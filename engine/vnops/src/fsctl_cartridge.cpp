// The cartridge controls: the finalized disc's status byte in the cartridge
// memory, and the drive's performance report of a block.
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_fsctl_volume.h"

#include "drive/client_if.h"
#include "drive/cm_data.h"
#include "udf/cm_record.h"
#include "drive/device_control.h"
#include "fsctl_common.h"
#include "kelhost/kern.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvnops/mdcudfsr_track_info.h"
#include "udf/udf_names.h"

using namespace kelvnops;

// Answers from the mount's own copy without asking the drive, so a value stored by the set control
// shows here even when its write to the cartridge memory failed.
int mdcudfsr_mdcfsctrl_get_cartridge_svg_status(mdcudfsr_mount* mnt, std::uint32_t* rec, vfs_context_t) {
  if (!mnt || !rec) return KEL_EINVAL;
  *rec = mnt->svg_status ? 1 : 0;
  return 0;
}

namespace {

// The status byte of a finalized disc goes to the cartridge memory, written
// with the drive's forced-command switch on.
int write_svg_status_to_cm(mdcudfsr_mount* mnt, std::uint8_t value, vfs_context_t ctx) {
  pxo_attribute_data_t cm{};
  // The whole attribute is read first so that the write back changes one byte and keeps the rest;
  // a failed read stops before anything is written.
  int err = mdcudfsr_read_attribute(mnt, &cm, sizeof cm, 1, 1, ctx, 0);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "Read Attribute is failed err:%d\n", err);
    return KEL_EIO;
  }
  reinterpret_cast<std::uint8_t*>(&cm)[cm_attr::k1500Value + MDCUDFSR_CM_SVG_STATUS_AT] = value;
  mnt->attr_update_mask |= ATTRIBUTE_UPDATE_1500H;
  // The switch takes no mount, so it is on for this one write only and goes off before the error
  // test, which covers the failing path too.
  set_cartridge_svg_flg(true);
  err = mdcudfsr_write_attribute(mnt, &cm, sizeof cm, 1, ctx, 0);
  set_cartridge_svg_flg(false);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "Failed to WRITE ATTRIBUTE err =  %d. \n", err);
    return KEL_EIO;
  }
  return 0;
}

}  // namespace

int mdcudfsr_mdcfsctrl_set_cartridge_svg_status(mdcudfsr_mount* mnt, std::uint32_t* rec, vfs_context_t ctx) {
  if (!mnt || !rec) return KEL_EINVAL;
  // Any nonzero request is stored as 1, and the mount keeps it even if the cartridge write below
  // is skipped or fails.
  mnt->svg_status = *rec ? 1 : 0;
  const std::uint32_t reasons = mnt->mntinfo.WriteProtectReasonFlags;
  // An unset reason word is ruled out first because its bits say nothing about finalization.
  if (reasons == MNTINFO_UNSET || !(reasons & WRPROT_FINALIZED) || mdcudfsr_is_rewritable_medium(mnt->medium_type))
    return 0;
  return write_svg_status_to_cm(mnt, mnt->svg_status, ctx);
}

int mdcudfsr_mdcfsctrl_get_performance(mdcudfsr_mount* mnt, std::uint32_t* rec, vfs_context_t ctx) {
  if (!mnt) return refuse("mdcudfsrmp");
  if (!rec) return refuse("defect_position");
  // One variable carries the sector down and the drive's answer back; *rec keeps its input if the
  // ioctl fails.
  std::uint32_t sector = mdcudfsr_lbn2lsn(mnt, MDCUDFSR_PARTITION_PHYSICAL, *rec, nullptr);
  const int err = VNOP_IOCTL(mnt->devvp, PXOIOCGETPERFORMANCE, reinterpret_cast<char*>(&sector), 0, ctx);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  // The answer becomes relative to the partition: with start 1000, 1500 gives 500, while 900 gives
  // 0xFFFFFFFF, tested first so the subtraction can't wrap.
  const std::uint32_t start = mnt->part[MDCUDFSR_PARTITION_PHYSICAL].start_sector;
  *rec = (sector == 0xFFFFFFFFu || sector < start) ? 0xFFFFFFFFu : sector - start;
  return 0;
}
