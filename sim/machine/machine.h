// The simulated machine of one boot: buses, devices, the virtual clock and the access trace.
// It is the CpuBackend that firmware primitives reach while a boot is bound to the thread.
#pragma once

#include "sim/host_cpu/cpu_backend.h"
#include "sim/machine/bus.h"
#include "sim/machine/bus_mirror.h"
#include "sim/machine/cmos.h"
#include "sim/machine/memory_map.h"
#include "sim/machine/nic_registers.h"
#include "sim/machine/pci.h"
#include "sim/machine/pm_timer.h"
#include "sim/machine/simple_devices.h"
#include "sim/machine/super_io_chip.h"
#include "sim/machine/trace.h"
#include "sim/machine/virtual_clock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Memory accesses at one address where no device answered: reads got all ones, writes were
// dropped.
struct UnclaimedMemory {
  uint64_t reads = 0;
  uint64_t writes = 0;
};
// What each access and pause costs in virtual time.
inline constexpr uint64_t kIoAccessNs = 1000; // an LPC I/O cycle
inline constexpr uint64_t kMemAccessNs = 100;
inline constexpr uint64_t kPauseNs = 10;

struct MachineConfig {
  std::vector<SuperIoChipConfig> superio;
  std::vector<PciFunctionConfig> pci;
  uint64_t tscHz = 1'600'000'000;
  CmosBanks cmos; // contents at power-on (what the previous boot left, or the board's)
  PmTimerConfig pmTimer;
};

// What the devices that lose their state in S3 show at one moment, each as its model tells it.
struct MachineSnapshot {
  std::vector<SuperIoChipSnapshot> chips; // in the configuration's order
  std::vector<NicSnapshot> nics;          // in the configuration's order
  bool operator==(const MachineSnapshot &) const = default;
};

class Machine : public CpuBackend {
public:
  // Throws std::runtime_error when the configuration cannot be fitted: register windows that
  // checkNicWindows refuses, or that the host cannot map at their addresses. Register windows
  // come from `windows` when given (machines of one platform share it) and go back there; so do
  // the trace's lists with `traceBuffers`.
  explicit Machine(const MachineConfig &config, std::shared_ptr<HostWindowPool> windows = nullptr,
                   std::shared_ptr<TraceBufferPool> traceBuffers = nullptr);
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
  // Plain accesses reach the same devices and are traced with their marker; they cost no
  // virtual time, as in the host build, where they are loads from the register file.
  uint32_t plainRead(uint64_t address, unsigned widthBits) override;
  void plainWrite(uint64_t address, unsigned widthBits, uint32_t value) override;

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
  // The Ethernet controllers' register windows, in the order the configuration lists them.
  const std::vector<std::unique_ptr<NicRegisters>> &nics() const { return nics_; }
  // The window of the function at `address`, or null.
  NicRegisters *nic(PciAddress address) const;
  // Host pages mirroring the bus where firmware reads a register of an Ethernet-class function
  // without a register file as plain memory (see bus_mirror.h).
  std::vector<uint64_t> mirroredPages() const { return mirror_.pages(); }
  // Every memory address an access reached where no device answered, with the access counts.
  const std::map<uint64_t, UnclaimedMemory> &unclaimedMemory() const { return unclaimed_; }
  const Cmos &cmos() const { return cmos_; }
  const PmTimer &pmTimer() const { return pmTimer_; }
  bool interruptsEnabled() const { return interruptsEnabled_; }
  // The device that decodes an access's port or address now ("CMOS", "Super I/O chip at 0x2e",
  // "Ethernet controller 01:00.0", ...; "unclaimed I/O" or "unclaimed memory" for none), to
  // group accesses by device in pictures of a boot.
  std::string deviceName(const Access &a) const;
  // S3 sleep: the devices lose their register state (Ethernet registers and Super I/O chips back
  // to power-on); memory, CMOS and PCI configuration stay as they are.
  void sleepDevices();
  MachineSnapshot snapshot() const;

private:
  std::shared_ptr<TraceBufferPool> traceBuffers_;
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
  std::vector<std::unique_ptr<NicRegisters>> nics_;
  Cmos cmos_;
  PmTimer pmTimer_;
  BusMirror mirror_;
  std::map<uint64_t, UnclaimedMemory> unclaimed_;
  bool interruptsEnabled_ = true;

  // A port read other than the timer's poll, once the clock has advanced and `d` decodes it.
  __attribute__((noinline)) uint32_t portInDecoded(IoDevice *d, uint16_t port, unsigned widthBits);
  // Records a port read that was decided, and returns its value.
  __attribute__((noinline)) uint32_t recordPortIn(uint16_t port, unsigned widthBits,
                                                  uint32_t value);
  // Byte reads of the bus at [address, address + out.size()) as the mirror needs them: no
  // clock, no trace, no count.
  void peekInto(uint64_t address, std::span<uint8_t> out);
};

} // namespace sim
