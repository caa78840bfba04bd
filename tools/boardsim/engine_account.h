// What the account says about the engine that ran the modules: the engine's name, and under the
// image engine each module's image file with its SHA-256 (or that the host build ran it, and why)
// and the faults of emulated code.
#pragma once

#include "sim/platform.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

#include <ostream>

namespace boardsim {

// Adds "engine" ("host" or "image") and, under the image engine, "images" to the account.
void addEngineAccount(nlohmann::json &account, const sim::Platform &platform);
// The boot's faults of emulated code: module, where ("MODULE+0xOFFSET") and what.
nlohmann::json imageFaultsAccount(const sim::BootReport &report);
// The engine lines of the readable account (nothing under the host engine). `bootFaults` holds, for
// each boot (numbered from 1 in the run) that had any, its "image_faults" list.
void printEngine(const nlohmann::json &account,
                 const std::vector<std::pair<size_t, nlohmann::json>> &bootFaults,
                 std::ostream &out);

} // namespace boardsim
