// Section lookup in the platform's firmware volumes: data the driver needs but does not carry in
// its own image (the board's ACPI tables) lies in raw sections of firmware files.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/firmware_file.h"

// The handle of the volume this driver was loaded from (its loaded image's DeviceHandle), or
// NULL when the image's loaded-image interface cannot be had.
EFI_HANDLE GetImageVolumeHandle(VOID);

// Reads the Instance-th (from 0) section of SectionType in the file NameGuid of the one volume on
// VolumeHandle. On success *Buffer is a pool buffer the caller frees and *Size its length, without
// the section header. A handle without the firmware-volume interface gives EFI_NOT_FOUND.
EFI_STATUS ReadSectionFromVolume(EFI_HANDLE VolumeHandle, CONST EFI_GUID *NameGuid,
                                 EFI_SECTION_TYPE SectionType, UINTN Instance, VOID **Buffer,
                                 UINTN *Size);

// The same, looking in the driver's own volume first and then in every other volume the platform
// has. EFI_NOT_FOUND when no volume holds that section; the status of the handle search when the
// search itself fails. On failure the caller has no buffer to free.
EFI_STATUS ReadSectionFromAnyVolume(CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                    UINTN Instance, VOID **Buffer, UINTN *Size);
