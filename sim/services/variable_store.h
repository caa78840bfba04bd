// The variable store behind GetVariable/SetVariable. Non-volatile variables survive from one boot
// to the next (and, with a store file, from one run to the next); volatile ones end with the boot.
#pragma once

#include "sim/common/guid.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

inline constexpr uint32_t kVarNonVolatile = 0x1;
inline constexpr uint32_t kVarBootServiceAccess = 0x2;
inline constexpr uint32_t kVarRuntimeAccess = 0x4;

struct StoredVariable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const StoredVariable &) const = default;
};

using VariableKey = std::pair<std::u16string, Guid>;

class VariableStore {
public:
  const StoredVariable *find(const std::u16string &name, const Guid &guid) const;
  // Plain store operations; the UEFI argument rules live in the runtime services.
  void put(const std::u16string &name, const Guid &guid, StoredVariable v);
  bool erase(const std::u16string &name, const Guid &guid);
  const std::map<VariableKey, StoredVariable> &all() const { return vars_; }
  // What a reset keeps: the non-volatile variables only.
  void dropVolatile();

  // Store file: a small binary format with a magic, a version, and a CRC-32 over everything,
  // written to a temporary file and renamed into place. Loading refuses a damaged file whole.
  void save(const std::filesystem::path &file) const;
  static VariableStore load(const std::filesystem::path &file); // throws StoreFileError

  bool operator==(const VariableStore &) const = default;

private:
  std::map<VariableKey, StoredVariable> vars_;
};

class StoreFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

uint32_t crc32(const uint8_t *data, size_t size);

} // namespace sim
