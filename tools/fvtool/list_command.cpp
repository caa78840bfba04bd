/*
 * Prints a volume: its header fields, block map and optional name, then each file with its type,
 * offset and size. For files that hold sections, each section is listed with its per-type instance
 * number. Files that hold no sections list only their data size.
 */
#include <map>

#include <fmt/format.h>

#include "sim/fv/fv_layout.h"
#include "sim/fv/fv_names.h"
#include "tools/fvtool/commands.h"
#include "tools/fvtool/volume_loader.h"

namespace fvtool {

using namespace sim::fv;

int runList(const std::string &image) {
  const auto volume = loadVolume(image);
  if (!volume)
    return 1;
  // Any file-system GUID other than FFS3 is printed as FFS2.
  const bool ffs3 = volume->fileSystem() == kFfs3Guid;
  fmt::print("volume length {:#x} file-system {} ({}) attributes {:#010x} erase-polarity {}\n",
             volume->length(), ffs3 ? "FFS3" : "FFS2", volume->fileSystem().str(),
             volume->attributes(), volume->erasePolarity());
  for (const BlockRun &run : volume->blockMap())
    fmt::print("  blocks {} x {:#x}\n", run.numBlocks, run.blockLength);
  if (volume->volumeName())
    fmt::print("  name {}\n", volume->volumeName()->str());

  for (const FileInfo &file : volume->files()) {
    fmt::print("file {} {} ({:#04x}) offset {:#x} size {:#x}{}\n", file.name.str(),
               fileTypeName(file.type), file.type, file.offset, file.size,
               (file.attributes & kFileAttribChecksum) ? " checksummed" : "");
    if (!fileHoldsSections(file.type)) {
      fmt::print("  data {:#x} bytes\n", volume->fileData(file).size());
      continue;
    }
    // The instance number is what a section lookup by type uses.
    std::map<uint8_t, size_t> instances;
    // The post-increment makes the first section of a type instance 0, matching extract
    // --instance: two RAW sections list as instance 0 and 1.
    for (const SectionInfo &section : volume->sections(file))
      fmt::print("  section {} ({:#04x}) instance {} offset {:#x} size {:#x}\n",
                 sectionTypeName(section.type), section.type, instances[section.type]++,
                 section.offset, section.size);
  }
  return 0;
}

} // namespace fvtool
