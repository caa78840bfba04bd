// QEMU's firmware configuration device (selector port 0x510, data port 0x511): how the host tells
// a harness application which run it is (`-fw_cfg name=opt/...,string=...`).
#pragma once

#include "firmware/uefi/base.h"

// Copies the named file's bytes (at most Room - 1) into Value with a terminating zero. FALSE when
// the device or the file is absent.
BOOLEAN FwCfgReadString(const char *Name, char *Value, UINTN Room);
// Whether two zero-terminated ASCII strings are equal.
BOOLEAN SameText(const char *A, const char *B);
