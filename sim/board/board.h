// What a simulated board carries: its chips and PCI functions, its firmware's initial state
// (variables, system table revision) and the faults to inject. Loaded from a JSON board file or
// taken from the built-in default board.
#pragma once

#include "sim/common/guid.h"
#include "sim/machine/machine.h"
#include "sim/services/core/fault_injector.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Chips on one board. The I/O bus tells apart at most 254 devices, four of them the platform's
// own (POST port, CMOS, PCI configuration ports, PM timer); no real board carries more than a
// few chips, so the limit leaves room and is checked when a board is read.
inline constexpr size_t kMaxSuperIoChips = 64;
// The longest each of a board's other lists may be. Each lies far above what a board needs and
// keeps reading, booting and the account in bounds: a list beyond its maximum is a board error.
inline constexpr size_t kMaxPciFunctions = 4096;
inline constexpr size_t kMaxChipRegisters = 4096; // initial registers of one chip
inline constexpr size_t kMaxFaultRules = 1024;
inline constexpr size_t kMaxBootChanges = 1000; // a run has at most 1,000 boots
inline constexpr size_t kMaxFirmwareVolumes = 64;
inline constexpr size_t kMaxS3Tampers = 64;
inline constexpr size_t kMaxSmmRecords = 1024;
// A board file larger than this is refused before it is read.
inline constexpr uint64_t kMaxBoardFileSize = uint64_t{256} << 20;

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
// is set (a relative path is taken from the folder of the module images), from the volume the
// build made under the file name `built` (in the folder of the module images, wherever the build
// folder is) when that is set, otherwise it is `image` (made in code, or "data" in a board file).
struct FirmwareVolumeInit {
  std::filesystem::path file;
  std::string built;
  std::vector<uint8_t> image;
};

// The platform's setup-data record as its producer fills it: the fields the PCI policy driver
// reads (the rest of the record is 0).
struct SetupDataInit {
  uint8_t ethernetRegE00Enable = 0;
  uint8_t presenceCheckEnable = 0;
  uint16_t presenceDeviceId = 0;
  uint16_t presenceVendorId = 0;
  bool operator==(const SetupDataInit &) const = default;
};

// What the platform offers in SMM.
struct SmmInit {
  bool communication = true; // the SMM communication protocol, with its lockbox service behind
  bool base2 = true;         // EFI_SMM_BASE2_PROTOCOL
  bool smmInstance = false;  // a second BoardPciPolicyDxe instance runs as an SMM module after
                             // the DXE drivers
  bool operator==(const SmmInit &) const = default;
};

// When the platform installs EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL, then the SMM one.
enum class ReadyToLock { AfterDrivers, BeforeDrivers, None };

// The CMOS contents of the first boot: cells not listed start at 0, or, after a battery loss,
// with the generator's bytes for `seed` (cmosAfterBatteryLoss); the listed cells are applied on
// top.
struct CmosInit {
  std::map<uint8_t, uint8_t> standard;
  std::map<uint8_t, uint8_t> extended;
  bool batteryLost = false;
  uint64_t seed = 1;
  CmosBanks contents() const;
  bool operator==(const CmosInit &) const = default;
};

// What the operating system phase does to the boot script before each S3 sleep: attacks that the
// resume path must survive because the lockboxes put the table and its address back.
enum class S3Tamper {
  EntryValue,         // overwrite the first recorded entry's data in the table in ACPI NVS
  TotalLength,        // change the header's total length
  ZeroScriptBase,     // zero the boot-time state's ScriptBase
  RedirectScriptBase, // point ScriptBase at other memory
  ForgedTable,        // write a forged table elsewhere and point ScriptBase at it
  LastEntryValue,     // overwrite the last recorded entry's data (a run-time entry, if any)
  LastEntryAddress,   // aim the last recorded entry at another register
};

// A lockbox service that fails the resume path: the restore cannot fix what was tampered with.
enum class S3LockboxFault {
  None,
  NoRestoreInPlace, // every lockbox loses its restore-in-place attribute
  LoseTable,        // the table lockbox is gone
  LoseAddress,      // the address lockbox is gone
};

// A register write an SMI handler of the SMM instance makes, and records, at run time.
struct SmmRecordInit {
  uint64_t address = 0;
  uint32_t value = 0;
  bool operator==(const SmmRecordInit &) const = default;
};

struct S3Init {
  unsigned cycles = 0; // S3 sleeps and resumes after the boot reached ready-to-boot
  std::vector<S3Tamper> tamper;
  // Made in the operating system phase before every sleep, by the SMM instance's recorder.
  std::vector<SmmRecordInit> smmRecords;
  S3LockboxFault lockboxFault = S3LockboxFault::None;
  bool operator==(const S3Init &) const = default;
};

// Board-file names of the S3 options.
const char *s3TamperName(S3Tamper t);
const char *s3LockboxFaultName(S3LockboxFault f);
std::optional<S3Tamper> s3TamperFromName(const std::string &name);
// Every tamper name, quoted and comma-separated, for messages.
std::string s3TamperNameList();
std::optional<S3LockboxFault> s3LockboxFaultFromName(const std::string &name);

struct Board {
  std::string name = "unnamed";
  // The board file it was read from, as given; empty for a board made in code (the built-in
  // default board). Messages name the file: boards made from one template share their name.
  std::string file;
  // What a message calls the board: its file, or the name of a board made in code.
  const std::string &label() const { return file.empty() ? name : file; }
  // The fitted hardware. Its CMOS contents come from `cmos` (see machineForBoot).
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
  // The producer of the platform setup-data protocol; nullopt: no producer.
  std::optional<SetupDataInit> setupData;
  // Whether EFI_PCD_PROTOCOL is installed.
  bool pcdProtocol = true;
  SmmInit smm;
  ReadyToLock readyToLock = ReadyToLock::AfterDrivers;
  // A TSC frequency configuration table that an earlier module already installed, with its value.
  std::optional<uint64_t> tscTableHz;
  CmosInit cmos;
  S3Init s3;

  // The machine as fitted on boot `bootNumber` (1-based), with the board's initial CMOS contents
  // (a platform that carries CMOS from one boot to the next replaces them).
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

// The default board's volume is the built "default_board.fv", next to the module images.
Board defaultBoard();

} // namespace sim
