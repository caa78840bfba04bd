/*
 * Implements InstallPpi and LocatePpi over a list of installed PPIs, taking every argument as an
 * address that is read or written through a PeiCallerMemory. The host table's slots recover the
 * owning PeiServicesStandIn from the services pointer and pass HostMemory, which accesses memory
 * directly. Other callers supply their own memory and pointer width. Each call first consults the
 * fault injector, then checks its arguments, then acts, and every outcome is written to the trace
 * when tracing is enabled.
 */
#include "sim/services/pei/pei_services.h"

#include "sim/common/status.h"
#include "sim/services/core/guid_names.h"

#include <fmt/format.h>

#include <cstring>

namespace sim {
namespace {

// The host build's own memory: its pointers are addresses the host can use as they are.
class HostMemory final : public PeiCallerMemory {
public:
  unsigned pointerBytes() const override { return sizeof(void *); }
  bool read(uint64_t address, void *out, size_t bytes) const override {
    std::memcpy(out, reinterpret_cast<const void *>(address), bytes);
    return true;
  }
  bool write(uint64_t address, const void *in, size_t bytes) const override {
    std::memcpy(reinterpret_cast<void *>(address), in, bytes);
    return true;
  }
};

// A UINTN or pointer of the caller's width.
bool readWord(const PeiCallerMemory &memory, uint64_t address, uint64_t &value) {
  // The value is cleared first so that a 4-byte read leaves the upper half zero. Copying into the
  // low bytes assumes a little-endian host.
  value = 0;
  return memory.read(address, &value, memory.pointerBytes()); // little-endian
}

bool writeWord(const PeiCallerMemory &memory, uint64_t address, uint64_t value) {
  return memory.write(address, &value, memory.pointerBytes());
}

bool readGuid(const PeiCallerMemory &memory, uint64_t address, Guid &guid) {
  uint8_t bytes[16];
  if (!memory.read(address, bytes, sizeof bytes))
    return false;
  guid = Guid::fromBytes(bytes);
  return true;
}

} // namespace

// tablePointer_ points at the table inside block_, and services() hands out its address, which is
// the double pointer a PEIM expects. Setting owner is what from() relies on to get back to this
// object.
PeiServicesStandIn::PeiServicesStandIn(FaultInjector &faults, Trace &trace)
    : tablePointer_(&block_.table), faults_(faults), trace_(trace) {
  block_.owner = this;
  block_.table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  block_.table.Hdr.Revision = (1u << 16) | 70; // PI 1.7
  block_.table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  block_.table.InstallPpi = &installPpiSlot;
  block_.table.LocatePpi = &locatePpiSlot;
}

// Passes the table the PEIM was given to ownerOf, which finds the instance that table belongs to.
PeiServicesStandIn &PeiServicesStandIn::from(const EFI_PEI_SERVICES **services) {
  return decltype(block_)::ownerOf(*services);
}

EFI_STATUS EFIAPI PeiServicesStandIn::installPpiSlot(const EFI_PEI_SERVICES **services,
                                                     const EFI_PEI_PPI_DESCRIPTOR *list) {
  return from(services).installPpi(reinterpret_cast<uint64_t>(list), HostMemory());
}

EFI_STATUS EFIAPI PeiServicesStandIn::locatePpiSlot(const EFI_PEI_SERVICES **services,
                                                    const EFI_GUID *guid, UINTN instance,
                                                    EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                                    VOID **ppi) {
  return from(services).locatePpi(reinterpret_cast<uint64_t>(guid), instance,
                                  reinterpret_cast<uint64_t>(descriptor),
                                  reinterpret_cast<uint64_t>(ppi), HostMemory());
}

EFI_STATUS PeiServicesStandIn::installPpi(uint64_t list, const PeiCallerMemory &memory) {
  // The list is described only when the trace is on.
  auto finish = [&](EFI_STATUS status, auto describe) {
    if (trace_.enabled())
      trace_.note(fmt::format("svc InstallPpi {} -> {}", describe(), statusName(status)));
    return status;
  };
  auto text = [](const char *what) { return [what] { return std::string(what); }; };
  // The fault check comes before any argument check, so an injected status is returned even for a
  // null list, and the call still counts.
  if (auto fault = faults_.onCall(ServiceName("InstallPpi").id))
    return finish(*fault, text("(injected fault)"));
  if (list == 0)
    return finish(EFI_INVALID_PARAMETER, text("(null list)"));
  // A descriptor is Flags, Guid and Ppi, each of the caller's width. The whole list is read and
  // checked before any of it is installed, so a bad entry installs nothing.
  const unsigned w = memory.pointerBytes();
  std::vector<InstalledPpi> found;
  // Descriptors are three words apart: 12 bytes for a 4-byte caller and 24 bytes for an 8-byte
  // one.
  for (uint64_t d = list;; d += 3 * w) {
    uint64_t flags = 0, guidAt = 0, ppi = 0;
    Guid guid;
    if (!readWord(memory, d, flags) || !readWord(memory, d + w, guidAt) ||
        !readWord(memory, d + 2 * w, ppi))
      return finish(EFI_INVALID_PARAMETER, text("(descriptor the caller cannot read)"));
    if ((flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || guidAt == 0)
      return finish(EFI_INVALID_PARAMETER, text("(descriptor without PPI flag or GUID)"));
    if (!readGuid(memory, guidAt, guid))
      return finish(EFI_INVALID_PARAMETER, text("(GUID the caller cannot read)"));
    found.push_back({guid, flags, reinterpret_cast<const void *>(ppi),
                     reinterpret_cast<const EFI_PEI_PPI_DESCRIPTOR *>(d)});
    if (flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      break;
    // This check runs after the terminate flag, so up to 257 descriptors are accepted. A 257th
    // descriptor without the flag fails, and nothing is installed.
    if (found.size() > 256)
      return finish(EFI_INVALID_PARAMETER, text("(list not terminated)"));
  }
  // Entries are appended in list order after earlier installs, and the same GUID may be installed
  // more than once.
  ppis_.insert(ppis_.end(), found.begin(), found.end());
  return finish(EFI_SUCCESS, [&] {
    std::string names;
    for (const InstalledPpi &p : found)
      names += (names.empty() ? "" : ",") + guidLabel(p.guid);
    return names;
  });
}

EFI_STATUS PeiServicesStandIn::locatePpi(uint64_t guidAt, uint64_t instance, uint64_t descriptorOut,
                                         uint64_t ppiOut, const PeiCallerMemory &memory) {
  Guid wanted;
  // The GUID is read before the fault check so that the trace line can name it even for an
  // injected fault.
  const bool haveGuid = guidAt != 0 && readGuid(memory, guidAt, wanted);
  auto finish = [&](EFI_STATUS status, const char *note) {
    if (trace_.enabled())
      trace_.note(fmt::format("svc LocatePpi {} instance {} -> {}{}",
                              haveGuid ? guidLabel(wanted) : "(null)", instance, statusName(status),
                              note));
    return status;
  };
  if (auto fault = faults_.onCall(ServiceName("LocatePpi").id))
    return finish(*fault, " (injected fault)");
  if (guidAt == 0)
    return finish(EFI_INVALID_PARAMETER, "");
  if (!haveGuid)
    return finish(EFI_INVALID_PARAMETER, " (GUID the caller cannot read)");
  uint64_t seen = 0;
  for (const auto &p : ppis_) {
    if (p.guid != wanted)
      continue;
    // instance counts from zero among entries with that GUID, in install order. With a GUID
    // installed twice, instance 1 returns the second entry.
    if (seen++ == instance) {
      // Both outputs or neither: the descriptor cell gets its old value back when the PPI cell
      // cannot be written.
      uint64_t oldDescriptor = 0;
      // A zero out-address means that output is not wanted. The old descriptor value is read first
      // so it can be put back.
      if (descriptorOut &&
          !(readWord(memory, descriptorOut, oldDescriptor) &&
            writeWord(memory, descriptorOut, reinterpret_cast<uint64_t>(p.descriptor))))
        return finish(EFI_INVALID_PARAMETER, " (descriptor out of the caller's reach)");
      if (ppiOut && !writeWord(memory, ppiOut, reinterpret_cast<uint64_t>(p.ppi))) {
        if (descriptorOut)
          writeWord(memory, descriptorOut, oldDescriptor);
        return finish(EFI_INVALID_PARAMETER, " (PPI pointer out of the caller's reach)");
      }
      return finish(EFI_SUCCESS, "");
    }
  }
  // Also returned when instance is past the last match.
  return finish(EFI_NOT_FOUND, "");
}

} // namespace sim
