// Cartridge-memory attributes: the 472-byte attribute record (the drive
// layer's pxo_attribute_data_t), its cache in the mount (drive byte order,
// mdcudfsr_mount::attr_record from byte 4), writing only what changed, the
// set-up at mount and the recovery-required file list.
#pragma once

#include "kelhost/kern_types.h"

#include <cstdint>

struct mdcudfsr_mount;
struct mdcudfsr_cache_node;
struct pxo_attribute_data_t;

constexpr std::uint32_t MDCUDFSR_CM_RECORD_SIZE = 472;
// Offset of the cache in mdcudfsr_mount::attr_record.
constexpr std::uint32_t MDCUDFSR_CM_CACHE_OFFSET = 4;

// Swaps the list length and every identifier and length; with
// convert_values also the numbers of the values. Its own inverse; 0.
int mdcudfsr_conv_endian_cm_data(void* record, int convert_values);
// from_drive 0: from the cache; else from the drive (0800h-0806h, then
// 1500h-1504h) into the cache. The record comes back in host order.
int mdcudfsr_read_attribute(mdcudfsr_mount* mnt, void* record, uint32_t length, int convert_values, int from_drive,
                            vfs_context_t ctx, int on_mount);
// Writes the attributes the update mask flags (and 0804h with them). With
// `on_mount` 0 a failure the drive answered write-protects the volume (the
// cartridge memory's reason, WRPROT_SERIAL_UNREADABLE); with
// MDCUDFSR_CM_FAILURE_TO_CALLER the failure is the caller's alone: a
// mount's write, or one whose failure fails its request and leaves nothing
// to protect. One that never reached the drive protects nothing.
constexpr int MDCUDFSR_CM_FAILURE_TO_CALLER = 1;
int mdcudfsr_write_attribute(mdcudfsr_mount* mnt, void* record, uint32_t length, int convert_values,
                             vfs_context_t ctx, int on_mount);
void mdcudfsr_update_cm_cache_data(mdcudfsr_mount* mnt, const void* record);
int mdcudfsr_init_cm_param(mdcudfsr_mount* mnt, void* record, vfs_context_t ctx, int fresh);
// Flagged attributes of the record (host order) put into the cache as a
// write would leave them, their flags kept: the next write sends them.
void mdcudfsr_stage_attribute(mdcudfsr_mount* mnt, void* record, int convert_values);
// The mount's record of the cartridge memory: 1500h read (a record that
// did not read makes the mount read-only, *readonly_out), the record set
// up from it and staged, due (mdcudfsr_mount::mount_record_due) for the
// mount's caller to write. A mount that may not write (its verdict is
// damaged) or mounts a rollback point stages nothing and owes nothing. 0,
// or the outage that kept the record from being read.
int mdcudfsr_prepare_mount_record(mdcudfsr_mount* mnt, int* readonly_out, vfs_context_t ctx);
// The due mount record written, once: only while the verdict is whole and
// the mount is of the newest state; else nothing is written. 0, or the
// outage the write met (the caller lets the mount go); any other failed
// write protects the volume (WRPROT_SERIAL_UNREADABLE, read-only) and
// answers 0.
int mdcudfsr_write_mount_record(mdcudfsr_mount* mnt, vfs_context_t ctx);
int mdcudfsr_add_recovery_req_file(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, void* record);
int mdcudfsr_update_recovery_req_file(mdcudfsr_mount* mnt, mdcudfsr_cache_node* node, vfs_context_t ctx);
void mdcudfsr_set_volume_name(mdcudfsr_mount* mnt, vfs_context_t ctx);
uint32_t mdcudfsr_create_volume_update_time_info(mdcudfsr_mount* mnt);
// CRC-16 of value bytes 0-125 of a 1500h attribute (5-byte header first),
// its two bytes exchanged.
uint16_t mdcudfsr_cm_1500h_crc(const uint8_t* attribute);
