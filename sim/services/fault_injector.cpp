#include "sim/services/fault_injector.h"

namespace sim {

std::optional<uint64_t> FaultInjector::onCall(std::string_view service) {
  auto it = counts_.find(service);
  if (it == counts_.end())
    it = counts_.emplace(std::string(service), 0).first;
  const uint32_t n = ++it->second;
  for (const auto &r : rules_) {
    if (r.service == service && (r.call == 0 || r.call == n)) {
      fired_.push_back(std::string(service) + "#" + std::to_string(n));
      return r.status;
    }
  }
  return std::nullopt;
}

uint32_t FaultInjector::calls(std::string_view service) const {
  auto it = counts_.find(service);
  return it == counts_.end() ? 0 : it->second;
}

} // namespace sim
