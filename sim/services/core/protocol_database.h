// A protocol database: handles, the interfaces installed on them, and registrations that hear
// of every later install of one protocol. The DXE boot services and the SMM system table each
// keep one; what differs between them is only who is told of an install (a DXE event is
// signalled, an SMM notify function is called) and what their calls print.
#pragma once

#include "firmware/uefi/base.h"
#include "sim/common/guid.h"

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <memory_resource>
#include <utility>
#include <vector>

namespace sim {

struct ProtocolEntry {
  Guid guid;
  void *interface;
};

struct HandleRecord {
  // A database makes its handles' lists from room of its own.
  using allocator_type = std::pmr::polymorphic_allocator<>;
  HandleRecord(uint32_t n, allocator_type memory) : number(n), protocols(memory) {}

  uint32_t number; // 1, 2, ... in creation order, for accounts
  std::pmr::vector<ProtocolEntry> protocols;
};

// The protocol `guid` on one handle, or on the first handle (in creation order) that carries it;
// null when there is none.
inline const ProtocolEntry *findProtocol(const HandleRecord &h, const Guid &guid) {
  for (const auto &p : h.protocols)
    if (p.guid == guid)
      return &p;
  return nullptr;
}
inline const ProtocolEntry *findProtocol(const std::vector<HandleRecord *> &handles,
                                         const Guid &guid) {
  for (const auto &h : handles)
    if (const ProtocolEntry *p = findProtocol(*h, guid))
      return p;
  return nullptr;
}

// Handles waiting to be handed out, first in first out. A registration holds a few at most; a
// list and the place of its head cost nothing until the first handle comes (a deque allocates
// on construction, and every boot makes its registrations anew).
class HandleQueue {
public:
  bool empty() const { return head_ == handles_.size(); }
  EFI_HANDLE front() const { return handles_[head_]; }
  void push_back(EFI_HANDLE h) { handles_.push_back(h); }
  void pop_front() {
    if (++head_ == handles_.size())
      clear();
  }
  void clear() {
    handles_.clear();
    head_ = 0;
  }

private:
  std::vector<EFI_HANDLE> handles_;
  size_t head_ = 0; // handles_[head_...] are queued
};

// One "tell me of new handles with this protocol". Its address is the registration key firmware
// holds; `subscriber` is whom the owning services tell (a DXE event, an SMM notify record).
struct ProtocolRegistration {
  Guid protocol;
  void *subscriber;
  bool active = true;
  HandleQueue fresh; // handles installed since the key last handed one out
};

class ProtocolDatabase {
public:
  // Room for the handles of a boot, so that making them never moves the list.
  ProtocolDatabase() { handles_.reserve(kTypicalHandles); }
  EFI_HANDLE createHandle();
  HandleRecord *find(EFI_HANDLE h);
  const HandleRecord *find(EFI_HANDLE h) const;
  // In creation order. A handle is the address of its record, which never moves.
  const std::vector<HandleRecord *> &handles() const { return handles_; }

  // Puts `interface` for `protocol` on *handle, or on a new handle when *handle is null, and
  // queues the handle for every active registration of the protocol. EFI_INVALID_PARAMETER
  // (nothing changed) when *handle is not a handle of this database or already carries the
  // protocol; `installedOn` is the handle either way when it is known. `heard` gets the
  // registrations told, in registration order.
  EFI_STATUS install(EFI_HANDLE *handle, const Guid &protocol, void *interface,
                     HandleRecord **installedOn, std::vector<ProtocolRegistration *> *heard);
  // EFI_INVALID_PARAMETER: no such handle; EFI_NOT_FOUND: the handle has no such interface.
  EFI_STATUS uninstall(EFI_HANDLE handle, const Guid &protocol, void *interface);
  // EFI_INVALID_PARAMETER: no such handle; EFI_UNSUPPORTED: the handle lacks the protocol.
  EFI_STATUS interfaceOn(EFI_HANDLE handle, const Guid &protocol, void **interface) const;
  std::vector<std::pair<const HandleRecord *, void *>> instances(const Guid &protocol) const;
  std::vector<EFI_HANDLE> handlesWith(const Guid &protocol) const;

  ProtocolRegistration *subscribe(const Guid &protocol, void *subscriber);
  // The registration a key firmware holds names; null for anything else.
  ProtocolRegistration *registration(const void *key);
  // Forgets every registration of `subscriber`: their keys are no longer known.
  void forget(const void *subscriber);
  // LocateProtocol: without a registration, the interface on the first handle that carries
  // `protocol`; with one, the interface on the next handle queued for it that still carries the
  // protocol (handles passed over, and the one answered, leave the queue). EFI_INVALID_PARAMETER
  // for a key that names no registration, EFI_NOT_FOUND when nothing is left. The SMM table
  // passes over a queued handle whose interface is null; the boot services answer it.
  enum class NullInterfaces { Answered, PassedOver };
  EFI_STATUS locate(const Guid &protocol, const void *registration, NullInterfaces nulls,
                    void **interface);

private:
  static constexpr size_t kTypicalHandles = 32;
  // A boot's handles and the lists of their interfaces come from room the database holds, so
  // that making a handle allocates nothing (from the heap, each cost two allocations or three);
  // only a boot that makes far more handles than usual reaches beyond it. Nothing of it is
  // given back before the database ends.
  alignas(std::max_align_t) std::array<std::byte, 4096> room_;
  std::pmr::monotonic_buffer_resource memory_{room_.data(), room_.size()};
  std::pmr::deque<HandleRecord> records_{&memory_};
  std::vector<HandleRecord *> handles_;
  std::vector<std::unique_ptr<ProtocolRegistration>> registrations_;
};

} // namespace sim
