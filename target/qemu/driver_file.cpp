/*
 * Reads a whole file from the volume the calling image was loaded from: the loaded-image protocol
 * on ImageHandle gives its device, that device's simple file system gives the root directory, and
 * Path is opened from it for reading. The size comes from seeking to the end, a pool buffer of
 * that size is filled by one Read, and a failure after the allocation frees the buffer and sets
 * *Buffer to null.
 */
#include "target/qemu/driver_file.h"

#include "firmware/uefi/protocol/loaded_image.h"
#include "target/qemu/simple_file_system.h"

EFI_STATUS ReadDriverFile(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE ImageHandle,
                          CONST CHAR16 *Path, VOID **Buffer, UINTN *Size) {
  EFI_LOADED_IMAGE_PROTOCOL *Self = nullptr;
  EFI_STATUS Status = BootServices->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                   reinterpret_cast<VOID **>(&Self));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  Status = BootServices->HandleProtocol(Self->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid,
                                        reinterpret_cast<VOID **>(&Volume));
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *Root = nullptr;
  Status = Volume->OpenVolume(Volume, &Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  EFI_FILE_PROTOCOL *File = nullptr;
  Status = Root->Open(Root, &File, Path, EFI_FILE_MODE_READ, 0);
  // The root is closed right away, whether or not Open succeeded.
  Root->Close(Root);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The file's size: the position after seeking to the end.
  UINT64 End = 0;
  // In UEFI, a position of all ones moves to the end of the file.
  Status = File->SetPosition(File, ~0ULL);
  if (!EFI_ERROR(Status)) {
    Status = File->GetPosition(File, &End);
  }
  if (!EFI_ERROR(Status)) {
    Status = File->SetPosition(File, 0);
  }
  // An empty file is reported as EFI_LOAD_ERROR before any allocation.
  if (!EFI_ERROR(Status) && End == 0) {
    Status = EFI_LOAD_ERROR;
  }
  if (!EFI_ERROR(Status)) {
    Status = BootServices->AllocatePool(EfiLoaderData, static_cast<UINTN>(End), Buffer);
  }
  if (!EFI_ERROR(Status)) {
    *Size = static_cast<UINTN>(End);
    Status = File->Read(File, Size, *Buffer);
    // A read that returns fewer bytes than the file's size counts as a failure.
    if (!EFI_ERROR(Status) && *Size != End) {
      Status = EFI_LOAD_ERROR;
    }
    if (EFI_ERROR(Status)) {
      BootServices->FreePool(*Buffer);
      *Buffer = nullptr;
    }
  }
  // Reached on every path after a successful Open, so the file is always closed.
  File->Close(File);
  return Status;
}
