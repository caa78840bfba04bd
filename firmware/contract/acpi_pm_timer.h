// The LPC bridge's ACPI I/O block and its power-management timer, as the PCI policy driver
// enables and reads them and the simulator's timer model answers.
#pragma once

#include "firmware/bit_field.h"
#include "firmware/uefi/base.h"

// ACPI base register of the LPC bridge (bus 0, device 31, function 0, register 0x40) in the
// configuration window: bit 1 enables the ACPI I/O block, bits 15 to 7 hold its base.
inline constexpr UINTN ACPI_BASE_REGISTER = 0xE00F8040;
inline constexpr UINT16 ACPI_BASE_ENABLE = Bit(1);
// What of the I/O base the register takes: the base field and the enable bit.
inline constexpr UINT16 ACPI_BASE_ADDRESS_MASK = BitRange(15, 7) | ACPI_BASE_ENABLE;
static_assert(ACPI_BASE_ADDRESS_MASK == 0xFF82);
inline constexpr UINT16 ACPI_IO_BASE = 0x400;
// The ACPI power-management timer: 3.579545 MHz, used as a 24-bit counter.
inline constexpr UINT16 PM_TIMER_PORT = ACPI_IO_BASE + 8;
