#include "tools/boardsim/boot_invariants.h"

#include "firmware/contract/boot_script_table.h"
#include "firmware/contract/presence_cmos.h"
#include "firmware/contract/sio_config_record.h"
#include "firmware/uefi/base.h"
#include "sim/board/board_json.h"
#include "sim/common/efi_guid.h"
#include "sim/s3/boot_script_codec.h"

#include "sim/common/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace boardsim {
namespace {

constexpr sim::Guid kSioVariableGuid = sim::toGuid(SIO_CONFIG_VARIABLE_GUID);
constexpr size_t kSioRecordSize = sizeof(SIO_CONFIG);
constexpr sim::Guid kTableLockbox = sim::toGuid(gScriptTableLockboxGuid);
constexpr sim::Guid kBootCopyLockbox = sim::toGuid(gScriptBootCopyLockboxGuid);
// The presence retry count; its complement lies in the next cell.
constexpr uint8_t kCmosValueCell = CMOS_RETRY_COUNT;
static_assert(CMOS_RETRY_CHECK == kCmosValueCell + 1);

const std::set<std::string, std::less<>> kRecorderServices = {"AllocatePages",
                                                              "Get64",
                                                              "Set64",
                                                              "AllocatePool",
                                                              "LocateProtocol",
                                                              "GetPtr",
                                                              "SetPtr",
                                                              "GetNextToken",
                                                              "Communicate",
                                                              "GetSmstLocation",
                                                              "InSmm",
                                                              "CreateEvent",
                                                              "GetVariable",
                                                              "HandleProtocol",
                                                              "RegisterProtocolNotify",
                                                              "LocateHandleBuffer"};

// The status the first rule for call `n` of `service` injects, as the fault injector picks it.
std::optional<uint64_t> injected(const std::vector<sim::FaultRule> &rules, std::string_view service,
                                 uint32_t n) {
  for (const auto &rule : rules)
    if (rule.service == service && (rule.call == 0 || rule.call == n))
      return rule.status;
  return std::nullopt;
}

void badFrees(const sim::LowMemory &memory, const char *where, std::vector<std::string> &out) {
  for (const auto &what : memory.badFrees())
    out.push_back(fmt::format("bad free ({}): {}", where, what));
}

const LockboxOutcome *lockbox(const BootAccount &account, const sim::Guid &guid) {
  for (const auto &l : account.policy.lockboxes)
    if (l.guid == guid)
      return &l;
  return nullptr;
}

// Whether the table lockbox differs from its boot-time copy only as the SMM-resident recorder
// changes it at run time: the header's total length grows, and the 3 bytes of the end entry at
// close give way to the head of the first memory-write entry recorded after it. Every other byte,
// and the size, stay as they were at close.
bool onlyRunTimeChanges(const std::vector<uint8_t> &table, const std::vector<uint8_t> &copy) {
  constexpr size_t kTotalLength = offsetof(SCRIPT_TABLE_HEADER, TableLength);
  constexpr size_t kEndEntry = sizeof(SCRIPT_END_ENTRY);
  if (table.size() != copy.size() || table.size() < sizeof(SCRIPT_TABLE_HEADER) + kEndEntry)
    return false;
  const size_t end = table.size() - kEndEntry;
  for (size_t i = 0; i < end; ++i)
    if (table[i] != copy[i] && (i < kTotalLength || i >= kTotalLength + sizeof(uint32_t)))
      return false;
  const uint32_t grown = sim::decodeScriptHeader(table).totalLength;
  const uint32_t atClose = sim::decodeScriptHeader(copy).totalLength;
  if (grown < atClose)
    return false;
  const bool endKept = std::equal(table.begin() + end, table.end(), copy.begin() + end);
  uint16_t opcode = 0;
  std::memcpy(&opcode, table.data() + end, sizeof opcode);
  const bool memWriteHead =
      opcode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE &&
      table[end + offsetof(SCRIPT_MEM_WRITE_ENTRY, Length)] >= sizeof(SCRIPT_MEM_WRITE_ENTRY);
  return endKept || memWriteHead;
}

bool cmosPairValid(uint8_t value, uint8_t complement) {
  return static_cast<uint8_t>(~value) == complement;
}

} // namespace

std::vector<std::string> sioInvariantViolations(const sim::Board &board,
                                                const sim::BootReport &report,
                                                const BootAccount &account) {
  std::vector<std::string> out;
  if (report.modules.empty() || report.modules[0].name != "SioEarlyInitPei") {
    out.push_back("SioEarlyInitPei did not run first");
  } else {
    const uint64_t want = injected(board.faults, "InstallPpi", 1).value_or(EFI_SUCCESS);
    if (report.modules[0].status != want)
      out.push_back(fmt::format("SioEarlyInitPei returned {}, InstallPpi answered {}",
                                sim::statusName(report.modules[0].status), sim::statusName(want)));
  }

  const sim::Guid sioGuid = kSioVariableGuid;
  // A stored record the drivers left as the board gave it (they could not read or rewrite it) is
  // the board's, not theirs.
  auto asGiven = [&](const std::u16string &name, const sim::StoredVariable &v) {
    for (const auto &init : board.variables)
      if (init.name == name && init.guid == sioGuid && init.data == v.data)
        return true;
    return false;
  };
  for (const std::u16string name : {u"TolmSioConfig", u"TolmSioConfigDefault"})
    if (const auto *v = report.variables.find(name, sioGuid);
        v && v->data.size() != kSioRecordSize && !asGiven(name, *v))
      out.push_back(fmt::format("variable \"{}\" holds {} bytes, not {}", sim::toUtf8(name),
                                v->data.size(), kSioRecordSize));

  if (!report.dxe)
    return out;
  badFrees(report.dxe->memory(), "pool and pages", out);
  if (report.smm)
    badFrees(report.smm->smram(), "SMRAM", out);

  // Serial ports are numbered as they are published, so each has a UID of its own. The fixed
  // devices (parallel, floppy, PS/2) carry the fixed UID of their kind however often a board's
  // chips publish them.
  std::map<uint64_t, unsigned> serialUids;
  for (const auto &i : account.interfaces)
    if (!i.error && i.deviceClass == "serial" && ++serialUids[i.uid] == 2)
      out.push_back(fmt::format("two serial interfaces carry UID {}", i.uid));

  if (report.acpiSupport) {
    unsigned sioTables = 0;
    for (const auto &t : report.acpiSupport->tables()) {
      if (sim::acpiOemTableId(t.data) != "TOLMSIO")
        continue;
      ++sioTables;
      if (!sim::acpiChecksumValid(t.data))
        out.push_back("the TOLMSIO table's checksum is not valid");
    }
    // A ready-to-boot notification whose event could not be closed runs again at the next
    // signal and installs another copy; otherwise the first table is the only one.
    const bool closeFailed =
        std::any_of(report.faultsFired.begin(), report.faultsFired.end(),
                    [](const std::string &f) { return f.starts_with("CloseEvent#"); });
    if (sioTables > 1 && !closeFailed)
      out.push_back(fmt::format("{} TOLMSIO tables installed", sioTables));
  }
  return out;
}

std::vector<std::string> policyInvariantViolations(const sim::Board &board,
                                                   const sim::BootReport &report,
                                                   const BootAccount &account,
                                                   bool recordingMayFail) {
  std::vector<std::string> out;

  if (!recordingMayFail) {
    const auto &entries = account.policy.bootScript.entries;
    for (const auto &nic : account.policy.nics)
      for (const auto &[offset, now] : registersInTextOrder(nic.registers)) {
        const auto powerOn = nic.powerOn.find(offset);
        if (powerOn == nic.powerOn.end() || powerOn->second == now)
          continue;
        const uint64_t address = nic.window + offset;
        const uint32_t value = now; // clang 14 (the fuzz build) lets no lambda capture a binding
        const bool recorded =
            std::any_of(entries.begin(), entries.end(), [&](const ScriptEntryOutcome &e) {
              uint32_t written = 0;
              if (e.data.size() >= 4)
                std::memcpy(&written, e.data.data(), 4);
              return e.address == address && written == value;
            });
        if (!recorded)
          out.push_back(
              fmt::format("controller {} register {:#x} changed to {:#x} with no boot-script "
                          "record of it",
                          sim::pciAddressText(nic.address), offset, now));
      }
  }

  // The table lockboxes hold the table as it was closed. The table stays where it is for the rest
  // of the boot, so its bytes now are those of ready-to-lock unless the SMM instance recorded more
  // at run time.
  const LockboxOutcome *table = lockbox(account, kTableLockbox);
  const LockboxOutcome *copy = lockbox(account, kBootCopyLockbox);
  // Entries the SMM instance records at run time change the table lockbox in two places only.
  if (table && copy && table->data != copy->data &&
      (board.s3.smmRecords.empty() || !onlyRunTimeChanges(table->data, copy->data)))
    out.push_back("the table lockbox and its boot-time copy differ");
  // Compared with the table as the boot closed it: the operating system phase may have forged the
  // table since, and a resume that could not restore it in place leaves the forgery in memory.
  if (table && board.s3.smmRecords.empty()) {
    if (!report.scriptTableAtBootEnd)
      out.push_back(
          fmt::format("the table lockbox names {:#x}, which holds no table", table->address));
    else if (*report.scriptTableAtBootEnd != table->data)
      out.push_back("the table lockbox does not hold the table's bytes");
  }

  const auto before = board.cmos.contents().extended;
  if (cmosPairValid(before[kCmosValueCell], before[kCmosValueCell + 1])) {
    const auto &after = report.machine->cmos().contents().extended;
    if (!cmosPairValid(after[kCmosValueCell], after[kCmosValueCell + 1]))
      out.push_back(fmt::format("CMOS cells 0x68/0x69 hold {:#04x}/{:#04x}, not a value and its "
                                "complement",
                                after[kCmosValueCell], after[kCmosValueCell + 1]));
  }
  return out;
}

bool recorderService(std::string_view service) {
  return kRecorderServices.count(service) != 0;
}

std::vector<std::string> bootInvariantViolations(const sim::Board &board,
                                                 const sim::BootReport &report,
                                                 const BootAccount &account) {
  std::vector<std::string> out = sioInvariantViolations(board, report, account);
  // A processor exception, a hang or a wild access of emulated code is a crash of the module, as
  // it would be on the board, whatever service failed.
  for (const sim::ImageFault &f : report.imageFaults)
    out.push_back(fmt::format("emulated code faulted at {}: {}", f.where, f.what));
  // Fired faults read "Service#N".
  const bool recordingMayFail =
      std::any_of(report.faultsFired.begin(), report.faultsFired.end(), [](const std::string &f) {
        return recorderService(std::string_view(f).substr(0, f.find('#')));
      });
  for (auto &v : policyInvariantViolations(board, report, account, recordingMayFail))
    out.push_back(std::move(v));
  return out;
}

std::vector<std::string> resumeInvariantViolations(const sim::BootReport &report) {
  std::vector<std::string> out;
  for (const auto &c : report.s3Resumes)
    if (c.run.refused)
      out.push_back(
          fmt::format("S3 resume {} refused the boot script: {}", c.cycle, *c.run.refused));
  return out;
}

} // namespace boardsim
