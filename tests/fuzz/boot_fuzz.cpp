// Whole simulated boots on a board made from the input: up to four Super I/O chips (placement,
// key, chip ID, register contents), stored configuration variables of any length, contents and
// attributes, injected service faults, firmware volumes with raw ACPI sections, a system table
// revision, per-boot chip changes, where the boot stops and how often ready-to-boot is signalled;
// one to three boots on one platform. The board goes through parseBoard as a board file would.
//
// After every boot the invariants of the SIO driver's start-up and ready-to-boot work must hold:
// module statuses are the ones the services (or injected faults) dictate, both configuration
// variables are whole 159-byte records with attributes 7 whose presence flags and chip count
// agree and whose settings are the stored ones (or the defaults where the stored record could not
// be used), no bad frees, no memory left allocated, interfaces that hand out consistent records,
// at most one SIO ACPI table installed, the ready-to-boot notification run once.
#include "sim/board/board_json.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_layout.h"
#include "sim/platform.h"
#include "firmware/contract/legacy_device_interface.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/boot_invariants.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr const char *kVariableGuid = "59D1C24F-50F1-401A-B101-F33E0DAED443";
constexpr const char *kOtherGuid = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C";
const std::u16string kLive = u"TolmSioConfig";
const std::u16string kDefaults = u"TolmSioConfigDefault";
constexpr size_t kRecordSize = 159;
constexpr uint32_t kRecordAttributes = 7;
// Present byte of configuration slots 0 to 8, then the chip count.
constexpr std::array<size_t, 9> kPresentOffset = {34, 0, 17, 44, 66, 88, 110, 127, 144};
constexpr size_t kChipCountOffset = 158;

const sim::Guid kVariable = *sim::Guid::parse(kVariableGuid);
const sim::Guid kAcpiFile = *sim::Guid::parse("45761333-5E41-41FF-B299-4985AF604DFD");
const sim::Guid kOtherFile = *sim::Guid::parse("8C200A31-649A-4E12-8D44-DC0F7AC39B7D");
const sim::Guid kReadyToBoot = *sim::Guid::parse("7CE88FB3-4BD7-4679-87A8-A8D8DEE50D2B");

// The configuration record with every setting at its default, presence flags and count 0.
Bytes defaultRecord() {
  Bytes r(kRecordSize, 0);
  auto uart = [&](size_t at, uint8_t irq, uint16_t base, uint8_t enable) {
    r[at] = irq;
    r[at + 1] = static_cast<uint8_t>(base);
    r[at + 2] = static_cast<uint8_t>(base >> 8);
    r[at + 3] = enable;
  };
  auto twoUarts = [&](size_t at) {
    uart(at, 4, 0x3F8, 1);
    uart(at + 4, 3, 0x2F8, 1);
  };
  auto fourUarts = [&](size_t at) {
    twoUarts(at);
    uart(at + 8, 5, 0x3E8, 0);
    uart(at + 12, 7, 0x2E8, 0);
  };
  twoUarts(0 + 2);   // slot 1
  twoUarts(17 + 2);  // slot 2
  twoUarts(34 + 1);  // slot 0
  r[34 + 9] = 1;     // slot 0 Ldn7Enable
  fourUarts(44 + 2); // slots 3 to 5
  fourUarts(66 + 2);
  fourUarts(88 + 2);
  fourUarts(110 + 1); // slots 6 and 7
  fourUarts(127 + 1);
  twoUarts(144 + 1); // slot 8
  return r;
}

bool isPresenceByte(size_t offset) {
  if (offset == kChipCountOffset)
    return true;
  for (size_t at : kPresentOffset)
    if (at == offset)
      return true;
  return false;
}

// ---- the board ---------------------------------------------------------------------------------

std::string hex(uint64_t v) {
  return fmt::format("{:#x}", v);
}

json chipList(fuzz::ByteReader &r) {
  json chips = json::array();
  std::set<int> ports;
  const size_t count = r.below(5);
  for (size_t i = 0; i < count; ++i) {
    uint16_t port = r.pick<uint16_t>({0x2E, 0x4E, 0x164E, 0x3F0, 0x2E, 0x4E, 0x164E, 0});
    if (port == 0)
      port = static_cast<uint16_t>(r.u16() % 0xFFFF);
    // The platform's own devices (CMOS, progress code, PCI configuration, PM timer) keep their
    // ports: a board placing a chip there is refused, and these boards are meant to boot.
    auto platformPort = [](unsigned p) {
      return (p >= 0x70 && p <= 0x73) || p == 0x80 || (p >= 0xCF8 && p <= 0xCFF) ||
             (p >= 0x408 && p <= 0x40B);
    };
    if (platformPort(port) || platformPort(port + 1u))
      port = 0x2E;
    json chip;
    chip["port"] = hex(port);
    switch (r.below(5)) {
    case 0:
      chip["key"] = "none";
      chip["answers_keyed_probe"] = r.flag();
      break;
    case 1:
      chip["key"] = hex(0x87);
      break;
    case 2:
      chip["key"] = hex(0x55);
      break;
    case 3:
      chip["key"] = hex(0x67);
      break;
    default:
      chip["key"] = hex(r.byte());
    }
    int id = r.pick<int>({0x52, 0xF4, 0xFF, 0x00, -1});
    if (id < 0)
      id = r.byte();
    chip["id"] = hex(id);
    json regs = json::array();
    const size_t regCount = r.below(6);
    for (size_t k = 0; k < regCount; ++k) {
      json reg;
      if (r.below(4) == 0) {
        reg["ldn"] = "global";
        reg["reg"] = hex(r.below(0x30));
      } else {
        reg["ldn"] = hex(r.below(16));
        reg["reg"] =
            hex(r.pick<int>({0x30, 0x60, 0x61, 0x70, 0x30 + static_cast<int>(r.below(0xD0))}));
      }
      reg["value"] = hex(r.pick<int>({0, 1, 0xFF, r.byte()}));
      regs.push_back(reg);
    }
    if (!regs.empty())
      chip["registers"] = regs;
    // Each chip decodes its port and the one after it; a placement already taken is left out.
    if (ports.count(port) || ports.count(port + 1) || ports.count(port - 1))
      continue;
    ports.insert(port);
    ports.insert(port + 1);
    chips.push_back(chip);
  }
  return chips;
}

Bytes pattern(size_t size, uint8_t seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i)
    b[i] = static_cast<uint8_t>(i * 37 + seed);
  return b;
}

std::optional<json> storedRecord(fuzz::ByteReader &r, const std::u16string &name) {
  if (r.below(4) == 0)
    return std::nullopt;
  const size_t size =
      r.pick<size_t>({kRecordSize, kRecordSize, kRecordSize, 50, 1, 100, 158, 160, 200});
  Bytes data;
  switch (r.below(3)) {
  case 0:
    data = defaultRecord();
    data.resize(size, 0x5A);
    break;
  case 1:
    data = pattern(size, r.byte());
    break;
  default:
    data = r.bytes(size);
  }
  json v;
  v["name"] = sim::toUtf8(name);
  v["guid"] = r.below(8) == 0 ? kOtherGuid : kVariableGuid;
  // Only attributes SetVariable would accept: a board carrying others is refused.
  v["attributes"] = r.pick<uint32_t>({7, 7, 7, 7, 3, 6, 2, 2});
  v["data"] = sim::toHex(data);
  return v;
}

json oneFault(fuzz::ByteReader &r) {
  const char *service = r.pick<const char *>(
      {"GetVariable", "SetVariable", "InstallProtocolInterface", "CreateEventEx", "LocateProtocol",
       "HandleProtocol", "LocateHandleBuffer", "ReadSection", "FreePool", "CloseEvent",
       "SetAcpiTable", "PublishTables", "InstallPpi"});
  // Only error statuses: a rule that reports success makes a service claim work it did not do.
  const uint64_t status = r.pick<uint64_t>(
      {EFI_INVALID_PARAMETER, EFI_UNSUPPORTED, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES,
       EFI_DEVICE_ERROR, EFI_BUFFER_TOO_SMALL, EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED});
  // Calls 0 to 3 most of the time; any call up to 255 (the busy services reach far beyond 3).
  const uint32_t call = r.below(8) == 0 ? r.byte() : static_cast<uint32_t>(r.below(4));
  return {{"service", service}, {"call", call}, {"status", hex(status)}};
}

json faultList(fuzz::ByteReader &r) {
  json faults = json::array();
  const size_t count = r.below(9);
  for (size_t i = 0; i < count; ++i)
    faults.push_back(oneFault(r));
  return faults;
}

Bytes acpiSection(fuzz::ByteReader &r) {
  if (r.below(5) == 0)
    return r.bytes(r.below(24)); // too short to hold the OEM table id
  const size_t size = 36 + r.below(64);
  Bytes t = r.bytes(size);
  const char *signature = "SSDT";
  std::copy(signature, signature + 4, t.begin());
  const uint32_t length =
      r.pick<uint32_t>({static_cast<uint32_t>(size), static_cast<uint32_t>(size), 36, 35,
                        static_cast<uint32_t>(size + 4096), r.u32()});
  for (int i = 0; i < 4; ++i)
    t[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  const char *id = r.pick<const char *>({"TOLMSIO", "TOLMSIO", "TOLMSIOX", "TOLMSIO ", "BOARDTBL"});
  for (size_t i = 0; i < 8; ++i)
    t[16 + i] = static_cast<uint8_t>(id[i]); // "TOLMSIO" copies its terminating zero
  return t;
}

Bytes volumeImage(fuzz::ByteReader &r) {
  sim::fv::FvBuilder builder(0x200);
  std::vector<sim::fv::SectionInput> sections;
  const size_t count = r.below(4);
  for (size_t i = 0; i < count; ++i) {
    if (r.below(4) == 0)
      sections.push_back({sim::fv::kSectionUserInterface, r.bytes(r.below(8))});
    sections.push_back({sim::fv::kSectionRaw, acpiSection(r)});
  }
  if (r.below(4) != 0)
    builder.addFile(kAcpiFile, sim::fv::kFileTypeFreeform, sections);
  if (r.below(3) == 0)
    builder.addRawFile(kOtherFile, r.bytes(r.below(32)));
  return builder.build();
}

// ---- PCI topology ------------------------------------------------------------------------------

// Controllers the PCI policy driver programs (from its list), and one of the same class it leaves
// alone.
constexpr uint32_t kListedIds[] = {0x15338086, 0x15398086, 0x15F68086};
constexpr uint32_t kUnlistedId = 0x7F058086;
// A listed controller whose BAR0 points where no register window is: reads there return all
// ones and writes are dropped (boardsim once crashed on it).
constexpr bool kListedControllersWithoutWindow = true;

struct PciTopology {
  json functions = json::array();
  std::set<std::string> addresses;
  std::vector<uint64_t> windows; // register window bases, for run-time SMM records
  uint64_t nextWindow = 0x20000000;
  bool controllers = false;

  void add(const std::string &address, json registers, std::optional<json> mmio = {}) {
    if (!addresses.insert(address).second)
      return;
    json fn = {{"address", address}, {"registers", std::move(registers)}};
    if (mmio)
      fn["mmio"] = *mmio;
    functions.push_back(std::move(fn));
  }
};

std::string pciAddress(unsigned bus, unsigned device, unsigned function) {
  return fmt::format("{:02x}:{:02x}.{:x}", bus, device, function);
}

// An Ethernet controller (listed or not), or now and then another class with a listed ID: a
// 32- or 64-bit memory BAR0 in the simulator's free range, with or without its register window.
void addController(fuzz::ByteReader &r, PciTopology &t, const std::string &address,
                   bool multiFunction) {
  const bool listed = r.below(4) != 0;
  const uint32_t id =
      listed ? r.pick<uint32_t>({kListedIds[0], kListedIds[1], kListedIds[2]}) : kUnlistedId;
  const uint64_t base = t.nextWindow;
  t.nextWindow += 0x100000;
  const bool wide = r.flag();
  json regs = {{"0x0", hex(id)},
               {"0x4", "0x6"},
               {"0x8", hex(r.below(6) == 0 ? 0x01060100u : 0x02000003u)},
               {"0xc", multiFunction ? "0x800000" : "0x0"},
               {"0x10", hex(base | (wide ? 0x4 : 0x0))}};
  if (wide)
    regs["0x14"] = "0x0";
  bool window = r.below(4) != 0;
  if (!window && listed && !kListedControllersWithoutWindow)
    window = true;
  std::optional<json> mmio;
  if (window) {
    mmio = json::object();
    if (r.flag())
      (*mmio)["0xe00"] = hex(r.pick<uint32_t>({0, 0x400, 0xFFFFFFFF, r.u32()}));
    if (r.flag())
      (*mmio)["0xe30"] = hex(r.pick<uint32_t>({0, 0x10000, 0x70000, r.u32()}));
    t.windows.push_back(base);
  }
  t.controllers = true;
  t.add(address, std::move(regs), std::move(mmio));
}

// A device at bus:device: one function, or a multi-function device of up to four.
void addDevice(fuzz::ByteReader &r, PciTopology &t, unsigned bus, unsigned device) {
  const unsigned functions = r.below(3) == 0 ? 2 + static_cast<unsigned>(r.below(3)) : 1;
  for (unsigned f = 0; f < functions; ++f)
    addController(r, t, pciAddress(bus, device, f), functions > 1 && f == 0);
}

// The LPC bridge at 00:1f.0 (its pad window register), maybe the host bridge, on-board devices
// on bus 0, and up to three bridges with devices behind them; now and then a bridge whose bus
// numbers make no sense, or a device on a bus no bridge leads to.
PciTopology pciTopology(fuzz::ByteReader &r) {
  PciTopology t;
  t.add("00:1f.0", {{"0x0", "0x7f028086"}, {"0x8", "0x06010000"}, {"0x4c", "0xfed0c002"}});
  if (r.flag())
    t.add("00:00.0", {{"0x0", "0x7f008086"}, {"0x8", "0x06000000"}});
  for (size_t i = r.below(3); i > 0; --i)
    addDevice(r, t, 0, 0x19 + static_cast<unsigned>(r.below(3)));
  const unsigned bridges = static_cast<unsigned>(r.below(4));
  unsigned nextBus = 1;
  for (unsigned b = 0; b < bridges; ++b) {
    unsigned secondary = nextBus;
    unsigned subordinate = secondary + static_cast<unsigned>(r.below(2));
    if (r.below(8) == 0) // numbers no sane enumeration gives
      std::tie(secondary, subordinate) =
          r.pick<std::pair<unsigned, unsigned>>({{0, 0}, {3, 1}, {1, 0xff}, {0xff, 0xff}});
    nextBus = std::min(subordinate + 1, 0xF0u);
    t.add(pciAddress(0, 0x1c, b), {{"0x0", "0x7f018086"},
                                   {"0x8", "0x06040000"},
                                   {"0xc", b == 0 && bridges > 1 ? "0x810000" : "0x10000"},
                                   {"0x18", hex(subordinate << 16 | secondary << 8)}});
    for (size_t d = r.below(3); d > 0; --d)
      addDevice(r, t, std::min(secondary, 0xFFu), static_cast<unsigned>(r.below(2)));
  }
  if (r.below(8) == 0)
    addDevice(r, t, 0x40, 0); // behind no bridge: the walk never reaches it
  return t;
}

// Setup data asking for the Ethernet register and, now and then, a presence check.
json setupData(fuzz::ByteReader &r) {
  if (r.below(4) == 0)
    return nullptr;
  return {{"EthernetRegE00Enable", r.below(4) != 0 ? 1 : 0},
          {"PresenceCheckEnable", r.below(4) == 0 ? 1 : 0},
          {"PresenceDeviceId", hex(r.pick<uint32_t>({0x1533, 0x1539, 0x15F6, 0xFFFF}))},
          {"PresenceVendorId", "0x8086"}};
}

// S3 cycles after the boot, with the operating system's attacks, run-time SMM records (into a
// controller's registers, or anywhere) and a failing lockbox service.
void addS3(fuzz::ByteReader &r, const PciTopology &t, json &doc) {
  doc["s3"] = r.pick<unsigned>({0, 0, 1, 2});
  if (doc["s3"] == 0)
    return;
  json tamper = json::array();
  for (size_t i = r.below(4); i > 0; --i)
    tamper.push_back(r.pick<const char *>({"entry-value", "total-length", "zero-script-base",
                                           "redirect-script-base", "forged-table"}));
  doc["s3_tamper"] = tamper;
  json records = json::array();
  for (size_t i = r.below(3); i > 0; --i) {
    const uint64_t address = !t.windows.empty() && r.below(4) != 0
                                 ? t.windows[r.below(t.windows.size())] + 0xE00
                                 : r.pick<uint64_t>({0xFED0C000, 0x1000, r.u32()});
    records.push_back({{"address", hex(address)}, {"value", hex(r.u32())}});
  }
  doc["s3_smm_records"] = records;
  doc["s3_lockbox_fault"] = r.pick<const char *>(
      {"none", "none", "none", "no-restore-in-place", "lose-table", "lose-address"});
}

json boardDocument(fuzz::ByteReader &r, size_t boots) {
  json doc;
  doc["name"] = "fuzz";
  doc["superio"] = chipList(r);
  const PciTopology pci = pciTopology(r);
  doc["pci"] = pci.functions;
  doc["setup_data"] = setupData(r);
  doc["smm"] = {
      {"communication", r.below(8) != 0}, {"base2", r.below(8) != 0}, {"smm_instance", r.flag()}};
  addS3(r, pci, doc);
  doc["system_table_revision"] =
      hex(r.pick<uint32_t>({0x00020046, 0x00020046, 0x00020000, 0x0001FFFF, 0x0001000A}));
  json variables = json::array();
  for (const auto &name : {kLive, kDefaults})
    if (auto v = storedRecord(r, name))
      variables.push_back(*v);
  // Two records of the same name and GUID would be refused; keep the first.
  if (variables.size() == 2 && variables[0]["guid"] == variables[1]["guid"] &&
      variables[0]["name"] == variables[1]["name"])
    variables.erase(1);
  doc["variables"] = variables;
  doc["faults"] = faultList(r);
  json changes = json::array();
  for (size_t b = 0; b < boots; ++b)
    changes.push_back(r.below(3) == 0 ? json{{"superio", chipList(r)}} : json::object());
  doc["boots"] = changes;
  json volumes = json::array();
  const size_t volumeCount = r.below(3);
  for (size_t i = 0; i < volumeCount; ++i)
    volumes.push_back({{"data", sim::toHex(volumeImage(r))}});
  doc["firmware_volumes"] = volumes;
  if (volumeCount > 0) {
    // One of the volumes, or (choice == volumeCount) a device with no volume on it.
    const size_t choice = r.below(volumeCount + 1);
    doc["drivers_volume"] = choice == volumeCount ? json(nullptr) : json(choice);
  }
  doc["acpi_support"] = r.below(4) != 0;
  // Whatever the structure above left of the input becomes further fault rules, so that inputs
  // longer than the structure still steer the boots.
  for (size_t extra = 0; !r.empty() && extra < 64; ++extra)
    doc["faults"].push_back(oneFault(r));
  return doc;
}

// ---- the invariants ----------------------------------------------------------------------------

// The status the first rule for call `n` of `service` injects, as the fault injector picks it.
std::optional<uint64_t> injected(const std::vector<sim::FaultRule> &rules,
                                 const std::string &service, uint32_t n) {
  for (const auto &rule : rules)
    if (rule.service == service && (rule.call == 0 || rule.call == n))
      return rule.status;
  return std::nullopt;
}

// Whether a rule for `service` fired in the boot ("GetVariable#2" names the service and call).
bool fired(const sim::BootReport &report, std::string_view service) {
  for (const std::string &f : report.faultsFired)
    if (f.size() > service.size() && f.starts_with(service) && f[service.size()] == '#')
      return true;
  return false;
}

const sim::StoredVariable *findRecord(const sim::VariableStore &store, const std::u16string &name) {
  return store.find(name, kVariable);
}

// What the settings of each variable must be after a boot whose variable services all worked.
// A stored record keeps its bytes and takes a missing tail from the defaults; a missing or longer
// one is replaced by the defaults.
Bytes expectedSettings(const sim::StoredVariable *before) {
  if (!before || before->data.size() > kRecordSize)
    return defaultRecord();
  Bytes expected = defaultRecord();
  std::copy(before->data.begin(), before->data.end(), expected.begin());
  return expected;
}

Bytes expectedLiveSettings(const sim::StoredVariable *before) {
  return expectedSettings(before);
}

Bytes expectedDefaultSettings(const sim::StoredVariable *liveBefore,
                              const sim::StoredVariable *defaultsBefore) {
  // A live record that could not be read recreates both from the defaults; otherwise the stored
  // defaults are read like the live record.
  if (!liveBefore || liveBefore->data.size() > kRecordSize)
    return defaultRecord();
  return expectedSettings(defaultsBefore);
}

void checkRecord(const sim::StoredVariable *after, const Bytes &expectedSettings,
                 const char *which) {
  fuzz::require(after != nullptr, "{} exists after the boot", which);
  fuzz::require(after->data.size() == kRecordSize, "{} holds 159 bytes", which);
  fuzz::require(after->attributes == kRecordAttributes, "{} has attributes 7", which);
  unsigned present = 0;
  for (size_t at : kPresentOffset) {
    fuzz::require(after->data[at] <= 1, "{}: a Present byte is 0 or 1", which);
    present += after->data[at];
  }
  fuzz::require(after->data[kChipCountOffset] == present,
                "{}: ChipCount equals the number of Present bytes set", which);
  for (size_t i = 0; i < kRecordSize; ++i)
    if (!isPresenceByte(i))
      fuzz::require(after->data[i] == expectedSettings[i],
                    "{}: setting byte {} is {:#04x}, expected {:#04x}", which, i, after->data[i],
                    expectedSettings[i]);
}

void checkVariables(const sim::VariableStore &before, const sim::BootReport &report) {
  if (fired(report, "GetVariable") || fired(report, "SetVariable"))
    return;
  const auto *liveBefore = findRecord(before, kLive);
  const auto *defaultsBefore = findRecord(before, kDefaults);
  // A stored record with other attributes cannot be rewritten with attributes 7.
  for (const auto *v : {liveBefore, defaultsBefore})
    if (v && v->attributes != kRecordAttributes)
      return;
  const auto *live = findRecord(report.variables, kLive);
  const auto *defaults = findRecord(report.variables, kDefaults);
  checkRecord(live, expectedLiveSettings(liveBefore), "TolmSioConfig");
  checkRecord(defaults, expectedDefaultSettings(liveBefore, defaultsBefore),
              "TolmSioConfigDefault");
  for (size_t at : kPresentOffset)
    fuzz::require(live->data[at] == defaults->data[at],
                  "both variables carry the same Present bytes");
}

// Calls every slot of every published legacy device interface, as a consumer would.
void checkInterfaces(const sim::BootReport &report) {
  const auto &dxe = *report.dxe;
  // A driver whose entry failed was unloaded: what it installed points into nothing, and no
  // consumer may call it.
  for (const auto &m : report.modules)
    if (m.name == "SioConfigDxe" && m.unloaded)
      return;
  const bool installsFailed = fired(report, "InstallProtocolInterface");
  auto instances = [&](const EFI_GUID &guid) {
    return dxe.protocolInstances(sim::Guid::fromBytes(&guid));
  };
  auto common = [](const LEGACY_DEVICE_INTERFACE *i) {
    fuzz::require(i->Reserved1() == EFI_UNSUPPORTED, "Reserved1 returns EFI_UNSUPPORTED");
    fuzz::require(i->Reserved3() == EFI_SUCCESS && i->Reserved4() == EFI_SUCCESS,
                  "Reserved3 and Reserved4 return EFI_SUCCESS");
  };
  auto resource = [](const LEGACY_DEVICE_INTERFACE *i, UINT32 &uid) {
    LEGACY_RESOURCE *r = nullptr;
    fuzz::require(i->GetResource(&r, &uid) == EFI_SUCCESS && r != nullptr,
                  "GetResource hands out a record");
    return *r;
  };

  const auto serial = instances(LEGACY_SERIAL_DEVICE_GUID);
  fuzz::require(serial.size() <= SIO_MAX_SERIAL_PORTS, "at most 16 serial interfaces");
  for (size_t k = 0; k < serial.size(); ++k) {
    const auto *i = static_cast<const LEGACY_DEVICE_INTERFACE *>(serial[k].second);
    common(i);
    UINT32 uid = 99;
    const LEGACY_RESOURCE r = resource(i, uid);
    if (!installsFailed)
      fuzz::require(uid == k, "serial interfaces carry UIDs 0, 1, ... in publication order");
    fuzz::require(r.Irq <= 0x0F && r.Dma == 0, "a serial record has an IRQ below 16 and no DMA");
  }

  const auto ps2 = instances(LEGACY_PS2_DEVICE_GUID);
  if (!installsFailed) {
    fuzz::require(ps2.size() == 0 || ps2.size() == 3, "PS/2 publishes keyboard, mouse, keyboard");
    const UINT32 expectedUid[] = {0, 1, 0};
    for (size_t k = 0; k < ps2.size(); ++k) {
      UINT32 uid = 99;
      const LEGACY_RESOURCE r =
          resource(static_cast<const LEGACY_DEVICE_INTERFACE *>(ps2[k].second), uid);
      fuzz::require(uid == expectedUid[k], "PS/2 UIDs are keyboard 0, mouse 1");
      fuzz::require(r.Base == 0x60 && r.Irq == (uid == 0 ? 1 : 12) && r.Dma == 0,
                    "PS/2 records hold 0x60 and IRQ 1 (keyboard) or 12 (mouse)");
    }
  }
  const auto parallel = instances(LEGACY_PARALLEL_DEVICE_GUID);
  fuzz::require(parallel.size() <= 1, "at most one parallel port is published");
  const auto floppy = instances(LEGACY_FLOPPY_DEVICE_GUID);
  fuzz::require(floppy.size() <= 9, "at most one floppy controller per placement");
  for (const auto &list : {ps2, parallel, floppy})
    for (const auto &[handle, interface] : list) {
      const auto *i = static_cast<const LEGACY_DEVICE_INTERFACE *>(interface);
      common(i);
      LEGACY_RESOURCE *restored = nullptr;
      fuzz::require(i->RestoreResource(&restored) == EFI_SUCCESS && restored != nullptr,
                    "RestoreResource hands out the record");
    }
  for (const auto &[handle, interface] : parallel) {
    UINT32 uid = 99;
    const LEGACY_RESOURCE r =
        resource(static_cast<const LEGACY_DEVICE_INTERFACE *>(interface), uid);
    fuzz::require(uid == 0 && r.Base == 0x378 && r.Irq == 0 && r.Dma == 0,
                  "the parallel record holds 0x378, IRQ 0, DMA 0");
  }
  for (const auto &[handle, interface] : floppy) {
    UINT32 uid = 99;
    const LEGACY_RESOURCE r =
        resource(static_cast<const LEGACY_DEVICE_INTERFACE *>(interface), uid);
    fuzz::require(uid == 0 && r.Base == 0x3F0 && r.Irq == 6 && r.Dma == 2,
                  "the floppy record holds 0x3F0, IRQ 6, DMA 2");
  }
}

void checkReadyToBoot(const sim::Board &board, const sim::BootReport &report, bool armed) {
  const auto &dxe = *report.dxe;
  uint32_t runs = 0;
  for (const auto &e : dxe.events())
    if (e->group == kReadyToBoot) {
      runs += e->notifyRuns;
      if (armed && !fired(report, "CloseEvent")) {
        fuzz::require(e->closed, "the ready-to-boot event is closed after it ran");
        fuzz::require(e->notifyRuns == 1, "the ready-to-boot notification runs once");
      }
    }
  if (!board.acpiSupport) {
    for (const auto &v : report.volumes)
      fuzz::require(v->readSectionCalls() == 0, "no ACPI support service: no section is read");
    return;
  }
  const auto &tables = report.acpiSupport->tables();
  // Within one run every matching table after the first replaces the one installed before. A run
  // starts from a new handle, so when CloseEvent failed a later signal adds another copy.
  fuzz::require(tables.size() <= runs, "at most one SIO ACPI table per notification run");
  for (const auto &t : tables) {
    fuzz::require(sim::acpiOemTableId(t.data) == "TOLMSIO" && t.data.size() >= 24 &&
                      t.data[23] == 0,
                  "the installed table carries OEM table id TOLMSIO");
    fuzz::require(sim::acpiChecksumValid(t.data), "the installed table's checksum is fixed");
    fuzz::require(t.versions == 14, "the table is installed for ACPI 1.0b, 2.0 and 3.0");
    if (!fired(report, "PublishTables"))
      fuzz::require(t.publishedVersions == 14, "the installed table is published");
  }
}

void checkBoot(const sim::Board &board, const sim::PlatformOptions &options,
               const sim::VariableStore &before, const sim::BootReport &report) {
  const auto &rules = board.faults;
  // What must hold after any boot (shared with the fault matrix): PEI's status, record sizes, bad
  // frees, interface UIDs, the SIO table.
  for (const auto &broken :
       boardsim::sioInvariantViolations(board, report, boardsim::makeBootAccount(report)))
    fuzz::require(false, broken);
  if (options.stopAfter == sim::BootPhase::Pei) {
    fuzz::require(report.modules.size() == 1 && !report.dxe, "a boot stopped after PEI ran no DXE");
    return;
  }
  // A presence check that does not find its device resets the board (after SioConfigDxe ran).
  const bool presenceCheck = board.setupData && board.setupData->presenceCheckEnable;
  fuzz::require(report.modules.size() >= 2 && report.modules[1].name == "SioConfigDxe" &&
                    report.modules[1].returned && (!report.reset || presenceCheck),
                "SioConfigDxe runs and returns");
  if (report.reset)
    return;
  const uint64_t expected = board.systemTableRevision < 0x00020000
                                ? EFI_UNSUPPORTED
                                : injected(rules, "CreateEventEx", 1).value_or(EFI_SUCCESS);
  fuzz::require(report.modules[1].status == expected, "SioConfigDxe returns {:#x}, expected {:#x}",
                report.modules[1].status, expected);

  const auto &memory = report.dxe->memory();
  // On a board without Ethernet controllers, S3 cycles or the SMM instance, of the PCI policy
  // driver only the recorder's state page and the TSC frequency word stay allocated.
  bool controllers = false;
  for (const auto &f : board.machine.pci)
    controllers |= (f.dword(0x08) >> 16) == 0x0200;
  if (!controllers && board.s3.cycles == 0 && !board.smm.smmInstance) {
    fuzz::require(memory.livePageBlocks() <= 1, "SioConfigDxe keeps no pages");
    // Section and handle buffers are freed as soon as they are looked at; the driver keeps
    // nothing in pool (its records and interfaces are module-wide).
    if (!fired(report, "FreePool"))
      fuzz::require(memory.livePoolBlocks() <= 1, "SioConfigDxe leaves no pool block allocated");
  }

  checkVariables(before, report);
  checkInterfaces(report);
  if (options.stopAfter == sim::BootPhase::ReadyToBoot)
    checkReadyToBoot(board, report, expected == EFI_SUCCESS);
}

} // namespace

// Allocation and free stacks of 10 frames, enough to place a use after free: the boots and their
// accounts allocate so much that capturing the default 30 took a third of an execution's time.
// An ASAN_OPTIONS in the environment still decides (a service takes it from boot.options).
extern "C" const char *__asan_default_options() {
  return "malloc_context_size=10";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::ByteReader r({data, size});
  const size_t boots = 1 + r.below(3);
  // Loaded once for the whole run: loading the images anew for every input cost most of its time.
  static const auto modules = std::make_shared<const sim::ModuleSet>(sim::defaultModuleDirectory());
  // One firmware memory for the whole run, started over by every input's platform (a new one per
  // input cost a 64 MiB mapping, its page faults and, under AddressSanitizer, its shadow), and one
  // set of trace lists, grown to a boot's size once.
  static const auto arena = std::make_shared<sim::LowMemoryArena>();
  static const auto traceBuffers = std::make_shared<sim::TraceBufferPool>();
  sim::PlatformOptions options;
  options.modules = modules;
  options.arena = arena;
  options.traceBuffers = traceBuffers;
  options.stopAfter =
      r.pick<sim::BootPhase>({sim::BootPhase::ReadyToBoot, sim::BootPhase::ReadyToBoot,
                              sim::BootPhase::Dxe, sim::BootPhase::Pei});
  options.readyToBootSignals = 1 + static_cast<unsigned>(r.below(2));
  const json document = boardDocument(r, boots);
  // For turning a finding into a board file: boardsim --board FILE --boots N runs the same boots.
  if (std::getenv("BOOT_FUZZ_PRINT_BOARD"))
    std::fprintf(stderr, "boots %zu, stop after %d, ready-to-boot signals %u\n%s\n", boots,
                 static_cast<int>(options.stopAfter), options.readyToBootSignals,
                 document.dump(2).c_str());

  sim::Board board;
  try {
    board = sim::parseBoard(document, "fuzz-board");
  } catch (const sim::BoardError &e) {
    // The document is made to be a valid board; a refusal means the two disagree.
    fuzz::require(false, std::string("the generated board is refused: ") + e.what());
  }

  std::optional<sim::Platform> platform;
  try {
    platform.emplace(board, options);
  } catch (const std::exception &e) {
    fuzz::require(false, std::string("the platform starts: ") + e.what());
  }
  for (size_t b = 0; b < boots; ++b) {
    const sim::VariableStore before = platform->variables();
    const sim::BootReport report = platform->boot();
    if (std::getenv("BOOT_FUZZ_PRINT_BOARD")) {
      std::string fired;
      for (const auto &f : report.faultsFired)
        fired += " " + f;
      std::fprintf(stderr, "boot %u: faults fired:%s; ACPI tables installed: %zu\n",
                   report.bootNumber, fired.c_str(),
                   report.acpiSupport ? report.acpiSupport->tables().size() : size_t{0});
    }
    checkBoot(board, options, before, report);
    fuzz::require(platform->variables() == report.variables,
                  "the platform keeps the store the boot ended with");
  }
  return 0;
}
