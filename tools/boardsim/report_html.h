// --report FILE: the run as one self-contained HTML page, to read in any browser without a
// network: styles inline, pictures as inline SVG, no script and nothing loaded from elsewhere
// (the page's own policy forbids it). For each boot: a timeline of its phases, modules,
// notifications and devices on the pictures' clock (boot_picture.h), a table of the bus accesses
// per device and per code that made them, and the boot's readable account; after the boots, the
// run's closing lines (engine, summary, check). The accounts are the text boardsim prints, line
// for line. Pictures are drawn for the first kReportPictureBoots boots; later boots bring their
// accounts only, so a long run makes a page of a readable size.
#pragma once

#include "tools/boardsim/boot_picture.h"
#include "tools/boardsim/output_files.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace boardsim {

inline constexpr unsigned kReportPictureBoots = 10;

class ReportWriter {
public:
  // Creates the file and writes the page's head, titled by `subject` (the board); throws
  // OutputError.
  ReportWriter(const std::filesystem::path &file, const std::string &subject);
  // Adds a boot: its pictures (the first kReportPictureBoots boots) and its account's text.
  void addBoot(const BootPicture &picture, std::string_view account);
  // Adds the run's closing lines, ends the page and closes the file; throws OutputError.
  void close(std::string_view closing);

private:
  OutputFile out_;
  unsigned boots_ = 0;
};

// Text made safe for an HTML element or a quoted attribute.
std::string htmlEscape(std::string_view text);

} // namespace boardsim
