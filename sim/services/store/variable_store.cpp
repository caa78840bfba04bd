/*
 * Keeps variables keyed by name and GUID, with a running total of their data bytes, and stores
 * them as a little-endian binary file. save writes the magic, version, count, each entry and a
 * CRC-32 of everything before it, then hands the bytes to replaceFileContents. load bounds the
 * file size and checks the magic and checksum over the whole body before parsing anything. It then
 * reads each entry through a Cursor that cannot pass the checksum, and refuses any entry
 * SetVariable would not have left behind. put, erase and dropVolatile keep dataBytes_ equal to the
 * sum of all data sizes, which fits relies on.
 */
#include "sim/services/store/variable_store.h"

#include "sim/common/byte_text.h"
#include "sim/common/file_read.h"
#include "sim/common/utf.h"
#include "sim/services/store/store_file_writer.h"

#include <algorithm>
#include <fstream>
#include <ostream>

namespace sim {
namespace {
constexpr char kMagic[8] = {'B', 'R', 'D', 'N', 'V', 'R', 'A', 'M'};
constexpr uint32_t kVersion = 1;
// Per variable: name length, name, GUID, attributes, data size. Around them: magic, version,
// count and CRC-32.
constexpr uint64_t kEntryOverhead = 4 + 16 + 4 + 4;
// Magic, version, count and CRC: 8 + 4 + 4 + 4 = 20 bytes, the exact size of a store with no
// variables.
constexpr uint64_t kFileOverhead = sizeof kMagic + 4 + 4 + 4;

// Low byte first: 0x01020304 is appended as 04 03 02 01, the order u32 reads back.
void put32(std::vector<uint8_t> &out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Reads forward from offset 0 and never past end_; load sets end_ to the offset of the trailing
// CRC.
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
  void need(size_t n, const char *what) const {
    // Written as a subtraction so a huge n cannot wrap pos_ + n. Every advance passes through
    // here, so pos_ never exceeds end_ and the subtraction cannot underflow.
    if (n > end_ - pos_)
      fail(std::string("truncated ") + what);
  }
  const std::vector<uint8_t> &b_;
  size_t end_;
  size_t pos_ = 0;
  std::string file_;
};

std::string hex32(uint32_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s = "0x";
  for (int shift = 28; shift >= 0; shift -= 4)
    s += digits[(v >> shift) & 0xF];
  return s;
}

// The name for a message: its characters in UTF-8 (a lone surrogate as U+FFFD), control
// characters as \xNN, long names cut short (never inside a surrogate pair).
std::string printableName(const std::u16string &name) {
  // Cut at 40 UTF-16 units. If unit 39 is a high surrogate whose low half is unit 40, only 39 are
  // kept, so a 45-unit name shows 39 units plus "...".
  size_t keep = std::min<size_t>(name.size(), 40);
  if (keep < name.size() && name[keep - 1] >= 0xD800 && name[keep - 1] <= 0xDBFF &&
      name[keep] >= 0xDC00 && name[keep] <= 0xDFFF)
    --keep;
  std::string out;
  // Control bytes are escaped after conversion, so U+0001 comes out as the four characters \x01.
  for (char c : utf16ToUtf8(name.substr(0, keep)).text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      const char digits[] = "0123456789abcdef";
      out += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return keep < name.size() ? out + "..." : out;
}
} // namespace

// The standard reflected CRC-32 (polynomial 0xEDB88320, initial all ones, final inversion),
// computed bit by bit without a table.
uint32_t crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in only for a 1 bit shifted out.
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Refuses zero, any unknown bit, and runtime access without boot-service access. Runtime alone
// fails; runtime plus boot service passes.
bool storableAttributes(uint32_t attributes) {
  constexpr uint32_t known = kVarNonVolatile | kVarBootServiceAccess | kVarRuntimeAccess;
  return attributes != 0 && (attributes & ~known) == 0 &&
         (!(attributes & kVarRuntimeAccess) || (attributes & kVarBootServiceAccess));
}

std::optional<std::string> variableNameProblem(const std::u16string &name) {
  if (name.empty())
    return "an empty name";
  if (name.size() > kMaxVariableNameLength)
    return "a name longer than " + std::to_string(kMaxVariableNameLength) + " characters";
  for (size_t i = 0; i < name.size(); ++i) {
    const char16_t c = name[i];
    if (c == 0)
      return "a NUL character inside the name";
    const bool high = c >= 0xD800 && c <= 0xDBFF, low = c >= 0xDC00 && c <= 0xDFFF;
    const bool nextLow = i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF;
    // A low surrogate only reaches this check when unpaired, because the low half of a valid pair
    // is skipped by ++i below.
    if (low || (high && !nextLow))
      return "a lone surrogate in the name";
    if (high)
      ++i; // the pair is one character
  }
  return std::nullopt;
}

const StoredVariable *VariableStore::find(const std::u16string &name, const Guid &guid) const {
  auto it = vars_.find(VariableKeyLess::View{name, guid});
  return it == vars_.end() ? nullptr : &it->second;
}

void VariableStore::put(const std::u16string &name, const Guid &guid, StoredVariable v) {
  StoredVariable &slot = vars_[{name, guid}];
  // For a new key, operator[] made an empty slot, so nothing is subtracted. Replacing 10 bytes
  // with 4 takes a total of 100 down to 94.
  dataBytes_ = dataBytes_ - slot.data.size() + v.data.size();
  slot = std::move(v);
}

// Replacing an existing variable does not count against kMaxVariables, and its old data is left
// out of the total it must fit within.
bool VariableStore::fits(const std::u16string &name, const Guid &guid, size_t dataSize) const {
  const StoredVariable *old = find(name, guid);
  if (!old && vars_.size() >= kMaxVariables)
    return false;
  const uint64_t others = dataBytes_ - (old ? old->data.size() : 0);
  // Compared as a subtraction from the limit rather than dataSize + others, so the sum cannot
  // overflow.
  return dataSize <= kMaxVariableDataSize && dataSize <= kMaxStoreDataSize - others;
}

bool VariableStore::erase(const std::u16string &name, const Guid &guid) {
  auto it = vars_.find(VariableKeyLess::View{name, guid});
  if (it == vars_.end())
    return false;
  dataBytes_ -= it->second.data.size();
  vars_.erase(it);
  return true;
}

void VariableStore::dropVolatile() {
  // The lambda lowers the byte total for each entry it removes, so the total stays equal to what
  // remains.
  std::erase_if(vars_, [this](const auto &kv) {
    const bool drop = (kv.second.attributes & kVarNonVolatile) == 0;
    if (drop)
      dataBytes_ -= kv.second.data.size();
    return drop;
  });
}

// Entries are written in the map's key order, so equal contents give identical files.
void VariableStore::save(const std::filesystem::path &file) const {
  std::vector<uint8_t> out(kMagic, kMagic + sizeof kMagic);
  put32(out, kVersion);
  put32(out, static_cast<uint32_t>(vars_.size()));
  for (const auto &[key, v] : vars_) {
    // Length in UTF-16 units, with no terminator; each unit is written low byte first.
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
  // The checksum covers every byte before it, the magic included.
  put32(out, crc32(out.data(), out.size()));
  replaceFileContents(file, out);
}

VariableStore VariableStore::load(const std::filesystem::path &file) {
  // The largest file of a store within the limits.
  constexpr uint64_t kMaxFile = kMaxVariables * (kEntryOverhead + 2 * kMaxVariableNameLength) +
                                kMaxStoreDataSize + kFileOverhead;
  // kMaxFile lets a file larger than any valid store be refused without reading it all.
  FileRead read = readRegularFile(file, kMaxFile);
  if (!read.bytes)
    throw StoreFileError("cannot read variable store file " + file.string() + ": " + read.error);
  const std::vector<uint8_t> b = std::move(*read.bytes);
  const std::string name = file.string();
  // At least 20 bytes are needed, so body = size - 4 below always lies past the count field.
  if (b.size() < sizeof kMagic + 12)
    Cursor(b, 0, name).fail("too short to be a store file");
  if (!std::equal(kMagic, kMagic + sizeof kMagic, b.begin()))
    Cursor(b, 0, name).fail("not a variable store file (bad magic)");
  const size_t body = b.size() - 4;
  uint32_t stored = 0;
  for (int i = 0; i < 4; ++i)
    stored |= static_cast<uint32_t>(b[body + i]) << (8 * i);
  // Checked before any field is parsed, so damage anywhere reports as a checksum mismatch rather
  // than a field error.
  if (crc32(b.data(), body) != stored)
    Cursor(b, 0, name).fail("checksum mismatch");
  Cursor c(b, body, name);
  c.bytes(sizeof kMagic, "magic");
  if (c.u32("version") != kVersion)
    c.fail("unknown version");
  const uint32_t count = c.u32("count");
  if (count > kMaxVariables)
    c.fail(std::to_string(count) + " variables, more than the store holds (" +
           std::to_string(kMaxVariables) + ")");
  VariableStore s;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t len = c.u32("name length");
    if (len == 0 || len > kMaxVariableNameLength)
      c.fail("variable " + std::to_string(i) + ": name length " + std::to_string(len) + " (1 to " +
             std::to_string(kMaxVariableNameLength) + ")");
    // Widened before doubling; len is already at most kMaxVariableNameLength.
    const uint8_t *n = c.bytes(size_t{len} * 2, "name");
    std::u16string vn;
    for (uint32_t k = 0; k < len; ++k)
      vn += static_cast<char16_t>(n[2 * k] | n[2 * k + 1] << 8);
    const std::string which = "variable " + std::to_string(i) + " (\"" + printableName(vn) + "\")";
    if (auto problem = variableNameProblem(vn))
      c.fail(which + ": " + *problem);
    const Guid g = Guid::fromBytes(c.bytes(16, "GUID"));
    StoredVariable v;
    v.attributes = c.u32("attributes");
    // Only what boardsim itself keeps: non-volatile variables SetVariable would write.
    if (!storableAttributes(v.attributes))
      c.fail(which + ": attributes " + hex32(v.attributes) + " that SetVariable refuses");
    if (!(v.attributes & kVarNonVolatile))
      c.fail(which + ": a volatile variable (attributes " + hex32(v.attributes) +
             ") in the non-volatile store");
    const uint32_t size = c.u32("data size");
    if (size == 0)
      c.fail(which + ": no data (SetVariable deletes a variable written without data)");
    if (size > kMaxVariableDataSize)
      c.fail(which + ": data size " + std::to_string(size) + ", more than " +
             std::to_string(kMaxVariableDataSize));
    const uint8_t *d = c.bytes(size, "data");
    v.data.assign(d, d + size);
    // Each size is already capped per variable; this caps the running sum across all entries.
    if (s.dataBytes() + size > kMaxStoreDataSize)
      c.fail(which + ": more data in all than the store holds (" +
             std::to_string(kMaxStoreDataSize) + " bytes)");
    // Without this check, put would silently overwrite an earlier entry with the same key.
    if (s.find(vn, g))
      c.fail(which + ": listed twice");
    s.put(vn, g, std::move(v));
  }
  // The count must account for every byte up to the checksum.
  if (c.pos() != body)
    c.fail("trailing bytes after the last variable");
  return s;
}

void PrintTo(const StoredVariable &v, std::ostream *out) {
  *out << "attributes " << hex32(v.attributes) << ": " << bytePreview(v.data);
}

} // namespace sim
