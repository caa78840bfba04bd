// Round trips through FvBuilder and FirmwareVolume, and the section lookup by type and instance.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "sim/fv/firmware_volume.h"
#include "sim/fv/fv_builder.h"
#include "sim/fv/fv_checksum.h"
#include "sim/fv/fv_layout.h"

namespace {

using namespace sim::fv;
using sim::Guid;
using namespace std::literals;

// kAbsent is never added to any volume built here; it serves as the name a lookup must fail on and
// as the volume name written into an extended header.
const Guid kTables = *Guid::parse("45761333-5E41-41FF-B299-4985AF604DFD");
const Guid kBlob = *Guid::parse("8C200A31-649A-4E12-8D44-DC0F7AC39B7D");
const Guid kDriver = *Guid::parse("0B0F6E94-2D39-4C4E-9A59-3C5E4D2F1A77");
const Guid kAbsent = *Guid::parse("11111111-2222-3333-4444-555555555555");

// The string_view keeps embedded NUL bytes when given an ""sv literal, so "T\0a\0b\0\0\0"sv yields
// all eight bytes; a plain char literal would be cut at its first NUL.
std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

std::vector<uint8_t> asVector(std::span<const uint8_t> s) {
  return {s.begin(), s.end()};
}

// Throwing lets a failure inside SetUp or a test body report the parser's own error text instead
// of dereferencing an empty result.
FirmwareVolume parseOrFail(const std::vector<uint8_t> &image) {
  auto parsed = FirmwareVolume::parse(image);
  if (!parsed)
    throw std::runtime_error("parse refused a built volume: " + parsed.error);
  return std::move(*parsed.volume);
}

// Three RAW sections with sections of other types between them, section sizes that are not
// multiples of 4, a RAW file and a checksummed driver file.
class BuiltVolume : public ::testing::Test {
protected:
  // Section payload sizes are 5, 1, 7 and 1 bytes, so the parser must skip the padding after each
  // one to reach the next header.
  void SetUp() override {
    FvBuilder b;
    b.addFile(kTables, kFileTypeFreeform,
              {{kSectionUserInterface, bytes("T\0a\0b\0\0\0"sv)},
               {kSectionRaw, bytes("first")},
               {kSectionPe32, bytes("x")},
               {kSectionRaw, bytes("second!")},
               {kSectionUserInterface, bytes("U\0\0\0"sv)},
               {kSectionRaw, bytes("3")}});
    // The raw file's bytes are not laid out as sections, so they must come back only through
    // fileData, never through section lookup.
    b.addRawFile(kBlob, bytes("opaque bytes, not sections"));
    b.addFile(kDriver, kFileTypeDriver, {{kSectionPe32, bytes("MZ......")}},
              {.checksumData = true});
    image = b.build();
    // volume is an optional so that one test can destroy it while a copy lives on.
    volume.emplace(parseOrFail(image));
  }

  std::vector<uint8_t> image;
  std::optional<FirmwareVolume> volume;
};

TEST_F(BuiltVolume, ListsFilesInOrderWithTheirTypes) {
  auto files = volume->files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].name, kTables);
  EXPECT_EQ(files[0].type, kFileTypeFreeform);
  EXPECT_EQ(files[1].name, kBlob);
  EXPECT_EQ(files[1].type, kFileTypeRaw);
  EXPECT_EQ(files[2].name, kDriver);
  // Only the driver file was added with checksumData, so only its attributes are checked for the
  // checksum flag.
  EXPECT_EQ(files[2].attributes & kFileAttribChecksum, kFileAttribChecksum);
  EXPECT_EQ(volume->fileSystem(), kFfs2Guid);
  EXPECT_EQ(volume->erasePolarity(), 1);
}

TEST_F(BuiltVolume, KeepsSectionsAndRawFileBytes) {
  // Index 3 is the second RAW section, holding "second!".
  auto sections = volume->sections(volume->files()[0]);
  ASSERT_EQ(sections.size(), 6u);
  const uint8_t types[] = {kSectionUserInterface, kSectionRaw,           kSectionPe32,
                           kSectionRaw,           kSectionUserInterface, kSectionRaw};
  for (size_t i = 0; i < sections.size(); ++i)
    EXPECT_EQ(sections[i].type, types[i]) << i;
  EXPECT_EQ(asVector(volume->sectionData(sections[3])), bytes("second!"));
  // A RAW file has no sections, so sections() returns an empty list for it.
  EXPECT_TRUE(volume->sections(volume->files()[1]).empty());
  EXPECT_EQ(asVector(volume->fileData(volume->files()[1])), bytes("opaque bytes, not sections"));
}

// Files start on 8-byte boundaries of the image, and sections on 4-byte boundaries counted from
// the start of their file; every byte between files and after the last one must be the erased
// value 0xFF.
TEST_F(BuiltVolume, AlignsFilesAndSectionsAndPadsWithErasedBytes) {
  const FileInfo *previous = nullptr;
  for (const FileInfo &f : volume->files()) {
    EXPECT_EQ(f.offset % 8, 0u);
    for (const SectionInfo &s : volume->sections(f))
      EXPECT_EQ((s.offset - f.offset) % 4, 0u);
    if (previous) {
      // The gap starts where the previous file ends, at its offset plus its size, and stops at the
      // next file's offset.
      for (size_t at = previous->offset + previous->size; at < f.offset; ++at)
        EXPECT_EQ(image[at], 0xFF) << "gap byte at " << at;
    }
    previous = &f;
  }
  const FileInfo &last = volume->files().back();
  for (size_t at = last.offset + last.size; at < image.size(); ++at)
    ASSERT_EQ(image[at], 0xFF) << "free space at " << at;
  // With the default builder, the whole image is a multiple of 0x1000 bytes, free space included.
  EXPECT_EQ(image.size() % 0x1000, 0u);
}

TEST_F(BuiltVolume, StoresFileStateInvertedForErasePolarityOne) {
  // Every file, whatever its type, is expected to carry the same state byte.
  for (const FileInfo &f : volume->files())
    EXPECT_EQ(image[f.offset + offsetof(FileHeader, state)], 0xF8);
  // The first file was added without checksumData, so its data checksum byte is expected to hold
  // the fixed value 0xAA.
  EXPECT_EQ(image[volume->files()[0].offset + offsetof(FileHeader, fileChecksum)], 0xAA);
}

TEST_F(BuiltVolume, ReadSectionCountsOnlySectionsOfTheRequestedType) {
  struct Case {
    uint8_t type;
    size_t instance;
    std::optional<std::string_view> contents;
  };
  // The instance counts only sections of the requested type. RAW instance 1 is the fourth section
  // overall, because the UI section before the first RAW and the PE32 between the RAW sections are
  // skipped. SIZE_MAX has to fail without wrapping around to a real index.
  const Case cases[] = {
      {kSectionRaw, 0, "first"},
      {kSectionRaw, 1, "second!"},
      {kSectionRaw, 2, "3"},
      {kSectionRaw, 3, std::nullopt},
      {kSectionRaw, SIZE_MAX, std::nullopt},
      {kSectionUserInterface, 1, "U\0\0\0"sv},
      {kSectionUserInterface, 2, std::nullopt},
      {kSectionPe32, 0, "x"},
      {kSectionFreeformSubtypeGuid, 0, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " instance " << c.instance);
    auto found = volume->readSection(kTables, c.type, c.instance);
    // Checking presence first keeps the content comparison from dereferencing an empty result.
    ASSERT_EQ(found.has_value(), c.contents.has_value());
    if (found) {
      EXPECT_EQ(asVector(*found), bytes(*c.contents));
    }
  }
}

TEST_F(BuiltVolume, ReadSectionFindsNothingInAbsentOrRawFiles) {
  EXPECT_FALSE(volume->readSection(kAbsent, kSectionRaw, 0));
  // kBlob is a RAW file with no sections, and kDriver holds only a PE32 section, so neither yields
  // a RAW section.
  EXPECT_FALSE(volume->readSection(kBlob, kSectionRaw, 0));
  EXPECT_FALSE(volume->readSection(kDriver, kSectionRaw, 0));
  EXPECT_EQ(volume->findFile(kAbsent), nullptr);
}

TEST_F(BuiltVolume, CopiesOfTheVolumeStayUsableAfterTheOriginalIsGone) {
  // After reset the original is destroyed, so bytes read through the copy must not depend on the
  // original's storage.
  std::optional<FirmwareVolume> copy = *volume;
  volume.reset();
  auto found = copy->readSection(kTables, kSectionRaw, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(asVector(*found), bytes("second!"));
}

TEST(FvBuilder, EmptySectionIsFoundWithNoContents) {
  // A section with zero bytes of data is still a section: lookup finds it and returns an empty
  // span.
  auto v =
      parseOrFail(FvBuilder().addFile(kTables, kFileTypeFreeform, {{kSectionRaw, {}}}).build());
  auto found = v.readSection(kTables, kSectionRaw, 0);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(FvBuilder, EmptyVolumeParsesWithNoFiles) {
  // With a block length of 0x200 and no files, the volume is exactly one block long, and its block
  // map has one entry.
  auto v = parseOrFail(FvBuilder(0x200).build());
  EXPECT_TRUE(v.files().empty());
  EXPECT_EQ(v.length(), 0x200u);
  ASSERT_EQ(v.blockMap().size(), 1u);
  EXPECT_EQ(v.blockMap()[0].numBlocks, 1u);
  EXPECT_EQ(v.blockMap()[0].blockLength, 0x200u);
}

TEST(FvBuilder, VolumeGrowsByWholeBlocks) {
  // 0x300 bytes of data alone exceed one 0x200-byte block, so the length rounds up to the next
  // whole block, 0x400, which is two blocks.
  std::vector<uint8_t> big(0x300, 0x5A);
  auto v = parseOrFail(FvBuilder(0x200).addRawFile(kBlob, big).build());
  EXPECT_EQ(v.length(), 0x400u);
  EXPECT_EQ(v.blockMap()[0].numBlocks, 2u);
}

TEST(FvBuilder, RefusesWhatItCannotLayOut) {
  // Each call below breaks a layout rule and throws invalid_argument. The same builder keeps going
  // after each refusal, and a raw file named kBlob is already in it.
  FvBuilder b;
  b.addRawFile(kBlob, {1, 2, 3});
  EXPECT_THROW(b.addRawFile(kBlob, {}), std::invalid_argument);
  EXPECT_THROW(b.addFile(kBlob, kFileTypeFreeform, {}), std::invalid_argument);
  EXPECT_THROW(b.addFile(kTables, kFileTypeRaw, {}), std::invalid_argument);
  EXPECT_THROW(b.addFile(kTables, kFileTypePad, {}), std::invalid_argument);
  EXPECT_THROW(b.addFile(kTables, kFileTypeFreeform, {{kSectionGuidDefined, {}}}),
               std::invalid_argument);
  // Both 0 and 0x1001 are refused as block lengths.
  EXPECT_THROW(FvBuilder(0), std::invalid_argument);
  EXPECT_THROW(FvBuilder(0x1001), std::invalid_argument);
}

// Files of 16 MiB and more need the large file header, which only the FFS3 file system allows,
// and sections of 16 MiB and more the extended section header.
TEST(FvBuilder, LargeFileSwitchesToFfs3AndExtendedHeaders) {
  std::vector<uint8_t> huge(0x1000000, 0xC3);
  huge.front() = 1;
  huge.back() = 2;
  FvBuilder b;
  b.addFile(kTables, kFileTypeFreeform, {{kSectionRaw, bytes("small")}, {kSectionRaw, huge}});
  // A file placed after the large one checks that its offset is computed past the 16 MiB file.
  b.addRawFile(kBlob, bytes("after"));
  auto v = parseOrFail(b.build());
  EXPECT_EQ(v.fileSystem(), kFfs3Guid);
  const FileInfo &f = v.files()[0];
  EXPECT_EQ(f.headerSize, sizeof(FileHeader2));
  EXPECT_EQ(f.attributes & kFileAttribLargeFile, kFileAttribLargeFile);
  EXPECT_EQ(v.sections(f)[1].headerSize, sizeof(SectionHeader2));
  auto found = v.readSection(kTables, kSectionRaw, 1);
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::equal(found->begin(), found->end(), huge.begin(), huge.end()));
  EXPECT_EQ(asVector(v.fileData(v.files()[1])), bytes("after"));
}

// A volume with an extended header (which names the volume) has its first file after that header.
TEST(FirmwareVolume, ReadsFilesAfterAnExtendedHeader) {
  const auto plain = FvBuilder().addRawFile(kBlob, bytes("payload")).build();
  // The test expects the builder to put the first file at 0x48, directly after the volume header
  // that memcpy copies below; the extended header goes there instead.
  const size_t firstFile = 0x48;
  const size_t extAt = firstFile;
  // Files must start on an 8-byte boundary, so the moved file goes to the first such offset after
  // the extended header.
  const size_t movedFile = alignUp(extAt + sizeof(VolumeExtHeader), 8);
  std::vector<uint8_t> image(plain.size(), 0xFF);
  std::memcpy(image.data(), plain.data(), firstFile);
  VolumeExtHeader ext{};
  std::memcpy(ext.fvName, kAbsent.data(), 16);
  ext.extHeaderSize = sizeof ext;
  std::memcpy(image.data() + extAt, &ext, sizeof ext);
  // Only the file header and the 7 bytes of "payload" move. The header's own checksum covers only
  // the header, so it stays valid at the new offset.
  std::memcpy(image.data() + movedFile, plain.data() + firstFile, sizeof(FileHeader) + 7);
  VolumeHeader h;
  std::memcpy(&h, image.data(), sizeof h);
  h.extHeaderOffset = static_cast<uint16_t>(extAt);
  h.checksum = 0;
  std::memcpy(image.data(), &h, sizeof h);
  h.checksum = static_cast<uint16_t>(0x10000 - sum16({image.data(), h.headerLength}));
  std::memcpy(image.data(), &h, sizeof h);

  auto v = parseOrFail(image);
  ASSERT_TRUE(v.volumeName());
  EXPECT_EQ(*v.volumeName(), kAbsent);
  ASSERT_EQ(v.files().size(), 1u);
  EXPECT_EQ(v.files()[0].offset, movedFile);
  EXPECT_EQ(asVector(v.fileData(v.files()[0])), bytes("payload"));
}

// Bytes after the volume's own length belong to whatever follows it in the image.
TEST(FirmwareVolume, IgnoresBytesPastTheVolumeLength) {
  auto image = FvBuilder().addRawFile(kBlob, bytes("x")).build();
  const size_t length = image.size();
  // The 100 extra bytes of 0x12 follow the volume; length must still come from the header, not
  // from the size of the buffer.
  image.resize(length + 100, 0x12);
  auto v = parseOrFail(image);
  EXPECT_EQ(v.length(), length);
}

} // namespace
