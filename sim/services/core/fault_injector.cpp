/*
 * Counts calls per service and fails the chosen ones. The constructor keeps only rules whose
 * service name resolves. onCall then increments that service's count and, if any rule names the
 * service, returns the status of the first rule that matches this call number or matches every
 * call.
 */
#include "sim/services/core/fault_injector.h"

namespace sim {

FaultInjector::FaultInjector(std::vector<FaultRule> rules) : rules_(std::move(rules)) {
  for (const FaultRule &r : rules_)
    if (const auto s = serviceByName(r.service)) {
      serviceRules_.push_back({*s, r.call, r.status});
      named_.set(static_cast<size_t>(*s));
    }
}

std::optional<uint64_t> FaultInjector::onCall(Service service) {
  const auto index = static_cast<size_t>(service);
  // The count is incremented before any rule is checked, so a failed call still counts. A rule
  // with call 2 fires on the second call.
  const uint32_t n = ++counts_[index];
  if (!named_[index])
    return std::nullopt;
  for (const ServiceRule &r : serviceRules_) {
    // The first matching rule in the rules' order wins. An every-call rule listed ahead of a rule
    // for call 3 of the same service masks it.
    if (r.service == service && (r.call == 0 || r.call == n)) {
      fired_.push_back(std::string(serviceName(service)) + "#" + std::to_string(n));
      return r.status;
    }
  }
  return std::nullopt;
}

uint32_t FaultInjector::calls(std::string_view service) const {
  const auto s = serviceByName(service);
  return s ? calls(*s) : 0;
}

std::map<std::string, uint32_t, std::less<>> FaultInjector::callCounts() const {
  std::map<std::string, uint32_t, std::less<>> out;
  for (size_t i = 0; i < kServiceCount; ++i)
    if (counts_[i] != 0)
      out.emplace(std::string(kServiceNames[i]), counts_[i]);
  return out;
}

} // namespace sim

namespace sim {

bool isFaultableService(std::string_view service) {
  return serviceByName(service).has_value();
}

const std::vector<std::string_view> &faultableServices() {
  static const std::vector<std::string_view> names(std::begin(kServiceNames),
                                                   std::end(kServiceNames));
  return names;
}

} // namespace sim
