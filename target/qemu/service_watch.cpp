/*
 * Replaces four boot-services slots with wrappers that count and record what a driver asks, then
 * forward each call to the saved firmware function and return its status unchanged. The
 * constructor saves the firmware's pointers into the one file-level state, swaps in the wrappers
 * at TPL_HIGH_LEVEL and recomputes the table checksum. The destructor writes the saved pointers
 * back the same way. The wrappers reach the log, the observer and the saved pointers only through
 * that shared state, so only one ServiceWatch may live at a time: a second would save the wrappers
 * as the firmware's functions.
 */
#include "target/qemu/service_watch.h"
#include "target/qemu/same_guid.h"

#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/acpi_support.h"

namespace {

// The boot services call back into plain functions, so the watch keeps its state here; there is
// one watch at a time.
struct WatchState {
  EFI_BOOT_SERVICES *BootServices = nullptr;
  UINTN ImageLow = 0;
  UINTN ImageHigh = 0;
  EFI_CREATE_EVENT_EX CreateEventEx = nullptr;
  EFI_CLOSE_EVENT CloseEvent = nullptr;
  EFI_LOCATE_PROTOCOL LocateProtocol = nullptr;
  EFI_FREE_POOL FreePool = nullptr;
  FREE_POOL_OBSERVER FreeObserver = nullptr;
  VOID *FreeObserverContext = nullptr;
  ServiceLog Log;
};
WatchState mWatch;

EFI_STATUS EFIAPI WatchedCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext,
                                       CONST EFI_GUID *EventGroup, EFI_EVENT *Event) {
  // The real call runs first so that *Event is filled in before it is recorded; a failed creation
  // logs nothing.
  CONST EFI_STATUS Status =
      mWatch.CreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  CONST UINTN Notify = reinterpret_cast<UINTN>(NotifyFunction);
  // Only events whose notify function lies in [ImageLow, ImageHigh) count: base 0x100000 with size
  // 0x20000 admits 0x11FFFF but not 0x120000. A later matching creation overwrites the saved
  // event, type and TPL, so they describe the last one.
  if (Status == EFI_SUCCESS && Event != nullptr && Notify >= mWatch.ImageLow &&
      Notify < mWatch.ImageHigh && SameGuid(EventGroup, gEfiEventReadyToBootGuid)) {
    ++mWatch.Log.ReadyToBootEventsCreated;
    mWatch.Log.ReadyToBootEvent = *Event;
    mWatch.Log.ReadyToBootEventType = Type;
    mWatch.Log.ReadyToBootEventTpl = NotifyTpl;
  }
  return Status;
}

EFI_STATUS EFIAPI WatchedCloseEvent(EFI_EVENT Event) {
  // Only the last recorded ready-to-boot event is matched; a null handle never counts, even while
  // no event has been recorded and ReadyToBootEvent is itself null.
  if (Event != nullptr && Event == mWatch.Log.ReadyToBootEvent) {
    ++mWatch.Log.ReadyToBootEventClosed;
  }
  return mWatch.CloseEvent(Event);
}

EFI_STATUS EFIAPI WatchedLocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration,
                                        VOID **Interface) {
  // SameGuid returns FALSE for a null Protocol, so such a lookup is forwarded without being
  // counted.
  if (SameGuid(Protocol, gEfiAcpiSupportProtocolGuid)) {
    ++mWatch.Log.AcpiSupportLookups;
  }
  return mWatch.LocateProtocol(Protocol, Registration, Interface);
}

EFI_STATUS EFIAPI WatchedFreePool(VOID *Buffer) {
  // Counted before forwarding, so frees the firmware then rejects are included.
  ++mWatch.Log.FreePoolCalls;
  if (mWatch.FreeObserver != nullptr) {
    mWatch.FreeObserver(mWatch.FreeObserverContext, Buffer);
  }
  return mWatch.FreePool(Buffer);
}

// The table carries a checksum over its header size; keep it true after every change.
VOID Reseal(EFI_BOOT_SERVICES *BootServices) {
  UINT32 Crc = 0;
  // The CRC field lies inside the header span being summed, so it must be zero while the checksum
  // is computed.
  BootServices->Hdr.CRC32 = 0;
  BootServices->CalculateCrc32(BootServices, BootServices->Hdr.HeaderSize, &Crc);
  BootServices->Hdr.CRC32 = Crc;
}

} // namespace

ServiceWatch::ServiceWatch(EFI_BOOT_SERVICES *BootServices, UINTN ImageBase, UINTN ImageSize) {
  // Resetting drops the previous watch's log and any observer it had.
  mWatch = WatchState{};
  mWatch.BootServices = BootServices;
  mWatch.ImageLow = ImageBase;
  mWatch.ImageHigh = ImageBase + ImageSize;
  mWatch.CreateEventEx = BootServices->CreateEventEx;
  mWatch.CloseEvent = BootServices->CloseEvent;
  mWatch.LocateProtocol = BootServices->LocateProtocol;
  mWatch.FreePool = BootServices->FreePool;

  // At TPL_HIGH_LEVEL no notification can run between the slot writes and the reseal, while the
  // table is half changed and its checksum stale.
  CONST EFI_TPL Old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  BootServices->CreateEventEx = WatchedCreateEventEx;
  BootServices->CloseEvent = WatchedCloseEvent;
  BootServices->LocateProtocol = WatchedLocateProtocol;
  BootServices->FreePool = WatchedFreePool;
  Reseal(BootServices);
  BootServices->RestoreTPL(Old);
}

ServiceWatch::~ServiceWatch() {
  EFI_BOOT_SERVICES *BootServices = mWatch.BootServices;
  CONST EFI_TPL Old = BootServices->RaiseTPL(TPL_HIGH_LEVEL);
  // Writes back the pointers saved by the constructor, not whatever the slots hold now.
  BootServices->CreateEventEx = mWatch.CreateEventEx;
  BootServices->CloseEvent = mWatch.CloseEvent;
  BootServices->LocateProtocol = mWatch.LocateProtocol;
  BootServices->FreePool = mWatch.FreePool;
  Reseal(BootServices);
  BootServices->RestoreTPL(Old);
}

const ServiceLog &ServiceWatch::Log() const {
  return mWatch.Log;
}

VOID ServiceWatch::ObserveFreePool(FREE_POOL_OBSERVER Observer, VOID *Context) {
  mWatch.FreeObserver = Observer;
  mWatch.FreeObserverContext = Context;
}
