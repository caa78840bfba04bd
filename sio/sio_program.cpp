#include "sio/sio_program.h"

#include "firmware/contract/sio_config_record.h"
#include "sio/sio_access.h"

// The module build chooses the order of the two base-register reads of LDN 0x0B: the early
// module reads the low byte first, the driver the high byte first. The base formed is the same.
#ifndef SIO_KEY87_BASE_LOW_FIRST
#error "SIO_KEY87_BASE_LOW_FIRST must be set by the module build (1: low byte read first)"
#endif

namespace {

constexpr UINT8 SIO_KEY_55 = 0x55;
constexpr UINT8 SIO_KEY_67 = 0x67;
constexpr UINT8 SIO_KEY_87 = 0x87;
constexpr UINT8 SIO_KEYLESS_CHIP_ID = 0xF4;

constexpr UINT8 SIO_REG_POWER = 0x22;
constexpr UINT8 SIO_REG_POWER_COMPLEMENT = 0x25;
constexpr UINT8 SIO_REG_GLOBAL_28 = 0x28;
constexpr UINT8 SIO_REG_GLOBAL_2D = 0x2D;
constexpr UINT8 SIO_REG_LPT_MODE = 0xF0;
constexpr UINT8 SIO_REG_F5 = 0xF5;
constexpr UINT8 SIO_REG_F6 = 0xF6;

// Bits of the power byte written to register 0x22 (its complement goes to 0x25).
constexpr UINT8 SIO_POWER_FDC = 0x01;
constexpr UINT8 SIO_POWER_LPT = 0x08;
constexpr UINT8 SIO_POWER_UART0 = 0x10;
constexpr UINT8 SIO_POWER_UART1 = 0x20;
constexpr UINT8 SIO_POWER_LDN0B = 0x40;

// Bits always set in global register 0x28 on top of the stored value.
constexpr UINT8 SIO_GLOBAL_28_FIXED = 0x18;
// Bits 7:4 of the interrupt register on a 0x67-key chip.
constexpr UINT8 SIO_KEY67_IRQ_BITS = 0x50;
// Bits of the parallel port's register 0xF0 that are kept when the stored bits are merged in.
constexpr UINT8 SIO_LPT_MODE_KEEP = 0xF8;

BOOLEAN SioProbeWithKey(UINT16 Port, UINT8 Key) {
  SioEnterConfig(Port, Key);
  if (SioReadReg(Port, SIO_REG_CHIP_ID) == SIO_NO_CHIP) {
    // Nothing answered: the exit key would only reach an empty port.
    return FALSE;
  }
  SioExitConfig(Port, SIO_EXIT_KEY);
  return TRUE;
}

// The start of every keyed procedure: the probe, then configuration mode entered afresh with the
// same key. FALSE when nothing answered: only the probe's accesses were made.
BOOLEAN SioProbeAndEnter(UINT16 Port, UINT8 Key) {
  if (!SioProbeWithKey(Port, Key)) {
    return FALSE;
  }
  SioEnterConfig(Port, Key);
  return TRUE;
}

VOID SioSelectLdn(UINT16 Port, UINT8 Ldn) {
  SioWriteReg(Port, SIO_REG_LDN, Ldn);
}

// One UART group on the selected LDN: interrupt, base low, base high, activate.
VOID SioWriteUartGroup(UINT16 Port, CONST SIO_UART_CONFIG &Uart, UINT8 IrqBits) {
  CONST UINT16 Base = Uart.Base;
  SioWriteReg(Port, SIO_REG_IRQ, static_cast<UINT8>(Uart.Irq | IrqBits));
  SioWriteReg(Port, SIO_REG_BASE_LOW, static_cast<UINT8>(Base & 0xFF));
  SioWriteReg(Port, SIO_REG_BASE_HIGH, static_cast<UINT8>(Base >> 8));
  SioWriteReg(Port, SIO_REG_ACTIVATE, Uart.Enable);
}

// UART k of the sub-record goes to LDN Ldns[k], for k from 0 to Count - 1, in that order. One
// loop for every kind keeps the five procedures small enough for the early module's flash.
VOID SioWriteUartList(UINT16 Port, CONST UINT8 *Ldns, CONST SIO_UART_CONFIG *Uart, UINT8 Count,
                      UINT8 IrqBits) {
  for (UINT8 Index = 0; Index < Count; Index++) {
    SioSelectLdn(Port, Ldns[Index]);
    SioWriteUartGroup(Port, Uart[Index], IrqBits);
  }
}

// The LDN list and the sub-record's UARTs have one count, checked by the compiler. Always
// inlined: the loop above is the one copy of the code.
template <UINT8 N>
__attribute__((always_inline)) inline VOID SioWriteUarts(UINT16 Port, CONST UINT8 (&Ldns)[N],
                                                         CONST SIO_UART_CONFIG (&Uart)[N],
                                                         UINT8 IrqBits = 0) {
  SioWriteUartList(Port, Ldns, Uart, N, IrqBits);
}

// The UART LDNs of each kind, in the order of the sub-record's UARTs.
constexpr UINT8 gSioKeylessUartLdns[2] = {0x03, 0x02};
constexpr UINT8 gSioKey87UartLdns[2] = {0x02, 0x03};
constexpr UINT8 gSioKey55UartLdns[4] = {0x04, 0x05, 0x0B, 0x0C};
constexpr UINT8 gSioKey67UartLdns[4] = {0x00, 0x01, 0x02, 0x03};

// Every sub-record with a parallel port holds LptEnable, LptRegF0 and LptIrq together in this
// order: the procedures hand over the three bytes by where they start rather than one by one.
enum SIO_LPT_BYTE : UINT8 { SioLptEnable, SioLptRegF0, SioLptIrq };

template <typename T> CONST UINT8 *SioLptBytes(CONST T *Config) {
  static_assert(offsetof(T, LptRegF0) == offsetof(T, LptEnable) + SioLptRegF0);
  static_assert(offsetof(T, LptIrq) == offsetof(T, LptEnable) + SioLptIrq);
  return reinterpret_cast<CONST UINT8 *>(Config) + offsetof(T, LptEnable);
}

// Parallel port on the given LDN: merge the stored mode bits into 0xF0 (stored byte ORed in
// unmasked), then interrupt and activation.
VOID SioWriteParallelPort(UINT16 Port, UINT8 Ldn, CONST UINT8 *Lpt) {
  SioSelectLdn(Port, Ldn);
  CONST UINT8 Mode = SioReadReg(Port, SIO_REG_LPT_MODE);
  SioWriteReg(Port, SIO_REG_LPT_MODE,
              static_cast<UINT8>((Mode & SIO_LPT_MODE_KEEP) | Lpt[SioLptRegF0]));
  SioWriteReg(Port, SIO_REG_IRQ, Lpt[SioLptIrq]);
  SioWriteReg(Port, SIO_REG_ACTIVATE, Lpt[SioLptEnable]);
}

VOID SioSetActivate(UINT16 Port, UINT8 Ldn, UINT8 Value) {
  SioSelectLdn(Port, Ldn);
  SioWriteReg(Port, SIO_REG_ACTIVATE, Value);
}

// Power byte of the 0x87 kinds. Bit 3 powers the parallel port, and also the floppy controller
// when that is powered and global register 0x28 carries a stored value.
UINT8 SioKey87PowerByte(UINT8 FdcPower, UINT8 GlobalReg28, UINT8 LptEnable,
                        CONST SIO_UART_CONFIG (&Uart)[2], UINT8 Ldn0BEnable) {
  UINT8 Power = 0;
  if (FdcPower != 0) {
    Power |= SIO_POWER_FDC;
  }
  if ((FdcPower != 0 && GlobalReg28 != 0) || LptEnable != 0) {
    Power |= SIO_POWER_LPT;
  }
  if (Uart[0].Enable != 0) {
    Power |= SIO_POWER_UART0;
  }
  if (Uart[1].Enable != 0) {
    Power |= SIO_POWER_UART1;
  }
  if (Ldn0BEnable != 0) {
    Power |= SIO_POWER_LDN0B;
  }
  return Power;
}

VOID SioWriteKey87Globals(UINT16 Port, UINT8 GlobalReg28, UINT8 Power) {
  SioWriteReg(Port, SIO_REG_GLOBAL_28, static_cast<UINT8>(GlobalReg28 | SIO_GLOBAL_28_FIXED));
  SioWriteReg(Port, SIO_REG_POWER, Power);
  SioWriteReg(Port, SIO_REG_POWER_COMPLEMENT, static_cast<UINT8>(~Power));
}

} // namespace

BOOLEAN SioProbeKey55(UINT16 Port) {
  return SioProbeWithKey(Port, SIO_KEY_55);
}
BOOLEAN SioProbeKey67(UINT16 Port) {
  return SioProbeWithKey(Port, SIO_KEY_67);
}
BOOLEAN SioProbeKey87(UINT16 Port) {
  return SioProbeWithKey(Port, SIO_KEY_87);
}

BOOLEAN SioProgramKeyless(CONST VOID *SubRecord, UINT16 Port) {
  // The keyless chip has no configuration mode: no key before, none after.
  if (SioReadReg(Port, SIO_REG_CHIP_ID) != SIO_KEYLESS_CHIP_ID) {
    return FALSE;
  }
  CONST auto *Config = static_cast<CONST SIO_KEYLESS_CONFIG *>(SubRecord);
  SioWriteUarts(Port, gSioKeylessUartLdns, Config->Uart);
  SioSetActivate(Port, 0x07, Config->Ldn7Enable);
  return TRUE;
}

BOOLEAN SioProgramKey87(CONST VOID *SubRecord, UINT16 Port) {
  if (!SioProbeAndEnter(Port, SIO_KEY_87)) {
    return FALSE;
  }
  CONST auto *Config = static_cast<CONST SIO_KEY87_CONFIG *>(SubRecord);

  SioWriteKey87Globals(Port, Config->GlobalReg28,
                       SioKey87PowerByte(Config->FdcEnable, Config->GlobalReg28, Config->LptEnable,
                                         Config->Uart, Config->Ldn0BEnable));
  SioSetActivate(Port, 0x05, Config->KbcEnable);
  SioWriteUarts(Port, gSioKey87UartLdns, Config->Uart);
  SioWriteParallelPort(Port, 0x01, SioLptBytes(Config));
  SioSetActivate(Port, 0x00, Config->FdcEnable);

  // LDN 0x0B: activation, then its I/O base, where its own index/data pair lives.
  SioSetActivate(Port, 0x0B, Config->Ldn0BEnable);
#if SIO_KEY87_BASE_LOW_FIRST
  CONST UINT8 BaseLow = SioReadReg(Port, SIO_REG_BASE_LOW);
  CONST UINT8 BaseHigh = SioReadReg(Port, SIO_REG_BASE_HIGH);
#else
  CONST UINT8 BaseHigh = SioReadReg(Port, SIO_REG_BASE_HIGH);
  CONST UINT8 BaseLow = SioReadReg(Port, SIO_REG_BASE_LOW);
#endif
  CONST UINT16 Ldn0BBase = static_cast<UINT16>((BaseHigh << 8) | BaseLow);

  SioSelectLdn(Port, 0x08);
  if (Config->Ldn8Value != 0) {
    CONST UINT8 Global2D = SioReadReg(Port, SIO_REG_GLOBAL_2D);
    SioWriteReg(Port, SIO_REG_GLOBAL_2D, static_cast<UINT8>(Global2D & ~0x01));
    SioWriteReg(Port, SIO_REG_F5, 0x08);
    SioWriteReg(Port, SIO_REG_F6, Config->Ldn8Value);
  }
  SioWriteReg(Port, SIO_REG_ACTIVATE, Config->Ldn8Value != 0 ? 0x01 : 0x00);

  SioExitConfig(Port, SIO_EXIT_KEY);

  if (Config->Ldn0BEnable != 0) {
    // LDN 0x0B's own index port is base + 5, its data port base + 6, in 16-bit port arithmetic.
    CONST UINT16 IndexPort = static_cast<UINT16>(Ldn0BBase + 5);
    SioWriteReg(IndexPort, 0x4E, 0x00);
    SioWriteReg(IndexPort, 0x02, 0x87);
    SioWriteReg(IndexPort, 0x03, 0xFF);
  }
  return TRUE;
}

BOOLEAN SioProgramKey55(CONST VOID *SubRecord, UINT16 Port) {
  if (!SioProbeAndEnter(Port, SIO_KEY_55)) {
    return FALSE;
  }
  CONST auto *Config = static_cast<CONST SIO_KEY55_CONFIG *>(SubRecord);

  SioSetActivate(Port, 0x07, Config->KbcEnable);
  SioWriteUarts(Port, gSioKey55UartLdns, Config->Uart);
  SioSetActivate(Port, 0x00, Config->FdcEnable);
  SioWriteParallelPort(Port, 0x03, SioLptBytes(Config));

  SioExitConfig(Port, SIO_EXIT_KEY);
  return TRUE;
}

BOOLEAN SioProgramKey67(CONST VOID *SubRecord, UINT16 Port) {
  if (!SioProbeAndEnter(Port, SIO_KEY_67)) {
    return FALSE;
  }
  CONST auto *Config = static_cast<CONST SIO_KEY67_CONFIG *>(SubRecord);

  SioWriteUarts(Port, gSioKey67UartLdns, Config->Uart, SIO_KEY67_IRQ_BITS);

  SioExitConfig(Port, SIO_EXIT_KEY);
  return TRUE;
}

BOOLEAN SioProgramKey87At3F0(CONST VOID *SubRecord, UINT16 Port) {
  if (!SioProbeAndEnter(Port, SIO_KEY_87)) {
    return FALSE;
  }
  CONST auto *Config = static_cast<CONST SIO_KEY87_AT_3F0_CONFIG *>(SubRecord);

  // This placement has no LDN 0x0B: power bit 6 stays clear.
  SioWriteKey87Globals(Port, Config->GlobalReg28,
                       SioKey87PowerByte(Config->PowerBit0, Config->GlobalReg28, Config->LptEnable,
                                         Config->Uart, 0));
  for (UINT8 Ldn = 0x05; Ldn <= 0x09; Ldn++) {
    SioSetActivate(Port, Ldn, 0x00);
  }
  SioWriteUarts(Port, gSioKey87UartLdns, Config->Uart);
  SioSetActivate(Port, 0x00, 0x00);
  SioWriteParallelPort(Port, 0x01, SioLptBytes(Config));

  SioExitConfig(Port, SIO_EXIT_KEY);
  return TRUE;
}
