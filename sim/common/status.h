// Names of EFI_STATUS values for accounts and traces.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "EFI_SUCCESS", "EFI_NOT_FOUND", "EFI_WARN_BUFFER_TOO_SMALL", ... for every status code the
// UEFI standard defines; the hex value for anything else.
std::string statusName(uint64_t status);

// "TPL_APPLICATION", "TPL_CALLBACK", "TPL_NOTIFY", "TPL_HIGH_LEVEL"; any other level as a number.
std::string tplName(uint64_t tpl);

} // namespace sim
