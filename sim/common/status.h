// Names of EFI_STATUS values for accounts and traces, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// "EFI_SUCCESS", "EFI_NOT_FOUND", "EFI_WARN_BUFFER_TOO_SMALL", ... for every status code the
// UEFI standard defines; the hex value for anything else.
std::string statusName(uint64_t status);
// The value of a name statusName prints ("EFI_UNSUPPORTED" -> 0x8000000000000003); nullopt for
// any other text.
std::optional<uint64_t> statusFromName(std::string_view name);

// "TPL_APPLICATION", "TPL_CALLBACK", "TPL_NOTIFY", "TPL_HIGH_LEVEL"; any other level as a number.
std::string tplName(uint64_t tpl);
// The same name for the four named levels ("TPL_CALLBACK"); empty for any other level.
std::string_view namedTpl(uint64_t tpl);

// "EfiBootServicesData", "EfiACPIMemoryNVS", ... for the memory types the UEFI standard defines;
// any other type as its number.
std::string memoryTypeName(uint64_t type);

} // namespace sim
