/*
 * Keeps each handle's record in a deque drawn from the database's own buffer, and keeps the
 * records' addresses in handles_ in creation order. A handle is the address of its record, so a
 * lookup is a pointer comparison. install adds an entry and queues the handle on each active
 * registration of that protocol, then reports those registrations in `heard` so the owning
 * services can tell their subscribers. locate with a key drains that queue. Registrations are held
 * by unique_ptr, so the addresses that firmware keeps as keys stay put while registrations_ grows.
 */
#include "sim/services/core/protocol_database.h"

#include <algorithm>

namespace sim {

// The first handle is numbered 1 because handles_ is empty at that point. A deque never moves its
// elements when one is appended, so &records_.back() stays valid as the handle for as long as the
// database lives.
EFI_HANDLE ProtocolDatabase::createHandle() {
  records_.emplace_back(static_cast<uint32_t>(handles_.size() + 1));
  handles_.push_back(&records_.back());
  return handles_.back();
}

// Any pointer that createHandle did not return here yields null, so callers turn a foreign handle
// into EFI_INVALID_PARAMETER instead of dereferencing it.
HandleRecord *ProtocolDatabase::find(EFI_HANDLE h) {
  for (HandleRecord *r : handles_)
    if (r == h)
      return r;
  return nullptr;
}

const HandleRecord *ProtocolDatabase::find(EFI_HANDLE h) const {
  for (const HandleRecord *r : handles_)
    if (r == h)
      return r;
  return nullptr;
}

EFI_STATUS ProtocolDatabase::install(EFI_HANDLE *handle, const Guid &protocol, void *interface,
                                     HandleRecord **installedOn,
                                     std::vector<ProtocolRegistration *> *heard) {
  HandleRecord *h = nullptr;
  *installedOn = nullptr;
  // A new handle cannot already carry the protocol, so only an existing handle needs the duplicate
  // check.
  if (*handle == nullptr) {
    h = static_cast<HandleRecord *>(createHandle());
  } else {
    h = find(*handle);
    if (!h)
      return EFI_INVALID_PARAMETER;
    *installedOn = h;
    // installedOn is already set at this point, so a refused duplicate still names its handle to
    // the caller.
    if (findProtocol(*h, protocol))
      return EFI_INVALID_PARAMETER;
  }
  h->protocols.push_back({protocol, interface});
  *handle = h;
  *installedOn = h;
  // Only active registrations hear of the install, and they are visited in subscription order. The
  // handle waits in `fresh` until LocateProtocol is called with that key.
  for (auto &r : registrations_)
    if (r->active && r->protocol == protocol) {
      r->fresh.push_back(h);
      heard->push_back(r.get());
    }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::uninstall(EFI_HANDLE handle, const Guid &protocol, void *interface) {
  HandleRecord *h = find(handle);
  if (!h)
    return EFI_INVALID_PARAMETER;
  // Both the GUID and the interface pointer must match, so uninstalling with a different interface
  // gives EFI_NOT_FOUND. Registration queues are not touched here.
  auto it = std::find_if(h->protocols.begin(), h->protocols.end(), [&](const ProtocolEntry &p) {
    return p.guid == protocol && p.interface == interface;
  });
  if (it == h->protocols.end())
    return EFI_NOT_FOUND;
  h->protocols.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::interfaceOn(EFI_HANDLE handle, const Guid &protocol,
                                         void **interface) const {
  const HandleRecord *h = find(handle);
  if (!h)
    return EFI_INVALID_PARAMETER;
  const ProtocolEntry *p = findProtocol(*h, protocol);
  if (!p)
    return EFI_UNSUPPORTED;
  *interface = p->interface;
  return EFI_SUCCESS;
}

// Handles come in creation order. install refuses a second entry of one GUID on a handle, so each
// handle appears at most once.
std::vector<std::pair<const HandleRecord *, void *>>
ProtocolDatabase::instances(const Guid &protocol) const {
  std::vector<std::pair<const HandleRecord *, void *>> out;
  for (const auto &h : handles_)
    for (const auto &p : h->protocols)
      if (p.guid == protocol)
        out.emplace_back(h, p.interface);
  return out;
}

std::vector<EFI_HANDLE> ProtocolDatabase::handlesWith(const Guid &protocol) const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_)
    if (findProtocol(*h, protocol))
      out.push_back(h);
  return out;
}

ProtocolRegistration *ProtocolDatabase::subscribe(const Guid &protocol, void *subscriber) {
  registrations_.push_back(
      std::make_unique<ProtocolRegistration>(ProtocolRegistration{protocol, subscriber}));
  return registrations_.back().get();
}

ProtocolRegistration *ProtocolDatabase::registration(const void *key) {
  for (auto &r : registrations_)
    if (r.get() == key)
      return r.get();
  return nullptr;
}

void ProtocolDatabase::forget(const void *subscriber) {
  // After this, registration() no longer finds the erased keys, so locate with one of them returns
  // EFI_INVALID_PARAMETER.
  std::erase_if(registrations_, [&](const auto &r) { return r->subscriber == subscriber; });
}

EFI_STATUS ProtocolDatabase::locate(const Guid &protocol, const void *registration,
                                    NullInterfaces nulls, void **interface) {
  if (!registration) {
    const ProtocolEntry *p = findProtocol(handles_, protocol);
    if (!p)
      return EFI_NOT_FOUND;
    *interface = p->interface;
    return EFI_SUCCESS;
  }
  ProtocolRegistration *r = this->registration(registration);
  if (!r)
    return EFI_INVALID_PARAMETER;
  // Every pass consumes one queued handle, whether or not it answers. Example: with queue [h3,
  // h5], where h3 has since lost the protocol and h5 carries it, h3 is dropped and h5 is returned.
  // The queue is then empty, and the next call returns EFI_NOT_FOUND.
  while (!r->fresh.empty()) {
    EFI_HANDLE h = r->fresh.front();
    r->fresh.pop_front();
    void *found = nullptr;
    // A handle that no longer carries the protocol fails interfaceOn and is passed over. A null
    // interface counts as an answer only when the caller asks for Answered.
    if (interfaceOn(h, protocol, &found) == EFI_SUCCESS &&
        (found || nulls == NullInterfaces::Answered)) {
      *interface = found;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

} // namespace sim
