#include "tools/boardsim/pictures.h"

namespace boardsim {

BootPictures::BootPictures(const std::string &timelineFile, const std::string &vcdFile) {
  for (auto [file, what] :
       {std::pair{&timelineFile, "the timeline file"}, std::pair{&vcdFile, "the VCD file"}})
    if (!file->empty())
      if (auto problem = outputFileProblem(*file))
        throw OutputError(std::string("cannot write ") + what + " " + *file + ": " + *problem);
  if (!timelineFile.empty())
    timeline_.emplace(timelineFile);
  if (!vcdFile.empty())
    vcd_.emplace(vcdFile);
}

void BootPictures::add(const sim::BootReport &report) {
  if (timeline_)
    timeline_->addBoot(report);
  if (vcd_)
    vcd_->addBoot(report);
}

void BootPictures::close() {
  if (timeline_)
    timeline_->close();
  if (vcd_)
    vcd_->close();
}

} // namespace boardsim
