// PEI services stand-in: a real EFI_PEI_SERVICES table whose InstallPpi and LocatePpi keep a PPI
// database. Every call goes through fault injection and leaves a line in the trace. The table
// serves the host build; an emulated IA32 module reaches the same database through a table of its
// own width (the image engine's), whose slots end in installPpi/locatePpi with the caller's
// memory.
#pragma once

#include "firmware/uefi/pei_services.h"
#include "sim/common/guid.h"
#include "sim/machine/trace.h"
#include "sim/services/core/fault_injector.h"
#include "sim/services/core/owned_table.h"

#include <vector>

namespace sim {

struct InstalledPpi {
  Guid guid;
  uint64_t flags;
  // Addresses in the caller's memory (32-bit ones for an IA32 module).
  const void *ppi;
  const EFI_PEI_PPI_DESCRIPTOR *descriptor;
};

// The memory a PEIM hands the services (descriptor lists, GUIDs, out-parameters) as the caller
// sees it: the host build's own memory, or an emulated IA32 module's, with 32-bit pointers and
// UINTN. A read or write the caller could not make itself fails and copies nothing.
class PeiCallerMemory {
public:
  virtual ~PeiCallerMemory() = default;
  virtual unsigned pointerBytes() const = 0;
  virtual bool read(uint64_t address, void *out, size_t bytes) const = 0;
  virtual bool write(uint64_t address, const void *in, size_t bytes) const = 0;
};

class PeiServicesStandIn {
public:
  PeiServicesStandIn(FaultInjector &faults, Trace &trace);
  PeiServicesStandIn(const PeiServicesStandIn &) = delete;
  PeiServicesStandIn &operator=(const PeiServicesStandIn &) = delete;

  // What a PEIM entry receives.
  const EFI_PEI_SERVICES **services() { return &tablePointer_; }
  const std::vector<InstalledPpi> &ppis() const { return ppis_; }

  // The services with their arguments as addresses in `memory`.
  EFI_STATUS installPpi(uint64_t list, const PeiCallerMemory &memory);
  EFI_STATUS locatePpi(uint64_t guid, uint64_t instance, uint64_t descriptorOut, uint64_t ppiOut,
                       const PeiCallerMemory &memory);

private:
  static PeiServicesStandIn &from(const EFI_PEI_SERVICES **services);
  static EFI_STATUS EFIAPI installPpiSlot(const EFI_PEI_SERVICES **services,
                                          const EFI_PEI_PPI_DESCRIPTOR *list);
  static EFI_STATUS EFIAPI locatePpiSlot(const EFI_PEI_SERVICES **services, const EFI_GUID *guid,
                                         UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                         VOID **ppi);

  OwnedTable<EFI_PEI_SERVICES, PeiServicesStandIn> block_;
  const EFI_PEI_SERVICES *tablePointer_;
  FaultInjector &faults_;
  Trace &trace_;
  std::vector<InstalledPpi> ppis_;
};

} // namespace sim
