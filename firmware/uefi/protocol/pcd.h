// Platform configuration value store: dynamic values addressed by token space and token number.
#pragma once

#include "firmware/uefi/system_table.h"

// Identifies the protocol itself. The token-space GUIDs that its services take are a separate
// argument.
inline constexpr EFI_GUID gEfiPcdProtocolGuid = {
    0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};

// Registered through CallbackOnSet. It receives the token space and number that changed, plus a
// pointer to the new value and that value's size in bytes.
typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK)(CONST EFI_GUID *Guid, UINTN CallBackToken,
                                                VOID *TokenData, UINTN TokenDataSize);

typedef VOID(EFIAPI *EFI_PCD_PROTOCOL_SET_SKU)(UINTN SkuId);
typedef UINT8(EFIAPI *EFI_PCD_PROTOCOL_GET_8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16(EFIAPI *EFI_PCD_PROTOCOL_GET_16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32(EFIAPI *EFI_PCD_PROTOCOL_GET_32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64(EFIAPI *EFI_PCD_PROTOCOL_GET_64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
// Returns a pointer rather than a value; GetSize on the same token gives its length in bytes.
typedef VOID *(EFIAPI *EFI_PCD_PROTOCOL_GET_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN(EFIAPI *EFI_PCD_PROTOCOL_GET_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN(EFIAPI *EFI_PCD_PROTOCOL_GET_SIZE)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_8)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                   UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_16)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                    UINT16 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_32)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                    UINT32 Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_64)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                    UINT64 Value);
// SizeOfValue is passed by pointer, unlike the scalar setters, so the length of Buffer travels in
// and the store can write a length back.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                         UINTN *SizeOfValue, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_SET_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber,
                                                         BOOLEAN Value);
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CALLBACK_ON_SET)(
    CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// Takes the same token and function pointer that CallbackOnSet was given, so that registration is
// the one removed.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_CANCEL_CALLBACK)(
    CONST EFI_GUID *Guid, UINTN TokenNumber, EFI_PCD_PROTOCOL_CALLBACK CallBackFunction);
// TokenNumber is passed by pointer so each call can overwrite it with the next token in the space
// named by Guid. Repeated calls walk that space one token at a time.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN)(CONST EFI_GUID *Guid,
                                                            UINTN *TokenNumber);
// Walks token spaces the same way, by overwriting *Guid on each call.
typedef EFI_STATUS(EFIAPI *EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE)(CONST EFI_GUID **Guid);

// Eighteen function slots in a fixed order. Callers reach each service by its offset, so members
// must not be reordered, inserted or removed.
struct EFI_PCD_PROTOCOL {
  EFI_PCD_PROTOCOL_SET_SKU SetSku;
  EFI_PCD_PROTOCOL_GET_8 Get8;
  EFI_PCD_PROTOCOL_GET_16 Get16;
  EFI_PCD_PROTOCOL_GET_32 Get32;
  EFI_PCD_PROTOCOL_GET_64 Get64;
  EFI_PCD_PROTOCOL_GET_POINTER GetPtr;
  EFI_PCD_PROTOCOL_GET_BOOLEAN GetBool;
  EFI_PCD_PROTOCOL_GET_SIZE GetSize;
  EFI_PCD_PROTOCOL_SET_8 Set8;
  EFI_PCD_PROTOCOL_SET_16 Set16;
  EFI_PCD_PROTOCOL_SET_32 Set32;
  EFI_PCD_PROTOCOL_SET_64 Set64;
  EFI_PCD_PROTOCOL_SET_POINTER SetPtr;
  EFI_PCD_PROTOCOL_SET_BOOLEAN SetBool;
  EFI_PCD_PROTOCOL_CALLBACK_ON_SET CallbackOnSet;
  EFI_PCD_PROTOCOL_CANCEL_CALLBACK CancelCallback;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN GetNextToken;
  EFI_PCD_PROTOCOL_GET_NEXT_TOKEN_SPACE GetNextTokenSpace;
};

#if defined(__x86_64__)
// Every member is one pointer, so on x64 an offset is index × 8. Get64 is index 4 (0x20), Set64 is
// index 11 (0x58), and 18 slots make 0x90.
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 0x20, "x64 PCD protocol");
static_assert(offsetof(EFI_PCD_PROTOCOL, Set64) == 0x58, "x64 PCD protocol");
static_assert(sizeof(EFI_PCD_PROTOCOL) == 0x90, "x64 PCD protocol");
#elif defined(__i386__)
// IA32 uses the same indices at 4 bytes each: 4 × 4 = 16 and 11 × 4 = 44.
static_assert(offsetof(EFI_PCD_PROTOCOL, Get64) == 16, "IA32 PCD protocol");
static_assert(offsetof(EFI_PCD_PROTOCOL, Set64) == 44, "IA32 PCD protocol");
#endif
