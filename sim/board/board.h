// What a simulated board carries: its chips and PCI functions, its firmware's initial state
// (variables, system table revision) and the faults to inject. Loaded from a JSON board file or
// taken from the built-in default board.
#pragma once

#include "sim/common/guid.h"
#include "sim/machine/machine.h"
#include "sim/services/fault_injector.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

struct VariableInit {
  std::u16string name;
  Guid guid;
  uint32_t attributes = 7;
  std::vector<uint8_t> data;
  bool operator==(const VariableInit &) const = default;
};

// What changes on a given boot of a multi-boot run (1-based boot number = index + 1).
struct BootChange {
  std::optional<std::vector<SuperIoChipConfig>> superio;
};

// A firmware volume the platform exposes to DXE drivers. The image is read from `file` when that
// is set (a relative path is taken from the folder of the module images, where the build puts the
// default board's volume), otherwise it is `image` (made in code, or "data" in a board file).
struct FirmwareVolumeInit {
  std::filesystem::path file;
  std::vector<uint8_t> image;
};

struct Board {
  std::string name = "unnamed";
  MachineConfig machine;
  uint32_t systemTableRevision = 0x00020046;
  std::vector<VariableInit> variables;
  std::vector<FaultRule> faults;
  std::vector<BootChange> boots;
  // Each volume sits on a handle of its own, in this order.
  std::vector<FirmwareVolumeInit> firmwareVolumes;
  // The volume the drivers were loaded from (their loaded image's DeviceHandle); nullopt: a device
  // handle that carries no firmware-volume interface.
  std::optional<size_t> driversVolume;
  // Whether the platform offers the ACPI support service.
  bool acpiSupport = true;

  // The machine as fitted on boot `bootNumber` (1-based).
  MachineConfig machineForBoot(unsigned bootNumber) const;
};

// A board file that cannot be used: names the file, the field and what was expected.
class BoardError : public std::runtime_error {
public:
  BoardError(const std::string &file, const std::string &field, const std::string &expected)
      : std::runtime_error(file + ": " + field + ": expected " + expected), file_(file),
        field_(field) {}
  const std::string &file() const { return file_; }
  const std::string &field() const { return field_; }

private:
  std::string file_;
  std::string field_;
};

// The default board's volume is "default_board.fv" next to the module images.
Board defaultBoard();

} // namespace sim
