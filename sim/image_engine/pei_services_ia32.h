// The PEI services as an emulated IA32 module sees them: an EFI_PEI_SERVICES table of 32-bit
// slots, and the pointer to it, in the IA32 processor's table page. InstallPpi and LocatePpi hold
// trap addresses that end in the bound PeiServicesStandIn with the caller's 32-bit memory, so a
// PEIM's calls leave the same trace lines, meet the same fault rules and count in the same
// account as under the host build. Every other slot is null, as in the host build's table.
#pragma once

#include <cstdint>

namespace sim {

class EmulatorCore;
class PeiServicesStandIn;

class Ia32PeiServices {
public:
  // Registers the service traps with `core` (an IA32 one), once for the core's lifetime.
  explicit Ia32PeiServices(EmulatorCore &core);

  // Writes the table afresh (firmware may have written over it) and points it at `pei`; returns
  // the address of the services pointer, the PEIM entry's second argument.
  uint32_t bind(PeiServicesStandIn &pei);
  void unbind() { pei_ = nullptr; }

private:
  EmulatorCore &core_;
  PeiServicesStandIn *pei_ = nullptr;
  uint32_t installPpiTrap_ = 0;
  uint32_t locatePpiTrap_ = 0;
};

} // namespace sim
