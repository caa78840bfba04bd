// The SMM system table: the services a module reaches once it runs in System Management Mode.
#pragma once

#include "firmware/uefi/system_table.h"

// Compared with Hdr.Signature, which is a UINT64, so this 32-bit value is zero-extended before the
// comparison.
#define SMM_SMST_SIGNATURE 0x54534D53U // "SMST"

struct EFI_SMM_SYSTEM_TABLE2;
struct EFI_SMM_CPU_IO2_PROTOCOL;

// Numbered 0 to 3 in this order. The CPU I/O services take it as their Width argument.
enum EFI_SMM_IO_WIDTH { SMM_IO_UINT8, SMM_IO_UINT16, SMM_IO_UINT32, SMM_IO_UINT64 };

// Reads or writes Count elements of the given Width starting at Address; Buffer supplies or
// receives those elements.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO2)(CONST EFI_SMM_CPU_IO2_PROTOCOL *This,
                                            EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                                            VOID *Buffer);

struct EFI_SMM_IO_ACCESS2 {
  EFI_SMM_CPU_IO2 Read;
  EFI_SMM_CPU_IO2 Write;
};

// Mem and Io are each a Read/Write pair, so this struct is four pointers (32 bytes on x64). It is
// embedded by value in the SMM system table.
struct EFI_SMM_CPU_IO2_PROTOCOL {
  EFI_SMM_IO_ACCESS2 Mem;
  EFI_SMM_IO_ACCESS2 Io;
};

typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *Buffer);

// Called when a protocol is installed in the SMM protocol database.
typedef EFI_STATUS(EFIAPI *EFI_SMM_NOTIFY_FN)(CONST EFI_GUID *Protocol, VOID *Interface,
                                              EFI_HANDLE Handle);
// Registered through SmiHandlerRegister, and DispatchHandle is the handle that call wrote.
// CommBufferSize is passed by pointer so the handler can report back how much of CommBuffer it
// used.
typedef EFI_STATUS(EFIAPI *EFI_SMM_HANDLER_ENTRY_POINT2)(EFI_HANDLE DispatchHandle,
                                                         CONST VOID *Context, VOID *CommBuffer,
                                                         UINTN *CommBufferSize);

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE2)(
    CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, CONST EFI_GUID *Guid, VOID *Table, UINTN TableSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID *ProcArguments);
typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol,
                                                             EFI_SMM_NOTIFY_FN Function,
                                                             VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_MANAGE)(CONST EFI_GUID *HandlerType,
                                                     CONST VOID *Context, VOID *CommBuffer,
                                                     UINTN *CommBufferSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_REGISTER)(EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                                       CONST EFI_GUID *HandlerType,
                                                       EFI_HANDLE *DispatchHandle);
// Takes the DispatchHandle that SmiHandlerRegister wrote, ending that registration.
typedef EFI_STATUS(EFIAPI *EFI_SMM_INTERRUPT_UNREGISTER)(EFI_HANDLE DispatchHandle);

struct EFI_SMM_SYSTEM_TABLE2 {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE2 SmmInstallConfigurationTable;

  // Embedded rather than pointed to, so its four slots shift every later member by 32 bytes on
  // x64.
  EFI_SMM_CPU_IO2_PROTOCOL SmmIo;

  EFI_ALLOCATE_POOL SmmAllocatePool;
  EFI_FREE_POOL SmmFreePool;
  EFI_ALLOCATE_PAGES SmmAllocatePages;
  EFI_FREE_PAGES SmmFreePages;

  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;

  // Index of the CPU running the current handler. It is below NumberOfCpus.
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // CpuSaveStateSize and CpuSaveState point to arrays indexed by CPU number, with NumberOfCpus
  // entries each.
  UINTN *CpuSaveStateSize;
  VOID **CpuSaveState;

  // Counts the entries reachable through SmmConfigurationTable.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;

  EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL SmmHandleProtocol;
  EFI_SMM_REGISTER_PROTOCOL_NOTIFY SmmRegisterProtocolNotify;
  EFI_LOCATE_HANDLE SmmLocateHandle;
  EFI_LOCATE_PROTOCOL SmmLocateProtocol;

  EFI_SMM_INTERRUPT_MANAGE SmiManage;
  EFI_SMM_INTERRUPT_REGISTER SmiHandlerRegister;
  EFI_SMM_INTERRUPT_UNREGISTER SmiHandlerUnRegister;
};

#if defined(__x86_64__)
// On x64 the header is 0x18 bytes, so the vendor pointer sits at 0x18 and the UINT32 revision at
// 0x20. The revision is padded to 0x28, where the install service sits, so SmmIo starts at 0x30.
// SmmIo's 0x20 bytes then put SmmAllocatePool at 0x50.
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmIo) == 0x30, "x64 SMM system table");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 0x50, "x64 SMM system table");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, NumberOfTableEntries) == 0x98, "x64 SMST");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify) == 0xC0, "x64 SMST");
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol) == 0xD0, "x64 SMST");
// The last slot, SmiHandlerUnRegister, sits at 0xE8; adding 8 bytes gives 0xF0.
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE2) == 0xF0, "x64 SMM system table");
#endif
