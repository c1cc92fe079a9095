// All delete, finalize and the user settings.
#include "kel/medium.h"
#include "utility_impl.h"

#include "finalize.h"
#include "models.h"
#include "root_directory.h"
#include "sdk_frame.h"

#include "platform/registry.h"
#include "platform/sync.h"

#include <strings.h>

#include <cstring>
#include <vector>

namespace PxoUtilityLib {

namespace {

constexpr const char* kAllDelete = "PxoUtilityLib::PxoUtilityImpl::doAllDelete";
constexpr const char* kFinalize = "PxoUtilityLib::PxoUtilityImpl::doFinalize";

// VolumeStatus carries two things: the state in the low four bits and a valid mark in bit 0x80. So
// 0x81 is a valid state 1, while 0x03 is state 3 without the mark; callers have to test both.
std::uint8_t stateOf(const MDCFS_MOUNT_INFORMATION& i) { return i.VolumeStatus & 0x0F; }
bool valid(const MDCFS_MOUNT_INFORMATION& i) { return (i.VolumeStatus & 0x80) != 0; }

// The two macros belong together: a field added to the format needs its value at the same place in
// MOUNT_VALUES, or the log and error texts print wrong fields.
#define MOUNT_FORMAT "MountStatus=0x%08X,WriteProtectReasonFlags=0x%08X,AccessMode=0x%08X,MediumType=0x%02X,VolumeStatus=0x%02X"
#define MOUNT_VALUES(i) (i).MountStatus, (i).WriteProtectReasonFlags, (i).AccessMode, (i).MediumType, (i).VolumeStatus

// The one folder an empty volume may hold; the engine finds its name in any
// case of its letters.
bool isMetadataFolder(const RootEntry& e) {
  return e.directory && strcasecmp(narrow(e.name).c_str(), "$QuorvelData") == 0;
}

// With no host callback set, kNoCallbackResult stands in for the answer, so the callers below need
// no separate null test.
int callControl(std::uint32_t code, void* record) {
  const KelSdkControlCallback control = hostCallbacks().control;
  return control ? control(code, record) : kNoCallbackResult;
}

}  // namespace

std::uint32_t remainingBlocks(const TrackInformation& track) {
  // A next writable block of 0xFFFFFFFF counts the whole track as remaining. Otherwise, with the
  // end at 1000, a next block of 400 gives 600; the comparison below gives 0 for 1000 and beyond,
  // where the unsigned subtraction would wrap.
  if (track.nextWritable == 0xFFFFFFFFu) return track.endBlock;
  return track.nextWritable >= track.endBlock ? 0 : track.endBlock - track.nextWritable;
}

bool FormatData::isEnoughToFinalize(std::uint32_t remaining, std::uint8_t mediumType) {
  const bool large = medium::low_padded(mediumType);
  const unsigned long long margin = large ? 0xC0000000ull : 0x20000000ull;
  KELSDK_LOG(kLogTrace, "Remain %llu", static_cast<unsigned long long>(remaining) * 2048);
  KELSDK_LOG(kLogTrace, "Margine size=%llu", margin);
  // The margins above are bytes and serve the log; the test is in blocks of 2048 bytes. 0xC0000000
  // / 2048 is 0x180000 and 0x20000000 / 2048 is 0x40000, so the remainder passes from exactly the
  // margin upwards. A changed margin has to be changed in both places.
  return remaining > (large ? 0x17FFFFu : 0x3FFFFu);
}

// The write-once types. Finalize accepts just these, and all delete applies stricter mount
// conditions to them than to the rewritable ones.
bool inSetW(std::uint8_t t) {
  return medium::is_write_once(t) || t == medium::kOtherWriteOnce128;
}
// The rewritable types with one of them, kRewritableE8, taken out, so that type is refused by all
// delete.
bool inSetR(std::uint8_t t) { return medium::is_rewritable(t) && t != medium::kRewritableE8; }
bool inSetA(std::uint8_t t) { return inSetW(t) || inSetR(t); }

// --- shared steps -----------------------------------------------------------

DriveCtrl& PxoUtilityImpl::mediumChecks(MDCFS_MOUNT_INFORMATION& info, const char* function) {
  // Replaces the drive object of an earlier job. The reference returned at the end points into
  // m_drive, so it is good only until the next replacement.
  m_drive = std::make_unique<DriveCtrl>(m_path, true);
  DriveCtrl& drive = *m_drive;
  if (!drive.isOpen())
    if (const std::uint32_t r = drive.openReadOnly()) KELSDK_FAIL(r, function, "openReadOnly error");
  std::string product;
  if (const std::uint32_t r = drive.getProductID(product)) KELSDK_FAIL(r, function, "getProductID error");
  // The model is checked before the medium, so an unsupported drive is reported as such even when
  // it is empty.
  if (!isSupportedDriveModel(product)) KELSDK_FAIL(0x220002, function, "invalid ProductID=%s", product.c_str());
  if (!drive.testUnitReady()) KELSDK_FAIL(0x220003, function, "media is not exist");
  // Set before the mount information is read, so a failure from here on already finds these end
  // actions noted. unmountAndReopen clears both flags again after its own unmount.
  drive.released = true;
  drive.locked = true;
  if (drive.getMountInformation(info) != 0) failMountInformation(function, "getMountInformation error");
  KELSDK_LOG(kLogTrace, "getMountInformation " MOUNT_FORMAT, MOUNT_VALUES(info));
  return drive;
}

void PxoUtilityImpl::control(std::uint32_t code, void* record, std::uint32_t failure, const char* name,
                             const char* function) {
  // Any non-zero answer is a failure. The caller supplies the code for it, and the control's own
  // number survives only in the text.
  const int r = callControl(code, record);
  if (r != 0) KELSDK_FAIL(failure, function, "IoControl(%s) error=%d", name, r);
}

void PxoUtilityImpl::enterPrivileged(const char* function) {
  // Registering comes before entering. The two flags are set after both succeeded, so a failed
  // entry does not set them.
  control(kFsctlRegisterPrivileged, nullptr, 0x120500, "MDCFSCTL_REGISTER_PRIVILEGED_PROCESS", function);
  control(kFsctlEnterPrivileged, nullptr, 0x120100, "MDCFSCTL_ENTER_PRIVILEGED_MODE", function);
  m_drive->privileged = true;
  m_drive->dismountAtEnd = true;
}

void PxoUtilityImpl::exitPrivileged(const char* function) {
  if (m_drive->doExitPrivilegedMode() != 0) KELSDK_FAIL(0x120200, function, "doExitPrivilegedMode error");
}

void PxoUtilityImpl::trackInformation(TrackInformation& track, const char* text, const char* function) {
  // Read into a local first, so that the caller's track keeps its old values if the control fails.
  // The text parameter tells the first reading from the one after createNewTrack.
  TrackInformation answer{};
  const int r = callControl(kFsctlTrackInformation, &answer);
  if (r != 0) {
    KELSDK_LOG(kLogError, "IoControl(MDCFSCTL_GET_VOLUME_TRACK_INFORMATION) error=%d", r);
    KELSDK_FAIL(0x120900, function, "%s", text);
  }
  track = answer;
}

void PxoUtilityImpl::markDirty(std::uint8_t kind, std::uint8_t volumeType, const char* function) {
  // The volume type matters for the backtrack, whose caller passes the present one; the other
  // kinds are sent with 0. The failures below share one code and differ just in their text.
  MarkDirtyRecord record{kind, volumeType, {0, 0}};
  const int r = callControl(kFsctlMarkVolumeDirty, &record);
  if (r == 0) return;
  KELSDK_LOG(kLogError, "IoControl(MDCFSCTL_MARK_VOLUME_DIRTY) error=%d", r);
  if (kind == kDirtyBacktrack)
    KELSDK_FAIL(0x120600, function, "markVolumeDirty(BACKTRACK_TO_INITIAL, 0x%02X) error", volumeType);
  if (kind == kDirtyFull) KELSDK_FAIL(0x120600, function, "doMarkVolumeDirty(FULL) error");
  KELSDK_FAIL(0x120600, function, "markVolumeDirty(INITIALIZE) error");
}

// Unmounts, forgets the end actions of the bracket (the privileged flag
// stays: the end sends one more exit), and opens the handle again.
void PxoUtilityImpl::unmountAndReopen(Progress& progress, std::uint8_t from, const char* function) {
  if (m_drive->dismountVolume() != 0) KELSDK_FAIL(0x130300, function, "dismountVolume error");
  // Cleared once the unmount has succeeded; if it fails, the flags stay set for the end actions.
  m_drive->dismountAtEnd = false;
  m_drive->released = false;
  m_drive->locked = false;
  // The range starts where the caller's last step ended, 80 after all delete and 90 after
  // finalize, so the shown progress does not jump back.
  progress.start(from, 98);
  m_drive->reopen();
  progress.set(98);
}

// --- all delete ------------------------------------------------------------

// Polls the backtrack record every 100 ms until it reports finished or
// failed. A record that stays the same for kBacktrackLimitMs (a backtrack
// the engine refused before it began leaves status 0 or 1 for good) fails.
void PxoUtilityImpl::pollBacktrack(Progress& progress) {
  platform::Clock& clock = platform::clock();
  std::uint64_t since = clock.now_ms();
  BacktrackInformation last{0xFF, 0xFF, 0, 0, 0};
  for (;;) {
    BacktrackInformation info{};
    std::uint32_t returned = 0;
    // A short answer counts as a failure too, since the fields behind it would still hold the
    // zeros set above.
    if (!m_drive->volumeControl(kCtlBacktrackInformation, &info, sizeof info, &returned) || returned < sizeof info)
      KELSDK_FAIL(0x121100, kAllDelete, "getVolumeBacktrackInformation error");
    KELSDK_LOG(kLogTrace, "BACKTRACK_INFORMATION Status=%u Progress=%u Current=%hu Start=%hu End=%hu", info.status,
               info.progress, info.current, info.start, info.end);
    if (info.status == 2) return;
    if (info.status == 3) KELSDK_FAIL(0x220006, kAllDelete, "BACKTRACK_INFORMATION Status=UTIL_RESULT_BACKTRACK_STATUS_FAIL");
    // Maps the engine's 0 to 100 onto 40 to 80: 50 gives 60, and 33 gives 40 + 1320 / 100 = 53.
    // Reports above 100 are capped, so the value stays at or below 80, where unmountAndReopen
    // begins.
    progress.set(static_cast<std::uint8_t>(40 + std::min<unsigned>(info.progress, 100) * 40 / 100));
    // The whole record is compared, so a change in any field restarts the time limit. The limit is
    // on standstill and not on the total duration.
    if (std::memcmp(&info, &last, sizeof info) != 0) {
      last = info;
      since = clock.now_ms();
    } else if (clock.now_ms() - since >= kBacktrackLimitMs) {
      KELSDK_FAIL(0x220006, kAllDelete, "BACKTRACK_INFORMATION Status=%u unchanged for %llu ms", info.status,
           static_cast<unsigned long long>(kBacktrackLimitMs));
    }
    clock.sleep_ms(kBacktrackPollMs);
  }
}

// The erased volume's root as the disc holds it: nothing, or only the
// metadata folder. The engine holds no volume after the unmount, so the
// disc is read here. A backtrack leaves the descriptors erased until the
// next mount formats the disc: nothing remains then either.
void PxoUtilityImpl::checkRootEmpty(std::uint8_t mediumType, bool backtrack) {
  std::uint8_t slot = 0;
  bool loaded = false;
  if (const std::uint32_t r = m_drive->currentSlot(slot, loaded)) KELSDK_FAIL(r, kAllDelete, "getMechanismStatus error");
  if (!loaded) KELSDK_FAIL(0x220003, kAllDelete, "media is not exist");
  std::vector<RootEntry> left;
  bool metadataFolder = false;
  const std::uint32_t r = readRootDirectory(*m_drive, slot, inSetW(mediumType), [&](const RootEntry& e) {
    // One metadata folder is let through; a second match would count as an entry left over. The
    // lambda's answer tells the reader to go on, so reading can stop at the first foreign entry,
    // which is enough for the error below.
    if (!metadataFolder && isMetadataFolder(e)) metadataFolder = true;
    else left.push_back(e);
    return left.empty();
  });
  if (r == kErrRootErased && backtrack) {
    KELSDK_LOG(kLogTrace, "descriptors erased for the reformat: root directory empty");
    return;
  }
  if (r != 0) KELSDK_FAIL(r, kAllDelete, "root directory read error");
  if (left.empty()) return;
  KELSDK_LOG(kLogError, "root entry left: %s", narrow(left.front().name).c_str());
  KELSDK_FAIL(0x1000003, kAllDelete, "root directory not empty after allDelete");
}

// The volume after all delete: a supported type, valid state 1, mounted
// read-write, and an empty root.
void PxoUtilityImpl::checkAfterAllDelete(bool backtrack) {
  // Read anew, because the information doAllDelete took at its start describes the volume before
  // the erase.
  MDCFS_MOUNT_INFORMATION info{};
  if (m_drive->getMountInformation(info) != 0) failMountInformation(kAllDelete, "getMountInformation 2nd error");
  if (!inSetA(info.MediumType)) KELSDK_FAIL(0x1000002, kAllDelete, "unsupported disc 0x%08X", info.MediumType);
  if (!valid(info) || stateOf(info) != 1 || info.MountStatus != 0 || info.AccessMode != 0)
    KELSDK_FAIL(0x1000002, kAllDelete, "illegal mount status after all delete " MOUNT_FORMAT, MOUNT_VALUES(info));
  checkRootEmpty(info.MediumType, backtrack);
}

// Runs in a fixed order: check the medium, mark the volume in privileged mode, leave that mode,
// wait for a backtrack if one was asked for, unmount, reopen, and check the result. Nothing is
// marked before the mount conditions have passed.
std::uint32_t PxoUtilityImpl::doAllDelete(bool backtrack, kelutil::FormatCallback* callback) {
  Progress progress(m_callback, kProgressAllDelete);
  if (!backtrack) {
    KELSDK_LOG(kLogTrace, "Format progress=%u%%", 0u);
    progress.set(0);
  }
  MDCFS_MOUNT_INFORMATION info{};
  mediumChecks(info, kAllDelete);
  const std::uint8_t type = info.MediumType;
  // Write-once media must be in valid state 1 with no protect reason but 0x80000. Rewritable ones
  // may also carry 0x800, and their state is not tested here. So flags of 0x800 refuse a
  // write-once disc, but let a rewritable one go on to the next test.
  const bool refused = inSetW(type) ? (info.WriteProtectReasonFlags & ~0x80000u) != 0 || stateOf(info) != 1 || !valid(info)
                                    : !inSetR(type) || (info.WriteProtectReasonFlags & ~0x80800u) != 0;
  if (refused) KELSDK_FAIL(0x1000001, kAllDelete, "mount status cannot all delete " MOUNT_FORMAT, MOUNT_VALUES(info));
  // Holds for a rewritable disc that has flag 0x800, lacks the valid mark or is not in state 1.
  // Such a disc is accepted only with a backtrack.
  const bool wornOut = inSetR(type) && !((info.WriteProtectReasonFlags & 0x800) == 0 && valid(info) && stateOf(info) == 1);
  if (!backtrack) {
    if (wornOut)
      KELSDK_FAIL(0x1000001, kAllDelete, "WORN_OUT_MEDIA but backtrack is not specified. WriteProtectReasonFlags=0x%08X",
           info.WriteProtectReasonFlags);
    progress.start(25, 40);
  }
  enterPrivileged(kAllDelete);
  bool cancelled = false;
  if (!backtrack) {
    markDirty(kDirtyInitialize, 0, kAllDelete);
    progress.set(40);
  } else {
    if (callback) {
      TrackInformation track{};
      trackInformation(track, "getVolumeTrackInformation error", kAllDelete);
      // The callback gets the low byte of the slot plus one, so slot 4 is reported as 5. Its false
      // cancels before the dirty mark is sent, while the volume is still unchanged.
      cancelled = !callback->progress((track.slot & 0xFF) + 1);
    }
    if (!cancelled) {
      progress.start(0, 40);
      // The engine goes back to slot 0 and gives the volume the type the
      // record carries: the type it has.
      markDirty(kDirtyBacktrack, static_cast<std::uint8_t>(info.VolumeTypeAndInformationVersion >> 4), kAllDelete);
      progress.set(40);
    }
  }
  // Reached on the cancelled way too, so privileged mode is left before the early return.
  exitPrivileged(kAllDelete);
  if (cancelled) {
    KELSDK_LOG(kLogTrace, "backtrack cancelled by the callback");
    return 0;  // the end actions unmount the volume
  }
  // Has to come before the unmount, since the record is asked from the engine's volume.
  if (backtrack) pollBacktrack(progress);
  unmountAndReopen(progress, 80, kAllDelete);
  checkAfterAllDelete(backtrack);
  progress.set(99);
  progress.set(100);
  return 0;
}

// --- finalize ---------------------------------------------------------------

// Write resources of the current slot (loaded for the reading) enough to
// finalize it in place.
bool PxoUtilityImpl::resourcesLast(const TrackInformation& track) {
  const std::uint8_t slot = static_cast<std::uint8_t>(track.slot);
  std::uint8_t slots = 0;
  // The resource counts read below are those of the loaded slot, so the load has to come first.
  if (const std::uint32_t r = m_drive->loadSlotAndCheck(slot, slots))
    KELSDK_FAIL(r, kFinalize, "loadSlotAndCheck slotNo=%u error", slot);
  std::uint32_t mapEntries = 0, updates = 0, opc = 0;
  if (const std::uint32_t r = m_drive->getPowInformation(mapEntries, updates)) KELSDK_FAIL(r, kFinalize, "getPowInformation error");
  if (const std::uint32_t r = m_drive->getOpcResourceCount(opc)) KELSDK_FAIL(r, kFinalize, "getOpcResourceCount error");
  KELSDK_LOG(kLogTrace,
             "Write Resource TrackId=%u OpcResourceCount=%u RemainingPowReallocationMapEntries=%u "
             "NumberOfRemainingPowUpdates=%u",
             track.slot, opc, mapEntries, updates);
  // All three limits must be met: 257 map entries, 101 updates and 5 calibrations pass, while 256
  // map entries fail whatever the others are.
  return mapEntries >= 257 && updates >= 101 && opc >= 5;
}

// Before the descriptor work: a slot with room and resources is marked FULL;
// otherwise, unless it is the volume's last slot, a new track is made.
void PxoUtilityImpl::prepareLastSlot(TrackInformation& track, std::uint8_t mediumType) {
  // The order of the two tests matters: resourcesLast loads the slot, which is spared when the
  // room is too small anyway.
  if (FormatData::isEnoughToFinalize(remainingBlocks(track), mediumType) && resourcesLast(track)) {
    enterPrivileged(kFinalize);
    markDirty(kDirtyFull, 0, kFinalize);
    exitPrivileged(kFinalize);
    return;
  }
  // Slots count from 0, so with three tracks slot 2 is the last one and there is nowhere to make a
  // new track.
  if (track.trackCount == track.slot + 1) return;
  enterPrivileged(kFinalize);
  if (const std::uint32_t r = m_drive->createNewTrack()) KELSDK_FAIL(r, kFinalize, "createNewTrack error");
  // Refreshes the caller's track, since doFinalize hands its slot number to execFinalize
  // afterwards.
  trackInformation(track, "getVolumeTrackInformation error after createNewTrack", kFinalize);
  exitPrivileged(kFinalize);
}

void PxoUtilityImpl::checkAfterFinalize() {
  MDCFS_MOUNT_INFORMATION info{};
  if (m_drive->getMountInformation(info) != 0) failMountInformation(kFinalize, "getMountInformation 2nd error");
  if (!inSetW(info.MediumType)) KELSDK_FAIL(0x3000002, kFinalize, "unsupported disc 0x%08X", info.MediumType);
  // Success is valid state 3, mounted, with protect flag 0x1000 present and access mode 0. The
  // same flag would have been refused at the start of doFinalize.
  if (!valid(info) || stateOf(info) != 3 || info.MountStatus != 0 || !(info.WriteProtectReasonFlags & 0x1000) ||
      info.AccessMode != 0)
    KELSDK_FAIL(0x3000002, kFinalize, "illegal mount status after finalized. " MOUNT_FORMAT, MOUNT_VALUES(info));
}

std::uint32_t PxoUtilityImpl::doFinalize() {
  Progress progress(m_callback, kProgressFinalize);
  KELSDK_LOG(kLogTrace, "Finalize progress=%u%%", 0u);
  progress.set(0);
  MDCFS_MOUNT_INFORMATION info{};
  DriveCtrl& drive = mediumChecks(info, kFinalize);
  const std::uint8_t state = stateOf(info);
  // States 1 to 3 are taken, so that an interrupted finalisation can be run again. Access mode 1
  // is accepted here, though the check at the end demands 0.
  if (info.MountStatus != 0 || (info.WriteProtectReasonFlags & ~0x80800u) != 0 || info.AccessMode > 1 ||
      !inSetW(info.MediumType) || !valid(info) || state < 1 || state > 3)
    KELSDK_FAIL(0x3000001, kFinalize, "mount status cannot finalize " MOUNT_FORMAT, MOUNT_VALUES(info));
  progress.start(10, 30);
  TrackInformation track{};
  trackInformation(track, "getVolumeTrackInformation error", kFinalize);
  // A finalisation that was interrupted (state 2, or 3 on a disc whose
  // session was not closed yet) already prepared its last slot; the volume
  // it left mounts read-only, so no mark could be written now.
  if (state == 1) prepareLastSlot(track, info.MediumType);
  progress.set(30);
  // A bracket of its own: prepareLastSlot enters and leaves privileged mode by itself, and for
  // states 2 and 3 it did not run at all.
  enterPrivileged(kFinalize);
  try {
    execFinalize(drive, progress, static_cast<std::uint8_t>(track.slot));
  } catch (const PxoUtilityLibException&) {
    KELSDK_LOG(kLogError, "execFinalize error");
    // Logged and passed on unchanged. The exit below is then skipped, and the drive's privileged
    // flag stays set for the end actions.
    throw;
  }
  exitPrivileged(kFinalize);
  unmountAndReopen(progress, 90, kFinalize);
  // The host is asked to mount the volume again, because the check that follows judges the mounted
  // state. A missing callback counts with the number kNoCallbackResult.
  const KelSdkMountCallback mount = hostCallbacks().mount;
  if (const int r = mount ? mount() : kNoCallbackResult) KELSDK_FAIL(0x130300, kFinalize, "mountVolume error=%d", r);
  progress.set(98);
  checkAfterFinalize();
  progress.set(99);
  progress.set(100);
  return 0;
}

// --- user settings ------------------------------------------------------------

void PxoUtilityImpl::getUserSetting(UserSetting& setting) {
  // Starts from the defaults, so a value that is missing or not accepted below leaves its default
  // in place.
  setting = UserSetting{};
  DWORD values[4] = {};
  // The entries point into values, and the found marks are read back by position, so the order
  // here, the array and the indexes below have to stay in step.
  std::vector<RegistryValue> request = {
      {"RecInhibit", REG_DWORD, &values[0], sizeof(DWORD)},
      {"VerifyOnWrite", REG_DWORD, &values[1], sizeof(DWORD)},
      {"DefaultVolType", REG_DWORD, &values[2], sizeof(DWORD)},
      {"DfltFsFlshPlcy", REG_DWORD, &values[3], sizeof(DWORD)},
  };
  if (!getRegistory(request))
    KELSDK_FAIL(0xA000002, "PxoUtilityLib::PxoUtilityImpl::getUserSetting", "getRegistory error");
  // The two switches take 0 or 1 and ignore anything else: a stored 2 keeps the default. The flush
  // policy is treated differently, as 2 and above become 1, and the volume type keeps just its low
  // byte, so 0x101 gives 1.
  if (request[0].found && values[0] <= 1) setting.RecInhibit = values[0] == 1;
  if (request[1].found && values[1] <= 1) setting.VerifyOnWrite = values[1] == 1;
  if (request[2].found) setting.DefaultVolType = static_cast<std::uint8_t>(values[2]);
  if (request[3].found) setting.DfltFsFlshPlcy = values[3] >= 2 ? 1 : values[3];
}

void PxoUtilityImpl::setUserSetting(const UserSetting& setting) {
  // Switches are stored as 1 or 0, the form getUserSetting accepts. The flush policy is written as
  // given and limited only on reading, so a 2 stored here comes back as 1.
  DWORD values[4] = {setting.RecInhibit ? 1u : 0u, setting.VerifyOnWrite ? 1u : 0u, setting.DefaultVolType,
                     setting.DfltFsFlshPlcy};
  std::vector<RegistryValue> request = {
      {"RecInhibit", REG_DWORD, &values[0], sizeof(DWORD)},
      {"VerifyOnWrite", REG_DWORD, &values[1], sizeof(DWORD)},
      {"DefaultVolType", REG_DWORD, &values[2], sizeof(DWORD)},
      {"DfltFsFlshPlcy", REG_DWORD, &values[3], sizeof(DWORD)},
  };
  if (!setRegistory(kSettingsKey, request))
    KELSDK_FAIL(0xA000001, "PxoUtilityLib::PxoUtilityImpl::setUserSetting", "setRegistory error");
}

}  // namespace PxoUtilityLib
