/*
 * Reads a module image file, checks it against the engine's rules and lays it out in memory as a
 * loader would at its preferred base. load refuses with ImageFileError a file that cannot be read
 * or is too large, fails PE parsing or the image rules, has the wrong machine for its slot, has
 * misaligned or overlapping sections, or carries relocations other than the width's one absolute
 * fixup type. It records the executable sections' RVA ranges and the relocation list. placedAt
 * later copies the laid-out bytes and adds the distance from the preferred base at every fixup.
 */
#include "sim/image_engine/pe_module_file.h"

#include "sim/common/file_read.h"
#include "sim/image_engine/sha256.h"
#include "target/image_check/image_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

constexpr uint32_t kSectionExecutable = 0x20000000; // IMAGE_SCN_MEM_EXECUTE

// A firmware module image is small; anything near this is not one.
constexpr uint64_t kMaxImageFile = 16u << 20;

[[noreturn]] void refuse(const std::filesystem::path &file, const std::string &why) {
  throw ImageFileError(
      fmt::format("{}: not a module image the engine can run: {}", file.string(), why));
}

// Each section at its alignment, after the headers and inside SizeOfImage, and no two sharing a
// byte: a section placed over another would let one overwrite the other's code or data as it is
// laid out, so what runs would not be what the section table says.
void checkSectionLayout(const std::filesystem::path &file, const peimage::PeImage &pe) {
  const uint32_t align = pe.sectionAlignment;
  // A zero alignment would divide by zero in the modulo below; a value with more than one bit set
  // is refused too.
  if (align == 0 || (align & (align - 1)) != 0)
    refuse(file, fmt::format("SectionAlignment {:#x} is not a power of two", align));
  struct Span {
    uint64_t begin, end;
    const std::string *name;
  };
  std::vector<Span> spans;
  for (const auto &s : pe.sections) {
    if (s.virtualAddress % align != 0)
      refuse(file, fmt::format("section {} at RVA {:#x} is not aligned to {:#x}", s.name,
                               s.virtualAddress, align));
    if (s.virtualAddress < pe.sizeOfHeaders)
      refuse(file, fmt::format("section {} at RVA {:#x} lies over the headers", s.name,
                               s.virtualAddress));
    // A section spans the larger of its virtual and raw sizes, so raw data longer than VirtualSize
    // counts for bounds and overlap; for example, RVA 0x1000 with VirtualSize 0x200 and raw size
    // 0x400 ends at 0x1400.
    const uint64_t end = uint64_t{s.virtualAddress} + std::max(s.virtualSize, s.rawSize);
    if (end > pe.sizeOfImage)
      refuse(file, fmt::format("section {} ends past SizeOfImage", s.name));
    spans.push_back({s.virtualAddress, end, &s.name});
  }
  // After sorting by start, checking neighbours is enough: if any later section overlaps span i,
  // then span i+1, which starts no later than it, overlaps span i as well.
  std::sort(spans.begin(), spans.end(),
            [](const Span &a, const Span &b) { return a.begin < b.begin; });
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].begin < spans[i - 1].end)
      refuse(file, fmt::format("sections {} and {} overlap at RVA {:#x}", *spans[i - 1].name,
                               *spans[i].name, spans[i].begin));
}

} // namespace

PeModuleFile PeModuleFile::load(std::string name, const std::filesystem::path &file,
                                ImageWidth width) {
  FileRead read = readRegularFile(file, kMaxImageFile);
  // An empty `bytes` means the file could not be read, and `error` says why.
  if (!read.bytes)
    throw ImageFileError(
        fmt::format("{}: cannot read the module image ({})", file.string(), read.error));
  PeModuleFile out;
  out.name = std::move(name);
  out.file = file;
  // The hash is taken before parsing takes ownership of the bytes.
  out.sha256 = sha256Hex(*read.bytes);
  peimage::PeImage pe;
  try {
    pe = peimage::parsePe(std::move(*read.bytes));
  } catch (const peimage::PeFormatError &e) {
    refuse(file, e.what());
  }
  peimage::ImageExpectations rules;
  // Both widths must be boot-service drivers; only the machine and optional-header magic differ.
  rules.subsystem = peimage::SubsystemEfiBootServiceDriver;
  if (pe.machine == peimage::MachineAmd64) {
    rules.machine = peimage::MachineAmd64;
    rules.magic = peimage::MagicPe32Plus;
  } else if (pe.machine == peimage::MachineI386) {
    rules.machine = peimage::MachineI386;
    rules.magic = peimage::MagicPe32;
  } else {
    refuse(file, fmt::format("machine {:#x} is neither x64 nor IA32", pe.machine));
  }
  for (const auto &r : peimage::checkImage(pe, rules))
    if (!r.passed)
      refuse(file, fmt::format("{}: {}", r.name, r.detail));
  // SizeOfImage has the same cap as the file, which keeps the allocation below small.
  if (pe.sizeOfImage == 0 || pe.sizeOfImage > kMaxImageFile)
    refuse(file, fmt::format("SizeOfImage {:#x} is out of range", pe.sizeOfImage));
  // The headers are copied from the file into the image's first bytes, so they must fit in both.
  if (pe.sizeOfHeaders > pe.sizeOfImage || pe.sizeOfHeaders > pe.bytes.size())
    refuse(file, "the headers do not fit the image");

  out.x64 = pe.machine == peimage::MachineAmd64;
  if (out.x64 != (width == ImageWidth::X64))
    throw ImageFileError(
        fmt::format("{}: the {} slot takes {}; this file is {}", file.string(), out.name,
                    width == ImageWidth::X64 ? "an x64 PE32+ image" : "an IA32 PE32 image",
                    out.x64 ? "an x64 PE32+ image" : "an IA32 PE32 image"));
  checkSectionLayout(file, pe);
  out.preferredBase = pe.imageBase;
  out.entryRva = pe.entryPointRva;
  // The image starts zeroed, so the part of a section past its raw data reads as zero.
  out.memory.assign(pe.sizeOfImage, 0);
  std::memcpy(out.memory.data(), pe.bytes.data(), pe.sizeOfHeaders);
  for (const auto &s : pe.sections) {
    // Inside SizeOfImage: checkSectionLayout saw to that.
    const uint64_t end = uint64_t{s.virtualAddress} + std::max(s.virtualSize, s.rawSize);
    // Raw data is copied only up to VirtualSize when that is set, so file padding does not spill
    // past the section; raw size 0x400 with VirtualSize 0x180 copies 0x180 bytes, and VirtualSize
    // 0 copies the whole raw size.
    const uint64_t raw = std::min(s.rawSize, s.virtualSize ? s.virtualSize : s.rawSize);
    if (uint64_t{s.rawOffset} + raw > pe.bytes.size())
      refuse(file, fmt::format("section {} has file data past the end of the file", s.name));
    std::memcpy(out.memory.data() + s.virtualAddress, pe.bytes.data() + s.rawOffset, raw);
    // Executable sections become code ranges with the same end the layout check used.
    if (s.characteristics & kSectionExecutable)
      out.codeRanges.push_back({s.virtualAddress, static_cast<uint32_t>(end)});
  }
  const unsigned fixupWidth = out.x64 ? 8 : 4;
  for (const auto &r : pe.relocations) {
    // placedAt adds the delta only as one 8-byte (x64) or 4-byte (IA32) value, so any other
    // relocation type is refused.
    if (r.type != (out.x64 ? peimage::RelocDir64 : peimage::RelocHighLow))
      refuse(file, fmt::format("base relocation of type {} at RVA {:#x}", r.type, r.rva));
    // This keeps placedAt's 8- or 4-byte read and write at each fixup inside `memory`.
    if (uint64_t{r.rva} + fixupWidth > pe.sizeOfImage)
      refuse(file, fmt::format("base relocation at RVA {:#x} lies outside the image", r.rva));
  }
  out.relocations = pe.relocations;
  return out;
}

std::vector<uint8_t> PeModuleFile::placedAt(uint64_t base) const {
  std::vector<uint8_t> bytes = memory;
  // Unsigned wraparound also covers a base below the preferred one: preferred 0x10000 and base
  // 0xF000 give a delta of 2^64 - 0x1000, and adding it takes 0x1000 off each pointer.
  const uint64_t delta = base - preferredBase;
  for (const auto &r : relocations) {
    if (x64) {
      uint64_t v;
      std::memcpy(&v, bytes.data() + r.rva, 8);
      v += delta;
      std::memcpy(bytes.data() + r.rva, &v, 8);
    } else {
      uint32_t v;
      std::memcpy(&v, bytes.data() + r.rva, 4);
      // An IA32 fixup adds only the delta's low 32 bits, which gives the same sum modulo 2^32.
      v += static_cast<uint32_t>(delta);
      std::memcpy(bytes.data() + r.rva, &v, 4);
    }
  }
  return bytes;
}

} // namespace sim
