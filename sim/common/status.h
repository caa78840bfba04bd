// Names of EFI_STATUS values for accounts and traces.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "EFI_SUCCESS", "EFI_NOT_FOUND", ... or the hex value for anything else.
std::string statusName(uint64_t status);

} // namespace sim
