// Rules of this system's volume descriptor sequences and the check made at
// mount, which repairs and relinks a sequence when it can.
#pragma once

#include "udf/cm_record.h"
#include "udf/udf_neighbour_calls.h"

#include <cstdint>

struct mdcudfsr_mount;

// 0 valid; 30 valid but read-only; 22 invalid.
int mdcudfsr_check_vds_structure(mdcudfsr_mount* mnt, uint32_t* soft_protect, vfs_context_t ctx);
int mdcudfsr_check_vds_structure_for_mount(mdcudfsr_mount* mnt, uint32_t* soft_protect, uint32_t* relinked,
                                           vfs_context_t ctx);

// After a relink from the cartridge memory on write-once media: when the
// integrity descriptor records a later state than the cartridge memory, the
// metadata file and mirror entries later flushes recorded past the pair the
// memory names (a failed write of the memory at a flush's end) take its
// place, the newest whole pair that follows it. 1 when they did, else 0;
// KEL_EIO when a block of the track could not be read on the way (an
// entry there may be the newest: no older one is taken for it).
int mdcudfsr_relink_to_newest_metadata(mdcudfsr_mount* mnt, vfs_context_t ctx);

// VUVI value of the cartridge memory: slot in bits 26-29, (metadata file
// location + 4096) / 32 in bits 0-25.
uint32_t mdcudfsr_vuvi_encode(uint32_t slot, uint32_t metadata_file_loc);
uint32_t mdcudfsr_vuvi_slot(uint32_t vuvi);
uint32_t mdcudfsr_vuvi_fe_location(uint32_t vuvi);

// Byte offset of the VUVI value (the position word of attribute 1500h) in the
// 472-byte cartridge-memory attribute record, kept in host order.
extern const uint32_t kAttributeVuviOffset;

// Whether the disc records a later state than the cartridge-memory record
// (472 bytes, host order) names: each flush writes the integrity
// descriptor, then the memory, both with the volume's next unique id, so a
// memory whose id is not the descriptor's was not written at the flush that
// made the disc's latest state (its write was cut).
bool mdcudfsr_memory_behind_disc(const mdcudfsr_mount* mnt, const uint8_t* record);
// Whether the record's position word names the metadata file at
// `metadata_file_loc` of `slot`. A flush that makes no object leaves the
// unique id as it was but writes the metadata file's entries at a new
// place: a memory is current only when its id and its place both agree
// with the disc.
bool mdcudfsr_memory_names_place(const uint8_t* record, uint32_t slot, uint32_t metadata_file_loc);
