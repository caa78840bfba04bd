// Stand-ins for the two services SioConfigDxe's ready-to-boot walk needs and this firmware lacks:
// a firmware volume whose ACPI table file holds the raw sections of acpi_walk (see
// target/shared_expectations.h), and an ACPI support service that installs nothing but records
// what it is handed. Both go on one new handle. The volume allocates every section buffer from the
// boot services' pool, as a real volume does, and keeps a record of each buffer so that the
// harness can tell whether its caller freed it (the frees reach it through ServiceWatch). Once a
// buffer is freed the pool hands its address to others, whose allocations do not pass through
// here, so a later free of that address tells nothing: a second free of a section buffer cannot
// be told from the free of someone else's block.
#pragma once

#include "firmware/uefi/protocol/acpi_support.h"
#include "firmware/uefi/protocol/firmware_volume2.h"

struct SectionRead {
  UINTN Instance;
  EFI_SECTION_TYPE Type;
  BOOLEAN BufferWasNull; // the caller let the volume allocate the buffer
  EFI_STATUS Status;
};

struct HandedOutBuffer {
  VOID *Address;
  UINTN Instance;
  BOOLEAN Freed; // a FreePool of this address came while the buffer was live
};

struct StubLog {
  // ReadSection of the ACPI table file, in call order (the first MAX_READS of them).
  static constexpr UINTN MAX_READS = 16;
  UINTN TableFileReads = 0;
  SectionRead Reads[MAX_READS] = {};
  // ReadSection of any other file, and calls of the volume's other members: the firmware's own
  // look at a newly installed volume, not the driver's.
  UINTN OtherReads = 0;
  UINTN OtherVolumeCalls = 0;

  static constexpr UINTN MAX_BUFFERS = 16;
  UINTN BuffersHandedOut = 0;
  HandedOutBuffer Buffers[MAX_BUFFERS] = {};

  // SetAcpiTable: how often, and what the first call brought (the table as far as its header's
  // length, up to TABLE_CAPACITY bytes).
  static constexpr UINTN TABLE_CAPACITY = 256;
  UINTN SetCalls = 0;
  UINT8 Table[TABLE_CAPACITY] = {};
  UINTN TableLength = 0; // the header's length field; 0 when no table came
  BOOLEAN Checksum = FALSE;
  EFI_ACPI_TABLE_VERSION Version = 0;
  UINTN HandleIn = 0;
  BOOLEAN HandleWasNull = FALSE;
  UINTN FirstSetAt = 0; // position among the ACPI calls, from 1

  static constexpr UINTN MAX_PUBLISHES = 8;
  UINTN PublishCalls = 0;
  EFI_ACPI_TABLE_VERSION Published[MAX_PUBLISHES] = {};
  UINTN FirstPublishAt = 0;
  UINTN OtherAcpiCalls = 0; // GetAcpiTable
};

class StubProtocols {
public:
  // The handle SetAcpiTable gives back for the first table it takes.
  static constexpr UINTN FIRST_TABLE_HANDLE = 0x5101;

  explicit StubProtocols(EFI_BOOT_SERVICES *BootServices);
  StubProtocols(const StubProtocols &) = delete;
  StubProtocols &operator=(const StubProtocols &) = delete;

  // Installs both interfaces on a new handle; on failure nothing stays installed.
  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return Handle_; }

  // For ServiceWatch::ObserveFreePool, with this object as the context.
  static VOID NoteFreePool(VOID *Context, VOID *Buffer);

  const StubLog &Log() const { return Log_; }

private:
  // The interfaces first, so that the This pointer a caller passes back leads to the owner.
  struct VolumeInterface {
    EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;
    StubProtocols *Owner;
  };
  struct AcpiInterface {
    EFI_ACPI_SUPPORT_PROTOCOL Protocol;
    StubProtocols *Owner;
  };

  static StubProtocols &Of(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This);
  static StubProtocols &Of(CONST EFI_ACPI_SUPPORT_PROTOCOL *This);

  static EFI_STATUS EFIAPI GetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *Attributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                               EFI_FV_ATTRIBUTES *Attributes);
  static EFI_STATUS EFIAPI ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                    CONST EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
                                    EFI_FV_FILETYPE *FoundType,
                                    EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                    UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                       CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                       UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize,
                                       UINT32 *AuthenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                     UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
                                     EFI_FV_WRITE_FILE_DATA *FileData);
  static EFI_STATUS EFIAPI GetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                       EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                       EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size);
  static EFI_STATUS EFIAPI GetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                   CONST EFI_GUID *InformationType, UINTN *BufferSize,
                                   VOID *Buffer);
  static EFI_STATUS EFIAPI SetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                   CONST EFI_GUID *InformationType, UINTN BufferSize,
                                   CONST VOID *Buffer);

  static EFI_STATUS EFIAPI GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL *This, INTN Index, VOID **Table,
                                        EFI_ACPI_TABLE_VERSION *Version, UINTN *Handle);
  static EFI_STATUS EFIAPI SetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL *This, VOID *Table,
                                        BOOLEAN Checksum, EFI_ACPI_TABLE_VERSION Version,
                                        UINTN *Handle);
  static EFI_STATUS EFIAPI PublishTables(EFI_ACPI_SUPPORT_PROTOCOL *This,
                                         EFI_ACPI_TABLE_VERSION Version);

  EFI_STATUS ServeSection(UINTN Instance, VOID **Buffer, UINTN *BufferSize);
  VOID RecordRead(UINTN Instance, EFI_SECTION_TYPE Type, BOOLEAN BufferWasNull, EFI_STATUS Status);
  VOID NoteFree(VOID *Buffer);

  EFI_BOOT_SERVICES *BootServices_;
  VolumeInterface Volume_{};
  AcpiInterface Acpi_{};
  EFI_HANDLE Handle_ = nullptr;
  UINTN AcpiCalls_ = 0;
  StubLog Log_;
};
