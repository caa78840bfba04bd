// The pictures a run can draw of its boots besides the account: --timeline (Trace Event Format),
// --vcd (a Value Change Dump of buses, with its GTKWave save file beside it), --vcd-bits (the
// same capture one signal per bit) and --report (one HTML page). Their files are checked and
// created before the first boot, fed every boot, and closed after the last.
#pragma once

#include "sim/platform.h"
#include "tools/boardsim/report_html.h"
#include "tools/boardsim/timeline.h"
#include "tools/boardsim/vcd.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace boardsim {

// The files asked for; an empty name draws nothing.
struct PictureFiles {
  std::string timeline;
  std::string vcd;
  std::string vcdBits;
  std::string report;
  bool any() const {
    return !timeline.empty() || !vcd.empty() || !vcdBits.empty() || !report.empty();
  }
};

// Why the files cannot be written, if one cannot: a missing folder, a folder in a file's place,
// two outputs in one file, a capture's save file that cannot name it.
std::optional<std::string> pictureFilesProblem(const PictureFiles &files);

class BootPictures {
public:
  // `subject` titles the report (the board). Throws OutputError when a file cannot be written.
  BootPictures(const PictureFiles &files, const std::string &subject);
  // Whether add() needs the boot's account as text (for the report).
  bool wantsAccount() const { return report_.has_value(); }
  // A boot, with its account as boardsim prints it (read only for the report).
  void add(const sim::BootReport &report, std::string_view account = {});
  // `closing`: the run's closing lines as boardsim prints them (read only for the report).
  void close(std::string_view closing = {});

private:
  std::optional<TimelineWriter> timeline_;
  std::optional<VcdWriter> vcd_;
  std::optional<VcdWriter> vcdBits_;
  std::optional<ReportWriter> report_;
  std::filesystem::path vcdFile_;
};

} // namespace boardsim
