// The steps the four track operations share.
#pragma once

#include "kelhost/kern_types.h"
#include "udf/udf_records.h"

#include <cstdint>

struct mdcudfsr_mount;

namespace new_track {

enum class Kind { create, commit, write_next, mount_next };

// One run of a track operation: what it holds, so that every exit gives it back.
struct Run {
  mdcudfsr_mount* mnt;
  vfs_context_t ctx;
  Kind kind;
  bool locked = false;         // all nodes locked
  std::uint32_t taken = 0;     // lowered from the file-object count
  std::uint8_t saved_policy = 0;
  bool unlink_vds = false;     // the descriptor link predicate was false
  bool changed = false;        // went past the load of the next slot
  bool recorded = false;       // the flush before the change recorded it whole
  int status = 0;
  // What a move to the next rewritable disc changes before it writes there:
  // put back when an outage cuts the move before the volume's entries are
  // on the new disc.
  struct RewritableStart {
    bool kept = false;
    std::uint32_t nwa = 0, metadata_nwa = 0, bitmap_file_loc = 0;
    short_ad unalloc_space_bitmap{};
  } rewritable{};
};

const char* start_line(Kind k);
// Gives back the nodes and the object count; the status.
int release(Run& r, int status);
// The read-only outcome: mount status and reason, an error report, release.
int read_only(Run& r, int status, std::uint32_t mount_status, std::uint32_t reason);
// read_only with 0x80000002 and reason 0x1.
int fail(Run& r, int status);
// A move to the next disc that an outage cut (status: the failed step's
// result, KEL_EOUTAGE) before the volume's entries were on the new disc is
// taken back: true then, and the volume stays on its disc. False when there
// is nothing to take back, or when the move went too far for it.
bool take_back_a_cut_change(Run& r, int status);
// A move an outage cut after the entries reached the new disc: the mount
// is marked to be mounted again (mdcudfsr_mount::mount_again).
void mount_again_after_a_cut_move(Run& r);
// The volume was turned read-only (a drive failure, a failed flush).
bool is_read_only(const mdcudfsr_mount* mnt);
int first_checks(Run& r);
int clear_vuvi(Run& r);
int track_flush(Run& r, int full, int* skipped);
void write_protected_vds(Run& r);
// The next disc loaded, formatted and made the new track.
// Its exits are taken already (released, read-only where due).
int switch_disc(Run& r);
// The session updated (commit), the descriptors unlinked where due, the media
// resources checked, the flush policy restored and the nodes released.
int finish(Run& r);

}  // namespace new_track
