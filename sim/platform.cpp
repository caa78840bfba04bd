#include "sim/platform.h"

#include "sim/common/file_read.h"
#include "sim/common/status.h"

#include "firmware/contract/boot_script_table.h"
#include "firmware/contract/tsc_frequency_table.h"
#include "sim/common/efi_guid.h"
#include "sim/s3/os_phase.h"

#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/pei_services.h"
#include "firmware/uefi/protocol/acpi_support.h"
#include "firmware/uefi/protocol/firmware_volume2.h"
#include "firmware/uefi/protocol/pcd.h"
#include "firmware/uefi/protocol/smm_base2.h"
#include "firmware/uefi/protocol/smm_communication.h"

#include <fmt/format.h>

#include <cstring>
#include <ostream>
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

// What the operating system finds, before it runs or sleeps: the devices and the table the table
// lockbox was stored from.
void markEndOfBoot(BootReport &report) {
  report.endOfBoot = report.machine->snapshot();
  const Lockbox *table = report.lockboxes
                             ? report.lockboxes->find(Guid::fromBytes(&gScriptTableLockboxGuid))
                             : nullptr;
  if (table && report.dxe && report.dxe->memory().contains(table->address, table->bytes.size())) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(table->address);
    report.scriptTableAtBootEnd.emplace(bytes, bytes + table->bytes.size());
  }
}

} // namespace

BoardVolumes loadBoardVolumes(const Board &board, const std::filesystem::path &moduleDir) {
  BoardVolumes volumes;
  for (size_t i = 0; i < board.firmwareVolumes.size(); ++i) {
    const FirmwareVolumeInit &v = board.firmwareVolumes[i];
    const std::string field = fmt::format("firmware_volumes[{}]", i);
    std::vector<uint8_t> bytes = v.image;
    // The volume's own file, when it has one, is named beside the reason.
    std::string source;
    if (!v.file.empty() || !v.built.empty()) {
      const std::filesystem::path path = !v.built.empty()       ? moduleDir / v.built
                                         : v.file.is_relative() ? moduleDir / v.file
                                                                : v.file;
      source = path.string() + ": ";
      // A volume is at most 4 GiB: its length field is checked against the file anyway.
      FileRead read = readRegularFile(path, 1ull << 32);
      if (!read.bytes)
        throw BoardError(board.label(), field,
                         "a readable firmware volume image (" + source + read.error + ")");
      bytes = std::move(*read.bytes);
    }
    auto parsed = fv::FirmwareVolume::parse(bytes);
    if (!parsed)
      throw BoardError(board.label(), field,
                       "a valid firmware volume image (" + source + parsed.error + ")");
    volumes.push_back(std::make_shared<const fv::FirmwareVolume>(std::move(*parsed.volume)));
  }
  if (board.driversVolume && *board.driversVolume >= volumes.size())
    throw BoardError(board.label(), "drivers_volume",
                     fmt::format("an index into firmware_volumes (0 to {}), got {}",
                                 volumes.empty() ? 0 : volumes.size() - 1, *board.driversVolume));
  return volumes;
}

namespace {

// The images the image engine runs, in boot order.
constexpr const char *kImageNames[] = {"SioEarlyInitPei", "SioConfigDxe", "BoardPciPolicyDxe"};

// The protocols that announce ready-to-lock, both produced by the platform.
constexpr Guid kDxeSmmReadyToLockGuid = toGuid(gEfiDxeSmmReadyToLockProtocolGuid);
constexpr Guid kSmmReadyToLockGuid = toGuid(gEfiSmmReadyToLockProtocolGuid);
// The configuration table that carries the TSC frequency in Hz.
constexpr Guid kTscFrequencyTableGuid = toGuid(gTscFrequencyTableGuid);

const char *phaseName(BootPhase p) {
  switch (p) {
  case BootPhase::Pei:
    return "PEI";
  case BootPhase::Dxe:
    return "the DXE drivers' entries";
  case BootPhase::ReadyToLock:
    return "ready-to-lock";
  case BootPhase::ReadyToBoot:
    return "ready-to-boot";
  }
  return "?";
}

struct DxeEntryCall {
  FirmwareCallGate *gate;
  const void *entry;
  EFI_HANDLE image;
  EFI_SYSTEM_TABLE *systemTable;
  EFI_STATUS status;
};

void callDxeEntry(void *arg) {
  auto *c = static_cast<DxeEntryCall *>(arg);
  c->status = c->gate->call(c->entry, {gateArg(c->image), gateArg(c->systemTable)});
}

void signalReadyToBoot(void *arg) {
  static_cast<DxeServices *>(arg)->signalGroup(Guid::fromBytes(&gEfiEventReadyToBootGuid));
}

// The protocol has no interface of its own; its installation is the announcement.
void installDxeReadyToLock(void *arg) {
  auto *dxe = static_cast<DxeServices *>(arg);
  EFI_HANDLE handle = nullptr;
  dxe->installProtocol(&handle, static_cast<const EFI_GUID *>(kDxeSmmReadyToLockGuid.data()),
                       EFI_NATIVE_INTERFACE, nullptr);
}

void installSmmReadyToLock(void *arg) {
  static_cast<SmmServices *>(arg)->installSmmProtocol(kSmmReadyToLockGuid, nullptr);
}

} // namespace

ModuleSet::ModuleSet(const std::filesystem::path &directory)
    : sioEarlyInitPei("SioEarlyInitPei", directory / "SioEarlyInitPei.so"),
      sioConfigDxe("SioConfigDxe", directory / "SioConfigDxe.so"),
      boardPciPolicyDxe("BoardPciPolicyDxe", directory / "BoardPciPolicyDxe.so") {}

Platform::Platform(Board board, PlatformOptions options)
    : board_(std::move(board)), options_(std::move(options)),
      modules_(options_.modules ? options_.modules
                                : std::make_shared<const ModuleSet>(options_.moduleDirectory)),
      sioEarlyInitPei_(modules_->sioEarlyInitPei), sioConfigDxe_(modules_->sioConfigDxe),
      boardPciPolicyDxe_(modules_->boardPciPolicyDxe),
      nv_(std::make_shared<VariableStore>(initialStore(board_, options_))),
      cmos_(board_.cmos.contents()),
      volumes_(options_.volumes ? *options_.volumes
                                : loadBoardVolumes(board_, options_.moduleDirectory)),
      arena_(options_.arena ? options_.arena : std::make_shared<LowMemoryArena>()),
      traceBuffers_(options_.traceBuffers ? options_.traceBuffers
                                          : std::make_shared<TraceBufferPool>()),
      handed_(options_.handed ? options_.handed : std::make_shared<HandedObjects>()) {
  if (options_.arena && !arena_->reset())
    throw std::logic_error("the shared firmware memory still holds blocks of an earlier platform's "
                           "boot, or could not be started over");
  if (options_.handed && !handed_->reset())
    throw std::logic_error("the shared handed objects still hold objects of an earlier platform's "
                           "boot, or could not be started over");
  if (options_.windows)
    windows_ = options_.windows;
  if (options_.engine == Engine::Image && options_.imageEngine) {
    imageEngine_ = options_.imageEngine;
    if (!imageEngine_->usesMemoryOf(arena_.get(), handed_.get()))
      throw std::logic_error("a kept image engine needs the arena and handed objects it was made "
                             "with");
    for (const char *name : kImageNames)
      if (imageEngine_->image(name)->file != options_.imageDirectory / (std::string(name) + ".efi"))
        throw std::logic_error("a kept image engine runs the images of another folder");
    imageEngine_->startOver();
  } else if (options_.engine == Engine::Image) {
    PlatformOptions own = options_;
    own.arena = arena_;
    own.handed = handed_;
    imageEngine_ = makeImageEngine(own);
  }
}

std::shared_ptr<ImageEngine> makeImageEngine(const PlatformOptions &options) {
  if (!options.arena || !options.handed)
    throw std::logic_error("an image engine needs the platforms' arena and handed objects");
  auto engine = std::make_shared<ImageEngine>(
      options.arena, options.handed, ImageEngineOptions{.blockBudget = options.imageBlockBudget});
  for (const char *name : kImageNames)
    engine->addImage(name, options.imageDirectory / (std::string(name) + ".efi"),
                     name == std::string_view("SioEarlyInitPei") ? ImageWidth::Ia32
                                                                 : ImageWidth::X64);
  return engine;
}

std::filesystem::path defaultImageDirectory() {
  static const std::filesystem::path directory = defaultModuleDirectory().parent_path() / "efi";
  return directory;
}

std::vector<EngineModule> Platform::engineModules() const {
  std::vector<EngineModule> out;
  if (!imageEngine_)
    return out;
  for (const char *name : kImageNames) {
    const PeModuleFile *f = imageEngine_->image(name);
    out.push_back({name, true, f->file, f->sha256, ""});
  }
  return out;
}

BootReport Platform::boot() {
  BootReport report;
  report.bootNumber = ++bootsDone_;
  report.modules.reserve(4); // the PEI module, the two DXE drivers and an SMM instance
  MachineConfig config = board_.machineForBoot(report.bootNumber);
  config.cmos = cmos_;
  report.machine = std::make_unique<Machine>(config, windows_, traceBuffers_);
  Machine &machine = *report.machine;
  machine.trace().enable(options_.trace);
  if (options_.trace)
    machine.trace().note("# boot " + std::to_string(report.bootNumber));
  report.faults = std::make_shared<FaultInjector>(board_.faults);
  CpuBinding bind(machine);
  if (imageEngine_) {
    for (const auto &nic : machine.nics())
      imageEngine_->addDeviceWindow(nic->address(), kNicWindowSize);
    // Where a controller without a register file has its registers: the bus answers there.
    for (const uint64_t page : machine.mirroredPages())
      imageEngine_->addDeviceWindow(page, 4096);
  }

  runPei(report, *report.faults);
  if (options_.stopAfter != BootPhase::Pei)
    runDxe(report);
  // A boot without S3 cycles ends here; one with cycles was taken before the first sleep.
  if (report.s3Resumes.empty())
    markEndOfBoot(report);
  if (report.reset)
    report.endedBy =
        fmt::format("{} reset during {}", report.reset->type == EfiResetCold ? "cold" : "other",
                    phaseName(report.phase));
  else if (report.phase == BootPhase::ReadyToBoot)
    report.endedBy = "ready-to-boot reached";
  else
    report.endedBy = fmt::format("stopped after {}", phaseName(report.phase));

  if (imageEngine_) {
    report.imageFaults = imageEngine_->takeFaults();
    report.accessOrigins = imageEngine_->takeOrigins();
  }
  cmos_ = machine.cmos().contents();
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
  if (imageEngine_) {
    // The image's copy lives for PEI only, as the host build's instance does.
    const std::unique_ptr<EmulatedInstance> instance =
        imageEngine_->instantiate(sioEarlyInitPei_.name());
    const uint32_t services = imageEngine_->bindPeiServices(pei);
    struct Unbind {
      ImageEngine &engine;
      ~Unbind() { engine.unbindPeiServices(); }
    } unbind{*imageEngine_};
    machine.trace().module("SioEarlyInitPei");
    const EFI_STATUS status = widenIa32Status(imageEngine_->call(instance->entry(), {0, services}));
    report.modules.push_back({"SioEarlyInitPei", status});
  } else {
    runPeiHostBuild(report, pei);
  }
  report.ppis = pei.ppis();
  // The descriptors point into the PEI module's image, which is gone once PEI ends.
  for (auto &p : report.ppis) {
    p.ppi = nullptr;
    p.descriptor = nullptr;
  }
}

void Platform::runPeiHostBuild(BootReport &report, PeiServicesStandIn &pei) {
  Machine &machine = *report.machine;
  auto instance = sioEarlyInitPei_.instantiate();
  auto *entry = instance->entry<EFI_STATUS EFIAPI(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **)>(
      "SioEarlyInitPeiEntry");
  if (!entry)
    throw std::runtime_error("SioEarlyInitPei has no entry point SioEarlyInitPeiEntry");
  machine.trace().module("SioEarlyInitPei");
  const EFI_STATUS status = entry(nullptr, pei.services());
  report.modules.push_back({"SioEarlyInitPei", status});
}

bool Platform::runDriver(BootReport &report, const ModuleImage &image, const char *entryName,
                         EFI_HANDLE device, bool smm) {
  Machine &machine = *report.machine;
  DxeServices &dxe = *report.dxe;
  ModuleInstance *instance = nullptr;
  EmulatedInstance *emulated = nullptr;
  const void *entry = nullptr;
  if (imageEngine_) {
    report.emulatedInstances.push_back(imageEngine_->instantiate(image.name()));
    emulated = report.emulatedInstances.back().get();
    entry = emulated->entry();
  } else {
    report.instances.push_back(image.instantiate());
    instance = report.instances.back().get();
    entry = instance->symbol(entryName);
  }
  if (!entry)
    throw std::runtime_error(image.name() + " has no entry point " + entryName);
  DxeEntryCall call{&dxe.gate(), entry, dxe.addLoadedImage(device), dxe.systemTable(), 0};
  // Stated whether or not the trace is recorded: it opens the module's section of accesses.
  dxe.setPhaseHeader("# module ", image.name(), smm ? " (SMM)" : "");
  machine.trace().noteLine(dxe.phaseHeader());
  bool reset = false;
  if (smm) {
    SmmScope inSmm(*report.smm);
    reset = dxe.runUntilReset(callDxeEntry, &call);
  } else {
    reset = dxe.runUntilReset(callDxeEntry, &call);
  }
  report.modules.push_back({image.name(), call.status, !reset, smm, false});
  if (smm)
    report.smmInstance = instance;
  if (reset) {
    report.reset = dxe.reset();
    return false; // nothing more of this boot touches the machine
  }
  // A DXE core unloads a driver whose entry failed; whatever it left registered must not be
  // called any more.
  if (EFI_ERROR(call.status)) {
    std::vector<AddressRange> ranges;
    if (emulated) {
      emulated->unload();
      ranges = emulated->ranges();
    } else {
      instance->unload();
      ranges = instance->ranges();
    }
    dxe.markUnloaded(std::move(ranges), image.name() + (smm ? " (SMM)" : ""));
    report.modules.back().unloaded = true;
  }
  return true;
}

bool Platform::runPhase(BootReport &report, const char *event, void (*call)(void *), void *arg) {
  report.dxe->setPhaseHeader("# event ", event);
  report.machine->trace().noteLine(report.dxe->phaseHeader());
  if (report.dxe->runUntilReset(call, arg)) {
    report.reset = report.dxe->reset();
    return false;
  }
  return true;
}

// The services the PCI policy driver meets, as the board offers them: configuration values, SMM
// (base protocol, communication with the lockbox service), the setup-data producer, and a TSC
// table some earlier module installed.
void Platform::startPolicyServices(BootReport &report) {
  DxeServices &dxe = *report.dxe;
  if (board_.pcdProtocol) {
    report.pcd = std::make_unique<PcdService>(dxe);
    dxe.addProtocol(dxe.createHandle(), Guid::fromBytes(&gEfiPcdProtocolGuid),
                    report.pcd->protocol());
  }
  report.smm = std::make_unique<SmmServices>(dxe);
  if (board_.smm.base2)
    dxe.addProtocol(dxe.createHandle(), Guid::fromBytes(&gEfiSmmBase2ProtocolGuid),
                    report.smm->base2());
  if (board_.smm.communication) {
    // Every boot here starts from power-on: the lockboxes of an earlier boot are gone.
    report.lockboxes = std::make_shared<LockboxVault>();
    report.smmCommunication =
        std::make_unique<SmmCommunication>(dxe, report.lockboxes, &report.smm->smram());
    dxe.addProtocol(dxe.createHandle(), Guid::fromBytes(&gEfiSmmCommunicationProtocolGuid),
                    report.smmCommunication->protocol());
  }
  if (board_.setupData) {
    const SetupDataInit &s = *board_.setupData;
    report.setupData = std::make_unique<SetupDataProducer>(
        SetupDataFields{s.ethernetRegE00Enable, s.presenceCheckEnable, s.presenceDeviceId,
                        s.presenceVendorId},
        arena_);
    dxe.addProtocol(dxe.createHandle(), kSetupDataProtocolGuid, report.setupData->protocol());
  }
  if (board_.tscTableHz) {
    void *word = dxe.memory().allocatePool(sizeof(uint64_t));
    if (!word)
      throw std::runtime_error("no memory below 4 GiB for the TSC frequency table");
    std::memcpy(word, &*board_.tscTableHz, sizeof(uint64_t));
    dxe.installConfigurationTable(static_cast<const EFI_GUID *>(kTscFrequencyTableGuid.data()),
                                  word);
  }
}

void Platform::runDxe(BootReport &report) {
  Machine &machine = *report.machine;
  report.phase = BootPhase::Dxe;
  report.dxe = std::make_unique<DxeServices>(board_.systemTableRevision, nv_, report.faults,
                                             machine.trace(), machine.clock(), arena_, handed_);
  DxeServices &dxe = *report.dxe;
  if (imageEngine_)
    dxe.setGate(imageEngine_);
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
  startPolicyServices(report);

  if (board_.readyToLock == ReadyToLock::BeforeDrivers &&
      !runPhase(report, "dxe-ready-to-lock", installDxeReadyToLock, &dxe))
    return;
  if (!runDriver(report, sioConfigDxe_, "SioConfigDxeEntryPoint", volume, false) ||
      !runDriver(report, boardPciPolicyDxe_, "BoardPciPolicyDxeEntryPoint", volume, false))
    return;
  // An SMM module runs from SMRAM once SMM is set up, after the DXE drivers that SMM needs.
  if (board_.smm.smmInstance &&
      !runDriver(report, boardPciPolicyDxe_, "BoardPciPolicyDxeEntryPoint", volume, true))
    return;

  if (options_.stopAfter == BootPhase::Dxe) {
    dxe.setPhaseHeader("");
    return;
  }
  report.phase = BootPhase::ReadyToLock;
  if (board_.readyToLock == ReadyToLock::AfterDrivers &&
      !runPhase(report, "dxe-ready-to-lock", installDxeReadyToLock, &dxe))
    return;
  if (board_.readyToLock != ReadyToLock::None &&
      !runPhase(report, "smm-ready-to-lock", installSmmReadyToLock, report.smm.get()))
    return;

  report.phase = BootPhase::ReadyToBoot;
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
  for (unsigned signal = 0; signal < options_.readyToBootSignals; ++signal)
    if (!runPhase(report, "ready-to-boot", signalReadyToBoot, &dxe)) {
      dxe.setPhaseHeader("");
      return;
    }
  dxe.setPhaseHeader("");
  // The boot is over: what the operating system finds, before it runs or sleeps.
  markEndOfBoot(report);
  for (unsigned cycle = 1; cycle <= board_.s3.cycles; ++cycle)
    runS3Cycle(report, cycle);
}

namespace {

// The lockbox service failing the resume path, as the board asks.
void applyLockboxFault(S3LockboxFault fault, LockboxVault &vault) {
  switch (fault) {
  case S3LockboxFault::None:
    break;
  case S3LockboxFault::NoRestoreInPlace:
    for (const Lockbox &b : std::vector<Lockbox>(vault.lockboxes()))
      vault.find(b.guid)->attributes &= ~kLockboxRestoreInPlace;
    break;
  case S3LockboxFault::LoseTable:
    vault.remove(Guid::fromBytes(&gScriptTableLockboxGuid));
    break;
  case S3LockboxFault::LoseAddress:
    vault.remove(Guid::fromBytes(&gScriptAddressLockboxGuid));
    break;
  }
}

} // namespace

// At run time an SMI handler of the SMM instance programs a register and records the write with
// the instance's SMM-resident recorder.
void Platform::recordInSmm(BootReport &report, S3Cycle &cycle) {
  if (board_.s3.smmRecords.empty())
    return;
  using RecordFn = EFI_STATUS EFIAPI(UINT32, UINT64, UINTN, const VOID *);
  RecordFn *record = report.smmInstance && !report.smmInstance->unloaded()
                         ? report.smmInstance->entry<RecordFn>("BoardPciPolicySmiRecordMemWrite")
                         : nullptr;
  for (const auto &r : board_.s3.smmRecords) {
    if (imageEngine_) {
      cycle.smmRecords.push_back(fmt::format(
          "{:#x} <- {:#x}: not recorded: the SMI record hook exists only in the host build",
          r.address, r.value));
      continue;
    }
    if (!record) {
      cycle.smmRecords.push_back(
          fmt::format("{:#x} <- {:#x}: no SMM instance runs to record it", r.address, r.value));
      continue;
    }
    report.machine->mmioWrite(r.address, 32, r.value);
    SmmScope inSmm(*report.smm);
    const EFI_STATUS s = record(EfiBootScriptWidthUint32, r.address, 1, &r.value);
    cycle.smmRecords.push_back(
        fmt::format("{:#x} <- {:#x}: recorded, {}", r.address, r.value, statusName(s)));
  }
}

// The operating system runs (and may attack the boot script), the board sleeps, and the resume
// path puts the lockboxes back and replays the table. Memory and CMOS keep their contents; the
// devices lose theirs.
void Platform::runS3Cycle(BootReport &report, unsigned cycle) {
  Machine &machine = *report.machine;
  DxeServices &dxe = *report.dxe;
  S3Cycle c;
  c.cycle = cycle;
  machine.trace().event(fmt::format("os {}", cycle));
  if (!report.lockboxes)
    report.lockboxes = std::make_shared<LockboxVault>(); // nothing was ever stored
  // The boot-time state is where the address lockbox was stored from.
  const Lockbox *address = report.lockboxes->find(Guid::fromBytes(&gScriptAddressLockboxGuid));
  const uint64_t state = address ? address->address : 0;
  recordInSmm(report, c);
  std::vector<uint64_t> osPages;
  for (S3Tamper t : board_.s3.tamper)
    c.tampered.push_back(applyTamper(t, dxe.memory(), state, osPages));
  c.beforeSleep = machine.snapshot();
  applyLockboxFault(board_.s3.lockboxFault, *report.lockboxes);

  machine.trace().event(fmt::format("s3-sleep {}", cycle));
  machine.sleepDevices();
  machine.trace().event("s3-resume");
  const LowMemory &memory = dxe.memory();
  c.run = runS3Resume(
      *report.lockboxes, [&memory](uint64_t a, uint64_t n) { return memory.contains(a, n); },
      machine);
  c.afterResume = machine.snapshot();
  report.s3Resumes.push_back(std::move(c));
  // The forged tables were the operating system's: once the resume path has run, the next cycle's
  // system starts without them. Kept, they filled the firmware's memory after a few hundred cycles.
  // A state the resume left pointing at one reads as memory nobody vouches for, and is refused.
  for (const uint64_t page : osPages)
    dxe.memory().freePages(page, 1);
}

} // namespace sim
