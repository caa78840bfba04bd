#include "sio/sio_access.h"

#include "firmware/cpu_primitives.h"

VOID SioEnterConfig(UINT16 Port, UINT8 Key) {
  // Every key is written twice, 0xFF included: skipping a keyless row is the caller's decision.
  PortOut8(Port, Key);
  PortOut8(Port, Key);
}

VOID SioExitConfig(UINT16 Port, UINT8 Key) {
  PortOut8(Port, Key);
}

UINT8 SioReadReg(UINT16 Port, UINT8 Register) {
  PortOut8(Port, Register);
  return PortIn8(static_cast<UINT16>(Port + 1));
}

VOID SioWriteReg(UINT16 Port, UINT8 Register, UINT8 Value) {
  PortOut8(Port, Register);
  PortOut8(static_cast<UINT16>(Port + 1), Value);
}
