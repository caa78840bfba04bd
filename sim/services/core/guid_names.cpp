/*
 * Turns GUIDs into readable labels for trace lines. It scans a fixed table that points at the
 * firmware's GUID constants and compares raw bytes. When nothing matches, it falls back to the
 * GUID's registry string.
 */
#include "sim/services/core/guid_names.h"

#include "firmware/contract/board_setup_data.h"
#include "firmware/contract/legacy_device_interface.h"
#include "firmware/contract/lockbox_messages.h"
#include "firmware/contract/sio_config_record.h"
#include "firmware/contract/sio_early_init_done.h"
#include "firmware/contract/tsc_frequency_table.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/protocol/acpi_support.h"
#include "firmware/uefi/protocol/firmware_volume2.h"
#include "firmware/uefi/protocol/loaded_image.h"
#include "firmware/uefi/protocol/pcd.h"
#include "firmware/uefi/protocol/smm_base2.h"
#include "firmware/uefi/protocol/smm_communication.h"
#include "firmware/uefi/system_table.h"

#include <cstring>

namespace sim {
namespace {

struct KnownGuid {
  const EFI_GUID *guid;
  std::string_view name;
};

// A GUID gets a name only if it has an entry here and its header is included above. If two entries
// held the same bytes, the one listed first would win.
constexpr KnownGuid kKnown[] = {
    {&gEfiPcdProtocolGuid, "EFI_PCD_PROTOCOL_GUID"},
    {&gEfiLoadedImageProtocolGuid, "EFI_LOADED_IMAGE_PROTOCOL_GUID"},
    {&gEfiDevicePathProtocolGuid, "EFI_DEVICE_PATH_PROTOCOL_GUID"},
    {&gEfiFirmwareVolume2ProtocolGuid, "EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID"},
    {&gEfiAcpiSupportProtocolGuid, "EFI_ACPI_SUPPORT_PROTOCOL_GUID"},
    {&gEfiAcpiTableProtocolGuid, "EFI_ACPI_TABLE_PROTOCOL_GUID"},
    {&gEfiSmmBase2ProtocolGuid, "EFI_SMM_BASE2_PROTOCOL_GUID"},
    {&gEfiSmmCommunicationProtocolGuid, "EFI_SMM_COMMUNICATION_PROTOCOL_GUID"},
    {&gEfiDxeSmmReadyToLockProtocolGuid, "EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID"},
    {&gEfiSmmReadyToLockProtocolGuid, "EFI_SMM_READY_TO_LOCK_PROTOCOL_GUID"},
    {&gEfiEventReadyToBootGuid, "EFI_EVENT_GROUP_READY_TO_BOOT"},
    {&gEfiEventExitBootServicesGuid, "EFI_EVENT_GROUP_EXIT_BOOT_SERVICES"},
    {&gEfiGlobalVariableGuid, "EFI_GLOBAL_VARIABLE_GUID"},
    {&SIO_EARLY_INIT_DONE_PPI_GUID, "SIO_EARLY_INIT_DONE_PPI_GUID"},
    {&SIO_CONFIG_VARIABLE_GUID, "SIO_CONFIG_VARIABLE_GUID"},
    {&LEGACY_SERIAL_DEVICE_GUID, "LEGACY_SERIAL_DEVICE_GUID"},
    {&LEGACY_PARALLEL_DEVICE_GUID, "LEGACY_PARALLEL_DEVICE_GUID"},
    {&LEGACY_FLOPPY_DEVICE_GUID, "LEGACY_FLOPPY_DEVICE_GUID"},
    {&LEGACY_PS2_DEVICE_GUID, "LEGACY_PS2_DEVICE_GUID"},
    {&gBoardSetupDataProtocolGuid, "BOARD_SETUP_DATA_PROTOCOL_GUID"},
    {&gSetupVariableGuid, "SETUP_VARIABLE_GUID"},
    {&gTscFrequencyTableGuid, "TSC_FREQUENCY_TABLE_GUID"},
    {&gLockboxServiceGuid, "LOCKBOX_SERVICE_GUID"},
};

} // namespace

std::optional<std::string_view> knownGuidName(const Guid &guid) {
  for (const KnownGuid &k : kKnown)
    if (std::memcmp(k.guid, guid.data(), sizeof(EFI_GUID)) == 0)
      return k.name;
  return std::nullopt;
}

std::string guidLabel(const Guid &guid, bool braces) {
  // A known name is returned bare, because braces apply only to the registry form.
  if (const auto name = knownGuidName(guid))
    return std::string(*name);
  return braces ? "{" + guid.str() + "}" : guid.str();
}

std::string guidLabel(const EFI_GUID *guid, bool braces) {
  // A null pointer yields "(null)" without being read. Otherwise the bytes are copied into a Guid
  // and labelled as above.
  return guid ? guidLabel(Guid::fromBytes(guid), braces) : "(null)";
}

} // namespace sim
