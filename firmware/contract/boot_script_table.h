// The S3 boot-script table as the recorder leaves it and the S3 resume path reads it: the state
// that every recording module shares (found through a configuration value), the table's entries,
// and the three lockboxes the closed table is kept in. The recorder, the simulated resume path
// and the account all read this one description.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/boot_script.h"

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
