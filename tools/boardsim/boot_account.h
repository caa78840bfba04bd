// The account of one boot as one typed value: what every module did, read from the machine, the
// services and the modules' access sections once, after the boot. The readable account, the JSON
// account, the summary line, the boot checks and the fault matrix all read this value; none of
// them reads the trace or the JSON form back.
#pragma once

#include "sim/common/efi_guid.h"
#include "sim/machine/machine.h"
#include "sim/platform.h"
#include "tools/boardsim/nic_walk_outcome.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct ModuleOutcome {
  std::string name;
  uint64_t status = 0;
  bool returned = true;
  bool smm = false;
  bool unloaded = false;
  bool operator==(const ModuleOutcome &) const = default;
};

// One placement of the catalogue walk: "0x20 to the index port, read the data port".
struct ProbeOutcome {
  unsigned row = 0;
  uint16_t keyPort = 0;
  std::optional<uint8_t> key; // none for a keyless placement
  uint64_t read = 0;
  bool answered = false;
  bool operator==(const ProbeOutcome &) const = default;
};

struct PeiOutcome {
  std::map<uint32_t, uint32_t> padRegisters; // by address
  std::vector<uint32_t> postCodes;
  std::optional<uint32_t> lpcReg80; // none when the board has no device at 00:1f.0
  std::vector<ProbeOutcome> probes;
  std::vector<sim::Guid> ppis;
  bool operator==(const PeiOutcome &) const = default;
};

struct EventOutcome {
  uint32_t number = 0;
  uint64_t tpl = 0;
  std::optional<sim::Guid> group;
  bool readyToBoot = false;
  uint32_t notifyRuns = 0;
  bool closed = false;
  bool operator==(const EventOutcome &) const = default;
};

struct DxeOutcome {
  std::vector<ProbeOutcome> probes; // SioConfigDxe's walk of the same catalogue
  size_t readyToBootArmed = 0;
  std::vector<EventOutcome> events;
  std::vector<std::string> badFrees;
  size_t poolBlocksLeft = 0;
  bool operator==(const DxeOutcome &) const = default;
};

// One legacy device interface, asked for its resources as a consumer would.
struct InterfaceOutcome {
  sim::Guid guid;
  std::string deviceClass; // "serial", "parallel", "floppy", "ps2"
  uint32_t handle = 0;
  std::optional<std::string> error; // why it could not be asked; then the fields below are 0
  uint32_t uid = 0;
  uint16_t base = 0;
  uint8_t irq = 0;
  uint8_t dma = 0;
  bool operator==(const InterfaceOutcome &) const = default;
};

// Two published legacy devices whose I/O ranges overlap.
struct InterfaceClash {
  uint32_t handles[2] = {};
  std::string classes[2];
  uint16_t bases[2] = {};
  bool operator==(const InterfaceClash &) const = default;
};

struct AcpiTableOutcome {
  uint64_t handle = 0;
  std::string signature;
  std::string oemId;
  std::string oemTableId;
  bool checksumValid = false;
  std::vector<std::string> versions;
  std::vector<std::string> publishedVersions;
  std::vector<uint8_t> data;
  bool operator==(const AcpiTableOutcome &) const = default;
};

struct FieldChange {
  std::string field;
  std::string before;
  std::string after;
  bool operator==(const FieldChange &) const = default;
};

// A variable as the boot left it; a configuration record is decoded field by field when the
// account is rendered, not when it is made.
struct VariableOutcome {
  std::string name; // as shown: UTF-8, a lone surrogate as U+FFFD
  std::optional<std::string> nameNote;
  sim::Guid guid;
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool sioRecord = false; // under the configuration record's GUID
  // Set by markVariableChanges: "created", "changed" or "kept"; a change lists its fields.
  std::optional<std::string> sincePreviousBoot;
  std::optional<std::vector<FieldChange>> changes;
  bool operator==(const VariableOutcome &) const = default;
};

struct RemovedVariable {
  std::string name;
  sim::Guid guid;
  bool operator==(const RemovedVariable &) const = default;
};

struct FaultRuleNotFired {
  std::string service;
  uint32_t call = 0;
  uint64_t status = 0;
  uint32_t callsMade = 0;
  bool operator==(const FaultRuleNotFired &) const = default;
};

struct ResetOutcome {
  uint32_t type = 0;
  uint64_t status = 0;
  bool operator==(const ResetOutcome &) const = default;
};

// --- BoardPciPolicyDxe's side ---

struct NicOutcome {
  sim::PciAddress address;
  uint32_t id = 0;
  bool listed = false;
  uint64_t bar0 = 0;
  uint64_t window = 0;
  std::map<uint32_t, uint32_t> powerOn;
  std::map<uint32_t, uint32_t> registers;
  NicWalkOutcome walk;
  bool operator==(const NicOutcome &) const = default;
};

struct UnclaimedMemoryOutcome {
  uint64_t address = 0;
  uint64_t reads = 0;
  uint64_t writes = 0;
  bool operator==(const UnclaimedMemoryOutcome &) const = default;
};

struct TscRecord {
  bool measuredByDriver = false;
  bool published = false;
  int64_t pmTimerReads = 0;
  // Why no table is there, from what the driver did; none when the frequency is published.
  std::optional<std::string> notPublishedReason;
  bool operator==(const TscRecord &) const = default;
};

// The recorder's state record, field by field.
struct ScriptState {
  uint64_t scriptBase = 0;
  uint32_t scriptLength = 0;
  uint16_t scriptPages = 0;
  uint8_t closed = 0;
  uint8_t smmResident = 0;
  bool operator==(const ScriptState &) const = default;
};

struct ScriptEntryOutcome {
  uint32_t length = 0;
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;
  // The values written, each as wide as the entry's unit; none when the bytes make no whole units.
  std::optional<std::vector<uint64_t>> values;
  bool operator==(const ScriptEntryOutcome &) const = default;
};

// The state behind one configuration-value token and the table it points to.
struct ScriptOutcome {
  std::optional<uint64_t> stateAddress;
  std::optional<ScriptState> state;
  // Known when the table's bytes could be read.
  std::optional<uint32_t> headerTotalLength;
  std::optional<bool> endEntry;
  std::vector<ScriptEntryOutcome> entries;
  std::optional<std::string> problem;
  bool operator==(const ScriptOutcome &) const = default;
};

struct LockboxOutcome {
  sim::Guid guid;
  uint64_t attributes = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;
  bool operator==(const LockboxOutcome &) const = default;
};

// The driver's CMOS pairs: the index written to the extended index port, then the data port.
struct PresenceOutcome {
  bool checked = false;
  std::optional<uint8_t> countRead, checkRead, countWritten, checkWritten;
  std::string decision;
  bool operator==(const PresenceOutcome &) const = default;
};

// Plain accesses (only the image engine sees them) are counted apart, so that the counts mean the
// same under both engines.
struct AccessCounts {
  size_t ioReads = 0, ioWrites = 0, memReads = 0, memWrites = 0, total = 0, plain = 0;
  bool operator==(const AccessCounts &) const = default;
};

struct NicRegisterComparison {
  sim::PciAddress address;
  uint32_t offset = 0;
  uint32_t beforeSleep = 0;
  uint32_t afterResume = 0;
  // The resume refused an entry for this register: one recorded at run time beyond the stored
  // table, which resume never runs.
  bool lastWriteNotRun = false;
  bool operator==(const NicRegisterComparison &) const = default;
};

struct S3CycleOutcome {
  unsigned cycle = 0;
  std::vector<std::string> tampered;
  std::vector<std::string> smmRecords;
  sim::ResumeRun run; // what the resume path did
  std::vector<sim::NicSnapshot> nicsAfterResume;
  std::vector<sim::SuperIoChipSnapshot> superioAfterResume;
  std::vector<sim::NicSnapshot> nicsBeforeSleep;
  std::vector<NicRegisterComparison> nicRegisters; // every register before and after
  bool nicsRestored() const;
  bool operator==(const S3CycleOutcome &) const = default;
};

struct PolicyOutcome {
  std::vector<NicOutcome> nics;
  std::vector<UnclaimedMemoryOutcome> unclaimedMemory;
  std::optional<uint64_t> tscFrequencyHz;
  TscRecord tscRecord;
  ScriptOutcome bootScript;
  std::map<uint64_t, std::optional<uint64_t>> scriptTokens; // the tokens the recorders share
  std::optional<ScriptState> smmScriptState;
  std::vector<LockboxOutcome> lockboxes;
  std::vector<sim::LockboxRequestRecord> lockboxRequests; // told with sim::describe
  uint8_t cmosRetryCount = 0;
  uint8_t cmosRetryCheck = 0;
  PresenceOutcome presence;
  AccessCounts entryAccesses;
  std::optional<AccessCounts> smmEntryAccesses;
  std::vector<sim::BlockedCall> blockedCalls;
  std::vector<S3CycleOutcome> s3Resumes;
  bool operator==(const PolicyOutcome &) const = default;
};

// Everything but the boot's number: two boots with equal facts are told as one.
struct BootFacts {
  std::vector<ModuleOutcome> modules;
  PeiOutcome pei;
  std::vector<sim::SuperIoChipSnapshot> superio;
  std::optional<DxeOutcome> dxe; // none when the boot never reached DXE
  std::vector<VariableOutcome> variables;
  std::optional<std::vector<RemovedVariable>> variablesRemoved; // set by markVariableChanges
  std::vector<InterfaceOutcome> interfaces;
  std::vector<InterfaceClash> interfaceClashes;
  std::vector<AcpiTableOutcome> acpiTables;
  std::optional<std::string> acpiTablesNote; // why no ACPI table was installed
  std::vector<std::string> faultsFired;
  std::vector<FaultRuleNotFired> faultsNotFired;
  std::optional<ResetOutcome> reset;
  std::string endedBy;
  PolicyOutcome policy;
  // Made by other parts of boardsim and kept in their JSON form: the image engine's faults and
  // the --program run.
  std::optional<nlohmann::json> imageFaults;
  std::optional<nlohmann::json> program;
  bool operator==(const BootFacts &) const = default;
};

struct BootAccount : BootFacts {
  unsigned boot = 0;
  bool sameFactsAs(const BootAccount &other) const {
    return static_cast<const BootFacts &>(*this) == static_cast<const BootFacts &>(other);
  }
};

// A controller's registers in the order the accounts have always listed them: by the text of
// their hex offsets ("0x10" before "0x8"), the order of the JSON account's keys.
std::vector<std::pair<uint32_t, uint32_t>>
registersInTextOrder(const std::map<uint32_t, uint32_t> &registers);

// The account of a finished boot; the report must still hold its machine and services.
BootAccount makeBootAccount(const sim::BootReport &report);
PolicyOutcome makePolicyOutcome(const sim::BootReport &report);
// The variables of a store.
std::vector<VariableOutcome> variablesOutcome(const sim::VariableStore &store);
// Marks each variable as "created", "changed" or "kept" against the store the boot started with,
// and lists the ones the boot removed.
void markVariableChanges(BootAccount &boot, const sim::VariableStore &before);
void markVariableChanges(std::vector<VariableOutcome> &variables,
                         std::vector<RemovedVariable> &removed, const sim::VariableStore &before);

} // namespace boardsim
