/*
 * Writes the variable map to a little-endian binary file and reads it back. save writes the magic,
 * version and count, then for each variable its name length, UTF-16 name, 16 GUID bytes,
 * attributes, data size and data, ends with a CRC-32 of all that, and renames a temporary file
 * into place. load checks size, magic and CRC before trusting any field, then walks the body with
 * a Cursor that throws StoreFileError on any damage.
 */
#include "sim/services/variable_store.h"

#include "sim/common/file_read.h"

#include <fstream>

namespace sim {
namespace {
constexpr char kMagic[8] = {'B', 'R', 'D', 'N', 'V', 'R', 'A', 'M'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxName = 1024;      // characters
constexpr uint32_t kMaxData = 1u << 24;  // bytes per variable
constexpr uint32_t kMaxCount = 1u << 16; // variables

void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads fields in order from `b`, never past `end`, which load sets to the CRC's offset so the CRC
// is never read as a field.
class Cursor {
public:
  Cursor(const std::vector<uint8_t> &b, size_t end, std::string file)
      : b_(b), end_(end), file_(std::move(file)) {}
  [[noreturn]] void fail(const std::string &why) const {
    throw StoreFileError("variable store file " + file_ + " is damaged: " + why);
  }
  uint32_t u32(const char *what) {
    need(4, what);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(b_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return v;
  }
  const uint8_t *bytes(size_t n, const char *what) {
    need(n, what);
    const uint8_t *p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  size_t pos() const { return pos_; }

private:
  // Written as a subtraction so that a huge `n` cannot overflow; pos_ never passes end_, so end_ -
  // pos_ cannot underflow.
  void need(size_t n, const char *what) const {
    if (n > end_ - pos_)
      fail(std::string("truncated ") + what);
  }
  const std::vector<uint8_t> &b_;
  size_t end_;
  size_t pos_ = 0;
  std::string file_;
};
} // namespace

// Bitwise reflected CRC-32 with all-ones start and final inversion. 0u - (crc & 1u) is all ones
// when the low bit is set and zero otherwise, so the polynomial is XORed in without a branch.
uint32_t crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

const StoredVariable *VariableStore::find(const std::u16string &name, const Guid &guid) const {
  auto it = vars_.find({name, guid});
  return it == vars_.end() ? nullptr : &it->second;
}

void VariableStore::put(const std::u16string &name, const Guid &guid, StoredVariable v) {
  // operator[] inserts a new key or replaces the whole existing variable.
  vars_[{name, guid}] = std::move(v);
}

bool VariableStore::erase(const std::u16string &name, const Guid &guid) {
  return vars_.erase({name, guid}) != 0;
}

void VariableStore::dropVolatile() {
  std::erase_if(vars_,
                [](const auto &kv) { return (kv.second.attributes & kVarNonVolatile) == 0; });
}

void VariableStore::save(const std::filesystem::path &file) const {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put32(out, kVersion);
  put32(out, static_cast<uint32_t>(vars_.size()));
  for (const auto &[key, v] : vars_) {
    // The length counts UTF-16 code units. Each unit is written low byte first, so u"A" becomes 41
    // 00.
    put32(out, static_cast<uint32_t>(key.first.size()));
    for (char16_t c : key.first) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.insert(out.end(), key.second.bytes().begin(), key.second.bytes().end());
    put32(out, v.attributes);
    put32(out, static_cast<uint32_t>(v.data.size()));
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  // The CRC covers everything before it, but not itself.
  put32(out, crc32(out.data(), out.size()));
  const auto tmp = std::filesystem::path(file.string() + ".tmp");
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f)
      throw StoreFileError("cannot write variable store file " + tmp.string());
    f.write(reinterpret_cast<const char *>(out.data()), static_cast<std::streamsize>(out.size()));
    if (!f)
      throw StoreFileError("cannot write variable store file " + tmp.string());
  }
  std::filesystem::rename(tmp, file);
}

VariableStore VariableStore::load(const std::filesystem::path &file) {
  // The largest file the format can describe within its own limits.
  constexpr uint64_t kMaxFile = uint64_t{kMaxCount} * (16 + 2 * kMaxName + 12) + kMaxData + 64;
  FileRead read = readRegularFile(file, kMaxFile);
  if (!read.bytes)
    throw StoreFileError("cannot read variable store file " + file.string() + ": " + read.error);
  const std::vector<uint8_t> b = std::move(*read.bytes);
  const std::string name = file.string();
  // The shortest well-formed file has 8 magic bytes plus version, count and CRC at 4 bytes each,
  // 20 bytes in all, holding zero variables.
  if (b.size() < sizeof kMagic + 12)
    Cursor(b, 0, name).fail("too short to be a store file");
  if (!std::equal(kMagic, kMagic + sizeof kMagic, b.begin()))
    Cursor(b, 0, name).fail("not a variable store file (bad magic)");
  // The last 4 bytes are the stored CRC; `body` is where they start.
  const size_t body = b.size() - 4;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i)
    stored |= static_cast<uint32_t>(b[body + i]) << (8 * i);
  if (crc32(b.data(), body) != stored)
    Cursor(b, 0, name).fail("checksum mismatch");
  Cursor c(b, body, name);
  // The magic was already compared and is only skipped here.
  c.bytes(sizeof kMagic, "magic");
  if (c.u32("version") != kVersion)
    c.fail("unknown version");
  const uint32_t count = c.u32("count");
  if (count > kMaxCount)
    c.fail("implausible variable count");
  VariableStore s;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = c.u32("name length");
    if (len == 0 || len > kMaxName)
      c.fail("implausible name length");
    const uint8_t *n = c.bytes(size_t{len} * 2, "name");
    std::u16string vn;
    for (uint32_t k = 0; k < len; ++k)
      vn += static_cast<char16_t>(n[2 * k] | n[2 * k + 1] << 8);
    const Guid g = Guid::fromBytes(c.bytes(16, "GUID"));
    StoredVariable v;
    v.attributes = c.u32("attributes");
    const uint32_t size = c.u32("data size");
    if (size > kMaxData)
      c.fail("implausible data size");
    const uint8_t *d = c.bytes(size, "data");
    v.data.assign(d, d + size);
    // A repeated name and GUID is refused, because put would silently replace the first entry.
    if (s.find(vn, g))
      c.fail("variable listed twice");
    s.put(vn, g, std::move(v));
  }
  // Every byte up to the CRC must belong to a listed variable.
  if (c.pos() != body)
    c.fail("trailing bytes after the last variable");
  return s;
}

} // namespace sim
