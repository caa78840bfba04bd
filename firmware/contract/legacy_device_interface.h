// The legacy device interface that the SIO driver publishes for every active serial port, the
// parallel port, the floppy controller and the PS/2 keyboard and mouse: a small interface that
// hands out the device's I/O base, interrupt line and DMA channel. Its consumers (and the
// simulator's account) call it through this declaration.
#pragma once

#include "firmware/uefi/base.h"

#pragma pack(push, 1)
struct LEGACY_RESOURCE {
  UINT16 Base;
  UINT8 Irq;
  UINT8 Dma;
};
static_assert(sizeof(LEGACY_RESOURCE) == 4);
static_assert(offsetof(LEGACY_RESOURCE, Base) == 0);
static_assert(offsetof(LEGACY_RESOURCE, Irq) == 2);
static_assert(offsetof(LEGACY_RESOURCE, Dma) == 3);
#pragma pack(pop)

// No slot takes the interface itself: every device has an instance of its own whose functions
// know their device. The reserved slots read no arguments.
typedef EFI_STATUS(EFIAPI *LEGACY_DEVICE_RESERVED)(VOID);
typedef EFI_STATUS(EFIAPI *LEGACY_DEVICE_GET_RESOURCE)(LEGACY_RESOURCE **Resource, UINT32 *Uid);
typedef EFI_STATUS(EFIAPI *LEGACY_DEVICE_RESTORE_RESOURCE)(LEGACY_RESOURCE **Resource);

struct LEGACY_DEVICE_INTERFACE {
  LEGACY_DEVICE_RESERVED Reserved1;
  LEGACY_DEVICE_GET_RESOURCE GetResource;
  LEGACY_DEVICE_RESERVED Reserved3;
  LEGACY_DEVICE_RESERVED Reserved4;
  LEGACY_DEVICE_RESTORE_RESOURCE RestoreResource;
};
static_assert(sizeof(LEGACY_DEVICE_INTERFACE) == 5 * sizeof(VOID *));
static_assert(offsetof(LEGACY_DEVICE_INTERFACE, GetResource) == 1 * sizeof(VOID *));
static_assert(offsetof(LEGACY_DEVICE_INTERFACE, Reserved3) == 2 * sizeof(VOID *));
static_assert(offsetof(LEGACY_DEVICE_INTERFACE, Reserved4) == 3 * sizeof(VOID *));
static_assert(offsetof(LEGACY_DEVICE_INTERFACE, RestoreResource) == 4 * sizeof(VOID *));

inline constexpr EFI_GUID LEGACY_SERIAL_DEVICE_GUID = {
    0x46EE8A89, 0xC3AB, 0x4B35, {0xAE, 0xC1, 0x49, 0x18, 0xE5, 0x6B, 0x09, 0x1C}};
inline constexpr EFI_GUID LEGACY_PARALLEL_DEVICE_GUID = {
    0x7D996FF1, 0x26EE, 0x49EB, {0xBF, 0x18, 0xD8, 0x10, 0x09, 0xB7, 0xAF, 0xCA}};
inline constexpr EFI_GUID LEGACY_FLOPPY_DEVICE_GUID = {
    0xEB9EC8BE, 0xFF02, 0x47A4, {0xB3, 0x1E, 0x92, 0xE3, 0xA1, 0x17, 0x9B, 0x6C}};
// Keyboard and mouse share this GUID; GetResource's UID tells them apart (0 keyboard, 1 mouse).
inline constexpr EFI_GUID LEGACY_PS2_DEVICE_GUID = {
    0x4C7632F0, 0x3DC2, 0x11E1, {0xB8, 0x6C, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66}};

// At most this many serial ports are published; serial port k has UID k.
inline constexpr UINT8 SIO_MAX_SERIAL_PORTS = 16;
