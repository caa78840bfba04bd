// A firmware-side EFI_GUID as a host Guid, at compile time: the simulator names the GUIDs that it
// shares with the modules from their one declaration.
#pragma once

#include "firmware/uefi/base.h"
#include "sim/common/guid.h"

namespace sim {

constexpr Guid toGuid(const EFI_GUID &g) {
  return Guid(g.Data1, g.Data2, g.Data3,
              {g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
               g.Data4[7]});
}

} // namespace sim
