/*
 * Checks the picture outputs' names together, then feeds each boot to whichever writers were asked
 * for. All checks run in pictureFilesProblem before the constructor creates any file. BootPictures
 * keeps an optional writer for each non-empty name and builds one BootPicture per boot for all of
 * them. close finishes each writer and writes the GTKWave save file once the VCD is closed.
 */
#include "tools/boardsim/pictures.h"

#include "tools/boardsim/gtkwave_layout.h"

#include <fmt/format.h>

#include <vector>

namespace boardsim {
namespace {

// Whether two names reach one file (links and "." resolved), whether or not it exists yet.
bool sameFile(const std::filesystem::path &a, const std::filesystem::path &b) {
  // Each side has its own error code. If either name cannot be resolved, both are compared in
  // lexical normal form, so "out/./a.vcd" still matches "out/a.vcd".
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a, ea), ea);
  const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b, eb), eb);
  return ea || eb ? a.lexically_normal() == b.lexically_normal() : ca == cb;
}

} // namespace

std::optional<std::string> pictureFilesProblem(const PictureFiles &files) {
  // The save file's name comes from the VCD name, so it is empty without a VCD and otherwise takes
  // part in both checks below.
  const std::vector<std::pair<std::string, const char *>> outputs = {
      {files.timeline, "the timeline file"},
      {files.vcd, "the VCD file"},
      {files.vcd.empty() ? std::string() : gtkwaveLayoutPath(files.vcd).string(),
       "the GTKWave save file"},
      {files.vcdBits, "the one-bit VCD file"},
      {files.report, "the report file"}};
  // The first problem in list order is returned. After that, every pair of names is compared, so
  // --vcd a.vcd with --report ./a.vcd is refused.
  for (const auto &[file, what] : outputs)
    if (!file.empty())
      if (auto problem = outputFileProblem(file))
        return fmt::format("cannot write {} {}: {}", what, file, *problem);
  // Two outputs in one file would write over each other.
  for (size_t i = 0; i < outputs.size(); ++i)
    for (size_t k = i + 1; k < outputs.size(); ++k)
      if (!outputs[i].first.empty() && sameFile(outputs[i].first, outputs[k].first))
        return fmt::format("cannot write {} and {} both to {}", outputs[i].second,
                           outputs[k].second, outputs[i].first);
  if (!files.vcd.empty())
    if (auto problem = gtkwaveLayoutProblem(files.vcd))
      return "cannot write the VCD file " + files.vcd + " with its save file: " + *problem;
  return std::nullopt;
}

BootPictures::BootPictures(const PictureFiles &files, const std::string &subject)
    : vcdFile_(files.vcd) {
  // Every file is checked before any is created, so that a bad name leaves no file behind.
  if (auto problem = pictureFilesProblem(files))
    throw OutputError(*problem);
  if (!files.timeline.empty())
    timeline_.emplace(files.timeline);
  if (!files.vcd.empty())
    vcd_.emplace(files.vcd, VcdForm::Buses);
  if (!files.vcdBits.empty())
    vcdBits_.emplace(files.vcdBits, VcdForm::Bits);
  if (!files.report.empty())
    report_.emplace(files.report, subject);
}

void BootPictures::add(const sim::BootReport &report, std::string_view account) {
  // A run that asked for no pictures never builds one.
  if (!timeline_ && !vcd_ && !vcdBits_ && !report_)
    return;
  // Built once per boot and shared by every writer.
  const BootPicture picture = makeBootPicture(report);
  if (timeline_)
    timeline_->addBoot(picture);
  if (vcd_)
    vcd_->addBoot(picture);
  if (vcdBits_)
    vcdBits_->addBoot(picture);
  if (report_)
    report_->addBoot(picture, account);
}

void BootPictures::close(std::string_view closing) {
  if (timeline_)
    timeline_->close();
  if (vcd_) {
    vcd_->close();
    // Written only after the capture is closed, so endNs and phaseStarts cover all boots.
    // writeWholeFile throws OutputError if it fails.
    writeWholeFile(gtkwaveLayoutPath(vcdFile_),
                   gtkwaveLayout(vcdFile_, vcd_->endNs(), vcd_->phaseStarts()),
                   "the GTKWave save file");
  }
  if (vcdBits_)
    vcdBits_->close();
  if (report_)
    report_->close(closing);
}

} // namespace boardsim
