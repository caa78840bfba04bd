// S3 boot-script recorder. Register writes made during the boot are appended as memory-write
// entries to a table in ACPI NVS memory below 4 GiB; at ready-to-lock the table is closed and
// stored in lockboxes, from which the S3 resume path restores and runs it.
//
// Every module of the platform that records shares one state, whose address is a configuration
// value: the first module creates it, later ones adopt it. A module running in SMM switches to
// an SMRAM copy of the state at SMM ready-to-lock and may go on appending into the table's
// reserve pages.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/boot_script.h"
#include "firmware/uefi/system_table.h"

// Configuration values that hold the addresses of the boot-time and the SMM-resident state.
inline constexpr EFI_GUID gBootScriptTokenSpaceGuid = {
    0xA1AFF049, 0xFDEB, 0x442A, {0xB3, 0x20, 0x13, 0xAB, 0x4C, 0xB7, 0x2B, 0xBC}};
inline constexpr UINTN BOOT_SCRIPT_STATE_TOKEN = 0x30000;
inline constexpr UINTN SMM_SCRIPT_STATE_TOKEN = 0x30001;

// The three lockboxes the closed table is stored in.
inline constexpr EFI_GUID gScriptTableLockboxGuid = {
    0xAEA6B965, 0xDCF5, 0x4311, {0xB4, 0xB8, 0x0F, 0x12, 0x46, 0x44, 0x94, 0xD2}};
inline constexpr EFI_GUID gScriptBootCopyLockboxGuid = {
    0xB5AF1D7A, 0xB8CF, 0x4EB3, {0x89, 0x25, 0xA8, 0x20, 0xE1, 0x6B, 0x68, 0x7D}};
inline constexpr EFI_GUID gScriptAddressLockboxGuid = {
    0x1810AB4A, 0x2314, 0x4DF6, {0x81, 0xEB, 0x67, 0xC6, 0xEC, 0x05, 0x85, 0x91}};

// Pages of every table allocation held back for entries recorded after ready-to-lock.
inline constexpr UINT16 SCRIPT_RUNTIME_RESERVE_PAGES = 4;
// Pages each reallocation adds; also the boot-time part of the first allocation.
inline constexpr UINT16 SCRIPT_GROWTH_PAGES = 2;
inline constexpr UINT64 SCRIPT_PAGE_SIZE = 4096;
// Every page allocation of the recorder lies below 4 GiB.
inline constexpr EFI_PHYSICAL_ADDRESS SCRIPT_ADDRESS_LIMIT = 0xFFFFFFFF;

inline constexpr UINT16 SCRIPT_TABLE_HEADER_OPCODE = 0x00AA;
inline constexpr UINT16 SCRIPT_END_OPCODE = 0x00FF;

#pragma pack(push, 1)
// Shared by every recording module and put back by the S3 resume path: offsets are fixed.
struct BOOT_SCRIPT_STATE {
  UINT64 ScriptBase;   // address of the table; 0 until the first entry is recorded
  UINT32 ScriptLength; // header and entries, without the end entry
  UINT16 ScriptPages;  // 4 KiB pages allocated at ScriptBase
  UINT8 Closed;        // 1 once closed and stored in the lockboxes
  UINT8 SmmResident;   // 1 in the SMM-resident copy once SMM ready-to-lock was handled
};

struct SCRIPT_TABLE_HEADER {
  UINT16 OpCode; // SCRIPT_TABLE_HEADER_OPCODE
  UINT8 Length;  // 13
  UINT16 Reserved0;
  UINT32 TableLength; // ScriptLength + 3 once closed; 0 before
  UINT32 Reserved1;
};

struct SCRIPT_END_ENTRY {
  UINT16 OpCode; // SCRIPT_END_OPCODE
  UINT8 Length;  // 3
};

// The 19-byte head of a memory-write entry; unit x Count data bytes follow it.
struct SCRIPT_MEM_WRITE_ENTRY {
  UINT16 OpCode; // EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE
  UINT8 Length;  // whole entry
  UINT32 Width;  // EFI_BOOT_SCRIPT_WIDTH code as passed
  UINT32 Count;
  UINT64 Address;
};
#pragma pack(pop)

static_assert(sizeof(BOOT_SCRIPT_STATE) == 16);
static_assert(offsetof(BOOT_SCRIPT_STATE, ScriptBase) == 0);
static_assert(offsetof(BOOT_SCRIPT_STATE, ScriptLength) == 8);
static_assert(offsetof(BOOT_SCRIPT_STATE, ScriptPages) == 12);
static_assert(offsetof(BOOT_SCRIPT_STATE, Closed) == 14);
static_assert(offsetof(BOOT_SCRIPT_STATE, SmmResident) == 15);
static_assert(sizeof(SCRIPT_TABLE_HEADER) == 13);
static_assert(offsetof(SCRIPT_TABLE_HEADER, Length) == 2);
static_assert(offsetof(SCRIPT_TABLE_HEADER, TableLength) == 5);
static_assert(sizeof(SCRIPT_END_ENTRY) == 3);
static_assert(sizeof(SCRIPT_MEM_WRITE_ENTRY) == 19);
static_assert(offsetof(SCRIPT_MEM_WRITE_ENTRY, Width) == 3);
static_assert(offsetof(SCRIPT_MEM_WRITE_ENTRY, Count) == 7);
static_assert(offsetof(SCRIPT_MEM_WRITE_ENTRY, Address) == 11);

// The entry length is one byte: at most this many data bytes fit behind the head.
inline constexpr UINTN SCRIPT_MEM_WRITE_MAX_DATA = 0xFF - sizeof(SCRIPT_MEM_WRITE_ENTRY);
static_assert(SCRIPT_MEM_WRITE_MAX_DATA == 236);

// Start-up step 4: create or adopt the shared state; the first module also registers the DXE
// ready-to-lock notification, a module in SMM the SMM one. EFI_SUCCESS or EFI_OUT_OF_RESOURCES.
EFI_STATUS BootScriptRecorderInit(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// For an entry that fails, before the platform unloads the image: withdraws the ready-to-lock
// notifications this image registered (DXE and SMM), so that none points into the unloaded
// image, and takes back the state this image published if nobody has used it yet (token 0x30000
// back to 0, its page freed), so that the next recorder creates one with a closer. A state that
// was already closed, or another module's, stays as it is.
VOID BootScriptRecorderWithdraw(VOID);

// Appends a memory-write entry with Count units of 2^(Width & 3) bytes copied from Buffer now.
// EFI_SUCCESS; EFI_INVALID_PARAMETER (nothing written) for more than 236 data bytes or a null
// Buffer with data to copy; EFI_OUT_OF_RESOURCES when there is no state, no room, or the table
// is closed outside SMM.
EFI_STATUS BootScriptRecordMemWrite(UINT32 Width, UINT64 Address, UINTN Count, CONST VOID *Buffer);

// Creates a signal event for NotifyFunction, registers it for installations of Protocol and
// signals it once, so that an installation made earlier is acted on at once.
EFI_EVENT CreateProtocolNotify(CONST EFI_GUID *Protocol, EFI_TPL NotifyTpl,
                               EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                               VOID **Registration);

// Room for an entry of Length bytes: the address to write it at, or null.
UINT8 *BootScriptReserve(UINT8 Length);
UINT8 *BootScriptReserveBootTime(UINT8 Length);
UINT8 *BootScriptReserveInPlace(UINT8 Length);

// Copies the part of a just-written entry that lies inside the stored table into the table
// lockbox (SMM-resident state only).
VOID BootScriptSyncLockbox(CONST UINT8 *Entry);

// Writes the end entry behind the last entry and the total length into the header. Returns
// ScriptBase, or 0 when there is no table.
UINT64 BootScriptClose(VOID);

// Stores the table (twice) and the state's ScriptBase in the three lockboxes; the status of the
// last lockbox call.
EFI_STATUS BootScriptStoreInLockbox(VOID);

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
