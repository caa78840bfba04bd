/*
 * Implements the firmware volume protocol's members over an Fv2Volume. Each member finds its
 * volume from the This pointer through Fv2Volume::of, passes the services' fault injection under
 * its own name and, when tracing, leaves one svc line. Only GetVolumeAttributes and ReadSection do
 * real work; the other members answer through unsupported with a fixed status.
 * firmwareVolumeFunctions describes each member's arguments. The constructor fills the handed
 * table and records itself as the table's owner, which is what lets of map This back to the
 * object.
 */
#include "sim/services/dxe/fv2_volume.h"

#include "sim/services/core/host_functions.h"

#include "sim/common/status.h"
#include "sim/services/dxe/dxe_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// A caller's buffer too small for the section: it gets the first bytes and this warning.
constexpr EFI_STATUS kWarnBufferTooSmall = 4;

// Members other than ReadSection: the volume is read-only and lists nothing; each call still
// counts for fault injection and shows in the trace.
EFI_STATUS unsupported(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, ServiceName name,
                       EFI_STATUS status) {
  // An injected fault returns its status at once, before the svc line below is written.
  DxeServices &s = Fv2Volume::of(This).services();
  if (auto fault = s.enter(name))
    return *fault;
  if (s.tracing())
    s.svc(fmt::format("{} {} -> {}", name.str(), Fv2Volume::of(This).label(), statusName(status)));
  return status;
}

EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                      EFI_FV_ATTRIBUTES *attributes) {
  Fv2Volume &v = Fv2Volume::of(This);
  if (auto fault = v.services().enter("GetVolumeAttributes"))
    return *fault;
  // The status is settled first so that the trace line can report it; apart from an injected
  // fault, a null out-pointer is the only failure.
  const EFI_STATUS status = attributes ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (attributes)
    *attributes = v.volume().attributes();
  if (v.services().tracing())
    v.services().svc(fmt::format("GetVolumeAttributes {} -> {}", v.label(), statusName(status)));
  return status;
}

EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                      EFI_FV_ATTRIBUTES *) {
  return unsupported(This, "SetVolumeAttributes", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *, VOID **,
                           UINTN *, EFI_FV_FILETYPE *, EFI_FV_FILE_ATTRIBUTES *, UINT32 *) {
  return unsupported(This, "ReadFile", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *nameGuid,
                              EFI_SECTION_TYPE sectionType, UINTN instance, VOID **buffer,
                              UINTN *bufferSize, UINT32 *authenticationStatus) {
  // ReadSection is the one member that goes on to the volume object's own method, which also
  // counts the call.
  return Fv2Volume::of(This).readSection(nameGuid, sectionType, instance, buffer, bufferSize,
                                         authenticationStatus);
}

EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, UINT32, EFI_FV_WRITE_POLICY,
                            EFI_FV_WRITE_FILE_DATA *) {
  return unsupported(This, "WriteFile", EFI_WRITE_PROTECTED);
}

EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *, EFI_FV_FILETYPE *,
                              EFI_GUID *, EFI_FV_FILE_ATTRIBUTES *, UINTN *) {
  return unsupported(This, "GetNextFile", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *, UINTN *,
                          VOID *) {
  return unsupported(This, "GetInfo", EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *, UINTN,
                          const VOID *) {
  return unsupported(This, "SetInfo", EFI_UNSUPPORTED);
}

// FN yields both the function's address and its name as text, the two leading arguments that
// hostFunction takes here.
#define FN(f) reinterpret_cast<const void *>(&f), #f
constexpr ArgSpec V = value();
// Argument specs shared by the list below: V for arguments passed as plain values, kThis for the
// This pointer of a firmware volume interface.
constexpr ArgSpec kThis = self(HandedKind::FirmwareVolume);

} // namespace

std::span<const HostFunction> firmwareVolumeFunctions() {
  // The list is built once, on the first call, and the returned span points into it;
  // GetVolumeAttributes' out-parameter is described as an 8-byte write, the width of
  // EFI_FV_ATTRIBUTES.
  static const HostFunction kList[] = {
      hostFunction(FN(GetVolumeAttributes), Returns::Status, {kThis, writeFixed(8, true)}),
      hostFunction(FN(SetVolumeAttributes), Returns::Status, {kThis, V}),
      hostFunction(FN(ReadFile), Returns::Status, {kThis, V, V, V, V, V, V}),
      // The buffer pointer may lead to the caller's own buffer of *BufferSize bytes.
      hostFunction(FN(ReadSection), Returns::Status,
                   {kThis, guid(), V, V, updateBufferAt(4), updateFixed(8), writeFixed(4)}),
      hostFunction(FN(WriteFile), Returns::Status, {kThis, V, V, V}),
      hostFunction(FN(GetNextFile), Returns::Status, {kThis, V, V, V, V, V}),
      hostFunction(FN(GetInfo), Returns::Status, {kThis, V, V, V}),
      hostFunction(FN(SetInfo), Returns::Status, {kThis, V, V, V}),
  };
  return kList;
}

#undef FN

Fv2Volume::Fv2Volume(DxeServices &services, std::shared_ptr<const fv::FirmwareVolume> volume,
                     std::string label)
    : services_(services), volume_(std::move(volume)), label_(std::move(label)),
      interface_(services.handed(), FirmwareAccess::Read, HandedKind::FirmwareVolume) {
  // The table lives in handed memory that firmware may only read; owner is set last, and of relies
  // on it.
  EFI_FIRMWARE_VOLUME2_PROTOCOL &p = interface_->table;
  p.GetVolumeAttributes = GetVolumeAttributes;
  p.SetVolumeAttributes = SetVolumeAttributes;
  p.ReadFile = ReadFile;
  p.ReadSection = ReadSection;
  p.WriteFile = WriteFile;
  p.GetNextFile = GetNextFile;
  // No key size, as GetNextFile lists nothing, and no parent handle is given.
  p.KeySize = 0;
  p.ParentHandle = nullptr;
  p.GetInfo = GetInfo;
  p.SetInfo = SetInfo;
  interface_->owner = this;
}

Fv2Volume &Fv2Volume::of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *This) {
  return OwnedTable<EFI_FIRMWARE_VOLUME2_PROTOCOL, Fv2Volume>::ownerOf(This);
}

EFI_STATUS Fv2Volume::readSection(const EFI_GUID *nameGuid, EFI_SECTION_TYPE sectionType,
                                  UINTN instance, VOID **buffer, UINTN *bufferSize,
                                  UINT32 *authenticationStatus) {
  // The counter rises before fault injection, so calls that get an injected fault are counted too.
  ++readSectionCalls_;
  if (auto fault = services_.enter("ReadSection"))
    return *fault;
  // done writes the single svc line for each outcome after injection and returns the status. The
  // size is shown only on success or the short-buffer warning, the two cases in which *bufferSize
  // has been checked and written.
  auto done = [&](EFI_STATUS s) {
    if (services_.tracing())
      services_.svc(fmt::format("ReadSection {} {} type {:#04x} instance {} -> {}{}", label_,
                                nameGuid ? Guid::fromBytes(nameGuid).str() : "(null)", sectionType,
                                instance, statusName(s),
                                s == EFI_SUCCESS || s == kWarnBufferTooSmall
                                    ? fmt::format(" size {:#x}", *bufferSize)
                                    : ""));
    return s;
  };
  // Every pointer argument is required, including buffer, even though the pointer it leads to may
  // be null.
  if (!nameGuid || !buffer || !bufferSize || !authenticationStatus)
    return done(EFI_INVALID_PARAMETER);

  std::optional<std::span<const uint8_t>> data;
  const Guid name = Guid::fromBytes(nameGuid);
  // With EFI_SECTION_ALL, instance indexes the file's sections in order whatever their types:
  // instance 2 picks the third section. A missing file, or one with fewer sections, ends in
  // EFI_NOT_FOUND.
  if (sectionType == EFI_SECTION_ALL) {
    // Every section counts, whatever its type.
    if (const fv::FileInfo *f = volume_->findFile(name)) {
      const auto sections = volume_->sections(*f);
      if (instance < sections.size())
        data = volume_->sectionData(sections[instance]);
    }
  } else {
    data = volume_->readSection(name, sectionType, instance);
  }
  if (!data)
    return done(EFI_NOT_FOUND);

  *authenticationStatus = 0;
  EFI_STATUS status = EFI_SUCCESS;
  // A null *buffer asks for a pool block of exactly the section's size, copied whole; the caller
  // gets that block.
  if (*buffer == nullptr) {
    void *copy = services_.memory().allocatePool(data->size());
    if (!copy)
      return done(EFI_OUT_OF_RESOURCES);
    std::memcpy(copy, data->data(), data->size());
    *buffer = copy;
  } else {
    // Otherwise the caller's buffer holds *bufferSize bytes. With 0x20 bytes for a 0x30-byte
    // section, 0x20 bytes are copied, the warning is returned and *bufferSize becomes 0x30.
    const size_t n = std::min<size_t>(*bufferSize, data->size());
    std::memcpy(*buffer, data->data(), n);
    if (n < data->size())
      status = kWarnBufferTooSmall;
  }
  *bufferSize = data->size();
  return done(status);
}

} // namespace sim
