// --timeline FILE: the boots as a timeline in the Trace Event Format, the JSON document that trace
// viewers open. Each boot is a process; its tracks are the platform phases (PEI, DXE, SMM,
// ready-to-lock, ready-to-boot, each S3 cycle, the reset), each module, notifications, and one per
// device. Service calls are slices on the track of the code that made them, bus accesses instants
// on their device's track. Times are the virtual clock's, in microseconds; each boot starts where
// the one before it ended.
#pragma once

#include "sim/platform.h"
#include "tools/boardsim/output_files.h"

#include <filesystem>

namespace boardsim {

class TimelineWriter {
public:
  // Creates the file; throws OutputError when it cannot.
  explicit TimelineWriter(const std::filesystem::path &file);
  // Adds a boot (its trace must have been recorded).
  void addBoot(const sim::BootReport &report);
  // Ends the document and closes the file; throws OutputError.
  void close();

private:
  OutputFile out_;
  bool firstEvent_ = true;
  uint64_t offsetNs_ = 0;
};

} // namespace boardsim
