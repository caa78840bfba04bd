// S3 boot-script recorder. Register writes made during the boot are appended as memory-write
// entries to a table in ACPI NVS memory below 4 GiB; at ready-to-lock the table is closed and
// stored in lockboxes, from which the S3 resume path restores and runs it.
//
// Every module of the platform that records shares one state, whose address is a configuration
// value: the first module creates it, later ones adopt it. A module running in SMM switches to
// an SMRAM copy of the state at SMM ready-to-lock and may go on appending into the table's
// reserve pages.
#pragma once

#include "firmware/contract/boot_script_table.h"
#include "firmware/uefi/base.h"
#include "firmware/uefi/boot_script.h"
#include "firmware/uefi/system_table.h"

// Pages of every table allocation held back for entries recorded after ready-to-lock.
inline constexpr UINT16 SCRIPT_RUNTIME_RESERVE_PAGES = 4;
// Pages each reallocation adds; also the boot-time part of the first allocation.
inline constexpr UINT16 SCRIPT_GROWTH_PAGES = 2;
inline constexpr UINT64 SCRIPT_PAGE_SIZE = 4096;
// Every page allocation of the recorder lies below 4 GiB.
inline constexpr EFI_PHYSICAL_ADDRESS SCRIPT_ADDRESS_LIMIT = 0xFFFFFFFF;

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
// Buffer with data to copy; EFI_OUT_OF_RESOURCES when there is no state, no room, the table
// is closed outside SMM, or (in SMM) the table's copy taken at close could not be put back.
EFI_STATUS BootScriptRecordMemWrite(UINT32 Width, UINT64 Address, UINTN Count, CONST VOID *Buffer);

// Creates a signal event for NotifyFunction, registers it for installations of Protocol and
// signals it once, so that an installation made earlier is acted on at once.
EFI_EVENT CreateProtocolNotify(CONST EFI_GUID *Protocol, EFI_TPL NotifyTpl,
                               EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                               VOID **Registration);

// Room for an entry of Length bytes: the address to write it at, or null. In SMM, a table
// changed since the close is first put back from the copy taken at close; null, and nothing
// stored, when that copy cannot be fetched whole or stored in the table lockbox; null, and the
// entry taken back, when the table lockbox does not take the new length.
UINT8 *BootScriptReserve(UINT8 Length);
UINT8 *BootScriptReserveBootTime(UINT8 Length);
UINT8 *BootScriptReserveInPlace(UINT8 Length);

// Copies the part of a just-written entry that lies inside the stored table into the table
// lockbox (SMM-resident state only); the update's status, EFI_SUCCESS when nothing is to copy.
EFI_STATUS BootScriptSyncLockbox(CONST UINT8 *Entry);

// Takes back the last entry of Length bytes: the end entry and the header's length return to
// where they were, and with LengthStored, for a closed SMM-resident state, the table lockbox's
// length too. A record whose lockbox update failed leaves the table and the lockbox as they
// were before it.
VOID BootScriptWithdraw(UINT8 Length, BOOLEAN LengthStored);

// Writes the end entry behind the last entry and the total length into the header. Returns
// ScriptBase, or 0 when there is no table.
UINT64 BootScriptClose(VOID);

// Stores the table (twice) and the state's ScriptBase in the three lockboxes; the status of the
// last lockbox call.
EFI_STATUS BootScriptStoreInLockbox(VOID);

VOID EFIAPI OnDxeSmmReadyToLock(EFI_EVENT Event, VOID *Context);
EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
