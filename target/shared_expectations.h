// What SioConfigDxe must leave behind on a board where no Super I/O chip answers at any of its
// placements (0x2E, 0x4E, 0x164E, 0x3F0 all read 0xFF), and what it must do at ready-to-boot with
// a known ACPI table file, stated once for both worlds: the QEMU harness application checks it
// against the driver image on real firmware, and a host test checks it against the simulator.
// Written down independently of the driver's own tables, so a slip in either shows up as a
// difference.
//
// Freestanding: only the base types, so the x64 application builds it with -nostdinc.
#pragma once

#include "firmware/uefi/base.h"

namespace no_chip {

// Both variables share the vendor GUID and attributes (non-volatile, boot and runtime access).
inline constexpr CHAR16 LIVE_VARIABLE[] = u"TolmSioConfig";
inline constexpr CHAR16 DEFAULT_VARIABLE[] = u"TolmSioConfigDefault";
inline constexpr EFI_GUID VARIABLE_GUID = {
    0x59D1C24F, 0x50F1, 0x401A, {0xB1, 0x01, 0xF3, 0x3E, 0x0D, 0xAE, 0xD4, 0x43}};
inline constexpr UINT32 VARIABLE_ATTRIBUTES = 7;
inline constexpr UINTN RECORD_SIZE = 159;

// The default record, byte for byte; with no chip every presence byte and the count stay 0.
inline constexpr UINT8 DEFAULT_RECORD[RECORD_SIZE] = {
    0x00, 0x00, 0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x01, 0x00, 0x00, 0x04, 0xF8,
    0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x05, 0xE8, 0x03, 0x00, 0x07, 0xE8, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x05, 0xE8, 0x03, 0x00,
    0x07, 0xE8, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8,
    0x02, 0x01, 0x05, 0xE8, 0x03, 0x00, 0x07, 0xE8, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04,
    0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x05, 0xE8, 0x03, 0x00, 0x07, 0xE8, 0x02, 0x00, 0x00,
    0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x05, 0xE8, 0x03, 0x00, 0x07, 0xE8, 0x02, 0x00,
    0x00, 0x04, 0xF8, 0x03, 0x01, 0x03, 0xF8, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// The only bytes a start-up may change in a stored record: the nine presence flags and the count.
inline constexpr UINTN PRESENCE_OFFSETS[] = {0, 17, 34, 44, 66, 88, 110, 127, 144};
inline constexpr UINTN CHIP_COUNT_OFFSET = 158;
// The presence byte of configuration slots 0 to 8, in slot order.
inline constexpr UINTN SLOT_PRESENT_OFFSETS[9] = {34, 0, 17, 44, 66, 88, 110, 127, 144};
inline constexpr UINT8 EXPECTED_CHIP_COUNT = 0;

// Legacy device interfaces: none may be published when no chip answers.
inline constexpr EFI_GUID SERIAL_DEVICE_GUID = {
    0x46EE8A89, 0xC3AB, 0x4B35, {0xAE, 0xC1, 0x49, 0x18, 0xE5, 0x6B, 0x09, 0x1C}};
inline constexpr EFI_GUID PARALLEL_DEVICE_GUID = {
    0x7D996FF1, 0x26EE, 0x49EB, {0xBF, 0x18, 0xD8, 0x10, 0x09, 0xB7, 0xAF, 0xCA}};
inline constexpr EFI_GUID FLOPPY_DEVICE_GUID = {
    0xEB9EC8BE, 0xFF02, 0x47A4, {0xB3, 0x1E, 0x92, 0xE3, 0xA1, 0x17, 0x9B, 0x6C}};
inline constexpr EFI_GUID PS2_DEVICE_GUID = {
    0x4C7632F0, 0x3DC2, 0x11E1, {0xB8, 0x6C, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

struct DeviceClass {
  const char *Name;
  const EFI_GUID *Guid;
};
inline constexpr DeviceClass DEVICE_CLASSES[] = {
    {"serial", &SERIAL_DEVICE_GUID},
    {"parallel", &PARALLEL_DEVICE_GUID},
    {"floppy", &FLOPPY_DEVICE_GUID},
    {"PS/2", &PS2_DEVICE_GUID},
};

// A record that someone else stored between two boots: the first UART of slot 1 moved to
// 0x2E8, interrupt 3, disabled; its keyboard controller enabled; and presence left over from a
// chip at slot 3 that has since gone. The next start-up must keep every setting and clear the
// stale presence and count.
struct RecordEdit {
  UINTN Offset;
  UINT8 Value;
};
inline constexpr RecordEdit STORED_EDITS[] = {
    {1, 0x01},   // slot 1 KbcEnable
    {2, 0x03},   // slot 1 Uart[0].Irq
    {3, 0xE8},   // slot 1 Uart[0].Base, low byte
    {4, 0x02},   // slot 1 Uart[0].Base, high byte
    {5, 0x00},   // slot 1 Uart[0].Enable
    {44, 0x01},  // slot 3 Present, stale
    {158, 0x01}, // ChipCount, stale
};

inline constexpr VOID MakeStoredRecord(UINT8 (&Record)[RECORD_SIZE]) {
  for (UINTN i = 0; i < RECORD_SIZE; ++i) {
    Record[i] = DEFAULT_RECORD[i];
  }
  for (const RecordEdit &Edit : STORED_EDITS) {
    Record[Edit.Offset] = Edit.Value;
  }
}

// The stored record as the next start-up on the same chipless board must leave it.
inline constexpr VOID MakeRecordAfterRestart(UINT8 (&Record)[RECORD_SIZE]) {
  MakeStoredRecord(Record);
  for (UINTN Offset : PRESENCE_OFFSETS) {
    Record[Offset] = 0;
  }
  Record[CHIP_COUNT_OFFSET] = EXPECTED_CHIP_COUNT;
}

} // namespace no_chip

// Ready-to-boot with an ACPI support service and one firmware volume whose ACPI table file holds
// three raw sections: a board table under another OEM table id, a section too short to carry an
// OEM table id at all, and the Super I/O table. On real firmware the harness serves these sections
// from a stand-in volume; the host test lays them out in a simulated one.
namespace acpi_walk {

inline constexpr EFI_GUID TABLE_FILE_GUID = {
    0x45761333, 0x5E41, 0x41FF, {0xB2, 0x99, 0x49, 0x85, 0xAF, 0x60, 0x4D, 0xFD}};
inline constexpr UINT8 RAW_SECTION_TYPE = 0x19;
// The version mask of every installation and publication: 1.0b, 2.0 and 3.0.
inline constexpr UINT32 TABLE_VERSIONS = 0x0E;

inline constexpr UINTN OEM_TABLE_ID_OFFSET = 16;
inline constexpr UINTN OEM_TABLE_ID_END = 24;

// Two 40-byte tables that differ in their OEM table id and body. Their checksums are already
// right, so a service that fixes the checksum keeps every byte and both worlds compare the
// installed table with the same bytes.
inline constexpr UINT8 BOARD_TABLE[] = {
    'S', 'S', 'D', 'T', 0x28, 0x00, 0x00, 0x00, 0x02, 0xCF, 'T',  'O',  'L',  'M',
    'B', 'D', 'B', 'R', 'D',  'M',  'I',  'S',  'C',  0x00, 0x01, 0x00, 0x00, 0x00,
    'H', 'R', 'N', 'S', 0x01, 0x00, 0x00, 0x00, 0xB0, 0xB1, 0xB2, 0xB3,
};
inline constexpr UINT8 SIO_TABLE[] = {
    'S', 'S', 'D', 'T', 0x28, 0x00, 0x00, 0x00, 0x02, 0x12, 'T',  'O',  'L',  'M',
    'B', 'D', 'T', 'O', 'L',  'M',  'S',  'I',  'O',  0x00, 0x01, 0x00, 0x00, 0x00,
    'H', 'R', 'N', 'S', 0x01, 0x00, 0x00, 0x00, 0x5A, 0x01, 0x02, 0x03,
};
// 20 bytes: a header cut off after the first half of its OEM table id, which starts like ours.
inline constexpr UINT8 SHORT_SECTION[] = {
    'S', 'S', 'D', 'T', 0x14, 0x00, 0x00, 0x00, 0x02, 0x00,
    'T', 'O', 'L', 'M', 'B',  'D',  'T',  'O',  'L',  'M',
};

struct RawSection {
  const UINT8 *Data;
  UINTN Size;
};
// The file's raw sections in instance order.
inline constexpr RawSection TABLE_FILE_SECTIONS[] = {
    {BOARD_TABLE, sizeof(BOARD_TABLE)},
    {SHORT_SECTION, sizeof(SHORT_SECTION)},
    {SIO_TABLE, sizeof(SIO_TABLE)},
};
inline constexpr UINTN SECTION_COUNT = sizeof(TABLE_FILE_SECTIONS) / sizeof(TABLE_FILE_SECTIONS[0]);
// The walk reads every section once and ends at the first instance that is not found.
inline constexpr UINTN INSTANCES_READ = SECTION_COUNT + 1;

inline constexpr UINT8 ByteSum(const UINT8 *Data, UINTN Size) {
  UINT8 Sum = 0;
  for (UINTN i = 0; i < Size; ++i) {
    Sum = static_cast<UINT8>(Sum + Data[i]);
  }
  return Sum;
}
static_assert(ByteSum(BOARD_TABLE, sizeof(BOARD_TABLE)) == 0, "board table checksum");
static_assert(ByteSum(SIO_TABLE, sizeof(SIO_TABLE)) == 0, "Super I/O table checksum");
static_assert(BOARD_TABLE[4] == sizeof(BOARD_TABLE) && SIO_TABLE[4] == sizeof(SIO_TABLE),
              "header lengths");
static_assert(sizeof(SHORT_SECTION) < OEM_TABLE_ID_END, "the short section ends inside the id");
static_assert(SIO_TABLE[16] == 'T' && SIO_TABLE[22] == 'O' && SIO_TABLE[23] == 0,
              "the Super I/O table carries TOLMSIO");

} // namespace acpi_walk
