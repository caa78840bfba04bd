// Pieces of board documents that tests put together: PCI functions, bridges and Ethernet
// controllers in the board file's own form, numbers as hex strings.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

inline std::string hex(uint64_t v) {
  return fmt::format("{:#x}", v);
}

// A function with its ID dword, class word and header type, and BAR0 when given.
inline nlohmann::json pciFunction(const std::string &address, uint32_t id, uint16_t classWord,
                                  uint8_t headerType = 0,
                                  std::optional<uint32_t> bar0 = std::nullopt) {
  nlohmann::json regs = {{"0x0", hex(id)},
                         {"0x8", hex(uint32_t{classWord} << 16)},
                         {"0xc", hex(uint32_t{headerType} << 16)}};
  if (bar0)
    regs["0x10"] = hex(*bar0);
  return {{"address", address}, {"registers", regs}};
}

// A PCI-to-PCI bridge (class 0x0604) forwarding buses secondary to subordinate.
inline nlohmann::json bridge(const std::string &address, uint8_t secondary, uint8_t subordinate,
                             uint8_t headerType = 0x01, uint32_t id = 0x7F018086) {
  nlohmann::json b = pciFunction(address, id, 0x0604, headerType);
  b["registers"]["0x18"] = hex(uint32_t{subordinate} << 16 | uint32_t{secondary} << 8);
  return b;
}

// An Ethernet controller (or, with another class word, a function that looks like one) with a
// register window at its BAR0, registers 0xE00 and 0xE30 at the values given.
inline nlohmann::json nic(const std::string &address, uint32_t id, uint32_t bar0,
                          uint32_t e00 = 0x400, uint32_t e30 = 0x10000,
                          uint16_t classWord = 0x0200) {
  nlohmann::json n = pciFunction(address, id, classWord, 0, bar0);
  n["mmio"] = {{"0xe00", hex(e00)}, {"0xe30", hex(e30)}};
  return n;
}

// The same with a 64-bit BAR0 when the upper half is given (dword 0x14).
inline nlohmann::json nicWithUpperBar(const std::string &address, uint32_t id, uint32_t bar0,
                                      std::optional<uint32_t> bar1) {
  nlohmann::json n = nic(address, id, bar0);
  if (bar1)
    n["registers"]["0x14"] = hex(*bar1);
  return n;
}

} // namespace testsupport
