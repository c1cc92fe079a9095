// The simulated kernel the filter runs on: pool, events, request
// completion through the stack, memory descriptor lists, device stacks and
// the registry calls.
#include "support/settles.h"
#include "support/threads.h"
#include "kmode/disk.h"
#include "kmode/kernel.h"

#include "volfilter/registry_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kmode;

// Every test is also a leak check: SetUp records how many pool blocks are outstanding and TearDown
// expects the same number, so a test has to free what it allocates, even after a deliberate
// misuse. Faults are only reset here, not checked, so a test that cares about them must compare
// sim::faults() itself.
class KmodeKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    base_pool_ = sim::pool_outstanding();
    sim::reset_faults();
    sim::pool_clear_failures();
  }
  void TearDown() override {
    // An injected failure that a test armed but did not use up must not reach the next test.
    sim::pool_clear_failures();
    sim::reset_faults();
    EXPECT_EQ(sim::pool_outstanding(), base_pool_);
  }
  SIZE_T base_pool_ = 0;
};

constexpr ULONG kTagA = pool_tag("TstA");
constexpr ULONG kTagB = pool_tag("TstB");

TEST_F(KmodeKernel, PoolTagsCountsAndInjectedFailures) {
  // The first character sits in the lowest byte: 'T' is 0x54, 's' 0x73, 't' 0x74 and 'A' 0x41,
  // which reads as 0x41747354 on a little-endian machine.
  EXPECT_EQ(kTagA, 0x41747354u);  // "TstA" in memory order
  void* a = ExAllocatePoolWithTag(NonPagedPool, 10, kTagA);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 64, 0u);
  EXPECT_EQ(sim::pool_outstanding(kTagA), 1u);
  // The second and third allocations with tag A fail; tag B is untouched.
  sim::pool_fail(kTagA, 1, 2);
  // The count starts at the pool_fail call, so the block in a does not use up the one request let
  // through; this one does. The tag B request between the two failures does not count either.
  void* b = ExAllocatePoolWithTag(PagedPool, 10, kTagA);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 10, kTagA), nullptr);
  void* other = ExAllocatePoolWithTag(PagedPool, 10, kTagB);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 10, kTagA), nullptr);
  void* c = ExAllocatePoolWithTag(PagedPool, 10, kTagA);
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(sim::pool_outstanding(kTagA), 3u);
  ExFreePoolWithTag(a, kTagA);
  // A tag of 0 and the untagged ExFreePool both release a tag A block without a fault; only a
  // nonzero tag that differs is a mismatch.
  ExFreePoolWithTag(b, 0);
  ExFreePool(c);
  ExFreePoolWithTag(other, kTagB);
  EXPECT_EQ(sim::pool_outstanding(kTagA), 0u);
  EXPECT_EQ(sim::faults(), 0u);
}

TEST_F(KmodeKernel, PoolMisuseIsAFault) {
  void* a = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
  ExFreePoolWithTag(a, kTagB);  // wrong tag: not freed
  EXPECT_EQ(sim::faults(), 1u);
  EXPECT_EQ(sim::pool_outstanding(kTagA), 1u);
  // The mismatched free left the block allocated, so it has to be freed again with its own tag or
  // TearDown would see a leak.
  ExFreePoolWithTag(a, kTagA);
  ExFreePoolWithTag(a, kTagA);  // twice
  EXPECT_EQ(sim::faults(), 2u);
}

TEST_F(KmodeKernel, EventsOfBothKinds) {
  KEVENT n;
  KeInitializeEvent(&n, NotificationEvent, 0);
  LARGE_INTEGER zero{};
  // A zero timeout polls the event and returns at once, while a null timeout pointer, as used
  // below, waits without limit.
  EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT);
  // KeSetEvent returns the previous state, 0 here because the event was not yet set.
  EXPECT_EQ(KeSetEvent(&n, 0, 0), 0);
  EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
  // A second wait still succeeds because a notification event stays set until KeClearEvent; the
  // synchronization event below is reset by the first wait it satisfies.
  EXPECT_EQ(KeWaitForSingleObject(&n, Executive, KernelMode, 0, &zero), STATUS_SUCCESS);
  KeClearEvent(&n);
  EXPECT_EQ(KeReadStateEvent(&n), 0);

  KEVENT s;
  KeInitializeEvent(&s, SynchronizationEvent, 1);
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, 0, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(KeReadStateEvent(&s), 0);  // taken by the wait
  EXPECT_EQ(KeWaitForSingleObject(&s, Executive, KernelMode, 0, &zero), STATUS_TIMEOUT);

  // A waiter in another thread wakes when the event is set.
  kel_test::Thread waiter([&] { KeWaitForSingleObject(&n, Executive, KernelMode, 0, nullptr); });
  // The set may come before or after the other thread starts to wait. Both orders end, because n
  // was cleared above and, once set, stays set.
  KeSetEvent(&n, 0, 0);
  waiter.join();
}

// The removal waits until every holder has released the lock; once it has
// begun, nobody acquires it any more.
TEST_F(KmodeKernel, RemoveLock) {
  IO_REMOVE_LOCK lock;
  IoInitializeRemoveLock(&lock, 0, 0, 0);
  int tag = 0;
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_SUCCESS);  // the removal's
  ASSERT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_SUCCESS);  // a request's
  std::atomic<bool> removed{false};
  kel_test::Thread removal([&] {
    // Gives back the removal's own acquisition and then blocks on the one that is left, the
    // request's.
    IoReleaseRemoveLockAndWait(&lock, &tag);
    removed = true;
  });
  // The main thread must see the removal blocked before it goes on; otherwise the acquire below
  // could run before the removal has begun and succeed.
  ASSERT_TRUE(kel_test::settles([&] { return sim::blocked_waits() > 0; })) << "waited in vain for: sim::blocked_waits() > 0";  // it waits
  EXPECT_FALSE(removed.load());
  EXPECT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_DELETE_PENDING);
  // This pairs with the second successful acquire. The refused one took no hold, so it needs no
  // release.
  IoReleaseRemoveLock(&lock, &tag);  // the request ends
  removal.join();
  EXPECT_TRUE(removed.load());
  EXPECT_EQ(IoAcquireRemoveLock(&lock, &tag), STATUS_DELETE_PENDING);
  EXPECT_EQ(sim::faults(), 0u);
  IoReleaseRemoveLock(&lock, &tag);  // never acquired
  EXPECT_EQ(sim::faults(), 1u);
}

TEST_F(KmodeKernel, ProcessIdentityOfTheCallingThread) {
  EXPECT_EQ(PsGetCurrentProcessId(), 4u);
  {
    sim::ScopedProcess as(1234);
    EXPECT_EQ(PsGetCurrentProcessId(), 1234u);
    EXPECT_EQ(PsGetCurrentThread()->ProcessId, 1234u);
    // The identity belongs to the thread that opened the scope: a thread started inside it still
    // reports the default id 4.
    kel_test::Thread other([] { EXPECT_EQ(PsGetCurrentProcessId(), 4u); });
    other.join();
  }
  EXPECT_EQ(PsGetCurrentProcessId(), 4u);
}

// A two-device stack: an upper test driver over a lower one whose answers
// and timing each test sets.
struct Stack {
  // The dispatch and completion routines are plain function pointers without access to a Stack
  // object, so their settings and trace are static. The constructor resets them, so only one Stack
  // should be alive at a time.
  static inline std::vector<std::string> trace;
  static inline bool lower_pends = false;
  static inline IRP* pending = nullptr;
  static inline NTSTATUS lower_status = STATUS_SUCCESS;
  static inline NTSTATUS routine_answer = STATUS_SUCCESS;

  static NTSTATUS LowerDispatch(DEVICE_OBJECT*, IRP* irp) {
    trace.push_back("lower");
    if (lower_pends) {
      // The pending mark goes on before STATUS_PENDING is returned; the two must agree. The
      // request is kept in pending so that the test can complete it later.
      IoMarkIrpPending(irp);
      pending = irp;
      return STATUS_PENDING;
    }
    irp->IoStatus.Status = lower_status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the saved value rather than reading irp again, since a driver no longer owns a
    // request once it has completed it.
    return lower_status;
  }
  static NTSTATUS Routine(DEVICE_OBJECT* device, IRP* irp, PVOID context) {
    // Records success and the pending flag as digits: "routine:1:0" is a successful request that
    // was completed without pending.
    trace.push_back("routine:" + std::to_string(NT_SUCCESS(irp->IoStatus.Status)) + ":" +
                    std::to_string(irp->PendingReturned));
    EXPECT_EQ(device, static_cast<DEVICE_OBJECT*>(context));
    // A completion routine that lets completion go on has to carry the pending mark up to its own
    // stack location. With STATUS_MORE_PROCESSING_REQUIRED completion stops here, so nothing is
    // passed on.
    if (routine_answer != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned)
      IoMarkIrpPending(irp);
    return routine_answer;
  }
  static NTSTATUS UpperDispatch(DEVICE_OBJECT* device, IRP* irp) {
    trace.push_back("upper");
    // The copy must come before the routine is set: both write to the next stack location, and the
    // copy clears the control flags that say when the routine runs. The flags 1, 1, 0 ask for it
    // on success and on error but not on cancel.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, Routine, device, 1, 1, 0);
    return IoCallDriver(device->AttachedTo, irp);
  }

  DRIVER_OBJECT lower_driver{};
  DRIVER_OBJECT upper_driver{};
  DEVICE_OBJECT* lower = nullptr;
  DEVICE_OBJECT* upper = nullptr;

  Stack() {
    trace.clear();
    lower_pends = false;
    pending = nullptr;
    lower_status = STATUS_SUCCESS;
    routine_answer = STATUS_SUCCESS;
    sim::init_driver_object(&lower_driver);
    sim::init_driver_object(&upper_driver);
    lower_driver.MajorFunction[IRP_MJ_READ] = LowerDispatch;
    upper_driver.MajorFunction[IRP_MJ_READ] = UpperDispatch;
    EXPECT_EQ(IoCreateDevice(&lower_driver, 0, nullptr, FILE_DEVICE_DISK, 0, 0, &lower),
              STATUS_SUCCESS);
    // The 16 bytes of extension here and the 0 for the lower device let DeviceStack check both a
    // present and an absent DeviceExtension.
    EXPECT_EQ(IoCreateDevice(&upper_driver, 16, nullptr, FILE_DEVICE_DISK, 0, 0, &upper),
              STATUS_SUCCESS);
    // The call returns the device that was on top before, which is the one the new device now sits
    // on.
    EXPECT_EQ(IoAttachDeviceToDeviceStack(upper, lower), lower);
  }
  ~Stack() {
    // IoDetachDevice takes the device underneath and removes the one attached to it. It has to
    // come first, because deleting a device that is still attached counts as a fault.
    IoDetachDevice(lower);
    IoDeleteDevice(upper);
    IoDeleteDevice(lower);
  }

  // Sends a read to the top; returns what IoCallDriver returned.
  NTSTATUS read(IRP** out, KEVENT* done, IO_STATUS_BLOCK* iosb) {
    // One stack location per driver, so two here. The caller frees the request, and must keep done
    // and iosb alive until it has completed, because completion writes to both.
    IRP* irp = IoAllocateIrp(upper->StackSize, 0);
    KeInitializeEvent(done, NotificationEvent, 0);
    irp->UserEvent = done;
    irp->UserIosb = iosb;
    // The sender has no stack location of its own, so it fills in the next one, which becomes the
    // top driver's when IoCallDriver moves to it.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    *out = irp;
    return IoCallDriver(upper, irp);
  }
};

TEST_F(KmodeKernel, DeviceStack) {
  Stack s;
  EXPECT_EQ(s.lower->StackSize, 1);
  EXPECT_EQ(s.upper->StackSize, 2);
  EXPECT_EQ(s.lower->AttachedDevice, s.upper);
  EXPECT_NE(s.upper->DeviceExtension, nullptr);
  EXPECT_EQ(s.lower->DeviceExtension, nullptr);
  EXPECT_EQ(s.upper_driver.DeviceObject, s.upper);
  // A device attached to the stack lands on top.
  DEVICE_OBJECT* third = nullptr;
  ASSERT_EQ(IoCreateDevice(&s.upper_driver, 0, nullptr, FILE_DEVICE_DISK, 0, 0, &third),
            STATUS_SUCCESS);
  // Although s.lower is named, the new device goes above s.upper, the current top, and its stack
  // size becomes 2 + 1 = 3.
  EXPECT_EQ(IoAttachDeviceToDeviceStack(third, s.lower), s.upper);
  EXPECT_EQ(third->StackSize, 3);
  // Detaches third from s.upper so that it can be deleted without a fault; the Stack destructor
  // then takes down the other two.
  IoDetachDevice(s.upper);
  IoDeleteDevice(third);
  EXPECT_EQ(sim::faults(), 0u);
}

TEST_F(KmodeKernel, CompletionRunsUpwardsAndReachesTheTop) {
  Stack s;
  // The error round shows that the routine also runs for a failed request, with the trace ending
  // in "routine:0:0".
  for (NTSTATUS status : {STATUS_SUCCESS, STATUS_IO_DEVICE_ERROR}) {
    Stack::trace.clear();
    Stack::lower_status = status;
    IRP* irp = nullptr;
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(s.read(&irp, &done, &iosb), status);
    EXPECT_EQ(Stack::trace, (std::vector<std::string>{
                                "upper", "lower", "routine:" + std::to_string(NT_SUCCESS(status)) + ":0"}));
    EXPECT_TRUE(irp->Completed);
    EXPECT_EQ(iosb.Status, status);
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    IoFreeIrp(irp);
  }
  EXPECT_EQ(sim::faults(), 0u);
}

TEST_F(KmodeKernel, MoreProcessingStopsCompletion) {
  Stack s;
  Stack::routine_answer = STATUS_MORE_PROCESSING_REQUIRED;
  IRP* irp = nullptr;
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  s.read(&irp, &done, &iosb);
  EXPECT_FALSE(irp->Completed);
  EXPECT_EQ(KeReadStateEvent(&done), 0);
  // The upper driver owns the request again and completes it itself.
  EXPECT_EQ(irp->CurrentLocation, 2);
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  EXPECT_TRUE(irp->Completed);
  EXPECT_EQ(Stack::trace.size(), 3u);  // the routine is not run a second time
  IoFreeIrp(irp);
  EXPECT_EQ(sim::faults(), 0u);
}

TEST_F(KmodeKernel, PendingRequestCompletesLaterFromAnotherThread) {
  Stack s;
  Stack::lower_pends = true;
  IRP* irp = nullptr;
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  EXPECT_EQ(s.read(&irp, &done, &iosb), STATUS_PENDING);
  EXPECT_FALSE(irp->Completed);
  kel_test::Thread later([] {
    Stack::pending->IoStatus.Status = STATUS_SUCCESS;
    Stack::pending->IoStatus.Information = 7;
    IoCompleteRequest(Stack::pending, IO_NO_INCREMENT);
  });
  // The event is set from inside IoCompleteRequest, so the other thread may still be in that call
  // when the wait ends. Joining it before IoFreeIrp keeps the request alive until the call has
  // returned.
  KeWaitForSingleObject(&done, Executive, KernelMode, 0, nullptr);
  later.join();
  EXPECT_EQ(iosb.Information, 7u);
  EXPECT_EQ(Stack::trace.back(), "routine:1:1");  // the routine saw the pending mark
  IoFreeIrp(irp);
  EXPECT_EQ(sim::faults(), 0u);
}

TEST_F(KmodeKernel, RequestMisuseIsAFault) {
  Stack s;
  IRP* irp = nullptr;
  KEVENT done;
  IO_STATUS_BLOCK iosb{};
  s.read(&irp, &done, &iosb);
  IoCompleteRequest(irp, IO_NO_INCREMENT);  // already complete
  EXPECT_EQ(sim::faults(), 1u);
  IoFreeIrp(irp);
  // A driver that calls down without a stack location left.
  s.lower_driver.MajorFunction[IRP_MJ_WRITE] = [](DEVICE_OBJECT* device, IRP* irp) {
    // The request has one stack location and the first call used it, so this call fails with a
    // fault and does not complete the request; the driver still has to do that itself.
    const NTSTATUS status = IoCallDriver(device, irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  };
  IRP* small = IoAllocateIrp(1, 0);
  IoGetNextIrpStackLocation(small)->MajorFunction = IRP_MJ_WRITE;
  EXPECT_EQ(IoCallDriver(s.lower, small), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(sim::faults(), 2u);
  EXPECT_TRUE(small->Completed);
  IoFreeIrp(small);
  EXPECT_EQ(sim::faults(), 2u);
  EXPECT_EQ(IoAllocateIrp(0, 0), nullptr);
  sim::pool_fail(sim::kIrpTag);
  EXPECT_EQ(IoAllocateIrp(2, 0), nullptr);
}

TEST_F(KmodeKernel, MemoryDescriptorLists) {
  UCHAR buffer[64];
  IRP* irp = IoAllocateIrp(1, 0);
  MDL* mdl = IoAllocateMdl(buffer, sizeof(buffer), 0, 0, irp);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(irp->MdlAddress, mdl);
  EXPECT_EQ(MmGetMdlByteCount(mdl), 64u);
  // No system address is available until the pages are locked; after that, it is the buffer's own
  // address.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
  MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
  // Write access adds MDL_WRITE_OPERATION to the lock flag, and unlocking clears both; read access
  // sets the lock flag alone.
  EXPECT_EQ(mdl->MdlFlags, MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), buffer);
  MmUnlockPages(mdl);
  EXPECT_EQ(mdl->MdlFlags, 0);
  MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
  EXPECT_EQ(mdl->MdlFlags, MDL_PAGES_LOCKED);
  EXPECT_EQ(sim::faults(), 0u);
  IoFreeMdl(mdl);  // still locked
  EXPECT_EQ(sim::faults(), 1u);
  // The refused free left the list allocated and locked, so it is unlocked and freed properly
  // here.
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  IoFreeIrp(irp);
  sim::pool_fail(sim::kMdlTag);
  EXPECT_EQ(IoAllocateMdl(buffer, 8, 0, 0, nullptr), nullptr);
}

TEST_F(KmodeKernel, DeletingAnAttachedDeviceIsAFault) {
  DRIVER_OBJECT driver;
  sim::init_driver_object(&driver);
  DEVICE_OBJECT* lower = nullptr;
  DEVICE_OBJECT* upper = nullptr;
  ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_DISK, 0, 0, &lower), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_DISK, 0, 0, &upper), STATUS_SUCCESS);
  IoAttachDeviceToDeviceStack(upper, lower);
  IoDeleteDevice(upper);
  EXPECT_EQ(sim::faults(), 1u);
  // The fault does not stop the deletion: the upper device is unlinked from the lower one and also
  // leaves the driver's device list, which is empty once lower is deleted.
  EXPECT_EQ(lower->AttachedDevice, nullptr);
  IoDeleteDevice(lower);
  EXPECT_EQ(driver.DeviceObject, nullptr);
  sim::pool_fail(sim::kDeviceTag);
  DEVICE_OBJECT* none = nullptr;
  EXPECT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_DISK, 0, 0, &none),
            STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(none, nullptr);
}

TEST_F(KmodeKernel, CountedStrings) {
  ANSI_STRING a, b;
  RtlInitAnsiString(&a, "QuorVel");
  RtlInitAnsiString(&b, "QUORVEL");
  EXPECT_EQ(a.Length, 7);
  EXPECT_TRUE(RtlEqualString(&a, &b, 1));
  EXPECT_FALSE(RtlEqualString(&a, &b, 0));
  // Only Length decides how much is compared, so 7 against 6 characters is unequal even with case
  // ignored.
  b.Length = 6;
  EXPECT_FALSE(RtlEqualString(&a, &b, 1));
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, u"abc");
  // Lengths are in bytes: three UTF-16 units make 6, and MaximumLength adds 2 for the NUL.
  EXPECT_EQ(u.Length, 6);
  EXPECT_EQ(u.MaximumLength, 8);
}

class KmodeRegistry : public KmodeKernel {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so the private registry is
  // in place for the whole test.
  regfix::TempRegistry registry_;
};

TEST_F(KmodeRegistry, OpenQueryClose) {
  ASSERT_TRUE(regfix::write_value("System\\Services\\Drv", "List", regfix::kMultiSz,
                                  regfix::multi_sz({"ab"})));
  UNICODE_STRING path;
  // The kernel path \REGISTRY\Machine names the same tree as HKEY_LOCAL_MACHINE, under which
  // write_value stored the value.
  RtlInitUnicodeString(&path, u"\\REGISTRY\\Machine\\System\\Services\\Drv");
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                             nullptr);
  HANDLE key = nullptr;
  ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_SUCCESS);

  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"List");
  alignas(8) UCHAR buf[64];
  ULONG needed = 0;
  // 8 bytes of data: "ab", its NUL and the closing NUL.
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, 8, &needed),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 20u);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, 16, &needed),
            STATUS_BUFFER_OVERFLOW);
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buf);
  EXPECT_EQ(info->Type, REG_MULTI_SZ);
  EXPECT_EQ(info->DataLength, 8u);
  EXPECT_EQ(needed, 20u);
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, 20, &needed),
            STATUS_SUCCESS);
  EXPECT_EQ(std::vector<UCHAR>(info->Data, info->Data + 8),
            (std::vector<UCHAR>{'a', 0, 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValueFullInformation, buf, 64, &needed),
            STATUS_INVALID_PARAMETER);
  RtlInitUnicodeString(&name, u"Nope");
  EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buf, 64, &needed),
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);

  for (const char16_t* bad : {u"\\Registry\\Machine\\System\\Services\\Other",
                              u"\\Registry\\User\\System\\Services\\Drv",
                              u"\\Registry\\MachineX\\System"}) {
    // oa holds a pointer to path, so setting path again is enough to change the key it names. The
    // last name checks that "Machine" must match as a whole component, not as a prefix.
    RtlInitUnicodeString(&path, bad);
    EXPECT_EQ(ZwOpenKey(&key, KEY_READ, &oa), STATUS_OBJECT_NAME_NOT_FOUND);
  }
}

}  // namespace
