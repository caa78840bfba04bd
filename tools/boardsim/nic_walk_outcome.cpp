/*
 * For one Ethernet controller, works out why the board's PCI policy driver did or did not program
 * it in a boot. The constructor scans the DXE and SMM trace sections once and keeps three things:
 * every memory write, every read in the ECAM window decoded to bus, device, function and offset,
 * and the highest bus whose class word was read. outcome() then runs its checks in a fixed order:
 * the driver ran, a walk happened, the controller's class word was read, the class is Ethernet,
 * its ID is listed, which registers were written, and whether BAR0 gives a memory base. The first
 * check that settles the case gives the code and the reason.
 */
#include "tools/boardsim/nic_walk_outcome.h"

#include "firmware/contract/nic_registers.h"
#include "firmware/contract/pci_config_space.h"
#include "sim/machine/memory_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace boardsim {
namespace {

constexpr const char *kDriver = "BoardPciPolicyDxe";

// A configuration read through the memory-mapped window, decoded.
using ConfigKey = std::tuple<uint8_t, uint8_t, uint8_t, uint16_t>; // bus, device, function, offset

} // namespace

// What the driver's entries (the DXE one, and the SMM instance's) read and wrote.
struct NicWalkReader::Seen {
  // Every configuration read in order; the first read of a register gives its value.
  std::vector<std::pair<ConfigKey, uint32_t>> configReads;
  std::optional<unsigned> lastBus; // the highest bus the walk examined; none: no walk
  std::vector<sim::Access> memWrites;
};

namespace {

using WalkSeen = NicWalkReader::Seen;

// DXE sections are scanned before SMM ones. So when both read a register, readAt's first match
// gives the DXE value.
WalkSeen walkSeen(sim::SectionViews entry, sim::SectionViews smmEntry) {
  WalkSeen seen;
  for (const sim::SectionViews sections : {entry, smmEntry})
    for (const std::span<const sim::Access> section : sections)
      for (const sim::Access &a : section) {
        if (a.kind == sim::AccessKind::MemWrite) {
          seen.memWrites.push_back(a);
          continue;
        }
        if (a.kind != sim::AccessKind::MemRead || a.address < sim::kEcamBase ||
            a.address >= sim::kEcamBase + sim::kEcamSize)
          continue;
        // ECAM layout: bus from bit 20, device from bits 15–19, function from bits 12–14, offset
        // from bits 0–11. Example: at = 0x30A008 decodes to bus 3, device 1, function 2, offset
        // 0x008.
        const uint64_t at = a.address - sim::kEcamBase;
        const auto bus = static_cast<uint8_t>(at >> 20);
        const auto offset = static_cast<uint16_t>(at & 0xFFF);
        seen.configReads.push_back(
            {{bus, static_cast<uint8_t>(at >> 15 & 31), static_cast<uint8_t>(at >> 12 & 7), offset},
             static_cast<uint32_t>(a.value)});
        // The walk reads the class word of every device's function 0 on every bus it covers;
        // other configuration reads of the driver (the ACPI base register) say nothing of it.
        if (offset == PCI_CLASS_WORD_OFFSET)
          seen.lastBus = std::max<unsigned>(seen.lastBus.value_or(0), bus);
      }
  return seen;
}

// Gives the value of the earliest recorded read of this exact register, or nullopt when the driver
// never read it.
std::optional<uint32_t> readAt(const WalkSeen &seen, sim::PciAddress a, uint16_t offset) {
  const ConfigKey key{a.bus, a.device, a.function, offset};
  const auto it = std::find_if(seen.configReads.begin(), seen.configReads.end(),
                               [&](const auto &read) { return read.first == key; });
  return it == seen.configReads.end() ? std::nullopt : std::optional(it->second);
}

// Only a write starting at exactly this address counts; the value written and any wider write that
// covers it are ignored.
bool wrote(const WalkSeen &seen, uint64_t address) {
  return std::any_of(seen.memWrites.begin(), seen.memWrites.end(),
                     [&](const sim::Access &a) { return a.address == address; });
}

// The controller was never visited: say which rule of the walk passed it by.
NicWalkOutcome notReached(const WalkSeen &seen, sim::PciAddress a) {
  // notReached is reached only after outcome() has confirmed lastBus is set, so this dereference
  // has a value.
  if (a.bus > *seen.lastBus)
    return {
        "bus_beyond_walk",
        fmt::format("not reached: bus {:02x} lies beyond the last bus the walk covered ({:02x}); "
                    "no bridge it met opens that bus",
                    a.bus, *seen.lastBus)};
  const sim::PciAddress function0{a.bus, a.device, 0};
  // A class word of 0xFFFF means nothing answered at function 0. The check applies only if
  // function 0 was actually read.
  if (const auto cls = readAt(seen, function0, PCI_CLASS_WORD_OFFSET); cls && *cls == 0xFFFF)
    return {"device_absent",
            fmt::format("not reached: function 0 of the device ({}) does not answer, so the walk "
                        "skips the whole device",
                        sim::pciAddressText(function0))};
  // Applies only to functions other than 0, and only when the header type was read and its
  // multi-function bit is clear.
  if (const auto header = readAt(seen, function0, PCI_HEADER_TYPE_OFFSET);
      a.function != 0 && header && (*header & PCI_HEADER_MULTI_FUNCTION) == 0)
    return {"single_function",
            fmt::format("not reached: function {} of a single-function device (header type {:#04x} "
                        "at {}), so the walk visits only function 0",
                        a.function, *header, sim::pciAddressText(function0))};
  // Fallback when none of the walk's rules explains the miss.
  return {"not_reached", "not reached: the walk never read its class word"};
}

} // namespace

NicWalkReader::NicWalkReader(const sim::BootReport &report, sim::SectionViews entry,
                             sim::SectionViews smmEntry)
    : report_(report), seen_(std::make_unique<const Seen>(walkSeen(entry, smmEntry))) {}

NicWalkReader::~NicWalkReader() = default;

NicWalkOutcome NicWalkReader::outcome(const sim::NicRegisters &nic) const {
  const sim::BootReport &report = report_;
  // The driver counts as run only if a module with exactly this name appears in the report.
  const bool ran = std::any_of(report.modules.begin(), report.modules.end(),
                               [](const sim::ModuleRun &m) { return m.name == kDriver; });
  if (!ran)
    return {"driver_not_run",
            fmt::format("not programmed: {} did not run this boot ({})", kDriver, report.endedBy)};
  const WalkSeen &seen = *seen_;
  // No class-word read at all means no walk took place. Missing setup data is reported separately
  // because it explains why.
  if (!seen.lastBus) {
    if (!report.setupData)
      return {"walk_not_run",
              "not programmed: the board has no setup-data producer (\"setup_data\": "
              "null), so the driver makes no PCI walk"};
    return {"walk_not_run", fmt::format("not programmed: {} made no PCI walk", kDriver)};
  }
  const sim::PciAddress a = nic.pciAddress();
  const auto cls = readAt(seen, a, PCI_CLASS_WORD_OFFSET);
  if (!cls)
    return notReached(seen, a);
  if (*cls != PCI_CLASS_ETHERNET)
    return {"not_ethernet",
            fmt::format("left alone: its class word is {:#06x}, not an Ethernet controller's "
                        "({:#06x})",
                        *cls, PCI_CLASS_ETHERNET)};
  const auto id = readAt(seen, a, PCI_VENDOR_ID_OFFSET);
  // The value read at the vendor ID offset is compared whole against NicIdTable. A controller
  // whose ID was never read counts as not listed.
  if (!id || std::find(std::begin(NicIdTable), std::end(NicIdTable), *id) == std::end(NicIdTable))
    return {"not_listed",
            fmt::format("left alone: its PCI ID {} is not one of the listed controllers",
                        id ? fmt::format("{:#010x}", *id) : std::string("(not read)"))};
  const bool e00 = wrote(seen, nic.address() + NIC_REG_E00);
  const bool e30 = wrote(seen, nic.address() + NIC_REG_E30);
  if (e00 && e30)
    return {"programmed", "programmed: registers 0xe00 and 0xe30 written and recorded"};
  // Only 0xe30 was written. Setup data with EthernetRegE00Enable at 0 accounts for the missing
  // 0xe00 write.
  if (e30) {
    const bool disabled = report.setupData && report.setupData->fields().ethernetRegE00Enable == 0;
    return {"programmed_e30_only",
            disabled ? "register 0xe30 programmed; 0xe00 left alone: the setup data's "
                       "EthernetRegE00Enable is 0"
                     : "register 0xe30 programmed; 0xe00 was not written"};
  }
  // Uses the BAR0 the driver read, or the controller's own BAR0 if the driver never read it.
  const uint32_t bar0 = readAt(seen, a, PCI_BAR0_OFFSET).value_or(nic.bar0());
  if (bar0 & 1)
    return {"no_memory_bar",
            fmt::format("left alone: BAR0 {:#010x} decodes I/O space, so there are no memory "
                        "registers to program",
                        bar0)};
  const uint32_t upper = readAt(seen, a, PCI_BAR1_OFFSET).value_or(0);
  // A zero base is still usable when BAR0 is a 64-bit memory BAR (bits 2:1 equal 10b) with a
  // nonzero upper half in BAR1. Example: BAR0 0x4 with BAR1 0x1 falls through to not_written; BAR0
  // 0x0 stops here.
  if ((bar0 & ~0xFu) == 0 && ((bar0 & 6) != 4 || upper == 0))
    return {"no_memory_bar",
            fmt::format("left alone: BAR0 {:#010x} gives no memory base to program", bar0)};
  // A memory base exists, yet no write hit the controller's register block.
  return {"not_written",
          fmt::format("not programmed: no write reached its registers at {:#x}", nic.address())};
}

} // namespace boardsim
