// The PEI services table, PPI descriptors and the PEIM entry point.
// Every slot of the services table is kept in order even where the modules never call it,
// because a missing slot would shift every later service.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/firmware_file.h"
#include "firmware/uefi/system_table.h"

// Only pointers to these types appear below, so declaring the names is enough for every signature
// and slot.
struct EFI_PEI_SERVICES;
struct EFI_PEI_PPI_DESCRIPTOR;
struct EFI_PEI_NOTIFY_DESCRIPTOR;
struct EFI_PEI_CPU_IO_PPI; // produced by a platform PEIM; this system only carries the pointer
struct EFI_PEI_PCI_CFG2_PPI;

// Both handles are opaque to a module: it only passes back what FfsFindNextVolume, FfsFindNextFile
// or FfsFindFileByName gave it.
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT32 EFI_BOOT_MODE;
typedef UINT32 EFI_STATUS_CODE_TYPE;
typedef UINT32 EFI_STATUS_CODE_VALUE;

// Fixed head of the optional data given to ReportStatusCode: HeaderSize is the size of this head
// and Size that of the data following it.
struct EFI_STATUS_CODE_DATA {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
};

// Standard value that a PEI services table carries as the signature in its Hdr.
#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL // "PEI SERV"

// PPI descriptor flags.
#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001U
// Set on every entry of a list given to InstallPpi.
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020U
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040U
// Mask of both notify kinds, 0x20 | 0x40 = 0x60, so it matches a descriptor carrying either one.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060U
// Top bit, marking the last descriptor of an array passed to InstallPpi or NotifyPpi, which read
// entries until they see it.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000U

// Guid is CONST so that a descriptor can live, with its GUID, in the read-only image of an
// execute-in-place module; the layout is unchanged.
struct EFI_PEI_PPI_DESCRIPTOR {
  // Takes the PPI bit, ORed with TERMINATE_LIST on the list's final entry.
  UINTN Flags;
  CONST EFI_GUID *Guid;
  VOID *Ppi;
};

// Called with the notify descriptor that matched and the interface of the PPI just installed under
// its Guid.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                                        VOID *Ppi);

// Same three pointer-sized fields as the PPI descriptor, with the callback in the slot where Ppi
// sits; its Flags carry a NOTIFY_TYPES bit and TERMINATE_LIST on the last entry.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  CONST EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// PEIM image entry point.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                  CONST EFI_PEI_SERVICES **PeiServices);

// Services.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
// Swaps OldPpi's entry in the PPI database for NewPpi, so notify callbacks for NewPpi's GUID run
// again.
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from zero among interfaces installed under the same Guid; the service fills in
// the descriptor and interface pointer it finds.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_GUID *Guid, UINTN Instance,
                                               EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                  EFI_BOOT_MODE BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 VOID **HobList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(CONST EFI_PEI_SERVICES **PeiServices, UINT16 Type,
                                               UINT16 Length, VOID **Hob);
// Instance 0 is the first volume; the service returns EFI_NOT_FOUND once Instance passes the last.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                          UINTN Instance,
                                                          EFI_PEI_FV_HANDLE *VolumeHandle);
// A null *FileHandle starts at the volume's first file of SearchType; passing the previous result
// back continues the walk.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                        EFI_FV_FILETYPE SearchType,
                                                        CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(CONST EFI_PEI_SERVICES **PeiServices,
                                                           EFI_SECTION_TYPE SectionType,
                                                           EFI_PEI_FILE_HANDLE FileHandle,
                                                           VOID **SectionData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       UINT64 MemoryLength);
// Pages counts 4 KiB pages; *Memory receives the base address.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                                   EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                                   EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(CONST EFI_PEI_SERVICES **PeiServices, UINTN Size,
                                                  VOID **Buffer);
// CopyMem and SetMem take no services pointer, and SetMem has Size before Value, the reverse of
// memset's order.
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(CONST EFI_PEI_SERVICES **PeiServices,
                                                       EFI_STATUS_CODE_TYPE Type,
                                                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                                       CONST EFI_GUID *CallerId,
                                                       CONST EFI_STATUS_CODE_DATA *Data);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(CONST EFI_PEI_SERVICES **PeiServices);
// Unlike the earlier file services, this one takes no services pointer.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(CONST EFI_GUID *FileName,
                                                     EFI_PEI_FV_HANDLE VolumeHandle,
                                                     EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(EFI_PEI_FILE_HANDLE FileHandle,
                                                      EFI_FV_FILE_INFO *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(EFI_PEI_FV_HANDLE VolumeHandle,
                                                        EFI_FV_INFO *VolumeInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(EFI_PEI_FILE_HANDLE FileHandle);
// SectionInstance counts from zero among sections of SectionType in the file; AuthenticationStatus
// reports how the section was verified.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(
    CONST EFI_PEI_SERVICES **PeiServices, EFI_SECTION_TYPE SectionType, UINTN SectionInstance,
    EFI_PEI_FILE_HANDLE FileHandle, VOID **SectionData, UINT32 *AuthenticationStatus);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO2)(EFI_PEI_FILE_HANDLE FileHandle,
                                                       EFI_FV_FILE_INFO2 *FileInfo);
// Returns nothing: a reset that succeeds does not come back.
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus,
                                            UINTN DataSize, VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(CONST EFI_PEI_SERVICES **PeiServices,
                                               EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);

// Slot order is the binary interface: each slot is one pointer wide, so a slot's offset is the
// 24-byte Hdr plus its index times the pointer size, which the asserts below check.
struct EFI_PEI_SERVICES {
  // The table header is 24 bytes on IA32 and x64 alike, as it opens with a 64-bit signature
  // followed by four 32-bit fields.
  EFI_TABLE_HEADER Hdr;

  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;

  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;

  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;

  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;

  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;

  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;

  // Two data pointers among the function slots; each is still one pointer wide, so the offset
  // arithmetic carries on unchanged.
  EFI_PEI_CPU_IO_PPI *CpuIo;
  EFI_PEI_PCI_CFG2_PPI *PciCfg;

  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  EFI_PEI_FFS_GET_FILE_INFO2 FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

#if defined(__x86_64__)
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 24, "x64 PPI descriptor");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 0x18, "x64 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 0x28, "x64 PEI services");
// ResetSystem is slot 17 counting InstallPpi as 0: 0x18 + 17 × 8 = 0xA0; FreePages, slot 27, lands
// at 0x18 + 0xD8 = 0xF0, and the table ends 8 bytes later at 0xF8.
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 0xA0, "x64 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 0xA8, "x64 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 0xF0, "x64 PEI services");
static_assert(sizeof(EFI_PEI_SERVICES) == 0xF8, "x64 PEI services");
#elif defined(__i386__)
// IA32 halves every pointer-sized field: the descriptor is 12 bytes and slots are 4 bytes apart,
// so ResetSystem is at 24 + 17 × 4 = 92 and FreePages at 24 + 27 × 4 = 132.
static_assert(sizeof(EFI_PEI_PPI_DESCRIPTOR) == 12, "IA32 PPI descriptor");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Guid) == 4, "IA32 PPI descriptor");
static_assert(offsetof(EFI_PEI_PPI_DESCRIPTOR, Ppi) == 8, "IA32 PPI descriptor");
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == 24, "IA32 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, LocatePpi) == 32, "IA32 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem) == 92, "IA32 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, CpuIo) == 96, "IA32 PEI services");
static_assert(offsetof(EFI_PEI_SERVICES, FreePages) == 132, "IA32 PEI services");
static_assert(sizeof(EFI_PEI_SERVICES) == 136, "IA32 PEI services");
#endif
