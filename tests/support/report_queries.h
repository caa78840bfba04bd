// Small questions tests ask of a boot's report.
#pragma once

#include "sim/platform.h"

#include <cstddef>

namespace testsupport {

// Pool blocks still allocated, without the TSC frequency word that the board's PCI policy
// driver publishes as a configuration table and keeps for the rest of the boot.
inline size_t poolBlocksKept(const sim::BootReport &r) {
  size_t n = r.dxe->memory().livePoolBlocks();
  for (const auto &[guid, table] : r.dxe->configurationTables())
    n -= r.dxe->memory().isLivePool(table);
  return n;
}

} // namespace testsupport
