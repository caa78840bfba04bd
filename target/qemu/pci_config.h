// The harness's own view of PCI configuration space on q35: the 0xCF8/0xCFC mechanism (which
// works wherever the memory-mapped window lies), moving that window, and the ACPI I/O base.
#pragma once

#include "firmware/uefi/base.h"

UINT32 PciRead32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
VOID PciWrite32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Value);
UINT16 PciRead16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register);
VOID PciWrite16(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT16 Value);

// The platform as the firmware set it up: window at 0xB0000000, ACPI I/O at 0x600.
inline constexpr UINT32 Q35_PCIEXBAR_FIRMWARE = 0xB0000001;
inline constexpr UINT16 Q35_ACPI_BASE_FIRMWARE = 0x0601;
// Where the driver expects the window.
inline constexpr UINT32 Q35_PCIEXBAR_DRIVER = 0xE0000001;

// Moves the window to where the driver expects it. The firmware's own state comes back with
// RestorePlatform, which must run before Stall or any return to the firmware.
VOID MoveWindowForDriver(VOID);
VOID RestorePlatform(VOID);
UINT32 PciExBar(VOID);
UINT16 AcpiBase(VOID);

// Configuration registers 0x00-0x3F of every function on the buses the firmware numbered,
// as seen through 0xCF8/0xCFC.
struct PciSnapshot {
  static constexpr UINTN MAX_FUNCTIONS = 64;
  UINTN Count = 0;
  UINT16 Location[MAX_FUNCTIONS] = {}; // bus << 8 | device << 3 | function
  UINT32 Header[MAX_FUNCTIONS][16] = {};
  UINTN BridgeCount = 0;
  UINTN EthernetClassUnlisted = 0; // class 02/00 functions behind a bridge, ID not 8086:xxxx
};
VOID TakePciSnapshot(PciSnapshot *Snapshot);
BOOLEAN SameSnapshot(CONST PciSnapshot *A, CONST PciSnapshot *B);
