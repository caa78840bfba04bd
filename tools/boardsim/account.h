// The account of a boot: built once as JSON (the published --json form) and rendered as text
// from that same document, so the two never disagree.
#pragma once

#include "sim/platform.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace boardsim {

nlohmann::json bootAccount(const sim::BootReport &report);
// Marks each variable of the boot's account as "created", "changed" or "kept" against the store
// the boot started with, and lists the ones the boot removed.
void markVariableChanges(nlohmann::json &boot, const sim::VariableStore &before);
// The variables of a store, configuration records decoded field by field.
nlohmann::json variablesAccount(const sim::VariableStore &store);
void printBootText(const nlohmann::json &boot, std::ostream &out);
void printSummary(const nlohmann::json &account, std::ostream &out);

} // namespace boardsim
