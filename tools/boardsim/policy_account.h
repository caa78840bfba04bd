// The account of what BoardPciPolicyDxe did in one boot, read from the machine, the services and
// the driver's trace sections: the Ethernet controllers' registers, the TSC record, the boot-script
// recorder's state and table, the lockboxes, the CMOS cells and the presence decision.
#pragma once

#include "sim/platform.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace boardsim {

// Adds the keys "nics", "tsc_frequency_hz", "tsc_record", "boot_script", "smm_script_state",
// "lockboxes", "lockbox_requests", "cmos", "presence", "policy_accesses" and "blocked_calls" to
// the boot's account.
void addPolicyAccount(nlohmann::json &boot, const sim::BootReport &report);
void printPolicyText(const nlohmann::json &boot, std::ostream &out);

} // namespace boardsim
