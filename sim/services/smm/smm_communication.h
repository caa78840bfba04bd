// EFI_SMM_COMMUNICATION_PROTOCOL as DXE drivers see it: Communicate hands a message to the SMM
// handler its header names. The one handler here is the lockbox service; a message for any
// other GUID is refused with EFI_NOT_FOUND and gets no answer.
//
// Before the handler sees a message, Communicate checks its frame: a null buffer or size, or a
// size below the 24-byte header, is EFI_INVALID_PARAMETER; so is a MessageLength that runs past
// the size given. Every call is counted by the fault injector as "Communicate" (an injected fault
// returns its status and the message stays untouched), logged for the account, and leaves one
// svc line naming the request:
//   svc Communicate lockbox store {AEA6B965-...} buffer 0x... length 0x... -> EFI_SUCCESS
#pragma once

#include "firmware/uefi/protocol/smm_communication.h"
#include "sim/services/smm/lockbox_service.h"
#include "sim/services/core/owned_table.h"

#include <memory>
#include <vector>

namespace sim {

class DxeServices;
class LowMemory;

class SmmCommunication {
public:
  // Memory the lockbox service may touch for firmware: the live blocks of `services`' memory
  // and, when given, of the SMRAM pool. Both must outlive this object.
  SmmCommunication(DxeServices &services, std::shared_ptr<LockboxVault> vault,
                   const LowMemory *smram = nullptr);
  SmmCommunication(const SmmCommunication &) = delete;
  SmmCommunication &operator=(const SmmCommunication &) = delete;

  EFI_SMM_COMMUNICATION_PROTOCOL *protocol() { return &interface_->table; }

  // Inspection for the account and tests: every Communicate call of the boot, in order.
  const std::vector<LockboxRequestRecord> &requests() const { return requests_; }
  LockboxVault &vault() { return lockbox_.vault(); }
  const LockboxVault &vault() const { return lockbox_.vault(); }

  static SmmCommunication &of(const EFI_SMM_COMMUNICATION_PROTOCOL *This);
  DxeServices &services() { return services_; }
  EFI_STATUS communicate(VOID *buffer, UINTN *size);
  // A call that an injected fault ended before the service saw it.
  void noteFault(EFI_STATUS status);

private:
  DxeServices &services_;
  Handed<OwnedTable<EFI_SMM_COMMUNICATION_PROTOCOL, SmmCommunication>> interface_;
  const LowMemory *smram_;
  LockboxService lockbox_;
  std::vector<LockboxRequestRecord> requests_;
};

} // namespace sim
