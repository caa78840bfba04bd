// The firmware file the board's volume carries the Super I/O ACPI table in: SioConfigDxe finds it
// by this name, and the simulator's default board volume is built with it (the build states it in
// registry form; fv_default_board_test holds the volume it makes against this declaration).
#pragma once

#include "firmware/uefi/base.h"

// The firmware file whose raw sections each hold one complete ACPI table.
inline constexpr EFI_GUID SIO_ACPI_TABLE_FILE_GUID = {
    0x45761333, 0x5E41, 0x41FF, {0xB2, 0x99, 0x49, 0x85, 0xAF, 0x60, 0x4D, 0xFD}};
