#include "sim/platform.h"

#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/pei_services.h"

#include <stdexcept>

namespace sim {
namespace {

VariableStore initialStore(const Board &board, const PlatformOptions &options) {
  if (options.nvramFile && std::filesystem::exists(*options.nvramFile))
    return VariableStore::load(*options.nvramFile);
  VariableStore store;
  for (const auto &v : board.variables)
    store.put(v.name, v.guid, StoredVariable{v.attributes, v.data});
  return store;
}

struct DxeEntryCall {
  EFI_IMAGE_ENTRY_POINT entry;
  EFI_HANDLE image;
  EFI_SYSTEM_TABLE *systemTable;
  EFI_STATUS status;
};

void callDxeEntry(void *arg) {
  auto *c = static_cast<DxeEntryCall *>(arg);
  c->status = c->entry(c->image, c->systemTable);
}

void signalReadyToBoot(void *arg) {
  static_cast<DxeServices *>(arg)->signalGroup(Guid::fromBytes(&gEfiEventReadyToBootGuid));
}

} // namespace

Platform::Platform(Board board, PlatformOptions options)
    : board_(std::move(board)), options_(std::move(options)),
      sioEarlyInitPei_("SioEarlyInitPei", options_.moduleDirectory / "SioEarlyInitPei.so"),
      sioConfigDxe_("SioConfigDxe", options_.moduleDirectory / "SioConfigDxe.so"),
      nv_(initialStore(board_, options_)) {}

BootReport Platform::boot() {
  BootReport report;
  report.bootNumber = ++bootsDone_;
  report.machine = std::make_unique<Machine>(board_.machineForBoot(report.bootNumber));
  Machine &machine = *report.machine;
  machine.trace().enable(options_.trace);
  machine.trace().note("# boot " + std::to_string(report.bootNumber));
  FaultInjector faults(board_.faults);
  CpuBinding bind(machine);

  runPei(report, faults);
  if (options_.stopAfter != BootPhase::Pei)
    runDxe(report, faults);

  report.faultsFired = faults.fired();
  // A reset keeps the non-volatile variables; so does the hand-over to the OS.
  nv_.dropVolatile();
  report.variables = nv_;
  if (options_.nvramFile)
    nv_.save(*options_.nvramFile);
  return report;
}

void Platform::runPei(BootReport &report, FaultInjector &faults) {
  Machine &machine = *report.machine;
  PeiServicesStandIn pei(faults, machine.trace());
  auto instance = sioEarlyInitPei_.instantiate();
  auto *entry = instance->entry<EFI_STATUS EFIAPI(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **)>(
      "SioEarlyInitPeiEntry");
  if (!entry)
    throw std::runtime_error("SioEarlyInitPei has no entry point SioEarlyInitPeiEntry");
  machine.trace().module("SioEarlyInitPei");
  const EFI_STATUS status = entry(nullptr, pei.services());
  report.modules.push_back({"SioEarlyInitPei", status});
  report.ppis = pei.ppis();
  // The descriptors point into the PEI module's image, which is gone once PEI ends.
  for (auto &p : report.ppis) {
    p.ppi = nullptr;
    p.descriptor = nullptr;
  }
}

void Platform::runDxe(BootReport &report, FaultInjector &faults) {
  Machine &machine = *report.machine;
  report.dxe = std::make_unique<DxeServices>(board_.systemTableRevision, nv_, faults,
                                             machine.trace(), machine.clock());
  DxeServices &dxe = *report.dxe;
  DxeBinding bindServices(dxe);

  // The volume the drivers were loaded from.
  EFI_HANDLE volume = dxe.createHandle();

  struct Driver {
    const ModuleImage &image;
    const char *entryName;
  };
  const Driver drivers[] = {{sioConfigDxe_, "SioConfigDxeEntryPoint"}};
  for (const Driver &d : drivers) {
    report.instances.push_back(d.image.instantiate());
    auto *entry = report.instances.back()->entry<EFI_STATUS EFIAPI(EFI_HANDLE, EFI_SYSTEM_TABLE *)>(
        d.entryName);
    if (!entry)
      throw std::runtime_error(d.image.name() + " has no entry point " + d.entryName);
    DxeEntryCall call{entry, dxe.addLoadedImage(volume), dxe.systemTable(), 0};
    const std::string header = "# module " + d.image.name();
    machine.trace().note(header);
    dxe.setPhaseHeader(header);
    const bool reset = dxe.runUntilReset(callDxeEntry, &call);
    report.modules.push_back({d.image.name(), call.status, !reset});
    if (reset) {
      report.reset = dxe.reset();
      return; // nothing more of this boot touches the machine
    }
  }

  if (options_.stopAfter == BootPhase::Dxe)
    return;
  for (const auto &e : dxe.events())
    if (!e->closed && e->group == Guid::fromBytes(&gEfiEventReadyToBootGuid))
      ++report.readyToBootArmed;
  machine.trace().event("ready-to-boot");
  dxe.setPhaseHeader("# event ready-to-boot");
  if (dxe.runUntilReset(signalReadyToBoot, &dxe))
    report.reset = dxe.reset();
  dxe.setPhaseHeader("");
}

} // namespace sim
