// The simulated machine of one boot: buses, devices, the virtual clock and the access trace.
// It is the CpuBackend that firmware primitives reach while a boot is bound to the thread.
#pragma once

#include "sim/host_cpu/cpu_backend.h"
#include "sim/machine/bus.h"
#include "sim/machine/pci.h"
#include "sim/machine/simple_devices.h"
#include "sim/machine/super_io_chip.h"
#include "sim/machine/trace.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

inline constexpr uint64_t kEcamBase = 0xE0000000;
inline constexpr uint64_t kEcamSize = 0x10000000;
inline constexpr uint64_t kPadWindowBase = 0xFED0C000;
inline constexpr uint64_t kPadWindowSize = 0x1000;

struct PciFunctionConfig {
  PciAddress address;
  struct Dword {
    uint16_t offset;
    uint32_t value;
  };
  std::vector<Dword> dwords; // initial register contents
};

struct MachineConfig {
  std::vector<SuperIoChipConfig> superio;
  std::vector<PciFunctionConfig> pci;
  uint64_t tscHz = 1'600'000'000;
};

// Virtual time: every access advances it by what it costs on the bus.
class VirtualClock {
public:
  explicit VirtualClock(uint64_t tscHz) : tscHz_(tscHz) {}
  void advance(uint64_t ns) { ns_ += ns; }
  uint64_t nanoseconds() const { return ns_; }
  uint64_t tsc() const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns_) * tscHz_ / 1'000'000'000u);
  }

private:
  uint64_t tscHz_;
  uint64_t ns_ = 0;
};

class Machine : public CpuBackend {
public:
  explicit Machine(const MachineConfig &config);
  ~Machine() override;
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  uint32_t portIn(uint16_t port, unsigned widthBits) override;
  void portOut(uint16_t port, unsigned widthBits, uint32_t value) override;
  uint32_t mmioRead(uint64_t address, unsigned widthBits) override;
  void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) override;
  void irqOff() override;
  void irqOn() override;
  uint16_t flags16() override;
  uint64_t readTsc() override;
  void pause() override;

  Trace &trace() { return trace_; }
  const Trace &trace() const { return trace_; }
  VirtualClock &clock() { return clock_; }
  IoBus &io() { return io_; }
  MemBus &mem() { return mem_; }
  PciConfigSpace &pci() { return pci_; }
  const PciConfigSpace &pci() const { return pci_; }
  const PostCodePort &postCodes() const { return post_; }
  const RegisterWindow &padWindow() const { return pads_; }
  const std::vector<std::unique_ptr<SuperIoChip>> &chips() const { return chips_; }
  bool interruptsEnabled() const { return interruptsEnabled_; }

private:
  Trace trace_;
  VirtualClock clock_;
  IoBus io_;
  MemBus mem_;
  PciConfigSpace pci_;
  PciLegacyConfigPorts pciPorts_;
  PciEcamWindow ecam_;
  PostCodePort post_;
  RegisterWindow pads_;
  std::vector<std::unique_ptr<SuperIoChip>> chips_;
  bool interruptsEnabled_ = true;
};

} // namespace sim
