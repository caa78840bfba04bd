/*
 * Finds a section of a firmware file through the firmware-volume interface, first in the volume
 * the driver was loaded from and then in every other volume. GetImageVolumeHandle gives the
 * driver's own volume. ReadSectionFromVolume reads from one volume. ReadSectionFromAnyVolume tries
 * the own volume first, then walks the volume handles, skipping that one, and stops at the first
 * success.
 */
#include "sio_config_dxe/fv_section.h"

#include "firmware/uefi/protocol/firmware_volume2.h"
#include "firmware/uefi/protocol/loaded_image.h"
#include "sio_config_dxe/sio_config_dxe.h"

EFI_HANDLE GetImageVolumeHandle(VOID) {
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  CONST EFI_STATUS Status = mBootServices->HandleProtocol(
      mImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status) || LoadedImage == nullptr) {
    // No own volume to prefer: the search then simply looks at every volume.
    return nullptr;
  }
  return LoadedImage->DeviceHandle;
}

EFI_STATUS ReadSectionFromVolume(EFI_HANDLE VolumeHandle, CONST EFI_GUID *NameGuid,
                                 EFI_SECTION_TYPE SectionType, UINTN Instance, VOID **Buffer,
                                 UINTN *Size) {
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
  CONST EFI_STATUS Status = mBootServices->HandleProtocol(
      VolumeHandle, &gEfiFirmwareVolume2ProtocolGuid, reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status) || Volume == nullptr) {
    // Every way of failing to get the interface becomes EFI_NOT_FOUND, so the search over all
    // volumes simply moves on to the next handle.
    return EFI_NOT_FOUND;
  }

  // A null buffer asks the volume to allocate one of the section's size.
  *Buffer = nullptr;
  *Size = 0;
  UINT32 AuthenticationStatus = 0;
  return Volume->ReadSection(Volume, NameGuid, SectionType, Instance, Buffer, Size,
                             &AuthenticationStatus);
}

EFI_STATUS ReadSectionFromAnyVolume(CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                    UINTN Instance, VOID **Buffer, UINTN *Size) {
  CONST EFI_HANDLE Own = GetImageVolumeHandle();
  // Any failure here, a null own handle included, falls through to the full search.
  if (ReadSectionFromVolume(Own, NameGuid, SectionType, Instance, Buffer, Size) == EFI_SUCCESS) {
    return EFI_SUCCESS;
  }

  UINTN HandleCount = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status = mBootServices->LocateHandleBuffer(
      ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &HandleCount, &Handles);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  // Set to EFI_NOT_FOUND first, so a list where no volume yields the section, or an empty list,
  // reports not found.
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    // The own volume was read above already.
    if (Handles[Index] == Own) {
      continue;
    }
    if (ReadSectionFromVolume(Handles[Index], NameGuid, SectionType, Instance, Buffer, Size) ==
        EFI_SUCCESS) {
      Status = EFI_SUCCESS;
      break;
    }
  }

  // The handle list is freed whether or not a section was found; a section buffer that was found
  // stays with the caller.
  if (Handles != nullptr) {
    mBootServices->FreePool(Handles);
  }
  return Status;
}
