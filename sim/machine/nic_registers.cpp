/*
 * Places, checks and backs the register windows of Ethernet-class functions. placeNicWindow turns
 * BAR0, plus dword 0x14 for a 64-bit BAR, into a base. checkNicWindows applies it to every
 * function with registers and checks offsets, overlaps and host reach, then checks the host pages
 * of registers that have no register file. NicRegisters keeps a FixedHostWindow at that base,
 * taken from the pool when one is given and handed back when it ends. Reads and writes go byte by
 * byte through the window's view, and every stored byte notes its page so that zero() clears only
 * pages that were touched.
 */
#include "sim/machine/nic_registers.h"

#include "sim/machine/memory_map.h"

#include <fmt/format.h>

#include <cstring>
#include <set>

namespace sim {

NicPlacement placeNicWindow(const PciFunctionConfig &f) {
  const uint32_t bar0 = f.dword(0x10);
  if (bar0 == 0)
    return {0, "a function whose BAR0 (register 0x10) holds the window's memory base, got 0"};
  if (bar0 & 1)
    return {0, fmt::format("a memory BAR0 (register 0x10), got the I/O BAR {:#010x}", bar0)};
  // Bits 2:1 of a memory BAR: 0 is 32-bit, 2 is 64-bit, 1 and 3 are refused. Example: 0xFEB00004
  // is type 2, so the base is 0xFEB00000 with dword 0x14 as its upper half.
  const unsigned type = (bar0 >> 1) & 3;
  if (type != 0 && type != 2)
    return {0, fmt::format("a 32-bit or 64-bit memory BAR0 (register 0x10), got the reserved "
                           "type {} in {:#010x}",
                           type, bar0)};
  uint64_t base = bar0 & ~0xFull;
  if (type == 2)
    base |= static_cast<uint64_t>(f.dword(0x14)) << 32;
  if (base % 0x1000 != 0)
    return {base, fmt::format("a BAR0 memory base aligned to 4 KiB, got {:#x}", base)};
  // Keeps base + kNicWindowSize - 1 from wrapping, so the inclusive `end` computed in
  // checkNicWindows is exact.
  if (base > UINT64_MAX - (kNicWindowSize - 1))
    return {base, fmt::format("a register window that ends below 2^64, got base {:#x}", base)};
  return {base, {}};
}

std::vector<uint64_t> unbackedNicRegisters(const PciFunctionConfig &f) {
  constexpr uint16_t kEthernetClass = 0x0200;
  const uint32_t bar0 = f.dword(0x10);
  // Dword 0x08's upper half is the class and subclass. A function with `mmio` has its own register
  // file and needs no mirror.
  if (f.mmio || (f.dword(0x08) >> 16) != kEthernetClass || (bar0 & 1) != 0)
    return {};
  // The same 64-bit test as placeNicWindow: bits 2:1 == 10b.
  const bool wide = (bar0 & 0x6) == 0x4;
  const uint64_t base =
      (wide ? static_cast<uint64_t>(f.dword(0x14)) << 32 : 0) | (bar0 & ~uint64_t{0xF});
  if (base == 0)
    return {};
  std::vector<uint64_t> out;
  for (const uint32_t offset : kNicProgrammedRegisters)
    out.push_back(wide ? base + offset : static_cast<uint32_t>(base + offset));
  return out;
}

std::optional<NicWindowProblem> checkNicWindows(const std::vector<PciFunctionConfig> &functions) {
  struct Placed {
    size_t index;
    uint64_t base;
  };
  std::vector<Placed> placed;
  // Half-open ranges: windows that only touch at an edge do not overlap.
  const auto overlaps = [](uint64_t a, uint64_t aSize, uint64_t b, uint64_t bSize) {
    return a < b + bSize && b < a + aSize;
  };
  for (size_t i = 0; i < functions.size(); ++i) {
    const auto &f = functions[i];
    if (!f.mmio)
      continue;
    std::set<uint32_t> offsets;
    // Checked on every power-on: the field's name is written only for a problem.
    const auto field = [](const RegisterInit &r) { return fmt::format("mmio.{:#x}", r.offset); };
    for (const auto &r : *f.mmio) {
      // Together with the constructor's limit of kNicWindowSize - 4, this keeps every listed dword
      // wholly inside the window.
      if (r.offset % 4 != 0 || r.offset >= kNicWindowSize)
        return NicWindowProblem{
            i, field(r),
            fmt::format("a dword-aligned register offset below {:#x}", kNicWindowSize)};
      // std::set::insert reports false for an offset that was already listed.
      if (!offsets.insert(r.offset).second)
        return NicWindowProblem{i, field(r), "each register listed once"};
    }
    const NicPlacement p = placeNicWindow(f);
    if (!p.problem.empty())
      return NicWindowProblem{i, "mmio", p.problem};
    const uint64_t end = p.base + kNicWindowSize - 1;
    for (const auto &fixed : fixedMemoryWindows())
      if (overlaps(p.base, kNicWindowSize, fixed.base, fixed.size))
        return NicWindowProblem{
            i, "mmio",
            fmt::format("a register window clear of the {} at {:#x}, got {:#x} to {:#x}",
                        fixed.name, fixed.base, p.base, end)};
    for (const auto &other : placed)
      if (overlaps(p.base, kNicWindowSize, other.base, kNicWindowSize))
        return NicWindowProblem{
            i, "mmio",
            fmt::format(
                "a register window clear of the one of pci[{}] at {:#x}, got {:#x} to {:#x}",
                other.index, other.base, p.base, end)};
    // Tested after the overlap checks, so a window that is both out of reach and overlapping
    // reports the overlap.
    if (end >= kHostUserSpaceEnd)
      return NicWindowProblem{
          i, "mmio",
          fmt::format("a register window below {:#x} (the host's user address space), got {:#x} "
                      "to {:#x}",
                      kHostUserSpaceEnd, p.base, end)};
    placed.push_back({i, p.base});
  }
  // A function without registers still has the pages that hold its programmed registers backed by
  // host memory (see BusMirror): they too must be pages the host can place.
  for (size_t i = 0; i < functions.size(); ++i) {
    const std::vector<uint64_t> registers = unbackedNicRegisters(functions[i]);
    for (size_t r = 0; r < registers.size(); ++r) {
      // The 4 KiB page that BusMirror would back for this register.
      const uint64_t page = registers[r] & ~uint64_t{0xFFF};
      std::string where;
      if (page >= kHostUserSpaceEnd)
        where =
            fmt::format("below {:#x}, the end of the host's user address space", kHostUserSpaceEnd);
      else if (overlaps(page, 0x1000, kFirmwareMemoryBase, kFirmwareMemorySize))
        where = fmt::format("clear of the simulator's firmware memory at {:#x} to {:#x}",
                            kFirmwareMemoryBase, kFirmwareMemoryBase + kFirmwareMemorySize - 1);
      if (!where.empty())
        return NicWindowProblem{
            i, "registers.0x10",
            fmt::format("a BAR0 that puts register {:#x} {} (the page holding it is backed by "
                        "host memory), got {:#x}",
                        kNicProgrammedRegisters[r], where, registers[r])};
    }
  }
  return std::nullopt;
}

NicRegisters::NicRegisters(PciAddress address, uint32_t bar0, uint64_t base,
                           const std::vector<RegisterInit> &powerOnValues,
                           std::shared_ptr<HostWindowPool> pool)
    : pci_(address), bar0_(bar0), pool_(std::move(pool)),
      window_(pool_ ? pool_->take(base, kNicWindowSize)
                    : std::make_unique<FixedHostWindow>(base, kNicWindowSize)) {
  // Offsets that leave no room for a full dword are dropped here rather than refused.
  for (const auto &r : powerOnValues)
    if (r.offset <= kNicWindowSize - 4)
      powerOn_[r.offset] = r.value;
  // Fills the window, pooled or new, with the power-on state before any access.
  powerOn();
}

NicRegisters::~NicRegisters() {
  // Without a pool, the unique_ptr destroys the window, and its mappings with it.
  if (pool_)
    pool_->give(std::move(window_));
}

void NicRegisters::powerOn() {
  // Clears first, then stores each value and notes its page, so the next zero() clears these pages
  // as well.
  window_->zero();
  for (const auto &[offset, value] : powerOn_) {
    std::memcpy(window_->bytes() + offset, &value, sizeof value);
    window_->noteWritten(offset);
  }
}

uint32_t NicRegisters::reg(uint32_t offset) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < 4; ++i) {
    const uint64_t at = uint64_t{offset} + i;
    // Example: reg(0x1FFFE) takes two bytes from the window, and its upper two bytes read 0xFF.
    const uint8_t byte = at < kNicWindowSize ? window_->bytes()[at] : 0xFF;
    v |= static_cast<uint32_t>(byte) << (8 * i);
  }
  return v;
}

uint32_t NicRegisters::mmioRead(uint64_t address, unsigned widthBits) {
  // An address below the window wraps to a huge unsigned offset, so it reads all ones like one
  // past the end.
  const uint64_t offset = address - window_->address();
  if (offset >= kNicWindowSize)
    return allOnes(widthBits);
  return reg(static_cast<uint32_t>(offset)) & allOnes(widthBits);
}

void NicRegisters::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  const uint64_t offset = address - window_->address();
  // Bytes of an access that runs past the end of the window are dropped.
  for (unsigned i = 0; i < widthBits / 8 && offset + i < kNicWindowSize; ++i) {
    window_->bytes()[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    window_->noteWritten(offset + i);
  }
}

NicSnapshot NicRegisters::snapshot() const {
  NicSnapshot s{pci_, {}};
  // The map keeps one entry for an offset that is both programmed and given a power-on value. The
  // value read now replaces the power-on one.
  for (uint32_t offset : {0xE00u, 0xE30u})
    s.registers[offset] = reg(offset);
  for (const auto &[offset, value] : powerOn_)
    s.registers[offset] = reg(offset);
  return s;
}

// Prints the address, then each register in ascending offset order.
void PrintTo(const NicSnapshot &s, std::ostream *out) {
  PrintTo(s.address, out);
  for (const auto &[offset, value] : s.registers)
    *out << fmt::format(" {:#x}={:#x}", offset, value);
}

} // namespace sim
