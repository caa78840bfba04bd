// The boot-script table's codec: the bytes the recorder leaves in ACPI NVS (a 13-byte header,
// memory-write entries, and once closed an end entry) as typed records, and typed records back as
// bytes. Everything on the host that reads a table reads it here: the resume path before it runs
// one, the account, the operating-system phase that attacks one, the S3 attack matrix and the
// fuzzer. The layout itself comes from firmware/contract/boot_script_table.h.
//
// Decoding never trusts a length field: every entry is checked against the bytes that are there,
// and the first thing that is not exactly as the recorder writes it stops the decoding with a
// typed error that says what is wrong and at which offset. What was decoded before it is kept, so
// a reader can still show (or, past what a lockbox vouches for, count) the good entries.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// One memory-write entry: `count` units of 2^(width & 3) bytes. Width codes 0-3 step the address
// by a unit, 4-7 keep it (FIFO), 8-11 write the first unit `count` times (fill); the data holds
// unit x count bytes in every case.
struct ScriptMemWrite {
  uint32_t width = 0;
  uint32_t count = 0;
  uint64_t address = 0;
  std::vector<uint8_t> data;

  uint64_t unitBytes() const { return uint64_t{1} << (width & 3); }
  bool fifo() const;
  bool fill() const;
  bool operator==(const ScriptMemWrite &) const = default;
};

// How test frameworks print a write: as the account's boot-script line shows it.
void PrintTo(const ScriptMemWrite &w, std::ostream *out);

// A memory-write entry where it lies in the table.
struct ScriptEntry {
  uint32_t offset = 0; // from the table's start
  uint8_t length = 0;  // the whole entry: head and data
  ScriptMemWrite write;
  bool operator==(const ScriptEntry &) const = default;
};

void PrintTo(const ScriptEntry &e, std::ostream *out);

struct ScriptTable {
  uint32_t totalLength = 0;          // as the header states it (0 while the table is open)
  std::vector<ScriptEntry> entries;  // memory writes, in table order
  std::optional<uint32_t> endOffset; // where the end entry lies, when one ends the bytes
};

// What is wrong with the bytes, in the order the decoder meets the checks.
enum class ScriptFault {
  ShortHeader,          // fewer bytes than the 13-byte header
  HeaderOpcode,         // the header's opcode is not 0x00AA
  HeaderLength,         // the header's length is not 13
  StrayBytes,           // fewer than 3 bytes where an entry would begin
  EndLength,            // an end entry whose length is not 3
  EndNotLast,           // an end entry with bytes behind it
  UnknownOpcode,        // neither a memory write nor the end entry
  EntryShorterThanHead, // a memory write shorter than its 19-byte head
  EntryPastEnd,         // a memory write that runs past the bytes there are
  WidthCode,            // a width code above 11
  DataLength,           // length is not 19 + unit x count
};

struct ScriptDecodeError {
  ScriptFault fault = ScriptFault::ShortHeader;
  uint32_t offset = 0;    // where the header or the entry begins
  uint32_t available = 0; // bytes from `offset` to the end of what was decoded
  uint16_t opcode = 0;    // of the header or the entry, when there are bytes for it
  uint8_t length = 0;     // the header's or the entry's length byte, when there is one
  uint32_t width = 0;     // WidthCode, DataLength
  uint32_t count = 0;     // DataLength
  uint64_t expected = 0;  // DataLength: 19 + unit x count, in 64 bits
  bool operator==(const ScriptDecodeError &) const = default;
};

// One line that says what is wrong and where, e.g. "unknown opcode 0x0007 at offset 36".
std::string describe(const ScriptDecodeError &e);
void PrintTo(const ScriptDecodeError &e, std::ostream *out);

struct ScriptDecodeResult {
  ScriptTable table; // everything decoded before the error, if there is one
  std::optional<ScriptDecodeError> error;
};

// The header alone: the total length it states (0 when the bytes are too short to hold it), and
// why the bytes are not a table header, if they are not.
struct ScriptHeaderResult {
  uint32_t totalLength = 0;
  std::optional<ScriptDecodeError> error;
};
ScriptHeaderResult decodeScriptHeader(std::span<const uint8_t> bytes);

// Decodes `bytes` as a table: the header, then entries up to the end of the bytes. An end entry
// must end the bytes exactly; bytes that end after a whole entry without one are an open table
// (no error, no endOffset). The header's total length is reported, not enforced: the caller
// decides which bytes make the table.
ScriptDecodeResult decodeScriptTable(std::span<const uint8_t> bytes);

// The bytes of a table holding `writes` in order: closed (with the end entry and the total length
// in the header) or open (total length 0, as the recorder keeps it until it closes the table).
// Each write's data must be unit x count bytes and fit an entry (at most 236 bytes); a write that
// does not is encoded as given, so tests can build malformed tables too.
std::vector<uint8_t> encodeScriptTable(const std::vector<ScriptMemWrite> &writes, bool closed);

// One memory-write entry's bytes: the 19-byte head and the data. The length byte is the entry's
// real size, truncated to 8 bits.
std::vector<uint8_t> encodeScriptMemWrite(const ScriptMemWrite &w);

} // namespace sim
