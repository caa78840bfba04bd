// Damaged volumes are refused with a message that says what is wrong, and no corruption makes the
// reader look outside the image.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstring>
#include <functional>

#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_checksum.h"
#include "sim/fv/fv_layout.h"

namespace {

using namespace sim::fv;
using sim::Guid;
using ::testing::HasSubstr;

// kTables names file 0 and kDriver names file 1 of the reference image; DeletedFileIsSkipped
// relies on kDriver being the only name left listed once file 0 is marked deleted.
const Guid kTables = *Guid::parse("45761333-5E41-41FF-B299-4985AF604DFD");
const Guid kDriver = *Guid::parse("0B0F6E94-2D39-4C4E-9A59-3C5E4D2F1A77");

// File 0 (FREEFORM) at 0x48 with its first section at 0x60 (size 0xe, the next one at 0x70);
// file 1, a driver whose data is checksummed, after it.
constexpr size_t kFile0 = 0x48;
// The damage lambdas write straight to kFile0 and kSection0, so the parameterized test checks both
// offsets against a clean parse first; if the builder's layout moves, the test fails there instead
// of damaging the wrong bytes.
constexpr size_t kSection0 = 0x60;

// Every call builds the same image, so each case edits its own copy. File 1 sets checksumData so
// that FileDataChecksum has a data checksum to break.
std::vector<uint8_t> referenceImage() {
  return FvBuilder()
      .addFile(kTables, kFileTypeFreeform,
               {{kSectionRaw, {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}},
                {kSectionRaw, {'a', 'b', 'c', 'd', 'e', 'f'}}})
      .addFile(kDriver, kFileTypeDriver, {{kSectionPe32, {'M', 'Z'}}}, {.checksumData = true})
      .build();
}

using Image = std::vector<uint8_t>;

// Copies the bytes of v in host order to offset at, with no bounds check, so callers must keep at
// + sizeof(T) inside the image.
template <class T> void put(Image &img, size_t at, T v) {
  std::memcpy(img.data() + at, &v, sizeof v);
}

// After a deliberate header edit this recomputes the volume header checksum, so parse gets past
// "header checksum mismatch" and reaches the check the case targets. The header length is read
// before the checksum field is zeroed, and the field is zeroed before summing because it lies
// inside the summed range.
void fixVolumeChecksum(Image &img) {
  uint16_t length;
  std::memcpy(&length, img.data() + offsetof(VolumeHeader, headerLength), 2);
  put<uint16_t>(img, offsetof(VolumeHeader, checksum), 0);
  // Clearing bit 0 and clamping to the image size keeps the 16-bit sum inside the buffer even when
  // the header length has been damaged, e.g. 0x47 sums 0x46 bytes, and 0x2000 in a 0x1000-byte
  // image sums 0x1000.
  length = std::min<size_t>(length & ~1u, img.size());
  // Stores the two's complement so that all header words add to zero; a sum of 0x1234 stores
  // 0xedcc, and a sum of 0 gives 0x10000, which truncates to 0.
  put<uint16_t>(img, offsetof(VolumeHeader, checksum),
                static_cast<uint16_t>(0x10000 - sum16({img.data(), length})));
}

// The header checksum is computed with headerChecksum, fileChecksum and state all zero, so the
// latter two are saved, the three are cleared and written back for summing, and then the saved
// bytes and the new sum are stored together. Cases that change a file's size or attributes call
// this so that the size or attribute check fails, not the header checksum.
void fixFileChecksum(Image &img, size_t file) {
  FileHeader h;
  std::memcpy(&h, img.data() + file, sizeof h);
  const uint8_t fileSum = h.fileChecksum, state = h.state;
  h.headerChecksum = h.fileChecksum = h.state = 0;
  std::memcpy(img.data() + file, &h, sizeof h);
  // 0x100 - sum makes the header bytes total zero mod 256, e.g. a sum of 0x37 stores 0xc9.
  h.headerChecksum = static_cast<uint8_t>(0x100 - sum8({img.data() + file, sizeof h}));
  h.fileChecksum = fileSum;
  h.state = state;
  std::memcpy(img.data() + file, &h, sizeof h);
}

// Writes the low 24 bits little-endian, so 0x2000 becomes 00 20 00; any bits above 24 are dropped.
void setSize24(Image &img, size_t at, uint32_t size) {
  img[at] = static_cast<uint8_t>(size);
  img[at + 1] = static_cast<uint8_t>(size >> 8);
  img[at + 2] = static_cast<uint8_t>(size >> 16);
}

// damage also receives the clean parse so that a case can find file 1 or the start of free space
// without hard-coding offsets; message only has to occur as a substring of the parse error.
struct DamageCase {
  const char *name;
  std::function<void(Image &, const FirmwareVolume &)> damage;
  std::string message;
};

// Lets gtest print a failing case by its name rather than by the raw bytes of its std::function.
void PrintTo(const DamageCase &c, std::ostream *os) {
  *os << c.name;
}

class DamagedVolume : public ::testing::TestWithParam<DamageCase> {};

// The clean image must parse and match the fixed offsets before the damage is applied. The damaged
// image must then be refused, with the case's message in the error.
TEST_P(DamagedVolume, IsRefusedWithItsReason) {
  Image img = referenceImage();
  const auto good = FirmwareVolume::parse(img);
  ASSERT_TRUE(good) << good.error;
  ASSERT_EQ(good.volume->files()[0].offset, kFile0);
  ASSERT_EQ(good.volume->sections(good.volume->files()[0])[0].offset, kSection0);
  GetParam().damage(img, *good.volume);
  const auto parsed = FirmwareVolume::parse(img);
  EXPECT_FALSE(parsed);
  EXPECT_THAT(parsed.error, HasSubstr(GetParam().message));
}

// The image offset of file 0's 24-bit size field, the target of setSize24 in the file-size cases.
constexpr size_t kFileSize = kFile0 + offsetof(FileHeader, size);
size_t file1(const FirmwareVolume &v) {
  return v.files()[1].offset;
}
size_t usedEnd(const FirmwareVolume &v) {
  // The end of file 1 rounded up to 8, where free space begins; an end at 0x9b gives 0xa0.
  return alignUp(v.files()[1].offset + v.files()[1].size, 8);
}

// Volume-header edits are followed by fixVolumeChecksum and file-header edits by fixFileChecksum,
// so only the intended check fails. HeaderLengthOdd and HeaderLengthPastImage leave a stale
// checksum and still expect the length message, so parse must validate the header length first.
// The state and fileChecksum cases need no recomputation, because both bytes are zeroed out of the
// header checksum.
const DamageCase kDamageCases[] = {
    {"TooSmall", [](Image &i, auto &) { i.resize(40); }, "too small for a volume header"},
    {"Signature", [](Image &i, auto &) { i[40] = 'X'; }, "bad signature"},
    {"HeaderChecksum", [](Image &i, auto &) { i[44] ^= 1; }, "header checksum mismatch"},
    {"Revision",
     [](Image &i, auto &) {
       // Changes a single header byte to 1 and recomputes the checksum, so that only the revision
       // check can refuse it.
       i[55] = 1;
       fixVolumeChecksum(i);
     },
     "unsupported volume revision 1"},
    {"HeaderLengthOdd", [](Image &i, auto &) { put<uint16_t>(i, 48, 0x47); },
     "bad header length 0x47"},
    {"HeaderLengthPastImage", [](Image &i, auto &) { put<uint16_t>(i, 48, 0x2000); },
     "header length 0x2000 runs past the end of the 0x1000-byte image"},
    {"TruncatedImage", [](Image &i, auto &) { i.resize(0x800); },
     "volume length 0x1000 runs past the end of the 0x800-byte image"},
    {"LengthBelowHeader",
     [](Image &i, auto &) {
       // Writes a 64-bit volume length of 0x40, below the header size, so the length check fires
       // before any file is read.
       put<uint64_t>(i, 32, 0x40);
       fixVolumeChecksum(i);
     },
     "volume length 0x40 is smaller than the header"},
    {"BlockMapShort",
     [](Image &i, auto &) {
       // Shrinks the block map so it covers only half of the 0x1000-byte volume.
       put<uint32_t>(i, 60, 0x800);
       fixVolumeChecksum(i);
     },
     "block map covers 0x800 bytes, volume length is 0x1000"},
    {"BlockMapLong",
     [](Image &i, auto &) {
       // A block count of 2 makes the map cover twice the volume length.
       put<uint32_t>(i, 56, 2);
       fixVolumeChecksum(i);
     },
     "block map covers more than the volume length 0x1000"},
    {"BlockMapEmptyEntry",
     [](Image &i, auto &) {
       // A zero count turns the first block map entry into an empty one rather than a terminator.
       put<uint32_t>(i, 56, 0);
       fixVolumeChecksum(i);
     },
     "block map entry at 0x38 is empty"},
    {"BlockMapUnterminated",
     [](Image &i, auto &) {
       // A header length of 0x40 leaves no terminator inside the header; fixVolumeChecksum then
       // sums only those 0x40 bytes.
       put<uint16_t>(i, 48, 0x40);
       fixVolumeChecksum(i);
     },
     "block map has no terminator within the header"},
    {"FileSystem",
     [](Image &i, auto &) {
       // Inverting every bit of one header byte makes the file-system identifier unrecognised,
       // while the recomputed checksum keeps the header itself valid.
       i[16] ^= 0xFF;
       fixVolumeChecksum(i);
     },
     "unknown file system"},
    {"ExtHeaderOutside",
     [](Image &i, auto &) {
       // An extended header offset of 0x2000 lies beyond the 0x1000-byte volume.
       put<uint16_t>(i, 52, 0x2000);
       fixVolumeChecksum(i);
     },
     "extended header offset 0x2000 is outside the volume"},
    {"FileHeaderChecksum",
     [](Image &i, auto &) { i[kFile0 + offsetof(FileHeader, type)] = kFileTypeDriver; },
     "file at 0x48: header checksum mismatch"},
    {"FileSizePastEnd",
     [](Image &i, auto &) {
       // A file size of 0x2000 runs past the end of the volume; the header checksum is recomputed
       // so that the size check is what fails.
       setSize24(i, kFileSize, 0x2000);
       fixFileChecksum(i, kFile0);
     },
     "file at 0x48: size 0x2000 runs past the end of the volume"},
    {"FileSizeBelowHeader",
     [](Image &i, auto &) {
       // A file size of 8 is smaller than the file's own header.
       setSize24(i, kFileSize, 8);
       fixFileChecksum(i, kFile0);
     },
     "file at 0x48: size 0x8 is smaller than its header"},
    {"FixedFileChecksum",
     [](Image &i, auto &) { i[kFile0 + offsetof(FileHeader, fileChecksum)] = 0; },
     "file at 0x48: file checksum byte 0x00, expected 0xaa"},
    {"FileDataChecksum", [](Image &i, auto &v) { i[file1(v) + sizeof(FileHeader) + 4] ^= 0x20; },
     "data checksum mismatch"},
    {"FileHeaderIncomplete",
     [](Image &i, auto &) { i[kFile0 + offsetof(FileHeader, state)] = 0xFE; },
     "file at 0x48: header not valid (state 0xfe)"},
    {"FileHeaderMarkedInvalid",
     [](Image &i, auto &) { i[kFile0 + offsetof(FileHeader, state)] = 0xD8; },
     "file at 0x48: header not valid (state 0xd8)"},
    {"FileDataNotValid", [](Image &i, auto &) { i[kFile0 + offsetof(FileHeader, state)] = 0xFC; },
     "file at 0x48: data not valid (state 0xfc)"},
    {"LargeFileInFfs2Volume",
     [](Image &i, auto &) {
       // Sets the large-file attribute bit, which this volume does not allow, and recomputes the
       // header checksum.
       i[kFile0 + offsetof(FileHeader, attributes)] |= kFileAttribLargeFile;
       fixFileChecksum(i, kFile0);
     },
     "file at 0x48: large file in a volume without large-file support"},
    {"SectionPastFile", [](Image &i, auto &) { setSize24(i, kSection0, 0x500); },
     "section at 0x60 with size 0x500 runs past the end of the file"},
    {"SectionBelowHeader", [](Image &i, auto &) { setSize24(i, kSection0, 2); },
     "section at 0x60 has size 0x2, smaller than its header"},
    {"SectionHeaderTruncated",
     [](Image &i, auto &) {
       // 0x70 - 0x48 + 2 = 0x2a, so file 0 now ends 2 bytes into its second section's header at
       // 0x70, which is too short for a section header.
       setSize24(i, kFileSize, 0x70 - kFile0 + 2);
       fixFileChecksum(i, kFile0);
     },
     "truncated section header at 0x70"},
    {"ExtendedSectionHeaderTruncated",
     [](Image &i, auto &) {
       // kMax24BitSize in a section's size field makes the reader expect the longer extended
       // header; a file of its header plus 6 bytes leaves too little of that header at 0x60.
       setSize24(i, kSection0, kMax24BitSize);
       setSize24(i, kFileSize, sizeof(FileHeader) + 6);
       fixFileChecksum(i, kFile0);
     },
     "truncated section header at 0x60"},
    {"DataInFreeSpace", [](Image &i, auto &) { i.back() = 0x00; }, "data in free space after"},
    {"DataRightAfterLastFile", [](Image &i, auto &v) { i[usedEnd(v) + 30] = 0x7E; },
     "data in free space after"},
};

// Tests are named from DamageCase::name, e.g. Fv/DamagedVolume.TooSmall, so each name must be
// unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Fv, DamagedVolume, ::testing::ValuesIn(kDamageCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A deleted file is skipped: its size still leads to the next file, but it is not listed.
TEST(FirmwareVolumeState, DeletedFileIsSkipped) {
  Image img = referenceImage();
  img[kFile0 + offsetof(FileHeader, state)] = 0xE8; // deleted, still data-valid
  const auto parsed = FirmwareVolume::parse(img);
  ASSERT_TRUE(parsed) << parsed.error;
  ASSERT_EQ(parsed.volume->files().size(), 1u);
  EXPECT_EQ(parsed.volume->files()[0].name, kDriver);
  // The deleted file's bytes are still in the image, yet its GUID finds no section.
  EXPECT_FALSE(parsed.volume->readSection(kTables, kSectionRaw, 0));
}

TEST(FirmwareVolumeBounds, EveryTruncationIsRefused) {
  const Image img = referenceImage();
  // Covers every proper prefix from 0 to size - 1 bytes; the full image is left out because it
  // parses.
  for (size_t length = 0; length < img.size(); ++length) {
    // first(length) is a view over the same bytes, so no truncation copies the image.
    const auto parsed = FirmwareVolume::parse(std::span(img).first(length));
    ASSERT_FALSE(parsed) << "accepted " << length << " bytes";
    ASSERT_FALSE(parsed.error.empty());
  }
}

// Flip bytes across the headers and contents. Whatever the reader accepts must describe files and
// sections inside the volume; whatever it refuses must come with a reason. Run under the sanitizer
// build this also shows that no corruption leads to a read outside the image.
TEST(FirmwareVolumeBounds, SingleByteCorruptionIsRefusedOrConsistent) {
  const Image reference = referenceImage();
  const auto good = FirmwareVolume::parse(reference);
  ASSERT_TRUE(good);
  // The scan covers the used region plus 8 bytes of free space, so damage just after the last file
  // is tried too.
  const size_t used = usedEnd(*good.volume) + 8;
  for (size_t at = 0; at < used; ++at) {
    // Each byte is tried with its lowest bit flipped, its highest bit flipped and all bits
    // inverted.
    for (uint8_t pattern : {0x01, 0x80, 0xFF}) {
      Image img = reference;
      img[at] ^= pattern;
      const auto parsed = FirmwareVolume::parse(img);
      if (!parsed) {
        ASSERT_FALSE(parsed.error.empty());
        continue;
      }
      const FirmwareVolume &v = *parsed.volume;
      for (const FileInfo &f : v.files()) {
        // An accepted volume must keep each file within its length, and each section inside its
        // file after the header.
        ASSERT_LE(f.offset + f.size, v.length()) << "byte " << at;
        for (const SectionInfo &s : v.sections(f)) {
          ASSERT_GE(s.offset, f.offset + f.headerSize);
          ASSERT_LE(s.offset + s.size, f.offset + f.size) << "byte " << at;
        }
        // Up to four RAW instances are read for every accepted corruption; the results are
        // discarded because only the reads themselves matter.
        for (size_t n = 0; n < 4; ++n)
          (void)v.readSection(f.name, kSectionRaw, n);
      }
    }
  }
}

} // namespace
