#include "sim/machine/machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

Machine::Machine(const MachineConfig &config, std::shared_ptr<HostWindowPool> windows,
                 std::shared_ptr<TraceBufferPool> traceBuffers)
    : traceBuffers_(std::move(traceBuffers)), clock_(config.tscHz), pciPorts_(pci_),
      ecam_(pci_, kEcamBase), pads_(kPadWindowBase), cmos_(config.cmos),
      pmTimer_(config.pmTimer, clock_),
      mirror_([this](uint64_t a, std::span<uint8_t> out) { peekInto(a, out); }, windows) {
  trace_.stampFrom(&clock_);
  keepTimeIn(clock_, kPauseNs);
  if (traceBuffers_)
    trace_.adopt(traceBuffers_->take());
  if (auto problem = checkNicWindows(config.pci)) {
    const PciAddress a = config.pci[problem->function].address;
    throw std::runtime_error(fmt::format("PCI function {:02x}:{:02x}.{:x}: {}: expected {}", a.bus,
                                         a.device, a.function, problem->field, problem->expected));
  }
  io_.map(0x80, 1, &post_);
  io_.map(kCmosFirstPort, kCmosPortCount, &cmos_);
  io_.map(0xCF8, 8, &pciPorts_);
  mem_.map(kEcamBase, kEcamSize, &ecam_);
  mem_.map(kPadWindowBase, kPadWindowSize, &pads_);
  for (const auto &f : config.pci) {
    PciFunction &fn = pci_.add(f.address);
    for (const auto &d : f.dwords)
      fn.write(d.offset, 32, d.value);
    if (f.mmio) {
      nics_.push_back(std::make_unique<NicRegisters>(f.address, f.dword(0x10),
                                                     placeNicWindow(f).base, *f.mmio, windows));
      mem_.map(nics_.back()->address(), kNicWindowSize, nics_.back().get());
    }
  }
  // Registers firmware reads as plain memory where no register file backs them. Pages inside a
  // register window are served by that window.
  for (const auto &f : config.pci)
    for (const uint64_t address : unbackedNicRegisters(f)) {
      const uint64_t page = address & ~(BusMirror::kPageSize - 1);
      const bool inWindow = std::any_of(nics_.begin(), nics_.end(), [&](const auto &n) {
        return page - n->address() < kNicWindowSize;
      });
      if (!inWindow)
        mirror_.add(page);
    }
  for (const auto &c : config.superio)
    chips_.push_back(std::make_unique<SuperIoChip>(c, io_));
  // The ACPI block follows its base register from power-on on. Fixed decoders and the chips'
  // ports are in place by now, so it never takes theirs.
  pmTimer_.decode(pci_, io_);
  pci_.observeWrites([this](PciAddress a) {
    if (a == kAcpiBlockFunction)
      pmTimer_.decode(pci_, io_);
    // Through 0xCF8/0xCFC too: a mirrored page over the configuration window follows. What a
    // function's page of the window reads depends on that function alone, and every other byte
    // a mirror holds changes only with a write to its own address (which refreshes it), so the
    // function's page is all that can read differently now.
    if (!mirror_.empty())
      mirror_.refresh(kEcamBase + (uint64_t{a.bus} << 20 | uint64_t{a.device} << 15 |
                                   uint64_t{a.function} << 12),
                      BusMirror::kPageSize);
  });
}

void Machine::peekInto(uint64_t address, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size();) {
    const uint64_t at = address + i;
    if (MmioDevice *d = mem_.deviceAt(at)) {
      out[i++] = static_cast<uint8_t>(d->mmioRead(at, 8));
      continue;
    }
    // Nobody answers here, nor anywhere before the next window: all ones up to there at once (a
    // mirrored page is mostly such bytes).
    const uint64_t run = std::min<uint64_t>(out.size() - i, mem_.nextWindowAbove(at) - at);
    std::memset(out.data() + i, 0xFF, run);
    i += run;
  }
}

std::string Machine::deviceName(const Access &a) const {
  if (a.isIo()) {
    const IoDevice *d = io_.deviceAt(static_cast<uint16_t>(a.address));
    if (!d || a.address > 0xFFFF)
      return "unclaimed I/O";
    if (d == &post_)
      return "POST code port";
    if (d == &cmos_)
      return "CMOS";
    if (d == &pciPorts_)
      return "PCI configuration ports";
    if (d == &pmTimer_)
      return "ACPI PM timer";
    for (const auto &c : chips_)
      if (d == c.get())
        return fmt::format("Super I/O chip at {:#x}", c->config().port);
    return "I/O device";
  }
  const MmioDevice *d = mem_.deviceAt(a.address);
  if (!d)
    return "unclaimed memory";
  if (d == &ecam_)
    return "PCI configuration window";
  if (d == &pads_)
    return "pad configuration window";
  for (const auto &n : nics_)
    if (d == n.get()) {
      const PciAddress p = n->pciAddress();
      return fmt::format("Ethernet controller {:02x}:{:02x}.{:x}", p.bus, p.device, p.function);
    }
  return "memory device";
}

NicRegisters *Machine::nic(PciAddress address) const {
  for (const auto &n : nics_)
    if (n->pciAddress() == address)
      return n.get();
  return nullptr;
}

Machine::~Machine() {
  if (traceBuffers_)
    traceBuffers_->give(trace_.release());
}

// Port accesses are most of a boot's work (the TSC measurement polls the PM timer a thousand
// times): an access is a table look-up and the device's call; its record goes to the module's
// section, which the account reads, and to the trace only while that is on. The timer's dword
// read, the poll itself, is worked out in place, at the time the access just advanced to, and
// calls nothing while the trace is off and the section has room; every other read is decided
// out of line.
uint32_t Machine::portIn(uint16_t port, unsigned widthBits) {
  clock_.advance(kIoAccessNs);
  IoDevice *d = io_.deviceAt(port);
  if (d == &pmTimer_ && widthBits == 32 && pmTimer_.isCountPort(port)) [[likely]] {
    uint32_t v = 0;
    if (!pmTimer_.quickCountAt(clock_.nanoseconds(), v)) [[unlikely]]
      v = pmTimer_.countAt(clock_.nanoseconds());
    if (trace_.recordQuick(AccessKind::IoRead, 32, port, v)) [[likely]]
      return v;
    return recordPortIn(port, 32, v);
  }
  return portInDecoded(d, port, widthBits);
}

uint32_t Machine::recordPortIn(uint16_t port, unsigned widthBits, uint32_t value) {
  trace_.record(AccessKind::IoRead, static_cast<uint8_t>(widthBits), port, value);
  return value;
}

uint32_t Machine::portInDecoded(IoDevice *d, uint16_t port, unsigned widthBits) {
  const uint32_t mask = allOnes(widthBits);
  const uint32_t v = d ? d->ioRead(port, widthBits) & mask : mask;
  // Recorded the quick way where it can be: a board whose timer block is left off has the timer
  // poll read a port nothing decodes, over a hundred thousand times in one boot.
  if (trace_.recordQuick(AccessKind::IoRead, static_cast<uint8_t>(widthBits), port, v))
    return v;
  return recordPortIn(port, widthBits, v);
}

void Machine::portOut(uint16_t port, unsigned widthBits, uint32_t value) {
  clock_.advance(kIoAccessNs);
  value &= allOnes(widthBits);
  trace_.record(AccessKind::IoWrite, static_cast<uint8_t>(widthBits), port, value);
  if (IoDevice *d = io_.deviceAt(port))
    d->ioWrite(port, widthBits, value);
}

uint32_t Machine::mmioRead(uint64_t address, unsigned widthBits) {
  clock_.advance(kMemAccessNs);
  MmioDevice *d = mem_.deviceAt(address);
  const uint32_t v = d ? d->mmioRead(address, widthBits) & allOnes(widthBits) : allOnes(widthBits);
  trace_.record(AccessKind::MemRead, static_cast<uint8_t>(widthBits), address, v);
  if (!d)
    ++unclaimed_[address].reads;
  return v;
}

void Machine::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  clock_.advance(kMemAccessNs);
  value &= allOnes(widthBits);
  trace_.record(AccessKind::MemWrite, static_cast<uint8_t>(widthBits), address, value);
  if (MmioDevice *d = mem_.deviceAt(address))
    d->mmioWrite(address, widthBits, value);
  else
    ++unclaimed_[address].writes;
  if (!mirror_.empty())
    mirror_.refresh(address, widthBits / 8);
}

uint32_t Machine::plainRead(uint64_t address, unsigned widthBits) {
  MmioDevice *d = mem_.deviceAt(address);
  const uint32_t v = d ? d->mmioRead(address, widthBits) & allOnes(widthBits) : allOnes(widthBits);
  trace_.record(AccessKind::MemRead, static_cast<uint8_t>(widthBits), address, v, true);
  return v;
}

void Machine::plainWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  value &= allOnes(widthBits);
  trace_.record(AccessKind::MemWrite, static_cast<uint8_t>(widthBits), address, value, true);
  if (MmioDevice *d = mem_.deviceAt(address))
    d->mmioWrite(address, widthBits, value);
}

void Machine::irqOff() {
  interruptsEnabled_ = false;
  trace_.note("cpu cli");
}

void Machine::irqOn() {
  interruptsEnabled_ = true;
  trace_.note("cpu sti");
}

uint16_t Machine::flags16() {
  return static_cast<uint16_t>(0x0002 | (interruptsEnabled_ ? 0x200 : 0));
}

void Machine::sleepDevices() {
  for (auto &nic : nics_)
    nic->powerOn();
  for (auto &chip : chips_)
    chip->powerOn();
}

MachineSnapshot Machine::snapshot() const {
  MachineSnapshot s;
  s.chips.reserve(chips_.size());
  s.nics.reserve(nics_.size());
  for (const auto &chip : chips_)
    s.chips.push_back(chip->snapshot());
  for (const auto &nic : nics_)
    s.nics.push_back(nic->snapshot());
  return s;
}

uint64_t Machine::readTsc() {
  return clock_.tsc();
}

void Machine::pause() {
  clock_.advance(kPauseNs);
}

} // namespace sim
