#include "sim/services/core/host_functions.h"

namespace sim {

std::array<std::span<const HostFunction>, 8> allHostFunctions() {
  // Adding a list means raising the array size of 8, here and in the header, together.
  return {bootServiceFunctions(),    runtimeServiceFunctions(), pcdFunctions(),
          firmwareVolumeFunctions(), acpiSupportFunctions(),    smmCommunicationFunctions(),
          smmBase2Functions(),       smmSystemTableFunctions()};
}

} // namespace sim
