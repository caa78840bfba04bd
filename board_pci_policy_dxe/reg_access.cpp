#include "board_pci_policy_dxe/reg_access.h"

#include "firmware/cpu_primitives.h"

namespace {

// Keeps the compiler from moving other memory accesses across a register access. No processor
// fence: the register windows are uncached, so the order the compiler emits is the bus order.
inline void CompilerBarrier() {
  __asm__ __volatile__("" ::: "memory");
}

} // namespace

UINT8 RegRead8(UINTN Address) {
  CompilerBarrier();
  CONST UINT8 Value = MmioRead8(Address);
  CompilerBarrier();
  return Value;
}

UINT16 RegRead16(UINTN Address) {
  CompilerBarrier();
  CONST UINT16 Value = MmioRead16(Address);
  CompilerBarrier();
  return Value;
}

UINT32 RegRead32(UINTN Address) {
  CompilerBarrier();
  CONST UINT32 Value = MmioRead32(Address);
  CompilerBarrier();
  return Value;
}

UINT16 RegWrite16(UINTN Address, UINT16 Value) {
  CompilerBarrier();
  MmioWrite16(Address, Value);
  CompilerBarrier();
  return Value;
}

UINT32 RegWrite32(UINTN Address, UINT32 Value) {
  CompilerBarrier();
  MmioWrite32(Address, Value);
  CompilerBarrier();
  return Value;
}

UINT8 PcieCfgRead8(UINTN Offset) {
  return RegRead8(PCIE_CONFIG_BASE + Offset);
}

UINT16 PcieCfgRead16(UINTN Offset) {
  return RegRead16(PCIE_CONFIG_BASE + Offset);
}

UINT32 PcieCfgRead32(UINTN Offset) {
  return RegRead32(PCIE_CONFIG_BASE + Offset);
}
