// The nine placements a Super I/O chip may occupy on this board, in probe order: the one list
// that the early module's chip catalogue and the driver's probe table are both built from, so the
// two walks can never disagree on a port, a key or a slot.
#pragma once

#include "firmware/uefi/base.h"
#include "sio/sio_access.h"

struct SIO_PLACEMENT {
  UINT16 ConfigPort; // index port; the data port follows it
  UINT8 EnterKey;    // SIO_KEY_NONE: no key; the chip answers at once
  UINT8 ExitKey;
};

inline constexpr UINTN SIO_PLACEMENT_COUNT = 9;

// Row N is configuration slot N.
inline constexpr SIO_PLACEMENT SIO_PLACEMENTS[SIO_PLACEMENT_COUNT] = {
    {0x164E, SIO_KEY_NONE, SIO_KEY_NONE}, {0x002E, 0x87, SIO_EXIT_KEY},
    {0x004E, 0x87, SIO_EXIT_KEY},         {0x002E, 0x55, SIO_EXIT_KEY},
    {0x004E, 0x55, SIO_EXIT_KEY},         {0x164E, 0x55, SIO_EXIT_KEY},
    {0x002E, 0x67, SIO_EXIT_KEY},         {0x004E, 0x67, SIO_EXIT_KEY},
    {0x03F0, 0x87, SIO_EXIT_KEY},
};
