// --timeline FILE: the boots as a timeline in the Trace Event Format, the JSON document that trace
// viewers open. Each boot is a process; its tracks are the platform phases (PEI, DXE, SMM,
// ready-to-lock, ready-to-boot, each S3 cycle, the reset), each module, notifications, and one per
// device. Phases, their parts, modules, notifications and service calls are slices on their
// tracks; a bus access is an instant on its device's track, and a run of reads of one register
// (a poll of the PM timer) one slice with its count. Times are the pictures' clock
// (boot_picture.h), in microseconds, each boot starting where the one before it ended; slices
// carry their virtual times in their arguments.
#pragma once

#include "sim/platform.h"
#include "tools/boardsim/boot_picture.h"
#include "tools/boardsim/output_files.h"

#include <filesystem>

namespace boardsim {

class TimelineWriter {
public:
  // Creates the file; throws OutputError when it cannot.
  explicit TimelineWriter(const std::filesystem::path &file);
  // Adds a boot (its trace must have been recorded).
  void addBoot(const sim::BootReport &report);
  void addBoot(const BootPicture &picture);
  // Ends the document and closes the file; throws OutputError.
  void close();

private:
  OutputFile out_;
  bool firstEvent_ = true;
  uint64_t offsetNs_ = 0;
};

} // namespace boardsim
