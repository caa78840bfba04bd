// A module's PE image file as the image engine runs it: read once, checked with the image
// checker's rules (machine, PE magic, subsystem, entry point in code, every fixup inside the
// image), with the bytes laid out as in memory at the image's preferred base, the fixups that
// move it elsewhere and the file's SHA-256 for the account.
#pragma once

#include "target/image_check/pe_image.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class ImageFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What a module slot runs its image as: the PEI module in an IA32 processor (PE32), the DXE
// drivers in an x64 one (PE32+).
enum class ImageWidth { Ia32, X64 };

struct PeModuleFile {
  std::string name;
  std::filesystem::path file;
  std::string sha256;
  bool x64 = false;
  uint64_t preferredBase = 0;
  uint32_t entryRva = 0;
  std::vector<uint8_t> memory; // SizeOfImage bytes: headers and sections as laid out in memory
  std::vector<peimage::Relocation> relocations;
  // [begin, end) RVAs of the executable sections: what a write must not leave stale translations
  // of.
  std::vector<std::pair<uint32_t, uint32_t>> codeRanges;

  // Reads and checks `file` for a slot that runs `width` code; throws ImageFileError naming the
  // file and what is wrong (an image of the other width included: it would be run as code it is
  // not). Sections must lie at their alignment inside SizeOfImage, after the headers, each on
  // bytes of its own.
  static PeModuleFile load(std::string name, const std::filesystem::path &file, ImageWidth width);
  // The image's bytes as they must lie at `base`: `memory` with every fixup moved by the
  // difference to the preferred base.
  std::vector<uint8_t> placedAt(uint64_t base) const;
};

} // namespace sim
