// The nine placements a Super I/O chip may occupy, the presence rule, and the walk that publishes
// the legacy devices active on the chips found.
#pragma once

#include "firmware/uefi/base.h"

#pragma pack(push, 1)
struct SIO_PROBE_ENTRY {
  UINT16 ConfigPort; // index port; the data port is ConfigPort + 1
  UINT8 EnterKey;    // 0xFF: keyless chip (0xFF is still written as its key)
  UINT8 ExitKey;
  UINT8 ExpectedId;  // chip ID a keyless chip must return from register 0x20
  UINT32 ConfigSlot; // which SIO_CONFIG sub-record belongs to this placement
  UINT8 KbcLdn;      // 0xFF: none
  UINT8 UartLdn[6];  // 0xFF: empty entry
  UINT8 FdcLdn;      // 0xFF: none
  UINT8 LptLdn;      // 0xFF: none
};
#pragma pack(pop)
static_assert(sizeof(SIO_PROBE_ENTRY) == 18);
static_assert(offsetof(SIO_PROBE_ENTRY, ConfigPort) == 0);
static_assert(offsetof(SIO_PROBE_ENTRY, EnterKey) == 2);
static_assert(offsetof(SIO_PROBE_ENTRY, ExitKey) == 3);
static_assert(offsetof(SIO_PROBE_ENTRY, ExpectedId) == 4);
static_assert(offsetof(SIO_PROBE_ENTRY, ConfigSlot) == 5);
static_assert(offsetof(SIO_PROBE_ENTRY, KbcLdn) == 9);
static_assert(offsetof(SIO_PROBE_ENTRY, UartLdn) == 10);
static_assert(offsetof(SIO_PROBE_ENTRY, FdcLdn) == 16);
static_assert(offsetof(SIO_PROBE_ENTRY, LptLdn) == 17);

inline constexpr UINTN SIO_PROBE_TABLE_ROWS = 9;
inline constexpr UINTN SIO_PROBE_UART_LDNS = 6;
inline constexpr UINT8 SIO_LDN_NONE = 0xFF;

// Built from SIO_PLACEMENTS, as the chip catalogue is; row N has configuration slot N.
extern CONST SIO_PROBE_ENTRY gSioProbeTable[SIO_PROBE_TABLE_ROWS];

// Writes the row's entry key twice (0xFF included) and reads the chip ID. Leaves the chip in
// configuration mode: the caller writes the exit key, present or not.
BOOLEAN SioChipPresent(CONST SIO_PROBE_ENTRY *Row);

// Walks the nine placements and publishes every active legacy device on the chips found.
VOID SioDetectAndPublish(VOID);

// Publishes the UART of the given LDN when it is active (0xFF: no UART).
VOID SioProbeUart(UINT16 ConfigPort, UINT8 Ldn);
