// Device-presence retry: while a configured PCI function is missing, cold-reset the board up to
// ten times in a row, counting the attempts in two battery-backed CMOS cells.
#pragma once

#include "board_pci_policy_dxe/setup_data.h"
#include "firmware/contract/presence_cmos.h"
#include "firmware/uefi/base.h"

// Sets *Found when the function at configuration offset ConfigOffset (bus << 20 | device << 15 |
// function << 12) shows the configured vendor and device ID. Nothing while the check is off.
VOID MatchPresenceDevice(CONST BOARD_SETUP_DATA *SetupData, UINTN ConfigOffset, BOOLEAN *Found);

// After the walk: clears the counter and returns when the device was found or the resets are
// used up; otherwise counts one more attempt and cold-resets the board. Nothing while the check
// is off.
VOID ApplyPresenceRetry(CONST BOARD_SETUP_DATA *SetupData, BOOLEAN Found);

// One index-then-data access with interrupts disabled; the interrupt flag found on entry is
// restored, so a caller running with interrupts off finds them still off.
UINT8 PortPairRead8(UINT16 IndexPort, UINT16 DataPort, UINT8 Index);
VOID PortPairWrite8(UINT16 IndexPort, UINT16 DataPort, UINT8 Index, UINT8 Value);
