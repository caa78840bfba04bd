/*
 * Formats a text table of the headers and each section, showing file bytes beside loaded bytes and
 * access flags. It ends with a total row and, when a budget is given, how far the file lies under
 * or over it.
 */
#include "target/image_check/size_report.h"

#include <fmt/format.h>

namespace peimage {

namespace {

constexpr uint32_t SectionMemExecute = 0x20000000U;
constexpr uint32_t SectionMemRead = 0x40000000U;

std::string access(const Section &s) {
  std::string flags;
  // Flags appear in r, w, x order with '-' for each one that is absent, e.g. "r-x" for code.
  flags += (s.characteristics & SectionMemRead) != 0 ? 'r' : '-';
  flags += s.writable() ? 'w' : '-';
  flags += (s.characteristics & SectionMemExecute) != 0 ? 'x' : '-';
  return flags;
}

} // namespace

std::string sizeReport(const std::string &name, const PeImage &image,
                       std::optional<uint64_t> budget) {
  std::string out =
      fmt::format("{}\n  {:<10} {:>6} {:>8}  {}\n", name, "part", "file", "memory", "access");
  // The headers take the same byte count in the file and in memory, so one value fills both
  // columns.
  out += fmt::format("  {:<10} {:>6} {:>8}\n", "headers", image.sizeOfHeaders, image.sizeOfHeaders);
  for (const Section &s : image.sections) {
    out += fmt::format("  {:<10} {:>6} {:>8}  {}\n", s.name, s.rawSize, s.virtualSize, access(s));
  }
  const uint64_t total = image.bytes.size();
  out += fmt::format("  {:<10} {:>6} {:>8}", "total", total, image.sizeOfImage);
  if (budget) {
    out += total <= *budget ? fmt::format("  budget {}: {} to spare", *budget, *budget - total)
                            : fmt::format("  budget {}: OVER by {}", *budget, total - *budget);
  }
  out += '\n';
  return out;
}

} // namespace peimage
