#include "sio_config_dxe/legacy_devices.h"

#include "sio_config_dxe/sio_config_dxe.h"

UINT8 mSerialPortCount;
LEGACY_RESOURCE mLegacyResource[SIO_LEGACY_INSTANCES];
UINT32 mLegacyUid[SIO_LEGACY_INSTANCES];

namespace {

// What a fixed device hands out, and which fields RestoreResource puts back.
struct SIO_FIXED_DEVICE {
  UINT16 Base;
  UINT8 Irq;
  UINT8 Dma;
  UINT8 Uid;
  BOOLEAN RestoresDma;
};

constexpr SIO_FIXED_DEVICE gSioFixedDevice[SioFixedDeviceCount] = {
    {0x378, 0, 0, 0, TRUE},  // SioFixedParallel
    {0x3F0, 6, 2, 0, FALSE}, // SioFixedFloppy
    {0x60, 12, 0, 1, FALSE}, // SioFixedPs2Mouse
    {0x60, 1, 0, 0, FALSE},  // SioFixedPs2Keyboard
};

// The GUIDs by value rather than by pointer in the table above: a pointer would cost a fixup.
constexpr EFI_GUID gSioFixedDeviceGuid[SioFixedDeviceCount] = {
    LEGACY_PARALLEL_DEVICE_GUID, LEGACY_FLOPPY_DEVICE_GUID, LEGACY_PS2_DEVICE_GUID,
    LEGACY_PS2_DEVICE_GUID};

EFI_STATUS EFIAPI SioLegacyReserved1(VOID) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SioLegacyReserved3(VOID) {
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SioLegacyReserved4(VOID) {
  return EFI_SUCCESS;
}

// Each instance's own slot functions only add the instance number and go on to one shared body
// per slot (kept out of line: inlined, every instance would carry a copy of it again), so an
// instance costs a few bytes of code. The slots are reached from outside the driver: a null
// out-pointer is refused, not written.
__attribute__((noinline)) EFI_STATUS SioGetResource(LEGACY_RESOURCE **Resource, UINT32 *Uid,
                                                    UINT8 Instance) {
  if (Resource == nullptr || Uid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Resource = &mLegacyResource[Instance];
  *Uid = mLegacyUid[Instance];
  return EFI_SUCCESS;
}

// A serial record holds what the chip was found programmed with; there is nothing to put back.
// A fixed device's record gets its fixed values back (the UID is not touched).
__attribute__((noinline)) EFI_STATUS SioRestoreResource(LEGACY_RESOURCE **Resource,
                                                        UINT8 Instance) {
  if (Resource == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  LEGACY_RESOURCE &Record = mLegacyResource[Instance];
  if (Instance >= SIO_FIXED_INSTANCE_BASE) {
    CONST SIO_FIXED_DEVICE &Device = gSioFixedDevice[Instance - SIO_FIXED_INSTANCE_BASE];
    Record.Base = Device.Base;
    Record.Irq = Device.Irq;
    if (Device.RestoresDma) {
      Record.Dma = Device.Dma;
    }
  }
  *Resource = &Record;
  return EFI_SUCCESS;
}

template <UINT8 I>
EFI_STATUS EFIAPI SioInstanceGetResource(LEGACY_RESOURCE **Resource, UINT32 *Uid) {
  return SioGetResource(Resource, Uid, I);
}

template <UINT8 I> EFI_STATUS EFIAPI SioInstanceRestoreResource(LEGACY_RESOURCE **Resource) {
  return SioRestoreResource(Resource, I);
}

template <UINT8 I> constexpr LEGACY_DEVICE_INTERFACE SioInterface() {
  static_assert(I < SIO_LEGACY_INSTANCES);
  return {SioLegacyReserved1, SioInstanceGetResource<I>, SioLegacyReserved3, SioLegacyReserved4,
          SioInstanceRestoreResource<I>};
}

template <UINT8 K> constexpr LEGACY_DEVICE_INTERFACE SioSerialInterface() {
  static_assert(K < SIO_MAX_SERIAL_PORTS);
  return SioInterface<K>();
}

template <SIO_FIXED_DEVICE_ID D> constexpr LEGACY_DEVICE_INTERFACE SioFixedInterface() {
  return SioInterface<SIO_FIXED_INSTANCE_BASE + D>();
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
  CONST UINT8 Instance = SIO_FIXED_INSTANCE_BASE + Id;
  mLegacyUid[Instance] = Device.Uid;
  mLegacyResource[Instance].Base = Device.Base;
  mLegacyResource[Instance].Irq = Device.Irq;
  mLegacyResource[Instance].Dma = Device.Dma;
  return SioInstallDevice(&gSioFixedDeviceGuid[Id], &gSioFixedDeviceInterface[Id]);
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
  mLegacyUid[Index] = Index;
  mLegacyResource[Index].Base = Base;
  mLegacyResource[Index].Irq = Irq;
  mLegacyResource[Index].Dma = 0;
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
