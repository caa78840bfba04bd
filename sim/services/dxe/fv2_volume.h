// A firmware volume as DXE drivers see it: one EFI_FIRMWARE_VOLUME2_PROTOCOL instance over a
// checked volume image. Section reads allocate the caller's buffer from the services' pool, go
// through fault injection ("ReadSection") and leave a "svc" line in the trace.
#pragma once

#include "firmware/uefi/protocol/firmware_volume2.h"
#include "sim/fv/firmware_volume.h"
#include "sim/services/core/owned_table.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

namespace sim {

class DxeServices;

class Fv2Volume {
public:
  // `label` names the volume in trace lines (e.g. "handle 1"). The checked volume is shared:
  // every boot of a platform reads the same one.
  Fv2Volume(DxeServices &services, std::shared_ptr<const fv::FirmwareVolume> volume,
            std::string label);
  Fv2Volume(const Fv2Volume &) = delete;
  Fv2Volume &operator=(const Fv2Volume &) = delete;

  // The interface to install on the volume's handle; it stays valid as long as this object.
  EFI_FIRMWARE_VOLUME2_PROTOCOL *protocol() { return &interface_->table; }
  const fv::FirmwareVolume &volume() const { return *volume_; }
  const std::string &label() const { return label_; }
  // ReadSection calls that reached this volume (injected faults included).
  uint32_t readSectionCalls() const { return readSectionCalls_; }

  // Behind the interface's members; `This` is the interface of the volume being called.
  static Fv2Volume &of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This);
  EFI_STATUS readSection(const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType, UINTN instance,
                         VOID **buffer, UINTN *bufferSize, UINT32 *authenticationStatus);
  DxeServices &services() { return services_; }

private:
  DxeServices &services_;
  std::shared_ptr<const fv::FirmwareVolume> volume_;
  std::string label_;
  Handed<OwnedTable<EFI_FIRMWARE_VOLUME2_PROTOCOL, Fv2Volume>> interface_;
  uint32_t readSectionCalls_ = 0;
};

} // namespace sim
