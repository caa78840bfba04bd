// What a firmware image must be, checked field by field against its PE headers. Used after every
// link (a failed check fails the build) and by the image tests.
#pragma once

#include "target/image_check/pe_image.h"

#include <optional>
#include <string>
#include <vector>

namespace peimage {

struct ImageExpectations {
  std::optional<uint16_t> machine;
  std::optional<uint16_t> magic;
  std::optional<uint16_t> subsystem;
  std::optional<uint64_t> imageBase;
  // Absolute address of the function that must be the entry point (from the link map).
  std::optional<uint64_t> entryAddress;
  // A module that runs from flash before memory exists can have nothing to write to.
  bool noWritableSection = false;
  // The file must be usable where it lies: every section at the same offset in the file as in
  // memory, and no section that needs zero-filled memory beyond its file data.
  bool executeInPlace = false;
  // The most bytes the image file may take: a product requirement (the boot block it must fit).
  std::optional<uint64_t> maxFileBytes;
};

struct CheckResult {
  std::string name;
  bool passed = false;
  std::string detail;
};

// Besides the expectations, always checks that the entry point lies in executable code and that
// every base relocation patches an address inside the image at its preferred base (an image
// rebased by changing only its header fails this).
std::vector<CheckResult> checkImage(const PeImage &image, const ImageExpectations &expected);

bool allPassed(const std::vector<CheckResult> &results);

} // namespace peimage
