// GUID comparison for the harness application (freestanding: byte by byte).
#pragma once

#include "firmware/uefi/base.h"

inline BOOLEAN SameGuid(CONST EFI_GUID *A, CONST EFI_GUID &B) {
  if (A == nullptr) {
    return FALSE;
  }
  CONST UINT8 *X = reinterpret_cast<CONST UINT8 *>(A);
  CONST UINT8 *Y = reinterpret_cast<CONST UINT8 *>(&B);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    if (X[i] != Y[i]) {
      return FALSE;
    }
  }
  return TRUE;
}
