// BoardPciPolicyDxe: module-wide values and the start-up sequence.
//
// Every module-wide variable of the driver is declared here, whichever file defines it, so that
// one look shows all the state an image carries from its entry to its notifications.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/system_table.h"

struct BOOT_SCRIPT_STATE;
struct EFI_PCD_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE2;

// Recorded by the first two start-up steps and never changed afterwards (entry.cpp).
extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;

// The boot-script recorder (boot_script.cpp): the state in use, the SMM-resident copy (only in a
// module running in SMM), the table size the lockboxes were stored with when the SMM copy took
// over, and the DXE ready-to-lock notification this image registered (null when it adopted
// another module's state and registered none, or after it was withdrawn). What a failing entry
// takes back: the state page this image created and published (0 when it adopted one), and the
// SMM ready-to-lock registration with the table it was made in (null when there is none).
extern BOOT_SCRIPT_STATE *mScriptState;
extern BOOT_SCRIPT_STATE *mSmmScriptState;
extern UINT64 mLockedScriptSize;
extern EFI_EVENT mDxeReadyToLockEvent;
extern EFI_PHYSICAL_ADDRESS mCreatedStatePage;
extern EFI_SMM_SYSTEM_TABLE2 *mSmst;
extern VOID *mSmmReadyToLockRegistration;

// The page lockbox messages are built in, in a build that keeps them in runtime-services data
// (lockbox.cpp); null otherwise.
extern VOID *mLockboxMessageBuffer;

// The configuration-value service, located on first use (pcd_access.cpp).
extern EFI_PCD_PROTOCOL *mPcdProtocol;

// Start-up step 1: the image handle, the system table and its boot services table.
EFI_STATUS RecordBootServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
// Start-up step 2: the runtime services table.
EFI_STATUS RecordRuntimeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Locates the platform setup data and applies the board policy to it: the PCI walk, the Ethernet
// registers and the presence decision (which may end the boot in a cold reset). EFI_SUCCESS, or
// the error of the setup-data lookup.
EFI_STATUS BoardPciPolicyMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS EFIAPI BoardPciPolicyDxeEntryPoint(EFI_HANDLE ImageHandle,
                                                         EFI_SYSTEM_TABLE *SystemTable);
