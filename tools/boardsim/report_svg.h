// The timeline picture of the --report page: one boot as inline SVG, a lane per phase row,
// module, notifications and device, on the pictures' clock (boot_picture.h). Every bar carries
// its name and times as a tooltip (an SVG title), so the page needs no script.
#pragma once

#include "tools/boardsim/boot_picture.h"

#include <string>

namespace boardsim {

std::string timelineSvg(const BootPicture &picture);

} // namespace boardsim
