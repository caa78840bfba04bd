// Board files: any bytes through the JSON parser and parseBoard. A board that cannot be used must
// be refused with a BoardError that names the file; nothing else may escape. A board that is
// accepted must print (boardToJson, the form boardsim writes as a template) into a document that
// loads again to the same board.
#include "sim/board/board_json.h"
#include "firmware/uefi/base.h"
#include "tests/fuzz/fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr const char *kFileName = "fuzz-board.json";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const auto document =
      nlohmann::json::parse(data, data + size, /*callback=*/nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded())
    return 0; // not JSON: loadBoardFile reports that before parseBoard runs

  sim::Board board;
  try {
    board = sim::parseBoard(document, kFileName);
  } catch (const sim::BoardError &e) {
    fuzz::require(e.file() == kFileName, "a BoardError names the board file");
    fuzz::require(std::string(e.what()).starts_with(std::string(kFileName) + ": "),
                  "a BoardError message starts with the file name");
    fuzz::require(!e.field().empty(), "a BoardError names the field");
    return 0;
  }

  fuzz::require(board.machine.tscHz != 0, "an accepted board has a TSC frequency");
  fuzz::require(!board.driversVolume || *board.driversVolume < board.firmwareVolumes.size(),
                "drivers_volume indexes the board's volumes");
  // A fault stands for a failed call; a success or warning would hand firmware unset results.
  for (const auto &rule : board.faults)
    fuzz::require(EFI_ERROR(rule.status), "an accepted fault rule injects an error status");
  for (size_t i = 0; i < board.machine.superio.size(); ++i)
    for (size_t j = 0; j < i; ++j) {
      const int a = board.machine.superio[i].port, b = board.machine.superio[j].port;
      fuzz::require(a != b && a + 1 != b && b + 1 != a, "no two chips decode the same port");
    }

  const nlohmann::json printed = sim::boardToJson(board);
  sim::Board again;
  try {
    again = sim::parseBoard(printed, kFileName);
  } catch (const sim::BoardError &e) {
    fuzz::require(false, std::string("a printed board loads again, but: ") + e.what() +
                             "\nprinted: " + printed.dump());
  }
  fuzz::require(sim::boardToJson(again) == printed,
                "a printed board loads to the same board\nprinted: " + printed.dump());
  return 0;
}
