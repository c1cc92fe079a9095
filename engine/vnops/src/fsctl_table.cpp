// The code table of the file-system control dispatcher: each code, the kind
// of vnode it is served on, its pre-check, its lock and its handler. The
// handlers here adapt each control routine to the table's call record.
#include "kel/engine_errno.h"
#include "kelvnops/mdcudfsr_fsctl_allocation.h"
#include "kelvnops/mdcudfsr_fsctl_lists.h"
#include "kelvnops/mdcudfsr_fsctl_media.h"
#include "kelvnops/mdcudfsr_fsctl_parity.h"
#include "kelvnops/mdcudfsr_fsctl_volume.h"
#include "kelvnops/mdcudfsr_ioctl.h"
#include "kelvnops/mdcudfsr_modes.h"
#include "kelvnops/mdcudfsr_namespace.h"
#include "kelvnops/mdcudfsr_volume_info.h"
#include "kelvfs/mdcudfsr_mount.h"
#include "udf/udf_mount.h"
#include "kelvfs/mdcudfsr_mntinfo.h"
#include "kelvfs/mdcudfsr_cm.h"

#include <iterator>

namespace {

using V = mdcudfsr_fsctl_vnode;
using C = mdcudfsr_fsctl_check;
using A = mdcudfsr_fsctl_action;
using Call = mdcudfsr_fsctl_call;

// The modes, the recovery-list clear and the debug code.
int h_register(const mdcudfsr_fsctl_call& c) {
  // Registration hands on the process id and the context but not c.data, so a record sent with
  // this code has no effect here. Its row asks for no pre-check.
  return mdcudfsr_mdcfsctrl_register_privileged_process(c.mnt, c.pid, c.ctx);
}
// Modes are tied to a process: the routine gets the caller's pid and no record. The row asks for
// no pre-check, whereas the row that leaves this mode asks for privileged_access.
int h_enter_privileged(const mdcudfsr_fsctl_call& c) { return mdcudfsr_mdcfsctrl_enter_privileged_mode(c.mnt, c.pid); }
// Unlike entry, leaving also passes the context. The row has the node unlocked first, because a
// pending all-erase run from here can end the node cache. The handler therefore passes the mount
// alone, and c.node must not be used here, before or after the call.
int h_exit_privileged(const mdcudfsr_fsctl_call& c) {
  return mdcudfsr_mdcfsctrl_exit_privileged_mode(c.mnt, c.pid, c.ctx);
}
// Neither a pre-check nor a lock stands in the rows of this pair, so a refusal particular to the
// mode has to come from the routine, whose result goes back unchanged.
int h_enter_exclusive_io(const mdcudfsr_fsctl_call& c) {
  return mdcudfsr_mdcfsctrl_enter_exclusive_io_mode(c.mnt, c.pid);
}
// The pid goes along on exit as it did on entry, which lets the routine compare the process that
// leaves with the one that entered.
int h_exit_exclusive_io(const mdcudfsr_fsctl_call& c) { return mdcudfsr_mdcfsctrl_exit_exclusive_io_mode(c.mnt, c.pid); }
// Works from the mount and the pid alone. The row takes no lock, so the routine is entered without
// one taken on behalf of this code.
int h_enter_limited(const mdcudfsr_fsctl_call& c) {
  return mdcudfsr_mdcfsctrl_enter_limitted_access_mode(c.mnt, c.pid);
}
int h_exit_limited(const mdcudfsr_fsctl_call& c) { return mdcudfsr_mdcfsctrl_exit_limitted_access_mode(c.mnt, c.pid); }
// Of the mode switches, this one and its exit also pass the caller's record. It goes on untyped
// and untested, so its layout and a null pointer are matters for the routine. Both rows ask for
// privileged_access.
int h_enter_exclusive_allocation(const mdcudfsr_fsctl_call& c) {
  return mdcudfsr_mdcfsctrl_enter_exclusive_allocation_mode(c.mnt, c.pid, c.data);
}
// The exit gets the same three arguments as the entry. A change to what the record holds has to be
// considered for both routines together.
int h_exit_exclusive_allocation(const mdcudfsr_fsctl_call& c) {
  return mdcudfsr_mdcfsctrl_exit_exclusive_allocation_mode(c.mnt, c.pid, c.data);
}
// The record is read as one 64-bit value through a pointer to const, so the routine gets it as
// input and not as a place for an answer. The cast tests neither null nor size: the buffer must
// hold at least 8 bytes.
int h_clear_recovery(const mdcudfsr_fsctl_call& c) {
  return mdcudfsr_mdcfsctrl_clear_recovery_required_file(c.mnt, static_cast<const std::uint64_t*>(c.data), c.ctx);
}
// The one handler that stands in two rows, under V::volume and under V::file with the same code.
// It does not pass c.node, so a call on a file and a call on the volume reach the routine with the
// same kind of arguments.
int h_debug_nop(const mdcudfsr_fsctl_call& c) { return mdcudfsr_mdcfsctrl_debug_nop(c.mnt, c.data, c.pid); }
// Bit 0 set when an outage cut the mount's move to the next disc after its
// entries reached the new disc: the mount is to be let go and mounted again
// (mdcudfsr_mount::mount_again). Bits 8 to 31: how many moves an outage cut
// on this mount (mdcudfsr_mount::moves_cut, counted modulo 2^24).
int h_remount_due(const mdcudfsr_fsctl_call& c) {
  // The test comes before the store because the answer is written straight through c.data. As an
  // example, mount_again set with 3 moves cut gives 0x301: 3 shifted by 8 is 0x300, and bit 0 is
  // added. Bits 1 to 7 stay zero. The count is an atomic load, so it may already have grown when
  // the caller reads the answer.
  if (!c.data) return KEL_EINVAL;
  *static_cast<std::uint32_t*>(c.data) = (c.mnt->mount_again ? 1u : 0u) | (c.mnt->moves_cut.load() << 8);
  // Success means only that the word was written. Whether a remount is due is told by bit 0 of the
  // word, not by this result.
  return 0;
}

// The volume's own files (the store of generations and versions) could not
// be read: the mount has not read the newest state whole, and holds the
// volume read-only from now on, as a mount that met an unreadable block does.
int h_hold_read_only(const mdcudfsr_fsctl_call& c) {
  // The caller's report is taken as it is: no record is read and the present state of the mount is
  // not tested here.
  mdcudfsr_hold_read_only(c.mnt, c.ctx);
  // The call above yields nothing that is looked at, so the code reports success each time.
  return 0;
}
// The caller's own reads of the mount are done: the cartridge memory's
// mount record is written if the mount may write it.
int h_write_mount_record(const mdcudfsr_fsctl_call& c) { return mdcudfsr_write_mount_record(c.mnt, c.ctx); }

// The caller's record as the routine's type.
template <class T>
T* rec(const Call& c) {
  // A plain cast: null stays null, and neither size nor content is tested. T must be the type the
  // sender of the code filled in, and the buffer must hold at least sizeof(T) bytes. Testing for
  // null is left to the routine that receives the pointer, as get_volume_fs_version does when it
  // returns KEL_EINVAL.
  return static_cast<T*>(c.data);
}

// Volume codes with a record of their own.
int statfs(const Call& c) { return mdcudfsr_mdcfsctrl_get_statfs_sizeinfo(c.mnt, rec<MDCFS_STATFS_SIZEINFO>(c), c.ctx); }
// The routine ignores the record, so null is accepted here. It takes the process id from the
// context and not from c.pid, and remembers it as the holder of the protection.
int protect(const Call& c) { return mdcudfsr_mdcfsctrl_protect_volume_from_change(c.mnt, c.data, c.ctx); }
// Fills two versions, the one stored in the mount and the engine's own. Reading asks for no
// pre-check, while setting asks for privileged_access.
int get_version(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_volume_fs_version(c.mnt, rec<MDCFS_VOLUME_FS_VERSION>(c), c.ctx);
}
// The record is a single byte, not the MDCFS_VOLUME_FS_VERSION that the reading code fills. The
// routine stores it in the mount and then updates the session, so this call can fail with the
// session's error.
int set_version(const Call& c) { return mdcudfsr_mdcfsctrl_set_volume_fs_version(c.mnt, rec<std::uint8_t>(c), c.ctx); }
// The record stays untyped up to the routine, which alone decides how it is laid out.
int device(const Call& c) { return mdcudfsr_mdcfsctrl_get_device_information(c.mnt, c.data, c.ctx); }
// The record has the type of the mount's own mntinfo block, the one that the filter's notification
// changes. A change to that structure therefore alters what callers of this code must supply.
int mount_info(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_volume_mount_information(c.mnt, rec<MDCFS_MOUNT_INFORMATION>(c), c.ctx);
}
// Passed untyped, as for the device information. The code is served on the volume, so no node goes
// along.
int virtual_info(const Call& c) { return mdcudfsr_mdcfsctrl_get_virtualfile_info(c.mnt, c.data, c.ctx); }
// The answer is one 64-bit index for the whole volume. The master file index below has the same
// width but belongs to a node.
int last_index(const Call& c) { return mdcudfsr_mdcfsctrl_get_last_file_index(c.mnt, rec<std::uint64_t>(c), c.ctx); }
// The type is signed because the routine answers -1 through it when there is no mount, with a
// result of 0. The caller has to look at the value as well as the result.
int cachefile(const Call& c) { return mdcudfsr_mdcfsctrl_get_cachefile_state(c.mnt, rec<std::int32_t>(c), c.ctx); }
// Reading and setting share one 32-bit record type, so a value read here can be handed to the
// setting code without conversion.
int get_svg(const Call& c) { return mdcudfsr_mdcfsctrl_get_cartridge_svg_status(c.mnt, rec<std::uint32_t>(c), c.ctx); }
int set_svg(const Call& c) { return mdcudfsr_mdcfsctrl_set_cartridge_svg_status(c.mnt, rec<std::uint32_t>(c), c.ctx); }
// The record type is shared with the setting code below. A change to MDCFS_VOLUME_LABEL changes
// both at once.
int get_label(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_logical_volume_identifier(c.mnt, rec<MDCFS_VOLUME_LABEL>(c), c.ctx);
}
int set_label(const Call& c) {
  return mdcudfsr_mdcfsctrl_set_logical_volume_identifier(c.mnt, rec<MDCFS_VOLUME_LABEL>(c), c.ctx);
}
// More than a store: the routine may turn the mount read-only, and at its end it wakes the threads
// that wait on the mount's filter_cond. The row takes no lock, and the routine takes filter_mutex
// itself.
int notify(const Call& c) {
  return mdcudfsr_mdcfsctrl_notify_filter_mount_information(c.mnt, rec<MDCFS_FILTER_MOUNT_INFORMATION>(c), c.ctx);
}
// This call can block: the routine waits without limit for the lock on object creation. The caller
// should hold nothing that a creation in progress needs in order to finish.
int reserve(const Call& c) {
  return mdcudfsr_mdcfsctrl_reserve_file_creation(c.mnt, rec<MDCFS_RESERVE_FILE_CREATION>(c), c.ctx);
}
// The routine tests only that a record is there and never reads it, so the pointer needs no type.
// Null is refused even though the content does not matter.
int qlicon(const Call& c) { return mdcudfsr_mdcfsctrl_disable_qlicon_setting(c.mnt, c.data, c.ctx); }
// As above, the presence of the record is required and its content is unused.
int slaccess(const Call& c) { return mdcudfsr_mdcfsctrl_prevent_slaccess_setting(c.mnt, c.data, c.ctx); }
// Works on the volume with a buffer type of its own. It is not interchangeable with
// MDCFS_SPACE_ENTRIES_BUFFER, which the adding and reading codes for a single file use.
int rebuild(const Call& c) {
  return mdcudfsr_mdcfsctrl_rebuild_file_allocation(c.mnt, rec<MDCFS_REBUILDING_SPACE_ENTRIES_BUFFER>(c), c.ctx);
}
// The record goes both to the routine and back through the same pointer, so the caller must supply
// writable storage.
int file_count(const Call& c) { return mdcudfsr_mdcfsctrl_get_file_count(c.mnt, rec<MDCFS_FILE_COUNT>(c), c.ctx); }
int performance(const Call& c) { return mdcudfsr_mdcfsctrl_get_performance(c.mnt, rec<std::uint32_t>(c), c.ctx); }
// The row releases the node before this runs, and so do the rows of the two list codes below. The
// handler may not count on c.node being locked, and passes the mount only.
int node_list(const Call& c) { return mdcudfsr_mdcfsctrl_get_file_node_list(c.mnt, rec<MDCFS_NODE_LIST>(c), c.ctx); }
int child_list(const Call& c) { return mdcudfsr_mdcfsctrl_get_child_node_list(c.mnt, rec<MDCFS_NODE_LIST>(c), c.ctx); }
// Uses the same record type as the hash list of a single file. The two differ in the routine and
// in whether a node is passed.
int hash_list(const Call& c) { return mdcudfsr_mdcfsctrl_get_hash_list(c.mnt, rec<MDCFS_HASH_LIST>(c), c.ctx); }

// File codes.
int dummy_close(const Call& c) { return mdcudfsr_mdcfsctrl_dummy_close(c.mnt, c.node, c.data, c.ctx); }
// From here on the handlers of file codes pass c.node too, since the answer belongs to the vnode
// the call was made on.
int alt_stream(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_alt_stream_info(c.mnt, c.node, rec<MDCFS_ALT_STREAM_INFO>(c), c.ctx);
}
int unique_id(const Call& c) { return mdcudfsr_mdcfsctrl_get_unique_id(c.mnt, c.node, rec<std::uint64_t>(c), c.ctx); }
// Its record has the same type as those of the unique id and the last file index. The compiler
// will not notice if these handlers are exchanged in the table.
int master_index(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_master_file_index(c.mnt, c.node, rec<std::uint64_t>(c), c.ctx);
}
// Query and change share the record type, which lets a caller read the setting, alter it and send
// it back. Only the change asks for privileged_access.
int query_custom(const Call& c) {
  return mdcudfsr_mdcfsctrl_query_custom_file_setting(c.mnt, c.node, rec<MDCFS_CUSTOM_FILE_SETTING>(c), c.ctx);
}
int customize(const Call& c) {
  return mdcudfsr_mdcfsctrl_customize_file_setting(c.mnt, c.node, rec<MDCFS_CUSTOM_FILE_SETTING>(c), c.ctx);
}
// The record describes the request for one node. The reading of parity uses two other types, so
// these records cannot stand in for one another.
int setup_parity(const Call& c) {
  return mdcudfsr_mdcfsctrl_setup_parity(c.mnt, c.node, rec<MDCFS_SETUP_PARITY>(c), c.ctx);
}
// Adding needs the whole MDCFS_ADD_FILE_HASH_INFO record, whereas removal below takes one 16-bit
// value.
int add_hash(const Call& c) {
  return mdcudfsr_mdcfsctrl_add_file_hash_info(c.mnt, c.node, rec<MDCFS_ADD_FILE_HASH_INFO>(c), c.ctx);
}
// Reads the record as 16 bits. A caller that sends a wider integer has only its first two bytes in
// memory seen through this pointer.
int remove_hash(const Call& c) {
  return mdcudfsr_mdcfsctrl_remove_file_hash_info(c.mnt, c.node, rec<std::uint16_t>(c), c.ctx);
}
int file_hash(const Call& c) { return mdcudfsr_mdcfsctrl_get_file_hash_info(c.mnt, c.node, rec<MDCFS_HASH_LIST>(c), c.ctx); }
// Takes one 32-bit value in place of an entries buffer. Like the other file codes that add,
// replace or reallocate space, its row asks for privileged_access.
int delete_alloc(const Call& c) {
  return mdcudfsr_mdcfsctrl_delete_file_allocation(c.mnt, c.node, rec<std::uint32_t>(c), c.ctx);
}
// Shares its buffer type with the reading code below, so the layout has to suit entries going in
// as well as entries coming out.
int add_alloc(const Call& c) {
  return mdcudfsr_mdcfsctrl_add_file_allocation(c.mnt, c.node, rec<MDCFS_SPACE_ENTRIES_BUFFER>(c), c.ctx);
}
int get_alloc(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_file_allocation(c.mnt, c.node, rec<MDCFS_SPACE_ENTRIES_BUFFER>(c), c.ctx);
}
// The record differs from that of adding, so a replacement cannot be sent as a plain entries
// buffer.
int replace_alloc(const Call& c) {
  return mdcudfsr_mdcfsctrl_replace_file_allocation(c.mnt, c.node, rec<MDCFS_REPLACE_FILE_ALLOCATION>(c), c.ctx);
}
// The routine behind this code is named replace_file_range, not after the code's own word. It is a
// separate routine from replace_file_allocation above, with a separate record.
int reallocate(const Call& c) {
  return mdcudfsr_mdcfsctrl_replace_file_range(c.mnt, c.node, rec<MDCFS_REALLOCATE_FILE_RANGE>(c), c.ctx);
}
// Hands on one 32-bit word. Whether its value is acceptable is not tested here.
int control_option(const Call& c) {
  return mdcudfsr_mdcfsctrl_set_file_control_option(c.mnt, c.node, rec<std::uint32_t>(c), c.ctx);
}
int invalidate(const Call& c) { return mdcudfsr_mdcfsctrl_invalidate_cache(c.mnt, c.node, rec<std::uint32_t>(c), c.ctx); }
// The pre-check in this row is privileged_process, not privileged_access. Only this code and the
// move of a directory use it, so the two values must not be treated as one.
int visibility(const Call& c) {
  return mdcudfsr_mdcfsctrl_set_file_visibility(c.mnt, c.node, rec<std::uint32_t>(c), c.ctx);
}
// The node is the vnode the call was made on, and the record goes on untyped.
int move_dir(const Call& c) { return mdcudfsr_mdcfsctrl_move_directory(c.mnt, c.node, c.data, c.ctx); }
// The row's name says REAL where the routine's name says read. A search for one spelling does not
// find the other.
int real_name(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_read_pxofilename(c.mnt, c.node, rec<MDCFS_REAL_FILENAME>(c), c.ctx);
}
int dummy_create(const Call& c) { return mdcudfsr_mdcfsctrl_dummy_create(c.mnt, c.node, rec<char>(c), c.ctx); }
// Allocation and data of the parity are two codes with two record types, each bound to the node of
// the call.
int parity_alloc(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_parity_allocation(c.mnt, c.node, rec<MDCFS_PARITY_ALLOCATION>(c), c.ctx);
}
int parity_data(const Call& c) {
  return mdcudfsr_mdcfsctrl_get_parity_data(c.mnt, c.node, rec<MDCFS_PARITY_DATA>(c), c.ctx);
}


// clang-format off
constexpr mdcudfsr_fsctl_row kRows[] = {
    {0x40007063, "MDCFSCTL_GET_STATFS_SIZEINFO", V::any, C::none, A::root_locked, statfs, 0x40207063},
    {0x20007000, "MDCFSCTL_ENTER_PRIVILEGED_MODE", V::volume, C::none, A::none, h_enter_privileged, 0x20007000},
    // Leaving privileged mode may run a pending all-erase, which ends the node
    // cache and the root node with it: the node is unlocked before.
    {0x20007001, "MDCFSCTL_EXIT_PRIVILEGED_MODE", V::volume, C::privileged_access, A::node_released, h_exit_privileged, 0x20007001},
    {0x20007007, "MDCFSCTL_REGISTER_PRIVILEGED_PROCESS", V::volume, C::none, A::none, h_register, 0x20007007},
    {0x20007030, "MDCFSCTL_SYNC_DRIVE_CACHE", V::volume, C::none, A::slot_lock_last, mdcudfsr_fsctl_sync_drive_cache, 0x20007030},
    {0x20007042, "MDCFSCTL_ENTER_EXCLUSIVE_IO_MODE", V::volume, C::none, A::none, h_enter_exclusive_io, 0x20007042},
    {0x20007043, "MDCFSCTL_EXIT_EXCLUSIVE_IO_MODE", V::volume, C::none, A::none, h_exit_exclusive_io, 0x20007043},
    {0x20007044, "MDCFSCTL_CREATE_NEW_TRACK", V::volume, C::none, A::none, mdcudfsr_fsctl_create_new_track, 0x20007044},
    {0x2000704E, "MDCFSCTL_DISABLE_MEDIA_WRITE", V::volume, C::none, A::none, mdcudfsr_fsctl_disable_media_write, 0},
    {0x2000704F, "MDCFSCTL_ENABLE_MEDIA_WRITE", V::volume, C::none, A::none, mdcudfsr_fsctl_enable_media_write, 0},
    {0x20007053, "MDCFSCTL_COMMIT_NEW_TRACK", V::volume, C::none, A::none, mdcudfsr_fsctl_commit_new_track, 0x20007053},
    {0x20007055, "MDCFSCTL_PROTECT_VOLUME_FROM_CHANGE", V::volume, C::none, A::none, protect, 0x20007055},
    {0x2000705B, "MDCFSCTL_ENTER_LIMITTED_ACCESS_MODE", V::volume, C::none, A::none, h_enter_limited, 0},
    {0x2000705C, "MDCFSCTL_EXIT_LIMITTED_ACCESS_MODE", V::volume, C::none, A::none, h_exit_limited, 0},
    {0x2000705F, "MDCFSCTL_RESET_WRITE_VERIFY_MODE", V::volume, C::none, A::slot_lock, mdcudfsr_fsctl_reset_write_verify_mode, 0x2000705F},
    {0x20007075, "MDCFSCTL_HOLD_READ_ONLY", V::volume, C::none, A::none, h_hold_read_only, 0x20007075},
    {0x20007076, "MDCFSCTL_WRITE_MOUNT_RECORD", V::volume, C::none, A::none, h_write_mount_record, 0x20007076},
    {0x40007002, "MDCFSCTL_ENTER_EXCLUSIVE_ALLOCATION_MODE", V::volume, C::privileged_access, A::none, h_enter_exclusive_allocation, 0},
    {0x40007011, "MDCFSCTL_GET_VOLUME_FS_VERSION", V::volume, C::none, A::none, get_version, 0},
    {0x40007013, "MDCFSCTL_GET_DEVICE_INFORMATION", V::volume, C::none, A::none, device, 0x404C7013},
    {0x40007014, "MDCFSCTL_GET_VOLUME_MOUNT_INFORMATION", V::volume, C::none, A::none, mount_info, 0x40107014},
    {0x40007040, "MDCFSCTL_GET_DEFECT_REPORT_COUNTER", V::volume, C::none, A::none, mdcudfsr_fsctl_get_defect_report_counter, 0x40047040},
    {0x40007046, "MDCFSCTL_GET_VIRTUALFILE_INFO", V::volume, C::none, A::none, virtual_info, 0},
    {0x4000704B, "MDCFSCTL_GET_VOLUME_SET_IDENTIFY", V::volume, C::none, A::none, mdcudfsr_fsctl_get_volume_set_identify, 0},
    {0x4000704D, "MDCFSCTL_GET_BACKTRACK_INFO", V::volume, C::none, A::none, mdcudfsr_fsctl_get_backtrack_info, 0x4008704D},
    {0x40007050, "MDCFSCTL_GET_VOLUME_IDENTIFY_INFO", V::volume, C::none, A::none, mdcudfsr_fsctl_get_volume_identify_info, 0x402C7050},
    {0x40007051, "MDCFSCTL_GET_WRITE_POLICY_INFORMATION", V::volume, C::none, A::none, mdcudfsr_fsctl_get_write_policy_info, 0x40207051},
    {0x40007054, "MDCFSCTL_GET_DISC_USAGE_INFO", V::volume, C::none, A::none, mdcudfsr_fsctl_get_disc_usage_info, 0x40147054},
    {0x40007057, "MDCFSCTL_GET_LAST_FILE_INDEX", V::volume, C::none, A::none, last_index, 0x40087057},
    {0x40007065, "MDCFSCTL_GET_CACHEFILE_STATE", V::volume, C::none, A::none, cachefile, 0},
    {0x4000706D, "MDCFSCTL_GET_CARTRIDGE_SVG_STATUS", V::volume, C::none, A::none, get_svg, 0},
    {0x40007071, "MDCFSCTL_GET_LOGICAL_VOLUME_IDENTIFIER", V::volume, C::none, A::none, get_label, 0},
    {0x40007074, "MDCFSCTL_GET_REMOUNT_DUE", V::volume, C::none, A::none, h_remount_due, 0x40047074},
    {0x80007003, "MDCFSCTL_EXIT_EXCLUSIVE_ALLOCATION_MODE", V::volume, C::privileged_access, A::none, h_exit_exclusive_allocation, 0},
    {0x80007008, "MDCFSCTL_NOTIFY_FILTER_MOUNT_INFORMATION", V::volume, C::none, A::none, notify, 0},
    {0x80007009, "MDCFSCTL_RESERVE_FILE_CREATION", V::volume, C::privileged_access, A::none, reserve, 0x80087009},
    {0x8000700E, "MDCFSCTL_MARK_VOLUME_DIRTY", V::volume, C::privileged_access, A::none, mdcudfsr_fsctl_mark_volume_dirty, 0x8004700E},
    {0x80007012, "MDCFSCTL_SET_VOLUME_FS_VERSION", V::volume, C::privileged_access, A::none, set_version, 0},
    {0x80007032, "MDCFSCTL_VERIFY_RANGE", V::volume, C::none, A::none, mdcudfsr_fsctl_verify_range, 0x800C7032},
    {0x80007033, "MDCFSCTL_RESERVE_WRITE_RANGE", V::volume, C::none, A::none, mdcudfsr_fsctl_reserve_write_range, 0x800C7033},
    {0x80007035, "MDCFSCTL_WRITE_ATTRIBUTE", V::volume, C::none, A::none, mdcudfsr_fsctl_write_attribute, 0x800C7035},
    {0x80007037, "MDCFSCTL_CLEAR_RECOVERY_REQUIRED_FILE", V::volume, C::none, A::none, h_clear_recovery, 0},
    {0x80007038, "MDCFSCTL_REGISTER_RECOVERY_REQUIRED_FILE", V::volume, C::none, A::none, mdcudfsr_fsctl_register_recovery_required_file, 0},
    {0x80007058, "MDCFSCTL_DISABLE_QLICON_SETTING", V::volume, C::none, A::none, qlicon, 0},
    {0x80007059, "MDCFSCTL_PREVENT_SLACCESS_SETTING", V::volume, C::none, A::none, slaccess, 0},
    {0x8000705E, "MDCFSCTL_SET_WRITE_VERIFY_MODE", V::volume, C::none, A::slot_lock, mdcudfsr_fsctl_set_write_verify_mode, 0x8004705E},
    {0x80007061, "MDCFSCTL_REBUILD_FILE_ALLOCATION", V::volume, C::none, A::none, rebuild, 0x80247061},
    {0x80007062, "MDCFSCTL_FLUSH_VOLUME_BUFFERS", V::volume, C::none, A::node_released, mdcudfsr_fsctl_flush_volume_buffers, 0x80047062},
    {0x8000706E, "MDCFSCTL_SET_CARTRIDGE_SVG_STATUS", V::volume, C::none, A::none, set_svg, 0},
    {0x80007070, "MDCFSCTL_SET_LOGICAL_VOLUME_IDENTIFIER", V::volume, C::none, A::none, set_label, 0},
    {0x800070F0, "MDCFSCTL_DEBUG_NOP", V::volume, C::none, A::none, h_debug_nop, 0},
    {0xC0007010, "MDCFSCTL_GET_FILE_COUNT", V::volume, C::none, A::none, file_count, 0xC0087010},
    {0xC0007016, "MDCFSCTL_GET_VOLUME_TRACK_INFORMATION", V::volume, C::none, A::none, mdcudfsr_fsctl_get_volume_track_information, 0xC0107016},
    {0xC0007039, "MDCFSCTL_SCAN_RANGE", V::volume, C::none, A::none, mdcudfsr_fsctl_scan_range, 0},
    {0xC0007041, "MDCFSCTL_GET_VOLUME_TRACK_WRITE_RESOURCE_INFORMATION", V::volume, C::none, A::none, mdcudfsr_fsctl_get_volume_track_write_resource_information, 0xC0107041},
    {0xC0007052, "MDCFSCTL_GET_VOLUME_SET_IDENTIFY_STRING", V::volume, C::none, A::none, mdcudfsr_fsctl_get_volume_set_identify_string, 0},
    {0xC000706A, "MDCFSCTL_GET_PERFORMANCE", V::volume, C::none, A::none, performance, 0xC004706A},
    {0xC1007036, "MDCFSCTL_GET_RECOVERY_REQUIRED_FILE_INFO", V::volume, C::none, A::none, mdcudfsr_fsctl_get_recovery_required_file_info, 0},
    {0xC1007056, "MDCFSCTL_GET_FILE_NODE_LIST", V::volume, C::none, A::node_released, node_list, 0xC1247056},
    {0xC100705A, "MDCFSCTL_ENUM_ATTRIBUTE", V::volume, C::none, A::none, mdcudfsr_fsctl_enum_attribute, 0},
    {0xC100705D, "MDCFSCTL_GET_CHILD_NODE_LIST", V::volume, C::none, A::node_released, child_list, 0},
    {0xC1007068, "MDCFSCTL_GET_HASH_LIST", V::volume, C::none, A::node_released, hash_list, 0},
    {0xC100706B, "MDCFSCTL_GET_SALVAGE_FILE_INFO_LIST", V::volume, C::none, A::none, mdcudfsr_fsctl_get_salvage_file_info_list, 0},
    {0xC100706C, "MDCFSCTL_GET_SALVAGE_FILENAME", V::volume, C::none, A::none, mdcudfsr_fsctl_get_salvage_filename, 0},
    {0xC2007034, "MDCFSCTL_READ_ATTRIBUTE", V::volume, C::none, A::none, mdcudfsr_fsctl_read_attribute, 0},
    {0x2000704A, "MDCFSCTL_DUMMY_CLOSE", V::file, C::none, A::none, dummy_close, 0},
    {0x40007048, "MDCFSCTL_GET_ALT_STREAM_INFO", V::file, C::none, A::none, alt_stream, 0},
    {0x4000704C, "MDCFSCTL_GET_UNIQUE_ID", V::file, C::none, A::none, unique_id, 0},
    {0x40007060, "MDCFSCTL_GET_MASTER_FILE_INDEX", V::file, C::none, A::none, master_index, 0},
    {0x40007081, "MDCFSCTL_QUERY_CUSTOM_FILE_SETTING", V::file, C::none, A::none, query_custom, 0},
    {0x80007047, "MDCFSCTL_SETUP_PARITY", V::file, C::none, A::none, setup_parity, 0x80087047},
    {0x80007066, "MDCFSCTL_ADD_FILE_HASH_INFO", V::file, C::none, A::none, add_hash, 0},
    {0x80007067, "MDCFSCTL_REMOVE_FILE_HASH_INFO", V::file, C::none, A::none, remove_hash, 0},
    {0x8000706F, "MDCFSCTL_DELETE_FILE_ALLOCATION", V::file, C::privileged_access, A::none, delete_alloc, 0x8004706F},
    {0x80007080, "MDCFSCTL_CUSTOMIZE_FILE_SETTING", V::file, C::privileged_access, A::none, customize, 0x800C7080},
    {0x80007083, "MDCFSCTL_ADD_FILE_ALLOCATION", V::file, C::privileged_access, A::none, add_alloc, 0x800C7083},
    {0x80007084, "MDCFSCTL_REPLACE_FILE_ALLOCATION", V::file, C::privileged_access, A::none, replace_alloc, 0},
    {0x80007085, "MDCFSCTL_REALLOCATE_FILE_RANGE", V::file, C::privileged_access, A::none, reallocate, 0x80107085},
    {0x80007086, "MDCFSCTL_SET_FILE_CONTROL_OPTION", V::file, C::none, A::none, control_option, 0x80047086},
    {0x800070A0, "MDCFSCTL_INVALIDATE_CACHE", V::file, C::none, A::none, invalidate, 0},
    {0x800070A1, "MDCFSCTL_SET_FILE_VISIBILITY", V::file, C::privileged_process, A::none, visibility, 0},
    {0x800070B0, "MDCFSCTL_MOVE_DIRECTORY", V::file, C::privileged_process, A::none, move_dir, 0},
    {0x800070F0, "MDCFSCTL_DEBUG_NOP", V::file, C::none, A::none, h_debug_nop, 0},
    {0xC0007045, "MDCFSCTL_GET_REAL_PXOFILENAME", V::file, C::none, A::none, real_name, 0},
    {0xC1007049, "MDCFSCTL_DUMMY_CREATE", V::file, C::none, A::none, dummy_create, 0},
    {0xC1007069, "MDCFSCTL_GET_FILE_HASH_INFO", V::file, C::none, A::none, file_hash, 0},
    {0xC1007082, "MDCFSCTL_GET_FILE_ALLOCATION", V::file, C::none, A::none, get_alloc, 0xC10C7082},
    {0xC2007072, "MDCFSCTL_GET_PARITY_ALLOCATION", V::file, C::none, A::none, parity_alloc, 0},
    {0xC2007073, "MDCFSCTL_GET_PARITY_DATA", V::file, C::none, A::none, parity_data, 0},
};
// clang-format on
static_assert(std::size(kRows) == 89, "the code table has 89 rows");

}  // namespace

// Points at the first of the rows, which live as long as the program. There is no closing row, so
// a walk must stop at the count below. The rows for the volume come first and those for files
// after, each group in rising order of code, so the table as a whole is not sorted. The code
// 0x800070F0 stands in both groups: a search has to match the kind of vnode as well.
const mdcudfsr_fsctl_row* mdcudfsr_fsctl_rows() { return kRows; }
// Taken from the array itself, so it follows the table. With 89 rows the valid indexes are 0 to
// 88. A row added or removed also needs the number in the static_assert changed, or the build
// stops.
std::size_t mdcudfsr_fsctl_row_count() { return std::size(kRows); }
