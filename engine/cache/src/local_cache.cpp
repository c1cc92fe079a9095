// The local metadata cache file and the EFE cache file: their names (from
// the medium identifier of cartridge-memory attribute 0401H), the open and
// delete of the local file through the cache agent, and the zone map of a
// node.
#include "cache_internal.h"

#include "kelagent/metacache.h"
#include "kel/engine_errno.h"
#include "udf/udf_extent.h"
#include "udf/udf_neighbour_calls.h"

#include <cstdio>
#include <cstring>

using namespace kelcache;

namespace {

constexpr uint32_t kIoctlMediumSerial = 0x400155FF;

// The medium identifier, trimmed; empty when the attribute cannot be read.
void medium_identifier(mdcudfsr_mount* m, vfs_context_t ctx, char out[33]) {
  char serial[32] = {};
  // A failed read is not passed on as an error. The identifier becomes empty and the name builders
  // still return 0, so a local cache name then begins with its underscore.
  if (VNOP_IOCTL(m->devvp, kIoctlMediumSerial, serial, 0, ctx) != 0) {
    CACHE_LOG(WARN, "failed to read attribute[ID:0401H].\n");
    std::memset(serial, 0, sizeof serial);
  }
  mdcudfsr_metacache_trim_serial(serial);
  // The 32 bytes are copied whole and a terminator is put in the 33rd, so an identifier that fills
  // the attribute buffer still ends as a string.
  std::memcpy(out, serial, 32);
  out[32] = '\0';
}

}  // namespace

// Joins the identifier, an underscore and the current time into one name. The time makes names of
// successive opens differ, so the name cannot be rebuilt later and the opener has to store it. A
// buffer shorter than the name gets a truncated but terminated string, still with return value 0.
int mdcudfsr_cache_create_local_fs_cache_name(mdcudfsr_mount* m, char* buffer, uint32_t length, vfs_context_t ctx) {
  char id[33];
  medium_identifier(m, ctx, id);
  timespec now{};
  nanotime(&now);
  timestamp t{};
  mdcudfsr_timespec2udftime(m, &now, &t, 1);
  // Seventeen digits and the terminator. The remainders below keep each field within its width: 5
  // March 2024, 14:07:09 with a centisec field of 42 gives 20240305140709042.
  char stamp[18];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d%03d", t.year % 10000, t.month % 100, t.day % 100,
                t.hour % 100, t.minute % 100, t.second % 100, t.centisec % 1000);
  strlcpy(buffer, id, length);
  strlcat(buffer, "_", length);
  strlcat(buffer, stamp, length);
  return 0;
}

int mdcudfsr_cache_local_cache_open(mdcudfsr_mount* m, uint32_t mode, vfs_context_t ctx) {
  char name[MDCUDFSR_LOCAL_CACHE_NAME_SIZE] = {};
  mdcudfsr_cache_create_local_fs_cache_name(m, name, sizeof name, ctx);
  int32_t handle = -1;
  uint32_t cache_err = 0;
  // Two results come back: err tells whether the request itself went through, cache_err whether
  // the agent refused it. The mount is changed after both are clear, so a failed open leaves the
  // stored name and handle as they were.
  const int err = mdcudfsr_metacache_localfile_open(m, name, mode, &handle, &cache_err);
  if (err) {
    CACHE_LOG(ERR, "mdcudfsr_meta_cache_open error %d\n", err);
    return err;
  }
  if (cache_err) {
    CACHE_LOG(ERR, "mdcudfsr_meta_cache_open error %d\n", 0);
    return KEL_EIO;
  }
  std::memcpy(m->local_cache_name[0], name, sizeof name);
  m->local_cache_handles[0] = handle;
  return 0;
}

// Closes and then deletes the file that the open recorded. A handle of -1 means nothing is open,
// and the call succeeds without doing anything.
int mdcudfsr_cache_local_fs_cache_del(mdcudfsr_mount* m, int force) {
  if (m->local_cache_handles[0] == -1) return 0;
  int err = mdcudfsr_metacache_file_close(m, m->local_cache_handles[0]);
  // Without force the handle is kept, so the caller can try the close again. With force the delete
  // goes ahead even though the close failed.
  if (err && !force) {
    CACHE_LOG(WARN, "Fs Local Cache Close failed. Status = %d\n", err);
    return err;
  }
  // The handle is given up before the delete, so a failing delete cannot lead to a second close of
  // the same handle.
  m->local_cache_handles[0] = -1;
  uint32_t cache_err = 0;
  err = mdcudfsr_metacache_file_delete(m, m->local_cache_name[0], &cache_err);
  if (err || cache_err) {
    CACHE_LOG(ERR, "Fs Local Cache Delete err. err = %d cache_err = %d\n", err, static_cast<int>(cache_err));
    if (force) std::memset(m->local_cache_name[0], 0, sizeof m->local_cache_name[0]);
    // A refusal of the agent is a failure even when the request went through.
    return err ? err : KEL_EIO;
  }
  std::memset(m->local_cache_name[0], 0, sizeof m->local_cache_name[0]);
  return 0;
}

// Appends to the buffer instead of overwriting it, so the buffer must already hold a terminated
// string, empty or a path prefix.
int mdcudfsr_cache_create_EFE_cache_name(mdcudfsr_mount* m, char* buffer, uint32_t length, vfs_context_t ctx) {
  char id[33];
  medium_identifier(m, ctx, id);
  // The slot goes into the top 6 bits and the shifted location into the low 26. Slot 2 with
  // location 28672 gives 0x08000000 | (32768 >> 5 = 0x400), written as 08000400. Slots above 63 do
  // not fit.
  const uint32_t zone = (m->loaded_slot << 26) | (((m->metadata_file_loc + 4096) >> 5) & 0x3FFFFFF);
  char zone_text[9];
  std::snprintf(zone_text, sizeof zone_text, "%08x", zone);
  strlcat(buffer, "../EFECache/", length);
  strlcat(buffer, id, length);
  strlcat(buffer, "_#", length);
  strlcat(buffer, zone_text, length);
  return 0;
}

namespace {

// The zone of a recorded extent, 0 when it has none or lies outside the slots.
uint32_t zone_of(const mdcudfsr_extent_entry* e, uint32_t slots) {
  const uint32_t z = e->extent.loc.part_num;
  return (z == 0xFFFF || z == 0 || z > slots) ? 0 : z;
}
bool recorded(const mdcudfsr_extent_entry* e) { return EXTENT_FLAGS(e->extent.len) == EXTENT_FLAGS_RECORDED; }

// Bit z - 1 stands for zone z. The map covers the range from the first recorded extent's zone to
// that of the last, without looking at the extents between them: zones 2 and 4 give 0x000E.
// Directories, nodes without UDF data and nodes without a mount get 0.
uint16_t zone_map(mdcudfsr_cache_node* n) {
  if (mdcudfsr_is_dir(n) || !n->udf_data) return 0;
  const uint32_t slots = n->mdcudfsrmp ? n->mdcudfsrmp->num_discs : 0;
  const mdcudfsr_extent_entry* first = n->udf_data->extents.first;
  while (first && !recorded(first)) first = first->next;
  const mdcudfsr_extent_entry* last = n->udf_data->extents.last;
  while (last && !recorded(last)) last = last->prev;
  if (!first || !last) return 0;
  const uint32_t a = zone_of(first, slots), b = zone_of(last, slots);
  // A first zone above 16 has no bit in the 16-bit map. A last zone above 16 is merely cut off by
  // the loop: 15 to 20 gives 0xC000.
  if (!a || !b || a > 16) return 0;
  uint32_t map = 0;
  for (uint32_t z = a; z <= b && z <= 16; ++z) map |= 1u << (z - 1);
  // When the last zone is lower than the first, the loop does not run and the first zone's bit
  // alone is set: 5 and 3 give 0x0010.
  return static_cast<uint16_t>(map | (1u << (a - 1)));
}

}  // namespace

// Recomputes the map from the extents and overwrites disc_mask, also with 0, so it has to be
// called again after the extents change.
uint16_t mdcudfsr_cache_update_zoneid_map(mdcudfsr_cache_node* n) {
  if (!n) return 0;
  const uint16_t map = zone_map(n);
  n->disc_mask = map;
  CACHE_LOG(INFO, "update zoneid map [%s] type:%d map:0x%04x\n", name_of(n), static_cast<int>(n->kind), map);
  return map;
}
