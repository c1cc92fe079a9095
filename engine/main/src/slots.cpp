// The operation table and the slots that are built.
#include "kel/medium.h"
#include "kelmain/slots.h"

#include "kel/engine_errno.h"
#include "slot_calls.h"

#include "drive/client_if.h"
#include "drive/device_control.h"
#include "kel/entry.h"
#include "kelhost/log.h"
#include "kelhost/vnode.h"
#include "kelcache/cache.h"
#include "kelcache/cache_node.h"
#include "kelmain/engine_main.h"
#include "platform/sync.h"
#include "udf/udf_names.h"

#include <cstring>

namespace kelmain {
namespace {


// Builds the operation table and supplies the control slots and vnode helpers that the other slots
// use. A control request goes to the root vnode's ioctl when "/" resolves, and otherwise to a
// short list of answers that need no volume. The helpers find the cache node through the vnode's
// v_data; those that return a name or an id read it with the node locked and only while it is
// active.
constexpr const char* kNoActiveNode = "the file or folder was removed or let go before the request reached it: not found";

// Null comes back both for a null vnode and for one whose v_data is empty, so callers need one
// test only.
mdcudfsr_cache_node* node_of(vnode_t vp) { return vp ? static_cast<mdcudfsr_cache_node*>(vp->v_data) : nullptr; }

// Runs read on the node locked, when it is there and active; false (logged)
// otherwise.
template <class Read>
bool with_active_node(vnode_t vp, const char* function, Read read) {
  mdcudfsr_cache_node* n = node_of(vp);
  if (n && mdcudfsr_cache_lock_node(n, MDCUDFSR_WAIT_FOREVER) == 0) {
    // The state is kept in a local because the result is decided after the unlock. An inactive
    // node is unlocked too, then falls through to the log line like a missing node or a failed
    // lock.
    const bool active = !mdcudfsr_is_inactive(n);
    if (active) read(n);
    mdcudfsr_cache_unlock_node(n);
    if (active) return true;
  }
  KEL_LOG_AS(function, KEL_LOG_ERR, KEL_MOD_FUSE, KEL_MARK_NOTE, "%s", kNoActiveNode);
  return false;
}

// The drive layer's device information, packed into the caller's record.
int device_information(void* data) {
  if (data == nullptr) return KEL_EINVAL;
  // Sized to the last piece below, which ends at 48 + 32 = 80.
  std::uint8_t raw[80] = {};
  vfs_context ctx = slot::caller_context();
  const int err = VNOP_IOCTL(nullptr, PXOIOGETDEVINFO, reinterpret_cast<char*>(raw), 0, &ctx);
  if (err != 0) return err;
  struct Piece {
    std::size_t to, from, length;
  };
  // The pieces close the gaps in the raw record: source bytes 8, 25, 30 and 47 are dropped, and
  // the rest lands without holes in bytes 0 to 75. The caller's record must therefore hold at
  // least 76 bytes.
  static constexpr Piece kPieces[] = {{0, 0, 8},   {8, 9, 8},   {16, 17, 8}, {24, 26, 4},
                                      {28, 31, 8}, {36, 39, 8}, {44, 48, 32}};
  auto* out = static_cast<std::uint8_t*>(data);
  for (const Piece& p : kPieces) std::memcpy(out + p.to, raw + p.from, p.length);
  return 0;
}

// Fsctl while no volume root exists.
int fsctl_unmounted(unsigned code, void* data) {
  switch (code) {
    // With no volume root there is no vnode to ask, so the privileged-mode requests succeed
    // without doing anything.
    case kFsctlEnterPrivileged:
    case kFsctlLeavePrivileged:
    case kFsctlRegisterPrivileged:
      return 0;
    case kFsctlMountInformation: {
      vfs_context ctx = slot::caller_context();
      return VNOP_IOCTL(nullptr, PXOIOGETMOUNTINFO, static_cast<char*>(data), 0, &ctx);
    }
    case kFsctlDeviceInformation:
      return device_information(data);
    default:
      return KEL_ENOENT;
  }
}

}  // namespace

int vnode_ioctl(vnode_t vp, std::uint32_t command, void* data, int flags, vfs_context_t context) {
  // The operation pointer is tested as well as the vnode, so a call made before the pointer is
  // resolved gives KEL_EINVAL.
  if (vp == nullptr || kel_vnops.ioctl == nullptr) return KEL_EINVAL;
  VnopIoctlArgs args{nullptr, vp, command, data, flags, context};
  return kel_vnops.ioctl(&args);
}

int Fsctl(unsigned code, void* data) {
  vfs_context ctx = slot::caller_context();
  EntryPtr root = get_entry("/", &ctx);
  // The vnode gets the masked code, while the unmounted answers compare the code as it was passed
  // in.
  if (root) return vnode_ioctl(root->vn.get(), mask_fsctl_length(code), data, 0, &ctx);
  return fsctl_unmounted(code, data);
}

int GetMediumType() { return process_state().medium_type; }

int qvutil_get_volume_track_information(TrackInformation* out) {
  if (out == nullptr) return KEL_EINVAL;
  // The first two words arrive in the opposite order to the record's fields, hence the swapped
  // indexes below. On failure *out is left untouched.
  std::uint32_t words[4] = {};
  const int err = quorvel_fsctl(kFsctlTrackInformation, words);
  if (err != 0) return err;
  *out = TrackInformation{words[1], words[0], words[2], words[3]};
  return 0;
}

bool qvutil_is_rewritable_medium(std::uint8_t type) { return medium::in_rewritable_family(type); }

const char* qvutil_get_vfs_name(vnode_t vp) {
  const char* name = nullptr;
  // A null result means that the node was missing, could not be locked or was inactive; GetInfo
  // then clears the object name.
  if (!with_active_node(vp, "qvutil_get_vfs_name", [&](mdcudfsr_cache_node* n) { name = n->vfs_name; })) return nullptr;
  return name;
}

// Only the low 32 bits of the id are returned, so 0x100000005 becomes 5. GetInfo stores the -1 of
// a missing node as 0xFFFFFFFF.
int qvutil_get_object_id(vnode_t vp) {
  std::uint64_t id = 0;
  const bool found = with_active_node(vp, "qvutil_get_object_id", [&](mdcudfsr_cache_node* n) {
    // A proxy's extended object id is its master's unique id.
    const std::uint64_t extended = n->master ? mdcudfsr_node_unique_id(n->master) : 0;
    // An id of 0 from the master counts as none, and the node's own id is used instead.
    id = extended ? extended : mdcudfsr_node_unique_id(n);
  });
  return found ? static_cast<int>(static_cast<std::uint32_t>(id)) : -1;
}

std::uint64_t qvutil_cartridge_block_number(vnode_t vp, std::uint32_t slot, std::uint32_t block,
                                            std::uint32_t blocks_per_slot) {
  mdcudfsr_cache_node* n = node_of(vp);
  // Without a node or its mount the address becomes 0xFFFFFFFF. fill_extents subtracts the slot's
  // base from the result and looks for this value, so it must stay recognisable.
  const std::uint32_t lsn = n && n->mdcudfsrmp ? mdcudfsr_lbn2lsn(n->mdcudfsrmp, 2, block, nullptr) : 0xFFFFFFFFu;
  // Widened before the multiplication so that large slot numbers don't wrap at 32 bits. Slot 2
  // with 1000 blocks per slot and lsn 30 gives 2030.
  return static_cast<std::uint64_t>(slot) * blocks_per_slot + lsn;
}

void qvutil_update_hidden_flag(vnode_t vp, bool hidden) {
  mdcudfsr_cache_node* n = node_of(vp);
  if (n == nullptr) return;
  if (hidden) n->file_flags |= 0x8000u;
  else n->file_flags &= ~0x8000u;
}

const FileSystemOperations& operation_table() {
  // A function-local static: the lambda runs on the first call, once even with concurrent callers,
  // and later calls return the same table. A new slot must be assigned here, or it keeps its
  // value-initialised state.
  static const FileSystemOperations table = [] {
    FileSystemOperations t{};
    t.LogMessage = ::LogMessage;
    t.MountDefault = MountDefault;
    t.Unmount = Unmount;
    t.Format = Format;
    t.FsInfo = FsInfo;
    t.Flush = Flush;
    t.Fsctl = Fsctl;
    t.GetPathInfo = GetPathInfo;
    t.CreateFile = CreateFile;
    t.OpenFile = OpenFile;
    t.CloseFile = CloseFile;
    t.FileIoctl = FileIoctl;
    t.GetInfo = GetInfo;
    t.ReadData = ReadData;
    t.WriteData = WriteData;
    t.SetAttributes = SetAttributes;
    t.SetFileTimes = SetFileTimes;
    t.SetFileSize = SetFileSize;
    t.Rename = Rename;
    t.DeleteFile = DeleteFile;
    t.CreateDirectory = CreateDirectory;
    t.RenameDir = RenameDir;
    t.DeleteDirectory = DeleteDirectory;
    t.ReadDirectory = ReadDirectory;
    t.MountRollback = MountRollback;
    t.GetMediumType = GetMediumType;
    return t;
  }();
  return table;
}

}  // namespace kelmain
