#include "sim/platform.h"

#include "firmware/uefi/pei_services.h"

#include <stdexcept>

namespace sim {

Platform::Platform(Board board, PlatformOptions options)
    : board_(std::move(board)), options_(std::move(options)),
      sioEarlyInitPei_("SioEarlyInitPei", options_.moduleDirectory / "SioEarlyInitPei.so") {}

BootReport Platform::boot() {
  BootReport report;
  report.bootNumber = ++bootsDone_;
  report.machine = std::make_unique<Machine>(board_.machineForBoot(report.bootNumber));
  Machine &machine = *report.machine;
  machine.trace().enable(options_.trace);
  machine.trace().note("# boot " + std::to_string(report.bootNumber));
  FaultInjector faults(board_.faults);
  CpuBinding bind(machine);

  // PEI: the dispatcher runs SioEarlyInitPei once.
  {
    PeiServicesStandIn pei(faults, machine.trace());
    auto instance = sioEarlyInitPei_.instantiate();
    auto *entry = instance->entry<EFI_STATUS EFIAPI(EFI_PEI_FILE_HANDLE,
                                                    const EFI_PEI_SERVICES **)>("SioEarlyInitPeiEntry");
    if (!entry)
      throw std::runtime_error("SioEarlyInitPei has no entry point SioEarlyInitPeiEntry");
    machine.trace().module("SioEarlyInitPei");
    const EFI_STATUS status = entry(nullptr, pei.services());
    report.modules.push_back({"SioEarlyInitPei", status});
    report.ppis = pei.ppis();
    // The PPI descriptors point into the module image, which PEI leaves behind.
    for (auto &p : report.ppis) {
      p.ppi = nullptr;
      p.descriptor = nullptr;
    }
  }
  report.faultsFired = faults.fired();
  return report;
}

} // namespace sim
