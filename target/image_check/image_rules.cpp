/*
 * Turns a parsed image and a set of expectations into named results, each with a pass flag and a
 * readable detail. checkImage adds a result for each expectation that is set, plus the entry-point
 * and relocation checks that always run, in a fixed order that the printout follows. A failure is
 * recorded and the next check still runs. allPassed reduces the list to one verdict.
 */
#include "target/image_check/image_rules.h"

#include <fmt/format.h>

namespace peimage {

namespace {

constexpr uint32_t SectionMemExecute = 0x20000000U;

CheckResult equalHex(const std::string &name, uint64_t actual, uint64_t wanted) {
  // Both values print in hex with a 0x prefix, e.g. "0x14c, expected 0x8664".
  return {name, actual == wanted, fmt::format("{:#x}, expected {:#x}", actual, wanted)};
}

CheckResult noWritable(const PeImage &image) {
  std::string writable;
  for (const Section &s : image.sections) {
    if (s.writable()) {
      writable += (writable.empty() ? "" : ", ") + s.name;
    }
  }
  return {"no writable section", writable.empty(),
          writable.empty() ? "none" : "writable: " + writable};
}

CheckResult executeInPlace(const PeImage &image) {
  std::string problems;
  // Each violation is appended with a trailing "; " so that one result lists all of them. The
  // check passes only while the string stays empty.
  if (image.sectionAlignment != image.fileAlignment) {
    problems += fmt::format("section alignment {} differs from file alignment {}; ",
                            image.sectionAlignment, image.fileAlignment);
  }
  for (const Section &s : image.sections) {
    if (s.virtualAddress != s.rawOffset) {
      problems += fmt::format("{} at RVA {:#x} but file offset {:#x}; ", s.name, s.virtualAddress,
                              s.rawOffset);
    }
    if (s.virtualSize > s.rawSize) {
      problems += fmt::format("{} needs {} zero-filled bytes; ", s.name, s.virtualSize - s.rawSize);
    }
  }
  // The end is exclusive: base 0xFFFFD140 plus 0x2EC0 bytes ends exactly at 0x100000000 and
  // passes.
  if (image.imageBase + image.sizeOfImage > 0x100000000ULL) {
    problems += "image extends past 4 GiB; ";
  }
  return {"file layout equals memory layout", problems.empty(),
          problems.empty() ? "yes" : problems};
}

CheckResult entryInCode(const PeImage &image) {
  for (const Section &s : image.sections) {
    // The first executable section whose [VirtualAddress, VirtualAddress + VirtualSize) range
    // holds the entry RVA wins, and its name becomes the detail.
    if ((s.characteristics & SectionMemExecute) != 0 && image.entryPointRva >= s.virtualAddress &&
        image.entryPointRva < s.virtualAddress + s.virtualSize) {
      return {"entry point in code", true, s.name};
    }
  }
  return {"entry point in code", false,
          fmt::format("RVA {:#x} lies in no executable section", image.entryPointRva)};
}

CheckResult relocationsInside(const PeImage &image) {
  const uint64_t low = image.imageBase;
  const uint64_t high = image.imageBase + image.sizeOfImage;
  for (const Relocation &r : image.relocations) {
    unsigned width = 0;
    if (r.type == RelocHighLow) {
      width = 4;
    } else if (r.type == RelocDir64) {
      width = 8;
    } else {
      // Only 32- and 64-bit absolute fixups are understood; any other type fails the whole check
      // at once.
      return {"relocations point into the image", false,
              fmt::format("unexpected relocation type {} at RVA {:#x}", r.type, r.rva)};
    }
    uint64_t target = 0;
    try {
      target = image.readAtRva(r.rva, width);
    } catch (const PeFormatError &e) {
      // A field with no file data turns the parse error into a failed result, so the other checks
      // are still reported.
      return {"relocations point into the image", false, e.what()};
    }
    // The upper bound is inclusive; the first target outside the range ends the check.
    if (target < low || target > high) {
      return {
          "relocations point into the image", false,
          fmt::format("RVA {:#x} holds {:#x}, outside [{:#x}, {:#x}]", r.rva, target, low, high)};
    }
  }
  return {"relocations point into the image", true,
          fmt::format("{} fixups", image.relocations.size())};
}

CheckResult withinBudget(const PeImage &image, uint64_t maxBytes) {
  // This counts the file's bytes, not SizeOfImage, so zero-filled memory is free. A size equal to
  // the budget passes with 0 to spare.
  const uint64_t size = image.bytes.size();
  return {"within the size budget", size <= maxBytes,
          size <= maxBytes
              ? fmt::format("{} of {} bytes, {} to spare", size, maxBytes, maxBytes - size)
              : fmt::format("{} bytes, {} over the budget of {}", size, size - maxBytes, maxBytes)};
}

} // namespace

std::vector<CheckResult> checkImage(const PeImage &image, const ImageExpectations &expected) {
  std::vector<CheckResult> results;
  if (expected.machine) {
    results.push_back(equalHex("machine", image.machine, *expected.machine));
  }
  if (expected.magic) {
    results.push_back(equalHex("PE magic", image.magic, *expected.magic));
  }
  if (expected.subsystem) {
    results.push_back(equalHex("subsystem", image.subsystem, *expected.subsystem));
  }
  if (expected.imageBase) {
    results.push_back(equalHex("image base", image.imageBase, *expected.imageBase));
  }
  if (expected.entryAddress) {
    results.push_back(
        equalHex("entry point", image.imageBase + image.entryPointRva, *expected.entryAddress));
  }
  results.push_back(entryInCode(image));
  if (expected.noWritableSection) {
    results.push_back(noWritable(image));
  }
  if (expected.executeInPlace) {
    results.push_back(executeInPlace(image));
  }
  results.push_back(relocationsInside(image));
  if (expected.maxFileBytes) {
    results.push_back(withinBudget(image, *expected.maxFileBytes));
  }
  return results;
}

bool allPassed(const std::vector<CheckResult> &results) {
  // An empty list counts as passed.
  for (const CheckResult &r : results) {
    if (!r.passed) {
      return false;
    }
  }
  return true;
}

} // namespace peimage
