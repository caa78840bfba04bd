// The firmware services the stand-ins implement, by number: fault injection counts and matches
// calls with an array index instead of a name. A service is named in code by its standard name
// ("SetVariable"); the name is checked when the code is compiled, so a misspelt one is an error
// there, and a board's fault rule names a service the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sim {

// Every service a stand-in counts, in alphabetical order.
inline constexpr std::string_view kServiceNames[] = {
    "AllocatePages",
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
    "WriteFile",
};
inline constexpr size_t kServiceCount = std::size(kServiceNames);

enum class Service : uint8_t {};

// The service called `name`, or nullopt for a name no stand-in has.
constexpr std::optional<Service> serviceByName(std::string_view name) {
  size_t lo = 0, hi = kServiceCount;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (kServiceNames[mid] < name)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo < kServiceCount && kServiceNames[lo] == name)
    return static_cast<Service>(lo);
  return std::nullopt;
}

constexpr std::string_view serviceName(Service s) {
  return kServiceNames[static_cast<size_t>(s)];
}

// A service named by a string literal in code: `enter("SetVariable")`. Resolved when compiled;
// a name that is not in the list does not compile.
struct ServiceName {
  Service id;
  consteval ServiceName(const char *name) : id(serviceByName(name).value()) {}
  constexpr ServiceName(Service s) : id(s) {}
  constexpr std::string_view str() const { return serviceName(id); }
};

} // namespace sim
