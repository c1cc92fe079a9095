// A packed session that a failed end kept is taken up in the proxy it had:
// the bytes the disc proves to hold stay where they are, and only the rest
// is written, after them, so that every file keeps its offset in the proxy
// and, but for blocks the disc had to skip, its place on the disc.
#include "AnnulusFileIO/ResultCodes.h"
#include "AnnulusFileIO/UserDataFileIOImpl.h"
#include "AnnulusFileIO/USBManager.h"
#include "AnnulusFileIO/WriterTrace.h"
#include "LumoQVE/PackedFileIO.h"
#include "kel/errors.h"
#include "kel/entry.h"
#include "kel/medium.h"
#include "kel/volctrl.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>

namespace LumoQVE {

using AnnulusFileIO::BlocksOf;
using AnnulusFileIO::BufferUserData;
using AnnulusFileIO::MakeSpaceEntry;
using AnnulusFileIO::OffsetOf;
using AnnulusFileIO::RUVOFile;
using AnnulusFileIO::UserDataFileIOImpl;
using AnnulusFileIO::ZoneOf;
using namespace AnnulusFileIOErrors;

namespace {

using AnnulusFileIO::trace;

constexpr const char16_t* kResume = u"LumoQVE::ProxyWriter::writeKeptData";

constexpr std::uint64_t kBlockBytes = AnnulusFileIO::WriterBase::kBlockBytes;
std::uint64_t rub() { return UserDataFileIOImpl::rubBytes(); }
// The write-once media record whole clusters of 32 blocks: a write cut
// after some of a recording unit's commands leaves whole clusters of it.
constexpr std::uint64_t kClusterBytes = 32 * kBlockBytes;

MDCFS_SPACE_ENTRY noRun() { return MakeSpaceEntry(0, 0, 0); }

// The proxy's blocks from byte `bytes` on, as one run: those that run on
// without a break to `next`, where a rewritable disc takes its next block.
// Nothing a sync confirmed lies there, so they stay the proxy's and the
// rest of the session is written in them again; the session then lies as
// it was placed. None (BlocksOf 0) where they do not run on to that block.
MDCFS_SPACE_ENTRY ownRunFrom(const std::vector<MDCFS_SPACE_ENTRY>& areas, std::uint64_t bytes,
                             const MDCFS_SPACE_ENTRY& next) {
  MDCFS_SPACE_ENTRY run = noRun();
  std::uint64_t at = 0, skip = bytes / kBlockBytes;
  for (const MDCFS_SPACE_ENTRY& a : areas) {
    const std::uint64_t n = BlocksOf(a);
    if (skip >= n) {
      skip -= n;
      continue;
    }
    const std::uint64_t first = std::uint64_t{OffsetOf(a)} + skip;
    if (BlocksOf(run) == 0) {
      run = MakeSpaceEntry(ZoneOf(a), static_cast<std::uint32_t>(first), 0);
    } else if (ZoneOf(a) != ZoneOf(run) || first != std::uint64_t{OffsetOf(run)} + at) {
      return noRun();
    }
    at += n - skip;
    skip = 0;
    run = MakeSpaceEntry(ZoneOf(run), OffsetOf(run), static_cast<std::uint32_t>(at));
  }
  const bool runs_on = BlocksOf(run) > 0 && ZoneOf(run) == ZoneOf(next) &&
                       std::uint64_t{OffsetOf(run)} + BlocksOf(run) == OffsetOf(next);
  return runs_on ? run : noRun();
}

}  // namespace

// ---------------------------------------------------------------- layout

ProxyWriter::Layout ProxyWriter::layout() {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  return m_layout;
}

void ProxyWriter::setLayout(Layout l) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  m_layout = std::move(l);
}

std::uint64_t ProxyWriter::blocksToOffset(std::uint64_t offset) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  std::uint64_t blocks = offset / kBlockBytes;
  for (const auto& [at, skipped] : m_layout.gaps)
    if (at <= offset) blocks += skipped;
  return blocks;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ProxyWriter::blockRuns(std::uint64_t offset, std::uint64_t bytes) {
  std::vector<std::uint64_t> cuts;
  {
    std::lock_guard<Util::CriticalSection> lk(m_account.lock());
    for (const auto& gap : m_layout.gaps)
      if (gap.first > offset && gap.first < offset + bytes) cuts.push_back(gap.first);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(offset + bytes);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  std::uint64_t at = offset;
  for (const std::uint64_t cut : cuts) {
    if (cut > at) runs.emplace_back(blocksToOffset(at), (cut - at + kBlockBytes - 1) / kBlockBytes);
    at = cut;
  }
  return runs;
}

bool ProxyWriter::restartedAt(std::uint64_t* first_block) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  if (!m_layout.restarted) return false;
  *first_block = m_layout.restartBlock;
  return true;
}

ProxyWriter::DiscPlace ProxyWriter::nextWritable() {
  MDCFS_VOLUME_TRACK_INFORMATION t{};
  AnnulusFileIO::RUVOVolume volume(0, false);
  if (const AnnulusFileIO::VolumeResult r = volume.getVolumeTrackInformation(t); !r)
    return {0, 0, false, false, r.result()};
  if (t.NextWritableBlockOffset == 0xFFFFFFFFu) return {0, 0, false, true};
  return {t.TrackId, t.NextWritableBlockOffset, true, true};
}

namespace {

// Whether the disc that takes the writes takes no new data from `block` on;
// a query that fails answers nothing (a disc not read is neither spent nor
// free). 0, or the engine result of the request that failed.
std::uint32_t discSpentAt(std::uint32_t block, bool* spent) {
  *spent = false;
  std::uint32_t engine = 0;
  AnnulusFileIO::USBManager::discSpentAt(block, true, spent, &engine);
  return engine;
}

}  // namespace

// The block as the request layer numbers it: the next writable block of
// the current disc after the discs before it and the partition start.
std::uint64_t ProxyWriter::writePosition() {
  const FileSystemOperations* o = kel::CurrentOperations();
  if (!o || !o->FsInfo) return 0;
  auto v = std::make_unique<KELFS_VOLUME_INFO>();
  std::memset(v.get(), 0, sizeof(KELFS_VOLUME_INFO));
  if (o->FsInfo(v.get()) != 0 || v->NextWritableBlock == 0xFFFFFFFFu) return 0;
  return v->NextWritableBlock + std::uint64_t{v->CurrentTrackId} * v->NumberOfBlocksPerTrack + v->PartitionStart;
}

// ---------------------------------------------------------------- taking up

StepResult ProxyWriter::resumeKept() {
  std::lock_guard<std::mutex> lk(m_resumeLock);
  if (!m_rewrite) keepAfterOutage();
  return m_rewrite ? writeKeptData() : 0;
}

void ProxyWriter::keepAfterOutage() {
  if (!m_impl || m_current) return;
  const AnnulusFileIOErrors::RecordedError recorded = m_impl->lastRecordedError();
  if (recorded.code == 0 || recorded.win32 != kel::kWin32Outage) return;
  const std::uint32_t e = recorded.code;
  if (!mayKeep(e, false)) return;
  trace(2, kResume, __LINE__, u"the writer failed while the host service was out of reach (0x%08X): its session is taken up again",
        e);
  keepForNextEnd(e);
}

StepResult ProxyWriter::writeKeptData() {
  trace(2, kResume, __LINE__, u"the kept session is taken up in its proxy");
  // The disc is asked first: while it cannot be read (the host service out
  // of reach) nothing of the kept session is judged, cut or placed anew,
  // and it waits as it is for the next attempt.
  if (const DiscPlace next = nextWritable(); !next.read) {
    trace(2, kResume, __LINE__, u"the disc cannot be asked where it goes on: the kept session waits as it is");
    return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, next.engine);
  }
  tearDownWriter();
  m_ownRun = noRun();
  const std::vector<KeptBuffer> kept = std::move(m_keptBuffers);
  m_keptBuffers.clear();
  const Layout before = layout();
  const std::uint64_t taken = packedBytes();
  const std::uint64_t end = keptEnd(taken);
  m_ring = std::make_unique<WriterRingBuffer>(static_cast<int>(m_bufferCount));
  keepLastError(0);
  std::uint64_t size = 0, from = 0;
  std::vector<MDCFS_SPACE_ENTRY> areas;
  bool anew = !reopenProxy(size, areas);
  StepResult r;
  if (anew) {
    trace(2, kResume, __LINE__, u"the kept proxy cannot be read: the session's data is written anew");
  } else {
    r = keepProven(kept, std::min({end, size, BlocksOf(areas) * kBlockBytes}), from, areas);
    if (!r) r = adoptCutWrite(kept, end, from, areas);
    if (!r) r = placeRest(from, areas, anew);
  }
  if (!r && anew) {
    r = createAnew();
    from = 0;
  }
  if (!r) r = startWriter(from);
  if (!r) r = copyStream(kept, from, end);
  if (r) return restoreKept(kept, taken, before, r);
  trace(2, kResume, __LINE__, u"the kept session goes on at %llu of its %llu bytes",
        static_cast<unsigned long long>(from), static_cast<unsigned long long>(end));
  // The session starting anew moves every file; blocks the disc skipped
  // before the rest move the files with bytes past where the rest starts.
  if (layout().restarts != before.restarts) noteMoved(0);
  else if (layout().gaps.size() > before.gaps.size()) noteMoved(layout().gaps[before.gaps.size()].first);
  m_rewrite = false;
  return 0;
}

// Every place told of the session's files is counted from its first block
// and the blocks the disc skipped before: a file with bytes at or past
// `from`, where the first block or a new gap moved the rest, lies elsewhere
// than the host was told.
void ProxyWriter::noteMoved(std::uint64_t from) {
  std::vector<std::shared_ptr<GhostFileInformation>> past;
  {
    std::lock_guard<Util::CriticalSection> lk(m_account.lock());
    for (const auto& g : answered(m_ghostFiles)) {
      auto end = static_cast<std::uint64_t>(g->writeStartOffsetBytesInProxy);
      for (const auto& [body, parity] : g->chunks)
        end += paddedBytes(static_cast<std::uint64_t>(body)) + paddedBytes(static_cast<std::uint64_t>(parity));
      if (end > from) past.push_back(g);
    }
  }
  const std::vector<SessionFile> files = filesOf(past);
  trace(2, kResume, __LINE__, u"the session moved from its byte %llu: %u answered files lie elsewhere than they were told",
        static_cast<unsigned long long>(from), static_cast<unsigned>(files.size()));
  for (const SessionFile& f : files)
    if (std::find(m_moved.begin(), m_moved.end(), f) == m_moved.end()) m_moved.push_back(f);
}

std::vector<SessionFile> ProxyWriter::takeMoved() {
  std::lock_guard<std::mutex> lk(m_resumeLock);
  return std::exchange(m_moved, {});
}

// Nothing is lost by a failed attempt: the kept buffers, the byte count and
// the layout are as they were, and the next attempt reads the proxy again.
StepResult ProxyWriter::restoreKept(const std::vector<KeptBuffer>& kept, std::uint64_t end, const Layout& before,
                                    StepResult r) {
  trace(2, kResume, __LINE__, u"the kept session could not be taken up: 0x%08X", r.code);
  tearDownWriter();
  if (m_proxyFile) m_proxyFile->close();
  m_keptBuffers = kept;
  m_keepsData = true;
  m_account.resume(end, m_confirmed);
  m_flushedSize = static_cast<std::int64_t>(m_confirmed);
  setLayout(before);
  return r;
}

bool ProxyWriter::reopenProxy(std::uint64_t& size, std::vector<MDCFS_SPACE_ENTRY>& areas) {
  if (!m_proxyFile) m_proxyFile = std::make_shared<RUVOFile>();
  if (!m_proxyFile->openExisting(m_proxyPath, RUVOFile::kAccessRead | RUVOFile::kAccessWrite,
                                 RUVOFile::kNoBuffering) ||
      !m_proxyFile->customizeFileSetting()) {
    m_proxyFile->close();
    return false;
  }
  size = m_proxyFile->getFileSize();
  if (size != ~std::uint64_t{0} && m_proxyFile->getFileAllocationAll(areas)) return true;
  m_proxyFile->close();
  return false;
}

// `end`: the session's bytes the proxy can hold (its size and allocation).
StepResult ProxyWriter::keepProven(const std::vector<KeptBuffer>& kept, std::uint64_t end, std::uint64_t& from,
                                   std::vector<MDCFS_SPACE_ENTRY>& areas) {
  // The session goes on from a recording unit's start the drive confirmed,
  // or from the first byte the kept buffers hold where that is later: the
  // bytes before it are held only by the disc (a cut write an earlier
  // attempt took up left them there, ending inside a unit).
  const std::uint64_t proven = std::min(m_confirmed, end);
  const std::uint64_t held_from = kept.empty() ? packedBytes() : kept.front().start;
  const std::uint64_t confirmed = std::max(proven / rub() * rub(), std::min(proven, held_from));
  from = confirmed + matchingBytes(kept, confirmed, end, rub());
  trace(2, kResume, __LINE__, u"the disc holds %llu bytes of the proxy, %llu of them confirmed",
        static_cast<unsigned long long>(from), static_cast<unsigned long long>(confirmed));
  MDCFS_SPACE_ENTRY own = noRun();
  if (medium::is_rewritable(RuvoCtrlVolume::getMediumType()))
    if (const DiscPlace next = nextWritable(); next.known)
      own = ownRunFrom(areas, from, MakeSpaceEntry(next.zone, next.block, 0));
  if (const StepResult r = cutProxyAt(from, areas)) return r;
  if (BlocksOf(own) > 0) {
    trace(2, kResume, __LINE__, u"the rest is written again in the proxy's %u blocks from %u", BlocksOf(own),
          OffsetOf(own));
    if (!m_proxyFile->addFileAllocation(own)) return answerFor(QVE_RESULT_ERROR_ADD_FILE_ALLOCATION, m_proxyFile.get());
    areas.push_back(own);
    m_ownRun = own;
  }
  if (from == m_confirmed) return 0;
  // What read back as written may still be in the drive's cache only: a
  // sync confirms it, but for blocks a cut write left after it inside a
  // recording unit, which the sync would pad: adoptCutWrite judges them
  // first, and a later sync confirms them with the rest.
  bool unit_open = false;
  if (const StepResult r = cutWriteInUnitAfter(from, &unit_open)) return r;
  if (unit_open) return 0;
  if (const AnnulusFileIO::VolumeResult r = AnnulusFileIO::RUVOVolume(0, false).syncDriveCache(); !r)
    return StepResult(QVE_RESULT_ERROR_SYNC_CACHE, r.result());
  m_confirmed = from;
  return 0;
}

StepResult ProxyWriter::cutWriteInUnitAfter(std::uint64_t from, bool* open) {
  *open = false;
  if (medium::is_rewritable(RuvoCtrlVolume::getMediumType())) return 0;
  const DiscPlace next = nextWritable();
  if (!next.read) return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, next.engine);
  const std::uint64_t unit = rub() / kBlockBytes;
  std::uint64_t expected = 0;
  *open = unit != 0 && placedAt(from, next, &expected) && next.block > expected && next.block % unit != 0;
  return 0;
}

StepResult ProxyWriter::adoptCutWrite(const std::vector<KeptBuffer>& kept, std::uint64_t end, std::uint64_t& from,
                                      std::vector<MDCFS_SPACE_ENTRY>& areas) {
  if (medium::is_rewritable(RuvoCtrlVolume::getMediumType()) || from >= end) return 0;
  const DiscPlace next = nextWritable();
  if (!next.read) return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, next.engine);
  std::uint64_t expected = 0;
  if (!placedAt(from, next, &expected) || next.block <= expected) return 0;
  const std::uint64_t blocks =
      std::min<std::uint64_t>(next.block - expected, (end - from + kBlockBytes - 1) / kBlockBytes);
  const MDCFS_SPACE_ENTRY run =
      MakeSpaceEntry(next.zone, static_cast<std::uint32_t>(expected), static_cast<std::uint32_t>(blocks));
  if (!m_proxyFile->addFileAllocation(run)) return answerFor(QVE_RESULT_ERROR_ADD_FILE_ALLOCATION, m_proxyFile.get());
  areas.push_back(run);
  m_proxyFile->setPosition(from + blocks * kBlockBytes);
  if (!m_proxyFile->setEndOfFile()) return answerFor(QVE_RESULT_ERROR_SETENDOFFILE, m_proxyFile.get());
  const std::uint64_t matched = matchingBytes(kept, from, std::min(end, from + blocks * kBlockBytes), kClusterBytes);
  if (const StepResult r = cutProxyAt(from + matched, areas)) return r;
  if (matched == 0) return 0;
  trace(2, kResume, __LINE__, u"a cut write left %llu bytes of the proxy from byte %llu on the disc: they stay",
        static_cast<unsigned long long>(matched), static_cast<unsigned long long>(from));
  from += matched;
  // A drive-cache sync would close the recording unit they end in (the
  // drive pads it): the writer goes on in it, and the session's next sync
  // confirms them with the rest.
  if (from % rub() != 0) return 0;
  if (const AnnulusFileIO::VolumeResult r = AnnulusFileIO::RUVOVolume(0, false).syncDriveCache(); !r)
    return StepResult(QVE_RESULT_ERROR_SYNC_CACHE, r.result());
  m_confirmed = from;
  return 0;
}

// A unit that cannot be read, is short or differs ends them.
std::uint64_t ProxyWriter::matchingBytes(const std::vector<KeptBuffer>& kept, std::uint64_t from, std::uint64_t to,
                                         std::uint64_t unit) {
  std::vector<std::uint8_t> disc(unit);
  std::uint64_t at = from;
  for (; at + unit <= to; at += unit) {
    std::uint64_t got = 0;
    m_proxyFile->setPosition(at);
    if (!m_proxyFile->readFile(disc.data(), unit, got) || got != unit) break;
    std::uint64_t done = 0;
    const bool same = forKept(kept, at, unit, [&](const std::uint8_t* bytes, std::uint64_t n) {
      const bool equal = std::memcmp(disc.data() + done, bytes, n) == 0;
      done += n;
      return equal;
    });
    if (!same) break;
  }
  return at - from;
}

// The proxy ends after its first `bytes`, and so does its allocation (the
// writer's next block follows them); `areas` is what is left of it.
StepResult ProxyWriter::cutProxyAt(std::uint64_t bytes, std::vector<MDCFS_SPACE_ENTRY>& areas) {
  if (m_proxyFile->getFileSize() != bytes || BlocksOf(areas) * kBlockBytes != bytes) {
    m_proxyFile->setPosition(bytes);
    if (!m_proxyFile->setEndOfFile()) return answerFor(QVE_RESULT_ERROR_SETENDOFFILE, m_proxyFile.get());
    areas.clear();
    if (!m_proxyFile->getFileAllocationAll(areas)) return answerFor(QVE_RESULT_ERROR_1D, m_proxyFile.get());
  }
  if (BlocksOf(areas) * kBlockBytes > bytes) {
    if (!m_proxyFile->deleteFileAllocation(static_cast<std::int32_t>(bytes / kBlockBytes)))
      return answerFor(QVE_RESULT_ERROR_DELETE_FAILED_RANGE, m_proxyFile.get());
    areas.clear();
    if (!m_proxyFile->getFileAllocationAll(areas)) return answerFor(QVE_RESULT_ERROR_1D, m_proxyFile.get());
  }
  return BlocksOf(areas) * kBlockBytes == bytes ? 0 : QVE_RESULT_ERROR_1D;
}

// The kept part's blocks and those the bytes from `from` on go to (where
// the disc takes its next block), each at or after the block the session's
// layout gives it: the blocks between are skipped (a gap from its offset
// on). A place before that block or on another disc (or a first block not
// known) cannot be described: the kept part cannot be joined, *anew is set
// (nothing kept: the session starts again where the disc takes its next
// block).
StepResult ProxyWriter::placeRest(std::uint64_t from, const std::vector<MDCFS_SPACE_ENTRY>& areas,
                                  bool& anew) {
  const bool own = BlocksOf(m_ownRun) > 0;
  DiscPlace next = own ? DiscPlace{ZoneOf(m_ownRun), OffsetOf(m_ownRun), true, true} : nextWritable();
  if (!next.read) return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, next.engine);
  // Within a parity stripe the writer keeps to the disc (no margin holds
  // it back): only a rest that starts a stripe may go on to the next disc.
  const std::uint64_t stripe = static_cast<std::uint64_t>(kel::WriterParityConstants().DataSymbolsBytes);
  bool spent = false;
  if (!own && next.known && (stripe == 0 || from % stripe == 0))
    if (const std::uint32_t e = discSpentAt(next.block, &spent))
      return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, e);
  if (spent) next = {0, 0, false, true};
  bool joined = layout().first.known;
  std::uint64_t at = 0;
  for (const MDCFS_SPACE_ENTRY& a : areas) {
    if (!joined || at >= from) break;
    joined = skipTo(at, {ZoneOf(a), OffsetOf(a), true});
    at += std::uint64_t{BlocksOf(a)} * kBlockBytes;
  }
  if (joined && !own)
    if (const StepResult r = closeCutUnit(from, next)) return r;
  if (joined && skipTo(from, next)) return 0;
  if (from > 0) {
    trace(2, kResume, __LINE__, u"the kept part cannot be joined where the disc goes on: the data is written anew");
    anew = true;
    return 0;
  }
  restartAt(next);
  return 0;
}

StepResult ProxyWriter::closeCutUnit(std::uint64_t from, DiscPlace& next) {
  const std::uint64_t unit = rub() / kBlockBytes;
  std::uint64_t expected = 0;
  if (medium::is_rewritable(RuvoCtrlVolume::getMediumType()) || unit == 0 || !placedAt(from, next, &expected) ||
      next.block <= expected || (next.block - expected) % unit == 0)
    return 0;
  trace(2, kResume, __LINE__, u"the disc goes on at %u, inside a recording unit a cut write began: the unit is closed",
        next.block);
  if (const AnnulusFileIO::VolumeResult r = AnnulusFileIO::RUVOVolume(0, false).syncDriveCache(); !r)
    return StepResult(QVE_RESULT_ERROR_SYNC_CACHE, r.result());
  next = nextWritable();
  return next.read ? 0 : StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, next.engine);
}

bool ProxyWriter::placedAt(std::uint64_t offset, const DiscPlace& place, std::uint64_t* expected) {
  const DiscPlace first = layout().first;
  if (!place.known || !first.known || place.zone != first.zone) return false;
  *expected = std::uint64_t{first.block} + blocksToOffset(offset);
  return true;
}

bool ProxyWriter::skipTo(std::uint64_t offset, DiscPlace place) {
  std::uint64_t expected = 0;
  if (!placedAt(offset, place, &expected) || place.block < expected) return false;
  if (place.block == expected) return true;
  trace(2, kResume, __LINE__, u"the disc skips %llu blocks before the proxy's byte %llu",
        static_cast<unsigned long long>(place.block - expected), static_cast<unsigned long long>(offset));
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  m_layout.gaps.emplace_back(offset, place.block - expected);
  return true;
}

// Nothing of the session is on the disc where it was placed: it starts
// again where the disc takes its next block (unknown when it goes on to
// another disc first).
void ProxyWriter::restartAt(DiscPlace next) {
  const std::uint64_t block = next.known ? writePosition() : 0;
  trace(2, kResume, __LINE__, u"the session's first block moves to %llu", static_cast<unsigned long long>(block));
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  m_layout.first = next;
  m_layout.gaps.clear();
  m_layout.restarted = true;
  m_layout.restartBlock = block;
  ++m_layout.restarts;
}

StepResult ProxyWriter::createAnew() {
  DiscPlace next = nextWritable();
  bool spent = false;
  if (!next.read) return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, next.engine);
  if (next.known)
    if (const std::uint32_t e = discSpentAt(next.block, &spent))
      return StepResult(QVE_RESULT_ERROR_TRACK_INFORMATION, e);
  if (m_proxyFile) m_proxyFile->close();
  m_confirmed = 0;
  m_ownRun = noRun();
  if (const StepResult r = createProxyFile(m_basePath)) return r;
  restartAt(spent ? DiscPlace{0, 0, false, true} : next);
  return 0;
}

StepResult ProxyWriter::startWriter(std::uint64_t from) {
  const std::u16string root = m_obase ? m_obase->getProavRootPath() : u"";
  auto impl = std::make_shared<UserDataFileIOImpl>(root, 0, m_obase);
  if (const StepResult r = impl->setup(UserDataFileIO::calcAnnulsBufferSizeBytes())) return r;
  m_impl = std::move(impl);
  if (const StepResult r = attachWriter()) return r;
  if (from > 0)
    if (const StepResult r = m_impl->seek(static_cast<std::int64_t>(from))) return r;
  if (from % rub() != 0) m_impl->continueUnitAt(static_cast<std::int64_t>(from));
  if (BlocksOf(m_ownRun) > 0) m_impl->rewriteOwnBlocksFrom(static_cast<std::int64_t>(from));
  m_account.resume(from, from);
  m_flushedSize = static_cast<std::int64_t>(from);
  return 0;
}

// ---------------------------------------------------------------- the session's bytes

template <class Take>
bool ProxyWriter::forKept(const std::vector<KeptBuffer>& kept, std::uint64_t offset, std::uint64_t size, Take take) {
  // The buffer holding offset: the last one that starts at or before it.
  auto it = std::upper_bound(kept.begin(), kept.end(), offset,
                             [](std::uint64_t at, const KeptBuffer& k) { return at < k.start; });
  std::uint64_t done = 0;
  while (done < size) {
    if (it == kept.begin()) return false;
    const KeptBuffer& k = *std::prev(it);
    const std::uint64_t from = offset + done - k.start;
    // A buffer handed on short ends where the next one starts.
    const std::uint64_t end = std::min(static_cast<std::uint64_t>(k.buffer->capacity()),
                                       it == kept.end() ? ~std::uint64_t{0} : it->start - k.start);
    if (from >= end) return false;
    const std::uint64_t n = std::min(end - from, size - done);
    if (!take(k.buffer->data() + from, n)) return false;
    done += n;
    ++it;
  }
  return true;
}

// Where the kept session's data ends: files abandoned at its end take no
// room (what of them the disc already holds is skipped as a gap).
std::uint64_t ProxyWriter::keptEnd(std::uint64_t taken) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  std::uint64_t end = taken;
  for (auto it = m_ghostFiles.rbegin(); it != m_ghostFiles.rend() && (*it)->abandoned; ++it)
    end = std::min(end, static_cast<std::uint64_t>(std::max<std::int64_t>((*it)->writeStartOffsetBytesInProxy, 0)));
  return end;
}

std::pair<std::uint64_t, bool> ProxyWriter::regionAt(std::uint64_t at, std::uint64_t to) {
  std::lock_guard<Util::CriticalSection> lk(m_account.lock());
  std::uint64_t end = to;
  bool abandoned = false;
  for (const auto& g : m_ghostFiles) {
    const auto start = static_cast<std::uint64_t>(g->writeStartOffsetBytesInProxy);
    if (start > at) {
      end = std::min(end, start);
      break;
    }
    abandoned = g->abandoned;
  }
  return {end, abandoned};
}

StepResult ProxyWriter::copyStream(const std::vector<KeptBuffer>& kept, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t unit_end = std::min(to, (from + rub() - 1) / rub() * rub());
  if (from % rub() != 0 && unit_end > from) {
    if (const StepResult r = copyRange(kept, from, unit_end)) return r;
    if (const StepResult r = handFull()) return r;
    from = unit_end;
  }
  return copyRange(kept, from, to);
}

StepResult ProxyWriter::copyRange(const std::vector<KeptBuffer>& kept, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t at = from; at < to;) {
    const auto [end, abandoned] = regionAt(at, to);
    if (end <= at) return QVE_RESULT_ERROR_NO_BUFFER;
    std::uint32_t r = 0;
    if (abandoned) {
      r = copyIntoRing(nullptr, end - at);
    } else if (!forKept(kept, at, end - at, [&](const std::uint8_t* bytes, std::uint64_t n) {
                 r = copyIntoRing(bytes, n);
                 return r == 0;
               })) {
      r = r ? r : QVE_RESULT_ERROR_NO_BUFFER;
    }
    if (r) return r;
    at = end;
  }
  return 0;
}

}  // namespace LumoQVE
