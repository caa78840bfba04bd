// The platform setup data the PCI policy driver obeys: the record another firmware component
// publishes through BOARD_SETUP_DATA_PROTOCOL, and the "Setup" variable. The driver only reads
// them; the simulator's producer and the board file write them.
#pragma once

#include "firmware/uefi/base.h"

inline constexpr EFI_GUID gBoardSetupDataProtocolGuid = {
    0xFE3542FE, 0xC1D3, 0x4EF8, {0x65, 0x7C, 0x80, 0x48, 0x60, 0x6F, 0xF6, 0x70}};

// Byte offsets of the fields read, fixed by the record's producer.
inline constexpr UINTN SETUP_ETHERNET_REG_E00_ENABLE_OFFSET = 799;
inline constexpr UINTN SETUP_PRESENCE_CHECK_ENABLE_OFFSET = 858;
inline constexpr UINTN SETUP_PRESENCE_DEVICE_ID_OFFSET = 859;
inline constexpr UINTN SETUP_PRESENCE_VENDOR_ID_OFFSET = 861;

// The record as far as this driver reads it; the producer owns every other byte. The 16-bit
// fields are little-endian at odd offsets, the device ID ahead of the vendor ID.
#pragma pack(push, 1)
struct BOARD_SETUP_DATA {
  UINT8 OwnedByProducer0[SETUP_ETHERNET_REG_E00_ENABLE_OFFSET];
  UINT8 EthernetRegE00Enable; // nonzero: program register 0xE00 of every listed controller
  UINT8 OwnedByProducer1[SETUP_PRESENCE_CHECK_ENABLE_OFFSET - SETUP_ETHERNET_REG_E00_ENABLE_OFFSET -
                         1];
  UINT8 PresenceCheckEnable; // nonzero: check for the device below, reset while it is missing
  UINT16 PresenceDeviceId;   // at configuration offset 0x02 of the expected function
  UINT16 PresenceVendorId;   // at configuration offset 0x00 of the same function
};

struct BOARD_SETUP_DATA_PROTOCOL {
  UINT64 OwnedByProducer;
  BOARD_SETUP_DATA *SetupData;
};
#pragma pack(pop)

static_assert(offsetof(BOARD_SETUP_DATA, EthernetRegE00Enable) ==
              SETUP_ETHERNET_REG_E00_ENABLE_OFFSET);
static_assert(offsetof(BOARD_SETUP_DATA, PresenceCheckEnable) ==
              SETUP_PRESENCE_CHECK_ENABLE_OFFSET);
static_assert(offsetof(BOARD_SETUP_DATA, PresenceDeviceId) == SETUP_PRESENCE_DEVICE_ID_OFFSET);
static_assert(offsetof(BOARD_SETUP_DATA, PresenceVendorId) == SETUP_PRESENCE_VENDOR_ID_OFFSET);
static_assert(sizeof(BOARD_SETUP_DATA) == 863);
static_assert(offsetof(BOARD_SETUP_DATA_PROTOCOL, SetupData) == 8);
static_assert(sizeof(BOARD_SETUP_DATA_PROTOCOL) == 8 + sizeof(VOID *));

// The "Setup" variable: read whole into a 900-byte buffer, of which one byte is used.
inline constexpr CHAR16 SETUP_VARIABLE_NAME[] = u"Setup";
inline constexpr EFI_GUID gSetupVariableGuid = {
    0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
inline constexpr UINTN SETUP_VARIABLE_BUFFER_SIZE = 900;
// Nonzero: set bits 17 and 18 of register 0xE30; zero: clear bits 16 to 18.
inline constexpr UINTN SETUP_ETHERNET_REG_E30_SET_OFFSET = 883;
static_assert(SETUP_ETHERNET_REG_E30_SET_OFFSET < SETUP_VARIABLE_BUFFER_SIZE);
