// New track: the next disc loaded, formatted and made the volume's new track.
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_new_track.h"

#include "drive/cm_data.h"
#include "drive/device_control.h"
#include "drive/outage.h"
#include "drive/scsi_service.h"
#include "kelvfs/mdcudfsr_cm.h"
#include "kelvfs/mdcudfsr_disc_change.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvnops/mdcudfsr_track_info.h"
#include "new_track_steps.h"
#include "vnops_log.h"

#include <cstring>
#include <mutex>

namespace new_track {
namespace {

// This value has two uses. On a rewritable disc both write addresses start at it, and on a
// write-once disc it is the lowest next writable address accepted for track 1. A change here moves
// both.
constexpr std::uint32_t kFirstNwa = 0x1100;
constexpr std::uint8_t kPolicyFull = 2;

int load_next(Run& r) {
  mdcudfsr_mount* mnt = r.mnt;
  // The target is worked out before the load, and current_disc moves on only once the load has
  // succeeded. A failed load therefore leaves current_disc and the changed flag as they were.
  const std::uint32_t from = mnt->current_disc, to = (from + 1) & 0xFF;
  const int err = mdcudfsr_disc_change(mnt, to, 0, r.ctx, r.kind == Kind::mount_next ? 1 : 0);
  if (err) {
    VN_LOG(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
    return err;
  }
  // The lines are picked by the numeric value of Kind, so their order has to follow the enum:
  // create, commit, write_next, mount_next. A new kind needs its line at the same place, or the
  // index runs past the array.
  static const char* const kLines[] = {"Disc Change for CREATE_NEW_TRACK Slot(%d)=>(%d)\n",
                                       "Disc Change for CREATE_NEW_TRACK Slot(%d)=>(%d)\n",
                                       "Disc Change for WRITE_NEXT_TRACK Slot(%d)=>(%d)\n",
                                       "Disc Change for MOUNT_NEXT_TRACK Slot(%d)=>(%d)\n"};
  VN_LOG(r.kind == Kind::write_next ? KEL_LOG_NOTI : KEL_LOG_WARN, kLines[static_cast<int>(r.kind)],
         static_cast<int>(from), static_cast<int>(to));
  mnt->current_disc += 1;
  // From here on the run counts as past the load, which is what tells a cut move from one that
  // never began.
  r.changed = true;
  return 0;
}

// The format that was found; the create forms put the slot back.
int not_formattable(Run& r, int err, int type, const char* line) {
  // The result is KEL_EINVAL whatever err was, and the first error shows only in the log line that
  // prints it. Callers can therefore tell this outcome from an outage, which open_disc_flag
  // returns unchanged.
  r.mnt->mntinfo.MediumType = static_cast<std::uint8_t>(r.mnt->medium_type);
  r.mnt->mntinfo.VolumeStatus = 0;
  if (line)
    VN_LOG(KEL_LOG_ERR, "%s", line);
  else
    VN_LOG(KEL_LOG_ERR, "format complete. Descriptor Type is %d err:%d\n", type, err);
  // This takes back the step load_next made: with disc 2 current, the load makes it 3 and a create
  // or commit returns it to 2. The write_next and mount_next kinds keep 3.
  if (r.kind == Kind::create || r.kind == Kind::commit) r.mnt->current_disc -= 1;
  return KEL_EINVAL;
}

// The open-disc flag: 0 with it, the outage of a command that never reached
// the drive (the disc told nothing), or KEL_EINVAL (the caller takes the
// read-only outcome).
int open_disc_flag(Run& r, std::uint32_t* open) {
  mdcudfsr_mount* mnt = r.mnt;
  VNOP_IOCTL(mnt->devvp, PXOIOCACHECLEAR, nullptr, 0, r.ctx);
  std::uint8_t cap[12] = {};
  const int err = mdcudfsr_read_format_capacity(mnt, cap, r.ctx);
  // The outage test has to come before the type test. After a command that never ran, cap is still
  // all zero, so type would be 0 and the disc would be reported as not formattable, with the slot
  // put back for a create or commit.
  if (drive_outage::is_outage(err)) return err;
  // Only the low two bits of byte 8 count: 0x06 gives type 2 and 0x05 gives type 1. Type 1 ends
  // with the flag at 0, type 2 needs the second query below, and types 0 and 3 are refused.
  const int type = cap[8] & 3;
  if (err || type == 0 || type == 3) return not_formattable(r, err, type, nullptr);
  *open = 0;
  if (type == 1) return 0;
  int status = 0;
  std::uint32_t formatted = 0;
  // Only one of the two queries runs, and the variable of the other keeps its 0. That is why the
  // one test below can look at formatted and status together for both kinds of media.
  const int e = mnt->is_rewritable
                    ? VNOP_IOCTL(mnt->devvp, PXOIOISFORMATTED, reinterpret_cast<char*>(&formatted), 0, r.ctx)
                    : mdcudfsr_read_disc_information(mnt->devvp, &status, nullptr, nullptr, nullptr, r.ctx);
  if (drive_outage::is_outage(e)) return e;
  if (e || formatted || status == 2) return not_formattable(r, e, type, "part2 formatted.\n");
  *open = 1;
  return 0;
}

int auto_format(Run& r, std::uint32_t open, std::uint32_t repeat) {
  mdcudfsr_mount* mnt = r.mnt;
  // The request is zeroed first, so fields not set here go to the driver as 0. Time and serial
  // number come from the descriptors the mount already holds, not from the new disc.
  pxo_auto_format_request_t rq{};
  std::memcpy(&rq.request_time, mnt->vds.pvd.volset_id + 1, 8);
  rq.request_serial = mnt->avdp.tag.serial_num;
  rq.first_flag = static_cast<std::uint8_t>(open);
  // The address travels as an integer and points into the mount's own attribute record, so that
  // record has to stay in place until the request returns.
  rq.attribute_data = reinterpret_cast<std::uintptr_t>(mnt->attr_record + MDCUDFSR_CM_CACHE_OFFSET);
  rq.re_format = repeat;
  // The high four bits are the volume type: 0x21 gives 2.
  rq.volume_type = static_cast<std::uint8_t>(mnt->mntinfo.VolumeTypeAndInformationVersion >> 4);
  rq.drive_verify = mnt->verify_mode;
  const int err = VNOP_IOCTL(mnt->devvp, PXOIOAUTOFORMATREQUEST, reinterpret_cast<char*>(&rq), 0, r.ctx);
  if (err) VN_LOG(KEL_LOG_ERR, "Auto format failed. err = %d\n", err);
  return err;
}

// The result of the request is not looked at, so a driver that refuses it does not stop the move.
// It is sent after the format, when current_disc already holds the new number.
void send_slot_info(Run& r) {
  std::uint32_t info[4] = {r.mnt->loaded_slot, r.mnt->current_disc, 0, 0};
  VNOP_IOCTL(r.mnt->devvp, PXOIOCSETSLOTINFO, reinterpret_cast<char*>(info), 0, r.ctx);
}

// The next disc loaded and formatted under the slot lock.
int load_and_format(Run& r) {
  // One hold of the mutex spans the load, the checks and the format. If it were dropped between
  // them, another holder could change the slot, and the format would go to a disc that was not the
  // one checked.
  std::unique_lock<std::mutex> lk(r.mnt->slot_mutex);
  // A failed load goes through release and not fail: nothing of the volume has changed yet, so it
  // is not turned read-only.
  if (int err = load_next(r)) return release(r, err);
  if ((r.kind == Kind::create || r.kind == Kind::commit || r.kind == Kind::write_next) && r.mnt->system_guard)
    return release(r, KEL_EINVAL);
  std::uint32_t open = 0;
  if (const int err = open_disc_flag(r, &open)) {
    lk.unlock();
    return fail(r, err);
  }
  if (int err = auto_format(r, open, 0)) {
    lk.unlock();
    return fail(r, err);
  }
  lk.unlock();
  send_slot_info(r);
  return 0;
}

int new_track_rewritable(Run& r) {
  mdcudfsr_mount* mnt = r.mnt;
  // The save has to come before the assignments below, which overwrite these four values. The
  // initialisers follow the order of the fields in RewritableStart, so a field added there must be
  // added here at the same place.
  r.rewritable = {true, mnt->next_writable_address, mnt->metadata_nwa,
                  mnt->vds.pmap.type2_metadata.bitmap_file_loc, mnt->vds.pd.phd.unalloc_space_bitmap};
  std::memset(&mnt->vds.pd.phd.unalloc_space_bitmap, 0, sizeof mnt->vds.pd.phd.unalloc_space_bitmap);
  mnt->vds.pmap.type2_metadata.bitmap_file_loc = 0xFFFFFFFFu;
  // The metadata file grows at its own address, which belonged to the old
  // disc: on the new one both start at its first writable block.
  mnt->next_writable_address = kFirstNwa;
  mnt->metadata_nwa = kFirstNwa;
  mnt->flush_policy = kPolicyFull;
  // The first flush is the first of two tries. If it fails for another reason than an outage, the
  // disc is formatted once more with re_format set and the flush is repeated with its last
  // argument at 1. A failure of the second try is final.
  const int flushed = mdcudfsr_flush_metadata_and_descriptor_re_for_newtrack(mnt, 1, r.ctx, 0, 0);
  if (flushed == 0) return 0;
  // A flush an outage cut is no failed format: the move is cut as it stands.
  if (drive_outage::is_outage(flushed)) return fail(r, flushed);
  int formatted = 0;
  {
    // load_and_format has given the mutex back by now, so the second format takes it again. The
    // scope ends before fail and before the next flush.
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    formatted = auto_format(r, 0, 1);
  }
  if (formatted) return fail(r, formatted);
  const int err = mdcudfsr_flush_metadata_and_descriptor_re_for_newtrack(mnt, 1, r.ctx, 0, 1);
  if (!err) return 0;
  VN_LOG(KEL_LOG_ERR, "mdcudfsr_flush_metadata_and_descriptor_re_for_newtrack Failed. err = %d\n", err);
  return fail(r, err);
}

int first_track_nwa(Run& r, std::uint32_t* nwa) {
  // The record is both question and answer: the track number goes in through its first four bytes,
  // and the reply is read from bytes 16 to 19 in host byte order.
  std::uint8_t rec[60] = {};
  const std::uint32_t track = 1;
  std::memcpy(rec, &track, 4);
  const int err = VNOP_IOCTL(r.mnt->devvp, PXOIOCREADTRACKINFO, reinterpret_cast<char*>(rec), 0, r.ctx);
  if (err) {
    VN_LOG(KEL_LOG_ERR, "Read TrackInfo Failed. err = %d\n", err);
    return err;
  }
  std::memcpy(nwa, rec + 16, 4);
  return 0;
}

// The load back to the last written slot and the reserve request, tried twice.
int reserve_track(Run& r) {
  int err = 0;
  bool reserved = false;
  {
    // The load and the reserve request share one hold of the mutex, so the request reaches the
    // slot just loaded.
    std::lock_guard<std::mutex> lk(r.mnt->slot_mutex);
    err = mdcudfsr_disc_change(r.mnt, SLOT_LAST_WRITTEN, 0, r.ctx, 1);
    if (err) {
      VN_LOG(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
      // The entries are on the new disc: an outage here leaves the mount
      // to be mounted again.
      return drive_outage::is_outage(err) ? fail(r, err) : release(r, err);
    }
    // A success ends the loop and leaves err at 0, even after a failed first attempt. After two
    // failures err is that of the second, which is the one logged and returned.
    for (int attempt = 0; attempt < 2 && !reserved; ++attempt) {
      pxo_auto_format_last_info_t rq{r.mnt->avdp.tag.serial_num, 0, r.mnt->verify_mode};
      err = VNOP_IOCTL(r.mnt->devvp, PXOIORESERVETRACKWRITELASTAVDP, reinterpret_cast<char*>(&rq), 0, r.ctx);
      reserved = err == 0;
    }
  }
  if (reserved) return 0;
  VN_LOG(KEL_LOG_ERR, "ReserveTrack and AVDP2 flush failed. err = %d\n", err);
  return fail(r, err);
}

int new_track_write_once(Run& r) {
  mdcudfsr_mount* mnt = r.mnt;
  std::uint32_t nwa = 0;
  if (int err = first_track_nwa(r, &nwa)) return fail(r, err);
  // The limit itself passes: 0x1100 is accepted and 0x10FF is refused. The test stands before the
  // flush, so nothing is flushed for a refused address.
  if (nwa < kFirstNwa) {
    VN_LOG(KEL_LOG_ERR, "NWA address error %d.\n", static_cast<int>(nwa));
    return fail(r, KEL_EINVAL);
  }
  mnt->flush_policy = kPolicyFull;
  int err = mdcudfsr_flush_metadata_and_descriptor_for_newtrack(mnt, 1, 1, r.ctx, 0);
  // Any error of the first flush leads to one repeat with the last argument at 1, and from then on
  // only the result of the repeat counts.
  if (err) err = mdcudfsr_flush_metadata_and_descriptor_for_newtrack(mnt, 1, 1, r.ctx, 1);
  if (err) {
    VN_LOG(KEL_LOG_ERR, "mdcudfsr_flush_metadata_and_descriptor_for_newtrack Failed. err = %d\n", err);
    return fail(r, err);
  }
  return reserve_track(r);
}

}  // namespace

int switch_disc(Run& r) {
  r.mnt->new_disc_begun = 0;
  // The summary is printed before load_and_format, while the mount's slot numbers are still those
  // of the disc being left.
  if ((r.kind == Kind::create || r.kind == Kind::commit) && r.mnt->loaded_slot != 255)
    mdcudfsr_print_defect_summary(r.mnt, r.ctx);
  if (int err = load_and_format(r)) return err;
  return r.mnt->is_rewritable ? new_track_rewritable(r) : new_track_write_once(r);
}

}  // namespace new_track
