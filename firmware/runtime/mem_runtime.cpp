// The four byte routines that the compiler emits calls to for structure copies and initialisers
// even in freestanding code. Target build only: the host links its C library's versions.
// Byte loops are enough for the few small records that need them; the target compiles with
// -fno-builtin, which keeps the compiler from turning these loops back into calls to themselves
// (the header check disassembles the objects to prove there is no call).
#include "firmware/uefi/base.h"

extern "C" {

void *memset(void *Destination, int Value, size_t Count) {
  unsigned char *Out = static_cast<unsigned char *>(Destination);
  const unsigned char Byte = static_cast<unsigned char>(Value);
  for (size_t Index = 0; Index < Count; ++Index) {
    Out[Index] = Byte;
  }
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Count) {
  unsigned char *Out = static_cast<unsigned char *>(Destination);
  const unsigned char *In = static_cast<const unsigned char *>(Source);
  for (size_t Index = 0; Index < Count; ++Index) {
    Out[Index] = In[Index];
  }
  return Destination;
}

// Overlap-safe: copies forwards when the destination lies below the source, backwards otherwise.
void *memmove(void *Destination, const void *Source, size_t Count) {
  unsigned char *Out = static_cast<unsigned char *>(Destination);
  const unsigned char *In = static_cast<const unsigned char *>(Source);
  if (Out == In || Count == 0) {
    return Destination;
  }
  if (reinterpret_cast<uintptr_t>(Out) < reinterpret_cast<uintptr_t>(In)) {
    for (size_t Index = 0; Index < Count; ++Index) {
      Out[Index] = In[Index];
    }
  } else {
    for (size_t Index = Count; Index > 0; --Index) {
      Out[Index - 1] = In[Index - 1];
    }
  }
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Count) {
  const unsigned char *A = static_cast<const unsigned char *>(Left);
  const unsigned char *B = static_cast<const unsigned char *>(Right);
  for (size_t Index = 0; Index < Count; ++Index) {
    if (A[Index] != B[Index]) {
      return A[Index] < B[Index] ? -1 : 1;
    }
  }
  return 0;
}

} // extern "C"
