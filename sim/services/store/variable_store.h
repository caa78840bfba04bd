// The variable store behind GetVariable/SetVariable. Non-volatile variables survive from one boot
// to the next (and, with a store file, from one run to the next); volatile ones end with the boot.
#pragma once

#include "sim/common/guid.h"

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

inline constexpr uint32_t kVarNonVolatile = 0x1;
inline constexpr uint32_t kVarBootServiceAccess = 0x2;
inline constexpr uint32_t kVarRuntimeAccess = 0x4;

// The limits of the store, one set for every way a variable gets in (SetVariable, a board's
// variables, a store file): whatever the store holds, its file can be written and read back.
inline constexpr size_t kMaxVariables = size_t{1} << 16;
inline constexpr size_t kMaxVariableNameLength = 1024; // UTF-16 code units, without the NUL
inline constexpr size_t kMaxVariableDataSize = size_t{1} << 24;  // bytes of one variable
inline constexpr uint64_t kMaxStoreDataSize = uint64_t{1} << 26; // bytes of all variables

// Attributes a variable can be written with: some, all known (non-volatile, boot-service and
// runtime access), and runtime access only together with boot-service access.
bool storableAttributes(uint32_t attributes);
// Why `name` cannot name a variable (empty, too long, a NUL inside, a lone surrogate), or
// nullopt when it can.
std::optional<std::string> variableNameProblem(const std::u16string &name);

struct StoredVariable {
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  bool operator==(const StoredVariable &) const = default;
};

// How test frameworks print a variable's value: attributes and its first bytes.
void PrintTo(const StoredVariable &v, std::ostream *out);

using VariableKey = std::pair<std::u16string, Guid>;

// Orders variables by name, then GUID; a look-up by a name the caller already holds builds no
// key.
struct VariableKeyLess {
  using is_transparent = void;
  using View = std::pair<std::u16string_view, const Guid &>;
  static View view(const VariableKey &k) { return {k.first, k.second}; }
  static View view(const View &k) { return k; }
  template <typename A, typename B> bool operator()(const A &a, const B &b) const {
    const View x = view(a);
    const View y = view(b);
    return x.first != y.first ? x.first < y.first : x.second < y.second;
  }
};

class VariableStore {
public:
  const StoredVariable *find(const std::u16string &name, const Guid &guid) const;
  // Plain store operations; the UEFI argument rules live in the runtime services.
  void put(const std::u16string &name, const Guid &guid, StoredVariable v);
  // Whether storing `dataSize` bytes under that name and GUID (new, or replacing what is there)
  // keeps the store within kMaxVariables and kMaxStoreDataSize.
  bool fits(const std::u16string &name, const Guid &guid, size_t dataSize) const;
  uint64_t dataBytes() const { return dataBytes_; }
  bool erase(const std::u16string &name, const Guid &guid);
  const std::map<VariableKey, StoredVariable, VariableKeyLess> &all() const { return vars_; }
  // What a reset keeps: the non-volatile variables only.
  void dropVolatile();

  // Store file: a small binary format with a magic, a version, and a CRC-32 over everything,
  // written to a temporary file and renamed into place. Loading refuses a damaged file whole.
  void save(const std::filesystem::path &file) const;           // throws StoreWriteError
  static VariableStore load(const std::filesystem::path &file); // throws StoreFileError

  bool operator==(const VariableStore &) const = default;

private:
  std::map<VariableKey, StoredVariable, VariableKeyLess> vars_;
  uint64_t dataBytes_ = 0; // the data of all variables, kept with every change
};

class StoreFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

uint32_t crc32(const uint8_t *data, size_t size);

} // namespace sim
