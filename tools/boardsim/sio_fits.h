// --sio-fits: every physical fit of the Super I/O chip kinds on the catalogue's placements, each
// booted on the board, with what the modules did and the hazards of the fit.
#pragma once

#include "sim/board/board.h"
#include "sim/platform.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <ostream>
#include <vector>

namespace boardsim {

// The fits in a fixed order: each placement port empty or carrying one chip of a kind the
// catalogue probes there (keyless chips included), the first port varying slowest.
std::vector<std::vector<sim::SuperIoChipConfig>> sioFits();

// Boots `board` with the chips of `fit` instead of its own (its boot changes dropped), once to the
// end of PEI and once whole: the fit's chips, the rows each module found, what the chips hold
// after the boot and the hazards, as one entry of runSioFits's "fits" numbered `number`.
nlohmann::json runSioFit(const sim::Board &board, const std::vector<sim::SuperIoChipConfig> &fit,
                         size_t number);

// Boots `board` once per fit (its chips replaced by the fit's; its boot changes dropped), the
// first `limit` fits only when limit is non-zero. Returns {"fits": [...], "hazards": {...}}: per
// fit its chips, the rows each module found, what the chips hold after the boot and the hazards.
// `engine`: the options every boot starts from (which engine, which images).
nlohmann::json runSioFits(const sim::Board &board, size_t limit = 0,
                          const sim::PlatformOptions &engine = {});

// The table in text: one line per fit, its hazards below it, a count per hazard at the end.
void printSioFits(const nlohmann::json &result, std::ostream &out);

} // namespace boardsim
