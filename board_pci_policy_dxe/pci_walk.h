// The PCI walk: visits every function of the buses the bridges open up, programs two registers
// of each listed Ethernet controller (vendor 0x8086) as the platform setup asks, recording the
// writes for S3 resume, and feeds the presence check.
#pragma once

#include "board_pci_policy_dxe/setup_data.h"
#include "firmware/contract/nic_registers.h"
#include "firmware/contract/pci_config_space.h"
#include "firmware/uefi/base.h"

// Walks buses 0 to the highest subordinate bus met (at least 1), then makes the presence
// decision, which may reset the board instead of returning. Nothing for a null record.
VOID WalkPciHierarchy(CONST BOARD_SETUP_DATA *SetupData);

// Register 0xE00 of a listed controller: bit 10 cleared, bits 8, 9 and 11 set; recorded.
VOID ProgramNicRegE00(UINT8 Bus, UINT8 Device, UINT8 Function);

// Register 0xE30 of a listed controller, as byte 883 of the "Setup" variable asks; recorded.
// The variable is read for every Ethernet function, listed or not.
VOID ProgramNicRegE30(UINT8 Bus, UINT8 Device, UINT8 Function);

// The memory address of controller register RegisterOffset, or FALSE when the function is not a
// listed controller or its BAR0 gives no memory window to program (an I/O BAR, address 0).
BOOLEAN NicRegisterAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 RegisterOffset,
                           UINTN *Address);
