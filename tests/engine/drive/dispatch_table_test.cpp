// Device-control dispatch: every code reaches its handler with its record.
// A code served by storage_scsi is checked against the same handler called
// directly with a copy of the record: the same result, the same commands on
// the drive and the same record afterwards. The codes served by the media
// services are checked against the real services and the simulated drive
// (premount_sim_test.cpp).
#include "drive_fixture.h"

#include "drive/client_if.h"
#include "drive/device_control.h"

#include <cstring>
#include <functional>

namespace media_standin {
void activate(bool on);
}  // namespace media_standin

namespace {

using Record = std::vector<std::uint8_t>;

// sizeof counts the terminating zero: the rows pass a length of 12 for 11 characters.
std::uint8_t g_name[] = "KELFS VOL01";
// This buffer and the next two are global because records carry their addresses. The records of
// both compared calls must hold the same pointer, or the byte comparison of the records would
// fail.
std::uint8_t g_attr_answer[64];
std::uint8_t g_bitmap[storage_scsi::kDefectBitmapSize];
// 132 bytes for the caller's buffer and 16 guard bytes behind it, which must survive the read.
std::uint8_t g_dfl[132 + 16];

// Writes a field into a raw record in host byte order. T is spelled out at the calls because it
// fixes the field's width; at + sizeof(T) must stay within the record, as nothing checks it.
template <typename T>
void put(Record& r, std::size_t at, T v) {
  // A copy and not a cast, since fields may be unaligned: the READATTRIBUTE record has its pointer
  // at offset 5.
  std::memcpy(r.data() + at, &v, sizeof(v));
}

// One control code with the storage_scsi call it must amount to.
struct Row {
  const char* name;
  std::uint32_t code;
  // Fills the input fields of a zeroed record. It runs once for each of three records and must
  // give the same bytes each time.
  std::function<void(Record&)> prep;
  // The handler called without the dispatcher. Where the handler takes separate arguments, the
  // lambda passes the values that prep put into the record.
  std::function<int(storage_scsi&, char*)> direct;
};

// Sets up a client with its own storage_scsi and sends control codes through VNOP_IOCTL. The
// dispatched call and the direct call work on the same storage object, so configuration and caches
// are shared between them and have to be levelled before a comparison.
class Dispatch : public DriveTest {
 protected:
  // The cartridge attributes and the drive's own medium type are both set to 0xE2, so the two
  // sources agree. The client is created last, when the drive is already in that state.
  void SetUp() override {
    DriveTest::SetUp();
    fakedrive::fill_good_attributes(0xE2);
    fakedrive::drive().medium_type = 0xE2;
    // The global client that clientif_delete() in TearDown disposes of; a test must not keep
    // references to its storage or service beyond that.
    pclient_if = new client_if();
    pclient_if->storage()->set_device_number("sg0");
    pclient_if->storage()->set_device_name("/dev/sgtest-none");
  }
  // Undoes SetUp in reverse: the client goes before the base fixture is taken down.
  void TearDown() override {
    media_standin::activate(false);
    clientif_delete();
    DriveTest::TearDown();
  }
  storage_scsi& st() { return *pclient_if->storage(); }
  // The fixture's address serves as a vnode that is not null. Flags are 0 and there is no context,
  // so a result here depends on the code and the record.
  int ioctl(std::uint32_t code, void* data) {
    return VNOP_IOCTL(reinterpret_cast<vnode_t>(this), code, static_cast<char*>(data), 0, nullptr);
  }
  // Copies the command bytes out of the transcript, so the copy survives clear_transcript().
  // Direction and payload are left out and thus not compared.
  static std::vector<std::vector<std::uint8_t>> cdbs() {
    std::vector<std::vector<std::uint8_t>> out;
    for (auto& c : fakedrive::transcript()) out.push_back(c.cdb);
    return out;
  }
};

}  // namespace

// Equality is what counts here, not success: a row also passes when both calls fail with the same
// number. The rows share one client and run in table order, so what an earlier row sets is still
// there for later ones.
TEST_F(Dispatch, StorageControlsReachTheirHandler) {
  const auto none = [](Record&) {};
  const std::vector<Row> rows = {
      {"INCDFLCOUNT", PXOIOCINCDFLCOUNT, none, [](storage_scsi& s, char* d) { return s.increment_dfl_count(d); }},
      {"CLOSETRACKSESSION", PXOIOCLOSETRACKSESSION, none,
       [](storage_scsi& s, char* d) { return s.close_track_session(d); }},
      {"DELETEROLLBACKPOINT", PXOIODELETEROLLBACKPOINT, none,
       [](storage_scsi& s, char* d) { return s.delete_rollback_point(d); }},
      {"DELETEROLLBACKPOINT(2)", PXOIODELETEROLLBACKPOINT2, none,
       [](storage_scsi& s, char* d) { return s.delete_rollback_point(d); }},
      {"CACHECLEAR", PXOIOCACHECLEAR, none, [](storage_scsi& s, char*) { return s.scsi_cache_clear(); }},
      {"REBUILDDFLMAP", PXOIOREBUILDDFLMAP, none, [](storage_scsi& s, char*) { return s.rebuildDefectBitmap(); }},
      {"SYNCHRONIZECACHE", DKIOCSYNCHRONIZECACHE, none, [](storage_scsi& s, char* d) { return s.synchronize_cache(d); }},
      {"GETWRITEUNSUPPORT", PXOIOCGETWRITEUNSUPPORT, none,
       [](storage_scsi& s, char* d) { return s.check_writeUnsupport(reinterpret_cast<std::uint8_t*>(d)); }},
      {"GETMEDIUMTYPE", PXOIOGETMEDIUMTYPE, none, [](storage_scsi& s, char* d) { return s.get_medium_type(d); }},
      {"REPORT1500HCRC", PXOIOREPORT1500HCRC, none,
       [](storage_scsi& s, char* d) { return s.report_1500H_CRC_result(d); }},
      {"GETOPCRESOURCEDATA", PXOIOCGETOPCRESOURCEDATA, none,
       [](storage_scsi& s, char* d) { return s.get_opc_resource_data(d); }},
      {"GETWRITEFAILCNT", PXOIOCGETWRITEFAILCNT, none, [](storage_scsi& s, char* d) { return s.get_write_fail_cnt(d); }},
      {"GETBEFOREACCESSMODE", PXOIOGETBEFOREACCESSMODE, none,
       [](storage_scsi& s, char* d) { return s.get_before_access_mode(reinterpret_cast<std::uint32_t*>(d)); }},
      {"GETBLOCKSIZE", DKIOCGETBLOCKSIZE, none, [](storage_scsi& s, char* d) { return s.get_block_size(d); }},
      {"BLOCKSIZEMODEPAGE", PXOIOGETREADWRITEBLOCKSIZEMODEPAGE, none,
       [](storage_scsi& s, char* d) {
         return s.getReadWriteBlockSizeModeSense(reinterpret_cast<pxo_read_write_block_size_mode_page_t*>(d));
       }},
      {"RECOVERYMODEPAGE", PXOIOGETREADWRITEERRORRECOVERYPARAMETERSMODEPAGE, none,
       [](storage_scsi& s, char* d) {
         return s.getReadWriteErrorRecoveryParametersModeSense(
             reinterpret_cast<pxo_read_write_error_recovery_parameters_mode_page_t*>(d));
       }},
      {"GETBLOCKCOUNT", DKIOCGETBLOCKCOUNT, none, [](storage_scsi& s, char* d) { return s.get_block_count(d); }},
      {"MAINTEREADERRORINFO", PXOIOCMAINTEREADERRORINFO, none,
       [](storage_scsi& s, char* d) {
         return s.mainte_read_error_info(reinterpret_cast<pxo_mainte_read_error_info_t*>(d));
       }},
      {"MECHANISMSTATUS", PXOIOMECHANISMSTATUS, none, [](storage_scsi& s, char* d) { return s.mechanism_status(d); }},
      {"OUTAGECOUNT", PXOIOOUTAGECOUNT, none, [](storage_scsi& s, char* d) { return s.outage_count(d); }},
      {"GETROLLBACKPOINT", PXOIOGETROLLBACKPOINT, none, [](storage_scsi& s, char* d) { return s.get_rollback_point(d); }},
      {"GETROLLBACKPOINT(2)", PXOIOGETROLLBACKPOINT2, none,
       [](storage_scsi& s, char* d) { return s.get_rollback_point(d); }},
      {"READFORMATCAPACITY", PXOIOREADFORMATCAPACITY, none,
       [](storage_scsi& s, char* d) { return s.read_format_capacity(d); }},
      {"SCSIIDENTIFY", PXOIOCSCSIIDENTIFY, none, [](storage_scsi& s, char* d) { return s.scsi_identify(d); }},
      {"GETMOUNTINFO", PXOIOGETMOUNTINFO, none, [](storage_scsi& s, char* d) { return s.get_mount_info(d); }},
      {"GETDEVINFO", PXOIOGETDEVINFO, none, [](storage_scsi& s, char* d) { return s.get_devinfo(d); }},
      {"READATTRIBUTE", PXOIOREADATTRIBUTE,
       [](Record& r) {
         // Packed layout: identifier at 0, length at 2, and the answer pointer at 5, straight
         // after a single byte that stays zero. The 44 bytes asked for fit the 64-byte buffer.
         put<std::uint16_t>(r, 0, 0x0401);
         put<std::uint16_t>(r, 2, 44);
         put<std::uint8_t*>(r, 5, g_attr_answer);
       },
       [](storage_scsi& s, char* d) { return s.pxo_read_attribute(d); }},
      {"GETDDS", PXOIOCGETDDS, [](Record& r) { r[0] = 0xE2; }, [](storage_scsi& s, char* d) { return s.get_dds(d); }},
      {"REPORTERROR", PXOIOCREPORTERROR, [](Record& r) { r[0] = 1; },
       [](storage_scsi& s, char* d) { return s.report_error(reinterpret_cast<pxo_report_error_t*>(d)); }},
      {"STARTSTOPUNIT", PXOIOCSTARTSTOPUNIT, [](Record& r) { r[0] = 1; },
       [](storage_scsi& s, char* d) { return s.start_stop_unit(d); }},
      {"CACHECHECK", PXOIOCACHECHECK, [](Record& r) { r[0] = 1; },
       [](storage_scsi& s, char* d) { return s.scsi_cache_check(d); }},
      {"MEDIAPROTECT", PXOIOMEDIAPROTECT, [](Record& r) { r[0] = 1; },
       [](storage_scsi& s, char* d) { return s.media_protect(d); }},
      {"NOTIFYUNMOUNT", PXOIONOTIFYUNMOUNT, [](Record& r) { put<std::uint32_t>(r, 0, 1); },
       [](storage_scsi& s, char* d) { return s.notify_unmount(d); }},
      {"SETBEFOREACCESSMODE", PXOIOSETBEFOREACCESSMODE, [](Record& r) { put<std::uint32_t>(r, 0, 2); },
       [](storage_scsi& s, char* d) { return s.set_before_access_mode(reinterpret_cast<std::uint32_t*>(d)); }},
      {"RESERVEWRITERANGE", PXOIOCRESERVEWRITERANGE,
       [](Record& r) {
         put<std::uint32_t>(r, 0, 64);
         put<std::uint32_t>(r, 4, 32);
       },
       [](storage_scsi& s, char* d) { return s.reserve_write_range(d); }},
      {"VERIFYRANGE", PXOIOVERIFYRANGE,
       [](Record& r) {
         put<std::uint32_t>(r, 0, 64);
         // The count has 16 bits here, while the reserve record above has a 32-bit one at the same
         // offset.
         put<std::uint16_t>(r, 4, 32);
       },
       [](storage_scsi& s, char* d) { return s.verify_range(d); }},
      {"SETROLLBACKPOINT", PXOIOSETROLLBACKPOINT,
       [](Record& r) {
         put<std::uint32_t>(r, 0, 2);
         put<std::uint32_t>(r, 4, 300);
         put<std::uint32_t>(r, 8, 400);
       },
       [](storage_scsi& s, char* d) { return s.set_rollback_point(d); }},
      {"SETROLLBACKPOINT(2)", PXOIOSETROLLBACKPOINT2,
       [](Record& r) {
         // Values other than those of the row before, so a point left over from that row cannot
         // pass for the one set here.
         put<std::uint32_t>(r, 0, 3);
         put<std::uint32_t>(r, 4, 500);
         put<std::uint32_t>(r, 8, 600);
       },
       [](storage_scsi& s, char* d) { return s.set_rollback_point(d); }},
      {"SETVOLUMENAME", PXOIOSETVOLUMENAME,
       [](Record& r) {
         put<std::uint32_t>(r, 0, sizeof(g_name));
         // The pointer follows the 32-bit length directly at offset 4, without alignment padding.
         put<std::uint8_t*>(r, 4, g_name);
       },
       [](storage_scsi& s, char* d) { return s.set_volume_name(d); }},
      {"SETDEVNAMEFORCACHEAGENT", PXOIOSETDEVNAMEFORCACHEAGENT,
       [](Record& r) {
         // The direct call gets the name and length as arguments, so this row also checks that the
         // dispatcher unpacks the record.
         put<std::uint32_t>(r, 0, sizeof(g_name));
         put<std::uint8_t*>(r, 4, g_name);
       },
       [](storage_scsi& s, char*) { return s.setDeviceNameForFsCacheAgent(g_name, sizeof(g_name)); }},
      {"SETMOUNTINFO", PXOIOSETMOUNTINFO, [](Record& r) { put<std::uint32_t>(r, 0, 0x80000001u); },
       [](storage_scsi& s, char* d) { return s.set_mount_info(d); }},
      {"SETREALLOCCONTROL", PXOIOSETREALLOCCONTROL, [](Record& r) { put<std::uint32_t>(r, 0, 100); },
       [](storage_scsi& s, char* d) { return s.set_realloc_control(d); }},
      {"WRITEATTRIBUTE", PXOIOWRITEATTRIBUTE, none, [](storage_scsi& s, char* d) { return s.pxo_write_attribute(d); }},
      {"SETOPCRESOURCEDATA", PXOIOCSETOPCRESOURCEDATA, [](Record& r) { put<std::uint16_t>(r, 0, 9); },
       [](storage_scsi& s, char* d) { return s.set_opc_resource_data(reinterpret_cast<UInt16*>(d)); }},
      {"GETPERFORMANCE", PXOIOCGETPERFORMANCE, [](Record& r) { put<std::uint32_t>(r, 0, 640); },
       [](storage_scsi& s, char* d) { return s.getPerformance(reinterpret_cast<UInt32*>(d)); }},
      {"READDISCINFO", PXOIOCREADDISCINFO, none, [](storage_scsi& s, char* d) { return s.read_disc_info(d, false); }},
      {"READDISCINFO(cache)", PXOIOCREADDISCINFO, [](Record& r) { put<std::uint32_t>(r, 36, 1); },
       [](storage_scsi& s, char* d) { return s.update_disc_info(d); }},
      {"READTRACKINFO", PXOIOCREADTRACKINFO, [](Record& r) { put<std::uint32_t>(r, 0, 1); },
       [](storage_scsi& s, char* d) { return s.read_track_info(d); }},
      {"READTRACKINFO(cache)", PXOIOCREADTRACKINFO,
       [](Record& r) {
         put<std::uint32_t>(r, 0, 1);
         // A word of 1 at offset 56 sends the same code to update_track_info instead of
         // read_track_info. For READDISCINFO the deciding word is at offset 36.
         put<std::uint32_t>(r, 56, 1);
       },
       [](storage_scsi& s, char* d) { return s.update_track_info(d); }},
      {"GETDEFECTBITMAP", PXOIOCGETDEFECTBITMAP,
       [](Record& r) {
         put<std::uint8_t*>(r, 0, g_bitmap);
         put<std::uint32_t>(r, 8, storage_scsi::kDefectBitmapSize);
       },
       [](storage_scsi& s, char*) {
         // The method takes the length through a pointer, hence a local variable with the value
         // the record holds at offset 8.
         UInt32 len = storage_scsi::kDefectBitmapSize;
         return s.getDefectBitmap(g_bitmap, &len);
       }},
      {"SETDEFECTBITMAP", PXOIOCSETDEFECTBITMAP,
       [](Record& r) {
         put<std::uint8_t*>(r, 0, g_bitmap);
         // 12 is not kDefectBitmapSize, so this row compares how both ways answer a length that
         // does not fit the map.
         put<std::uint32_t>(r, 8, 12);
       },
       [](storage_scsi& s, char*) {
         UInt32 len = 12;
         return s.setDefectBitmap(g_bitmap, &len);
       }},
      {"SEARCHNEXTNWA", PXOIOSEARCHNEXTNWA,
       [](Record& r) {
         put<std::uint32_t>(r, 0, 96);
         put<std::uint32_t>(r, 4, 32);
       },
       [](storage_scsi& s, char* d) {
         UInt32 nwa = 0;
         Boolean rep = false;
         const int res = s.searchAndFindNwa(96, 32, &nwa, &rep);
         // searchAndFindNwa returns its results through pointers, while the dispatcher writes them
         // into the record. Without these two stores the final record comparison would differ: the
         // address comes back even when there is no bitmap, so bytes 8 to 11 hold a number and not
         // zeros.
         std::memcpy(d + 8, &nwa, 4);
         d[12] = rep ? 1 : 0;
         return res;
       }},
      {"SCSIPASSTHROUGH", PXOIOCSCSIPASSTHROUGH, [](Record& r) { r[24] = 6; },
       [](storage_scsi& s, char* d) { return s.scsi_passthrough(d); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 256 bytes is more than the fields set by the rows need. The zeroed rest is compared too, so
    // a stray write behind the fields on one side shows up.
    Record warm(256, 0), via(256, 0), direct(256, 0);
    row.prep(warm);
    row.prep(via);
    row.prep(direct);
    // One call first, so that what the handler keeps (configuration,
    // medium type) is in place for both calls that are compared.
    (void)row.direct(st(), reinterpret_cast<char*>(warm.data()));
    // Empties the cache before each of the two compared calls. Otherwise the second could be
    // answered from what the first had read and would send fewer commands.
    st().scsi_cache_clear();
    fakedrive::clear_transcript();
    const int r1 = ioctl(row.code, via.data());
    // Taken now because the transcript is cleared again before the direct call.
    const auto sent = cdbs();
    st().scsi_cache_clear();
    fakedrive::clear_transcript();
    const int r2 = row.direct(st(), reinterpret_cast<char*>(direct.data()));
    EXPECT_EQ(r2, r1);
    EXPECT_EQ(cdbs(), sent);
    // Pointer fields are compared as addresses; the buffers they point to are not looked at.
    EXPECT_EQ(direct, via);
  }
}

// Length field 132 with a 132-byte list buffer: the list read fills exactly
// the buffer (the 4-byte head and 128 bytes of list).
TEST_F(Dispatch, DefectListControlStaysInsideTheCallersBuffer) {
  // More list than the caller has room for: 200 bytes against 128. The length in the head, 202,
  // leaves out its own two bytes (4 + 200 - 2), and byte 3 gives the number of pieces.
  std::vector<std::uint8_t> answer(4 + 200, 0x5A);
  answer[0] = 0;
  answer[1] = 202;
  answer[3] = 3;
  fakedrive::drive().dfl = answer;
  // A pattern different from the answer's 0x5A, so written and untouched bytes can be told apart.
  std::memset(g_dfl, 0xEE, sizeof(g_dfl));
  g_dfl[0] = 0xE1;  // write-once: no entries to turn
  Record rec(24, 0);
  // Record layout: buffer pointer at 0, piece number at 8, total pieces returned at 12, buffer
  // length at 16.
  put<std::uint8_t*>(rec, 0, g_dfl);
  put<std::uint32_t>(rec, 8, 1);
  put<std::uint32_t>(rec, 16, 132);
  EXPECT_EQ(0, ioctl(PXOIOCGETDFL, rec.data()));
  // The last byte inside the buffer must be filled and the guard bytes after it untouched, which
  // pins the transfer from both sides.
  EXPECT_EQ(0x5A, g_dfl[131]);
  for (std::size_t i = 132; i < sizeof(g_dfl); ++i) EXPECT_EQ(0xEE, g_dfl[i]) << i;
  std::uint32_t total = 0;
  std::memcpy(&total, rec.data() + 12, 4);
  EXPECT_EQ(3u, total);
  const auto c = fakedrive::calls_of(0xAD);
  ASSERT_EQ(1u, c.size());
  EXPECT_EQ(1, c[0].cdb[5]);  // piece 1
  EXPECT_EQ(132, c[0].cdb[9]);
  // Three bytes cannot hold even the 4-byte head, so the control refuses with 22 (EINVAL).
  put<std::uint32_t>(rec, 16, 3);
  EXPECT_EQ(22, ioctl(PXOIOCGETDFL, rec.data()));
}

TEST_F(Dispatch, CartridgeWriteProtectFillsAllFourBytes) {
  // Starts with all bits set: if just one byte were written, the result would be 0xFFFFFF00 or
  // 0xFFFFFF01 and fail the next check.
  std::uint32_t out = 0xFFFFFFFFu;
  EXPECT_EQ(0, ioctl(PXOIOCMWRITEPROTECT, &out));
  EXPECT_TRUE(out == 0 || out == 1) << out;
  Boolean on = false;
  EXPECT_EQ(0, st().isCMWriteProtect(&on));
  EXPECT_EQ(on ? 1u : 0u, out);
}

// A no-operation succeeds even with a null record. An unknown code gives 56 although a record is
// supplied, and a known code that needs a record gives 22 without one.
TEST_F(Dispatch, NoOperationsUnknownCodesAndMissingRecords) {
  EXPECT_EQ(0, ioctl(PXOIONOP210, nullptr));
  std::uint32_t v = 7;
  EXPECT_EQ(0, ioctl(PXOIONOP107, &v));
  EXPECT_TRUE(fakedrive::transcript().empty());
  for (std::uint32_t code : {0x20005599u, 0x40045566u, 0xC0105504u, 0u}) EXPECT_EQ(56, ioctl(code, &v)) << code;
  for (std::uint32_t code : {PXOIOGETMEDIUMTYPE, PXOIOCREPORTERROR, PXOIOCREADDISCINFO, PXOIOGETMOUNTINFO})
    EXPECT_EQ(22, ioctl(code, nullptr)) << code;
  EXPECT_TRUE(fakelog::contains("Invalid argument. command="));
  EXPECT_EQ(22, ioctl(PXOIOMOUNTLASTSLOT, nullptr));
  // The refusals come before the drive is touched: still no command has been sent since the test
  // began.
  EXPECT_TRUE(fakedrive::transcript().empty());
}

// Codes whose direction is "no data" take a null record: each reaches its
// handler and sends its command (or none).
TEST_F(Dispatch, NoDataCodesWorkWithANullRecord) {
  struct Row {
    const char* name;
    std::uint32_t code;
    std::vector<std::uint8_t> opcodes;  // sent in this order (others may come between)
  };
  // An empty list means that no command at all may be sent.
  const Row rows[] = {
      {"RESETBACKTRACKINFO", PXOIORESETBACKTRACKINFO, {0xBD}},
      {"INCDFLCOUNT", PXOIOCINCDFLCOUNT, {0xC6}},
      {"NOP210", PXOIONOP210, {}},
      {"CLOSETRACKSESSION", PXOIOCLOSETRACKSESSION, {0x5B}},
      {"DELETEROLLBACKPOINT", PXOIODELETEROLLBACKPOINT, {}},
      {"DELETEROLLBACKPOINT(2)", PXOIODELETEROLLBACKPOINT2, {}},
      {"CACHECLEAR", PXOIOCACHECLEAR, {}},
      {"LASTWRITTENSLOT", PXOIOLASTWRITTENSLOT, {0xBD, 0x23}},
      {"REBUILDDFLMAP", PXOIOREBUILDDFLMAP, {0xBD, 0xAD}},
      {"SYNCHRONIZECACHE", DKIOCSYNCHRONIZECACHE, {0x35}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fakedrive::clear_transcript();
    // The log is emptied per row, so the check for "Invalid parameter" below cannot trip over a
    // message from an earlier one.
    fakelog::reset();
    const int res = ioctl(r.code, nullptr);
    // The recording drive has no defect list to rebuild from.
    if (r.code != PXOIOREBUILDDFLMAP) {
      EXPECT_EQ(0, res);
    }
    // Holds for the rebuild row too: it may fail for want of a list, but not because the record is
    // null.
    EXPECT_NE(22, res);
    EXPECT_FALSE(fakelog::contains("Invalid parameter. data="));
    const auto sent = cdbs();
    // Needed on its own, since the matching below cannot fail for an empty list.
    if (r.opcodes.empty()) {
      EXPECT_TRUE(sent.empty());
    }
    // Index of the next opcode awaited; it moves on when that opcode turns up and passes over
    // others. With BDh, 23h awaited, the sequence BDh, 00h, 23h ends at 2, but 23h, BDh ends at 1
    // and fails.
    std::size_t at = 0;
    for (auto& c : sent)
      if (at < r.opcodes.size() && c[0] == r.opcodes[at]) ++at;
    EXPECT_EQ(r.opcodes.size(), at) << "commands missing or out of order";
  }
  // CLOSE TRACK/SESSION closes the session (function 6).
  fakedrive::clear_transcript();
  ASSERT_EQ(0, ioctl(PXOIOCLOSETRACKSESSION, nullptr));
  ASSERT_EQ(1u, fakedrive::calls_of(0x5B).size());
  EXPECT_EQ(0x06, fakedrive::calls_of(0x5B)[0].cdb[2]);
}

// The slot is kept by the drive, by the service and in the configuration mirror. This test checks
// which of them follow a load, a slot setting and a pass-through command.
TEST_F(Dispatch, SlotControls) {
  std::uint8_t slot = 4;
  EXPECT_EQ(0, ioctl(PXOIONEXTSLOTLOAD, &slot));
  EXPECT_EQ(4, fakedrive::drive().loaded_slot);
  EXPECT_EQ(4, pclient_if->service().current_slot());
  // A failed load leaves the service's slot alone.
  slot = 40;
  // Slot 40 cannot be loaded; the service must go on reporting 4, the slot that is really in the
  // drive.
  EXPECT_NE(0, ioctl(PXOIONEXTSLOTLOAD, &slot));
  EXPECT_EQ(4, pclient_if->service().current_slot());

  // The first word is the current slot, the second the last written one.
  std::uint32_t info[4] = {6, 5, 0, 0};
  EXPECT_EQ(0, ioctl(PXOIOCSETSLOTINFO, info));
  EXPECT_EQ(6, pclient_if->service().current_slot());
  EXPECT_EQ(6, st().config_mirror().current_slot);
  EXPECT_EQ(5, st().config_mirror().last_written_slot);

  // Pass-through: LOAD/UNLOAD moves the service's slot, whatever the result;
  // other commands leave it.
  Record pt(100, 0);
  // In the pass-through record the command starts at offset 8, so offset 16 is command byte 8, the
  // slot of LOAD/UNLOAD. Offset 24 holds the command length.
  pt[8] = 0xA6;
  pt[16] = 9;
  pt[24] = 12;
  (void)ioctl(PXOIOCSCSIPASSTHROUGH, pt.data());
  EXPECT_EQ(9, pclient_if->service().current_slot());
  // The same position now holds 2, but the opcode is TEST UNIT READY; the slot must stay 9, as the
  // byte means a slot for A6h alone.
  pt[8] = 0x00;
  pt[16] = 2;
  (void)ioctl(PXOIOCSCSIPASSTHROUGH, pt.data());
  EXPECT_EQ(9, pclient_if->service().current_slot());
}

// The slot word comes back as get_slot_info leaves it; the control succeeds
// while that slot is below the slot count minus 1, even when get_slot_info
// failed (no cartridge-memory answer).
TEST_F(Dispatch, GetSlotInfoVerdicts) {
  struct Row {
    int loaded;
    bool attribute;
    bool expect_ok;
  };
  // With slot 3 the attribute makes no difference, as the slot number is low enough by itself.
  // Slot 11 is not, so there the result hangs on whether get_slot_info succeeds.
  const Row rows[] = {{3, true, true}, {3, false, true}, {11, false, false}, {11, true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.loaded) + (r.attribute ? " attr" : " no attr"));
    // Both settings are made anew per row: the last row needs the attribute that the row before it
    // erased.
    fakedrive::drive().loaded_slot = r.loaded;
    if (r.attribute)
      fakedrive::fill_good_attributes(0xE2);
    else
      fakedrive::drive().attributes.erase(0x0D00);
    pxo_slot_info_t si{};
    const int res = ioctl(PXOIOCGETSLOTINFO, &si);
    // Checked before the verdict and for the failing row as well, because the slot word is filled
    // in either way.
    EXPECT_EQ(static_cast<std::uint32_t>(r.loaded), si.current_slot);
    if (r.expect_ok)
      EXPECT_EQ(0, res);
    else
      EXPECT_NE(0, res);
    EXPECT_EQ(r.loaded, pclient_if->service().current_slot());
  }
  // Here MECHANISM STATUS itself fails, so there is no slot to judge by. The log line tells this
  // failure from one of the attribute.
  fakedrive::add_fault({0xBD, 3, 0x0C, 0, 0, -1, 0, 1});
  pxo_slot_info_t si{};
  EXPECT_NE(0, ioctl(PXOIOCGETSLOTINFO, &si));
  EXPECT_TRUE(fakelog::contains("mechanism_status failed. err["));
}

// The drive's capacity answer says "unformatted"; the control must still succeed and deliver that
// as the value 0.
TEST_F(Dispatch, IsFormattedControlReportsFourBytes) {
  fakedrive::drive().hook = [](const fakedrive::Call& c, std::vector<std::uint8_t>* in) {
    // Returning false leaves the command to the recording drive, so just READ FORMAT CAPACITIES
    // (23h) gets the answer made here.
    if (c.cdb[0] != 0x23) return false;
    // A 4-byte header and one 8-byte descriptor: byte 3 is the descriptor length, and byte 8 holds
    // the descriptor type.
    in->assign(12, 0);
    (*in)[3] = 8;
    (*in)[8] = 0x01;  // unformatted
    return true;
  };
  pclient_if->service().set_write_once(false);
  // All bits set beforehand, so bytes the control fails to write would keep the result from being
  // 0.
  std::uint32_t out = 0xFFFFFFFFu;
  EXPECT_EQ(0, ioctl(PXOIOISFORMATTED, &out));
  EXPECT_EQ(0u, out);
}
