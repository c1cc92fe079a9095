// Defect structures of rewritable discs: translation of physical sector
// numbers into logical ones, the bitmap of defective 32-block clusters and
// the search for a defect-free next writable address.
#include "drive/outage.h"
#include "kel/engine_errno.h"
#include "storage_scsi_internal.h"
#include "storage_scsi_log.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Means "no address". convertPSNtoLSN also gives it as the start of a layer the disc lacks; being
// the largest value, it makes comparisons like psn < start hold.
constexpr UInt32 kNone = 0xFFFFFFFFu;
constexpr UInt32 kClusters = 0x200000;  // clusters covered by the bitmap
constexpr UInt32 kLastCoveredLsn = 0x400001F;

// Loads in host byte order, also from an unaligned address; the disc information, in contrast,
// goes through be32.
std::uint32_t host32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Notes a user of the bitmap; logs when another one is still inside.
class BitmapUse {
 public:
  // Reports an overlap but does not prevent it: exclusion comes from m_bitmap_mutex. Callers
  // construct this before taking that lock, so a thread still waiting for it is counted too.
  BitmapUse(std::atomic<int>& users, const char* name) : users_(users) {
    const int n = ++users_;
    if (n > 1)
      DRV_LOG(WARN, "%s was called during processing searchAndFindNwa or rebuildDefectBitmap. Count = %d\n", name,
              n);
  }
  ~BitmapUse() { --users_; }
  BitmapUse(const BitmapUse&) = delete;
  BitmapUse& operator=(const BitmapUse&) = delete;

 private:
  std::atomic<int>& users_;
};

}  // namespace

// Subtracts what lies between the layers, so that LSNs run on without a gap. m_FAA and m_LAA must
// be filled first, which updateMediaInformation does; they count in units of 8 sectors, d44 and
// d48 in units of 32.
UInt32 storage_scsi::convertPSNtoLSN(UInt32 psn, UInt32* l1start, UInt32* l1end, UInt32* l2start) {
  std::uint8_t dds[100] = {};
  dds[0] = m_medium_type;
  errno_t res = get_dds(reinterpret_cast<caddr_t>(dds));
  if (res != 0 || m_dds_error != 0) {
    DRV_LOG(ERR_, "Can't Get DDS[%08X]\n", m_dds_error != 0 ? m_dds_error : static_cast<std::uint32_t>(res));
    return kNone;
  }
  const UInt32 d36 = host32(dds + 36);
  const UInt32 d40 = host32(dds + 40);
  const UInt32 d44 = host32(dds + 44);
  const UInt32 d48 = host32(dds + 48);
  const std::uint8_t type = m_medium_type;
  UInt32 r = (m_FAA[1] + 4 * d48) * 8;
  UInt32 u = (m_FAA[2] + 4 * d44) * 8;
  // With one layer both starts become kNone and a PSN takes the layer 0 branch; with two, what
  // lies from r on counts as layer 1.
  const int layers = medium::defect_list_layers(type);
  if (layers == 1) {
    r = u = kNone;
  } else if (layers == 2) {
    u = kNone;
  }
  // Stored before the range checks, so the layer bounds are also set when the PSN itself is
  // refused, but not when the DDS could not be read.
  if (l1start) *l1start = r;
  if (l1end) *l1end = 8 * m_LAA[1] - 32 * d44 + 15;
  if (l2start) *l2start = u;
  if (psn < d36) return kNone;
  UInt32 lsn;
  if (psn < r) {
    const UInt32 last_l0 = m_LAA[0] * 8 - 32 * d48 + 15;
    if (psn > last_l0) {
      DRV_LOG(ERR_, "PSN invalid PSN=0x%08X, LastPSN_L0=0x%08X\n", psn, last_l0);
      return kNone;
    }
    lsn = psn - d36;
  } else {
    // Sectors of layer 0, and so the LSN at which layer 1 begins. With m_FAA[0] = 0x20000,
    // m_LAA[0] = 0x21137E and d44 = d48 = 0 this is 0x1F1380 * 8 = 0xF89C00.
    const UInt32 v = (m_LAA[0] - m_FAA[0] - 4 * d48 - 4 * d44 + 2) * 8;
    if (psn < u)
      lsn = psn + v - r;
    else
      lsn = psn + 8 * m_LAA[1] + v - 8 * m_FAA[1] - 32 * (d44 + d48) - u + 16;
  }
  if (lsn > d40) return kNone;
  return lsn;
}

// Sets bits and clears none, so the caller passes a zeroed buffer; length is in bytes.
errno_t storage_scsi::makeDefectBitmap(UInt8* bitmap, UInt32 length) {
  DRV_TRACE_FN();
  if (bitmap == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. bitmap=0x%p\n", static_cast<void*>(bitmap));
    return KEL_EINVAL;
  }
  // Must come first: convertPSNtoLSN below computes with the layer addresses this fills.
  errno_t res = updateMediaInformation();
  if (res != 0) {
    DRV_LOG(ERR_, "updateMediaInformation err:0x%x\n", res);
    return res;
  }
  constexpr UInt32 kPiece = 32768;
  std::vector<std::uint8_t> dfl;
  try {
    dfl.resize(4 + kPiece);
  } catch (const std::bad_alloc&) {
    return KEL_ENOMEM;
  }
  // One piece is assumed until get_dfl, which is handed the address of total, has answered.
  UInt32 total = 1;
  for (UInt32 index = 0; index < total; ++index) {
    char type = 0;
    res = get_medium_type(&type);
    if (res != 0) {
      DRV_LOG(ERR_, "get MediumType failed err:0x%x\n", res);
      return res;
    }
    std::fill(dfl.begin(), dfl.end(), 0);
    // The buffer carries the medium type into get_dfl, so it is set again after the clearing.
    dfl[0] = static_cast<std::uint8_t>(type);
    UInt32 count = 0;
    res = get_dfl(dfl.data(), kPiece, index, &total, &count);
    if (res != 0) {
      DRV_LOG(ERR_, "get_dfl failed err:0x%x\n", res);
      return res;
    }
    // The list's header stands at the front of the first piece; later pieces start directly with
    // entries.
    const std::size_t header = index == 0 ? (static_cast<std::uint8_t>(type) == medium::kRewritable100 ? 128 : 64) : 0;
    for (UInt32 i = 0; i < count; ++i) {
      std::uint64_t e;
      std::memcpy(&e, dfl.data() + 4 + header + 8 * i, 8);
      // Entry layout: status in the top 4 bits, PSN in the next 28, length in the low half.
      // 0x4012345600000002 gives status 4, PSN 0x123456 and 2 clusters, that is 64 sectors.
      const unsigned status = static_cast<unsigned>(e >> 60);
      const UInt32 psn = static_cast<UInt32>((e >> 32) & 0x0FFFFFFFu);
      UInt32 len;
      if (status == 4) {
        len = static_cast<UInt32>(e & 0x7FFFFFFu) * 32;
        if (len == 0) continue;
      } else if (status == 0 || status == 1 || (status >= 5 && status <= 8)) {
        len = 1;
      } else {
        continue;
      }
      UInt32 l1s = 0, l1e = 0, l2s = 0;
      const UInt32 lsn = convertPSNtoLSN(psn, &l1s, &l1e, &l2s);
      if (lsn == kNone) continue;
      // A run that leaves layer 1 must not count the sectors between the layers, which have no
      // LSN. With l1e = 999, l2s = 1200, psn = 960 and len = 320 it becomes 120: 40 sectors on
      // layer 1 and 80 on layer 2. With len = 128 it ends in the gap and is cut to 40.
      if (psn >= l1s && psn < l2s) {
        if (psn + len > l2s)
          len += l1e - l2s + 1;
        else if (psn + len > l1e)
          len = l1e - psn + 1;
      }
      DRV_LOG(DEBG, "find Defect secter LSN:0x%x lengh:%d\n", lsn, static_cast<int>(len));
      UInt32 clusters = len / 32 + (len % 32 != 0 ? 1 : 0);
      // A run cut at the layer end can come to length 0, when its PSN lies just behind l1e; it
      // still marks one cluster.
      if (clusters == 0) clusters = 1;
      const std::uint64_t first = lsn / 32;
      for (std::uint64_t c = first; c < first + clusters; ++c) {
        if (c / 8 >= length) break;
        // Cluster c is bit c % 8 of byte c / 8: LSN 4096 is cluster 128, so bit 0 of byte 16.
        // searchAndFindNwa reads the same layout.
        bitmap[c / 8] = static_cast<UInt8>(bitmap[c / 8] | (1u << (c % 8)));
      }
    }
  }
  return 0;
}

errno_t storage_scsi::rebuildDefectBitmap() {
  DRV_TRACE_FN();
  BitmapUse use(m_bitmap_users, "rebuildDefectBitmap");
  std::lock_guard<std::mutex> lk(m_bitmap_mutex);
  pxo_slot_info_t si{};
  errno_t res = get_slot_info(reinterpret_cast<caddr_t>(&si));
  // KEL_EIO is let through because get_slot_info fills the record from the stored configuration
  // even when its attribute read fails.
  if (res != 0 && res != KEL_EIO) {
    DRV_LOG(ERR_, "get_slot_info err=%d\n", res);
    return res;
  }
  // Slot 255 means no loaded disc. Here, and for a slot below the last written one, the present
  // map stays as it is.
  if (si.current_slot == 255 || si.current_slot < si.last_written_slot) return 0;
  // The old map belongs to the disc loaded before; a map that could not be
  // built is not installed, so that a search answers "no map" rather than
  // "no defect".
  m_DFLBitmap.reset();
  return build_defect_bitmap_locked();
}

errno_t storage_scsi::build_defect_bitmap_locked() {
  std::unique_ptr<std::uint8_t[]> fresh(new (std::nothrow) std::uint8_t[kDefectBitmapSize]());
  if (!fresh) return KEL_ENOMEM;
  const errno_t res = makeDefectBitmap(fresh.get(), kDefectBitmapSize);
  // Remembered before the error return, so that searchAndFindNwa can build the map again after an
  // outage.
  m_defect_map_cut = drive_outage::is_outage(res);
  if (res != 0) {
    DRV_LOG(ERR_, "makeDefectBitmap failed. err=%d, no defect map\n", res);
    return res;
  }
  m_DFLBitmap = std::move(fresh);
  return 0;
}

errno_t storage_scsi::getDefectBitmap(UInt8* bitmap, UInt32* length) {
  DRV_TRACE_FN();
  if (bitmap == nullptr || length == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. bitmap=0x%p, length=0x%p\n", static_cast<void*>(bitmap),
            static_cast<void*>(length));
    return KEL_EINVAL;
  }
  BitmapUse use(m_bitmap_users, "getDefectBitmap");
  std::lock_guard<std::mutex> lk(m_bitmap_mutex);
  if (*length != kDefectBitmapSize) {
    DRV_LOG(ERR_, "Invalid parameter *AllocationLength=%d(!=%d)\n", static_cast<int>(*length),
            static_cast<int>(kDefectBitmapSize));
    return KEL_EINVAL;
  }
  // Without a map the caller gets an error rather than a zeroed bitmap, which would read as "no
  // defect".
  if (!m_DFLBitmap) {
    DRV_LOG(ERR_, "m_DFLBitmap is invalid\n");
    return KEL_EBUSY;
  }
  std::memcpy(bitmap, m_DFLBitmap.get(), kDefectBitmapSize);
  return 0;
}

errno_t storage_scsi::setDefectBitmap(UInt8* bitmap, UInt32* length) {
  DRV_TRACE_FN();
  if (bitmap == nullptr || length == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. bitmap=0x%p, length=0x%p\n", static_cast<void*>(bitmap),
            static_cast<void*>(length));
    return KEL_EINVAL;
  }
  BitmapUse use(m_bitmap_users, "getDefectBitmap");
  std::lock_guard<std::mutex> lk(m_bitmap_mutex);
  if (*length != kDefectBitmapSize) {
    DRV_LOG(ERR_, "Invalid parameter *AllocationLength=%d(!=%d)\n", static_cast<int>(*length),
            static_cast<int>(kDefectBitmapSize));
    return KEL_EINVAL;
  }
  if (!m_DFLBitmap) {
    m_DFLBitmap.reset(new (std::nothrow) std::uint8_t[kDefectBitmapSize]());
    if (!m_DFLBitmap) {
      DRV_LOG(ERR_, "m_DFLBitmap not allocated\n");
      return KEL_ENOMEM;
    }
  }
  std::memcpy(bitmap, m_DFLBitmap.get(), kDefectBitmapSize);
  return 0;
}

// Returns 0 with the address to use, 255 with nwa unchanged when there is no map or the range
// leaves it, or the outage that stopped a rebuild.
errno_t storage_scsi::searchAndFindNwa(UInt32 nwa, UInt32 length, UInt32* newNWA, Boolean* replaced) {
  DRV_TRACE_FN();
  if (newNWA == nullptr || replaced == nullptr) {
    DRV_LOG(ERR_, "Invalid parameter. newNWA=0x%p, replaced=0x%p\n", static_cast<void*>(newNWA),
            static_cast<void*>(replaced));
    return KEL_EINVAL;
  }
  BitmapUse use(m_bitmap_users, "searchAndFindNwa");
  std::lock_guard<std::mutex> lk(m_bitmap_mutex);
  if (!m_DFLBitmap && m_defect_map_cut) {
    const errno_t built = build_defect_bitmap_locked();
    if (drive_outage::is_outage(built)) {
      *newNWA = nwa;
      return built;
    }
  }
  if (!m_DFLBitmap) {
    DRV_LOG(INFO, "no defect map\n");
    *newNWA = nwa;
    return 255;
  }
  const std::uint8_t* map = m_DFLBitmap.get();
  // 64 bits wide, so that c + length cannot wrap for addresses near the top of the UInt32 range.
  std::uint64_t c = nwa;
  *replaced = false;
  for (;;) {
    const std::uint64_t first = c / 32;
    const std::uint64_t end = (c + length) / 32;
    if (first >= end) break;
    if (c > kLastCoveredLsn) {
      DRV_LOG(ERR_, "location is over defectmap\n");
      *newNWA = nwa;
      return 255;
    }
    bool moved = false;
    for (std::uint64_t n = first; n < end; ++n) {
      // Needed beside the check on c: a range can start inside the map and run past its end.
      if (n >= kClusters) {
        DRV_LOG(ERR_, "location is over defectmap\n");
        *newNWA = nwa;
        return 255;
      }
      if (map[n / 8] & (1u << (n % 8))) {
        // The whole length must fit behind the new start, so the scan begins again there. For nwa
        // 64 and length 96, clusters 2 to 4 are tested; if 3 is defective, c becomes 128 and
        // clusters 4 to 6 follow.
        const std::uint64_t next = (n + 1) * 32;
        DRV_LOG(INFO, "Defect hit and change NWA:0x%x->0x%x\n", static_cast<unsigned>(c), static_cast<unsigned>(next));
        c = next;
        *replaced = true;
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  *newNWA = static_cast<UInt32>(c);
  DRV_LOG(DEBG, "Result=%d\n", 0);
  return 0;
}
