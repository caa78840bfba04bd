// Loaded-image protocol: what the firmware knows about a loaded image, chiefly the device
// (firmware volume) it was loaded from.
#pragma once

#include "firmware/uefi/system_table.h"

// Key passed to HandleProtocol or OpenProtocol on an image handle to fetch this record; it is
// matched as a whole 16-byte value.
inline constexpr EFI_GUID gEfiLoadedImageProtocolGuid = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_LOADED_IMAGE_PROTOCOL_REVISION 0x1000U

// Filled in by the firmware and read by the image. DeviceHandle names the volume the image was
// loaded from, and ImageBase with ImageSize bound the image's loaded bytes.
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_IMAGE_UNLOAD Unload;
};

#if defined(__x86_64__)
// On x64 the UINT32 Revision is padded to 8 bytes, so ParentHandle, SystemTable and DeviceHandle
// sit at 8, 0x10 and 0x18. LoadOptionsSize is padded the same way, which places ImageBase at 0x40.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 0x18, "x64 loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 0x40, "x64 loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 0x48, "x64 loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 0x58, "x64 loaded image");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 0x60, "x64 loaded image");
#elif defined(__i386__)
// These IA32 checks hold only when UINT64 members are 8-aligned; otherwise ImageSize would follow
// ImageBase at 36, not 40.
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "IA32 loaded image");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "IA32 loaded image");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "IA32 loaded image");
#endif
