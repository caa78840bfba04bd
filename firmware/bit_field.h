// Register fields named by their bit range, so that code says which bits it sets and clears
// instead of spelling out masks.
#pragma once

#include "firmware/uefi/base.h"

// The mask of bits High down to Low of a 32-bit register, both included.
constexpr UINT32 BitRange(UINT32 High, UINT32 Low) {
  return static_cast<UINT32>((0xFFFFFFFFULL >> (31 - High)) & (0xFFFFFFFFULL << Low));
}

// The mask of one bit.
constexpr UINT32 Bit(UINT32 Position) {
  return 1U << Position;
}

static_assert(BitRange(18, 16) == 0x00070000 && BitRange(31, 0) == 0xFFFFFFFF &&
              BitRange(0, 0) == 1 && Bit(10) == 0x400);
