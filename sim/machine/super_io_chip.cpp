/*
 * Models a Super I/O chip's configuration protocol and its one runtime block. Index-port writes go
 * through indexWrite, which follows the entry and exit keys and selects a register. Data-port
 * accesses reach that register: 0x07 holds the LDN, registers below 0x30 are global, and the rest
 * sit in per-LDN pages that are created on first write. A write to the block LDN's register 0x30,
 * 0x60 or 0x61 calls remapRuntimeBlock, which moves the block on the I/O bus. powerOn rebuilds all
 * of this state from the configuration.
 */
#include "sim/machine/super_io_chip.h"

#include <algorithm>

namespace sim {

std::optional<RuntimeBlock> runtimeBlockForKind(std::optional<uint8_t> key, uint16_t port) {
  // A keyless chip always gets LDN 7's 16-byte block of plain bytes.
  if (!key)
    return RuntimeBlock{0x07, 0x10, 0}; // LDN 7 control bytes
  switch (*key) {
  case 0x55:
    return RuntimeBlock{0x0A, 0x60, 0}; // LDN 0x0A pin and GPIO block
  case 0x87:
    // A key-0x87 chip at port 0x3F0 has no runtime block.
    if (port == 0x3F0)
      return std::nullopt;
    return RuntimeBlock{0x0B, 0x08, 5}; // LDN 0x0B index/data pair at +5/+6
  default:
    return std::nullopt;
  }
}

SuperIoChip::SuperIoChip(const SuperIoChipConfig &config, IoBus &bus)
    : config_(config), bus_(bus), configMode_(!config.key.has_value()),
      block_(runtimeBlockForKind(config.key, config.port)) {
  // Room for the logical devices a boot programs, so that the pages are made in one piece
  // rather than grown and copied as firmware selects device after device.
  ldnPages_.reserve(kTypicalLdnPages);
  // The chip claims two ports: the index port at the configured port and the data port right after
  // it.
  bus_.map(config_.port, 2, this);
  powerOn();
}

void SuperIoChip::powerOn() {
  // A keyless chip starts in configuration mode, and indexWrite never takes it out.
  configMode_ = !config_.key.has_value();
  keyArmed_ = false;
  lastIndexWrite_ = -1;
  keyedProbeSilence_ = false;
  index_ = 0;
  ldn_ = 0;
  global_.fill(0);
  ldnPage_.fill(0);
  ldnPages_.clear();
  blockIndexed_.fill(0);
  blockIndex_ = 0;
  registerWrites_ = 0;
  global_[0x20] = config_.chipId;
  for (const auto &r : config_.initialRegisters) {
    if (r.ldn < 0) {
      // Global entries at 0x30 or above are dropped.
      if (r.reg < global_.size())
        global_[r.reg] = r.value;
    } else {
      // LDN entries create pages just as data-port writes do, so ldnReg sees them.
      ldnRegSlot(static_cast<uint8_t>(r.ldn), r.reg) = r.value;
    }
  }
  if (block_)
    blockBytes_.assign(block_->size, 0);
  // This runs after the initial registers are loaded, so they can place the block at power-on.
  remapRuntimeBlock();
}

void SuperIoChip::indexWrite(uint8_t value) {
  // The key counts as repeated only when it directly follows an identical index write. Data writes
  // and powerOn reset lastIndexWrite_ to -1.
  const bool repeated = lastIndexWrite_ == value;
  lastIndexWrite_ = value;
  if (!config_.key) {
    // Keyless: every index write selects a register. The silent variant treats an entry key
    // written twice as the start of a probe that it does not answer.
    if (!config_.answersKeyedProbe && repeated && (value == 0x87 || value == 0x55 || value == 0x67))
      keyedProbeSilence_ = true;
    index_ = value;
    return;
  }
  if (!configMode_) {
    if (value == *config_.key) {
      // Entering needs the key on two consecutive index writes: 0x87, 0x87 enters. With 0x87,
      // 0x20, 0x87, the 0x20 disarms the key and the second 0x87 only re-arms it.
      if (keyArmed_ && repeated) {
        configMode_ = true;
        keyArmed_ = false;
      } else {
        keyArmed_ = true;
      }
    } else {
      keyArmed_ = false;
    }
    return;
  }
  // This is checked before selection, so in configuration mode the exit key value can never be
  // selected as a register index.
  if (value == config_.exitKey) {
    configMode_ = false;
    keyArmed_ = false;
    return;
  }
  index_ = value;
}

uint8_t SuperIoChip::readRegister(uint8_t reg) const {
  // Register 0x07 reads back the selected LDN, not a stored byte.
  if (reg == 0x07)
    return ldn_;
  if (reg < global_.size())
    return global_[reg];
  return ldnReg(ldn_, reg);
}

uint8_t &SuperIoChip::ldnRegSlot(uint8_t ldn, uint8_t reg) {
  // A page is made on first write. Its index is stored plus one, so 0 means the LDN has no page.
  if (ldnPage_[ldn] == 0) {
    ldnPages_.emplace_back();
    ldnPages_.back().fill(0);
    ldnPage_[ldn] = static_cast<uint16_t>(ldnPages_.size());
  }
  return ldnPages_[ldnPage_[ldn] - 1][reg];
}

void SuperIoChip::writeRegister(uint8_t reg, uint8_t value) {
  if (reg == 0x07) {
    ldn_ = value;
    return;
  }
  if (reg == 0x20 || reg == 0x21)
    return; // chip ID and revision are read-only
  if (reg < global_.size()) {
    global_[reg] = value;
    return;
  }
  ldnRegSlot(ldn_, reg) = value;
  // The block moves only when its own LDN's activation or base changes.
  if (block_ && ldn_ == block_->ldn && (reg == 0x30 || reg == 0x60 || reg == 0x61))
    remapRuntimeBlock();
}

void SuperIoChip::remapRuntimeBlock() {
  if (!block_)
    return;
  // The old range is unmapped first so that a move or deactivation leaves nothing mapped behind.
  if (mappedBase_) {
    bus_.unmap(*mappedBase_, block_->size, this);
    mappedBase_.reset();
  }
  const uint8_t l = block_->ldn;
  if (ldnReg(l, 0x30) == 0)
    return;
  // The base is built from register 0x60 as the high byte and 0x61 as the low byte: 0x0A and 0x20
  // give 0x0A20.
  const uint16_t base = static_cast<uint16_t>(ldnReg(l, 0x60) << 8 | ldnReg(l, 0x61));
  // A block must not swallow the chip's own configuration ports.
  if (base <= config_.port + 1 && config_.port < base + block_->size)
    return;
  mappedBase_ = base;
  bus_.mapFree(base, block_->size, this);
}

uint8_t SuperIoChip::runtimeByte(uint16_t offset) const {
  // Offsets past the block read 0xFF.
  return offset < blockBytes_.size() ? blockBytes_[offset] : 0xFF;
}

uint32_t SuperIoChip::ioRead(uint16_t port, unsigned widthBits) {
  if (port == config_.port || port == static_cast<uint16_t>(config_.port + 1)) {
    // The configuration ports answer only byte accesses.
    if (widthBits != 8)
      return allOnes(widthBits);
    if (port == config_.port)
      return configMode_ ? index_ : 0xFF;
    if (!configMode_)
      return 0xFF;
    // Silence covers exactly one data read.
    if (keyedProbeSilence_) {
      keyedProbeSilence_ = false;
      return 0xFF;
    }
    return readRegister(index_);
  }
  if (mappedBase_ && widthBits == 8) {
    const uint16_t off = static_cast<uint16_t>(port - *mappedBase_);
    // In an indexed block, the index port and the data port after it reach the 256-byte file. For
    // kind 0x87 these are base+5 and base+6. Every other offset is a plain byte.
    if (block_->indexOffset) {
      if (off == block_->indexOffset)
        return blockIndex_;
      if (off == block_->indexOffset + 1)
        return blockIndexed_[blockIndex_];
    }
    return blockBytes_[off];
  }
  return allOnes(widthBits);
}

void SuperIoChip::ioWrite(uint16_t port, unsigned widthBits, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  if (port == config_.port || port == static_cast<uint16_t>(config_.port + 1)) {
    if (widthBits != 8)
      return;
    if (port == config_.port) {
      indexWrite(byte);
      return;
    }
    // A data write breaks any key repetition and ends probe silence.
    lastIndexWrite_ = -1;
    keyedProbeSilence_ = false;
    if (configMode_) {
      // Only writes made in configuration mode are counted.
      ++registerWrites_;
      writeRegister(index_, byte);
    }
    return;
  }
  if (mappedBase_ && widthBits == 8) {
    const uint16_t off = static_cast<uint16_t>(port - *mappedBase_);
    if (block_->indexOffset) {
      if (off == block_->indexOffset) {
        blockIndex_ = byte;
        return;
      }
      if (off == block_->indexOffset + 1) {
        blockIndexed_[blockIndex_] = byte;
        return;
      }
    }
    blockBytes_[off] = byte;
  }
}

SuperIoChipSnapshot SuperIoChip::snapshot() const {
  SuperIoChipSnapshot s{config_.port,
                        config_.key,
                        config_.chipId,
                        registerWrites_,
                        configMode_ && config_.key.has_value(),
                        {}};
  // An LDN is shown when active or given a base; counted first, so the list is sized once.
  const auto shown = [this](uint8_t ldn) {
    return ldnReg(ldn, 0x30) != 0 || ldnReg(ldn, 0x60) != 0 || ldnReg(ldn, 0x61) != 0;
  };
  size_t count = 0;
  // Only LDNs 0 to 0x0F are scanned: one pass counts the entries to reserve the list, and a second
  // pass fills it.
  for (uint8_t ldn = 0; ldn < 0x10; ++ldn)
    count += shown(ldn) ? 1 : 0;
  s.ldns.reserve(count);
  for (uint8_t ldn = 0; ldn < 0x10; ++ldn)
    if (shown(ldn))
      s.ldns.push_back({ldn, ldnReg(ldn, 0x30) != 0,
                        static_cast<uint16_t>(ldnReg(ldn, 0x60) << 8 | ldnReg(ldn, 0x61)),
                        static_cast<uint8_t>(ldnReg(ldn, 0x70) & 0x0F)});
  return s;
}

} // namespace sim
