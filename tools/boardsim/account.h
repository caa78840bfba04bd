// The account of a boot rendered from its one typed value (boot_account.h): the readable text,
// the summary line and the JSON form, so that the forms never disagree.
#pragma once

#include "tools/boardsim/boot_account.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace boardsim {

// The published JSON form of one boot.
nlohmann::json toJson(const BootAccount &account);
// The JSON form of a finished boot's account: toJson(makeBootAccount(report)).
nlohmann::json bootAccount(const sim::BootReport &report);
// The variables of a store as the JSON account shows them, records decoded field by field.
nlohmann::json variablesJson(const std::vector<VariableOutcome> &variables);
// The Super I/O chips of one snapshot, as the JSON account shows them.
nlohmann::json chipsJson(const std::vector<sim::SuperIoChipSnapshot> &chips);
// The recorder's state record as the JSON account shows it.
nlohmann::json scriptStateJson(const ScriptState &state);

// The boot in text; a boot whose facts equal those of `previous` (the boot before it, or null) is
// told in one line.
void printBootText(const BootAccount &boot, const BootAccount *previous, std::ostream &out);
inline void printBootText(const BootAccount &boot, std::ostream &out) {
  printBootText(boot, nullptr, out);
}
// The summary's line for one boot (newline included).
std::string summaryLine(const BootAccount &boot);
// The text with every line longer than `width` columns broken at spaces; continuation lines are
// indented four columns deeper than the line they continue.
std::string fitColumns(std::string_view text, size_t width = 100);

} // namespace boardsim
