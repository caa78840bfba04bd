// Processor primitives for the real target (IA32 and x64), one instruction of its width each.
// Every access sits between compiler barriers and its own asm carries a "memory" clobber, so
// the compiler neither moves memory accesses across it nor merges, splits or drops it. No
// processor fence is used: port I/O is serialising enough for the devices behind it, and the
// memory-mapped windows are uncached.
#include "firmware/cpu_primitives.h"

#if !defined(__x86_64__) && !defined(__i386__)
#error "the processor primitives are written for IA32 and x64 only"
#endif

namespace {

inline void CompilerBarrier() {
  __asm__ __volatile__("" ::: "memory");
}

} // namespace

extern "C" {

UINT8 PortIn8(UINT16 Port) {
  UINT8 Value;
  CompilerBarrier();
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port) : "memory");
  CompilerBarrier();
  return Value;
}

UINT16 PortIn16(UINT16 Port) {
  UINT16 Value;
  CompilerBarrier();
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port) : "memory");
  CompilerBarrier();
  return Value;
}

UINT32 PortIn32(UINT16 Port) {
  UINT32 Value;
  CompilerBarrier();
  __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"(Port) : "memory");
  CompilerBarrier();
  return Value;
}

VOID PortOut8(UINT16 Port, UINT8 Value) {
  CompilerBarrier();
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  CompilerBarrier();
}

VOID PortOut16(UINT16 Port, UINT16 Value) {
  CompilerBarrier();
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  CompilerBarrier();
}

VOID PortOut32(UINT16 Port, UINT32 Value) {
  CompilerBarrier();
  __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"(Port) : "memory");
  CompilerBarrier();
}

// Memory-mapped registers: one mov of the register's width through a volatile lvalue.
// Each carries a DS segment prefix, which changes nothing on the processor (in 64-bit mode the
// segment is ignored; in 32-bit mode DS is the flat data segment that SS equals) and costs one
// byte. It marks the instruction as a register access made on purpose, so that a tool running
// the image instruction by instruction can tell it from a plain load or store of the same
// memory (the simulator's image engine does).
#define REGISTER_ACCESS_MARK ".byte 0x3e\n\t"
UINT8 MmioRead8(UINTN Address) {
  UINT8 Value;
  CompilerBarrier();
  __asm__ __volatile__(REGISTER_ACCESS_MARK "movb %1, %b0"
                       : "=q"(Value)
                       : "m"(*reinterpret_cast<volatile UINT8 *>(Address))
                       : "memory");
  CompilerBarrier();
  return Value;
}

UINT16 MmioRead16(UINTN Address) {
  UINT16 Value;
  CompilerBarrier();
  __asm__ __volatile__(REGISTER_ACCESS_MARK "movw %1, %w0"
                       : "=r"(Value)
                       : "m"(*reinterpret_cast<volatile UINT16 *>(Address))
                       : "memory");
  CompilerBarrier();
  return Value;
}

UINT32 MmioRead32(UINTN Address) {
  UINT32 Value;
  CompilerBarrier();
  __asm__ __volatile__(REGISTER_ACCESS_MARK "movl %1, %k0"
                       : "=r"(Value)
                       : "m"(*reinterpret_cast<volatile UINT32 *>(Address))
                       : "memory");
  CompilerBarrier();
  return Value;
}

VOID MmioWrite8(UINTN Address, UINT8 Value) {
  CompilerBarrier();
  __asm__ __volatile__(REGISTER_ACCESS_MARK "movb %b1, %0"
                       : "=m"(*reinterpret_cast<volatile UINT8 *>(Address))
                       : "q"(Value)
                       : "memory");
  CompilerBarrier();
}

VOID MmioWrite16(UINTN Address, UINT16 Value) {
  CompilerBarrier();
  __asm__ __volatile__(REGISTER_ACCESS_MARK "movw %w1, %0"
                       : "=m"(*reinterpret_cast<volatile UINT16 *>(Address))
                       : "r"(Value)
                       : "memory");
  CompilerBarrier();
}

VOID MmioWrite32(UINTN Address, UINT32 Value) {
  CompilerBarrier();
  __asm__ __volatile__(REGISTER_ACCESS_MARK "movl %k1, %0"
                       : "=m"(*reinterpret_cast<volatile UINT32 *>(Address))
                       : "r"(Value)
                       : "memory");
  CompilerBarrier();
}

VOID CpuIrqOff(VOID) {
  CompilerBarrier();
  __asm__ __volatile__("cli" ::: "memory");
  CompilerBarrier();
}

VOID CpuIrqOn(VOID) {
  CompilerBarrier();
  __asm__ __volatile__("sti" ::: "memory");
  CompilerBarrier();
}

UINT16 CpuReadFlags16(VOID) {
  UINTN Flags;
  CompilerBarrier();
  // pushf/pop take the native width (pushfl/popl on IA32, pushfq/popq on x64).
  __asm__ __volatile__("pushf\n\tpop %0" : "=r"(Flags) : : "memory");
  CompilerBarrier();
  return static_cast<UINT16>(Flags & 0xFFFFU);
}

UINT64 CpuReadTsc(VOID) {
  UINT32 Low;
  UINT32 High;
  CompilerBarrier();
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High) : : "memory");
  CompilerBarrier();
  return (static_cast<UINT64>(High) << 32) | Low;
}

VOID CpuPause(VOID) {
  CompilerBarrier();
  __asm__ __volatile__("pause" ::: "memory");
  CompilerBarrier();
}

} // extern "C"
