// Track, write-resource and disc-usage information, and the finalize check.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_track_requests.h"

#include "drive/device_control.h"
#include "drive/outage.h"
#include "kel/mdcfs.h"
#include "kelvfs/mdcudfsr_disc_change.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "kelvfs/mdcudfsr_volume_attr.h"
#include "kelvnops/mdcudfsr_media_resources.h"
#include "kelvnops/mdcudfsr_track_info.h"
#include "udf/udf_lvid.h"
#include "vnops_log.h"

#include <mutex>

namespace {

// Answers control requests for track, write-resource and disc-usage records, and checks whether a
// disc is in a state to be finalized. Rewritable media are answered largely from the mount's
// fields, while write-once media are read from the drive through mdcudfsr_ask_loaded, which may
// change the disc first. The track and write-resource records are filled after their reads have
// succeeded; the usage record gets its slot members earlier. The finalize check combines the disc
// status with the integrity descriptor and falls back to slot 0.
constexpr std::uint32_t kDiscComplete = 2;

int null_mount() {
  VN_LOGK(KEL_LOG_ERR, "%s\n", "mdcudfsrmp");
  return KEL_EINVAL;
}

// The track of the loaded rule's disc; *asked tells a failed read from a failed load.
int read_track_one(mdcudfsr_mount* mnt, vfs_context_t ctx, std::uint32_t* nwa, std::int32_t* size) {
  if (mnt->is_rewritable) {
    std::uint32_t moved = 0;
    // Must run before the track is read below: it can move the mount's next writable address past
    // a defect, and the read reports that address.
    const int err = mdcudfsr_find_defect_and_change_NWA(mnt, ctx, mnt->next_writable_address, 32, &moved);
    if (err) {
      VN_LOG(KEL_LOG_ERR, "Failed to find defect or change NWA. \n");
      return err;
    }
    if (moved) VN_LOG(KEL_LOG_WARN, "Hit defect and change NWA, New NWA = 0x%x\n", mnt->next_writable_address.load());
    const int r = mdcudfsr_read_track_information_re(mnt, 1, nwa, nullptr, size);
    if (r) VN_LOG(KEL_LOG_ERR, "Failed to read track with status %d.\n", r);
    return r;
  }
  // Set inside the callback, so it stays false when the disc could not be loaded.
  bool asked = false;
  int r = mdcudfsr_ask_loaded(mnt, INFO_TRACK, ctx, 0, [&] {
    asked = true;
    // The last argument asks for a read-only mount on failure, so a bad track changes the mount as
    // well as failing this call.
    return mdcudfsr_read_track_information(mnt, 1, nwa, nullptr, size, ctx, 1);
  });
  // A failed load keeps its own error. A failed read becomes KEL_EIO, which also hides the
  // KEL_EROFS of a damaged track, but an outage stays recognisable to the caller.
  if (r && asked) {
    VN_LOG(KEL_LOG_ERR, "Failed to read track information err=%d. \n", r);
    VN_LOG(KEL_LOG_ERR, "Failed to read track with status %d.\n", r);
    if (!drive_outage::is_outage(r)) r = KEL_EIO;
  }
  return r;
}

// Yields 0 when writing can go on, 1 when the current disc runs short but another follows, and 2
// when the volume takes no more.
std::uint32_t usage_state(const mdcudfsr_mount* mnt, std::uint64_t free_bytes, bool sufficient) {
  // WRPROT_READONLY alone does not count; any other reason settles the answer whatever space is
  // left.
  if (mnt->mntinfo.WriteProtectReasonFlags & ~WRPROT_READONLY) return 2;
  // With 12 discs, index 10 still has a successor and index 11 is the last.
  if (mnt->current_disc + 1 < mnt->num_discs) {
    const bool adr = medium::is_archive_disc(mnt->medium_type);
    // The limits are 3 GiB for archive discs and 1 GiB otherwise. With 2 GiB free and sufficient
    // resources, an archive disc gives 1 and another medium gives 0.
    const std::uint64_t low = adr ? 0xC0000000ull : 0x40000000ull;
    return free_bytes < low || !sufficient ? 1 : 0;
  }
  return free_bytes == 0 || !sufficient ? 2 : 0;
}

int disc_status_loaded(mdcudfsr_mount* mnt, vfs_context_t ctx, std::int32_t* status) {
  const int err = mdcudfsr_ask_loaded(mnt, INFO_DISC_STATUS, ctx, 0, [&] {
    return mdcudfsr_read_disc_information(mnt->devvp, status, nullptr, nullptr, nullptr, ctx);
  });
  if (err) VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
  return err;
}

// *recording is written only when the descriptor could be read, so check the result first.
int lvid_recording(mdcudfsr_mount* mnt, vfs_context_t ctx, bool* recording) {
  const int err = mdcudfsr_read_lvid(mnt, ctx, 1, 0, 0, 0);
  if (err) return err;
  std::uint32_t n = mnt->lvid.num_partitions;
  // The count comes from the descriptor and selects where the implementation-use part is looked
  // up, so it is held to the supported maximum.
  if (n > MDCUDFSR_MAX_PARTITIONS) n = MDCUDFSR_MAX_PARTITIONS;
  *recording = (mdcudfsr_lvid_imp_use(&mnt->lvid, n)->imp_use_id.id_suffix[4] & 0x0F) == 1;
  return 0;
}

// Write-once media whose loaded disc gave no integrity descriptor: slot 0
// holds the volume's first one.
int check_slot_zero(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  // Does its own cache check and load because mdcudfsr_ask_loaded would bring in the last written
  // slot, not slot 0.
  std::uint8_t sel = INFO_DISC_STATUS;
  if (VNOP_IOCTL(mnt->devvp, PXOIOCACHECHECK, reinterpret_cast<char*>(&sel), 0, ctx) != 0) {
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    if (int err = mdcudfsr_disc_change(mnt, 0, 0, ctx, 0)) {
      VN_LOG(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
      return err;
    }
  }
  std::int32_t status = 0;
  if (int err = mdcudfsr_read_disc_information(mnt->devvp, &status, nullptr, nullptr, nullptr, ctx)) return err;
  // A completed disc is refused before its descriptor is looked at.
  if (status == static_cast<std::int32_t>(kDiscComplete)) return KEL_EINVAL;
  bool recording = false;
  if (int err = lvid_recording(mnt, ctx, &recording)) {
    VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  if (recording) return 0;
  VN_LOG(KEL_LOG_ERR, "Lvid operational status not recording.\n");
  return KEL_EINVAL;
}

}  // namespace

int mdcudfsr_mdcfsctrl_get_volume_track_information(mdcudfsr_mount* mnt, MDCFS_VOLUME_TRACK_INFORMATION* record,
                                                    vfs_context_t ctx) {
  if (!mnt) return null_mount();
  if (!record) return KEL_EINVAL;
  if (const int err = mdcudfsr_load_current_after_outage(mnt, ctx)) return err;
  // Only the outcome of this request is used; the slot data itself is not read afterwards.
  std::uint32_t slots[4] = {};
  if (const int serr = VNOP_IOCTL(mnt->devvp, PXOIOCGETSLOTINFO, reinterpret_cast<char*>(slots), 0, ctx)) {
    // One that never reached the drive tells nothing: its result answers.
    if (drive_outage::is_outage(serr)) return serr;
    // Any other failure adds a write-protect reason and the request goes on, as the track may
    // still be readable.
    mdcudfsr_set_mntinfo_wrprot_reason(mnt, WRPROT_READONLY, MNTINFO_REASONS_ADD, ctx, serr);
  }
  std::uint32_t nwa = 0;
  std::int32_t size = 0;
  const int err = read_track_one(mnt, ctx, &nwa, &size);
  if (err) return err;
  // The loading rule reads the last written slot's track: that slot is named.
  const std::uint32_t start = mnt->part[MDCUDFSR_PARTITION_PHYSICAL].start_sector;
  record->MaxCreatableTrackCount = mnt->num_discs;
  record->TrackId = mnt->current_disc;
  // Offsets count from the partition start: address 1288 with start 288 gives 1000. An address
  // before the start has no offset and gives 0xFFFFFFFF.
  record->NextWritableBlockOffset = nwa >= start ? nwa - start : 0xFFFFFFFFu;
  const auto blocks = static_cast<std::uint32_t>(size);
  // The rewritable size is already the partition's length. The write-once size is the whole track,
  // so the blocks ahead of the partition come off: 5000 with start 288 leaves 4712, and a track no
  // longer than that leaves 0.
  record->NumberOfBlocks = mnt->is_rewritable ? blocks : (blocks > start ? blocks - start : 0);
  mnt->track_blocks = record->NumberOfBlocks;
  return 0;
}

int mdcudfsr_mdcfsctrl_get_volume_track_write_resource_information(mdcudfsr_mount* mnt,
                                                                   MDCFS_TRACK_WRITE_RESOURCE_INFORMATION* record,
                                                                   vfs_context_t ctx) {
  if (!mnt) return null_mount();
  if (!record) return KEL_EINVAL;
  std::uint32_t entries = 0, updates = 0;
  std::uint16_t opc = 0;
  int err = 0;
  if (mnt->is_rewritable) {
    // The rewritable reader fills signed counts, hence the temporaries and the casts.
    std::int32_t e = 0, u = 0;
    err = mdcudfsr_read_disc_information_re(mnt, mnt->devvp, nullptr, nullptr, &e, &u);
    entries = static_cast<std::uint32_t>(e), updates = static_cast<std::uint32_t>(u), opc = 128;
  } else {
    err = mdcudfsr_ask_loaded(mnt, INFO_DEFECT_RESOURCES, ctx, 0, [&] {
      return mdcudfsr_read_disc_information(mnt->devvp, nullptr, nullptr, &entries, &updates, ctx);
    });
    // The OPC count has its own cache-check selector, so it is a second question, put only if the
    // first succeeded.
    if (!err)
      err = mdcudfsr_ask_loaded(mnt, INFO_OPC, ctx, 0, [&] { return mdcudfsr_get_opc_resource_count(mnt->devvp, &opc, ctx); });
  }
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  record->TrackId = mnt->current_disc;
  record->OpcResourceCount = opc;
  record->RemainingPowReallocationMapEntries = entries;
  record->NumberOfRemainingPowUpdates = updates;
  return 0;
}

int mdcudfsr_mdcfsctrl_get_disc_usage_info(mdcudfsr_mount* mnt, MDCFS_DISC_USAGE_INFO* record, vfs_context_t ctx) {
  if (!mnt) return null_mount();
  if (!record) {
    VN_LOGK(KEL_LOG_ERR, "%s\n", "disc_usage_info");
    return KEL_EINVAL;
  }
  // These three members come from the mount and are set before the checks, so they are filled even
  // when the call fails later.
  record->TotalNumberOfDiscs = static_cast<std::uint8_t>(mnt->num_discs);
  record->CurrentDiscIndex = static_cast<std::uint8_t>(mnt->loaded_slot);
  record->LastWrittenDiscIndex = static_cast<std::uint8_t>(mnt->current_disc);
  std::int32_t sufficient = 1;
  int err = mdcudfsr_check_media_resources(mnt, 0, ctx, &sufficient);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "Check media resources err.[%d] \n", err);
    return err;
  }
  std::uint32_t per_slot = 0, current_free = 0;
  err = mdcudfsr_get_volume_size_info(mnt, ctx, nullptr, nullptr, &per_slot, &current_free, 0);
  if (err) {
    VN_LOGK(KEL_LOG_ERR, "Get volume size information err.[%d] \n", err);
    return err;
  }
  // Widened to 64 bits so the products below do not overflow: 12219392 blocks of 2048 bytes are
  // 25025314816 bytes.
  const std::uint64_t bs = mnt->logical_block_size;
  record->TotalSize = per_slot * bs;
  record->RemainingSize = current_free * bs;
  record->Condition = static_cast<std::uint8_t>(usage_state(mnt, record->RemainingSize, sufficient != 0));
  return 0;
}

// Returns 0 only if an integrity descriptor was read and its status is recording.
int mdcudfsr_check_finalize_disc(mdcudfsr_mount* mnt, vfs_context_t ctx) {
  if (!mnt) return null_mount();
  VN_LOG(KEL_LOG_INFO, "ALL Erase check finalize disc \n");
  // The completed status is checked for write-once discs alone; rewritable media go straight to
  // the descriptor.
  if (!mnt->is_rewritable) {
    std::int32_t status = 0;
    if (int err = disc_status_loaded(mnt, ctx, &status)) return err;
    if (status == static_cast<std::int32_t>(kDiscComplete)) return KEL_EINVAL;
  }
  bool recording = false;
  const int err = lvid_recording(mnt, ctx, &recording);
  if (!err) return recording ? 0 : KEL_EINVAL;
  // With slot 0 already loaded there is no other descriptor to fall back on, so the read's error
  // stands.
  if (mnt->loaded_slot == 0) return err;
  if (mnt->is_rewritable) {
    VN_LOGK(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  return check_slot_zero(mnt, ctx);
}
