#include "sim/platform.h"

#include "sim/common/file_read.h"

#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/pei_services.h"
#include "firmware/uefi/protocol/acpi_support.h"
#include "firmware/uefi/protocol/firmware_volume2.h"

#include <fmt/format.h>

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

// Reads and checks the board's volumes; a relative file is looked for beside the module images.
std::vector<fv::FirmwareVolume> loadVolumes(const Board &board,
                                            const std::filesystem::path &moduleDir) {
  std::vector<fv::FirmwareVolume> volumes;
  for (size_t i = 0; i < board.firmwareVolumes.size(); ++i) {
    const FirmwareVolumeInit &v = board.firmwareVolumes[i];
    const std::string field = fmt::format("firmware_volumes[{}]", i);
    std::vector<uint8_t> bytes = v.image;
    std::string source = board.name + " (volume given in memory)";
    if (!v.file.empty()) {
      const std::filesystem::path path = v.file.is_relative() ? moduleDir / v.file : v.file;
      source = path.string();
      // A volume is at most 4 GiB: its length field is checked against the file anyway.
      FileRead read = readRegularFile(path, 1ull << 32);
      if (!read.bytes)
        throw BoardError(source, field, "a readable firmware volume image (" + read.error + ")");
      bytes = std::move(*read.bytes);
    }
    auto parsed = fv::FirmwareVolume::parse(bytes);
    if (!parsed)
      throw BoardError(source, field, "a valid firmware volume image (" + parsed.error + ")");
    volumes.push_back(std::move(*parsed.volume));
  }
  if (board.driversVolume && *board.driversVolume >= volumes.size())
    throw BoardError(board.name, "drivers_volume",
                     fmt::format("an index into firmware_volumes (0 to {}), got {}",
                                 volumes.empty() ? 0 : volumes.size() - 1, *board.driversVolume));
  return volumes;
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
      nv_(std::make_shared<VariableStore>(initialStore(board_, options_))),
      volumes_(loadVolumes(board_, options_.moduleDirectory)) {}

BootReport Platform::boot() {
  BootReport report;
  report.bootNumber = ++bootsDone_;
  report.machine = std::make_unique<Machine>(board_.machineForBoot(report.bootNumber));
  Machine &machine = *report.machine;
  machine.trace().enable(options_.trace);
  machine.trace().note("# boot " + std::to_string(report.bootNumber));
  report.faults = std::make_shared<FaultInjector>(board_.faults);
  CpuBinding bind(machine);

  runPei(report, *report.faults);
  if (options_.stopAfter != BootPhase::Pei)
    runDxe(report);

  report.faultsFired = report.faults->fired();
  // A reset keeps the non-volatile variables; so does the hand-over to the OS.
  nv_->dropVolatile();
  report.variables = *nv_;
  if (options_.nvramFile)
    nv_->save(*options_.nvramFile);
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

void Platform::runDxe(BootReport &report) {
  Machine &machine = *report.machine;
  report.dxe = std::make_unique<DxeServices>(board_.systemTableRevision, nv_, report.faults,
                                             machine.trace(), machine.clock());
  DxeServices &dxe = *report.dxe;
  DxeBinding bindServices(dxe);

  // The firmware volumes, each on a handle of its own, in board order.
  std::vector<EFI_HANDLE> volumeHandles;
  for (size_t i = 0; i < volumes_.size(); ++i) {
    EFI_HANDLE h = dxe.createHandle();
    report.volumes.push_back(
        std::make_unique<Fv2Volume>(dxe, volumes_[i], fmt::format("volume {}", i)));
    dxe.addProtocol(h, Guid::fromBytes(&gEfiFirmwareVolume2ProtocolGuid),
                    report.volumes.back()->protocol());
    volumeHandles.push_back(h);
  }
  // The device the drivers were loaded from: one of the volumes, or a handle with no volume on it.
  EFI_HANDLE volume =
      board_.driversVolume ? volumeHandles.at(*board_.driversVolume) : dxe.createHandle();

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
  // The ACPI support service is dispatched after the board's drivers: nothing asks for it before
  // ready-to-boot, and the drivers' handles keep their numbers whether a board has it or not.
  if (board_.acpiSupport) {
    report.acpiSupport = std::make_unique<AcpiSupport>(dxe);
    dxe.addProtocol(dxe.createHandle(), Guid::fromBytes(&gEfiAcpiSupportProtocolGuid),
                    report.acpiSupport->protocol());
  }
  for (const auto &e : dxe.events())
    if (!e->closed && e->group == Guid::fromBytes(&gEfiEventReadyToBootGuid))
      ++report.readyToBootArmed;
  for (unsigned signal = 0; signal < options_.readyToBootSignals; ++signal) {
    machine.trace().event("ready-to-boot");
    dxe.setPhaseHeader("# event ready-to-boot");
    if (dxe.runUntilReset(signalReadyToBoot, &dxe)) {
      report.reset = dxe.reset();
      break;
    }
  }
  dxe.setPhaseHeader("");
}

} // namespace sim
