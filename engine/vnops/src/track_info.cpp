// Track, disc and OPC information.
#include "kel/medium.h"
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_track_info.h"

#include "drive/device_control.h"
#include "drive/outage.h"
#include "kelvfs/mdcudfsr_disc_change.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "vnops_log.h"

#include <cstring>
#include <mutex>

namespace {

// Puts track, disc, format-capacity and OPC questions to the drive through VNOP_IOCTL and picks
// the answers out of raw byte records at fixed offsets. The functions ending in _re serve
// rewritable media and answer from the mount's own fields instead. mdcudfsr_ask_loaded wraps a
// question for write-once media and loads the last written slot first when the drive's cache check
// does not succeed. A failed or damaged track read can turn the mount read-only, while an outage
// is handed back as it is.
struct TrackRecord {
  std::uint8_t b[60];
};

// Copies byte by byte because p need not be aligned for a 32-bit load. The value is taken in host
// byte order.
std::uint32_t u32_at(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Free blocks of the ADR media lose the part the drive keeps for itself.
std::uint32_t usable_free(std::uint32_t medium_type, std::uint32_t free_blocks) {
  // With 2000 free blocks on kArchive300 the result is 464. With 1000 it is 0, since the unsigned
  // subtraction would otherwise wrap to a huge count.
  const std::uint32_t cut = medium_type == medium::kArchive300 ? 1536u : medium_type == medium::kArchive500 ? 2560u : 0u;
  return free_blocks > cut ? free_blocks - cut : 0u;
}

// The physical partition's end sector.
std::uint32_t partition_end(const mdcudfsr_mount* mnt) {
  const auto& p = mnt->part[MDCUDFSR_PARTITION_PHYSICAL];
  const std::uint32_t bs = mnt->logical_block_size ? mnt->logical_block_size : 2048;
  // The length is in bytes and the result is exclusive: start 288 and 2048000 bytes of 2048 give
  // 1288, the first sector past the partition.
  return p.start_sector + static_cast<std::uint32_t>(p.length / bs);
}

// Besides returning the error this changes the mount's recorded state, so calling an _re function
// on the wrong medium is not free of side effects.
int refuse_not_rewritable(mdcudfsr_mount* mnt) {
  mdcudfsr_set_mntinfo_state(mnt, 2, MNTSTATUS_UNKNOWN_VOLUME, WRPROT_READONLY, KEL_CAUSE_FINDING);
  return KEL_EINVAL;
}

// Counts all requests, the first one included.
constexpr int kTrackAsks = 3;

// The track record asked of the drive. A failed request is asked again:
// a drive that lost its power fails the command the loss came at and
// reports the reset on the next one, and only then reads the track again.
// One that never reached the drive is not asked again through the outage.
int ask_track(mdcudfsr_mount* mnt, std::uint32_t number, TrackRecord* r, vfs_context_t ctx) {
  int err = 0;
  for (int ask = 0; ask < kTrackAsks; ++ask) {
    *r = TrackRecord{};
    // The buffer serves both ways: the track number goes in through the first four bytes and the
    // reply comes back in the same record. It is therefore cleared and refilled before each ask.
    std::memcpy(r->b, &number, 4);
    err = VNOP_IOCTL(mnt->devvp, PXOIOCREADTRACKINFO, reinterpret_cast<char*>(r->b), 0, ctx);
    if (!err || drive_outage::is_outage(err)) return err;
    VN_LOG(KEL_LOG_ERR, "PXOIOCREADTRACKINFO failed/%d\n", err);
  }
  // Reached after three failures that were no outage; the last error is the one returned.
  return err;
}

}  // namespace

bool mdcudfsr_is_rewritable_medium(uint32_t t) { return medium::in_rewritable_family(t); }

int mdcudfsr_ask_loaded(mdcudfsr_mount* mnt, uint8_t selector, vfs_context_t ctx, int on_mount,
                        const std::function<int()>& ask) {
  // Rewritable media skip both the cache check and the disc change.
  if (mnt->is_rewritable) return ask();
  std::uint8_t sel = selector;
  // A zero result lets the question go out at once, without the slot mutex.
  if (VNOP_IOCTL(mnt->devvp, PXOIOCACHECHECK, reinterpret_cast<char*>(&sel), 0, ctx) == 0) return ask();
  // Held until ask() has returned, so another holder of this mutex cannot change the disc between
  // the load and the read. The callback must not lock slot_mutex itself, as std::mutex is not
  // recursive.
  std::lock_guard<std::mutex> lk(mnt->slot_mutex);
  const int err = mdcudfsr_disc_change(mnt, SLOT_LAST_WRITTEN, 0, ctx, on_mount);
  if (err) {
    VN_LOG(KEL_LOG_ERR, "Failed to load last written slot with status %d. \n", err);
    // The question was never put. A caller that must tell this from a failed read has to note in
    // its callback that it ran.
    return err;
  }
  return ask();
}

// Each output pointer may be null. The outputs are stored as soon as the drive answers, so they
// are filled even when a damaged track then leads to KEL_EROFS.
int mdcudfsr_read_track_information(mdcudfsr_mount* mnt, int track, uint32_t* nwa, uint32_t* free_blocks,
                                    int32_t* size, vfs_context_t ctx, int ro_on_failure) {
  if (!mnt) return KEL_EINVAL;
  TrackRecord r{};
  const int err = ask_track(mnt, static_cast<std::uint32_t>(track), &r, ctx);
  bool damaged = false;
  if (!err) {
    const std::uint32_t addr = u32_at(r.b + 16);
    const std::uint32_t fr = usable_free(mnt->medium_type, u32_at(r.b + 20));
    const std::uint32_t sz = u32_at(r.b + 28);
    if (nwa) *nwa = addr;
    if (free_blocks) *free_blocks = fr;
    if (size) *size = static_cast<std::int32_t>(sz);
    if (track == 1) {
      // On a volume not marked finalized, a clear bit 0 in byte 11 marks the mount as
      // write-protected and unreadable. It sets neither err nor damaged, so by itself it does not
      // make the call fail.
      if (!(mnt->mntinfo.WriteProtectReasonFlags & WRPROT_FINALIZED) && !(r.b[11] & 0x01)) {
        VN_LOG(KEL_LOG_WARN, "Next Writable Area of UDF TRACK is not valid.\n");
        mdcudfsr_set_mntinfo_wrprot_reason(mnt, WRPROT_CACHE_FAILED, MNTINFO_REASONS_ADD, ctx, KEL_CAUSE_FINDING);
        mnt->mntinfo.MountStatus = MNTSTATUS_UNREADABLE;
      }
      if (r.b[9] & 0x20) {
        // Has an effect only when ro_on_failure is set; otherwise a damaged track is logged and
        // the call returns 0.
        damaged = true;
        VN_LOG(KEL_LOG_WARN, "damage bit is set on track information of UDF TRACK.\n");
      }
    }
    VN_LOG(KEL_LOG_DEBG, "Track No.%d NWA=%d, RemainSects=%d, TrackSects=%d\n", track, static_cast<int>(addr),
           static_cast<int>(fr), static_cast<int>(sz));
  }
  // A read that never reached the drive tells nothing of the track: it
  // fails alone.
  if (mdcudfsr_outage_cause(mnt, err)) return err;
  // The outage test has to come first, or a lost drive would turn the mount read-only for good
  // reason of the track. Here err is 0 if only the damage bit was found, and KEL_EROFS replaces
  // the drive's own error.
  if (ro_on_failure && (err || damaged)) {
    VN_LOG(KEL_LOG_WARN, "do read only mount\n");
    mdcudfsr_set_readonly_mount(mnt, MNTSTATUS_UNREADABLE, WRPROT_CACHE_FAILED, ctx, err);
    mdcudfsr_report_error(mnt, 0, ctx);
    return KEL_EROFS;
  }
  return err;
}

// Unlike mdcudfsr_read_track_information this leaves the mount's state alone, and *nwa is written
// only on success.
int mdcudfsr_read_next_writable(mdcudfsr_mount* mnt, uint32_t* nwa, vfs_context_t ctx) {
  if (!mnt || !nwa) return KEL_EINVAL;
  TrackRecord r{};
  if (const int err = ask_track(mnt, 1, &r, ctx)) return err;
  if (!(r.b[11] & 0x01)) return KEL_EINVAL;  // the track takes no more
  *nwa = u32_at(r.b + 16);
  return 0;
}

// Makes up to two drive requests, each only if one of its outputs is wanted. If the second fails,
// the outputs of the first have already been stored.
int mdcudfsr_read_disc_information(vnode_t devvp, int32_t* disc_status, int32_t* tracks,
                                   uint32_t* remaining_map_entries, uint32_t* remaining_updates, vfs_context_t ctx) {
  std::uint8_t r[40];
  int err = 0;
  if (disc_status || tracks) {
    std::memset(r, 0, sizeof r);
    err = VNOP_IOCTL(devvp, PXOIOCREADDISCINFO, reinterpret_cast<char*>(r), 0, ctx);
    if (err) {
      VN_LOG(KEL_LOG_ERR, "PXOIOCREADDISCINFO failed/%d\n", err);
      return err;
    }
    const int status = r[6] & 0x3;
    // The count is split over two bytes: r[15] = 1 and r[10] = 4 make 260 tracks.
    const int all = r[15] * 256 + r[10];
    if (disc_status) *disc_status = status;
    if (tracks) *tracks = all;
    VN_LOG(KEL_LOG_DEBG, "Disc Info MediaStatus=%d, Number of All Tracks=%d\n", status, all);
  }
  if (remaining_map_entries || remaining_updates) {
    // The buffer still holds the first reply here, and it also carries the request, so it is
    // cleared before the selector goes in.
    std::memset(r, 0, sizeof r);
    const std::uint32_t selector = 2;
    std::memcpy(r, &selector, 4);
    err = VNOP_IOCTL(devvp, PXOIOCREADDISCINFO, reinterpret_cast<char*>(r), 0, ctx);
    if (err) {
      VN_LOG(KEL_LOG_ERR, "PXOIOCREADDISCINFO failed/%d\n", err);
      return err;
    }
    if (remaining_map_entries) *remaining_map_entries = u32_at(r + 12);
    if (remaining_updates) *remaining_updates = u32_at(r + 16);
  }
  return 0;
}

// The reply lands directly in the caller's buffer and no size is passed along, so the buffer must
// hold the whole of it. Any failure also marks the mount with a drive error.
int mdcudfsr_read_format_capacity(mdcudfsr_mount* mnt, uint8_t* reply12, vfs_context_t ctx) {
  if (!mnt || !reply12) return KEL_EINVAL;
  const int err = VNOP_IOCTL(mnt->devvp, PXOIOREADFORMATCAPACITY, reinterpret_cast<char*>(reply12), 0, ctx);
  if (err) {
    mnt->mntinfo.MountStatus = MNTSTATUS_DRIVE_ERROR;
    VN_LOG(KEL_LOG_ERR, "Read Format Capacity failed. err = %d\n", err);
  }
  return err;
}

// Reads into a local first, so *count keeps its old value on failure; a null count is allowed.
int mdcudfsr_get_opc_resource_count(vnode_t devvp, uint16_t* count, vfs_context_t ctx) {
  std::uint16_t c = 0;
  const int err = VNOP_IOCTL(devvp, PXOIOCGETOPCRESOURCEDATA, reinterpret_cast<char*>(&c), 0, ctx);
  if (err)
    VN_LOG(KEL_LOG_ERR, "PXOIOCGETOPCRESOURCEDATA failed/%lu\n", static_cast<unsigned long>(err));
  else if (count)
    *count = c;
  return err;
}

int mdcudfsr_start_stop_unit(vnode_t devvp, uint8_t operation, vfs_context_t ctx) {
  const int err = VNOP_IOCTL(devvp, PXOIOCSTARTSTOPUNIT, reinterpret_cast<char*>(&operation), 0, ctx);
  if (err) VN_LOG(KEL_LOG_ERR, "PXOIOCSTARTSTOPUNIT failed/%lu\n", static_cast<unsigned long>(err));
  return err;
}

int mdcudfsr_close_track_session(vnode_t devvp) {
  // No data goes with the request; the drive layer still wants a parameter.
  std::uint32_t unused = 0;
  const int err = VNOP_IOCTL(devvp, PXOIOCLOSETRACKSESSION, reinterpret_cast<char*>(&unused), 0, nullptr);
  if (err) VN_LOG(KEL_LOG_ERR, "PXOIOCREADDISCINFO failed/%lu\n", static_cast<unsigned long>(err));
  return err;
}

int mdcudfsr_read_track_information_re(mdcudfsr_mount* mnt, int, uint32_t* nwa, uint32_t* free_blocks,
                                       int32_t* size) {
  if (!mnt) return KEL_EINVAL;
  if (!mdcudfsr_is_rewritable_medium(mnt->medium_type)) return refuse_not_rewritable(mnt);
  const std::uint32_t end = partition_end(mnt);
  // Read once into a local, so that the address and the free count reported below agree even if
  // the mount's value moves meanwhile.
  const std::uint32_t at = mnt->next_writable_address;
  const std::uint32_t bs = mnt->logical_block_size ? mnt->logical_block_size : 2048;
  if (nwa) *nwa = at;
  // With the address at 1000 and the end at 1288, 288 blocks are free; at or past the end it is 0.
  if (free_blocks) *free_blocks = at < end ? end - at : 0;
  if (size) *size = static_cast<std::int32_t>(mnt->part[MDCUDFSR_PARTITION_PHYSICAL].length / bs);
  return 0;
}

int mdcudfsr_read_disc_information_re(mdcudfsr_mount* mnt, vnode_t, int32_t* disc_status, int32_t* tracks,
                                      int32_t* remaining_map_entries, int32_t* remaining_updates) {
  if (!mnt) return KEL_EINVAL;
  if (!mdcudfsr_is_rewritable_medium(mnt->medium_type)) return refuse_not_rewritable(mnt);
  // A reservation can carry the address past the end: nothing is left then.
  const std::uint32_t end = partition_end(mnt), at = mnt->next_writable_address;
  const auto left = static_cast<std::int32_t>(at < end ? end - at : 0);
  if (disc_status) *disc_status = 1;
  if (tracks) *tracks = 1;
  if (remaining_map_entries) *remaining_map_entries = left;
  // One update is counted for every 32 blocks left: 100 blocks give 3, and fewer than 32 give 0.
  if (remaining_updates) *remaining_updates = left >> 5;
  return 0;
}

int mdcudfsr_get_opc_resource_count_re(mdcudfsr_mount* mnt, vnode_t, uint16_t* count, vfs_context_t) {
  if (!mnt) return KEL_EINVAL;
  if (!mdcudfsr_is_rewritable_medium(mnt->medium_type)) return refuse_not_rewritable(mnt);
  if (count) *count = 128;
  return 0;
}

// Zone 0xFFFFFFFF yields type 3 and a disc index yields type 1. With 12 discs, zone 11 is accepted
// and zone 12 fails, leaving *type untouched.
int mdcudfsr_get_adtype_from_zoneid(mdcudfsr_mount* mnt, uint32_t zone_id, int32_t* type) {
  if (!type || !mnt) {
    VN_LOG(KEL_LOG_ERR, "pointer is null");
    return KEL_EINVAL;
  }
  if (zone_id == 0xFFFFFFFFu) {
    *type = 3;
    return 0;
  }
  if (zone_id < mnt->num_discs) {
    *type = 1;
    return 0;
  }
  VN_LOG(KEL_LOG_ERR, "Illegal Zone ID (%d)\n", static_cast<int>(zone_id));
  return KEL_EINVAL;
}
