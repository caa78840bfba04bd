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
#include <vector>

namespace sim {

class ImageFileError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct PeModuleFile {
  std::string name;
  std::filesystem::path file;
  std::string sha256;
  bool x64 = false;
  uint64_t preferredBase = 0;
  uint32_t entryRva = 0;
  std::vector<uint8_t> memory; // SizeOfImage bytes: headers and sections as laid out in memory
  std::vector<peimage::Relocation> relocations;

  // Reads and checks `file`; throws ImageFileError naming the file and what is wrong.
  static PeModuleFile load(std::string name, const std::filesystem::path &file);
  // The image's bytes as they must lie at `base`: `memory` with every fixup moved by the
  // difference to the preferred base.
  std::vector<uint8_t> placedAt(uint64_t base) const;
};

} // namespace sim
