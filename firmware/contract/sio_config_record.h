// The board's Super I/O configuration record: one sub-record per placement a chip may occupy,
// stored as the payload of the "TolmSioConfig" and "TolmSioConfigDefault" variables. The layout is
// shared with everything that reads those variables, so it is packed and little-endian, and the
// 16-bit UART bases lie at odd offsets. Every type here has alignment 1: pointers to a record or
// any sub-record are always suitably aligned, and the compiler emits byte-safe loads for Base.
#pragma once

#include "firmware/uefi/base.h"

#pragma pack(push, 1)

struct SIO_UART_CONFIG {
  UINT8 Irq;    // interrupt line of the UART
  UINT16 Base;  // I/O base address, low byte first
  UINT8 Enable; // non-zero: the UART is to be active; written to the activate register as stored
};
static_assert(sizeof(SIO_UART_CONFIG) == 4);
static_assert(alignof(SIO_UART_CONFIG) == 1);
static_assert(offsetof(SIO_UART_CONFIG, Irq) == 0);
static_assert(offsetof(SIO_UART_CONFIG, Base) == 1);
static_assert(offsetof(SIO_UART_CONFIG, Enable) == 3);

// Byte 0 of every sub-record is Present: 1 when the placement answered at the last refresh.

// Slot 0: the keyless chip at 0x164E.
struct SIO_KEYLESS_CONFIG {
  UINT8 Present;
  SIO_UART_CONFIG Uart[2];
  UINT8 Ldn7Enable;
};
static_assert(sizeof(SIO_KEYLESS_CONFIG) == 10);
static_assert(alignof(SIO_KEYLESS_CONFIG) == 1);
static_assert(offsetof(SIO_KEYLESS_CONFIG, Present) == 0);
static_assert(offsetof(SIO_KEYLESS_CONFIG, Uart) == 1);
static_assert(offsetof(SIO_KEYLESS_CONFIG, Ldn7Enable) == 9);

// Slots 1 and 2: the 0x87-key chips at 0x2E and 0x4E.
struct SIO_KEY87_CONFIG {
  UINT8 Present;
  UINT8 KbcEnable;
  SIO_UART_CONFIG Uart[2];
  UINT8 FdcEnable;
  UINT8 Ldn0BEnable;
  UINT8 LptEnable;
  UINT8 LptRegF0;
  UINT8 LptIrq;
  UINT8 GlobalReg28;
  UINT8 Ldn8Value;
};
static_assert(sizeof(SIO_KEY87_CONFIG) == 17);
static_assert(alignof(SIO_KEY87_CONFIG) == 1);
static_assert(offsetof(SIO_KEY87_CONFIG, Present) == 0);
static_assert(offsetof(SIO_KEY87_CONFIG, KbcEnable) == 1);
static_assert(offsetof(SIO_KEY87_CONFIG, Uart) == 2);
static_assert(offsetof(SIO_KEY87_CONFIG, FdcEnable) == 10);
static_assert(offsetof(SIO_KEY87_CONFIG, Ldn0BEnable) == 11);
static_assert(offsetof(SIO_KEY87_CONFIG, LptEnable) == 12);
static_assert(offsetof(SIO_KEY87_CONFIG, LptRegF0) == 13);
static_assert(offsetof(SIO_KEY87_CONFIG, LptIrq) == 14);
static_assert(offsetof(SIO_KEY87_CONFIG, GlobalReg28) == 15);
static_assert(offsetof(SIO_KEY87_CONFIG, Ldn8Value) == 16);

// Slots 3, 4 and 5: the 0x55-key chips at 0x2E, 0x4E and 0x164E.
struct SIO_KEY55_CONFIG {
  UINT8 Present;
  UINT8 KbcEnable;
  SIO_UART_CONFIG Uart[4];
  UINT8 FdcEnable;
  UINT8 LptEnable;
  UINT8 LptRegF0;
  UINT8 LptIrq;
};
static_assert(sizeof(SIO_KEY55_CONFIG) == 22);
static_assert(alignof(SIO_KEY55_CONFIG) == 1);
static_assert(offsetof(SIO_KEY55_CONFIG, Present) == 0);
static_assert(offsetof(SIO_KEY55_CONFIG, KbcEnable) == 1);
static_assert(offsetof(SIO_KEY55_CONFIG, Uart) == 2);
static_assert(offsetof(SIO_KEY55_CONFIG, FdcEnable) == 18);
static_assert(offsetof(SIO_KEY55_CONFIG, LptEnable) == 19);
static_assert(offsetof(SIO_KEY55_CONFIG, LptRegF0) == 20);
static_assert(offsetof(SIO_KEY55_CONFIG, LptIrq) == 21);

// Slots 6 and 7: the 0x67-key chips at 0x2E and 0x4E.
struct SIO_KEY67_CONFIG {
  UINT8 Present;
  SIO_UART_CONFIG Uart[4];
};
static_assert(sizeof(SIO_KEY67_CONFIG) == 17);
static_assert(alignof(SIO_KEY67_CONFIG) == 1);
static_assert(offsetof(SIO_KEY67_CONFIG, Present) == 0);
static_assert(offsetof(SIO_KEY67_CONFIG, Uart) == 1);

// Slot 8: the 0x87-key chip at 0x3F0.
struct SIO_KEY87_AT_3F0_CONFIG {
  UINT8 Present;
  SIO_UART_CONFIG Uart[2];
  UINT8 PowerBit0;
  UINT8 LptEnable;
  UINT8 LptRegF0;
  UINT8 LptIrq;
  UINT8 GlobalReg28;
};
static_assert(sizeof(SIO_KEY87_AT_3F0_CONFIG) == 14);
static_assert(alignof(SIO_KEY87_AT_3F0_CONFIG) == 1);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, Present) == 0);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, Uart) == 1);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, PowerBit0) == 9);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, LptEnable) == 10);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, LptRegF0) == 11);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, LptIrq) == 12);
static_assert(offsetof(SIO_KEY87_AT_3F0_CONFIG, GlobalReg28) == 13);

// The whole record. The sub-records are not in slot order: SlotN belongs to configuration slot N.
struct SIO_CONFIG {
  SIO_KEY87_CONFIG Slot1;
  SIO_KEY87_CONFIG Slot2;
  SIO_KEYLESS_CONFIG Slot0;
  SIO_KEY55_CONFIG Slot3;
  SIO_KEY55_CONFIG Slot4;
  SIO_KEY55_CONFIG Slot5;
  SIO_KEY67_CONFIG Slot6;
  SIO_KEY67_CONFIG Slot7;
  SIO_KEY87_AT_3F0_CONFIG Slot8;
  UINT8 ChipCount; // placements found present at the last refresh, 0 to 9
};
static_assert(sizeof(SIO_CONFIG) == 159);
static_assert(alignof(SIO_CONFIG) == 1);
static_assert(offsetof(SIO_CONFIG, Slot1) == 0);
static_assert(offsetof(SIO_CONFIG, Slot2) == 17);
static_assert(offsetof(SIO_CONFIG, Slot0) == 34);
static_assert(offsetof(SIO_CONFIG, Slot3) == 44);
static_assert(offsetof(SIO_CONFIG, Slot4) == 66);
static_assert(offsetof(SIO_CONFIG, Slot5) == 88);
static_assert(offsetof(SIO_CONFIG, Slot6) == 110);
static_assert(offsetof(SIO_CONFIG, Slot7) == 127);
static_assert(offsetof(SIO_CONFIG, Slot8) == 144);
static_assert(offsetof(SIO_CONFIG, ChipCount) == 158);

#pragma pack(pop)

// Number of configuration slots; slot N ties catalogue row N, probe-table row N and SlotN together.
inline constexpr UINT32 SIO_CONFIG_SLOTS = 9;

// The kind of sub-record a slot holds.
enum SIO_CONFIG_SLOT_KIND : UINT8 {
  SioSlotKeyless,    // SIO_KEYLESS_CONFIG
  SioSlotKey87,      // SIO_KEY87_CONFIG
  SioSlotKey55,      // SIO_KEY55_CONFIG
  SioSlotKey67,      // SIO_KEY67_CONFIG
  SioSlotKey87At3F0, // SIO_KEY87_AT_3F0_CONFIG
};

// Where slot N's sub-record (SlotN) lies in the record; its first byte is Present.
inline constexpr UINT8 SIO_CONFIG_SLOT_OFFSET[SIO_CONFIG_SLOTS] = {
    offsetof(SIO_CONFIG, Slot0), offsetof(SIO_CONFIG, Slot1), offsetof(SIO_CONFIG, Slot2),
    offsetof(SIO_CONFIG, Slot3), offsetof(SIO_CONFIG, Slot4), offsetof(SIO_CONFIG, Slot5),
    offsetof(SIO_CONFIG, Slot6), offsetof(SIO_CONFIG, Slot7), offsetof(SIO_CONFIG, Slot8)};

// The kind of slot N's sub-record, by the type of SlotN. Kept beside the offsets rather than in
// one table with them: the driver needs only the offsets, and its image carries only those.
inline constexpr SIO_CONFIG_SLOT_KIND SIO_CONFIG_SLOT_KINDS[SIO_CONFIG_SLOTS] = {
    SioSlotKeyless, SioSlotKey87, SioSlotKey87, SioSlotKey55,     SioSlotKey55,
    SioSlotKey55,   SioSlotKey67, SioSlotKey67, SioSlotKey87At3F0};

// Both variables carry a full record under this vendor GUID.
inline constexpr EFI_GUID SIO_CONFIG_VARIABLE_GUID = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};

// The live settings, and the copy that keeps the defaults (with current presence flags and count).
inline constexpr CHAR16 SIO_CONFIG_VARIABLE_NAME[] = u"TolmSioConfig";
inline constexpr CHAR16 SIO_CONFIG_DEFAULT_VARIABLE_NAME[] = u"TolmSioConfigDefault";

// Non-volatile, boot-service and runtime access.
inline constexpr UINT32 SIO_CONFIG_VARIABLE_ATTRIBUTES = 0x00000007;
