// DxeServices: handles, protocol interfaces, protocol notifications, configuration tables.
#include "sim/services/dxe/dxe_services.h"

#include "firmware/uefi/protocol/loaded_image.h"
#include "sim/common/status.h"
#include "sim/services/core/guid_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

namespace sim {

// Each new handle comes from the protocol database, which also numbers it; that number is the one
// shown in the trace lines below.
EFI_HANDLE DxeServices::createHandle() {
  return protocols_.createHandle();
}

// Appends the (GUID, interface) pair straight onto the handle's record, without going through
// install. No protocol notification fires and no duplicate is looked for. The handle must already
// be known to protocols_, because the record returned by find is used without a check.
void DxeServices::addProtocol(EFI_HANDLE handle, const Guid &guid, void *interface) {
  protocols_.find(handle)->protocols.push_back({guid, interface});
}

// Builds a loaded-image protocol in handed memory and puts it on a new handle. The Handed object
// is moved into loadedImages_ rather than dropped, so the interface pointer registered on the
// handle still points at it after the call returns.
EFI_HANDLE DxeServices::addLoadedImage(EFI_HANDLE device) {
  // Firmware's own to change (a driver may set its Unload member).
  Handed<EFI_LOADED_IMAGE_PROTOCOL> image(handed_, FirmwareAccess::ReadWrite,
                                          HandedKind::LoadedImage);
  image->Revision = 0x1000;
  image->SystemTable = systemTable();
  image->DeviceHandle = device;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  // The handle is created only after every field is filled, so the interface is complete by the
  // time it is registered.
  EFI_HANDLE h = createHandle();
  addProtocol(h, Guid::fromBytes(&gEfiLoadedImageProtocolGuid), image.get());
  loadedImages_.push_back(std::move(image));
  return h;
}

// Returns null for a handle the database does not know. The thunks rely on that and trace such a
// handle as number 0.
const HandleRecord *DxeServices::handle(EFI_HANDLE h) const {
  return protocols_.find(h);
}

std::vector<std::pair<const HandleRecord *, void *>>
DxeServices::protocolInstances(const Guid &g) const {
  return protocols_.instances(g);
}

// Validates the arguments, installs through the database, and then signals every event whose
// registration heard the install. The trace line is written through done for each exit.
EFI_STATUS DxeServices::installProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                        EFI_INTERFACE_TYPE type, VOID *interface) {
  auto done = [&](EFI_STATUS s, const HandleRecord *h) {
    if (tracing())
      svc(fmt::format("InstallProtocolInterface {} handle {} -> {}", guidLabel(protocol),
                      h ? h->number : 0, statusName(s)));
    return s;
  };
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE)
    return done(EFI_INVALID_PARAMETER, nullptr);
  HandleRecord *h = nullptr;
  // Notifications run from SignalEvent may close their event or register anew, which changes
  // the registration list: note the events first, then signal them.
  std::vector<ProtocolRegistration *> heard;
  // install reports the handle record and the registrations it matched through h and heard. On
  // failure h is passed to the trace as install left it.
  if (EFI_STATUS s = protocols_.install(handle, Guid::fromBytes(protocol), interface, &h, &heard);
      s != EFI_SUCCESS)
    return done(s, h);
  std::vector<EventRecord *> notify;
  for (ProtocolRegistration *r : heard)
    notify.push_back(static_cast<EventRecord *>(r->subscriber));
  // An earlier notification in this loop may close a later event. The closed check skips such an
  // event instead of signalling it.
  for (EventRecord *e : notify)
    if (!e->closed)
      signalEvent(e);
  return done(EFI_SUCCESS, h);
}

// An unknown handle is refused here, before the database is asked to remove anything.
EFI_STATUS DxeServices::uninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                          VOID *interface) {
  if (!protocols_.find(handle) || !protocol)
    return EFI_INVALID_PARAMETER;
  return protocols_.uninstall(handle, Guid::fromBytes(protocol), interface);
}

// *interface is cleared before the lookup, so a failed lookup leaves the caller holding null.
EFI_STATUS DxeServices::handleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                       VOID **interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  return protocols_.interfaceOn(handle, Guid::fromBytes(protocol), interface);
}

// The event must exist and still be open. The registration handed back is the key that a later
// LocateHandle by register-notify or a LocateProtocol call passes in.
EFI_STATUS DxeServices::registerProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event,
                                               VOID **registration) {
  EventRecord *e = findEvent(event);
  if (!protocol || !e || e->closed || !registration)
    return EFI_INVALID_PARAMETER;
  *registration = protocols_.subscribe(Guid::fromBytes(protocol), e);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::locateProtocol(const EFI_GUID *protocol, VOID *registration,
                                       VOID **interface) {
  auto done = [&](EFI_STATUS s) {
    if (tracing())
      svc(fmt::format("LocateProtocol {} -> {}", guidLabel(protocol), statusName(s)));
    return s;
  };
  if (!protocol || !interface)
    return done(EFI_INVALID_PARAMETER);
  *interface = nullptr;
  return done(protocols_.locate(Guid::fromBytes(protocol), registration,
                                ProtocolDatabase::NullInterfaces::Answered, interface));
}

// The size check comes before the null-buffer check. A call with size 0 and a null buffer
// therefore learns the needed size through EFI_BUFFER_TOO_SMALL, and locateHandleBuffer's first
// pass relies on this.
EFI_STATUS DxeServices::locateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                     VOID *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer) {
  if (!bufferSize)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  ProtocolRegistration *r = nullptr;
  if (type == AllHandles) {
    for (HandleRecord *h : protocols_.handles())
      found.push_back(h);
  } else if (type == ByProtocol) {
    if (!protocol)
      return EFI_INVALID_PARAMETER;
    found = protocols_.handlesWith(Guid::fromBytes(protocol));
  } else if (type == ByRegisterNotify) {
    r = protocols_.registration(searchKey);
    if (!r)
      return EFI_INVALID_PARAMETER;
    // A register-notify search yields at most one handle: the oldest one this registration has not
    // yet handed out.
    if (!r->fresh.empty())
      found.push_back(r->fresh.front());
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (found.empty())
    return EFI_NOT_FOUND;
  // For example, three handles with 8-byte EFI_HANDLE values need 24 bytes.
  const UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < need) {
    *bufferSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = need;
  // The handle is popped only after a successful copy. A too-small probe, including
  // locateHandleBuffer's first pass, leaves the same handle for the next search.
  if (r) // handed out now: the next search by this registration returns the next new handle
    r->fresh.pop_front();
  return EFI_SUCCESS;
}

// Runs locateHandle twice: first with size 0 and no buffer, to learn the size, then into pool
// memory of that size. Any first-pass status other than EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND
// included, is returned as it is. On success the caller owns a pool buffer from memory_.
EFI_STATUS DxeServices::locateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                           VOID *searchKey, UINTN *count, EFI_HANDLE **buffer) {
  if (!count || !buffer)
    return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  EFI_STATUS s = locateHandle(type, protocol, searchKey, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL)
    return s;
  void *mem = memory_.allocatePool(size);
  if (!mem)
    return EFI_OUT_OF_RESOURCES;
  s = locateHandle(type, protocol, searchKey, &size, static_cast<EFI_HANDLE *>(mem));
  if (s != EFI_SUCCESS) {
    // If the second pass fails, the pool block is given back, so a failing call hands out no
    // memory.
    memory_.freePool(mem);
    return s;
  }
  *buffer = static_cast<EFI_HANDLE *>(mem);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

// A null table removes the entry with that GUID. A known GUID gets its table replaced. A new GUID
// is appended while there is room.
EFI_STATUS DxeServices::installConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (!guid)
    return EFI_INVALID_PARAMETER;
  EFI_CONFIGURATION_TABLE *first = configTables_->entries;
  EFI_CONFIGURATION_TABLE *last = first + configTableCount_;
  EFI_CONFIGURATION_TABLE *it = std::find_if(first, last, [&](const auto &e) {
    return Guid::fromBytes(&e.VendorGuid) == Guid::fromBytes(guid);
  });
  if (table == nullptr) {
    if (it == last)
      return EFI_NOT_FOUND;
    // Later entries are shifted down so the array stays contiguous. For example, with 3 entries,
    // removing index 0 moves entries 1 and 2 to slots 0 and 1, the count becomes 2, and slot 2 is
    // zeroed.
    std::copy(it + 1, last, it);
    --configTableCount_;
    *(first + configTableCount_) = {};
  } else if (it != last) {
    it->VendorTable = table;
  } else {
    // The array has a fixed size, ConfigurationTables::kCapacity, so adding an entry to a full
    // array fails with nothing changed.
    if (configTableCount_ == ConfigurationTables::kCapacity)
      return EFI_OUT_OF_RESOURCES;
    *last = {*guid, table};
    ++configTableCount_;
  }
  // The system table is kept in step after every change, and its pointer is null whenever no
  // entries remain.
  systemTable()->NumberOfTableEntries = configTableCount_;
  systemTable()->ConfigurationTable = configTableCount_ == 0 ? nullptr : first;
  return EFI_SUCCESS;
}

// Returns a copy of the live entries only, up to configTableCount_, with each GUID converted to
// Guid.
std::vector<std::pair<Guid, void *>> DxeServices::configurationTables() const {
  std::vector<std::pair<Guid, void *>> out;
  for (const auto &e : std::span(configTables_->entries, configTableCount_))
    out.emplace_back(Guid::fromBytes(&e.VendorGuid), e.VendorTable);
  return out;
}

} // namespace sim
