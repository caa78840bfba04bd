/*
 * Decides, for each service, which call returns a forced status instead of running. The
 * constructor turns each rule's service name into a Service index and files the rule's (call,
 * status) pair under that index. onCall then counts every call of a service, returns the first
 * filed status whose call number matches, and logs the hit in fired_. calls and callCounts report
 * the counts afterwards. The name table, with isFaultableService and faultableServices, lists the
 * names the services pass to onCall.
 */
#include "sim/services/fault_injector.h"

namespace sim {

// Rules keep their order within a service, so when two rules match the same call the earlier one
// wins in onCall. A rule whose name serviceByName does not resolve stays in rules_ but is never
// filed, so it never fires.
FaultInjector::FaultInjector(std::vector<FaultRule> rules) : rules_(std::move(rules)) {
  for (const FaultRule &r : rules_)
    if (const auto s = serviceByName(r.service))
      byService_[static_cast<size_t>(*s)].emplace_back(r.call, r.status);
}

// The call is counted before any rule is checked, so calls are numbered from 1 and a rule for call
// 3 fires on exactly the third call. The count advances whether or not a fault fires.
std::optional<uint64_t> FaultInjector::onCall(Service service) {
  const auto index = static_cast<size_t>(service);
  const uint32_t n = ++counts_[index];
  for (const auto &[call, status] : byService_[index]) {
    // Call 0 matches every call. With rules {0: A} then {2: B} for one service, call 2 returns A,
    // because the catch-all is filed first and the loop stops at the first match.
    if (call == 0 || call == n) {
      // Each fired fault is logged as the service name and the call number, for example
      // "LocatePpi#2".
      fired_.push_back(std::string(serviceName(service)) + "#" + std::to_string(n));
      return status;
    }
  }
  // No rule matched, so the caller runs the service normally.
  return std::nullopt;
}

// A name that does not resolve reports 0 calls rather than failing.
uint32_t FaultInjector::calls(std::string_view service) const {
  const auto s = serviceByName(service);
  return s ? calls(*s) : 0;
}

// Only services called at least once appear, keyed by their name. std::less<> lets callers look
// entries up with a string_view without building a std::string.
std::map<std::string, uint32_t, std::less<>> FaultInjector::callCounts() const {
  std::map<std::string, uint32_t, std::less<>> out;
  for (size_t i = 0; i < kServiceCount; ++i)
    if (counts_[i] != 0)
      out.emplace(std::string(kServiceNames[i]), counts_[i]);
  return out;
}

} // namespace sim

namespace sim {

namespace {
// Every name a stand-in passes to onCall: boot, runtime and SMM services, PEI services, the
// firmware volume, PCD, ACPI support and SMM communication protocol members.
// clang-format off: a table, one line per few names
constexpr std::string_view kFaultableServices[] = {"AllocatePages",
                                                   "AllocatePool",
                                                   "CalculateCrc32",
                                                   "CallbackOnSet",
                                                   "CancelCallback",
                                                   "CheckEvent",
                                                   "CloseEvent",
                                                   "CloseProtocol",
                                                   "Communicate",
                                                   "ConnectController",
                                                   "ConvertPointer",
                                                   "CreateEvent",
                                                   "CreateEventEx",
                                                   "DisconnectController",
                                                   "Exit",
                                                   "ExitBootServices",
                                                   "FreePages",
                                                   "FreePool",
                                                   "Get16",
                                                   "Get32",
                                                   "Get64",
                                                   "Get8",
                                                   "GetAcpiTable",
                                                   "GetBool",
                                                   "GetInfo",
                                                   "GetMemoryMap",
                                                   "GetNextFile",
                                                   "GetNextHighMonotonicCount",
                                                   "GetNextMonotonicCount",
                                                   "GetNextToken",
                                                   "GetNextTokenSpace",
                                                   "GetNextVariableName",
                                                   "GetPtr",
                                                   "GetSize",
                                                   "GetSmstLocation",
                                                   "GetTime",
                                                   "GetVariable",
                                                   "GetVolumeAttributes",
                                                   "GetWakeupTime",
                                                   "HandleProtocol",
                                                   "InSmm",
                                                   "InstallConfigurationTable",
                                                   "InstallMultipleProtocolInterfaces",
                                                   "InstallPpi",
                                                   "InstallProtocolInterface",
                                                   "LoadImage",
                                                   "LocateDevicePath",
                                                   "LocateHandle",
                                                   "LocateHandleBuffer",
                                                   "LocatePpi",
                                                   "LocateProtocol",
                                                   "OpenProtocol",
                                                   "OpenProtocolInformation",
                                                   "ProtocolsPerHandle",
                                                   "PublishTables",
                                                   "QueryCapsuleCapabilities",
                                                   "QueryVariableInfo",
                                                   "ReadFile",
                                                   "ReadSection",
                                                   "RegisterProtocolNotify",
                                                   "ReinstallProtocolInterface",
                                                   "ResetSystem",
                                                   "Set16",
                                                   "Set32",
                                                   "Set64",
                                                   "Set8",
                                                   "SetAcpiTable",
                                                   "SetBool",
                                                   "SetInfo",
                                                   "SetPtr",
                                                   "SetSku",
                                                   "SetTime",
                                                   "SetTimer",
                                                   "SetVariable",
                                                   "SetVirtualAddressMap",
                                                   "SetVolumeAttributes",
                                                   "SetWakeupTime",
                                                   "SetWatchdogTimer",
                                                   "SignalEvent",
                                                   "SmiHandlerRegister",
                                                   "SmiHandlerUnRegister",
                                                   "SmiManage",
                                                   "SmmAllocatePages",
                                                   "SmmAllocatePool",
                                                   "SmmFreePages",
                                                   "SmmFreePool",
                                                   "SmmHandleProtocol",
                                                   "SmmInstallConfigurationTable",
                                                   "SmmInstallProtocolInterface",
                                                   "SmmIoRead",
                                                   "SmmIoWrite",
                                                   "SmmLocateHandle",
                                                   "SmmLocateProtocol",
                                                   "SmmMemRead",
                                                   "SmmMemWrite",
                                                   "SmmRegisterProtocolNotify",
                                                   "SmmStartupThisAp",
                                                   "SmmUninstallProtocolInterface",
                                                   "Stall",
                                                   "StartImage",
                                                   "UninstallMultipleProtocolInterfaces",
                                                   "UninstallProtocolInterface",
                                                   "UnloadImage",
                                                   "UpdateCapsule",
                                                   "WaitForEvent",
                                                   "WriteFile"};
// clang-format on
} // namespace

// Finds an exact, case-sensitive match by a linear scan over the table.
bool isFaultableService(std::string_view service) {
  for (std::string_view name : kFaultableServices)
    if (name == service)
      return true;
  return false;
}

// The vector is built once, on the first call, and lives for the rest of the program, so the
// returned reference stays valid. Its order is the table's order.
const std::vector<std::string_view> &faultableServices() {
  static const std::vector<std::string_view> names(std::begin(kFaultableServices),
                                                   std::end(kFaultableServices));
  return names;
}

} // namespace sim
