// The registers of a PCI function's configuration header that the PCI policy driver's walk reads,
// and the values it tells functions apart by. The simulator's account reads the same registers
// to say why the walk did or did not reach a controller.
#pragma once

#include "firmware/uefi/base.h"

// Configuration registers read by the walk.
inline constexpr UINTN PCI_VENDOR_ID_OFFSET = 0x00;
inline constexpr UINTN PCI_DEVICE_ID_OFFSET = 0x02;
inline constexpr UINTN PCI_CLASS_WORD_OFFSET = 0x0A;
inline constexpr UINTN PCI_HEADER_TYPE_OFFSET = 0x0E;
inline constexpr UINTN PCI_BAR0_OFFSET = 0x10;
inline constexpr UINTN PCI_BAR1_OFFSET = 0x14;
inline constexpr UINTN PCI_SUBORDINATE_BUS_OFFSET = 0x1A;

inline constexpr UINT16 PCI_CLASS_NONE = 0xFFFF; // no function answers
inline constexpr UINT16 PCI_CLASS_BRIDGE_P2P = 0x0604;
inline constexpr UINT16 PCI_CLASS_ETHERNET = 0x0200;
inline constexpr UINT8 PCI_HEADER_MULTI_FUNCTION = 0x80;
