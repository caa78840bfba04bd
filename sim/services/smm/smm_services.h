// The SMM half of the firmware services: EFI_SMM_BASE2_PROTOCOL and the SMM system table.
//
// Whether code runs in SMM is a flag the platform raises with an SmmScope while it runs an SMM
// module's entry or an SMM notification. InSmm reports it; GetSmstLocation hands out the table in
// SMM and answers EFI_UNSUPPORTED outside, as real firmware does. The table serves pool from its
// own SMRAM memory, protocol notifications and a protocol database of its own, separate from the
// DXE one. Installing a protocol there runs every notification registered for it, in SMM, in
// registration order; a notify function that lies in an unloaded image is reported, not run.
// The other members of the table answer EFI_UNSUPPORTED.
//
// Every member is counted by the fault injector under its standard name ("InSmm",
// "GetSmstLocation", "SmmAllocatePool", ...); an injected fault returns its status without doing
// the work. Calls leave svc lines in the trace.
#pragma once

#include "firmware/uefi/protocol/smm_base2.h"
#include "sim/common/guid.h"
#include "sim/services/dxe/dxe_services.h"
#include "sim/services/core/low_memory.h"
#include "sim/services/core/owned_table.h"
#include "sim/services/core/protocol_database.h"

#include <memory>
#include <vector>

namespace sim {

// What an SMM protocol notification is told of, beside its entry in the protocol database.
struct SmmNotifyRegistration {
  uint32_t number; // 1, 2, ... in registration order
  Guid protocol;
  EFI_SMM_NOTIFY_FN function;
  bool active = true;                  // false once unregistered
  uint32_t runs = 0;                   // how often the function was called
  ProtocolRegistration *key = nullptr; // the database's registration: the key firmware holds
};

class SmmServices {
public:
  // Attaches itself to `services` (the table's members find it through the bound services) and
  // detaches when destroyed; it must not outlive them.
  explicit SmmServices(DxeServices &services);
  ~SmmServices();
  SmmServices(const SmmServices &) = delete;
  SmmServices &operator=(const SmmServices &) = delete;

  EFI_SMM_BASE2_PROTOCOL *base2() { return &base2_->table; }
  EFI_SMM_SYSTEM_TABLE2 *smst() { return smst_.get(); }
  bool inSmm() const { return inSmm_; }

  // Platform side: installs an interface on a new handle of the SMM protocol database (e.g.
  // EFI_SMM_READY_TO_LOCK_PROTOCOL) and runs the notifications registered for it.
  EFI_STATUS installSmmProtocol(const Guid &protocol, void *interface);

  // Inspection for the account and tests.
  LowMemory &smram() { return smram_; }
  const LowMemory &smram() const { return smram_; }
  const std::vector<std::unique_ptr<SmmNotifyRegistration>> &registrations() const {
    return registrations_;
  }
  // The SMM protocol database: handles with their protocols, in creation order.
  const std::vector<HandleRecord *> &handles() const { return protocols_.handles(); }

  static SmmServices &of(const EFI_SMM_BASE2_PROTOCOL *This);
  DxeServices &services() { return services_; }

  // Behind the members.
  EFI_STATUS inSmmQuery(BOOLEAN *inSmram);
  EFI_STATUS getSmstLocation(EFI_SMM_SYSTEM_TABLE2 **smst);
  EFI_STATUS allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS freePool(VOID *buffer);
  EFI_STATUS registerProtocolNotify(const EFI_GUID *protocol, EFI_SMM_NOTIFY_FN function,
                                    VOID **registration);
  EFI_STATUS locateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  EFI_STATUS installProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                             VOID *interface);

private:
  friend class SmmScope;

  SmmNotifyRegistration *findRegistration(const VOID *key);
  void runNotify(SmmNotifyRegistration &r, const Guid &protocol, VOID *interface, EFI_HANDLE h);

  DxeServices &services_;
  Handed<OwnedTable<EFI_SMM_BASE2_PROTOCOL, SmmServices>> base2_;
  Handed<EFI_SMM_SYSTEM_TABLE2> smst_;
  CHAR16 vendor_[9] = u"boardsim";
  UINTN saveStateSize_[1] = {0};
  VOID *saveState_[1] = {nullptr};
  LowMemory smram_;
  std::vector<std::unique_ptr<SmmNotifyRegistration>> registrations_;
  ProtocolDatabase protocols_;
  bool inSmm_ = false;
};

// Marks the code run while it lives as running in SMM (nestable: the previous state comes back).
class SmmScope {
public:
  explicit SmmScope(SmmServices &smm) : smm_(smm), previous_(smm.inSmm_) { smm.inSmm_ = true; }
  ~SmmScope() { smm_.inSmm_ = previous_; }
  SmmScope(const SmmScope &) = delete;
  SmmScope &operator=(const SmmScope &) = delete;

private:
  SmmServices &smm_;
  bool previous_;
};

} // namespace sim
