#include "sim/common/status.h"

#include <cstdio>

namespace sim {

std::string statusName(uint64_t status) {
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
                                        "EFI_ABORTED"};
  constexpr uint64_t kErrorBit = 1ull << 63;
  if (status == 0)
    return "EFI_SUCCESS";
  if ((status & kErrorBit) != 0) {
    const uint64_t code = status & ~kErrorBit;
    if (code < sizeof(kErrors) / sizeof(kErrors[0]) && kErrors[code] != nullptr)
      return kErrors[code];
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(status));
  return buf;
}

std::optional<uint64_t> statusFromName(std::string_view name) {
  // Every status statusName knows by name is an error code below 0x40, or success.
  constexpr uint64_t kErrorBit = 1ull << 63;
  if (name == "EFI_SUCCESS")
    return 0;
  if (!name.starts_with("EFI_"))
    return std::nullopt;
  for (uint64_t code = 1; code < 0x40; ++code)
    if (statusName(kErrorBit | code) == name)
      return kErrorBit | code;
  return std::nullopt;
}

} // namespace sim
