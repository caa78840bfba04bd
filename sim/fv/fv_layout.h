// On-flash layout of a firmware volume: the volume header with its block map, FFS file headers and
// leaf section headers, with the constants the builder and the reader share. All records are packed
// and little-endian; they are copied in and out with memcpy, never accessed in place.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "sim/common/guid.h"

namespace sim::fv {

static_assert(std::endian::native == std::endian::little, "volume records are little-endian");

#pragma pack(push, 1)

struct VolumeHeader {
  uint8_t zeroVector[16];
  uint8_t fileSystemGuid[16];
  uint64_t fvLength;
  uint32_t signature;
  uint32_t attributes;
  uint16_t headerLength;
  uint16_t checksum;
  uint16_t extHeaderOffset;
  uint8_t reserved;
  uint8_t revision;
  // The block map follows: BlockMapEntry records up to and including a {0, 0} terminator.
};
static_assert(sizeof(VolumeHeader) == 56);
static_assert(offsetof(VolumeHeader, fvLength) == 32);
static_assert(offsetof(VolumeHeader, signature) == 40);
static_assert(offsetof(VolumeHeader, headerLength) == 48);
static_assert(offsetof(VolumeHeader, checksum) == 50);
static_assert(offsetof(VolumeHeader, extHeaderOffset) == 52);
static_assert(offsetof(VolumeHeader, revision) == 55);

struct BlockMapEntry {
  uint32_t numBlocks;
  uint32_t length;
};
static_assert(sizeof(BlockMapEntry) == 8);

struct VolumeExtHeader {
  uint8_t fvName[16];
  uint32_t extHeaderSize;
};
static_assert(sizeof(VolumeExtHeader) == 20);

struct FileHeader {
  uint8_t name[16];
  uint8_t headerChecksum;
  uint8_t fileChecksum;
  uint8_t type;
  uint8_t attributes;
  uint8_t size[3];
  uint8_t state;
};
static_assert(sizeof(FileHeader) == 24);
static_assert(offsetof(FileHeader, headerChecksum) == 16);
static_assert(offsetof(FileHeader, type) == 18);
static_assert(offsetof(FileHeader, size) == 20);
static_assert(offsetof(FileHeader, state) == 23);

// Header of a file with kLargeFile set (only in FFS3 volumes): size[3] is zero, the size is here.
struct FileHeader2 {
  FileHeader common;
  uint64_t extendedSize;
};
static_assert(sizeof(FileHeader2) == 32);

struct SectionHeader {
  uint8_t size[3];
  uint8_t type;
};
static_assert(sizeof(SectionHeader) == 4);

// Header of a section of 16 MiB or more: size[3] is 0xFFFFFF, the size is here.
struct SectionHeader2 {
  SectionHeader common;
  uint32_t extendedSize;
};
static_assert(sizeof(SectionHeader2) == 8);

#pragma pack(pop)

inline constexpr uint32_t kVolumeSignature = 0x4856465F; // "_FVH"
inline constexpr uint8_t kVolumeRevision = 2;

// 8C8CE578-8A3D-4F1C-9935-896185C32DD3: files with 24-bit sizes only.
inline constexpr Guid kFfs2Guid{
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
// 5473C07A-3DCB-4DCA-BD6F-1E9689E7349A: also allows files of 16 MiB and more.
inline constexpr Guid kFfs3Guid{
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// Volume attributes.
inline constexpr uint32_t kFvbReadDisabledCap = 0x00000001;
inline constexpr uint32_t kFvbReadEnabledCap = 0x00000002;
inline constexpr uint32_t kFvbReadStatus = 0x00000004;
inline constexpr uint32_t kFvbWriteDisabledCap = 0x00000008;
inline constexpr uint32_t kFvbWriteEnabledCap = 0x00000010;
inline constexpr uint32_t kFvbWriteStatus = 0x00000020;
inline constexpr uint32_t kFvbLockCap = 0x00000040;
inline constexpr uint32_t kFvbLockStatus = 0x00000080;
inline constexpr uint32_t kFvbStickyWrite = 0x00000200;
inline constexpr uint32_t kFvbMemoryMapped = 0x00000400;
inline constexpr uint32_t kFvbErasePolarity = 0x00000800;
inline constexpr uint32_t kFvbReadLockCap = 0x00001000;
inline constexpr uint32_t kFvbReadLockStatus = 0x00002000;
inline constexpr uint32_t kFvbWriteLockCap = 0x00004000;
inline constexpr uint32_t kFvbWriteLockStatus = 0x00008000;
inline constexpr uint32_t kFvbAlignment16 = 0x00040000;

// File types.
inline constexpr uint8_t kFileTypeRaw = 0x01;
inline constexpr uint8_t kFileTypeFreeform = 0x02;
inline constexpr uint8_t kFileTypeDriver = 0x07;
inline constexpr uint8_t kFileTypeApplication = 0x09;
inline constexpr uint8_t kFileTypeOemMin = 0xC0; // 0xC0..0xFF: OEM, debug and FFS-private types
inline constexpr uint8_t kFileTypePad = 0xF0;

// File attributes.
inline constexpr uint8_t kFileAttribLargeFile = 0x01;
inline constexpr uint8_t kFileAttribChecksum = 0x40;
// The file checksum byte of a file whose data is not checksummed.
inline constexpr uint8_t kFileFixedChecksum = 0xAA;

// File state bits, as stored in a volume with erase polarity 0 (inverted for polarity 1).
inline constexpr uint8_t kFileHeaderConstruction = 0x01;
inline constexpr uint8_t kFileHeaderValid = 0x02;
inline constexpr uint8_t kFileDataValid = 0x04;
inline constexpr uint8_t kFileMarkedForUpdate = 0x08;
inline constexpr uint8_t kFileDeleted = 0x10;
inline constexpr uint8_t kFileHeaderInvalid = 0x20;

// Section types.
inline constexpr uint8_t kSectionCompression = 0x01;
inline constexpr uint8_t kSectionGuidDefined = 0x02;
inline constexpr uint8_t kSectionDisposition = 0x03;
inline constexpr uint8_t kSectionPe32 = 0x10;
inline constexpr uint8_t kSectionUserInterface = 0x15;
inline constexpr uint8_t kSectionFreeformSubtypeGuid = 0x18;
inline constexpr uint8_t kSectionRaw = 0x19;

inline constexpr uint32_t kMax24BitSize = 0xFFFFFF;

inline constexpr uint32_t read24(const uint8_t (&b)[3]) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16;
}

inline constexpr void write24(uint8_t (&b)[3], uint32_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
  b[2] = static_cast<uint8_t>(v >> 16);
}

inline constexpr size_t alignUp(size_t v, size_t a) {
  return (v + a - 1) / a * a;
}

// Files start on 8-byte boundaries of the volume, sections on 4-byte boundaries of their file.
inline constexpr size_t kFileAlignment = 8;
inline constexpr size_t kSectionAlignment = 4;

// Encapsulation sections wrap other sections and carry type-specific header fields.
inline constexpr bool isEncapsulationSection(uint8_t type) {
  return type == kSectionCompression || type == kSectionGuidDefined || type == kSectionDisposition;
}

// RAW files and the OEM/debug/FFS-private range hold opaque bytes; every other type holds sections.
inline constexpr bool fileHoldsSections(uint8_t type) {
  return type != kFileTypeRaw && type < kFileTypeOemMin;
}

} // namespace sim::fv
