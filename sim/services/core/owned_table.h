// A service table handed to firmware, followed by a pointer to the stand-in that serves it. The
// table comes first, so the pointer firmware passes back (a protocol's This, the PEI services
// table) leads to its owner without any global state.
#pragma once

#include "sim/services/core/handed_objects.h"

#include <type_traits>

namespace sim {

template <typename Table, typename Owner> struct OwnedTable {
  Table table{};
  Owner *owner = nullptr;

  static Owner &ownerOf(const Table *t) {
    static_assert(std::is_standard_layout_v<OwnedTable>, "the table must sit at offset 0");
    return *reinterpret_cast<const OwnedTable *>(t)->owner;
  }
};

} // namespace sim
