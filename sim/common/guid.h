// Host-side GUID value: parse and print the registry form, compare, and convert to and from the
// 16-byte EFI_GUID layout that firmware and stored records use.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class Guid {
public:
  constexpr Guid() = default;
  constexpr explicit Guid(const std::array<uint8_t, 16> &bytes) : bytes_(bytes) {}
  constexpr Guid(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
    for (int i = 0; i < 4; ++i)
      bytes_[i] = static_cast<uint8_t>(d1 >> (8 * i));
    bytes_[4] = static_cast<uint8_t>(d2);
    bytes_[5] = static_cast<uint8_t>(d2 >> 8);
    bytes_[6] = static_cast<uint8_t>(d3);
    bytes_[7] = static_cast<uint8_t>(d3 >> 8);
    for (int i = 0; i < 8; ++i)
      bytes_[8 + i] = d4[i];
  }

  // Registry form, e.g. "59D1C24F-50F1-401A-B101-F33E0DAED443", braces optional, any case.
  static std::optional<Guid> parse(std::string_view text);
  // Reads the 16-byte EFI_GUID layout at p.
  static Guid fromBytes(const void *p);

  std::string str() const; // upper-case registry form without braces
  const std::array<uint8_t, 16> &bytes() const { return bytes_; }
  const void *data() const { return bytes_.data(); }

  auto operator<=>(const Guid &) const = default;
  // Most comparisons are for equality (protocol, event-group and variable look-ups, many a boot):
  // two 8-byte compares, not a call into the library's memcmp.
  constexpr bool operator==(const Guid &other) const {
    const auto a = std::bit_cast<std::array<uint64_t, 2>>(bytes_);
    const auto b = std::bit_cast<std::array<uint64_t, 2>>(other.bytes_);
    return a[0] == b[0] && a[1] == b[1];
  }

private:
  std::array<uint8_t, 16> bytes_{};
};

// How test frameworks print a GUID: its registry form.
void PrintTo(const Guid &g, std::ostream *out);

} // namespace sim
