// Per-kind programming procedures: each programs a chip of its kind from the chip's sub-record of
// the configuration record, and is the Program column of the chip catalogue. The probe procedures
// tell whether a chip answers to a key, leaving it outside configuration mode when it does.
#pragma once

#include "firmware/uefi/base.h"

BOOLEAN SioProbeKey55(UINT16 Port);
BOOLEAN SioProbeKey67(UINT16 Port);
BOOLEAN SioProbeKey87(UINT16 Port);

// SubRecord points at the chip's sub-record (read only): SIO_KEYLESS_CONFIG, SIO_KEY87_CONFIG,
// SIO_KEY55_CONFIG, SIO_KEY67_CONFIG and SIO_KEY87_AT_3F0_CONFIG in turn. Port is the row's key
// port. TRUE: a chip answered and was programmed; FALSE: none answered, only the probe ran.
BOOLEAN SioProgramKeyless(CONST VOID *SubRecord, UINT16 Port);
BOOLEAN SioProgramKey87(CONST VOID *SubRecord, UINT16 Port);
BOOLEAN SioProgramKey55(CONST VOID *SubRecord, UINT16 Port);
BOOLEAN SioProgramKey67(CONST VOID *SubRecord, UINT16 Port);
BOOLEAN SioProgramKey87At3F0(CONST VOID *SubRecord, UINT16 Port);

#define SIO_PROGRAM_KEYLESS SioProgramKeyless
#define SIO_PROGRAM_KEY87 SioProgramKey87
#define SIO_PROGRAM_KEY55 SioProgramKey55
#define SIO_PROGRAM_KEY67 SioProgramKey67
#define SIO_PROGRAM_KEY87_AT_3F0 SioProgramKey87At3F0
