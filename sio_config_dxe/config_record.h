// The configuration record's defaults, presence flags and the two variables that hold it.
#pragma once

#include "firmware/contract/sio_config_record.h"
#include "firmware/uefi/base.h"

// Fills all 159 bytes with the default record: UARTs at their legacy bases, everything else 0
// except LDN 7 of the keyless chip.
VOID SioSetConfigDefaults(SIO_CONFIG *Config);

// Writes Value to the Present byte of the slot's sub-record; a slot above 8 changes nothing.
VOID SioSetSlotPresent(SIO_CONFIG *Record, UINT32 Slot, UINT8 Value);

// Reads "TolmSioConfig" into Config, or stores the defaults under both names when it cannot.
VOID SioLoadOrCreateConfig(SIO_CONFIG *Config);

// Probes the nine placements and stores the presence flags and the chip count in Config and in
// the defaults copy, then writes both variables.
VOID SioRefreshPresence(SIO_CONFIG *Config);
