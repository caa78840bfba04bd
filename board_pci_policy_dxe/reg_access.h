// Register accessors of the driver: every device register it reads or writes as memory goes
// through these, one access of the stated width each, kept in program order.
#pragma once

#include "firmware/uefi/base.h"

// Base of the PCI Express memory-mapped configuration window. Register r of bus b, device d,
// function f lies at PCIE_CONFIG_BASE + (b << 20 | d << 15 | f << 12 | r).
inline constexpr UINTN PCIE_CONFIG_BASE = 0xE0000000;

// Configuration offset of a function within the window (register 0).
constexpr UINTN PciFunctionOffset(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (static_cast<UINTN>(Bus) << 20) | (static_cast<UINTN>(Device & 0x1F) << 15) |
         (static_cast<UINTN>(Function & 0x07) << 12);
}

UINT8 RegRead8(UINTN Address);
UINT16 RegRead16(UINTN Address);
UINT32 RegRead32(UINTN Address);
// Each returns the value written.
UINT16 RegWrite16(UINTN Address, UINT16 Value);
UINT32 RegWrite32(UINTN Address, UINT32 Value);

// Reads at PCIE_CONFIG_BASE + Offset.
UINT8 PcieCfgRead8(UINTN Offset);
UINT16 PcieCfgRead16(UINTN Offset);
UINT32 PcieCfgRead32(UINTN Offset);
