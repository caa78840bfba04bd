// The three jobs of fvtool. Each returns the process exit code and reports its own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fvtool {

// One command-line item of `build`, in the order given: which option and its value.
struct BuildItem {
  enum class Kind { File, Section, RawSection, Data } kind;
  std::string value;
};

struct BuildOptions {
  std::string output;
  uint32_t blockSize = 0x1000;
  std::vector<BuildItem> items;
};

struct ExtractOptions {
  std::string image;
  std::string file;
  std::string type;
  size_t instance = 0;
  std::string output;
};

int runBuild(const BuildOptions &options);
int runList(const std::string &image);
int runExtract(const ExtractOptions &options);

} // namespace fvtool
