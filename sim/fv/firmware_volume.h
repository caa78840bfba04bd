// A checked, read-only firmware volume. parse() validates the whole volume up front (header,
// block map, every file header and checksum, every section bound) and refuses a damaged one with a
// message; afterwards every lookup works on offsets already known to be in bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/common/guid.h"

namespace sim::fv {

struct SectionInfo {
  uint8_t type = 0;
  size_t offset = 0;     // of the section header, from the start of the volume
  size_t headerSize = 0; // 4, or 8 for a section of 16 MiB or more
  size_t size = 0;       // header included
};

struct FileInfo {
  Guid name;
  uint8_t type = 0;
  uint8_t attributes = 0;
  size_t offset = 0;     // of the file header, from the start of the volume
  size_t headerSize = 0; // 24, or 32 for a large file
  size_t size = 0;       // header included
  size_t firstSection = 0;
  size_t sectionCount = 0; // zero for files that hold opaque bytes (RAW)
};

struct BlockRun {
  uint32_t numBlocks = 0;
  uint32_t blockLength = 0;
};

struct ParseResult;

class FirmwareVolume {
public:
  // Parses the volume at the start of image; bytes past its length are not looked at. The volume
  // keeps its own copy of the bytes.
  static ParseResult parse(std::span<const uint8_t> image);

  const Guid &fileSystem() const { return fileSystem_; }
  uint64_t length() const { return bytes_.size(); }
  uint32_t attributes() const { return attributes_; }
  uint8_t erasePolarity() const { return erasePolarity_; }
  const std::vector<BlockRun> &blockMap() const { return blockMap_; }
  const std::optional<Guid> &volumeName() const { return volumeName_; } // from the extended header
  std::span<const uint8_t> bytes() const { return bytes_; }

  // Files in volume order, as firmware sees them: deleted and pad files are left out.
  std::span<const FileInfo> files() const { return files_; }
  // The file of that name (a volume holds each name once), or nullptr.
  const FileInfo *findFile(const Guid &name) const;
  std::span<const SectionInfo> sections(const FileInfo &file) const;
  std::span<const uint8_t> fileData(const FileInfo &file) const;          // without the header
  std::span<const uint8_t> sectionData(const SectionInfo &section) const; // without the header

  // The instance-th (0-based) section of sectionType in the file, counting only sections of that
  // type, without its header; nullopt when the file or that instance does not exist. Sections
  // inside encapsulation sections are not counted.
  std::optional<std::span<const uint8_t>> readSection(const Guid &file, uint8_t sectionType,
                                                      size_t instance) const;

private:
  FirmwareVolume() = default;
  friend class VolumeParser;

  std::vector<uint8_t> bytes_;
  Guid fileSystem_;
  uint32_t attributes_ = 0;
  uint8_t erasePolarity_ = 1;
  std::vector<BlockRun> blockMap_;
  std::optional<Guid> volumeName_;
  std::vector<FileInfo> files_;
  std::vector<SectionInfo> sections_;
};

struct ParseResult {
  std::optional<FirmwareVolume> volume;
  std::string error; // why the image was refused; empty when volume is set
  explicit operator bool() const { return volume.has_value(); }
};

} // namespace sim::fv
