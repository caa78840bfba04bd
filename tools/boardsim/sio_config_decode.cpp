#include "tools/boardsim/sio_config_decode.h"

#include "sio/sio_config.h"

#include <fmt/format.h>

#include <cstring>

namespace boardsim {
namespace {

using nlohmann::json;

json uarts(const SIO_UART_CONFIG *u, size_t n) {
  json list = json::array();
  for (size_t i = 0; i < n; ++i) {
    SIO_UART_CONFIG c;
    std::memcpy(&c, &u[i], sizeof c);
    // Copied out of the packed record: formatting takes its arguments by reference, and Base
    // lies at an odd offset.
    const uint16_t base = c.Base;
    list.push_back({{"irq", c.Irq}, {"base", fmt::format("{:#x}", base)}, {"enable", c.Enable}});
  }
  return list;
}

json slot(int number, const char *kind, uint8_t present, json uartList, json fields) {
  json j = {{"slot", number}, {"kind", kind}, {"present", present}, {"uarts", std::move(uartList)}};
  j.update(fields);
  return j;
}

} // namespace

json decodeSioConfig(const std::vector<uint8_t> &bytes) {
  if (bytes.size() != sizeof(SIO_CONFIG))
    return nullptr;
  SIO_CONFIG c;
  std::memcpy(&c, bytes.data(), sizeof c);
  json slots = json::array();
  auto key87 = [&](int n, const SIO_KEY87_CONFIG &s) {
    slots.push_back(slot(n, "key87", s.Present, uarts(s.Uart, 2),
                         {{"kbc_enable", s.KbcEnable},
                          {"fdc_enable", s.FdcEnable},
                          {"ldn0b_enable", s.Ldn0BEnable},
                          {"lpt_enable", s.LptEnable},
                          {"lpt_reg_f0", s.LptRegF0},
                          {"lpt_irq", s.LptIrq},
                          {"global_reg_28", s.GlobalReg28},
                          {"ldn8_value", s.Ldn8Value}}));
  };
  auto key55 = [&](int n, const SIO_KEY55_CONFIG &s) {
    slots.push_back(slot(n, "key55", s.Present, uarts(s.Uart, 4),
                         {{"kbc_enable", s.KbcEnable},
                          {"fdc_enable", s.FdcEnable},
                          {"lpt_enable", s.LptEnable},
                          {"lpt_reg_f0", s.LptRegF0},
                          {"lpt_irq", s.LptIrq}}));
  };
  slots.push_back(slot(0, "keyless", c.Slot0.Present, uarts(c.Slot0.Uart, 2),
                       {{"ldn7_enable", c.Slot0.Ldn7Enable}}));
  key87(1, c.Slot1);
  key87(2, c.Slot2);
  key55(3, c.Slot3);
  key55(4, c.Slot4);
  key55(5, c.Slot5);
  slots.push_back(slot(6, "key67", c.Slot6.Present, uarts(c.Slot6.Uart, 4), json::object()));
  slots.push_back(slot(7, "key67", c.Slot7.Present, uarts(c.Slot7.Uart, 4), json::object()));
  slots.push_back(slot(8, "key87_at_3f0", c.Slot8.Present, uarts(c.Slot8.Uart, 2),
                       {{"power_bit0", c.Slot8.PowerBit0},
                        {"lpt_enable", c.Slot8.LptEnable},
                        {"lpt_reg_f0", c.Slot8.LptRegF0},
                        {"lpt_irq", c.Slot8.LptIrq},
                        {"global_reg_28", c.Slot8.GlobalReg28}}));
  return {{"slots", slots}, {"chip_count", c.ChipCount}};
}

namespace {

// A slot that is not present and whose every field is 0: nothing to show but its number.
bool emptySlot(const json &slot) {
  for (auto it = slot.begin(); it != slot.end(); ++it) {
    if (it.key() == "slot" || it.key() == "kind")
      continue;
    if (it.key() == "uarts") {
      for (const auto &u : *it)
        if (u["irq"] != 0 || u["base"] != "0x0" || u["enable"] != 0)
          return false;
    } else if (it.value() != 0) {
      return false;
    }
  }
  return true;
}

// "0, 2-5, 8"
std::string numberRuns(const std::vector<int> &numbers) {
  std::string out;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1)
      ++j;
    out += (out.empty() ? "" : ", ") + std::to_string(numbers[i]) +
           (j > i ? "-" + std::to_string(numbers[j]) : "");
    i = j + 1;
  }
  return out;
}

} // namespace

void printSioConfig(const json &d, std::ostream &out, const char *indent) {
  std::vector<int> empty;
  std::vector<const json *> shown;
  for (const auto &s : d["slots"]) {
    if (emptySlot(s))
      empty.push_back(s["slot"].get<int>());
    else
      shown.push_back(&s);
  }
  out << fmt::format("{}ChipCount {}{}\n", indent, d["chip_count"].get<int>(),
                     empty.empty()
                         ? std::string()
                         : fmt::format("; slots {} not present, every field 0", numberRuns(empty)));
  if (shown.empty())
    return;
  out << fmt::format("{}{:>4} {:<13} {:<7} {}\n", indent, "slot", "kind", "present",
                     "UARTs (base/irq/on), then the other settings that are not 0");
  for (const json *s : shown) {
    std::string line = fmt::format("{}{:>4} {:<13} {:<7}", indent, (*s)["slot"].get<int>(),
                                   (*s)["kind"].get<std::string>(), (*s)["present"].get<int>());
    for (const auto &u : (*s)["uarts"])
      line += fmt::format(" {:<13}",
                          fmt::format("{}/{}/{}", u["base"].get<std::string>(), u["irq"].get<int>(),
                                      u["enable"].get<int>() ? "on" : "off"));
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    out << line << '\n';
    std::string settings;
    for (auto it = s->begin(); it != s->end(); ++it)
      if (it.key() != "slot" && it.key() != "kind" && it.key() != "present" &&
          it.key() != "uarts" && it.value() != 0)
        settings += fmt::format(" {}={}", it.key(), it.value().dump());
    if (!settings.empty())
      out << fmt::format("{}     {}\n", indent, settings.substr(1));
  }
}

} // namespace boardsim
