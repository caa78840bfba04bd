// Shared by the fuzz targets: a reader that turns the fuzzer's bytes into choices, and the check
// that ends the run when an invariant does not hold.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

// A violated invariant is a finding: the run stops with a message and a crash that libFuzzer (or
// the replay) reports with the input.
[[noreturn]] inline void violated(const std::string &what) {
  std::fprintf(stderr, "fuzz invariant violated: %s\n", what.c_str());
  std::abort();
}

// An invariant that must hold whatever the input. The checks run on every execution, so a message
// costs nothing until it is needed: a literal is not copied into a string, and a message with
// values (the last form, a format string and its arguments) is only made when the check fails.
inline void require(bool holds, const char *what) {
  if (!holds)
    violated(what);
}
inline void require(bool holds, const std::string &what) {
  if (!holds)
    violated(what);
}
template <typename... Args>
void require(bool holds, fmt::format_string<Args...> format, Args &&...args) {
  if (!holds)
    violated(fmt::format(format, std::forward<Args>(args)...));
}

// Takes values from the front of the input. Past its end every value is zero, so a short input
// still makes a complete (small) case.
class ByteReader {
public:
  explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return pos_ >= bytes_.size(); }
  uint8_t byte() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }
  bool flag() { return byte() & 1; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
  // A value in [0, count), count > 0.
  size_t below(size_t count) { return byte() % count; }
  template <typename T> T pick(std::initializer_list<T> choices) {
    return choices.begin()[below(choices.size())];
  }
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i)
      out.push_back(byte());
    return out;
  }

private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

} // namespace fuzz
