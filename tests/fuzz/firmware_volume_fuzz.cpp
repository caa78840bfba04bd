// Firmware volume images: any bytes through FirmwareVolume::parse. A damaged image must be refused
// with a message; an accepted one must describe only bytes inside the volume, answer readSection
// as its own file and section lists say, parse again from its own bytes to the same volume, and
// (when the builder can express it) build again into a volume with the same files and sections.
//
// Input: one mode byte, then the image. Mode bit 0: the volume header checksum is made to match;
// bit 1: every file header checksum (and the data checksum of files that carry one) is made to
// match, so that the fuzzer gets past the checksums to the file and section walk.
#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_checksum.h"
#include "sim/fv/fv_layout.h"
#include "tests/fuzz/fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

using namespace sim::fv;

template <typename T> T loadAt(const std::vector<uint8_t> &b, size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

void fixVolumeHeaderChecksum(std::vector<uint8_t> &image) {
  if (image.size() < sizeof(VolumeHeader))
    return;
  const auto h = loadAt<VolumeHeader>(image, 0);
  if (h.headerLength % 2 != 0 || h.headerLength > image.size() || h.headerLength < sizeof h)
    return;
  const size_t at = offsetof(VolumeHeader, checksum);
  image[at] = image[at + 1] = 0;
  const uint16_t sum = static_cast<uint16_t>(0x10000 - sum16({image.data(), h.headerLength}));
  image[at] = static_cast<uint8_t>(sum);
  image[at + 1] = static_cast<uint8_t>(sum >> 8);
}

// Walks the files as the reader would and sets their checksums; stops where the walk cannot go on.
void fixFileChecksums(std::vector<uint8_t> &image) {
  if (image.size() < sizeof(VolumeHeader))
    return;
  const auto h = loadAt<VolumeHeader>(image, 0);
  const size_t length = std::min<uint64_t>(h.fvLength, image.size());
  size_t at = alignUp(h.headerLength, kFileAlignment);
  if (h.extHeaderOffset != 0 && h.extHeaderOffset + sizeof(VolumeExtHeader) <= length)
    at =
        alignUp(h.extHeaderOffset + loadAt<VolumeExtHeader>(image, h.extHeaderOffset).extHeaderSize,
                kFileAlignment);
  while (at < length && length - at >= sizeof(FileHeader)) {
    const auto f = loadAt<FileHeader>(image, at);
    const bool large = f.attributes & kFileAttribLargeFile;
    const size_t headerSize = large ? sizeof(FileHeader2) : sizeof(FileHeader);
    if (length - at < headerSize)
      return;
    const uint64_t size = large ? loadAt<FileHeader2>(image, at).extendedSize : read24(f.size);
    if (size < headerSize || size > length - at)
      return;
    uint8_t header[sizeof(FileHeader2)];
    std::memcpy(header, image.data() + at, headerSize);
    header[offsetof(FileHeader, headerChecksum)] = 0;
    header[offsetof(FileHeader, fileChecksum)] = 0;
    header[offsetof(FileHeader, state)] = 0;
    image[at + offsetof(FileHeader, headerChecksum)] =
        static_cast<uint8_t>(0x100 - sum8({header, headerSize}));
    if (f.attributes & kFileAttribChecksum)
      image[at + offsetof(FileHeader, fileChecksum)] = static_cast<uint8_t>(
          0x100 - sum8({image.data() + at + headerSize, static_cast<size_t>(size) - headerSize}));
    at = alignUp(at + static_cast<size_t>(size), kFileAlignment);
  }
}

void checkBounds(const FirmwareVolume &v) {
  const size_t length = v.length();
  size_t previousEnd = 0;
  for (const FileInfo &f : v.files()) {
    fuzz::require(f.type != kFileTypePad, "pad files are left out of the file list");
    fuzz::require(f.headerSize == sizeof(FileHeader) || f.headerSize == sizeof(FileHeader2),
                  "a file header is 24 or 32 bytes");
    fuzz::require(f.offset >= previousEnd && f.offset % kFileAlignment == 0,
                  "files lie in order on 8-byte boundaries");
    fuzz::require(f.size >= f.headerSize && f.offset + f.size <= length,
                  "a file lies inside the volume");
    previousEnd = f.offset + f.size;
    fuzz::require(fileHoldsSections(f.type) || f.sectionCount == 0,
                  "a file of opaque bytes has no sections");
    fuzz::require(v.fileData(f).size() == f.size - f.headerSize, "file data excludes the header");
    size_t sectionEnd = f.offset + f.headerSize;
    for (const SectionInfo &s : v.sections(f)) {
      fuzz::require(s.headerSize == sizeof(SectionHeader) || s.headerSize == sizeof(SectionHeader2),
                    "a section header is 4 or 8 bytes");
      fuzz::require(s.offset >= sectionEnd && s.size >= s.headerSize &&
                        s.offset + s.size <= f.offset + f.size,
                    "sections lie in order inside their file");
      sectionEnd = s.offset + s.size;
      fuzz::require(v.sectionData(s).size() == s.size - s.headerSize,
                    "section data excludes the header");
    }
  }
}

void checkLookups(const FirmwareVolume &v) {
  std::set<sim::Guid> seen;
  for (const FileInfo &f : v.files()) {
    if (!seen.insert(f.name).second)
      continue; // lookups find the first file of a name
    fuzz::require(v.findFile(f.name) == &f, "findFile finds the first file of that name");
    std::map<uint8_t, size_t> instances;
    for (const SectionInfo &s : v.sections(f)) {
      const auto found = v.readSection(f.name, s.type, instances[s.type]++);
      const auto expected = v.sectionData(s);
      fuzz::require(found && found->data() == expected.data() && found->size() == expected.size(),
                    "readSection returns the n-th section of its type");
    }
    for (const auto &[type, count] : instances)
      fuzz::require(!v.readSection(f.name, type, count),
                    "readSection past the last instance fails");
  }
}

struct FileView {
  sim::Guid name;
  uint8_t type;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sections;
  std::vector<uint8_t> data; // for files of opaque bytes
  bool operator==(const FileView &) const = default;
};

std::vector<FileView> viewOf(const FirmwareVolume &v) {
  std::vector<FileView> out;
  for (const FileInfo &f : v.files()) {
    FileView view{f.name, f.type, {}, {}};
    if (fileHoldsSections(f.type)) {
      for (const SectionInfo &s : v.sections(f)) {
        const auto d = v.sectionData(s);
        view.sections.emplace_back(s.type, std::vector<uint8_t>(d.begin(), d.end()));
      }
    } else {
      const auto d = v.fileData(f);
      view.data.assign(d.begin(), d.end());
      view.type = kFileTypeRaw; // the builder writes opaque files as RAW
    }
    out.push_back(std::move(view));
  }
  return out;
}

// Rebuilds the volume's files with the builder; false when the builder cannot express them
// (encapsulation sections, a name used twice).
bool rebuild(const FirmwareVolume &v, std::vector<uint8_t> &image) {
  FvBuilder builder(0x200);
  for (const FileView &f : viewOf(v)) {
    try {
      if (f.type == kFileTypeRaw) {
        builder.addRawFile(f.name, f.data);
      } else {
        std::vector<SectionInput> sections;
        for (const auto &[type, data] : f.sections)
          sections.push_back({type, data});
        builder.addFile(f.name, f.type, sections);
      }
    } catch (const std::invalid_argument &) {
      return false;
    }
  }
  image = builder.build();
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> image(data + 1, data + size);
  if (mode & 1)
    fixVolumeHeaderChecksum(image);
  if (mode & 2)
    fixFileChecksums(image);

  auto parsed = FirmwareVolume::parse(image);
  fuzz::require(parsed.volume.has_value() == parsed.error.empty(),
                "a volume comes with no message, a refusal with one");
  if (!parsed)
    return 0;
  const FirmwareVolume &v = *parsed.volume;
  fuzz::require(v.length() <= image.size() &&
                    std::equal(v.bytes().begin(), v.bytes().end(), image.begin()),
                "the volume keeps the leading bytes of the image");
  checkBounds(v);
  checkLookups(v);

  auto again = FirmwareVolume::parse(v.bytes());
  fuzz::require(again.volume.has_value(),
                "a volume parses again from its own bytes: " + again.error);
  fuzz::require(viewOf(*again.volume) == viewOf(v), "a volume parses again to the same files");

  std::vector<uint8_t> built;
  if (rebuild(v, built)) {
    auto rebuilt = FirmwareVolume::parse(built);
    fuzz::require(rebuilt.volume.has_value(), "a rebuilt volume parses: " + rebuilt.error);
    fuzz::require(viewOf(*rebuilt.volume) == viewOf(v), "a rebuilt volume has the same files");
  }
  return 0;
}
