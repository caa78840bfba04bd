// Byte routines of the driver. They touch memory one byte per access through volatile pointers,
// so they also serve for register content the boot script copies from a device's window.
#pragma once

#include "firmware/uefi/base.h"

// Copies Length bytes and returns Destination. Overlapping ranges copy correctly: forwards when
// Source lies above Destination, backwards when below; nothing for Length 0 or equal addresses.
VOID *CopyBytes(VOID *Destination, CONST VOID *Source, UINTN Length);

// Writes Length zero bytes and returns Buffer.
VOID *ZeroBytes(VOID *Buffer, UINTN Length);

// TRUE when both GUIDs hold the same 16 bytes, compared as two 64-bit halves.
BOOLEAN GuidEqual(CONST EFI_GUID *GuidA, CONST EFI_GUID *GuidB);
