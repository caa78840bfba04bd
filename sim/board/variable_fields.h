// Variables whose layout the board's firmware fixes: the bytes a driver reads, by name, so that a
// board file can set them without writing the whole variable in hex.
#pragma once

#include "sim/common/guid.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// One byte a driver reads, and what it does with it.
struct NamedByte {
  std::string_view name;
  size_t offset;
  std::string_view effect;
};

struct VariableLayout {
  std::u16string_view name;
  Guid guid;
  // The size of the variable a board gets when it names fields only: what the reader asks for.
  size_t size;
  std::span<const NamedByte> fields;
};

// The layout of variable (name, guid) when boardsim knows it; nullptr otherwise.
const VariableLayout *knownVariableLayout(std::u16string_view name, const Guid &guid);

// Every known layout, for messages and documentation.
std::span<const VariableLayout> knownVariableLayouts();

// The field of `layout` called `name`; nullptr when there is none.
const NamedByte *namedByte(const VariableLayout &layout, std::string_view name);

// True when `data` is what naming fields alone makes: the layout's size, zero outside the fields.
bool describedByFields(const VariableLayout &layout, const std::vector<uint8_t> &data);

} // namespace sim
