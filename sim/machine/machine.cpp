#include "sim/machine/machine.h"

#include <fmt/format.h>

#include <stdexcept>

namespace sim {
namespace {
constexpr uint64_t kIoAccessNs = 1000; // an LPC I/O cycle
constexpr uint64_t kMemAccessNs = 100;
constexpr uint64_t kPauseNs = 10;
} // namespace

Machine::Machine(const MachineConfig &config, std::shared_ptr<HostWindowPool> windows)
    : clock_(config.tscHz), pciPorts_(pci_), ecam_(pci_, kEcamBase), pads_(kPadWindowBase),
      cmos_(config.cmos), pmTimer_(config.pmTimer, clock_) {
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
  for (const auto &c : config.superio)
    chips_.push_back(std::make_unique<SuperIoChip>(c, io_));
  // The ACPI block follows its base register from power-on on. Fixed decoders and the chips'
  // ports are in place by now, so it never takes theirs.
  pmTimer_.decode(pci_, io_);
  pci_.observeWrites([this](PciAddress a) {
    if (a == kAcpiBlockFunction)
      pmTimer_.decode(pci_, io_);
  });
}

NicRegisters *Machine::nic(PciAddress address) const {
  for (const auto &n : nics_)
    if (n->pciAddress() == address)
      return n.get();
  return nullptr;
}

Machine::~Machine() = default;

uint32_t Machine::portIn(uint16_t port, unsigned widthBits) {
  clock_.advance(kIoAccessNs);
  IoDevice *d = io_.deviceAt(port);
  const uint32_t v = d ? d->ioRead(port, widthBits) & allOnes(widthBits) : allOnes(widthBits);
  trace_.record({AccessKind::IoRead, static_cast<uint8_t>(widthBits), port, v});
  return v;
}

void Machine::portOut(uint16_t port, unsigned widthBits, uint32_t value) {
  clock_.advance(kIoAccessNs);
  value &= allOnes(widthBits);
  trace_.record({AccessKind::IoWrite, static_cast<uint8_t>(widthBits), port, value});
  if (IoDevice *d = io_.deviceAt(port))
    d->ioWrite(port, widthBits, value);
}

uint32_t Machine::mmioRead(uint64_t address, unsigned widthBits) {
  clock_.advance(kMemAccessNs);
  MmioDevice *d = mem_.deviceAt(address);
  const uint32_t v = d ? d->mmioRead(address, widthBits) & allOnes(widthBits) : allOnes(widthBits);
  trace_.record({AccessKind::MemRead, static_cast<uint8_t>(widthBits), address, v});
  return v;
}

void Machine::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  clock_.advance(kMemAccessNs);
  value &= allOnes(widthBits);
  trace_.record({AccessKind::MemWrite, static_cast<uint8_t>(widthBits), address, value});
  if (MmioDevice *d = mem_.deviceAt(address))
    d->mmioWrite(address, widthBits, value);
}

uint32_t Machine::plainRead(uint64_t address, unsigned widthBits) {
  MmioDevice *d = mem_.deviceAt(address);
  const uint32_t v = d ? d->mmioRead(address, widthBits) & allOnes(widthBits) : allOnes(widthBits);
  trace_.record({AccessKind::MemRead, static_cast<uint8_t>(widthBits), address, v, true});
  return v;
}

void Machine::plainWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  value &= allOnes(widthBits);
  trace_.record({AccessKind::MemWrite, static_cast<uint8_t>(widthBits), address, value, true});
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

uint64_t Machine::readTsc() {
  return clock_.tsc();
}

void Machine::pause() {
  clock_.advance(kPauseNs);
}

} // namespace sim
