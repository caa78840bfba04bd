// The simulated boot flow. A Platform holds what survives from one boot to the next (the
// non-volatile variable store, later CMOS) and runs boots: power-on of a fresh machine, PEI with
// SioEarlyInitPei, then DXE.
#pragma once

#include "sim/board/board.h"
#include "sim/machine/machine.h"
#include "sim/module_image.h"
#include "sim/services/pei_services.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {

struct ModuleRun {
  std::string name;
  uint64_t status;
};

// Everything one boot left behind, for the account and for tests.
struct BootReport {
  unsigned bootNumber = 0;
  std::unique_ptr<Machine> machine; // final hardware state and the trace
  std::vector<ModuleRun> modules;
  std::vector<InstalledPpi> ppis;
  std::vector<std::string> faultsFired;
};

struct PlatformOptions {
  bool trace = false;
  std::filesystem::path moduleDirectory = defaultModuleDirectory();
};

class Platform {
public:
  explicit Platform(Board board, PlatformOptions options = {});

  const Board &board() const { return board_; }
  // Runs the next boot (the first call is boot 1).
  BootReport boot();

private:
  Board board_;
  PlatformOptions options_;
  ModuleImage sioEarlyInitPei_;
  unsigned bootsDone_ = 0;
};

} // namespace sim
