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

bool isFaultableService(std::string_view service) {
  for (std::string_view name : kFaultableServices)
    if (name == service)
      return true;
  return false;
}

const std::vector<std::string_view> &faultableServices() {
  static const std::vector<std::string_view> names(std::begin(kFaultableServices),
                                                   std::end(kFaultableServices));
  return names;
}

} // namespace sim
