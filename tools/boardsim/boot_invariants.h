// What must hold after any boot, whatever the board and whatever service failed: the checks shared
// by the fault matrix and the boot fuzz target. Each returns one line per broken invariant (empty
// when all hold), so a caller can list them or stop at the first.
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"
#include "tools/boardsim/boot_account.h"

#include <string>
#include <string_view>
#include <vector>

namespace boardsim {

// The Super I/O side: SioEarlyInitPei returns what InstallPpi returned, both configuration
// variables hold 159 bytes or are absent, no bad frees, no two legacy interfaces of one class
// share a UID, at most one "TOLMSIO" table is installed (unless closing the ready-to-boot event
// failed) and its checksum is valid. `account` is
// the boot's account (makeBootAccount), which has asked every interface for its record.
std::vector<std::string> sioInvariantViolations(const sim::Board &board,
                                                const sim::BootReport &report,
                                                const BootAccount &account);

// The PCI policy side, read from the boot's account (makeBootAccount): no controller register
// changed without a boot-script record of its value unless `recordingMayFail`, the table lockboxes
// hold the table as it was closed, and the CMOS pair is valid after the boot when it was at
// power-on.
std::vector<std::string> policyInvariantViolations(const sim::Board &board,
                                                   const sim::BootReport &report,
                                                   const BootAccount &account,
                                                   bool recordingMayFail);

// Whether `service` is one through which the boot-script recorder gets its memory, finds its
// state or stores its lockboxes: when one of them fails, a controller may be programmed without a
// record of it.
bool recorderService(std::string_view service);

// Both sides' checks of one boot, and under the image engine no fault of emulated code; recording
// may fail when a fault fired in a recorder service.
std::vector<std::string> bootInvariantViolations(const sim::Board &board,
                                                 const sim::BootReport &report,
                                                 const BootAccount &account);

// Every S3 resume of the boot ran its table: one line per resume the resume path refused.
std::vector<std::string> resumeInvariantViolations(const sim::BootReport &report);

} // namespace boardsim
