/*
 * Builds firmware volume images in two stages. addFile and addRawFile record each file's name,
 * type, options and body, with addFile laying out the section headers and data at once; both
 * refuse a name already used. build() then places the files, rounds the volume up to whole blocks,
 * and writes the volume header, the single-run block map and each file header into a buffer filled
 * with 0xFF. Each checksum is computed only after every field it covers has its final value.
 */
#include "sim/fv/fv_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/fv/fv_checksum.h"
#include "sim/fv/fv_layout.h"

namespace sim::fv {
namespace {

constexpr uint8_t kErased = 0xFF;
// Includes kFvbErasePolarity, so a reader treats 0xFF as erased and reads the file state bits
// inverted, matching how build() fills and writes them.
constexpr uint32_t kVolumeAttributes =
    kFvbReadDisabledCap | kFvbReadEnabledCap | kFvbReadStatus | kFvbWriteDisabledCap |
    kFvbWriteEnabledCap | kFvbWriteStatus | kFvbLockCap | kFvbLockStatus | kFvbStickyWrite |
    kFvbMemoryMapped | kFvbErasePolarity | kFvbReadLockCap | kFvbReadLockStatus | kFvbWriteLockCap |
    kFvbWriteLockStatus | kFvbAlignment16;
// One block map entry and the terminator.
constexpr size_t kHeaderLength = sizeof(VolumeHeader) + 2 * sizeof(BlockMapEntry);

void appendSection(std::vector<uint8_t> &body, const SectionInput &section) {
  // Sections align to 4 bytes of the file; the file header (24 or 32 bytes) keeps that true for
  // offsets into the body. Bytes between sections are zero.
  body.resize(alignUp(body.size(), kSectionAlignment), 0);
  size_t total = sizeof(SectionHeader) + section.data.size();
  // Strictly less than, because a 24-bit size equal to kMax24BitSize is read as the marker for an
  // extended header.
  if (total < kMax24BitSize) {
    SectionHeader h{};
    write24(h.size, static_cast<uint32_t>(total));
    h.type = section.type;
    const auto *p = reinterpret_cast<const uint8_t *>(&h);
    body.insert(body.end(), p, p + sizeof h);
  } else {
    total = sizeof(SectionHeader2) + section.data.size();
    if (total > UINT32_MAX)
      throw std::invalid_argument("section larger than 4 GiB");
    SectionHeader2 h{};
    write24(h.common.size, kMax24BitSize);
    h.common.type = section.type;
    h.extendedSize = static_cast<uint32_t>(total);
    const auto *p = reinterpret_cast<const uint8_t *>(&h);
    body.insert(body.end(), p, p + sizeof h);
  }
  body.insert(body.end(), section.data.begin(), section.data.end());
}

// Called for the same body in both passes of build(), so the offsets and the headers agree.
size_t fileHeaderSize(const std::vector<uint8_t> &body) {
  return sizeof(FileHeader) + body.size() <= kMax24BitSize ? sizeof(FileHeader)
                                                           : sizeof(FileHeader2);
}

} // namespace

FvBuilder::FvBuilder(uint32_t blockSize) : blockSize_(blockSize) {
  // A volume is at least one block; past 16 MiB a block size is a typo, not a flash part.
  if (blockSize > (16u << 20))
    throw std::invalid_argument(fmt::format("block size {:#x} is larger than 16 MiB", blockSize));
  // Requiring a multiple of kFileAlignment keeps a length rounded up to whole blocks on a file
  // boundary.
  if (blockSize == 0 || blockSize % kFileAlignment != 0)
    throw std::invalid_argument(
        fmt::format("block size {:#x} is not a non-zero multiple of 8", blockSize));
}

// Linear scan; it mirrors the parser, which refuses a second live file with the same name.
void FvBuilder::checkNewName(const Guid &name) const {
  if (std::any_of(files_.begin(), files_.end(), [&](const File &f) { return f.name == name; }))
    throw std::invalid_argument(fmt::format("file {} added twice", name.str()));
}

FvBuilder &FvBuilder::addFile(const Guid &name, uint8_t type,
                              const std::vector<SectionInput> &sections, FileOptions options) {
  checkNewName(name);
  if (!fileHoldsSections(type))
    throw std::invalid_argument(fmt::format("file type {:#04x} holds no sections", type));
  File file{name, type, options, {}};
  for (const SectionInput &s : sections) {
    if (isEncapsulationSection(s.type))
      throw std::invalid_argument(
          fmt::format("section type {:#04x} is an encapsulation section", s.type));
    appendSection(file.body, s);
  }
  files_.push_back(std::move(file));
  return *this;
}

FvBuilder &FvBuilder::addRawFile(const Guid &name, const std::vector<uint8_t> &data,
                                 FileOptions options) {
  checkNewName(name);
  // The body is stored as given, with no section headers.
  files_.push_back(File{name, kFileTypeRaw, options, data});
  return *this;
}

// The first pass only computes offsets and the end position; nothing is written until the volume
// length is known.
std::vector<uint8_t> FvBuilder::build() const {
  // Place the files first: their sizes decide the volume length and file system.
  bool large = false;
  size_t end = kHeaderLength;
  std::vector<size_t> offsets;
  offsets.reserve(files_.size());
  for (const File &f : files_) {
    size_t at = alignUp(end, kFileAlignment);
    offsets.push_back(at);
    size_t headerSize = fileHeaderSize(f.body);
    large |= headerSize == sizeof(FileHeader2);
    end = at + headerSize + f.body.size();
  }
  // Rounded up to whole blocks; e.g. with an end of 0x1234 and 0x1000-byte blocks the length is
  // 0x2000, so blocks is 2.
  const size_t length = alignUp(std::max(end, kHeaderLength), blockSize_);
  const uint64_t blocks = length / blockSize_;
  if (blocks > UINT32_MAX)
    throw std::invalid_argument("volume too large for its block map");

  // The gaps between files and everything after the last file stay erased, which the parser reads
  // as free space.
  std::vector<uint8_t> image(length, kErased);

  VolumeHeader vh{};
  // The parser refuses large files unless the file system is FFS3, so a single large file switches
  // the whole volume.
  std::memcpy(vh.fileSystemGuid, (large ? kFfs3Guid : kFfs2Guid).data(), 16);
  vh.fvLength = length;
  vh.signature = kVolumeSignature;
  vh.attributes = kVolumeAttributes;
  vh.headerLength = kHeaderLength;
  vh.revision = kVolumeRevision;
  const BlockMapEntry map[2] = {{static_cast<uint32_t>(blocks), blockSize_}, {0, 0}};
  std::memcpy(image.data(), &vh, sizeof vh);
  std::memcpy(image.data() + sizeof vh, map, sizeof map);
  // vh was zero-initialised, so this sum is taken with the checksum field at zero; storing 0x10000
  // - sum makes the header sum to zero, and a sum of 0 gives 0x10000, which truncates to 0.
  const uint16_t headerSum = sum16({image.data(), kHeaderLength});
  vh.checksum = static_cast<uint16_t>(0x10000 - headerSum);
  std::memcpy(image.data(), &vh, sizeof vh);

  for (size_t i = 0; i < files_.size(); ++i) {
    const File &f = files_[i];
    const size_t headerSize = fileHeaderSize(f.body);
    // Zero-initialised and shared by both header sizes; only headerSize bytes are copied out, so a
    // small header never carries extendedSize.
    FileHeader2 h{};
    std::memcpy(h.common.name, f.name.data(), 16);
    h.common.type = f.type;
    h.common.attributes = f.options.checksumData ? kFileAttribChecksum : 0;
    if (headerSize == sizeof(FileHeader2)) {
      h.common.attributes |= kFileAttribLargeFile;
      // For a large file the 24-bit size stays zero; the parser reads extendedSize whenever the
      // large-file attribute is set.
      h.extendedSize = headerSize + f.body.size();
    } else {
      write24(h.common.size, static_cast<uint32_t>(headerSize + f.body.size()));
    }
    // Header checksum is taken with the file checksum and state bytes zero.
    const auto *hp = reinterpret_cast<const uint8_t *>(&h);
    // Taken while fileChecksum and state are still zero, as the parser requires, and with
    // headerChecksum itself at zero, so the header then sums to 0 modulo 256.
    h.common.headerChecksum = static_cast<uint8_t>(0x100 - sum8({hp, headerSize}));
    h.common.fileChecksum =
        f.options.checksumData ? static_cast<uint8_t>(0x100 - sum8(f.body)) : kFileFixedChecksum;
    // With erase polarity 1 the state bits are stored inverted.
    h.common.state =
        static_cast<uint8_t>(~(kFileHeaderConstruction | kFileHeaderValid | kFileDataValid));
    // Copies only headerSize bytes, so a 24-byte header leaves the zero extendedSize unwritten.
    std::memcpy(image.data() + offsets[i], &h, headerSize);
    std::copy(f.body.begin(), f.body.end(),
              image.begin() + static_cast<std::ptrdiff_t>(offsets[i] + headerSize));
  }
  return image;
}

} // namespace sim::fv
