/*
 * Turns EFI numbers into names for messages: status codes, task priority levels and memory types,
 * each falling back to the number when no name fits. For a status, a set top bit means an error
 * whose low bits index kErrors; a clear top bit means a warning indexed by its value.
 * statusFromName reverses statusName by trying every code below 0x40 in both forms, so it finds
 * only names statusName produces.
 */
#include "sim/common/status.h"

#include <cstdio>
#include <iterator>

namespace sim {

std::string statusName(uint64_t status) {
  // Indexed by the error code with the top bit removed; a nullptr entry is a code with no name
  // here, and it prints in hex.
  static const char *const kErrors[] = {nullptr,
                                        "EFI_LOAD_ERROR",
                                        "EFI_INVALID_PARAMETER",
                                        "EFI_UNSUPPORTED",
                                        "EFI_BAD_BUFFER_SIZE",
                                        "EFI_BUFFER_TOO_SMALL",
                                        "EFI_NOT_READY",
                                        "EFI_DEVICE_ERROR",
                                        "EFI_WRITE_PROTECTED",
                                        "EFI_OUT_OF_RESOURCES",
                                        "EFI_VOLUME_CORRUPTED",
                                        "EFI_VOLUME_FULL",
                                        "EFI_NO_MEDIA",
                                        "EFI_MEDIA_CHANGED",
                                        "EFI_NOT_FOUND",
                                        "EFI_ACCESS_DENIED",
                                        "EFI_NO_RESPONSE",
                                        "EFI_NO_MAPPING",
                                        "EFI_TIMEOUT",
                                        "EFI_NOT_STARTED",
                                        "EFI_ALREADY_STARTED",
                                        "EFI_ABORTED",
                                        "EFI_ICMP_ERROR",
                                        "EFI_TFTP_ERROR",
                                        "EFI_PROTOCOL_ERROR",
                                        "EFI_INCOMPATIBLE_VERSION",
                                        "EFI_SECURITY_VIOLATION",
                                        "EFI_CRC_ERROR",
                                        "EFI_END_OF_MEDIA",
                                        nullptr,
                                        nullptr,
                                        "EFI_END_OF_FILE",
                                        "EFI_INVALID_LANGUAGE",
                                        "EFI_COMPROMISED_DATA",
                                        "EFI_IP_ADDRESS_CONFLICT",
                                        "EFI_HTTP_ERROR"};
  // Index 0 is never read, because status 0 returns EFI_SUCCESS first.
  static const char *const kWarnings[] = {nullptr,
                                          "EFI_WARN_UNKNOWN_GLYPH",
                                          "EFI_WARN_DELETE_FAILURE",
                                          "EFI_WARN_WRITE_FAILURE",
                                          "EFI_WARN_BUFFER_TOO_SMALL",
                                          "EFI_WARN_STALE_DATA",
                                          "EFI_WARN_FILE_SYSTEM",
                                          "EFI_WARN_RESET_REQUIRED"};
  constexpr uint64_t kErrorBit = 1ull << 63;
  if (status == 0)
    return "EFI_SUCCESS";
  if ((status & kErrorBit) != 0) {
    const uint64_t code = status & ~kErrorBit;
    // A code past the table or at a nullptr entry falls through to hex: code 29 with the error bit
    // prints as "0x800000000000001d".
    if (code < sizeof(kErrors) / sizeof(kErrors[0]) && kErrors[code] != nullptr)
      return kErrors[code];
  } else if (status < sizeof(kWarnings) / sizeof(kWarnings[0])) {
    // Warnings carry no flag bit, so status 3 is EFI_WARN_WRITE_FAILURE.
    return kWarnings[status];
  }
  char buf[32];
  // The # flag adds the 0x prefix; 32 bytes hold the longest form, 18 characters plus the NUL.
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(status));
  return buf;
}

std::optional<uint64_t> statusFromName(std::string_view name) {
  // Every status statusName knows by name is success, a warning or an error code below 0x40.
  if (!name.starts_with("EFI_"))
    return std::nullopt;
  // Code 0 matches EFI_SUCCESS, and code 5 with the error bit matches EFI_BUFFER_TOO_SMALL; a name
  // that matches nothing costs 128 calls to statusName.
  for (uint64_t code = 0; code < 0x40; ++code) {
    if (statusName(code) == name)
      return code;
    const uint64_t error = (1ull << 63) | code;
    if (statusName(error) == name)
      return error;
  }
  return std::nullopt;
}

// Any level without a name gets an empty view, which tplName replaces with the decimal number: 5
// gives "5".
std::string_view namedTpl(uint64_t tpl) {
  switch (tpl) {
  case 4:
    return "TPL_APPLICATION";
  case 8:
    return "TPL_CALLBACK";
  case 16:
    return "TPL_NOTIFY";
  case 31:
    return "TPL_HIGH_LEVEL";
  default:
    return {};
  }
}

std::string tplName(uint64_t tpl) {
  const std::string_view name = namedTpl(tpl);
  return name.empty() ? std::to_string(tpl) : std::string(name);
}

// The table is indexed by value, so its order must match the types' numbering; 16 and above print
// as decimal.
std::string memoryTypeName(uint64_t type) {
  // In the order of their values, from 0.
  static constexpr std::string_view kNames[] = {
      "EfiReservedMemoryType",
      "EfiLoaderCode",
      "EfiLoaderData",
      "EfiBootServicesCode",
      "EfiBootServicesData",
      "EfiRuntimeServicesCode",
      "EfiRuntimeServicesData",
      "EfiConventionalMemory",
      "EfiUnusableMemory",
      "EfiACPIReclaimMemory",
      "EfiACPIMemoryNVS",
      "EfiMemoryMappedIO",
      "EfiMemoryMappedIOPortSpace",
      "EfiPalCode",
      "EfiPersistentMemory",
      "EfiUnacceptedMemoryType",
  };
  return type < std::size(kNames) ? std::string(kNames[type]) : std::to_string(type);
}

} // namespace sim
