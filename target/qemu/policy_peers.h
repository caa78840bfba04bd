// What the PCI policy harness puts around the driver on real firmware: a configuration-value
// service that holds the recorder's two tokens (the firmware's own store lacks them), a watch on
// SMM communication that records every message on its way to the real service, and the platform
// setup data that the driver obeys. The first two replace the firmware's interfaces in place
// (ReinstallProtocolInterface), so that every lookup finds them.
#pragma once

#include "board_pci_policy_dxe/setup_data.h"
#include "firmware/uefi/protocol/pcd.h"
#include "firmware/uefi/protocol/smm_communication.h"
#include "firmware/uefi/system_table.h"

// Tokens 0 (boot-time state) and 1 (SMM state) of the recorder's token space, served here;
// everything else goes to the firmware's service.
struct PcdTokenLog {
  UINT64 Value[2];
  UINTN Sets[2];
  UINTN Gets[2];
};

class PcdWrapper {
public:
  explicit PcdWrapper(EFI_BOOT_SERVICES *BootServices) : BootServices_(BootServices) {}
  EFI_STATUS Install();
  // Forgets both tokens, as a platform reset would: the next driver instance starts the state.
  VOID Forget();
  const PcdTokenLog &Log() const;

private:
  EFI_BOOT_SERVICES *BootServices_;
};

// One Communicate call as the harness saw it.
struct CommunicateCall {
  UINTN Address;        // where the message lay
  EFI_MEMORY_TYPE Type; // the memory type of that address
  UINTN CommSize;       // the size passed in
  UINT64 MessageLength; // from the communication header
  UINT32 Command;       // from the request head
  UINT32 RequestLength;
  EFI_STATUS Returned;    // Communicate's own status
  UINT64 StatusAfter;     // the request's Status field after the call
  BOOLEAN LockboxMessage; // the header named the lockbox service
};

struct CommunicateLog {
  static constexpr UINTN MAX_CALLS = 16;
  UINTN Count = 0;
  CommunicateCall Calls[MAX_CALLS] = {};
};

class CommunicateWatch {
public:
  explicit CommunicateWatch(EFI_BOOT_SERVICES *BootServices) : BootServices_(BootServices) {}
  // EFI_NOT_FOUND on a platform without SMM communication.
  EFI_STATUS Install();
  const CommunicateLog &Log() const;

private:
  EFI_BOOT_SERVICES *BootServices_;
};

// The platform setup data on a new handle.
class SetupData {
public:
  explicit SetupData(EFI_BOOT_SERVICES *BootServices) : BootServices_(BootServices) {}
  EFI_STATUS Install(BOOLEAN ProgramE00, BOOLEAN PresenceCheck, UINT16 VendorId, UINT16 DeviceId);

private:
  EFI_BOOT_SERVICES *BootServices_;
  EFI_HANDLE Handle_ = nullptr;
  BOARD_SETUP_DATA Record_ = {};
  BOARD_SETUP_DATA_PROTOCOL Protocol_ = {};
};

// The memory type of the page holding Address, from the firmware's memory map;
// EfiMaxMemoryType when the map cannot be read or does not cover it.
EFI_MEMORY_TYPE MemoryTypeOf(EFI_BOOT_SERVICES *BootServices, UINTN Address);
