// Firmware-file and section vocabulary shared by the PEI services and the DXE firmware-volume
// protocol: file types, section types and the attribute words their services exchange.
#pragma once

#include "firmware/uefi/base.h"

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
typedef UINT8 EFI_SECTION_TYPE;

// File types.
#define EFI_FV_FILETYPE_ALL 0x00U
#define EFI_FV_FILETYPE_RAW 0x01U
#define EFI_FV_FILETYPE_FREEFORM 0x02U
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03U
#define EFI_FV_FILETYPE_PEI_CORE 0x04U
#define EFI_FV_FILETYPE_DXE_CORE 0x05U
#define EFI_FV_FILETYPE_PEIM 0x06U
#define EFI_FV_FILETYPE_DRIVER 0x07U
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08U
#define EFI_FV_FILETYPE_APPLICATION 0x09U
#define EFI_FV_FILETYPE_SMM 0x0AU
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0BU
#define EFI_FV_FILETYPE_COMBINED_SMM_DXE 0x0CU
#define EFI_FV_FILETYPE_SMM_CORE 0x0DU
#define EFI_FV_FILETYPE_FFS_PAD 0xF0U

// Section types.
#define EFI_SECTION_ALL 0x00U
#define EFI_SECTION_COMPRESSION 0x01U
#define EFI_SECTION_GUID_DEFINED 0x02U
#define EFI_SECTION_DISPOSABLE 0x03U
#define EFI_SECTION_PE32 0x10U
#define EFI_SECTION_PIC 0x11U
#define EFI_SECTION_TE 0x12U
#define EFI_SECTION_DXE_DEPEX 0x13U
#define EFI_SECTION_VERSION 0x14U
#define EFI_SECTION_USER_INTERFACE 0x15U
#define EFI_SECTION_COMPATIBILITY16 0x16U
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17U
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18U
#define EFI_SECTION_RAW 0x19U
#define EFI_SECTION_PEI_DEPEX 0x1BU
#define EFI_SECTION_SMM_DEPEX 0x1CU

// Common section header: a 24-bit size (0xFFFFFF means the extended header follows) and the type.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4, "section header is 4 bytes");

// File information as the PEI file services report it.
struct EFI_FV_FILE_INFO {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
};

struct EFI_FV_FILE_INFO2 {
  EFI_GUID FileName;
  EFI_FV_FILETYPE FileType;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
  UINT32 AuthenticationStatus;
};

struct EFI_FV_INFO {
  EFI_FVB_ATTRIBUTES_2 FvAttributes;
  EFI_GUID FvFormat;
  EFI_GUID FvName;
  VOID *FvStart;
  UINT64 FvSize;
};
