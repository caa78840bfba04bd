/*
 * Parses a firmware volume image with a single-use VolumeParser. It checks the header, the block
 * map and the optional extended header, then each file and its sections in volume order. Each
 * check ends, on failure, in fail(), which stores a formatted message, and the result then carries
 * only that message. On success the volume keeps a copy of the first fvLength bytes, and the file
 * and section records hold offsets into that copy, which the FirmwareVolume accessors slice. Each
 * file's sections are a contiguous run of sections_, given by firstSection and sectionCount.
 */
#include "sim/fv/firmware_volume.h"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "sim/fv/fv_checksum.h"
#include "sim/fv/fv_layout.h"

namespace sim::fv {

// Walks an image once, filling a FirmwareVolume; the first fault found ends the walk with a
// message and nothing of the volume is kept.
class VolumeParser {
public:
  explicit VolumeParser(std::span<const uint8_t> image) : image_(image) {}

  // parseHeader must run first: it sets length_, erased_, ffs3_ and filesStart_, which parseFiles
  // relies on.
  ParseResult run() {
    if (!parseHeader() || !parseFiles())
      return ParseResult{std::nullopt, std::move(error_)};
    vol_.bytes_.assign(image_.begin(), image_.begin() + static_cast<std::ptrdiff_t>(length_));
    return ParseResult{std::move(vol_), {}};
  }

private:
  // Returns false so that every check can be written as return fail(...).
  template <class... Args> bool fail(fmt::format_string<Args...> f, Args &&...args) {
    error_ = fmt::format(f, std::forward<Args>(args)...);
    return false;
  }

  // memcpy avoids unaligned access; the caller must already know that offset + sizeof(T) lies
  // within image_.
  template <class T> T load(size_t offset) const {
    T v;
    std::memcpy(&v, image_.data() + offset, sizeof v);
    return v;
  }

  // Compares against erased_, which stays 0xFF until parseHeader sets it from the erase polarity.
  bool allErased(size_t from, size_t to) const {
    return std::all_of(image_.begin() + static_cast<std::ptrdiff_t>(from),
                       image_.begin() + static_cast<std::ptrdiff_t>(to),
                       [&](uint8_t b) { return b == erased_; });
  }

  // The checks run in the order that keeps each later read inside the image: size, then
  // headerLength, then fvLength.
  bool parseHeader() {
    if (image_.size() < sizeof(VolumeHeader))
      return fail("image of {} bytes is too small for a volume header", image_.size());
    const auto h = load<VolumeHeader>(0);
    if (h.signature != kVolumeSignature)
      return fail("bad signature {:#010x}, expected \"_FVH\"", h.signature);
    if (h.revision != kVolumeRevision)
      return fail("unsupported volume revision {}", h.revision);
    if (h.headerLength < sizeof(VolumeHeader) + sizeof(BlockMapEntry) || h.headerLength % 2 != 0)
      return fail("bad header length {:#x}", h.headerLength);
    if (h.headerLength > image_.size())
      return fail("header length {:#x} runs past the end of the {:#x}-byte image", h.headerLength,
                  image_.size());
    if (sum16(image_.first(h.headerLength)) != 0)
      return fail("header checksum mismatch");
    if (h.fvLength < h.headerLength)
      return fail("volume length {:#x} is smaller than the header", h.fvLength);
    if (h.fvLength > image_.size())
      return fail("volume length {:#x} runs past the end of the {:#x}-byte image", h.fvLength,
                  image_.size());
    // Set before parseBlockMap, which compares the mapped total against it.
    length_ = static_cast<size_t>(h.fvLength);

    if (!parseBlockMap(h.headerLength))
      return false;

    vol_.fileSystem_ = Guid::fromBytes(h.fileSystemGuid);
    if (vol_.fileSystem_ == kFfs3Guid)
      ffs3_ = true;
    else if (vol_.fileSystem_ != kFfs2Guid)
      return fail("unknown file system {}", vol_.fileSystem_.str());
    vol_.attributes_ = h.attributes;
    vol_.erasePolarity_ = (h.attributes & kFvbErasePolarity) ? 1 : 0;
    erased_ = vol_.erasePolarity_ ? 0xFF : 0x00;

    // Files start at the first 8-byte boundary after the header, or after the extended header when
    // there is one.
    filesStart_ = alignUp(h.headerLength, kFileAlignment);
    if (h.extHeaderOffset != 0) {
      const size_t at = h.extHeaderOffset;
      if (at < h.headerLength || at + sizeof(VolumeExtHeader) > length_)
        return fail("extended header offset {:#x} is outside the volume", at);
      const auto ext = load<VolumeExtHeader>(at);
      // Written as a subtraction because the check above already guarantees at +
      // sizeof(VolumeExtHeader) <= length_.
      if (ext.extHeaderSize < sizeof(VolumeExtHeader) || ext.extHeaderSize > length_ - at)
        return fail("extended header size {:#x} is invalid", ext.extHeaderSize);
      vol_.volumeName_ = Guid::fromBytes(ext.fvName);
      filesStart_ = alignUp(at + ext.extHeaderSize, kFileAlignment);
    }
    return true;
  }

  // Reads entries from the end of the fixed header until a {0, 0} terminator; the runs must cover
  // the volume exactly, e.g. 0x10 blocks of 0x1000 for a 0x10000-byte volume.
  bool parseBlockMap(size_t headerLength) {
    uint64_t covered = 0;
    for (size_t at = sizeof(VolumeHeader); at + sizeof(BlockMapEntry) <= headerLength;
         at += sizeof(BlockMapEntry)) {
      const auto e = load<BlockMapEntry>(at);
      if (e.numBlocks == 0 && e.length == 0) {
        if (covered != length_)
          return fail("block map covers {:#x} bytes, volume length is {:#x}", covered, length_);
        return true;
      }
      if (e.numBlocks == 0 || e.length == 0)
        return fail("block map entry at {:#x} is empty", at);
      // Each product fits in 64 bits and covered stays at most length_, so nothing overflows.
      covered += static_cast<uint64_t>(e.numBlocks) * e.length;
      if (covered > length_)
        return fail("block map covers more than the volume length {:#x}", length_);
      vol_.blockMap_.push_back({e.numBlocks, e.length});
    }
    return fail("block map has no terminator within the header");
  }

  bool parseFiles() {
    // The next file starts at the 8-byte boundary after the previous one; e.g. a 0x1D-byte file at
    // 0x48 leads to 0x65, rounded up to 0x68.
    for (size_t at = filesStart_; at < length_; at = alignUp(at + lastFileSize_, kFileAlignment)) {
      const size_t left = length_ - at;
      // A file header made only of erased bytes, or too few bytes for one, marks the start of free
      // space.
      if (left < sizeof(FileHeader) || allErased(at, at + sizeof(FileHeader))) {
        // Free space runs to the end of the volume; anything else there is a broken file.
        if (allErased(at, length_))
          return true;
        if (left < sizeof(FileHeader))
          return fail("truncated file header at {:#x}", at);
        return fail("data in free space after {:#x}", at);
      }
      if (!parseFile(at))
        return false;
    }
    return true;
  }

  bool parseFile(size_t at) {
    const auto h = load<FileHeader>(at);
    // With erase polarity 1 the state bits are stored inverted, so they are flipped here before
    // testing.
    const uint8_t state = vol_.erasePolarity_ ? static_cast<uint8_t>(~h.state) : h.state;
    const uint8_t complete = kFileHeaderConstruction | kFileHeaderValid;
    if ((state & complete) != complete || (state & kFileHeaderInvalid))
      return fail("file at {:#x}: header not valid (state {:#04x})", at, h.state);

    const bool large = h.attributes & kFileAttribLargeFile;
    const size_t headerSize = large ? sizeof(FileHeader2) : sizeof(FileHeader);
    if (large && !ffs3_)
      return fail("file at {:#x}: large file in a volume without large-file support", at);
    if (headerSize > length_ - at)
      return fail("truncated file header at {:#x}", at);

    // The buffer is sized for the larger header. The file checksum and state bytes are zeroed
    // because the header checksum is taken with them at zero, while the header checksum byte
    // itself stays in so the sum must come to zero.
    uint8_t header[sizeof(FileHeader2)];
    std::memcpy(header, image_.data() + at, headerSize);
    header[offsetof(FileHeader, fileChecksum)] = 0;
    header[offsetof(FileHeader, state)] = 0;
    if (sum8({header, headerSize}) != 0)
      return fail("file at {:#x}: header checksum mismatch", at);

    const uint64_t size = large ? load<FileHeader2>(at).extendedSize : read24(h.size);
    if (size < headerSize)
      return fail("file at {:#x}: size {:#x} is smaller than its header", at, size);
    // Compared against length_ - at rather than at + size, so a huge extendedSize cannot overflow.
    if (size > length_ - at)
      return fail("file at {:#x}: size {:#x} runs past the end of the volume", at, size);
    // Set before any return below, including the one for deleted files, because parseFiles uses it
    // to find the next file.
    lastFileSize_ = static_cast<size_t>(size);
    const auto data = image_.subspan(at + headerSize, lastFileSize_ - headerSize);

    if (h.attributes & kFileAttribChecksum) {
      // With checksumming on, the data bytes plus the checksum byte must sum to 0 modulo 256.
      if (static_cast<uint8_t>(sum8(data) + h.fileChecksum) != 0)
        return fail("file at {:#x}: data checksum mismatch", at);
    } else if (h.fileChecksum != kFileFixedChecksum) {
      return fail("file at {:#x}: file checksum byte {:#04x}, expected 0xaa", at, h.fileChecksum);
    }

    if (state & kFileDeleted)
      return true; // superseded: its size only tells where the next file starts
    if (!(state & kFileDataValid))
      return fail("file at {:#x}: data not valid (state {:#04x})", at, h.state);
    // Pad files are skipped before the name check, so they are neither recorded nor checked for
    // duplicate names.
    if (h.type == kFileTypePad)
      return true;

    FileInfo file;
    file.name = Guid::fromBytes(h.name);
    // A lookup by name finds one file; a second live file of that name would be unreachable,
    // or reached instead of the first by a reader that walks the volume differently.
    if (auto [first, added] = fileOffsets_.emplace(file.name, at); !added)
      return fail("file at {:#x}: name {} is already used by the file at {:#x}", at,
                  file.name.str(), first->second);
    file.type = h.type;
    file.attributes = h.attributes;
    file.offset = at;
    file.headerSize = headerSize;
    file.size = lastFileSize_;
    // Sections are appended to sections_ in order, so this file's sections are the entries from
    // here up to the size after parseSections.
    file.firstSection = vol_.sections_.size();
    if (fileHoldsSections(h.type) && !parseSections(file))
      return false;
    file.sectionCount = vol_.sections_.size() - file.firstSection;
    vol_.files_.push_back(file);
    return true;
  }

  // Walks the sections from just after the file header to the file's end. A 24-bit size of
  // kMax24BitSize means the real size is in SectionHeader2. The next section aligns relative to
  // the file start; e.g. for a file at 0x48, a 0x0D-byte section at 0x60 leads to 0x48 +
  // alignUp(0x25, 4) = 0x70.
  bool parseSections(const FileInfo &file) {
    const size_t end = file.offset + file.size;
    size_t at = file.offset + file.headerSize;
    while (at < end) {
      const size_t left = end - at;
      if (left < sizeof(SectionHeader))
        return fail("file {}: truncated section header at {:#x}", file.name.str(), at);
      const auto h = load<SectionHeader>(at);
      size_t headerSize = sizeof(SectionHeader);
      size_t size = read24(h.size);
      if (size == kMax24BitSize) {
        if (left < sizeof(SectionHeader2))
          return fail("file {}: truncated section header at {:#x}", file.name.str(), at);
        headerSize = sizeof(SectionHeader2);
        size = load<SectionHeader2>(at).extendedSize;
      }
      if (size < headerSize)
        return fail("file {}: section at {:#x} has size {:#x}, smaller than its header",
                    file.name.str(), at, size);
      if (size > left)
        return fail("file {}: section at {:#x} with size {:#x} runs past the end of the file",
                    file.name.str(), at, size);
      vol_.sections_.push_back(SectionInfo{h.type, at, headerSize, size});
      at = file.offset + alignUp(at + size - file.offset, kSectionAlignment);
    }
    return true;
  }

  // Borrowed view; it must outlive the parser, which parse() guarantees by using the parser only
  // within one expression.
  std::span<const uint8_t> image_;
  FirmwareVolume vol_;
  std::string error_;
  size_t length_ = 0;
  size_t filesStart_ = 0;
  size_t lastFileSize_ = 0;
  std::map<Guid, size_t> fileOffsets_; // live files by name
  bool ffs3_ = false;
  uint8_t erased_ = 0xFF;
};

ParseResult FirmwareVolume::parse(std::span<const uint8_t> image) {
  return VolumeParser(image).run();
}

// Linear search that returns the first match; parse refuses duplicate live names, so at most one
// matches.
const FileInfo *FirmwareVolume::findFile(const Guid &name) const {
  auto it =
      std::find_if(files_.begin(), files_.end(), [&](const FileInfo &f) { return f.name == name; });
  return it == files_.end() ? nullptr : &*it;
}

std::span<const SectionInfo> FirmwareVolume::sections(const FileInfo &file) const {
  return std::span(sections_).subspan(file.firstSection, file.sectionCount);
}

std::span<const uint8_t> FirmwareVolume::fileData(const FileInfo &file) const {
  return std::span(bytes_).subspan(file.offset + file.headerSize, file.size - file.headerSize);
}

std::span<const uint8_t> FirmwareVolume::sectionData(const SectionInfo &section) const {
  return std::span(bytes_).subspan(section.offset + section.headerSize,
                                   section.size - section.headerSize);
}

// instance counts down only on sections of the wanted type; e.g. with sections T, X, T, instance 1
// returns the third section.
std::optional<std::span<const uint8_t>>
FirmwareVolume::readSection(const Guid &file, uint8_t sectionType, size_t instance) const {
  const FileInfo *f = findFile(file);
  if (!f)
    return std::nullopt;
  for (const SectionInfo &s : sections(*f)) {
    if (s.type != sectionType)
      continue;
    if (instance == 0)
      return sectionData(s);
    --instance;
  }
  return std::nullopt;
}

} // namespace sim::fv
