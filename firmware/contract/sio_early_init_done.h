// The PPI the early SIO module installs when it is done, for later PEI modules to wait on.
#pragma once

#include "firmware/uefi/base.h"

// {6F3BDEE2-6FCF-492E-80AC-7C786D9FC397}: installed when early SIO initialisation is done.
inline constexpr EFI_GUID SIO_EARLY_INIT_DONE_PPI_GUID = {
    0x6F3BDEE2, 0x6FCF, 0x492E, {0x80, 0xAC, 0x7C, 0x78, 0x6D, 0x9F, 0xC3, 0x97}};
