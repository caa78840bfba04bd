// The pictures a run can draw of its boots besides the account: --timeline (Trace Event Format)
// and --vcd (Value Change Dump). Their files are checked and created before the first boot, fed
// every boot, and closed after the last.
#pragma once

#include "sim/platform.h"
#include "tools/boardsim/timeline.h"
#include "tools/boardsim/vcd.h"

#include <optional>
#include <string>

namespace boardsim {

class BootPictures {
public:
  // Empty names draw nothing. Throws OutputError when a file cannot be written.
  BootPictures(const std::string &timelineFile, const std::string &vcdFile);
  void add(const sim::BootReport &report);
  void close();

private:
  std::optional<TimelineWriter> timeline_;
  std::optional<VcdWriter> vcd_;
};

} // namespace boardsim
