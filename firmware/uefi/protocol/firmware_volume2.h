// Firmware-volume protocol of the DXE phase: reads files and sections out of one volume.
#pragma once

#include "firmware/uefi/firmware_file.h"
#include "firmware/uefi/system_table.h"

inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

// With a reliable write, an interrupted WriteFile leaves the volume either as it was or with every
// file written; the unreliable policy makes no such promise.
typedef UINT32 EFI_FV_WRITE_POLICY;
#define EFI_FV_UNRELIABLE_WRITE 0x00000000U
#define EFI_FV_RELIABLE_WRITE 0x00000001U

// One file to write; WriteFile takes an array of NumberOfFiles of these.
struct EFI_FV_WRITE_FILE_DATA {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};

struct EFI_FIRMWARE_VOLUME2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// Attributes go in, and the resulting attributes come back through the same pointer.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  EFI_FV_ATTRIBUTES *FvAttributes);
// With *Buffer null the volume allocates the file buffer; with Buffer itself null only the size,
// type and attributes are returned.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             CONST EFI_GUID *NameGuid, VOID **Buffer,
                                             UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                             EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             UINT32 *AuthenticationStatus);
// With *Buffer null on entry the volume allocates the buffer from pool; the caller frees it.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                CONST EFI_GUID *NameGuid,
                                                EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
                                                VOID **Buffer, UINTN *BufferSize,
                                                UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                              UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
                                              EFI_FV_WRITE_FILE_DATA *FileData);
// Key is a caller buffer at least KeySize bytes long, and clearing it to zero restarts the walk
// from the first file; a FileType of EFI_FV_FILETYPE_ALL on entry matches any type.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                 VOID *Key, EFI_FV_FILETYPE *FileType,
                                                 EFI_GUID *NameGuid,
                                                 EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
// When Buffer is too small the service reports EFI_BUFFER_TOO_SMALL and the needed size in
// *BufferSize.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            CONST EFI_GUID *InformationType, UINTN *BufferSize,
                                            VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            CONST EFI_GUID *InformationType, UINTN BufferSize,
                                            CONST VOID *Buffer);

// Ten fields, all pointer sized except KeySize; on x64, KeySize at 0x30 is followed by 4 padding
// bytes, which is why ParentHandle sits at 0x38 rather than 0x34.
struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 0x18, "x64 FV2");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 0x30, "x64 FV2");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 0x38, "x64 FV2");
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, SetInfo) == 0x48, "x64 FV2");
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 0x50, "x64 FV2");
#elif defined(__i386__)
// On IA32 every field is 4 bytes, so ReadSection, the fourth, is at 12 and the ten fields make 40
// bytes.
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 12, "IA32 FV2");
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 40, "IA32 FV2");
#endif
