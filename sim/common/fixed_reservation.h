// Address space reserved at a fixed place: what the simulator shows of an address there (a trace
// line, a message about a bad pointer) is then the same on every run, whatever the host's address
// layout. Several live reservations of one kind take the next candidates in turn.
#pragma once

#include <cstdint>

namespace sim {

// Reserves `bytes` (inaccessible, nothing committed) at the first free one of `count` candidate
// addresses, `first`, `first + step`, ... (`step` may be negative). Returns the address, or 0
// when none of them is free.
uint64_t reserveAtFirstFree(uint64_t first, int64_t step, unsigned count, uint64_t bytes);

} // namespace sim
