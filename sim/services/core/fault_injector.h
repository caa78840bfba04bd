// Fault injection for every service stand-in: "fail call N of service S with status X".
// Calls are counted per service from 1, per boot. A call costs an array index and, for a service
// that some rule names, a look at that service's rules only.
#pragma once

#include "sim/services/core/service_id.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct FaultRule {
  std::string service; // standard name, e.g. "InstallPpi", "SetVariable"
  uint32_t call = 1;   // 1-based call number; 0 means every call
  uint64_t status = 0; // EFI_STATUS to return instead of doing the work
  bool operator==(const FaultRule &) const = default;
};

class FaultInjector {
public:
  FaultInjector() = default;
  // Rules naming a service that no stand-in has never fire.
  explicit FaultInjector(std::vector<FaultRule> rules);

  // Counts the call; returns the status to fail it with, or nullopt to let it run.
  std::optional<uint64_t> onCall(Service service);
  uint32_t calls(Service service) const { return counts_[static_cast<size_t>(service)]; }
  // 0 for a name no stand-in has.
  uint32_t calls(std::string_view service) const;
  // Every service called so far, by name, with its number of calls.
  std::map<std::string, uint32_t, std::less<>> callCounts() const;
  const std::vector<FaultRule> &rules() const { return rules_; }
  // Faults that fired, in order: "InstallPpi#1".
  const std::vector<std::string> &fired() const { return fired_; }

private:
  struct ServiceRule {
    Service service;
    uint32_t call;
    uint64_t status;
  };
  std::vector<FaultRule> rules_;
  // The rules that name a service a stand-in has, in the rules' order, and which services they
  // name: a call of any other service costs a count and one bit test. Every boot makes an
  // injector, so it is kept small (no list per service).
  std::vector<ServiceRule> serviceRules_;
  std::bitset<kServiceCount> named_;
  std::array<uint32_t, kServiceCount> counts_{};
  std::vector<std::string> fired_;
};

} // namespace sim

namespace sim {

// The services the stand-ins count, by the names a fault rule gives them. A rule that names
// anything else would never fire, so board files are checked against this list.
bool isFaultableService(std::string_view service);
// The names, sorted, for messages and docs.
const std::vector<std::string_view> &faultableServices();

} // namespace sim
