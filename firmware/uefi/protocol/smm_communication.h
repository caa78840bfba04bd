// SMM communication protocol: passes a message buffer from boot services to an SMM handler,
// which answers in the same buffer.
#pragma once

#include "firmware/uefi/system_table.h"

inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

// Start of every message: the handler's GUID and the length of the data that follows.
struct EFI_SMM_COMMUNICATE_HEADER {
  EFI_GUID HeaderGuid;
  UINTN MessageLength;
  UINT8 Data[1];
};

#define EFI_SMM_COMMUNICATE_HEADER_SIZE (offsetof(EFI_SMM_COMMUNICATE_HEADER, Data))

struct EFI_SMM_COMMUNICATION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE2)(CONST EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                 VOID *CommBuffer, UINTN *CommSize);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
  EFI_SMM_COMMUNICATE2 Communicate;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16, "x64 SMM message");
static_assert(EFI_SMM_COMMUNICATE_HEADER_SIZE == 24, "x64 SMM message header is 24 bytes");
#elif defined(__i386__)
static_assert(EFI_SMM_COMMUNICATE_HEADER_SIZE == 20, "IA32 SMM message header is 20 bytes");
#endif
