// The battery-backed counter of the device-presence retry: which CMOS cells hold it and how far
// it counts. The driver keeps it; the simulator's account and checks read it.
#pragma once

#include "firmware/uefi/base.h"

// The CMOS bank behind the extended index/data pair, and the two cells of the counter: the
// count and its bitwise complement. A pair that does not match counts as 0.
inline constexpr UINT16 EXT_CMOS_INDEX_PORT = 0x72;
inline constexpr UINT16 EXT_CMOS_DATA_PORT = 0x73;
inline constexpr UINT8 CMOS_RETRY_COUNT = 0x68;
inline constexpr UINT8 CMOS_RETRY_CHECK = 0x69;
// A counter at or above this ends the series of resets.
inline constexpr UINT8 PRESENCE_RETRY_LIMIT = 10;
