// A Super I/O chip as the LPC bus sees it: an index/data configuration port pair, a configuration
// mode entered by the chip's own key written twice in a row (or none: a keyless chip always
// decodes), left on the exit key, a logical device (LDN) selected by register 0x07 with a register
// file per LDN, the chip ID in register 0x20, and the kind's runtime I/O block that appears on the
// bus while its LDN is active.
#pragma once

#include "sim/machine/bus.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct SuperIoChipConfig {
  uint16_t port = 0x2E;
  std::optional<uint8_t> key; // nullopt: keyless
  uint8_t chipId = 0x52;
  // A keyless chip decodes every index write, so a keyed probe on its port (key, key, 0x20, read)
  // reads its chip ID like any other register read. False reproduces a chip that stays silent on
  // the data read that follows an entry key written twice.
  bool answersKeyedProbe = true;
  uint8_t exitKey = 0xAA;
  struct Reg {
    int ldn; // -1: global register
    uint8_t reg;
    uint8_t value;
  };
  std::vector<Reg> initialRegisters;
};

// What a chip shows at one moment: the account's view of it.
struct SuperIoLdnState {
  uint8_t ldn;
  bool active;   // register 0x30
  uint16_t base; // registers 0x60 (high) and 0x61 (low)
  uint8_t irq;   // low nibble of register 0x70
  bool operator==(const SuperIoLdnState &) const = default;
};
struct SuperIoChipSnapshot {
  uint16_t port;
  std::optional<uint8_t> key;
  uint8_t chipId;
  uint32_t registerWrites;
  // A keyed chip still in configuration mode (a keyless chip always decodes, so never counts).
  bool leftInConfigMode;
  std::vector<SuperIoLdnState> ldns; // LDNs 0 to 0x0F that are active or have a base
  bool operator==(const SuperIoChipSnapshot &) const = default;
};

// The runtime block a chip of a given kind exposes for one LDN.
struct RuntimeBlock {
  uint8_t ldn;
  uint16_t size;
  // Non-zero: the block is an index/data pair at base + indexOffset / base + indexOffset + 1
  // in front of a 256-byte register file; zero: plain bytes.
  uint8_t indexOffset;
};

class SuperIoChip : public IoDevice {
public:
  SuperIoChip(const SuperIoChipConfig &config, IoBus &bus);
  // Back to the state the chip powers on in: its configured registers, out of configuration mode
  // (keyed chips), its runtime block where those registers put it.
  void powerOn();

  uint32_t ioRead(uint16_t port, unsigned widthBits) override;
  void ioWrite(uint16_t port, unsigned widthBits, uint32_t value) override;

  const SuperIoChipConfig &config() const { return config_; }
  bool inConfigMode() const { return configMode_; }
  uint8_t selectedLdn() const { return ldn_; }
  uint8_t globalReg(uint8_t reg) const { return global_[reg]; }
  uint8_t ldnReg(uint8_t ldn, uint8_t reg) const {
    return ldnPage_[ldn] ? ldnPages_[ldnPage_[ldn] - 1][reg] : 0;
  }
  const std::optional<RuntimeBlock> &runtimeBlock() const { return block_; }
  // Current base of the runtime block, when its LDN is active.
  std::optional<uint16_t> runtimeBase() const { return mappedBase_; }
  uint8_t runtimeByte(uint16_t offset) const;
  uint8_t runtimeIndexedReg(uint8_t reg) const { return blockIndexed_[reg]; }
  // Data-port writes taken in configuration mode since power-on.
  uint32_t registerWrites() const { return registerWrites_; }
  SuperIoChipSnapshot snapshot() const;

private:
  uint8_t readRegister(uint8_t reg) const;
  void writeRegister(uint8_t reg, uint8_t value);
  void indexWrite(uint8_t value);
  void remapRuntimeBlock();
  uint8_t &ldnRegSlot(uint8_t ldn, uint8_t reg);

  SuperIoChipConfig config_;
  IoBus &bus_;
  bool configMode_;
  bool keyArmed_ = false;
  int lastIndexWrite_ = -1;
  bool keyedProbeSilence_ = false;
  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  std::array<uint8_t, 0x30> global_{};
  // Registers of the logical devices: only those written since power-on have a page (the others
  // read 0), so power-on and a new chip cost no 64 KiB of clearing.
  std::array<uint16_t, 256> ldnPage_{}; // 0: no page; else 1 + index into ldnPages_
  std::vector<std::array<uint8_t, 256>> ldnPages_;
  static constexpr size_t kTypicalLdnPages = 16;
  std::optional<RuntimeBlock> block_;
  std::optional<uint16_t> mappedBase_;
  std::vector<uint8_t> blockBytes_;
  std::array<uint8_t, 256> blockIndexed_{};
  uint8_t blockIndex_ = 0;
  uint32_t registerWrites_ = 0;
};

// The runtime block of the chip kind that answers to `key` at `port`.
std::optional<RuntimeBlock> runtimeBlockForKind(std::optional<uint8_t> key, uint16_t port);

} // namespace sim
