// The processor primitives: the only way firmware code reaches hardware.
// Real target: firmware/arch/x86/cpu_primitives.cpp (inline assembly, one access of its width
// each, with compiler barriers). Host: the simulator's machine, bound to the running boot.
#pragma once

#include "firmware/uefi/base.h"

extern "C" {
UINT8 PortIn8(UINT16 Port);
UINT16 PortIn16(UINT16 Port);
UINT32 PortIn32(UINT16 Port);
VOID PortOut8(UINT16 Port, UINT8 Value);
VOID PortOut16(UINT16 Port, UINT16 Value);
VOID PortOut32(UINT16 Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
VOID MmioWrite8(UINTN Address, UINT8 Value);
VOID MmioWrite16(UINTN Address, UINT16 Value);
VOID MmioWrite32(UINTN Address, UINT32 Value);

// Interrupt-enable flag: clear, set, and the low 16 bits of the flags register (bit 9 = IF).
VOID CpuIrqOff(VOID);
VOID CpuIrqOn(VOID);
UINT16 CpuReadFlags16(VOID);

UINT64 CpuReadTsc(VOID);
VOID CpuPause(VOID);
}
