// The simulated boot flow. A Platform holds what survives from one boot to the next (the
// non-volatile variable store) and runs boots: power-on of a fresh machine, PEI with
// SioEarlyInitPei, DXE with SioConfigDxe, then the ready-to-boot signal.
#pragma once

#include "sim/board/board.h"
#include "sim/machine/machine.h"
#include "sim/module_image.h"
#include "sim/services/dxe_services.h"
#include "sim/services/pei_services.h"
#include "sim/services/variable_store.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ModuleRun {
  std::string name;
  uint64_t status;
  bool returned = true; // false when the entry ended in ResetSystem
};

// Everything one boot left behind, for the account and for tests. Module instances stay loaded
// as long as the report lives, so the interfaces they installed can still be called.
struct BootReport {
  unsigned bootNumber = 0;
  std::unique_ptr<Machine> machine; // final hardware state and the trace
  std::vector<ModuleRun> modules;
  std::vector<InstalledPpi> ppis;
  std::vector<std::string> faultsFired;
  std::vector<std::unique_ptr<ModuleInstance>> instances;
  std::unique_ptr<DxeServices> dxe; // handles, events, memory and tables at the end of the boot
  VariableStore variables;          // the store at the end of the boot
  // Ready-to-boot notifications that were armed when the platform signalled the group.
  size_t readyToBootArmed = 0;
  std::optional<ResetRecord> reset;
};

// Where a boot stops: after PEI, after the DXE drivers' entries, or after ready-to-boot.
enum class BootPhase { Pei, Dxe, ReadyToBoot };

struct PlatformOptions {
  bool trace = false;
  BootPhase stopAfter = BootPhase::ReadyToBoot;
  std::filesystem::path moduleDirectory = defaultModuleDirectory();
  // When set, the non-volatile store is read from this file (if it exists) instead of the
  // board's initial variables, and written back after every boot.
  std::optional<std::filesystem::path> nvramFile;
};

class Platform {
public:
  // Throws StoreFileError for a damaged store file, std::runtime_error for a missing module.
  explicit Platform(Board board, PlatformOptions options = {});

  const Board &board() const { return board_; }
  const VariableStore &variables() const { return nv_; }
  // Runs the next boot (the first call is boot 1).
  BootReport boot();

private:
  void runPei(BootReport &report, FaultInjector &faults);
  void runDxe(BootReport &report, FaultInjector &faults);

  Board board_;
  PlatformOptions options_;
  ModuleImage sioEarlyInitPei_;
  ModuleImage sioConfigDxe_;
  VariableStore nv_;
  unsigned bootsDone_ = 0;
};

} // namespace sim
