// Legacy device interfaces: every active serial port, the parallel port, the floppy controller and
// the PS/2 keyboard and mouse are published on handles of their own with a small interface that
// hands out the device's I/O base, interrupt line and DMA channel.
#pragma once

#include "firmware/contract/legacy_device_interface.h"
#include "firmware/uefi/base.h"

// Serial ports are numbered in the order they are published; port k has UID k.
EFI_STATUS SioPublishSerialPort(UINT16 Base, UINT8 Irq);
EFI_STATUS SioPublishParallelPort(VOID);
EFI_STATUS SioPublishFloppy(VOID);
EFI_STATUS SioPublishPs2Mouse(VOID);
EFI_STATUS SioPublishPs2Keyboard(VOID);

// The fixed devices, each with one record, one UID and one interface instance of its own.
enum SIO_FIXED_DEVICE_ID : UINT8 {
  SioFixedParallel,
  SioFixedFloppy,
  SioFixedPs2Mouse,
  SioFixedPs2Keyboard,
  SioFixedDeviceCount
};

// Every interface instance has a number: serial port k is instance k, fixed device D instance
// SIO_FIXED_INSTANCE_BASE + D. Instance I hands out record mLegacyResource[I] with UID
// mLegacyUid[I]; the records stay for the rest of the boot.
inline constexpr UINT8 SIO_FIXED_INSTANCE_BASE = SIO_MAX_SERIAL_PORTS;
inline constexpr UINT8 SIO_LEGACY_INSTANCES = SIO_FIXED_INSTANCE_BASE + SioFixedDeviceCount;

extern UINT8 mSerialPortCount;
extern LEGACY_RESOURCE mLegacyResource[SIO_LEGACY_INSTANCES];
extern UINT32 mLegacyUid[SIO_LEGACY_INSTANCES];

extern CONST LEGACY_DEVICE_INTERFACE gSioSerialInterface[SIO_MAX_SERIAL_PORTS];
extern CONST LEGACY_DEVICE_INTERFACE gSioFixedDeviceInterface[SioFixedDeviceCount];
