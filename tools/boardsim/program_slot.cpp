/*
 * Runs one Super I/O catalogue row's programming procedure against the machine a boot left, then
 * reports what it did. programSlot checks the slot and takes the full configuration record from
 * the request or from the board's stored TolmSioConfig variable. It hands the procedure that row's
 * sub-record at the slot's catalogue offset and counts the trace lines added under the program
 * event. It then snapshots the chip fitted at the row's key port with chipRegisters. printProgram
 * reads back exactly the keys programSlot writes.
 */
#include "tools/boardsim/program_slot.h"

// The one place outside the modules that calls their procedures directly: --program runs the
// Super I/O programming procedure of one slot on its own, so it takes the procedures and the
// catalogue from the shared Super I/O code itself rather than from a contract header.
#include "firmware/contract/sio_config_record.h"
#include "sio/sio_catalogue.h"
#include "sio/sio_program.h"

#include <fmt/format.h>

namespace boardsim {
namespace {

using nlohmann::json;

// Compares the function pointer with each known procedure; any other pointer, null included, gives
// "(none)".
const char *procedureName(SIO_PROGRAM_PROC p) {
  if (p == SioProgramKeyless)
    return "SioProgramKeyless";
  if (p == SioProgramKey87)
    return "SioProgramKey87";
  if (p == SioProgramKey55)
    return "SioProgramKey55";
  if (p == SioProgramKey67)
    return "SioProgramKey67";
  if (p == SioProgramKey87At3F0)
    return "SioProgramKey87At3F0";
  return "(none)";
}

// Lower-case hex with a 0x prefix, so 0x2E prints as "0x2e"; as JSON object keys these strings
// sort as text, so "0x10" comes before "0x2".
std::string hex(unsigned v) {
  return fmt::format("{:#x}", v);
}

// The listed global registers are always recorded, zero or not; within the sixteen LDNs only
// nonzero registers are kept, and an LDN with none is left out.
json chipRegisters(const sim::SuperIoChip &chip) {
  json globals = json::object();
  for (uint8_t r : {0x22, 0x24, 0x25, 0x28, 0x29, 0x2C, 0x2D})
    globals[hex(r)] = hex(chip.globalReg(r));
  json ldns = json::array();
  for (unsigned l = 0; l < 0x10; ++l) {
    json regs = json::object();
    for (uint8_t r : {0x30, 0x60, 0x61, 0x62, 0x63, 0x70, 0x72, 0x74, 0xF0, 0xF1, 0xF5, 0xF6})
      if (chip.ldnReg(l, r) != 0)
        regs[hex(r)] = hex(chip.ldnReg(l, r));
    if (!regs.empty())
      ldns.push_back({{"ldn", hex(l)}, {"registers", regs}});
  }
  // in_config_mode is true only when the chip reports config mode and its configuration has a key.
  json j = {{"port", hex(chip.config().port)},
            {"global", globals},
            {"ldns", ldns},
            {"in_config_mode", chip.inConfigMode() && chip.config().key.has_value()}};
  // The indexed block is added only when a runtime block exists with a nonzero index offset; all
  // 256 indices are read and only nonzero ones kept, and printProgram tests for the key.
  if (const auto &b = chip.runtimeBlock(); b && b->indexOffset) {
    json indexed = json::object();
    for (unsigned r = 0; r < 256; ++r)
      if (chip.runtimeIndexedReg(static_cast<uint8_t>(r)) != 0)
        indexed[hex(r)] = hex(chip.runtimeIndexedReg(static_cast<uint8_t>(r)));
    j["ldn_0b_indexed"] = indexed;
  }
  return j;
}

} // namespace

json programSlot(sim::BootReport &report, const ProgramRequest &request) {
  // Checked before the catalogue is indexed.
  if (request.slot >= SIO_CATALOGUE_ROWS)
    throw ProgramError(
        fmt::format("--program: slot {} is not a catalogue slot (0 to 8)", request.slot));
  const SIO_CHIP_DESCRIPTOR &row = gSioChipCatalogue[request.slot];
  std::vector<uint8_t> record;
  std::string source;
  // A record given in the request takes precedence; the stored variable is read only without one.
  if (request.record) {
    record = *request.record;
    source = "record file";
  } else {
    const auto *v =
        report.variables.find(u"TolmSioConfig", sim::Guid::fromBytes(&SIO_CONFIG_VARIABLE_GUID));
    if (!v)
      throw ProgramError(
          "--program: the board has no stored \"TolmSioConfig\"; give a record file");
    record = v->data;
    source = "stored TolmSioConfig";
  }
  // The size must match SIO_CONFIG exactly before any byte reaches the procedure.
  if (record.size() != sizeof(SIO_CONFIG))
    throw ProgramError(fmt::format("--program: the {} holds {} bytes, not a {}-byte record", source,
                                   record.size(), sizeof(SIO_CONFIG)));

  sim::Machine &machine = *report.machine;
  // Opens the trace section that is counted after the procedure returns.
  machine.trace().event("program");
  BOOLEAN result = FALSE;
  {
    // The binding lives only for the procedure's call; the braces end it before the trace is read.
    sim::CpuBinding bind(machine);
    result = row.Program(record.data() + SIO_CONFIG_SLOT_OFFSET[request.slot], row.KeyPort);
  }
  const size_t accesses = machine.trace().section("# event program").size();

  // Stays null when no chip answers to the row's key port; if several chips share the port, the
  // last one listed wins.
  json chip = nullptr;
  for (const auto &c : machine.chips())
    if (c->config().port == row.KeyPort)
      chip = chipRegisters(*c);
  return {{"slot", request.slot},
          {"port", hex(row.KeyPort)},
          {"procedure", procedureName(row.Program)},
          {"sub_record_from", source},
          {"result", result != FALSE},
          {"accesses", accesses},
          {"chip", chip}};
}

void printProgram(const json &p, std::ostream &out) {
  out << fmt::format("Programming slot {} at port {} with {} ({}): {}, {} accesses\n",
                     p["slot"].get<unsigned>(), p["port"].get<std::string>(),
                     p["procedure"].get<std::string>(), p["sub_record_from"].get<std::string>(),
                     p["result"].get<bool>() ? "TRUE (chip programmed)"
                                             : "FALSE (no chip answered)",
                     p["accesses"].get<size_t>());
  if (p["chip"].is_null()) {
    out << "  no chip is fitted at that port\n";
    return;
  }
  const json &c = p["chip"];
  std::string g;
  for (auto it = c["global"].begin(); it != c["global"].end(); ++it)
    g += fmt::format(" {}={}", it.key(), it.value().get<std::string>());
  out << "  global:" << g << '\n';
  for (const auto &l : c["ldns"]) {
    std::string r;
    for (auto it = l["registers"].begin(); it != l["registers"].end(); ++it)
      r += fmt::format(" {}={}", it.key(), it.value().get<std::string>());
    // The LDN is right-aligned in four columns, so "0x7" prints as " 0x7".
    out << fmt::format("  LDN {:>4}:{}\n", l["ldn"].get<std::string>(), r);
  }
  if (c.contains("ldn_0b_indexed")) {
    std::string r;
    for (auto it = c["ldn_0b_indexed"].begin(); it != c["ldn_0b_indexed"].end(); ++it)
      r += fmt::format(" {}={}", it.key(), it.value().get<std::string>());
    // An indexed block with nothing nonzero prints as "none written".
    out << "  LDN 0x0B index/data registers:" << (r.empty() ? " none written" : r) << '\n';
  }
}

} // namespace boardsim
