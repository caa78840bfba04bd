// DxeServices: handles, protocol interfaces, protocol notifications, configuration tables.
#include "sim/services/dxe_services.h"

#include "firmware/uefi/protocol/loaded_image.h"
#include "sim/common/status.h"
#include "sim/services/guid_names.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

// A handle is the address of its HandleRecord, numbered from 1 in creation order; records are kept
// for the life of the services.
EFI_HANDLE DxeServices::createHandle() {
  handles_.push_back(std::make_unique<HandleRecord>());
  handles_.back()->number = static_cast<uint32_t>(handles_.size());
  return handles_.back().get();
}

void DxeServices::addProtocol(EFI_HANDLE handle, const Guid &guid, void *interface) {
  // Platform-side install: the handle must be one from createHandle, and unlike installProtocol
  // there is no duplicate check and no registration is signalled.
  findHandle(handle)->protocols.push_back({guid, interface});
}

EFI_HANDLE DxeServices::addLoadedImage(EFI_HANDLE device) {
  // The image is owned by loadedImages_, so the interface pointer stays valid for the life of the
  // services.
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = 0x1000;
  image->SystemTable = &systemTable_;
  image->DeviceHandle = device;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE h = createHandle();
  addProtocol(h, Guid::fromBytes(&gEfiLoadedImageProtocolGuid), image.get());
  loadedImages_.push_back(std::move(image));
  return h;
}

HandleRecord *DxeServices::findHandle(EFI_HANDLE h) {
  for (auto &r : handles_)
    if (r.get() == h)
      return r.get();
  return nullptr;
}

// Const twin of findHandle, used for inspection and trace lines.
const HandleRecord *DxeServices::handle(EFI_HANDLE h) const {
  for (const auto &r : handles_)
    if (r.get() == h)
      return r.get();
  return nullptr;
}

std::vector<std::pair<const HandleRecord *, void *>>
DxeServices::protocolInstances(const Guid &g) const {
  std::vector<std::pair<const HandleRecord *, void *>> out;
  // Results follow handle creation order and, within a handle, installation order; a handle given
  // the same GUID twice through addProtocol appears twice.
  for (const auto &h : handles_)
    for (const auto &p : h->protocols)
      if (p.guid == g)
        out.emplace_back(h.get(), p.interface);
  return out;
}

EFI_STATUS DxeServices::installProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                        EFI_INTERFACE_TYPE type, VOID *interface) {
  auto done = [&](EFI_STATUS s, const HandleRecord *h) {
    if (tracing())
      svc(fmt::format("InstallProtocolInterface {} handle {} -> {}", guidLabel(protocol),
                      h ? h->number : 0, statusName(s)));
    return s;
  };
  // Only native interfaces are taken; a null interface pointer is allowed and stored as is.
  if (!handle || !protocol || type != EFI_NATIVE_INTERFACE)
    return done(EFI_INVALID_PARAMETER, nullptr);
  const Guid g = Guid::fromBytes(protocol);
  HandleRecord *h = nullptr;
  // A null *handle asks for a new handle; an existing handle that already carries the GUID is
  // refused, and the trace then names it.
  if (*handle == nullptr) {
    h = static_cast<HandleRecord *>(createHandle());
  } else {
    h = findHandle(*handle);
    if (!h)
      return done(EFI_INVALID_PARAMETER, nullptr);
    for (const auto &p : h->protocols)
      if (p.guid == g)
        return done(EFI_INVALID_PARAMETER, h);
  }
  h->protocols.push_back({g, interface});
  *handle = h;
  // Notifications run from SignalEvent may close their event or register anew, which changes
  // the registration list: note the events first, then signal them.
  std::vector<EventRecord *> notify;
  for (auto &r : registrations_)
    if (r->protocol == g && !r->event->closed) {
      // The handle is queued on each matching registration, once per install, so a later search by
      // that registration can hand it out.
      r->fresh.push_back(h);
      notify.push_back(r->event);
    }
  for (EventRecord *e : notify)
    if (!e->closed)
      signalEvent(e);
  return done(EFI_SUCCESS, h);
}

EFI_STATUS DxeServices::uninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                          VOID *interface) {
  HandleRecord *h = findHandle(handle);
  // Both GUID and interface must match; the GUID under another interface gives EFI_NOT_FOUND, and
  // registrations are not told of the removal.
  if (!h || !protocol)
    return EFI_INVALID_PARAMETER;
  const Guid g = Guid::fromBytes(protocol);
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(), [&](const ProtocolEntry &p) {
    return p.guid == g && p.interface == interface;
  });
  if (it == h->protocols.end())
    return EFI_NOT_FOUND;
  h->protocols.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::handleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol,
                                       VOID **interface) {
  if (!protocol || !interface)
    return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  HandleRecord *h = findHandle(handle);
  if (!h)
    return EFI_INVALID_PARAMETER;
  const Guid g = Guid::fromBytes(protocol);
  for (const auto &p : h->protocols)
    if (p.guid == g) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  // The first matching entry on the handle wins.
  return EFI_UNSUPPORTED;
}

EFI_STATUS DxeServices::registerProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event,
                                               VOID **registration) {
  EventRecord *e = findEvent(event);
  if (!protocol || !e || e->closed || !registration)
    return EFI_INVALID_PARAMETER;
  // The registration's address is the key handed back; only installs after this call are queued in
  // fresh, not handles that already carry the protocol.
  registrations_.push_back(
      std::make_unique<Registration>(Registration{Guid::fromBytes(protocol), e, {}}));
  *registration = registrations_.back().get();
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
  const Guid g = Guid::fromBytes(protocol);
  if (registration) {
    // With a registration, fresh handles are consumed in install order; one whose protocol was
    // since uninstalled is dropped and the next tried. Example: fresh [A, B] with A's protocol
    // uninstalled pops A, then returns B's interface and pops B.
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const auto &r) { return r.get() == registration; });
    if (it == registrations_.end())
      return done(EFI_INVALID_PARAMETER);
    auto &fresh = (*it)->fresh;
    while (!fresh.empty()) {
      EFI_HANDLE h = fresh.front();
      fresh.pop_front();
      if (handleProtocol(h, protocol, interface) == EFI_SUCCESS)
        return done(EFI_SUCCESS);
    }
    return done(EFI_NOT_FOUND);
  }
  // Without a registration every handle is searched and the first match is returned.
  if (const ProtocolEntry *p = findProtocol(handles_, g)) {
    *interface = p->interface;
    return done(EFI_SUCCESS);
  }
  return done(EFI_NOT_FOUND);
}

EFI_STATUS DxeServices::locateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                     VOID *searchKey, UINTN *bufferSize, EFI_HANDLE *buffer) {
  if (!bufferSize)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  if (type == AllHandles) {
    for (const auto &h : handles_)
      found.push_back(h.get());
  } else if (type == ByProtocol) {
    if (!protocol)
      return EFI_INVALID_PARAMETER;
    const Guid g = Guid::fromBytes(protocol);
    for (const auto &h : handles_)
      if (std::any_of(h->protocols.begin(), h->protocols.end(),
                      [&](const ProtocolEntry &p) { return p.guid == g; }))
        found.push_back(h.get());
  } else if (type == ByRegisterNotify) {
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const auto &r) { return r.get() == searchKey; });
    if (it == registrations_.end())
      return EFI_INVALID_PARAMETER;
    // By registration at most one handle comes back, the oldest fresh one; it is removed only
    // after it has been copied out.
    if (!(*it)->fresh.empty())
      found.push_back((*it)->fresh.front());
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (found.empty())
    return EFI_NOT_FOUND;
  // Example: three handles need 3 * 8 = 24 bytes on a 64-bit target; a size of 16 returns
  // EFI_BUFFER_TOO_SMALL with 24 written back and a registration's queue left as it was.
  const UINTN need = found.size() * sizeof(EFI_HANDLE);
  if (*bufferSize < need) {
    *bufferSize = need;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a null buffer with size 0 works as a probe for the needed size.
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  std::copy(found.begin(), found.end(), buffer);
  *bufferSize = need;
  if (type == ByRegisterNotify) {
    // Handed out now: the next search by this registration returns the next new handle.
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const auto &r) { return r.get() == searchKey; });
    (*it)->fresh.pop_front();
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::locateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                           VOID *searchKey, UINTN *count, EFI_HANDLE **buffer) {
  if (!count || !buffer)
    return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  // Probe with size 0 and no buffer: any status but EFI_BUFFER_TOO_SMALL, such as EFI_NOT_FOUND,
  // goes straight back with count 0 and a null buffer.
  EFI_STATUS s = locateHandle(type, protocol, searchKey, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL)
    return s;
  // Allocated from the services' own low memory and handed to the caller; on a failed second
  // search it is freed before returning.
  void *mem = memory_.allocatePool(size);
  if (!mem)
    return EFI_OUT_OF_RESOURCES;
  s = locateHandle(type, protocol, searchKey, &size, static_cast<EFI_HANDLE *>(mem));
  if (s != EFI_SUCCESS) {
    memory_.freePool(mem);
    return s;
  }
  *buffer = static_cast<EFI_HANDLE *>(mem);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS DxeServices::installConfigurationTable(const EFI_GUID *guid, VOID *table) {
  if (!guid)
    return EFI_INVALID_PARAMETER;
  // GUIDs are compared by value, so each GUID has at most one entry.
  auto it = std::find_if(configTables_.begin(), configTables_.end(), [&](const auto &e) {
    return Guid::fromBytes(&e.VendorGuid) == Guid::fromBytes(guid);
  });
  // A null table removes the entry, or gives EFI_NOT_FOUND if there is none; a known GUID has its
  // table replaced; otherwise an entry is appended.
  if (table == nullptr) {
    if (it == configTables_.end())
      return EFI_NOT_FOUND;
    configTables_.erase(it);
  } else if (it != configTables_.end()) {
    it->VendorTable = table;
  } else {
    configTables_.push_back({*guid, table});
  }
  // Refreshed after every change because the vector may reallocate or become empty, which would
  // leave the system table's pointer or count out of step.
  systemTable_.NumberOfTableEntries = configTables_.size();
  systemTable_.ConfigurationTable = configTables_.empty() ? nullptr : configTables_.data();
  return EFI_SUCCESS;
}

std::vector<std::pair<Guid, void *>> DxeServices::configurationTables() const {
  std::vector<std::pair<Guid, void *>> out;
  // Returns copies with the GUIDs converted, so callers cannot change the table through the
  // result.
  for (const auto &e : configTables_)
    out.emplace_back(Guid::fromBytes(&e.VendorGuid), e.VendorTable);
  return out;
}

} // namespace sim
