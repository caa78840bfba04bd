// Configuration-port access to a Super I/O chip. Port P takes register numbers and keys;
// P + 1 is the data port. Byte accesses only, no delay, no read-back, no state.
#pragma once

#include "firmware/uefi/base.h"

VOID SioEnterConfig(UINT16 Port, UINT8 Key);
VOID SioExitConfig(UINT16 Port, UINT8 Key);
UINT8 SioReadReg(UINT16 Port, UINT8 Register);
VOID SioWriteReg(UINT16 Port, UINT8 Register, UINT8 Value);

// Register numbers and key values shared by the chip code.
inline constexpr UINT8 SIO_REG_LDN = 0x07;
inline constexpr UINT8 SIO_REG_CHIP_ID = 0x20;
inline constexpr UINT8 SIO_REG_ACTIVATE = 0x30;
inline constexpr UINT8 SIO_REG_BASE_HIGH = 0x60;
inline constexpr UINT8 SIO_REG_BASE_LOW = 0x61;
inline constexpr UINT8 SIO_REG_IRQ = 0x70;
inline constexpr UINT8 SIO_KEY_NONE = 0xFF;
inline constexpr UINT8 SIO_EXIT_KEY = 0xAA;
inline constexpr UINT8 SIO_NO_CHIP = 0xFF;
