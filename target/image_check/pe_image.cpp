/*
 * Parses a PE32 or PE32+ file held in memory into a PeImage that keeps the bytes, so that later
 * checks can read through readAtRva. parsePe checks the MZ and PE signatures, reads the COFF and
 * optional header fields at fixed offsets (choosing the layout from the magic), reads the section
 * table and then walks the base relocation blocks. Every read goes through readLe and
 * requireInFile, so a field past the end of the buffer throws PeFormatError.
 */
#include "target/image_check/pe_image.h"

#include <fstream>
#include <iterator>

namespace peimage {

namespace {

// A range of the file that a structure needs; one that does not fit in the file is an error.
void requireInFile(const std::vector<uint8_t> &bytes, uint64_t offset, uint64_t size,
                   const char *what) {
  // Testing offset first and then comparing the remaining length avoids computing offset + size,
  // which could wrap for a huge offset.
  if (offset > bytes.size() || bytes.size() - offset < size) {
    throw PeFormatError(std::string(what) + " lies beyond the end of the file");
  }
}

// Little-endian fields (up to 8 bytes) at a file offset.
uint64_t readLe(const std::vector<uint8_t> &bytes, uint64_t offset, unsigned width,
                const char *what) {
  requireInFile(bytes, offset, width, what);
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    // Byte i fills bits 8i and up, so the bytes 4C 01 read as 0x014C.
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

uint16_t read16(const std::vector<uint8_t> &b, uint64_t off, const char *what) {
  return static_cast<uint16_t>(readLe(b, off, 2, what));
}
uint32_t read32(const std::vector<uint8_t> &b, uint64_t off, const char *what) {
  return static_cast<uint32_t>(readLe(b, off, 4, what));
}

constexpr unsigned BaseRelocDirectory = 5;

} // namespace

uint32_t PeImage::sectionTableOffset() const {
  // The 4-byte signature and 20-byte COFF header come before the optional header, and that
  // header's declared size leads to the section table.
  return optionalHeaderOffset() + sizeOfOptionalHeader;
}

uint64_t PeImage::readAtRva(uint32_t rva, unsigned width) const {
  for (const Section &s : sections) {
    // Only file data counts: an RVA in a section's zero-filled tail beyond SizeOfRawData matches
    // no section, and it throws unless it lies in the headers.
    if (rva >= s.virtualAddress && rva - s.virtualAddress + width <= s.rawSize) {
      return readLe(bytes, uint64_t{s.rawOffset} + (rva - s.virtualAddress), width,
                    "relocated field");
    }
  }
  // The headers sit at RVA 0 with the same offsets as in the file.
  if (uint64_t{rva} + width <= sizeOfHeaders) {
    return readLe(bytes, rva, width, "relocated field");
  }
  throw PeFormatError("RVA " + std::to_string(rva) + " has no file data");
}

PeImage parsePe(std::vector<uint8_t> bytes) {
  PeImage image;
  image.bytes = std::move(bytes);
  const auto &b = image.bytes;

  if (read16(b, 0, "DOS header") != 0x5A4D) {
    throw PeFormatError("no MZ signature");
  }
  image.headerOffset = read32(b, 0x3C, "e_lfanew");
  if (read32(b, image.headerOffset, "PE signature") != 0x00004550) {
    throw PeFormatError("no PE signature at e_lfanew");
  }
  const uint64_t coff = uint64_t{image.headerOffset} + 4;
  image.machine = read16(b, coff, "machine");
  const uint16_t sectionCount = read16(b, coff + 2, "section count");
  image.sizeOfOptionalHeader = read16(b, coff + 16, "optional header size");

  const uint64_t opt = image.optionalHeaderOffset();
  image.magic = read16(b, opt, "optional header magic");
  const bool plus = image.magic == MagicPe32Plus;
  if (!plus && image.magic != MagicPe32) {
    throw PeFormatError("unknown optional header magic");
  }
  image.entryPointRva = read32(b, opt + 16, "AddressOfEntryPoint");
  // PE32+ has an 8-byte ImageBase at offset 24; PE32 has a 4-byte one at 28, after BaseOfData.
  image.imageBase = plus ? readLe(b, opt + 24, 8, "ImageBase") : read32(b, opt + 28, "ImageBase");
  image.sectionAlignment = read32(b, opt + 32, "SectionAlignment");
  image.fileAlignment = read32(b, opt + 36, "FileAlignment");
  image.sizeOfImage = read32(b, opt + 56, "SizeOfImage");
  image.sizeOfHeaders = read32(b, opt + 60, "SizeOfHeaders");
  image.subsystem = read16(b, opt + 68, "Subsystem");
  const uint64_t dirCountOffset = opt + (plus ? 108 : 92);
  const uint32_t dirCount = read32(b, dirCountOffset, "NumberOfRvaAndSizes");
  const uint64_t dirs = dirCountOffset + 4;
  // A damaged directory count cannot make the directory reads run past the declared optional
  // header.
  if (dirs + uint64_t{dirCount} * 8 > opt + image.sizeOfOptionalHeader) {
    throw PeFormatError("data directories overrun the optional header");
  }

  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t h = uint64_t{image.sectionTableOffset()} + uint64_t{i} * 40;
    requireInFile(b, h, 40, "section header");
    Section s;
    // A name shorter than 8 bytes is NUL-padded, and an 8-byte name has no terminator, so the copy
    // stops at either.
    for (unsigned c = 0; c < 8 && b[h + c] != 0; ++c) {
      s.name.push_back(static_cast<char>(b[h + c]));
    }
    s.virtualSize = read32(b, h + 8, "VirtualSize");
    s.virtualAddress = read32(b, h + 12, "VirtualAddress");
    s.rawSize = read32(b, h + 16, "SizeOfRawData");
    s.rawOffset = read32(b, h + 20, "PointerToRawData");
    s.characteristics = read32(b, h + 36, "section characteristics");
    // Checking that each section's raw data lies within the file keeps readAtRva inside the buffer
    // for any section.
    if (uint64_t{s.rawOffset} + s.rawSize > b.size()) {
      throw PeFormatError("section " + s.name + " runs past the end of the file");
    }
    image.sections.push_back(s);
  }

  // With five or fewer directories, or a relocation size of 0, the relocation list stays empty.
  if (dirCount > BaseRelocDirectory) {
    const uint32_t relocRva = read32(b, dirs + BaseRelocDirectory * 8, "reloc directory");
    const uint32_t relocSize = read32(b, dirs + BaseRelocDirectory * 8 + 4, "reloc size");
    uint32_t done = 0;
    while (done < relocSize) {
      const uint32_t page = static_cast<uint32_t>(image.readAtRva(relocRva + done, 4));
      const uint32_t blockSize = static_cast<uint32_t>(image.readAtRva(relocRva + done + 4, 4));
      // A block is an 8-byte header (page RVA, size) followed by 2-byte entries. A size of 0 would
      // never advance, and one that is odd or past the directory would misalign or overrun the
      // walk.
      if (blockSize < 8 || blockSize > relocSize - done || blockSize % 2 != 0) {
        throw PeFormatError("base relocation block with a bad size");
      }
      for (uint32_t e = 8; e < blockSize; e += 2) {
        const auto entry = static_cast<uint16_t>(image.readAtRva(relocRva + done + e, 2));
        // The top 4 bits are the type and the low 12 bits are the page offset: entry 0x3123 on
        // page 0x1000 is a HIGHLOW fixup at RVA 0x1123.
        const auto type = static_cast<uint16_t>(entry >> 12);
        if (type != RelocAbsolute) {
          image.relocations.push_back({page + (entry & 0x0FFFU), type});
        }
      }
      done += blockSize;
    }
  }
  return image;
}

PeImage loadPe(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw PeFormatError("cannot open " + path.string());
  }
  // The whole file is read in binary mode; an empty file gets through here and fails on the MZ
  // check.
  std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parsePe(std::move(bytes));
}

} // namespace peimage
