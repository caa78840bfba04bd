// Watches what a driver under test asks of the boot services: the ready-to-boot event it creates,
// whether that event is closed, lookups of the ACPI support protocol, and pool frees (which an
// observer may follow). The watch replaces four slots of the boot services table for as long as it
// lives and puts the firmware's own back afterwards; the calls themselves always reach the firmware
// unchanged.
//
// A driver's notification may end in a tail call, so return addresses cannot tell who called.
// The watch recognises the driver's event instead by its notify function, which lies in the
// driver's image.
#pragma once

#include "firmware/uefi/system_table.h"

struct ServiceLog {
  UINTN ReadyToBootEventsCreated = 0; // by the watched image
  EFI_EVENT ReadyToBootEvent = nullptr;
  UINT32 ReadyToBootEventType = 0;
  EFI_TPL ReadyToBootEventTpl = 0;
  UINTN ReadyToBootEventClosed = 0; // CloseEvent calls on that event
  UINTN AcpiSupportLookups = 0;     // LocateProtocol of the ACPI support protocol, by anyone
  UINTN FreePoolCalls = 0;          // by anyone
};

// Told of every FreePool while the watch lives, before the firmware frees the buffer.
typedef VOID (*FREE_POOL_OBSERVER)(VOID *Context, VOID *Buffer);

class ServiceWatch {
public:
  // Watches the image loaded at [ImageBase, ImageBase + ImageSize).
  ServiceWatch(EFI_BOOT_SERVICES *BootServices, UINTN ImageBase, UINTN ImageSize);
  ~ServiceWatch();
  ServiceWatch(const ServiceWatch &) = delete;
  ServiceWatch &operator=(const ServiceWatch &) = delete;

  const ServiceLog &Log() const;
  // One observer at a time; a null Observer stops the reports.
  VOID ObserveFreePool(FREE_POOL_OBSERVER Observer, VOID *Context);
};
