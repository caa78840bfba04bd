// Lockbox client: named buffers kept by the SMM lockbox service, which the S3 resume path can put
// back. Each operation sends one request over SMM communication and returns the status the
// service wrote into it.
#pragma once

#include "firmware/contract/lockbox_messages.h"
#include "firmware/uefi/base.h"

// Where the messages are built. By default each one lives in its caller's frame. A platform whose
// SMM communication takes messages only from runtime-services data builds the driver with
// LOCKBOX_MESSAGES_IN_RUNTIME_DATA=1: start-up then obtains one page of EfiRuntimeServicesData
// below 4 GiB, and every message is copied there for Communicate and back afterwards.
#ifndef LOCKBOX_MESSAGES_IN_RUNTIME_DATA
#define LOCKBOX_MESSAGES_IN_RUNTIME_DATA 0
#endif

// Obtains the message page when the build asks for one (once; later calls keep it). Without the
// page the messages stay in the caller's frame, which such a platform does not answer: every
// request then reports the unanswered status. EFI_SUCCESS, or the allocation's error.
EFI_STATUS LockboxMessageBufferInit(VOID);
// Gives the page back, for an image that is about to be unloaded.
VOID LockboxMessageBufferRelease(VOID);

// Stores Length bytes from Buffer under Guid. EFI_INVALID_PARAMETER for a null Guid or Buffer or
// a Length of 0; EFI_NOT_STARTED without SMM communication; else the service's status.
EFI_STATUS LockboxStore(CONST EFI_GUID *Guid, CONST VOID *Buffer, UINTN Length);

// Overwrites Length bytes at Offset of lockbox Guid with the bytes at Buffer. Offset is passed
// on untested. Argument rules as for LockboxStore.
EFI_STATUS LockboxUpdate(CONST EFI_GUID *Guid, UINTN Offset, CONST VOID *Buffer, UINTN Length);

// Copies lockbox Guid to Buffer; Length is in and out. Buffer and Length may both be null (the
// request then carries 0 for both), but not just one of them.
EFI_STATUS LockboxFetch(CONST EFI_GUID *Guid, VOID *Buffer, UINTN *Length);

// Sets the lockbox's attributes; only LOCKBOX_RESTORE_IN_PLACE is accepted.
EFI_STATUS LockboxSetAttributes(CONST EFI_GUID *Guid, UINT64 Attributes);
