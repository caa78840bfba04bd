// The Ethernet controllers the PCI policy applies to and the two registers behind BAR0 it
// programs: shared by the driver and by the simulator's controller model and account.
#pragma once

#include "firmware/bit_field.h"
#include "firmware/uefi/base.h"

// Controller registers behind BAR0 and the bits the policy changes.
inline constexpr UINT32 NIC_REG_E00 = 0xE00;
inline constexpr UINT32 NIC_REG_E00_CLEAR = Bit(10);
inline constexpr UINT32 NIC_REG_E00_SET = Bit(11) | BitRange(9, 8);
inline constexpr UINT32 NIC_REG_E30 = 0xE30;
// The option field: bits 17 and 18 set when the option is on, the whole field cleared when off.
inline constexpr UINT32 NIC_REG_E30_SET = BitRange(18, 17);
inline constexpr UINT32 NIC_REG_E30_FIELD = BitRange(18, 16);

// The controllers the policy applies to: whole 32-bit PCI IDs (device ID << 16 | vendor ID).
inline constexpr UINTN NIC_ID_COUNT = 10;
inline constexpr UINT32 NicIdTable[NIC_ID_COUNT] = {0x15318086, 0x15338086, 0x15348086, 0x15368086,
                                                    0x15378086, 0x15388086, 0x15398086, 0x157B8086,
                                                    0x157C8086, 0x15F68086};
