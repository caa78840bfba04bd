#include "sio_config_dxe/legacy_devices.h"

#include "sio_config_dxe/sio_config_dxe.h"

UINT8 mSerialPortCount;
LEGACY_RESOURCE mSerialPortResource[SIO_MAX_SERIAL_PORTS];
LEGACY_RESOURCE mFixedDeviceResource[SioFixedDeviceCount];
UINT32 mFixedDeviceUid[SioFixedDeviceCount];

namespace {

// What a fixed device hands out, and which fields RestoreResource puts back.
struct SIO_FIXED_DEVICE {
  CONST EFI_GUID *Guid;
  UINT16 Base;
  UINT8 Irq;
  UINT8 Dma;
  UINT32 Uid;
  BOOLEAN RestoresDma;
};

constexpr SIO_FIXED_DEVICE gSioFixedDevice[SioFixedDeviceCount] = {
    {&LEGACY_PARALLEL_DEVICE_GUID, 0x378, 0, 0, 0, TRUE}, // SioFixedParallel
    {&LEGACY_FLOPPY_DEVICE_GUID, 0x3F0, 6, 2, 0, FALSE},  // SioFixedFloppy
    {&LEGACY_PS2_DEVICE_GUID, 0x60, 12, 0, 1, FALSE},     // SioFixedPs2Mouse
    {&LEGACY_PS2_DEVICE_GUID, 0x60, 1, 0, 0, FALSE},      // SioFixedPs2Keyboard
};

EFI_STATUS EFIAPI SioLegacyReserved1(VOID) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SioLegacyReserved3(VOID) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SioLegacyReserved4(VOID) {
  return EFI_SUCCESS;
}

// The slots are reached from outside the driver: a null out-pointer is refused, not written.
EFI_STATUS SioHandOut(LEGACY_RESOURCE *Record, UINT32 Uid, LEGACY_RESOURCE **Resource,
                      UINT32 *UidOut) {
  if (Resource == nullptr || UidOut == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Resource = Record;
  *UidOut = Uid;
  return EFI_SUCCESS;
}

template <UINT8 K> EFI_STATUS EFIAPI SioSerialGetResource(LEGACY_RESOURCE **Resource, UINT32 *Uid) {
  return SioHandOut(&mSerialPortResource[K], K, Resource, Uid);
}

// A serial record holds what the chip was found programmed with; there is nothing to put back.
template <UINT8 K> EFI_STATUS EFIAPI SioSerialRestoreResource(LEGACY_RESOURCE **Resource) {
  if (Resource == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Resource = &mSerialPortResource[K];
  return EFI_SUCCESS;
}

template <SIO_FIXED_DEVICE_ID D>
EFI_STATUS EFIAPI SioFixedGetResource(LEGACY_RESOURCE **Resource, UINT32 *Uid) {
  return SioHandOut(&mFixedDeviceResource[D], mFixedDeviceUid[D], Resource, Uid);
}

template <SIO_FIXED_DEVICE_ID D>
EFI_STATUS EFIAPI SioFixedRestoreResource(LEGACY_RESOURCE **Resource) {
  if (Resource == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  CONST SIO_FIXED_DEVICE &Device = gSioFixedDevice[D];
  LEGACY_RESOURCE &Record = mFixedDeviceResource[D];
  Record.Base = Device.Base;
  Record.Irq = Device.Irq;
  if (Device.RestoresDma) {
    Record.Dma = Device.Dma;
  }
  *Resource = &Record;
  return EFI_SUCCESS;
}

template <UINT8 K> constexpr LEGACY_DEVICE_INTERFACE SioSerialInterface() {
  static_assert(K < SIO_MAX_SERIAL_PORTS);
  return {SioLegacyReserved1, SioSerialGetResource<K>, SioLegacyReserved3, SioLegacyReserved4,
          SioSerialRestoreResource<K>};
}

template <SIO_FIXED_DEVICE_ID D> constexpr LEGACY_DEVICE_INTERFACE SioFixedInterface() {
  return {SioLegacyReserved1, SioFixedGetResource<D>, SioLegacyReserved3, SioLegacyReserved4,
          SioFixedRestoreResource<D>};
}

EFI_STATUS SioInstallDevice(CONST EFI_GUID *Guid, CONST LEGACY_DEVICE_INTERFACE *Interface) {
  // Every publication gets a handle of its own. Consumers only call through the interface, so
  // the constant instance is handed out as is.
  EFI_HANDLE Handle = nullptr;
  return mBootServices->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE,
                                                 const_cast<LEGACY_DEVICE_INTERFACE *>(Interface));
}

EFI_STATUS SioPublishFixedDevice(SIO_FIXED_DEVICE_ID Id) {
  CONST SIO_FIXED_DEVICE &Device = gSioFixedDevice[Id];
  mFixedDeviceUid[Id] = Device.Uid;
  mFixedDeviceResource[Id].Base = Device.Base;
  mFixedDeviceResource[Id].Irq = Device.Irq;
  mFixedDeviceResource[Id].Dma = Device.Dma;
  return SioInstallDevice(Device.Guid, &gSioFixedDeviceInterface[Id]);
}

} // namespace

constexpr LEGACY_DEVICE_INTERFACE gSioSerialInterface[SIO_MAX_SERIAL_PORTS] = {
    SioSerialInterface<0>(),  SioSerialInterface<1>(),  SioSerialInterface<2>(),
    SioSerialInterface<3>(),  SioSerialInterface<4>(),  SioSerialInterface<5>(),
    SioSerialInterface<6>(),  SioSerialInterface<7>(),  SioSerialInterface<8>(),
    SioSerialInterface<9>(),  SioSerialInterface<10>(), SioSerialInterface<11>(),
    SioSerialInterface<12>(), SioSerialInterface<13>(), SioSerialInterface<14>(),
    SioSerialInterface<15>(),
};

constexpr LEGACY_DEVICE_INTERFACE gSioFixedDeviceInterface[SioFixedDeviceCount] = {
    SioFixedInterface<SioFixedParallel>(),
    SioFixedInterface<SioFixedFloppy>(),
    SioFixedInterface<SioFixedPs2Mouse>(),
    SioFixedInterface<SioFixedPs2Keyboard>(),
};

EFI_STATUS SioPublishSerialPort(UINT16 Base, UINT8 Irq) {
  if (mSerialPortCount >= SIO_MAX_SERIAL_PORTS) {
    return EFI_OUT_OF_RESOURCES;
  }
  CONST UINT8 Index = mSerialPortCount;
  mSerialPortResource[Index].Base = Base;
  mSerialPortResource[Index].Irq = Irq;
  mSerialPortResource[Index].Dma = 0;
  CONST EFI_STATUS Status =
      SioInstallDevice(&LEGACY_SERIAL_DEVICE_GUID, &gSioSerialInterface[Index]);
  // The record and instance are used up even when the installation failed: UIDs stay in
  // publication order.
  mSerialPortCount++;
  return Status;
}

EFI_STATUS SioPublishParallelPort(VOID) {
  return SioPublishFixedDevice(SioFixedParallel);
}
EFI_STATUS SioPublishFloppy(VOID) {
  return SioPublishFixedDevice(SioFixedFloppy);
}
EFI_STATUS SioPublishPs2Mouse(VOID) {
  return SioPublishFixedDevice(SioFixedPs2Mouse);
}
EFI_STATUS SioPublishPs2Keyboard(VOID) {
  return SioPublishFixedDevice(SioFixedPs2Keyboard);
}
