// Every protocol, PPI and event-group declaration the modules use, for code that wants them all.
#pragma once

#include "firmware/uefi/acpi.h"
#include "firmware/uefi/boot_script.h"
#include "firmware/uefi/event_groups.h"
#include "firmware/uefi/firmware_file.h"
#include "firmware/uefi/smm_system_table.h"
#include "firmware/uefi/system_table.h"
#include "firmware/uefi/protocol/acpi_support.h"
#include "firmware/uefi/protocol/firmware_volume2.h"
#include "firmware/uefi/protocol/loaded_image.h"
#include "firmware/uefi/protocol/pcd.h"
#include "firmware/uefi/protocol/smm_base2.h"
#include "firmware/uefi/protocol/smm_communication.h"
