// Platform configuration values: 64-bit values that every module of the platform reads and
// writes by token space and token number, served by EFI_PCD_PROTOCOL.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/protocol/pcd.h"

// The interface, located on the first call and kept; null while the service is not installed.
EFI_PCD_PROTOCOL *PcdProtocolGet(VOID);

// The stored value; 0 when the service is missing (as for a token nobody has written).
UINT64 PcdRead64(CONST EFI_GUID *TokenSpaceGuid, UINTN TokenNumber);

// Stores Value and returns it, whether or not the service took it; dropped when the service is
// missing.
UINT64 PcdWrite64(CONST EFI_GUID *TokenSpaceGuid, UINTN TokenNumber, UINT64 Value);
