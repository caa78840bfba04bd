// Lays out a firmware volume from a list of files: erase polarity 1, one block size, files on
// 8-byte boundaries, sections on 4-byte boundaries of their file, unused bytes 0xFF.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/common/guid.h"

namespace sim::fv {

struct SectionInput {
  uint8_t type = 0;
  std::vector<uint8_t> data; // contents after the section header
};

struct FileOptions {
  // Checksum the file data; otherwise the file checksum byte holds the fixed value 0xAA.
  bool checksumData = false;
};

class FvBuilder {
public:
  // Throws std::invalid_argument for a block size that is zero or not a multiple of 8.
  explicit FvBuilder(uint32_t blockSize = 0x1000);

  // A file of a type that holds sections (FREEFORM, DRIVER, ...). Throws std::invalid_argument for
  // a duplicate name, a type that holds no sections (RAW, pad, OEM range) or an encapsulation
  // section type, which this builder cannot make.
  FvBuilder &addFile(const Guid &name, uint8_t type, const std::vector<SectionInput> &sections,
                     FileOptions options = {});
  // A RAW file: opaque bytes, no sections. Throws std::invalid_argument for a duplicate name.
  FvBuilder &addRawFile(const Guid &name, const std::vector<uint8_t> &data,
                        FileOptions options = {});

  // The volume image. A file of 16 MiB or more switches the volume to the FFS3 file system.
  std::vector<uint8_t> build() const;

private:
  struct File {
    Guid name;
    uint8_t type;
    FileOptions options;
    std::vector<uint8_t> body; // everything after the file header
  };

  void checkNewName(const Guid &name) const;

  uint32_t blockSize_;
  std::vector<File> files_;
};

} // namespace sim::fv
