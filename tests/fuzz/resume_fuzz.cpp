// The S3 resume path on any vault and any bytes in firmware memory: lockboxes of any placement,
// attributes and contents, a boot-script state anywhere (or nowhere), and any table image.
//
// Input, in order:
//   byte 0   flags: bit 0 table lockbox stored, bit 1 it restores in place; bit 2 address lockbox
//            stored, bit 3 it restores in place; bit 4 boot copy stored, bit 5 it restores in
//            place; bit 6 memory already holds the table and ScriptBase (else zeros, so only a
//            restore brings them); bit 7 ScriptBase taken from bytes 8-9 instead of the table's
//            address: 0 stays 0 (nothing recorded), else an offset from the start of memory
//   byte 1   where the state lies: start of memory, straddling its end, low or top of the
//            address space (the last two never firmware memory)
//   byte 2   the table's offset in memory, in 16-byte steps (may run past the end)
//   byte 3   how many bytes at the end of memory are not firmware memory
//   byte 4   the order in which the three script lockboxes were stored
//   byte 5   a further lockbox: bit 0 stored, bit 1 restores in place; byte 6 its offset in
//            16-byte steps; byte 7 its length; its bytes follow the table address below
//   bytes 8-9  ScriptBase (with flag bit 7)
//   then the further lockbox's bytes, then the table image (what the recorder closed)
//
// Invariants: memory ends exactly as restoring the vouched lockboxes in vault order leaves it
// (nothing else is written); each restore reports the bytes it changed; a refused table ran
// nothing; an accepted table was vouched for by the address and table lockboxes, both restored in
// place, lies wholly in firmware memory and ran exactly the writes its entries inside the table
// lockbox describe, in order, and none beyond it; the machine sees nothing but memory writes.
// The table image, decoded by the codec, encodes back to the same bytes whenever it decodes whole.
#include "firmware/contract/boot_script_table.h"
#include "sim/s3/boot_script_codec.h"
#include "sim/s3/resume_path.h"
#include "sim/s3/write_recorder.h"
#include "sim/services/smm/lockbox_service.h"
#include "tests/fuzz/fuzz_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMemorySize = 4096;

using Write = sim::RecordedWrite;

// The firmware memory of one run: a buffer whose first `vouched` bytes count.
struct Memory {
  Bytes bytes = Bytes(kMemorySize, 0);
  size_t vouched = kMemorySize;

  uint64_t base() const { return reinterpret_cast<uint64_t>(bytes.data()); }
  bool contains(uint64_t address, uint64_t length) const {
    return address >= base() && length <= vouched && address - base() <= vouched - length;
  }
  // Copies what of `data` fits into the buffer at `offset`.
  void place(size_t offset, const Bytes &data) {
    if (offset >= bytes.size())
      return;
    std::copy_n(data.begin(), std::min(data.size(), bytes.size() - offset),
                bytes.begin() + static_cast<std::ptrdiff_t>(offset));
  }
};

uint64_t le(const uint8_t *p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i)
    v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// The writes an accepted table describes: its entries that lie wholly inside the first
// `vouched` bytes (those the table lockbox holds), each unit as the machine sees it. `refusedFrom`
// is where the first entry that does not begins, or `total` when all do.
std::vector<Write> expectedWrites(const uint8_t *table, uint32_t total, uint32_t vouched,
                                  size_t &entries, uint32_t &refusedFrom) {
  const sim::ScriptDecodeResult decoded = sim::decodeScriptTable({table, total});
  std::vector<Write> out;
  entries = 0;
  refusedFrom = total;
  auto inside = [&](uint32_t at, uint8_t length) {
    return vouched >= total || (vouched - at >= 3 && length <= vouched - at);
  };
  for (const sim::ScriptEntry &e : decoded.table.entries) {
    if (!inside(e.offset, e.length)) {
      refusedFrom = e.offset;
      return out;
    }
    const sim::ScriptMemWrite &w = e.write;
    fuzz::require(w.width <= 11, "an accepted width code is 0 to 11");
    const auto unit = static_cast<unsigned>(w.unitBytes());
    fuzz::require(w.data.size() == uint64_t{unit} * w.count,
                  "an accepted entry's data is count units");
    for (uint32_t i = 0; i < w.count; ++i) {
      const uint64_t to = w.width >= 4 && w.width <= 7 ? w.address : w.address + uint64_t{i} * unit;
      const uint8_t *src = w.data.data() + (w.width >= 8 ? 0 : i * unit);
      if (unit == 8) {
        out.push_back({to, 32, static_cast<uint32_t>(le(src, 4))});
        out.push_back({to + 4, 32, static_cast<uint32_t>(le(src + 4, 4))});
      } else {
        out.push_back({to, unit * 8, static_cast<uint32_t>(le(src, unit))});
      }
    }
    ++entries;
  }
  const uint32_t stop = decoded.error             ? decoded.error->offset
                        : decoded.table.endOffset ? *decoded.table.endOffset
                                                  : total;
  if (stop < total && !inside(stop, decoded.error ? decoded.error->length : uint8_t{3})) {
    refusedFrom = stop;
    return out;
  }
  fuzz::require(!decoded.error, "an accepted table decodes without an error inside the lockbox");
  fuzz::require(decoded.table.endOffset.has_value(), "an accepted table has an end entry");
  return out;
}

// Whatever the image holds, decoding gives a defined answer, and a table that decodes whole
// encodes back to exactly its bytes.
void checkRoundTrip(const Bytes &image) {
  const sim::ScriptDecodeResult decoded = sim::decodeScriptTable(image);
  if (decoded.error) {
    fuzz::require(!sim::describe(*decoded.error).empty(), "a decode error says what is wrong");
    fuzz::require(decoded.error->offset <= image.size(), "a decode error lies inside the bytes");
    return;
  }
  std::vector<sim::ScriptMemWrite> writes;
  for (const sim::ScriptEntry &e : decoded.table.entries)
    writes.push_back(e.write);
  std::vector<uint8_t> encoded =
      sim::encodeScriptTable(writes, decoded.table.endOffset.has_value());
  // The decoder reports the header's total length and leaves its reserved bytes alone; the
  // encoder writes its own. Both are taken from the image before comparing.
  const size_t header = sizeof(SCRIPT_TABLE_HEADER);
  if (encoded.size() >= header && image.size() >= header)
    std::copy(image.begin() + 3, image.begin() + header, encoded.begin() + 3);
  fuzz::require(encoded == image, "a table that decodes whole encodes back to its bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::ByteReader in({data, size});
  const uint8_t flags = in.byte();
  const size_t statePlace = in.below(4);
  const size_t tableOffset = size_t{in.byte()} * 16;
  const size_t cut = in.byte();
  const size_t order = in.below(6);
  const uint8_t otherFlags = in.byte();
  const size_t otherOffset = size_t{in.byte()} * 16;
  const size_t otherLength = in.byte();
  const uint16_t wildBase = in.u16();
  const Bytes otherBytes = in.bytes(otherLength);
  Bytes image;
  while (!in.empty() && image.size() < kMemorySize)
    image.push_back(in.byte());

  Memory memory;
  memory.vouched = kMemorySize - cut;
  const uint64_t base = memory.base();
  const std::array<uint64_t, 4> statePlaces = {base, base + kMemorySize - 4, 0x10,
                                               std::numeric_limits<uint64_t>::max() - 3};
  const uint64_t state = statePlaces[statePlace];
  const uint64_t tableAddress = base + tableOffset;
  const uint64_t scriptBase = !(flags & 0x80) ? tableAddress : wildBase ? base + wildBase : 0;
  Bytes baseBytes(8);
  std::memcpy(baseBytes.data(), &scriptBase, 8);
  if (flags & 0x40) {
    memory.place(tableOffset, image);
    if (state == base)
      memory.place(0, baseBytes);
  }

  // The three script lockboxes in the chosen order, then the further one.
  std::vector<sim::Lockbox> boxes;
  if (flags & 0x01)
    boxes.push_back({sim::Guid::fromBytes(&gScriptTableLockboxGuid), tableAddress,
                     uint64_t{(flags >> 1) & 1u}, image});
  if (flags & 0x10)
    boxes.push_back({sim::Guid::fromBytes(&gScriptBootCopyLockboxGuid), tableAddress,
                     uint64_t{(flags >> 5) & 1u}, image});
  if (flags & 0x04)
    boxes.push_back({sim::Guid::fromBytes(&gScriptAddressLockboxGuid), state,
                     uint64_t{(flags >> 3) & 1u}, baseBytes});
  for (size_t i = 0; i < order; ++i)
    std::next_permutation(
        boxes.begin(), boxes.end(),
        [](const sim::Lockbox &a, const sim::Lockbox &b) { return a.guid < b.guid; });
  if (otherFlags & 1)
    boxes.push_back({sim::Guid(0x3C1F0E2D, 0x5B4A, 0x4D69, {1, 2, 3, 4, 5, 6, 7, 8}),
                     base + otherOffset, uint64_t{(otherFlags >> 1) & 1u} | (otherFlags & 0xFC),
                     otherBytes});
  sim::LockboxVault vault;
  for (const sim::Lockbox &b : boxes)
    fuzz::require(vault.add(b), "every lockbox of the input has its own name");

  // What the restores must leave: the vouched lockboxes copied in vault order, nothing else.
  Bytes expected = memory.bytes;
  std::vector<size_t> expectedChanged;
  std::vector<bool> expectedRestored;
  for (const sim::Lockbox &b : vault.lockboxes()) {
    if (!(b.attributes & 1))
      continue;
    const bool fits = b.bytes.size() <= std::numeric_limits<uint64_t>::max() - b.address &&
                      memory.contains(b.address, b.bytes.size());
    expectedRestored.push_back(fits);
    size_t changed = 0;
    if (fits)
      for (size_t i = 0; i < b.bytes.size(); ++i) {
        uint8_t &cell = expected[b.address - base + i];
        changed += cell != b.bytes[i];
        cell = b.bytes[i];
      }
    expectedChanged.push_back(changed);
  }

  checkRoundTrip(image);

  sim::WriteRecorder machine;
  const sim::ResumeRun run = sim::runS3Resume(
      vault, [&](uint64_t a, uint64_t l) { return memory.contains(a, l); }, machine);

  fuzz::require(machine.otherAccesses == 0, "the resume path makes only memory writes");
  fuzz::require(memory.bytes == expected, "memory holds exactly the restored lockboxes");
  fuzz::require(run.restored.size() == expectedRestored.size(),
                "every lockbox that restores in place is reported");
  size_t k = 0;
  for (const sim::Lockbox &b : vault.lockboxes()) {
    if (!(b.attributes & 1))
      continue;
    const sim::LockboxRestore &r = run.restored[k];
    fuzz::require(r.guid == b.guid && r.address == b.address && r.bytes == b.bytes.size(),
                  "restores are reported in vault order");
    fuzz::require(r.problem.empty() == expectedRestored[k],
                  "a restore has a problem exactly when its range is not firmware memory");
    fuzz::require(r.bytesChanged == expectedChanged[k], "a restore counts the bytes it changed");
    ++k;
  }

  if (run.refused) {
    fuzz::require(!run.refused->empty(), "a refusal says why");
    fuzz::require(machine.writes.empty() && run.entriesRun == 0, "a refused table runs nothing");
    return 0;
  }
  fuzz::require(run.stateAddress && run.tableAddress && run.totalLength,
                "an accepted table was found through the state");
  fuzz::require(memory.contains(*run.tableAddress, *run.totalLength),
                "an accepted table lies in firmware memory");
  fuzz::require(memory.contains(*run.stateAddress, 8), "the state lies in firmware memory");
  // Both script lockboxes were stored, restore in place and went back.
  auto restoredInPlace = [&](const EFI_GUID &guid) -> const sim::Lockbox * {
    const sim::Lockbox *box = vault.find(sim::Guid::fromBytes(&guid));
    if (!box || !(box->attributes & 1))
      return nullptr;
    for (const sim::LockboxRestore &r : run.restored)
      if (r.guid == box->guid && !r.problem.empty())
        return nullptr;
    return box;
  };
  const sim::Lockbox *addressBox = restoredInPlace(gScriptAddressLockboxGuid);
  const sim::Lockbox *tableBox = restoredInPlace(gScriptTableLockboxGuid);
  fuzz::require(addressBox && tableBox, "an accepted table is vouched for by restored lockboxes");
  fuzz::require(addressBox->address == *run.stateAddress && addressBox->bytes.size() >= 8 &&
                    le(addressBox->bytes.data(), 8) == *run.tableAddress,
                "the table is the one the address lockbox names");
  const uint64_t skip = *run.tableAddress - tableBox->address;
  fuzz::require(*run.tableAddress >= tableBox->address && skip + 13 <= tableBox->bytes.size(),
                "the table lockbox holds the table's header");
  const uint32_t total = *run.totalLength;
  const auto vouched =
      static_cast<uint32_t>(std::min<uint64_t>(tableBox->bytes.size() - skip, total));
  // The lockbox's bytes, then memory behind them.
  Bytes table(tableBox->bytes.begin() + static_cast<std::ptrdiff_t>(skip),
              tableBox->bytes.begin() + static_cast<std::ptrdiff_t>(skip + vouched));
  const auto *inMemory = reinterpret_cast<const uint8_t *>(*run.tableAddress);
  table.insert(table.end(), inMemory + vouched, inMemory + total);
  size_t entries = 0;
  uint32_t refusedFrom = 0;
  const std::vector<Write> writes =
      expectedWrites(table.data(), total, vouched, entries, refusedFrom);
  fuzz::require(run.entriesRun == entries, "every entry inside the table lockbox ran");
  fuzz::require(run.bytesRefused == total - refusedFrom &&
                    run.entriesRefusedWhy.has_value() == (refusedFrom != total),
                "the bytes past the table lockbox are reported, never run");
  fuzz::require(machine.writes == writes,
                fmt::format("the writes are exactly those the entries say ({} seen, {} expected)",
                            machine.writes.size(), writes.size()));
  return 0;
}
