// The table of the simulated drive's commands: for each operation code its
// name, CDB length, which way its data go, whether it needs the disc or
// passes a pending unit attention, which models answer it, where its CDB
// states the allocation length and the block range, and its handler. Every
// rule the drive (and the host service, for the data's direction) applies
// by operation code reads this one table.
#include "drive_internal.h"

namespace kelsim {

namespace {

// Fills a row's allocation, first-block or count column when the CDB has no such field.
// CdbField::read answers nullopt for it, so callers must test present() or the optional before
// using a value.
constexpr CdbField kNone{};
// Each pair is the offset of the field's first byte and its width in bytes, so {7, 2} covers CDB
// bytes 7 and 8. The names repeat the width in bits and the offset; keep the two in step when
// adding one.
constexpr CdbField kAlloc16At3{3, 2}, kAlloc8At4{4, 1}, kAlloc16At7{7, 2}, kAlloc16At8{8, 2};
constexpr CdbField kAlloc32At6{6, 4}, kAlloc32At10{10, 4};
// READ(10), WRITE(10), VERIFY(10), SYNCHRONIZE CACHE(10): the block at 2,
// the count at 7; the changer's reserved write (D2h): the block at 4, the
// count at 8.
constexpr CdbField kLbaAt2{2, 4}, kBlocksAt7{7, 2}, kLbaAt4{4, 4}, kBlocksAt8{8, 4};

// OutWithFmtData is a marker for the table alone: whether data follow depends on the CDB itself,
// so cdb_data_direction turns it into Out or None before a caller sees it.
constexpr DataDirection kNoData = DataDirection::None, kIn = DataDirection::In, kOut = DataDirection::Out,
                        kOutWithFmtData = DataDirection::OutWithFmtData;
// A row marked kNoDisc may still look at the disc: READ FORMAT CAPACITIES has to reach its handler
// with no disc loaded, because the handler answers that case with a descriptor instead of a
// refusal.
constexpr bool kMedium = true, kNoDisc = false;
// REQUEST SENSE, INQUIRY and GET EVENT STATUS NOTIFICATION are the rows that pass.
constexpr bool kPasses = true, kStops = false;

}  // namespace

using D = ChangerDrive;

// clang-format off
const DriveCommand DriveCommand::kTable[] = {
  // opcode, name, CDB length, data, needs the disc, unit attention, models;
  //   allocation length, block range (first, count), handler
  {op::kTestUnitReady, "TEST UNIT READY", 6, kNoData, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::test_unit_ready},
  {op::kRequestSense, "REQUEST SENSE", 6, kIn, kNoDisc, kPasses, Models::All,
   kAlloc8At4, kNone, kNone, &D::request_sense},
  {op::kFormatUnit, "FORMAT UNIT", 6, kOutWithFmtData, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::format_unit},
  {op::kInquiry, "INQUIRY", 6, kIn, kNoDisc, kPasses, Models::All,
   kAlloc16At3, kNone, kNone, &D::inquiry},
  {op::kStartStopUnit, "START STOP UNIT", 6, kNoData, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::start_stop_unit},
  {op::kPreventAllowRemoval, "PREVENT ALLOW MEDIUM REMOVAL", 6, kNoData, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::prevent_allow_removal},
  {op::kReadFormatCapacities, "READ FORMAT CAPACITIES", 10, kIn, kNoDisc, kStops, Models::All,
   kAlloc16At7, kNone, kNone, &D::read_format_capacities},
  {op::kReadCapacity, "READ CAPACITY", 10, kIn, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::read_capacity},
  {op::kRead10, "READ(10)", 10, kIn, kMedium, kStops, Models::All,
   kNone, kLbaAt2, kBlocksAt7, &D::read10},
  {op::kWrite10, "WRITE(10)", 10, kOut, kMedium, kStops, Models::All,
   kNone, kLbaAt2, kBlocksAt7, &D::write10},
  {op::kVerify10, "VERIFY(10)", 10, kNoData, kMedium, kStops, Models::All,
   kNone, kLbaAt2, kBlocksAt7, &D::verify10},
  {op::kSynchronizeCache, "SYNCHRONIZE CACHE(10)", 10, kNoData, kMedium, kStops, Models::All,
   kNone, kLbaAt2, kBlocksAt7, &D::sync_cache},
  {op::kGetEventStatus, "GET EVENT STATUS NOTIFICATION", 10, kIn, kNoDisc, kPasses, Models::All,
   kAlloc16At7, kNone, kNone, &D::get_event_status},
  {op::kReadDiscInformation, "READ DISC INFORMATION", 10, kIn, kMedium, kStops, Models::All,
   kAlloc16At7, kNone, kNone, &D::read_disc_information},
  {op::kReadTrackInformation, "READ TRACK INFORMATION", 10, kIn, kMedium, kStops, Models::All,
   kAlloc16At7, kNone, kNone, &D::read_track_information},
  {op::kReserveTrack, "RESERVE TRACK", 10, kNoData, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::reserve_track},
  {op::kModeSelect10, "MODE SELECT(10)", 10, kOut, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::mode_select},
  {op::kModeSense10, "MODE SENSE(10)", 10, kIn, kNoDisc, kStops, Models::All,
   kAlloc16At7, kNone, kNone, &D::mode_sense},
  {op::kCloseTrackSession, "CLOSE TRACK/SESSION", 10, kNoData, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::close_track_session},
  {op::kReadAttribute, "READ ATTRIBUTE", 16, kIn, kNoDisc, kStops, Models::Older,
   kAlloc32At10, kNone, kNone, &D::read_attribute},
  {op::kWriteAttribute, "WRITE ATTRIBUTE", 16, kOut, kNoDisc, kStops, Models::Older,
   kNone, kNone, kNone, &D::write_attribute},
  {op::kLoadUnload, "LOAD/UNLOAD MEDIUM", 12, kNoData, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::load_unload},
  {op::kGetPerformance, "GET PERFORMANCE", 12, kIn, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::get_performance},
  {op::kReadDiscStructure, "READ DISC STRUCTURE", 12, kIn, kMedium, kStops, Models::All,
   kAlloc16At7, kNone, kNone, &D::read_disc_structure},
  {op::kMechanismStatus, "MECHANISM STATUS", 12, kIn, kNoDisc, kStops, Models::All,
   kAlloc16At8, kNone, kNone, &D::mechanism_status},
  {op::kMaintenanceRead, "MAINTENANCE READ", 12, kIn, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::maintenance_read},
  {op::kDefectListIncrement, "DEFECT LIST INCREMENT", 12, kNoData, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::defect_list_increment},
  {op::kSetClock, "SET CLOCK", 12, kOut, kNoDisc, kStops, Models::All,
   kNone, kNone, kNone, &D::set_clock},
  {op::kReserveWrite, "RESERVED WRITE", 12, kNoData, kMedium, kStops, Models::All,
   kNone, kLbaAt4, kBlocksAt8, &D::reserve_write},
  {op::kOpcInformation, "OPC INFORMATION", 12, kIn, kMedium, kStops, Models::All,
   kNone, kNone, kNone, &D::opc_information},
  {op::kVendorReadAttribute, "READ ATTRIBUTE (vendor)", 12, kIn, kNoDisc, kStops, Models::Latest,
   kAlloc32At6, kNone, kNone, &D::read_attribute},
  {op::kVendorWriteAttribute, "WRITE ATTRIBUTE (vendor)", 12, kOut, kNoDisc, kStops, Models::Latest,
   kNone, kNone, kNone, &D::write_attribute},
  {op::kAlarmReport, "ALARM REPORT", 12, kNoData, kNoDisc, kStops, Models::Latest,
   kNone, kNone, kNone, &D::alarm_report},
  {op::kOlderAlarmReport, "ALARM REPORT (older models)", 12, kNoData, kNoDisc, kStops, Models::Older,
   kNone, kNone, kNone, &D::alarm_report},
};
// clang-format on

const DriveCommand* DriveCommand::find(std::uint8_t opcode) {
  // The first matching row wins, so a second row for the same opcode would never be reached. The
  // model column is not looked at here: a row is found even for a drive that refuses the command,
  // and run() makes that check.
  for (const DriveCommand& c : kTable)
    if (c.opcode == opcode) return &c;
  // run() answers null with kInvalidOpcode, while the lookups below take it as "nothing known
  // about this CDB".
  return nullptr;
}

// Reads the field as a big-endian number, or gives nullopt when the field is absent or the CDB
// ends before its last byte. A field {7, 2} thus needs at least 9 bytes.
std::optional<std::uint32_t> CdbField::read(const std::uint8_t* cdb, std::size_t len) const {
  if (!present() || len < static_cast<std::size_t>(at) + width) return std::nullopt;
  std::uint32_t v = 0;
  // The shift binds tighter than the OR, so bytes 12h 34h give 12h, then 1234h. Four bytes is the
  // widest field that v can hold.
  for (std::uint8_t i = 0; i < width; ++i) v = v << 8 | cdb[at + i];
  return v;
}

// Needs the CDB to reach only the end of the field, not the command's full length. execute() cuts
// injected answer data to this value; nullopt, as for READ(10), leaves those data whole.
std::optional<std::uint32_t> cdb_allocation_length(const std::uint8_t* cdb, std::size_t len) {
  const DriveCommand* c = len ? DriveCommand::find(cdb[0]) : nullptr;
  return c ? c->allocation.read(cdb, len) : std::nullopt;
}

// An empty CDB or unknown opcode gives nullopt, which differs from None, a known command that
// moves no data.
std::optional<DataDirection> cdb_data_direction(const std::uint8_t* cdb, std::size_t len) {
  const DriveCommand* c = len ? DriveCommand::find(cdb[0]) : nullptr;
  if (!c) return std::nullopt;
  if (c->data != DataDirection::OutWithFmtData) return c->data;
  // Only FORMAT UNIT's row gets here; its own CDB decides.
  return format_data_follows(cdb, len) ? DataDirection::Out : DataDirection::None;
}

// Both outputs are always set. 0 and 0 can mean no range or a real transfer of no blocks at block
// 0, so rule_matches checks lba.present() before it calls this.
void lba_range(const std::uint8_t* cdb, std::size_t len, std::uint32_t* first, std::uint32_t* count) {
  *first = 0;
  *count = 0;
  const DriveCommand* c = len ? DriveCommand::find(cdb[0]) : nullptr;
  // The length check is what lets both reads below be dereferenced untested: a 10-byte CDB holds
  // the count at 7-8, a 12-byte one the count at 8-11. A row that has a first block must therefore
  // also have a count, and both must lie within its CDB length.
  if (!c || !c->lba.present() || len < c->cdb_length) return;
  *first = *c->lba.read(cdb, len);
  *count = *c->blocks.read(cdb, len);
}

// The two commands whose whole work is a record a test may look at.
ScsiResult ChangerDrive::prevent_allow_removal(Ctx& c) {
  // Bit 0 of byte 4 is recorded and the other bits are ignored. The handlers run with mu_ already
  // held by execute(), so they must not lock it again.
  if (c.len >= 5) observed_.prevent_removal = (c.cdb[4] & 1) != 0;
  return good();
}

ScsiResult ChangerDrive::defect_list_increment(Ctx&) {
  // Counts only commands that reach the handler; one answered by the drive's state or an injected
  // fault returns from execute() earlier.
  ++observed_.dfl_increments;
  return good();
}

}  // namespace kelsim
