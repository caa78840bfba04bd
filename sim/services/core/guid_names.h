// Names of the GUIDs the simulated platform knows: the protocols, PPIs, event groups,
// configuration tables and variable vendors that its firmware and its services use. Trace lines
// show a known GUID by name and any other in registry form.
#pragma once

#include "firmware/uefi/base.h"
#include "sim/common/guid.h"

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// "EFI_PCD_PROTOCOL_GUID" and the like; nullopt for a GUID not in the list.
std::optional<std::string_view> knownGuidName(const Guid &guid);
// The name of a known GUID, else its registry form ("{...}" when `braces`); "(null)" for null.
std::string guidLabel(const EFI_GUID *guid, bool braces = false);
std::string guidLabel(const Guid &guid, bool braces = false);

} // namespace sim
