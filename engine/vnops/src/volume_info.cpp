// Device and mount information, and the rollback check at mount.
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_volume_info.h"

#include "drive/device_control.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/cm_record.h"
#include "vnops_log.h"

#include <cstring>
#include <mutex>
#include <vector>

// Sends requests about a mounted volume to its device through VNOP_IOCTL. The drive's text fields
// are unpacked from a local reply buffer, while the mount record goes to the device as the caller
// gave it. The rollback check first reads an attribute and asks for a backtrack only when two
// values in the answer call for it.
int mdcudfsr_mdcfsctrl_get_device_information(mdcudfsr_mount* mnt, void* record, vfs_context_t ctx) {
  if (!record) return KEL_EINVAL;
  auto* out = static_cast<std::uint8_t*>(record);
  std::memset(out, 0, MDCFS_DEVICE_INFORMATION_SIZE);
  if (!mnt) {
    VN_LOG(KEL_LOG_ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  std::uint8_t dev[80] = {};
  const int err = VNOP_IOCTL(mnt->devvp, PXOIOGETDEVINFO, reinterpret_cast<char*>(dev), 0, ctx);
  if (err) {
    VN_LOG(KEL_LOG_ERR, "err=%d\n", err);
    return err;
  }
  // Each text field of the drive's record is followed by a NUL that the
  // caller's record leaves out.
  static const struct {
    // Offset in the 80-byte reply, then the length without the NUL. Packed, the fields take 8 + 16
    // + 4 + 16 + 32 = 76 bytes; the second moves from offset 9 to 8.
    int from, length;
  } kFields[] = {{0, 8}, {9, 16}, {26, 4}, {31, 16}, {48, 32}};
  std::size_t at = 0;
  for (const auto& f : kFields) {
    std::memcpy(out + at, dev + f.from, static_cast<std::size_t>(f.length));
    at += static_cast<std::size_t>(f.length);
  }
  return 0;
}

int mdcudfsr_mdcfsctrl_get_volume_mount_information(mdcudfsr_mount* mnt, MDCFS_MOUNT_INFORMATION* record,
                                                    vfs_context_t ctx) {
  if (!mnt) {
    VN_LOG(KEL_LOG_ERR, "%s\n", "mdcudfsrmp");
    return KEL_EINVAL;
  }
  return VNOP_IOCTL(mnt->devvp, PXOIOGETMOUNTINFO, reinterpret_cast<char*>(record), 0, ctx);
}

namespace {
#pragma pack(push, 1)
// Without the packing, three padding bytes would follow policy and the size would be 16 instead of
// 13.
struct BacktrackStart {
  std::uint8_t policy;
  std::uint32_t option1;
  std::uint32_t option2;
  std::uint32_t verify;
};
#pragma pack(pop)
static_assert(sizeof(BacktrackStart) == 13);
}  // namespace

// Sets *started only after a successful start and never clears it, so the caller initialises it.
int mdcudfsr_backtrack_delete_info(mdcudfsr_mount* mnt, vfs_context_t ctx, int* started) {
  if (!mnt) return KEL_EINVAL;
  std::vector<std::uint8_t> attr(cm_attr::k1500Answer, 0);
  std::uint8_t request[88] = {};
  const std::uint16_t id = cm_attr::kIds[cm_attr::k1500], reply_size = cm_attr::k1500Answer;
  const std::uint64_t reply = reinterpret_cast<std::uintptr_t>(attr.data());
  std::memcpy(request, &id, 2);
  std::memcpy(request + 2, &reply_size, 2);
  // Offset 5 is unaligned for a 64-bit address, hence the memcpy. The device writes its answer
  // through this address, so attr must outlive the ioctl.
  std::memcpy(request + 5, &reply, 8);
  const int read = VNOP_IOCTL(mnt->devvp, PXOIOREADATTRIBUTE, reinterpret_cast<char*>(request), 0, ctx);
  if (read) {
    // An outage is returned as an error. Other read failures add a write-protect reason and return
    // 0, so the mount can go on read-only.
    if (mdcudfsr_outage_cause(mnt, read)) return read;
    mdcudfsr_set_mntinfo_wrprot_reason(mnt, WRPROT_SERIAL_UNREADABLE, MNTINFO_REASONS_ADD, ctx, read);
    VN_LOG(KEL_LOG_WARN, "read attribute failed. do read only mount\n");
    return 0;
  }
  // Both values are stored high byte first: 0x01, 0x02 gives 258.
  const std::uint16_t sequence = static_cast<std::uint16_t>(attr[51] << 8 | attr[52]);
  std::uint64_t address = 0;
  for (int i = 53; i <= 60; ++i) address = address << 8 | attr[static_cast<std::size_t>(i)];
  // A backtrack needs a nonzero sequence and an address whose eight bytes are all 0xFF.
  if (sequence == 0 || address != ~0ull) return 0;
  BacktrackStart bt{4, 1, 1, mnt->verify_mode};
  int err = 0;
  {
    std::lock_guard<std::mutex> lk(mnt->slot_mutex);
    err = VNOP_IOCTL(mnt->devvp, PXOIOBACKTRACKSTART, reinterpret_cast<char*>(&bt), 0, ctx);
  }
  if (err)
    VN_LOG(KEL_LOG_ERR, "PXOIOBACKTRACKSTART err:%d\n", err);
  else if (started)
    *started = 1;
  return err;
}
