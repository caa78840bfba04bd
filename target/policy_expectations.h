// What BoardPciPolicyDxe must do in the situations a real platform can show and the simulator can
// imitate, stated once for both worlds: the QEMU harness application checks it against the driver
// image on real firmware, and a host test checks it against the simulator. Written down
// independently of the driver's own constants, so a slip in either shows up as a difference.
//
// Freestanding: only the base types, so the x64 application builds it with -nostdinc.
#pragma once

#include "firmware/uefi/base.h"

namespace policy_expect {

// The configuration table with the measured TSC frequency (a UINT64 in Hz).
inline constexpr EFI_GUID TSC_TABLE_GUID = {
    0xDBA6A7E3, 0xBB57, 0x4BE7, {0x8A, 0xF8, 0xD5, 0x78, 0xDB, 0x7E, 0x56, 0x87}};
// A published frequency is plausible within this factor of an independent measurement.
inline constexpr UINT64 TSC_PLAUSIBLE_FACTOR = 2;

// The lockbox messages a recorder sends when it closes a table in which nothing was recorded
// (as when ready-to-lock came before the driver): the two table stores are refused before
// anything is sent (no table), the rest go out.
struct LockboxRequest {
  UINT32 Command; // 1 store, 2 update, 3 fetch, 4 set attributes
  UINTN CommSize; // 24 + the request's length
};
inline constexpr LockboxRequest EMPTY_CLOSE_REQUESTS[] = {
    {4, 64}, // the table lockbox: restore in place
    {1, 72}, // the address lockbox: the (zero) table address
    {4, 64}, // the address lockbox: restore in place
};
inline constexpr UINTN EMPTY_CLOSE_REQUEST_COUNT =
    sizeof(EMPTY_CLOSE_REQUESTS) / sizeof(EMPTY_CLOSE_REQUESTS[0]);
inline constexpr UINTN COMMUNICATE_HEADER_SIZE = 24;
inline constexpr UINT64 UNANSWERED_STATUS = 0xFFFFFFFFFFFFFFFFULL;

// The presence retry's CMOS cells: index/data ports 0x72/0x73, the count and its complement.
inline constexpr UINT16 CMOS_INDEX_PORT = 0x72;
inline constexpr UINT16 CMOS_DATA_PORT = 0x73;
inline constexpr UINT8 COUNT_CELL = 0x68;
inline constexpr UINT8 CHECK_CELL = 0x69;

struct Cells {
  UINT8 Count;
  UINT8 Check;
};
// A series that starts one boot before its end: the driver counts once and resets, the next
// boot reaches the limit and goes on with a cleared series.
inline constexpr Cells SERIES_START = {0x09, 0xF6};
inline constexpr Cells SERIES_AFTER_RESET = {0x0A, 0xF5};
inline constexpr Cells SERIES_CLEARED = {0x00, 0xFF};
// A series already counting when the device turns up: cleared at once.
inline constexpr Cells PRESENT_START = {0x05, 0xFA};

// The device the presence check looks for when one is present: QEMU's e1000e, an Ethernet
// controller whose ID is not among the ones the driver programs.
inline constexpr UINT16 PRESENCE_VENDOR_ID = 0x8086;
inline constexpr UINT16 PRESENCE_DEVICE_ID = 0x10D3;

} // namespace policy_expect
