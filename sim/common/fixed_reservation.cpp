/*
 * Tries each candidate with MAP_FIXED_NOREPLACE, which fails instead of replacing an existing
 * mapping, so a taken address is skipped; PROT_NONE with MAP_NORESERVE commits no memory.
 */
#include "sim/common/fixed_reservation.h"

#include <sys/mman.h>

namespace sim {

uint64_t reserveAtFirstFree(uint64_t first, int64_t step, unsigned count, uint64_t bytes) {
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE;
  for (unsigned k = 0; k < count; ++k) {
    const uint64_t at = first + static_cast<uint64_t>(step * static_cast<int64_t>(k));
    void *p = mmap(reinterpret_cast<void *>(at), bytes, PROT_NONE, kFlags, -1, 0);
    if (p == MAP_FAILED)
      continue;
    if (reinterpret_cast<uint64_t>(p) == at)
      return at;
    munmap(p, bytes); // a kernel that took the address as a hint only
  }
  return 0;
}

} // namespace sim
