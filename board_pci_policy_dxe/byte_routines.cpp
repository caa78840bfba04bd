#include "board_pci_policy_dxe/byte_routines.h"

namespace {

// A 64-bit view of GUID bytes that may alias them and need not be aligned.
typedef UINT64 __attribute__((may_alias, aligned(1))) GUID_HALF;

} // namespace

VOID *CopyBytes(VOID *Destination, CONST VOID *Source, UINTN Length) {
  volatile UINT8 *To = static_cast<volatile UINT8 *>(Destination);
  CONST volatile UINT8 *From = static_cast<CONST volatile UINT8 *>(Source);
  if (Length == 0 || To == From) {
    return Destination;
  }
  if (reinterpret_cast<UINTN>(From) > reinterpret_cast<UINTN>(To)) {
    // Each byte is read before a later write could land on it.
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; Index--) {
      To[Index - 1] = From[Index - 1];
    }
  }
  return Destination;
}

VOID *ZeroBytes(VOID *Buffer, UINTN Length) {
  volatile UINT8 *To = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = 0;
  }
  return Buffer;
}

BOOLEAN GuidEqual(CONST EFI_GUID *GuidA, CONST EFI_GUID *GuidB) {
  CONST GUID_HALF *A = reinterpret_cast<CONST GUID_HALF *>(GuidA);
  CONST GUID_HALF *B = reinterpret_cast<CONST GUID_HALF *>(GuidB);
  return (A[0] == B[0] && A[1] == B[1]) ? TRUE : FALSE;
}
