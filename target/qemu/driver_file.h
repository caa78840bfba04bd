// Reading a driver image from the volume the harness application itself was loaded from.
#pragma once

#include "firmware/uefi/system_table.h"

// Reads the whole file at Path into a pool buffer (EfiLoaderData) that the caller frees.
EFI_STATUS ReadDriverFile(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle,
                          CONST CHAR16 *Path, VOID **Buffer, UINTN *Size);
