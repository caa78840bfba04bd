// SioConfigDxe: module-wide service pointers and the start-up sequence.
#pragma once

#include "firmware/uefi/base.h"
#include "firmware/uefi/system_table.h"

// Stored first thing in the entry point and never changed afterwards.
extern EFI_HANDLE mImageHandle;
extern EFI_SYSTEM_TABLE *mSystemTable;
extern EFI_BOOT_SERVICES *mBootServices;
extern EFI_RUNTIME_SERVICES *mRuntimeServices;

// Load or create the record, publish the devices, refresh presence, arm the ready-to-boot
// notification; the status is the one of the last step.
EFI_STATUS SioConfigInitialize(VOID);

// Creates a notification in the ready-to-boot event group (NULL NotifyFunction: one that does
// nothing). EFI_UNSUPPORTED without an event on firmware older than UEFI 2.0.
EFI_STATUS SioRegisterReadyToBoot(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  VOID *NotifyContext, EFI_EVENT *Event);
