/*
 * Holds the variable layouts the simulator knows and answers three questions about them: which
 * layout a name and GUID pair has, where a named field lies within a layout, and whether given
 * bytes are exactly what naming fields alone would produce. The tables are constant arrays here,
 * so returned pointers and spans stay valid for the whole program.
 */
#include "sim/board/variable_fields.h"

#include "firmware/contract/board_setup_data.h"

#include <algorithm>

namespace sim {
namespace {

// The "Setup" variable the PCI policy driver reads whole into a 900-byte buffer; one byte of it
// decides register 0xE30 of every listed Ethernet controller.
constexpr NamedByte kSetupFields[] = {
    {"EthernetRegE30Set", SETUP_ETHERNET_REG_E30_SET_OFFSET,
     "nonzero: bits 17 and 18 of register 0xE30 of every listed Ethernet controller are set; "
     "zero: bits 16 to 18 are cleared"},
};

const VariableLayout kLayouts[] = {
    {SETUP_VARIABLE_NAME, Guid::fromBytes(&gSetupVariableGuid), SETUP_VARIABLE_BUFFER_SIZE,
     kSetupFields},
};

} // namespace

// Both name and GUID must match; the same name under another GUID gets nullptr.
const VariableLayout *knownVariableLayout(std::u16string_view name, const Guid &guid) {
  for (const auto &layout : kLayouts)
    if (layout.name == name && layout.guid == guid)
      return &layout;
  return nullptr;
}

std::span<const VariableLayout> knownVariableLayouts() {
  return kLayouts;
}

const NamedByte *namedByte(const VariableLayout &layout, std::string_view name) {
  const auto it = std::find_if(layout.fields.begin(), layout.fields.end(),
                               [&](const NamedByte &f) { return f.name == name; });
  return it == layout.fields.end() ? nullptr : &*it;
}

// Data of the layout's size that is zero except at field offsets passes, whatever those bytes
// hold; a nonzero byte anywhere else, or any other size, fails.
bool describedByFields(const VariableLayout &layout, const std::vector<uint8_t> &data) {
  if (data.size() != layout.size)
    return false;
  for (size_t i = 0; i < data.size(); ++i)
    if (data[i] != 0 && std::none_of(layout.fields.begin(), layout.fields.end(),
                                     [&](const NamedByte &f) { return f.offset == i; }))
      return false;
  return true;
}

} // namespace sim
