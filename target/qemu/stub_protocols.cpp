/*
 * Implements a firmware volume and an ACPI support service that the harness installs together on
 * one handle, each call finding its StubProtocols object from the interface pointer it is given.
 * The volume answers only ReadSection of the ACPI table file, serving acpi_walk's raw sections
 * either into the caller's buffer or into a fresh pool buffer whose address is logged. NoteFree,
 * reached through ServiceWatch's FreePool observer, marks such buffers freed. The ACPI side
 * accepts SetAcpiTable and PublishTables, numbering them in one call sequence, and keeps what the
 * first table looked like. Other members count the call and return a fixed status.
 */
#include "target/qemu/stub_protocols.h"
#include "target/qemu/same_guid.h"

#include "target/shared_expectations.h"

namespace {

// A caller's buffer too small for the section: it gets the first bytes and this warning.
constexpr EFI_STATUS WARN_BUFFER_TOO_SMALL = 4;

// What a reader that ignores a short section's size would find at the OEM table id.
constexpr UINT8 SIO_OEM_TABLE_ID[8] = {'T', 'O', 'L', 'M', 'S', 'I', 'O', 0};

// A Size of zero copies nothing and reads nothing from From.
VOID CopyBytes(UINT8 *To, CONST UINT8 *From, UINTN Size) {
  for (UINTN i = 0; i < Size; ++i) {
    To[i] = From[i];
  }
}

} // namespace

// Every slot is filled before Install can publish the interfaces. Owner links each interface back
// to this object, so the object must stay at this address while installed, which is why copying is
// deleted.
StubProtocols::StubProtocols(EFI_BOOT_SERVICES *BootServices) : BootServices_(BootServices) {
  Volume_.Protocol.GetVolumeAttributes = GetVolumeAttributes;
  Volume_.Protocol.SetVolumeAttributes = SetVolumeAttributes;
  Volume_.Protocol.ReadFile = ReadFile;
  Volume_.Protocol.ReadSection = ReadSection;
  Volume_.Protocol.WriteFile = WriteFile;
  Volume_.Protocol.GetNextFile = GetNextFile;
  Volume_.Protocol.KeySize = sizeof(UINTN);
  Volume_.Protocol.ParentHandle = nullptr;
  Volume_.Protocol.GetInfo = GetInfo;
  Volume_.Protocol.SetInfo = SetInfo;
  Volume_.Owner = this;
  Acpi_.Protocol.GetAcpiTable = GetAcpiTable;
  Acpi_.Protocol.SetAcpiTable = SetAcpiTable;
  Acpi_.Protocol.PublishTables = PublishTables;
  Acpi_.Owner = this;
}

EFI_STATUS StubProtocols::Install() {
  // A null handle makes the first InstallProtocolInterface create a new handle; the second call
  // passes the filled-in Handle_, so both interfaces land on it.
  Handle_ = nullptr;
  EFI_STATUS Status = BootServices_->InstallProtocolInterface(
      &Handle_, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &Volume_.Protocol);
  if (EFI_ERROR(Status)) {
    Handle_ = nullptr;
    return Status;
  }
  Status = BootServices_->InstallProtocolInterface(&Handle_, &gEfiAcpiSupportProtocolGuid,
                                                   EFI_NATIVE_INTERFACE, &Acpi_.Protocol);
  if (EFI_ERROR(Status)) {
    // Rolls the volume back so that a failed Install leaves nothing installed and Handle_ null.
    BootServices_->UninstallProtocolInterface(Handle_, &gEfiFirmwareVolume2ProtocolGuid,
                                              &Volume_.Protocol);
    Handle_ = nullptr;
  }
  return Status;
}

EFI_STATUS StubProtocols::Uninstall() {
  // Without a successful Install there is nothing to remove.
  if (Handle_ == nullptr) {
    return EFI_NOT_STARTED;
  }
  // Both removals are attempted even if the first fails, and Handle_ is cleared either way; when
  // both fail, the ACPI error is the one returned.
  CONST EFI_STATUS Acpi = BootServices_->UninstallProtocolInterface(
      Handle_, &gEfiAcpiSupportProtocolGuid, &Acpi_.Protocol);
  CONST EFI_STATUS Volume = BootServices_->UninstallProtocolInterface(
      Handle_, &gEfiFirmwareVolume2ProtocolGuid, &Volume_.Protocol);
  Handle_ = nullptr;
  return EFI_ERROR(Acpi) ? Acpi : Volume;
}

StubProtocols &StubProtocols::Of(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  // Valid only for a This that is the Volume_.Protocol of some StubProtocols; the ACPI overload
  // likewise needs Acpi_.Protocol.
  return *reinterpret_cast<CONST VolumeInterface *>(This)->Owner;
}

StubProtocols &StubProtocols::Of(CONST EFI_ACPI_SUPPORT_PROTOCOL *This) {
  return *reinterpret_cast<CONST AcpiInterface *>(This)->Owner;
}

// The volume is read-only and lists no files; the firmware's own look at a new volume lands here.
EFI_STATUS EFIAPI StubProtocols::GetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                     EFI_FV_ATTRIBUTES *Attributes) {
  // Counted before the null check, so a rejected call still counts.
  ++Of(This).Log_.OtherVolumeCalls;
  if (Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Attributes = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StubProtocols::SetVolumeAttributes(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                     EFI_FV_ATTRIBUTES *Attributes) {
  (VOID) Attributes;
  ++Of(This).Log_.OtherVolumeCalls;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StubProtocols::ReadFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                          CONST EFI_GUID *NameGuid, VOID **Buffer,
                                          UINTN *BufferSize, EFI_FV_FILETYPE *FoundType,
                                          EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                          UINT32 *AuthenticationStatus) {
  (VOID) NameGuid;
  (VOID) Buffer;
  (VOID) BufferSize;
  (VOID) FoundType;
  (VOID) FileAttributes;
  (VOID) AuthenticationStatus;
  // Whole-file reads find nothing, even for the table file; only ReadSection serves it.
  ++Of(This).Log_.OtherVolumeCalls;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI StubProtocols::WriteFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                           UINT32 NumberOfFiles, EFI_FV_WRITE_POLICY WritePolicy,
                                           EFI_FV_WRITE_FILE_DATA *FileData) {
  (VOID) NumberOfFiles;
  (VOID) WritePolicy;
  (VOID) FileData;
  ++Of(This).Log_.OtherVolumeCalls;
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI StubProtocols::GetNextFile(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key,
                                             EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                                             EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size) {
  (VOID) Key;
  (VOID) FileType;
  (VOID) NameGuid;
  (VOID) Attributes;
  (VOID) Size;
  // Any enumeration sees an empty volume.
  ++Of(This).Log_.OtherVolumeCalls;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI StubProtocols::GetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                         CONST EFI_GUID *InformationType, UINTN *BufferSize,
                                         VOID *Buffer) {
  (VOID) InformationType;
  (VOID) BufferSize;
  (VOID) Buffer;
  ++Of(This).Log_.OtherVolumeCalls;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StubProtocols::SetInfo(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                         CONST EFI_GUID *InformationType, UINTN BufferSize,
                                         CONST VOID *Buffer) {
  (VOID) InformationType;
  (VOID) BufferSize;
  (VOID) Buffer;
  ++Of(This).Log_.OtherVolumeCalls;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StubProtocols::ReadSection(CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                             CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                                             UINTN SectionInstance, VOID **Buffer,
                                             UINTN *BufferSize, UINT32 *AuthenticationStatus) {
  StubProtocols &Self = Of(This);
  // Reads of other files are counted only, with no entry in Reads.
  if (!SameGuid(NameGuid, acpi_walk::TABLE_FILE_GUID)) {
    ++Self.Log_.OtherReads;
    return EFI_NOT_FOUND;
  }
  if (Buffer == nullptr || BufferSize == nullptr) {
    // Recorded with BufferWasNull FALSE, since *Buffer cannot be read when Buffer is null.
    Self.RecordRead(SectionInstance, SectionType, FALSE, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  // Taken before ServeSection, which overwrites *Buffer when it allocates.
  CONST BOOLEAN BufferWasNull = *Buffer == nullptr;
  EFI_STATUS Status = EFI_NOT_FOUND;
  // A wrong section type or an instance at or past SECTION_COUNT (instance SECTION_COUNT itself,
  // say) stays EFI_NOT_FOUND but is still recorded.
  if (SectionType == acpi_walk::RAW_SECTION_TYPE && SectionInstance < acpi_walk::SECTION_COUNT) {
    Status = Self.ServeSection(SectionInstance, Buffer, BufferSize);
    // EFI_ERROR is false for the positive warning too, so a caller whose buffer was short still
    // gets AuthenticationStatus 0.
    if (!EFI_ERROR(Status) && AuthenticationStatus != nullptr) {
      *AuthenticationStatus = 0;
    }
  }
  Self.RecordRead(SectionInstance, SectionType, BufferWasNull, Status);
  return Status;
}

EFI_STATUS StubProtocols::ServeSection(UINTN Instance, VOID **Buffer, UINTN *BufferSize) {
  CONST acpi_walk::RawSection &Section = acpi_walk::TABLE_FILE_SECTIONS[Instance];
  // With a caller-supplied buffer, min(*BufferSize, Section.Size) bytes are copied and the full
  // size reported: room for 10 bytes of a 36-byte section copies 10, sets *BufferSize to 36 and
  // returns the warning. No pool buffer is made, so nothing enters Buffers.
  if (*Buffer != nullptr) {
    CONST UINTN Copied = *BufferSize < Section.Size ? *BufferSize : Section.Size;
    CopyBytes(static_cast<UINT8 *>(*Buffer), Section.Data, Copied);
    CONST UINTN Room = *BufferSize;
    *BufferSize = Section.Size;
    return Room < Section.Size ? WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  }

  // A section that ends before the OEM table id does gets a buffer long enough to hold the id,
  // and the bytes past its end spell the rest of "TOLMSIO": a reader that ignores the size it
  // was given takes this section for the Super I/O table, which the checks then show.
  CONST UINTN Allocated =
      Section.Size < acpi_walk::OEM_TABLE_ID_END ? acpi_walk::OEM_TABLE_ID_END : Section.Size;
  VOID *Copy = nullptr;
  // Pool memory, so the caller's FreePool passes through ServiceWatch and on to NoteFree.
  CONST EFI_STATUS Status = BootServices_->AllocatePool(EfiBootServicesData, Allocated, &Copy);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  UINT8 *Bytes = static_cast<UINT8 *>(Copy);
  CopyBytes(Bytes, Section.Data, Section.Size);
  // Bytes from Section.Size up to OEM_TABLE_ID_OFFSET are zero, and each byte from the offset on
  // comes from SIO_OEM_TABLE_ID at the same distance past the offset. If the section already
  // reaches into the id, the fill starts part way through it; a section at least OEM_TABLE_ID_END
  // long gets no padding.
  for (UINTN i = Section.Size; i < Allocated; ++i) {
    Bytes[i] = i >= acpi_walk::OEM_TABLE_ID_OFFSET
                   ? SIO_OEM_TABLE_ID[i - acpi_walk::OEM_TABLE_ID_OFFSET]
                   : 0;
  }
  // Only the first MAX_BUFFERS buffers are logged, but the count keeps rising: the seventeenth
  // raises BuffersHandedOut to 17 with no entry, so its free is never matched.
  if (Log_.BuffersHandedOut < StubLog::MAX_BUFFERS) {
    Log_.Buffers[Log_.BuffersHandedOut] = {Copy, Instance, FALSE};
  }
  ++Log_.BuffersHandedOut;
  *Buffer = Copy;
  *BufferSize = Section.Size;
  return EFI_SUCCESS;
}

VOID StubProtocols::RecordRead(UINTN Instance, EFI_SECTION_TYPE Type, BOOLEAN BufferWasNull,
                               EFI_STATUS Status) {
  // As with Buffers, TableFileReads can exceed MAX_READS; readers must clamp it before indexing
  // Reads.
  if (Log_.TableFileReads < StubLog::MAX_READS) {
    Log_.Reads[Log_.TableFileReads] = {Instance, Type, BufferWasNull, Status};
  }
  ++Log_.TableFileReads;
}

VOID StubProtocols::NoteFreePool(VOID *Context, VOID *Buffer) {
  // Context must be the StubProtocols given to ObserveFreePool; every pool free made while the
  // observer is set arrives here, not only frees of section buffers.
  static_cast<StubProtocols *>(Context)->NoteFree(Buffer);
}

// A free belongs to the buffer at that address that is still live, if any.
VOID StubProtocols::NoteFree(VOID *Buffer) {
  // Only logged entries are searched.
  CONST UINTN Recorded =
      Log_.BuffersHandedOut < StubLog::MAX_BUFFERS ? Log_.BuffersHandedOut : StubLog::MAX_BUFFERS;
  for (UINTN i = 0; i < Recorded; ++i) {
    HandedOutBuffer &B = Log_.Buffers[i];
    // Skipping freed entries lets a reused address match the later live buffer: if two section
    // buffers got the same address in turn, the second free marks the second entry.
    if (B.Address == Buffer && !B.Freed) {
      B.Freed = TRUE;
      return;
    }
  }
}

EFI_STATUS EFIAPI StubProtocols::GetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL *This, INTN Index,
                                              VOID **Table, EFI_ACPI_TABLE_VERSION *Version,
                                              UINTN *Handle) {
  (VOID) Index;
  (VOID) Table;
  (VOID) Version;
  (VOID) Handle;
  // Not counted in AcpiCalls_, so lookups do not shift FirstSetAt or FirstPublishAt.
  ++Of(This).Log_.OtherAcpiCalls;
  return EFI_NOT_FOUND;
}

// Takes every table: records the first one it is given and hands out a fresh handle for a new
// table; a table passed with a handle keeps that handle.
EFI_STATUS EFIAPI StubProtocols::SetAcpiTable(EFI_ACPI_SUPPORT_PROTOCOL *This, VOID *Table,
                                              BOOLEAN Checksum, EFI_ACPI_TABLE_VERSION Version,
                                              UINTN *Handle) {
  StubProtocols &Self = Of(This);
  StubLog &Log = Self.Log_;
  // AcpiCalls_ numbers SetAcpiTable and PublishTables in one sequence: Set, Set, Publish gives
  // FirstSetAt 1 and FirstPublishAt 3.
  ++Self.AcpiCalls_;
  ++Log.SetCalls;
  // Only the first call's arguments are kept, even when that call is then rejected for a null
  // table or handle.
  if (Log.SetCalls == 1) {
    Log.FirstSetAt = Self.AcpiCalls_;
    Log.Checksum = Checksum;
    Log.Version = Version;
    Log.HandleWasNull = Handle == nullptr;
    Log.HandleIn = Handle != nullptr ? *Handle : 0;
    if (Table != nullptr) {
      CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Table);
      // The ACPI header's length is the little-endian 32-bit value at offset 4: bytes 24 00 00 00
      // give 36. A length of 300 keeps TableLength 300 but copies only 256 bytes.
      Log.TableLength = static_cast<UINTN>(Bytes[4]) | static_cast<UINTN>(Bytes[5]) << 8 |
                        static_cast<UINTN>(Bytes[6]) << 16 | static_cast<UINTN>(Bytes[7]) << 24;
      CopyBytes(Log.Table, Bytes,
                Log.TableLength < StubLog::TABLE_CAPACITY ? Log.TableLength
                                                          : StubLog::TABLE_CAPACITY);
    }
  }
  // Rejection comes after counting, so SetCalls includes rejected calls.
  if (Table == nullptr || Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A new handle comes from the call count, not from the tables taken: with FIRST_TABLE_HANDLE
  // 0x5101, a third call with *Handle zero gets 0x5103 even if earlier calls were rejected or kept
  // their own handles.
  if (*Handle == 0) {
    *Handle = FIRST_TABLE_HANDLE + Log.SetCalls - 1;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StubProtocols::PublishTables(EFI_ACPI_SUPPORT_PROTOCOL *This,
                                               EFI_ACPI_TABLE_VERSION Version) {
  StubProtocols &Self = Of(This);
  StubLog &Log = Self.Log_;
  ++Self.AcpiCalls_;
  if (Log.PublishCalls == 0) {
    Log.FirstPublishAt = Self.AcpiCalls_;
  }
  // Versions past MAX_PUBLISHES are counted but not stored; every publish succeeds.
  if (Log.PublishCalls < StubLog::MAX_PUBLISHES) {
    Log.Published[Log.PublishCalls] = Version;
  }
  ++Log.PublishCalls;
  return EFI_SUCCESS;
}
