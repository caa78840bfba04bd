// A read-only view of a PE32 / PE32+ image: the header fields and section table the image checks
// look at, and the base relocations. Every read is bounds-checked: a damaged file yields
// PeFormatError, never a read outside the buffer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace peimage {

class PeFormatError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr uint16_t MachineI386 = 0x014C;
inline constexpr uint16_t MachineAmd64 = 0x8664;
inline constexpr uint16_t MagicPe32 = 0x010B;
inline constexpr uint16_t MagicPe32Plus = 0x020B;
inline constexpr uint16_t SubsystemEfiApplication = 0x0A;
inline constexpr uint16_t SubsystemEfiBootServiceDriver = 0x0B;
inline constexpr uint32_t SectionMemWrite = 0x80000000U;

inline constexpr uint16_t RelocAbsolute = 0;
inline constexpr uint16_t RelocHighLow = 3;
inline constexpr uint16_t RelocDir64 = 10;

struct Section {
  std::string name;
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
  uint32_t characteristics = 0;

  bool writable() const { return (characteristics & SectionMemWrite) != 0; }
};

struct Relocation {
  uint32_t rva = 0;
  uint16_t type = 0;
};

struct PeImage {
  std::vector<uint8_t> bytes;
  uint32_t headerOffset = 0; // of the "PE\0\0" signature
  uint16_t machine = 0;
  uint16_t magic = 0;
  uint32_t entryPointRva = 0;
  uint64_t imageBase = 0;
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint16_t subsystem = 0;
  uint16_t sizeOfOptionalHeader = 0;
  std::vector<Section> sections;
  std::vector<Relocation> relocations; // ABSOLUTE padding entries left out

  // File offset of the header fields, for tests that damage an image on purpose.
  uint32_t optionalHeaderOffset() const { return headerOffset + 24; }
  uint32_t sectionTableOffset() const;
  // The bytes at an RVA, looked up through the section table (or the headers).
  uint64_t readAtRva(uint32_t rva, unsigned width) const;
};

PeImage parsePe(std::vector<uint8_t> bytes);
PeImage loadPe(const std::filesystem::path &path);

} // namespace peimage
