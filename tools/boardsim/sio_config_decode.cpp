/*
 * Describes a Super I/O configuration record in two ways, both driven by the SIO_CONFIG_SLOT_KINDS
 * and SIO_CONFIG_SLOT_OFFSET tables. One is a flat field list with offsets and sizes, built once
 * from the structs' offsetof values and cached. The other is a per-slot JSON tree read by copying
 * each sub-record struct out of the bytes. decodeRecordFields accepts a file of any length and
 * lists as many fields as it covers. decodeSioConfig needs exactly sizeof(SIO_CONFIG) bytes. The
 * print functions turn each JSON form back into aligned text.
 */
#include "tools/boardsim/sio_config_decode.h"

#include "firmware/contract/sio_config_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace boardsim {
namespace {

using nlohmann::json;

json uarts(const SIO_UART_CONFIG *u, size_t n) {
  json list = json::array();
  for (size_t i = 0; i < n; ++i) {
    SIO_UART_CONFIG c;
    // Base becomes a hex string (0x3f8 gives "0x3f8"); emptySlot therefore compares it with "0x0",
    // not with 0.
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
  // update merges the kind-specific keys into the common ones, and a clashing key would overwrite
  // them; no caller's field names clash with slot, kind, present or uarts.
  j.update(fields);
  return j;
}

// The fields of one sub-record lying at `base`, in byte order.
class LayoutBuilder {
public:
  // Keeps a reference to `out`, so the builder must not outlive that vector.
  LayoutBuilder(std::vector<RecordField> &out, int slot, size_t base)
      : out_(out), slot_(slot), base_(base) {}
  // Offsets are relative to the sub-record; adding base_ makes them absolute within the whole
  // record.
  void byte(const char *name, size_t offset) { out_.push_back({slot_, name, base_ + offset, 1}); }
  void uarts(size_t offset, size_t count) {
    for (size_t u = 0; u < count; ++u) {
      // Each UART occupies sizeof(SIO_UART_CONFIG) bytes in turn, and yields three fields, with
      // Base two bytes wide.
      const size_t at = base_ + offset + u * sizeof(SIO_UART_CONFIG);
      out_.push_back(
          {slot_, fmt::format("uart {} irq", u), at + offsetof(SIO_UART_CONFIG, Irq), 1});
      out_.push_back({slot_, fmt::format("uart {} base", u), at + offsetof(SIO_UART_CONFIG, Base),
                      sizeof(uint16_t)});
      out_.push_back(
          {slot_, fmt::format("uart {} enable", u), at + offsetof(SIO_UART_CONFIG, Enable), 1});
    }
  }

private:
  std::vector<RecordField> &out_;
  int slot_;
  size_t base_;
};

// The fields of the sub-record of `kind` lying at `base`, in byte order.
void addSlotFields(std::vector<RecordField> &fields, int slot, SIO_CONFIG_SLOT_KIND kind,
                   size_t base) {
  LayoutBuilder b(fields, slot, base);
  // Each case's calls must follow its struct's field order to keep the layout in byte order; an
  // unknown kind adds no fields.
  switch (kind) {
  case SioSlotKeyless:
    b.byte("present", offsetof(SIO_KEYLESS_CONFIG, Present));
    b.uarts(offsetof(SIO_KEYLESS_CONFIG, Uart), 2);
    b.byte("ldn7_enable", offsetof(SIO_KEYLESS_CONFIG, Ldn7Enable));
    break;
  case SioSlotKey87:
    b.byte("present", offsetof(SIO_KEY87_CONFIG, Present));
    b.byte("kbc_enable", offsetof(SIO_KEY87_CONFIG, KbcEnable));
    b.uarts(offsetof(SIO_KEY87_CONFIG, Uart), 2);
    b.byte("fdc_enable", offsetof(SIO_KEY87_CONFIG, FdcEnable));
    b.byte("ldn0b_enable", offsetof(SIO_KEY87_CONFIG, Ldn0BEnable));
    b.byte("lpt_enable", offsetof(SIO_KEY87_CONFIG, LptEnable));
    b.byte("lpt_reg_f0", offsetof(SIO_KEY87_CONFIG, LptRegF0));
    b.byte("lpt_irq", offsetof(SIO_KEY87_CONFIG, LptIrq));
    b.byte("global_reg_28", offsetof(SIO_KEY87_CONFIG, GlobalReg28));
    b.byte("ldn8_value", offsetof(SIO_KEY87_CONFIG, Ldn8Value));
    break;
  case SioSlotKey55:
    b.byte("present", offsetof(SIO_KEY55_CONFIG, Present));
    b.byte("kbc_enable", offsetof(SIO_KEY55_CONFIG, KbcEnable));
    b.uarts(offsetof(SIO_KEY55_CONFIG, Uart), 4);
    b.byte("fdc_enable", offsetof(SIO_KEY55_CONFIG, FdcEnable));
    b.byte("lpt_enable", offsetof(SIO_KEY55_CONFIG, LptEnable));
    b.byte("lpt_reg_f0", offsetof(SIO_KEY55_CONFIG, LptRegF0));
    b.byte("lpt_irq", offsetof(SIO_KEY55_CONFIG, LptIrq));
    break;
  case SioSlotKey67:
    b.byte("present", offsetof(SIO_KEY67_CONFIG, Present));
    b.uarts(offsetof(SIO_KEY67_CONFIG, Uart), 4);
    break;
  case SioSlotKey87At3F0:
    b.byte("present", offsetof(SIO_KEY87_AT_3F0_CONFIG, Present));
    b.uarts(offsetof(SIO_KEY87_AT_3F0_CONFIG, Uart), 2);
    b.byte("power_bit0", offsetof(SIO_KEY87_AT_3F0_CONFIG, PowerBit0));
    b.byte("lpt_enable", offsetof(SIO_KEY87_AT_3F0_CONFIG, LptEnable));
    b.byte("lpt_reg_f0", offsetof(SIO_KEY87_AT_3F0_CONFIG, LptRegF0));
    b.byte("lpt_irq", offsetof(SIO_KEY87_AT_3F0_CONFIG, LptIrq));
    b.byte("global_reg_28", offsetof(SIO_KEY87_AT_3F0_CONFIG, GlobalReg28));
    break;
  }
}

std::vector<RecordField> buildLayout() {
  // The slots in the order their sub-records lie in the record.
  std::vector<int> byOffset(SIO_CONFIG_SLOTS);
  for (size_t n = 0; n < byOffset.size(); ++n)
    byOffset[n] = static_cast<int>(n);
  // Slot numbers need not follow their offsets, so they are sorted by offset to emit fields in
  // byte order.
  std::sort(byOffset.begin(), byOffset.end(),
            [](int a, int b) { return SIO_CONFIG_SLOT_OFFSET[a] < SIO_CONFIG_SLOT_OFFSET[b]; });
  std::vector<RecordField> fields;
  for (const int n : byOffset)
    addSlotFields(fields, n, SIO_CONFIG_SLOT_KINDS[n], SIO_CONFIG_SLOT_OFFSET[n]);
  // The chip count belongs to no slot, so it gets -1 and is appended after every slot's fields.
  fields.push_back({-1, "chip_count", offsetof(SIO_CONFIG, ChipCount), 1});
  return fields;
}

// One sub-record of kind `Config`, copied out of the record at its slot's offset.
template <typename Config> Config subRecord(const std::vector<uint8_t> &bytes, int n) {
  Config c;
  // No bounds check here: decodeSioConfig checks the whole record's size before any slot is read.
  std::memcpy(&c, bytes.data() + SIO_CONFIG_SLOT_OFFSET[n], sizeof c);
  return c;
}

json decodeSlot(const std::vector<uint8_t> &bytes, int n) {
  switch (SIO_CONFIG_SLOT_KINDS[n]) {
  case SioSlotKeyless: {
    const auto s = subRecord<SIO_KEYLESS_CONFIG>(bytes, n);
    return slot(n, "keyless", s.Present, uarts(s.Uart, 2), {{"ldn7_enable", s.Ldn7Enable}});
  }
  case SioSlotKey87: {
    const auto s = subRecord<SIO_KEY87_CONFIG>(bytes, n);
    return slot(n, "key87", s.Present, uarts(s.Uart, 2),
                {{"kbc_enable", s.KbcEnable},
                 {"fdc_enable", s.FdcEnable},
                 {"ldn0b_enable", s.Ldn0BEnable},
                 {"lpt_enable", s.LptEnable},
                 {"lpt_reg_f0", s.LptRegF0},
                 {"lpt_irq", s.LptIrq},
                 {"global_reg_28", s.GlobalReg28},
                 {"ldn8_value", s.Ldn8Value}});
  }
  case SioSlotKey55: {
    const auto s = subRecord<SIO_KEY55_CONFIG>(bytes, n);
    return slot(n, "key55", s.Present, uarts(s.Uart, 4),
                {{"kbc_enable", s.KbcEnable},
                 {"fdc_enable", s.FdcEnable},
                 {"lpt_enable", s.LptEnable},
                 {"lpt_reg_f0", s.LptRegF0},
                 {"lpt_irq", s.LptIrq}});
  }
  case SioSlotKey67: {
    const auto s = subRecord<SIO_KEY67_CONFIG>(bytes, n);
    return slot(n, "key67", s.Present, uarts(s.Uart, 4), json::object());
  }
  case SioSlotKey87At3F0: {
    const auto s = subRecord<SIO_KEY87_AT_3F0_CONFIG>(bytes, n);
    return slot(n, "key87_at_3f0", s.Present, uarts(s.Uart, 2),
                {{"power_bit0", s.PowerBit0},
                 {"lpt_enable", s.LptEnable},
                 {"lpt_reg_f0", s.LptRegF0},
                 {"lpt_irq", s.LptIrq},
                 {"global_reg_28", s.GlobalReg28}});
  }
  }
  // Reached only for a kind the switch does not know; that slot decodes to null.
  return nullptr;
}

} // namespace

const std::vector<RecordField> &recordLayout() {
  // Built on first use only; a function-local static is initialised once, even across threads.
  static const std::vector<RecordField> layout = buildLayout();
  return layout;
}

json decodeRecordFields(const std::vector<uint8_t> &bytes) {
  json fields = json::array();
  for (const RecordField &f : recordLayout()) {
    // The layout is in offset order, so a short file yields a prefix of the fields; a 10-byte file
    // lists only the fields ending at or before byte 10.
    if (f.offset + f.size > bytes.size())
      break;
    const unsigned value =
        f.size == 2 ? bytes[f.offset] | bytes[f.offset + 1] << 8 : bytes[f.offset];
    fields.push_back({{"offset", f.offset},
                      {"size", f.size},
                      {"slot", f.slot < 0 ? json(nullptr) : json(f.slot)},
                      {"field", f.name},
                      {"value", fmt::format("{:#x}", value)}});
  }
  // "decoded" is null unless the bytes are exactly one record long.
  return {{"size", bytes.size()}, {"fields", fields}, {"decoded", decodeSioConfig(bytes)}};
}

void printRecordFields(const json &record, std::ostream &out) {
  // The same widths serve the heading and the rows, so each heading stands over its column.
  out << fmt::format("{:>6} {:>4}  {:<4} {:<16} {}\n", "offset", "size", "slot", "field", "value");
  for (const auto &f : record["fields"])
    out << fmt::format("{:>6} {:>4}  {:<4} {:<16} {}\n", f["offset"].get<size_t>(),
                       f["size"].get<size_t>(),
                       f["slot"].is_null() ? std::string("-") : f["slot"].dump(),
                       f["field"].get<std::string>(), f["value"].get<std::string>());
}

json decodeSioConfig(const std::vector<uint8_t> &bytes) {
  // Any other length returns null, and printSioConfig must not be given that null.
  if (bytes.size() != sizeof(SIO_CONFIG))
    return nullptr;
  json slots = json::array();
  for (int n = 0; n < static_cast<int>(SIO_CONFIG_SLOTS); ++n)
    slots.push_back(decodeSlot(bytes, n));
  // Read straight from the bytes, since ChipCount lies outside every slot.
  const uint8_t chipCount = bytes[offsetof(SIO_CONFIG, ChipCount)];
  return {{"slots", slots}, {"chip_count", chipCount}};
}

namespace {

// A slot that is not present and whose every field is 0: nothing to show but its number.
bool emptySlot(const json &slot) {
  // "present" is tested like any other field, so a slot marked present is never empty.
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
  // Each pass extends j while the next number is one more. For 0, 2, 3, 4, 5, 8 the second pass
  // stops at 5 and emits "2-5". Input must be ascending; a repeat such as 2, 2 is printed twice.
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
  // Slots arrive in number order from decodeSioConfig, so the empty list is ascending, as
  // numberRuns needs.
  for (const auto &s : d["slots"]) {
    if (emptySlot(s))
      empty.push_back(s["slot"].get<int>());
    else
      shown.push_back(&s);
  }
  // The chip count line is always printed; the run of empty slots is added only when there is one.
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
    // nlohmann's default object keeps keys sorted, so the other settings print alphabetically, not
    // in record order. Only non-zero values are shown.
    for (auto it = s->begin(); it != s->end(); ++it)
      if (it.key() != "slot" && it.key() != "kind" && it.key() != "present" &&
          it.key() != "uarts" && it.value() != 0)
        settings += fmt::format(" {}={}", it.key(), it.value().dump());
    if (!settings.empty())
      out << fmt::format("{}     {}\n", indent, settings.substr(1));
  }
}

} // namespace boardsim
