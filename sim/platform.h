// The simulated boot flow. A Platform holds what survives from one boot to the next (the
// non-volatile variable store and CMOS) and runs boots: power-on of a fresh machine, PEI with
// SioEarlyInitPei, DXE with SioConfigDxe and BoardPciPolicyDxe (and, on boards that ask for it, a
// second BoardPciPolicyDxe instance as an SMM module), ready-to-lock, then the ready-to-boot
// signal. A cold reset ends a boot wherever it happens.
#pragma once

#include "sim/board/board.h"
#include "sim/fv/firmware_volume.h"
#include "sim/image_engine/image_engine.h"
#include "sim/machine/machine.h"
#include "sim/module_image.h"
#include "sim/s3/resume_path.h"
#include "sim/services/dxe/acpi_support.h"
#include "sim/services/dxe/dxe_services.h"
#include "sim/services/dxe/fv2_volume.h"
#include "sim/services/smm/lockbox_service.h"
#include "sim/services/dxe/pcd_service.h"
#include "sim/services/pei/pei_services.h"
#include "sim/services/dxe/setup_data_producer.h"
#include "sim/services/smm/smm_communication.h"
#include "sim/services/smm/smm_services.h"
#include "sim/services/store/variable_store.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ModuleRun {
  std::string name;
  uint64_t status;
  bool returned = true;  // false when the entry ended in ResetSystem
  bool smm = false;      // run as an SMM module
  bool unloaded = false; // the platform unloaded the image because its entry failed
};

// One S3 sleep and resume after the boot: what the operating system phase did, the controllers
// before the sleep and right after the resume path ran, and what the resume path did.
struct S3Cycle {
  unsigned cycle = 0; // 1, 2, ...
  std::vector<std::string> tampered;
  std::vector<std::string> smmRecords; // what the SMM instance recorded at run time
  MachineSnapshot beforeSleep;
  MachineSnapshot afterResume;
  ResumeRun run;
};

// The platform phases of a boot, in order; a boot may end in any of them.
enum class BootPhase { Pei, Dxe, ReadyToLock, ReadyToBoot };

// Everything one boot left behind, for the account and for tests. Module instances stay loaded
// as long as the report lives, so the interfaces they installed can still be called.
struct BootReport {
  unsigned bootNumber = 0;
  std::unique_ptr<Machine> machine; // final hardware state and the trace
  // The devices as the boot left them: when it ended, before the first S3 sleep (`machine` shows
  // them after the last resume).
  MachineSnapshot endOfBoot;
  // What the memory the table lockbox was stored from held when the boot ended, before the
  // operating system could write it; none without that lockbox or with one outside firmware memory.
  std::optional<std::vector<uint8_t>> scriptTableAtBootEnd;
  std::vector<ModuleRun> modules;
  std::vector<InstalledPpi> ppis;
  std::vector<std::string> faultsFired;
  std::shared_ptr<FaultInjector> faults; // counts this boot's service calls
  std::vector<std::unique_ptr<ModuleInstance>> instances;
  // The BoardPciPolicyDxe instance run as an SMM module, if any (one of `instances`).
  ModuleInstance *smmInstance = nullptr;
  std::unique_ptr<DxeServices> dxe; // handles, events, memory and tables at the end of the boot
  // The services of the PCI policy half, as the boot left them; null when the board has none of
  // that kind or the boot ended before they were started. They need `dxe`, so they come after it.
  std::unique_ptr<PcdService> pcd;
  std::unique_ptr<SmmServices> smm;
  std::shared_ptr<LockboxVault> lockboxes; // what the lockbox service holds
  std::unique_ptr<SmmCommunication> smmCommunication;
  std::unique_ptr<SetupDataProducer> setupData;
  // The board's firmware volumes as the drivers saw them, in board order (with their call counts).
  std::vector<std::unique_ptr<Fv2Volume>> volumes;
  // The ACPI support service and the tables installed through it; null when the board has none or
  // the boot did not reach the point where the service is started.
  std::unique_ptr<AcpiSupport> acpiSupport;
  VariableStore variables; // the store at the end of the boot
  // Ready-to-boot notifications that were armed when the platform signalled the group.
  size_t readyToBootArmed = 0;
  std::optional<ResetRecord> reset;
  // The phase the boot was in when it ended (the last one it reached).
  BootPhase phase = BootPhase::Pei;
  // Why the boot ended: "ready-to-boot reached", "stopped after ...", "cold reset during ...".
  std::string endedBy;
  std::vector<S3Cycle> s3Resumes;
  // Under the image engine: the emulated module copies of this boot (its DXE drivers; the PEI
  // module's copy goes back when PEI ends) and the faults of emulated code, in order.
  std::vector<std::unique_ptr<EmulatedInstance>> emulatedInstances;
  std::vector<ImageFault> imageFaults;
  // With the trace on: the instruction of an image behind each access emulated code made.
  std::vector<AccessOrigin> accessOrigins;
};

// The three module images a platform boots, each with its pool of loaded copies. Platforms made
// one after another (a fuzzer's, a test's) can share one set, so that only the first loads the
// images; two live platforms never share a copy (see ModuleImage).
struct ModuleSet {
  explicit ModuleSet(const std::filesystem::path &directory);
  ModuleImage sioEarlyInitPei;
  ModuleImage sioConfigDxe;
  ModuleImage boardPciPolicyDxe;
};
// A board's firmware volumes, read and checked, in board order.
using BoardVolumes = std::vector<std::shared_ptr<const fv::FirmwareVolume>>;
// Reads and checks `board`'s volumes; a built volume or a relative file is looked for in
// `moduleDirectory`. Throws BoardError for a volume that cannot be read or is damaged.
BoardVolumes loadBoardVolumes(const Board &board, const std::filesystem::path &moduleDirectory);

// Which build of the modules a platform runs: the host build (shared objects of the host
// compiler) or the PE images that ship, executed in the CPU emulator.
enum class Engine { Host, Image };

// The images of the project's own build: `efi/` beside the folder of the running program.
std::filesystem::path defaultImageDirectory();

struct PlatformOptions {
  bool trace = false;
  BootPhase stopAfter = BootPhase::ReadyToBoot;
  std::filesystem::path moduleDirectory = defaultModuleDirectory();
  // When set, the non-volatile store is read from this file (if it exists) instead of the
  // board's initial variables, and written back after every boot.
  std::optional<std::filesystem::path> nvramFile;
  // How often the ready-to-boot group is signalled: a boot manager signals it again for every boot
  // option it tries.
  unsigned readyToBootSignals = 1;
  // The images to boot; null: loaded from moduleDirectory for this platform alone.
  std::shared_ptr<const ModuleSet> modules;
  Engine engine = Engine::Host;
  // Where the image engine finds SioEarlyInitPei.efi, SioConfigDxe.efi and BoardPciPolicyDxe.efi.
  std::filesystem::path imageDirectory = defaultImageDirectory();
  // Translated blocks one emulated call may run before it is reported as a hang.
  uint64_t imageBlockBudget = ImageEngineOptions{}.blockBudget;
  // Device register windows kept for platforms made one after another (a fault-matrix worker's),
  // so that a new platform maps none of its own; null: the platform keeps its own.
  std::shared_ptr<HostWindowPool> windows;
  // The firmware's memory, kept for platforms made one after another (a fault-matrix worker's
  // cases, a fuzzer's inputs): each new platform starts it over as new, so its boots get the
  // addresses a platform of its own would get, without faulting the pages in again. Every report
  // of the platform before must be gone by then (std::logic_error otherwise). Null: the platform
  // keeps its own.
  std::shared_ptr<LowMemoryArena> arena;
  // The trace lists, kept likewise: grown to a boot's size once for all of them. Null: the
  // platform keeps its own.
  std::shared_ptr<TraceBufferPool> traceBuffers;
  // The board's firmware volumes already read and checked (loadBoardVolumes), for platforms of one
  // board made one after another; null: the platform reads them from the board.
  std::shared_ptr<const BoardVolumes> volumes;
  // Where the host objects handed to firmware live, kept likewise (started over by each new
  // platform, as the arena). Null: the platform keeps its own.
  std::shared_ptr<HandedObjects> handed;
  // Under the image engine: the engine, with the code it translated, kept for platforms of one
  // board made one after another (makeImageEngine, with this arena and these handed objects).
  // Each new platform starts it over as new. Null: the platform makes its own.
  std::shared_ptr<ImageEngine> imageEngine;
};

// An image engine for `options`' images, arena and handed objects (both required), to be kept in
// PlatformOptions::imageEngine. Throws ImageFileError for an image its slot cannot run.
std::shared_ptr<ImageEngine> makeImageEngine(const PlatformOptions &options);

// What the image engine runs of each module: the image file and its SHA-256 (`emulated` and `note`
// stay for a module some engine might leave to the host build, saying why).
struct EngineModule {
  std::string name;
  bool emulated = false;
  std::filesystem::path file;
  std::string sha256;
  std::string note;
};

class Platform {
public:
  // Throws StoreFileError for a damaged store file, std::runtime_error for a missing module,
  // BoardError for a firmware volume that cannot be read or is damaged.
  explicit Platform(Board board, PlatformOptions options = {});

  const Board &board() const { return board_; }
  const VariableStore &variables() const { return *nv_; }
  // What the CMOS will hold when the next boot powers on.
  const CmosBanks &cmos() const { return cmos_; }
  // Runs the next boot (the first call is boot 1).
  BootReport boot();
  Engine engine() const { return options_.engine; }
  // Under the image engine, what runs of each module, in boot order; empty under the host one.
  std::vector<EngineModule> engineModules() const;

private:
  void runPei(BootReport &report, FaultInjector &faults);
  void runPeiHostBuild(BootReport &report, PeiServicesStandIn &pei);
  void runDxe(BootReport &report);
  void startPolicyServices(BootReport &report);
  bool runDriver(BootReport &report, const ModuleImage &image, const char *entryName,
                 EFI_HANDLE device, bool smm);
  bool runPhase(BootReport &report, const char *event, void (*call)(void *), void *arg);
  void runS3Cycle(BootReport &report, unsigned cycle);
  void recordInSmm(BootReport &report, S3Cycle &cycle);

  Board board_;
  PlatformOptions options_;
  std::shared_ptr<const ModuleSet> modules_;
  const ModuleImage &sioEarlyInitPei_;
  const ModuleImage &sioConfigDxe_;
  const ModuleImage &boardPciPolicyDxe_;
  std::shared_ptr<VariableStore> nv_;
  CmosBanks cmos_; // battery-backed: kept from one boot to the next
  // Checked once, shared by every boot.
  BoardVolumes volumes_;
  // Where every boot's firmware memory comes from; a boot's blocks go back when its report ends.
  std::shared_ptr<LowMemoryArena> arena_;
  // Device register windows of ended boots, mapped again by the next boot at no cost.
  std::shared_ptr<HostWindowPool> windows_ = std::make_shared<HostWindowPool>();
  // The trace lists of ended boots, grown to a boot's size once.
  std::shared_ptr<TraceBufferPool> traceBuffers_;
  // Where the host objects every boot hands to firmware live (tables, interfaces): the image
  // engine gives emulated code these pages and no other memory of the simulator's.
  std::shared_ptr<HandedObjects> handed_;
  unsigned bootsDone_ = 0;
  // The image engine, one per platform so that translated code is reused by every boot; null
  // under the host engine.
  std::shared_ptr<ImageEngine> imageEngine_;
};

} // namespace sim
