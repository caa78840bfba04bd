/*
 * Turns boot-script table bytes into typed records and back. decodeScriptTable has
 * decodeScriptHeader check the 13-byte header, then walks the entries with decodeEntry starting at
 * offset 13. Each call either appends a memory write to the shared ScriptTable and returns true,
 * or records the end entry or a ScriptDecodeError and returns false, so the first entry that does
 * not conform stops the walk and the entries before it are kept. Encoding goes the other way: the
 * header, one encodeScriptMemWrite per write and, when closed, the end entry and the total length.
 * describe and the PrintTo overloads turn errors and records into single lines of text.
 */
#include "sim/s3/boot_script_codec.h"

#include "firmware/contract/boot_script_table.h"
#include "sim/common/byte_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace sim {
namespace {

// Sizes come from the packed contract structs, so the header, end entry and memory-write head
// lengths here always match the layout the firmware writes.
constexpr uint32_t kHeaderLength = sizeof(SCRIPT_TABLE_HEADER);
constexpr uint32_t kEndLength = sizeof(SCRIPT_END_ENTRY);
constexpr uint32_t kMemWriteHead = sizeof(SCRIPT_MEM_WRITE_ENTRY);
// An entry begins with its opcode (2 bytes) and its length (1 byte).
constexpr uint32_t kEntryPrefix = 3;
// Width codes above this are refused before unitBytes is used.
constexpr uint32_t kLastWidthCode = EfiBootScriptWidthFillUint64;

// Reads through memcpy so unaligned bytes are fine; the caller must ensure that sizeof(T) bytes
// lie at p.
template <typename T> T load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Overwrites in place and never grows the vector, so `out` must already hold at + sizeof(T) bytes.
template <typename T> void put(std::vector<uint8_t> &out, size_t at, T v) {
  std::memcpy(out.data() + at, &v, sizeof v);
}

ScriptDecodeError fault(ScriptFault f, uint32_t offset, uint32_t available) {
  return ScriptDecodeError{.fault = f, .offset = offset, .available = available};
}

// One entry at `offset` of `bytes`: a memory write appended to `table`, the end entry (recorded in
// `table`), or the error. True when decoding goes on behind it.
bool decodeEntry(std::span<const uint8_t> bytes, uint32_t offset, ScriptTable &table,
                 std::optional<ScriptDecodeError> &error) {
  // decodeScriptTable trims the span to UINT32_MAX and keeps offset below its size, so neither the
  // subtraction nor the cast wraps.
  const auto available = static_cast<uint32_t>(bytes.size() - offset);
  // For example, 2 bytes left over after the last entry give StrayBytes, because they cannot hold
  // an opcode and a length.
  if (available < kEntryPrefix) {
    error = fault(ScriptFault::StrayBytes, offset, available);
    return false;
  }
  const uint8_t *at = bytes.data() + offset;
  // The error starts as UnknownOpcode with the opcode and length byte, and later checks change
  // only its fault, so every entry error carries both.
  ScriptDecodeError e = fault(ScriptFault::UnknownOpcode, offset, available);
  e.opcode = load<uint16_t>(at);
  e.length = at[2];
  // The end entry always stops decoding, whether or not it is well formed.
  if (e.opcode == SCRIPT_END_OPCODE) {
    if (e.length != kEndLength) {
      e.fault = ScriptFault::EndLength;
      error = e;
      return false;
    }
    table.endOffset = offset;
    // endOffset is already set, so an end entry followed by bytes still records where it lies; for
    // example, 5 bytes left gives EndNotLast.
    if (available != kEndLength) {
      e.fault = ScriptFault::EndNotLast;
      error = e;
    }
    return false;
  }
  if (e.opcode != EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE) {
    error = e;
    return false;
  }
  // This check comes before the bounds check, so a length under 19 is reported as too short even
  // when it would also run past the end.
  if (e.length < kMemWriteHead) {
    e.fault = ScriptFault::EntryShorterThanHead;
    error = e;
    return false;
  }
  // Once this passes, the whole 19-byte head lies in the buffer, and the load below relies on
  // that.
  if (e.length > available) {
    e.fault = ScriptFault::EntryPastEnd;
    error = e;
    return false;
  }
  // Fields of the packed head are copied out before anything takes them by reference.
  const auto head = load<SCRIPT_MEM_WRITE_ENTRY>(at);
  // The data stays empty until every check has passed.
  ScriptMemWrite w{.width = head.Width, .count = head.Count, .address = head.Address, .data = {}};
  // The width code is copied into the error so describe can show it.
  if (w.width > kLastWidthCode) {
    e.fault = ScriptFault::WidthCode;
    e.width = w.width;
    error = e;
    return false;
  }
  // Worked in 64 bits: width 2 (4-byte units) and count 3 give 19 + 12 = 31. The length byte
  // cannot exceed 255, so a large count always fails here.
  const uint64_t expected = kMemWriteHead + w.unitBytes() * w.count; // at most 19 + 8 * (2^32 - 1)
  if (e.length != expected) {
    e.fault = ScriptFault::DataLength;
    e.width = w.width;
    e.count = w.count;
    e.expected = expected;
    error = e;
    return false;
  }
  // Copies the data out, so the decoded entry does not depend on the caller's buffer.
  w.data.assign(at + kMemWriteHead, at + e.length);
  // decodeScriptTable adds this length to the offset to find the next entry.
  table.entries.push_back(ScriptEntry{.offset = offset, .length = e.length, .write = std::move(w)});
  return true;
}

} // namespace

// These width codes keep the address fixed for every unit.
bool ScriptMemWrite::fifo() const {
  return width >= EfiBootScriptWidthFifoUint8 && width <= EfiBootScriptWidthFifoUint64;
}

// These width codes repeat the first unit for every count.
bool ScriptMemWrite::fill() const {
  return width >= EfiBootScriptWidthFillUint8 && width <= EfiBootScriptWidthFillUint64;
}

ScriptHeaderResult decodeScriptHeader(std::span<const uint8_t> bytes) {
  // Only the recorded `available` is clamped to 32 bits; the size check below uses the full size.
  const auto available = static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX));
  if (bytes.size() < kHeaderLength)
    return {.totalLength = 0, .error = fault(ScriptFault::ShortHeader, 0, available)};
  const auto header = load<SCRIPT_TABLE_HEADER>(bytes.data());
  // The stated total length is returned even when a check below fails, so callers can still report
  // it.
  ScriptHeaderResult r{.totalLength = header.TableLength, .error = std::nullopt};
  ScriptDecodeError e = fault(ScriptFault::HeaderOpcode, 0, available);
  e.opcode = header.OpCode;
  e.length = header.Length;
  // The opcode is checked first, so a wrong opcode hides a wrong length.
  if (e.opcode != SCRIPT_TABLE_HEADER_OPCODE) {
    r.error = e;
  } else if (e.length != kHeaderLength) {
    e.fault = ScriptFault::HeaderLength;
    r.error = e;
  }
  return r;
}

ScriptDecodeResult decodeScriptTable(std::span<const uint8_t> bytes) {
  ScriptDecodeResult r;
  // A table never reaches 4 GiB (its length is a 32-bit field); bytes beyond that are not read.
  bytes = bytes.first(std::min<size_t>(bytes.size(), UINT32_MAX));
  const ScriptHeaderResult header = decodeScriptHeader(bytes);
  r.table.totalLength = header.totalLength;
  if (header.error) {
    r.error = header.error;
    return r;
  }
  // A successful decodeEntry appends exactly one entry, so back() is the entry just decoded. Its
  // length is at least 19 and never runs past bytes.size(), so offset advances without wrapping.
  // Stopping exactly at the end of the bytes means an open table with no error.
  for (uint32_t offset = kHeaderLength; offset < bytes.size();) {
    if (!decodeEntry(bytes, offset, r.table, r.error))
      return r;
    offset += r.table.entries.back().length;
  }
  return r;
}

std::vector<uint8_t> encodeScriptMemWrite(const ScriptMemWrite &w) {
  // The head is zero-filled, and each field is written at its struct offset.
  std::vector<uint8_t> out(kMemWriteHead, 0);
  put<uint16_t>(out, offsetof(SCRIPT_MEM_WRITE_ENTRY, OpCode), EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE);
  // This is the real size cut to 8 bits: 240 data bytes give 259, which is stored as 3.
  out[offsetof(SCRIPT_MEM_WRITE_ENTRY, Length)] =
      static_cast<uint8_t>(kMemWriteHead + w.data.size());
  put<uint32_t>(out, offsetof(SCRIPT_MEM_WRITE_ENTRY, Width), w.width);
  put<uint32_t>(out, offsetof(SCRIPT_MEM_WRITE_ENTRY, Count), w.count);
  put<uint64_t>(out, offsetof(SCRIPT_MEM_WRITE_ENTRY, Address), w.address);
  out.insert(out.end(), w.data.begin(), w.data.end());
  return out;
}

// An open table keeps TableLength at 0 from the zero-filled header.
std::vector<uint8_t> encodeScriptTable(const std::vector<ScriptMemWrite> &writes, bool closed) {
  std::vector<uint8_t> out(kHeaderLength, 0);
  put<uint16_t>(out, offsetof(SCRIPT_TABLE_HEADER, OpCode), SCRIPT_TABLE_HEADER_OPCODE);
  out[offsetof(SCRIPT_TABLE_HEADER, Length)] = kHeaderLength;
  for (const ScriptMemWrite &w : writes) {
    const std::vector<uint8_t> entry = encodeScriptMemWrite(w);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  // One 4-byte write closed gives 13 + 23 + 3 = 39 as the total length written into the header.
  if (closed) {
    const size_t end = out.size();
    out.resize(end + kEndLength, 0);
    put<uint16_t>(out, end + offsetof(SCRIPT_END_ENTRY, OpCode), SCRIPT_END_OPCODE);
    out[end + offsetof(SCRIPT_END_ENTRY, Length)] = kEndLength;
    put<uint32_t>(out, offsetof(SCRIPT_TABLE_HEADER, TableLength),
                  static_cast<uint32_t>(out.size()));
  }
  return out;
}

// Each case prints only the fields the decoder filled for that fault.
std::string describe(const ScriptDecodeError &e) {
  switch (e.fault) {
  case ScriptFault::ShortHeader:
    return fmt::format("{} bytes: too short for the {}-byte table header", e.available,
                       kHeaderLength);
  case ScriptFault::HeaderOpcode:
    return fmt::format("the table header has opcode {:#06x}, not {:#06x}", e.opcode,
                       SCRIPT_TABLE_HEADER_OPCODE);
  case ScriptFault::HeaderLength:
    return fmt::format("the table header has length {}, not {}", e.length, kHeaderLength);
  case ScriptFault::StrayBytes:
    return fmt::format("{} stray bytes at offset {}: too short for an entry's opcode and length",
                       e.available, e.offset);
  case ScriptFault::EndLength:
    return fmt::format("end entry at offset {} has length {}, not {}", e.offset, e.length,
                       kEndLength);
  case ScriptFault::EndNotLast:
    // The total is rebuilt as offset + available in 64 bits, so it cannot overflow.
    return fmt::format("end entry at offset {} ends at {}, not at the total length {}", e.offset,
                       uint64_t{e.offset} + kEndLength, uint64_t{e.offset} + e.available);
  case ScriptFault::UnknownOpcode:
    return fmt::format("unknown opcode {:#06x} at offset {}", e.opcode, e.offset);
  case ScriptFault::EntryShorterThanHead:
    return fmt::format("memory-write entry at offset {} has length {}, shorter than its {}-byte "
                       "head",
                       e.offset, e.length, kMemWriteHead);
  case ScriptFault::EntryPastEnd:
    return fmt::format("memory-write entry at offset {} of length {} runs past the total length {}",
                       e.offset, e.length, uint64_t{e.offset} + e.available);
  case ScriptFault::WidthCode:
    return fmt::format("memory-write entry at offset {} has width code {}", e.offset, e.width);
  case ScriptFault::DataLength:
    return fmt::format("memory-write entry at offset {} has length {}, but width code {} and "
                       "count {} make {}",
                       e.offset, e.length, e.width, e.count, e.expected);
  }
  // Reached only for a value outside the listed enumerators, which is printed as a number.
  return fmt::format("fault {} at offset {}", static_cast<int>(e.fault), e.offset);
}

void PrintTo(const ScriptDecodeError &e, std::ostream *out) {
  *out << describe(e);
}

void PrintTo(const ScriptMemWrite &w, std::ostream *out) {
  *out << fmt::format("mem write width {} count {} at {:#x}: {}", w.width, w.count, w.address,
                      bytePreview(w.data));
}

// Prints the entry's position, then the write as its own PrintTo shows it.
void PrintTo(const ScriptEntry &e, std::ostream *out) {
  *out << fmt::format("entry at offset {} length {}: ", e.offset, e.length);
  PrintTo(e.write, out);
}

} // namespace sim
