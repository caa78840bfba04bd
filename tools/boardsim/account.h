// The account of a boot: built once as JSON (the published --json form) and rendered as text
// from that same document, so the two never disagree.
#pragma once

#include "sim/platform.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace boardsim {

nlohmann::json bootAccount(const sim::BootReport &report);
// The Super I/O chips of one snapshot, as the account shows them.
nlohmann::json chipsJson(const std::vector<sim::SuperIoChipSnapshot> &chips);
// Marks each variable of the boot's account as "created", "changed" or "kept" against the store
// the boot started with, and lists the ones the boot removed.
void markVariableChanges(nlohmann::json &boot, const sim::VariableStore &before);
// The variables of a store, configuration records decoded field by field.
nlohmann::json variablesAccount(const sim::VariableStore &store);
// The boot in text; a boot whose account equals `previous` (the boot before it, or null) is told
// in one line.
void printBootText(const nlohmann::json &boot, const nlohmann::json *previous, std::ostream &out);
inline void printBootText(const nlohmann::json &boot, std::ostream &out) {
  printBootText(boot, nullptr, out);
}
void printSummary(const nlohmann::json &account, std::ostream &out);
// The summary's line for one boot (newline included).
std::string summaryLine(const nlohmann::json &boot);
// The text with every line longer than `width` columns broken at spaces; continuation lines are
// indented four columns deeper than the line they continue.
std::string fitColumns(std::string_view text, size_t width = 100);

} // namespace boardsim
