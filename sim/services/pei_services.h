// PEI services stand-in: a real EFI_PEI_SERVICES table whose InstallPpi and LocatePpi keep a PPI
// database. Every call goes through fault injection and leaves a line in the trace.
#pragma once

#include "firmware/uefi/pei_services.h"
#include "sim/common/guid.h"
#include "sim/machine/trace.h"
#include "sim/services/fault_injector.h"
#include "sim/services/owned_table.h"

#include <vector>

namespace sim {

struct InstalledPpi {
  Guid guid;
  uint64_t flags;
  const void *ppi;
  const EFI_PEI_PPI_DESCRIPTOR *descriptor;
};

class PeiServicesStandIn {
public:
  PeiServicesStandIn(FaultInjector &faults, Trace &trace);
  PeiServicesStandIn(const PeiServicesStandIn &) = delete;
  PeiServicesStandIn &operator=(const PeiServicesStandIn &) = delete;

  // What a PEIM entry receives.
  const EFI_PEI_SERVICES **services() { return &tablePointer_; }
  const std::vector<InstalledPpi> &ppis() const { return ppis_; }

private:
  static PeiServicesStandIn &from(const EFI_PEI_SERVICES **services);
  static EFI_STATUS EFIAPI installPpi(const EFI_PEI_SERVICES **services,
                                      const EFI_PEI_PPI_DESCRIPTOR *list);
  static EFI_STATUS EFIAPI locatePpi(const EFI_PEI_SERVICES **services, const EFI_GUID *guid,
                                     UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                     VOID **ppi);

  OwnedTable<EFI_PEI_SERVICES, PeiServicesStandIn> block_;
  const EFI_PEI_SERVICES *tablePointer_;
  FaultInjector &faults_;
  Trace &trace_;
  std::vector<InstalledPpi> ppis_;
};

} // namespace sim
