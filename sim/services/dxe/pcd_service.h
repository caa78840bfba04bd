// The platform configuration value store as DXE drivers see it: EFI_PCD_PROTOCOL over a per-boot
// table of dynamic values keyed by (token space, token number). A token nobody has set reads 0;
// a Set stores the value, and later Gets of that token return it in every module. The first Set
// of a token fixes its width (1, 2, 4 or 8 bytes, or a boolean); a Set of another width is refused
// with EFI_INVALID_PARAMETER, and a Get of another width returns the stored value cut to that
// width. Pointer tokens, SKUs and set-callbacks are not kept: those members answer simply.
//
// Every member is counted by the boot's fault injector under its standard name ("Get64",
// "Set64", ...); an injected fault returns that status without doing the work, and a member
// that returns a value rather than a status returns 0 instead. Get and Set calls leave an svc
// line: "svc Get64 {A1AFF049-...} 0x30000 -> 0x0".
#pragma once

#include "firmware/uefi/protocol/pcd.h"
#include "sim/common/guid.h"
#include "sim/services/core/handed_objects.h"

#include <compare>
#include <cstdint>
#include <map>
#include <optional>

namespace sim {

class DxeServices;

struct PcdKey {
  Guid tokenSpace;
  uint64_t token = 0;
  auto operator<=>(const PcdKey &) const = default;
};

struct PcdValue {
  uint64_t value = 0;
  uint8_t size = 0; // bytes: 1, 2, 4 or 8 (a boolean is 1)
};

class PcdService {
public:
  // Attaches itself to `services` (the protocol's members find it through the bound services)
  // and detaches when destroyed; it must not outlive them.
  explicit PcdService(DxeServices &services);
  ~PcdService();
  PcdService(const PcdService &) = delete;
  PcdService &operator=(const PcdService &) = delete;

  EFI_PCD_PROTOCOL *protocol() { return protocol_.get(); }

  // Inspection for the account and tests.
  std::optional<uint64_t> value(const Guid &tokenSpace, uint64_t token) const;
  const std::map<PcdKey, PcdValue> &values() const { return values_; }

  // Behind the protocol's members. `member` is the standard name, for trace lines.
  uint64_t get(const char *member, const EFI_GUID *tokenSpace, UINTN token, uint8_t size);
  EFI_STATUS set(const char *member, const EFI_GUID *tokenSpace, UINTN token, uint64_t value,
                 uint8_t size);
  UINTN sizeOf(const EFI_GUID *tokenSpace, UINTN token) const;
  DxeServices &services() { return services_; }

private:
  DxeServices &services_;
  Handed<EFI_PCD_PROTOCOL> protocol_;
  std::map<PcdKey, PcdValue> values_;
};

} // namespace sim
