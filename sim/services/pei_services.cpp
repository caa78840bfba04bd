/*
 * Runs a host-side PEI services table whose InstallPpi and LocatePpi are static functions that
 * find their owning object again from the services pointer a PEIM passes back. The constructor
 * fills the table inside block_ and records itself as owner. services() hands out the address of
 * tablePointer_, so from() can get from that double pointer to the table and then to this object.
 * InstallPpi checks a whole descriptor list before appending its entries, in order, to ppis_;
 * LocatePpi scans ppis_ for the n-th entry with a matching GUID. Both consult the fault injector
 * first and write one trace line per call when tracing is on.
 */
#include "sim/services/pei_services.h"

#include "sim/common/status.h"
#include "sim/services/guid_names.h"

#include <fmt/format.h>

namespace sim {

// tablePointer_ must hold the address of the table inside block_, because services() returns
// &tablePointer_ and from() dereferences it once to reach the table.
PeiServicesStandIn::PeiServicesStandIn(FaultInjector &faults, Trace &trace)
    : tablePointer_(&block_.table), faults_(faults), trace_(trace) {
  // from() goes through block_'s ownerOf with the table pointer, so the owner must be set before
  // firmware can make any service call.
  block_.owner = this;
  block_.table.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  block_.table.Hdr.Revision = (1u << 16) | 70; // PI 1.7
  block_.table.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  // Only these two service members are set here; the constructor assigns no other member of the
  // table.
  block_.table.InstallPpi = &installPpi;
  block_.table.LocatePpi = &locatePpi;
}

// services must be the pointer from services(): one dereference gives the table that from() maps
// back to its owner.
PeiServicesStandIn &PeiServicesStandIn::from(const EFI_PEI_SERVICES **services) {
  return decltype(block_)::ownerOf(*services);
}

EFI_STATUS EFIAPI PeiServicesStandIn::installPpi(const EFI_PEI_SERVICES **services,
                                                 const EFI_PEI_PPI_DESCRIPTOR *list) {
  PeiServicesStandIn &self = from(services);
  // The list is described only when the trace is on.
  auto finish = [&](EFI_STATUS status, auto describe) {
    if (self.trace_.enabled())
      self.trace_.note(fmt::format("svc InstallPpi {} -> {}", describe(), statusName(status)));
    return status;
  };
  auto text = [](const char *what) { return [what] { return std::string(what); }; };
  if (auto fault = self.faults_.onCall(ServiceName("InstallPpi").id))
    return finish(*fault, text("(injected fault)"));
  if (list == nullptr)
    return finish(EFI_INVALID_PARAMETER, text("(null list)"));
  // Check the whole list before installing any of it, so a bad entry installs nothing.
  size_t count = 0;
  // For a list of three descriptors whose third has TERMINATE_LIST, count ends at 3. The
  // terminator test comes before the limit, so the list is refused at the first non-terminating
  // descriptor past the 256th.
  for (const EFI_PEI_PPI_DESCRIPTOR *d = list;; ++d) {
    if ((d->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || d->Guid == nullptr)
      return finish(EFI_INVALID_PARAMETER, text("(descriptor without PPI flag or GUID)"));
    ++count;
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      break;
    if (count > 256)
      return finish(EFI_INVALID_PARAMETER, text("(list not terminated)"));
  }
  // first marks where this call's entries begin, so the success line names only them.
  const size_t first = self.ppis_.size();
  for (size_t i = 0; i < count; ++i) {
    const EFI_PEI_PPI_DESCRIPTOR &d = list[i];
    // The entry keeps pointers into the caller's descriptor and PPI rather than copies, so that
    // memory must stay valid for later LocatePpi answers.
    self.ppis_.push_back({Guid::fromBytes(d.Guid), d.Flags, d.Ppi, &d});
  }
  return finish(EFI_SUCCESS, [&] {
    std::string names;
    for (size_t i = first; i < self.ppis_.size(); ++i)
      names += (names.empty() ? "" : ",") + guidLabel(self.ppis_[i].guid);
    return names;
  });
}

EFI_STATUS EFIAPI PeiServicesStandIn::locatePpi(const EFI_PEI_SERVICES **services,
                                                const EFI_GUID *guid, UINTN instance,
                                                EFI_PEI_PPI_DESCRIPTOR **descriptor, VOID **ppi) {
  PeiServicesStandIn &self = from(services);
  auto finish = [&](EFI_STATUS status, const char *note) {
    if (self.trace_.enabled())
      self.trace_.note(fmt::format("svc LocatePpi {} instance {} -> {}{}",
                                   guid ? guidLabel(Guid::fromBytes(guid)) : "(null)", instance,
                                   statusName(status), note));
    return status;
  };
  if (auto fault = self.faults_.onCall(ServiceName("LocatePpi").id))
    return finish(*fault, " (injected fault)");
  if (guid == nullptr)
    return finish(EFI_INVALID_PARAMETER, "");
  const Guid wanted = Guid::fromBytes(guid);
  // instance is zero-based over entries with the same GUID, in install order. With the GUID
  // installed twice, instance 1 returns the second entry and instance 2 gives EFI_NOT_FOUND.
  UINTN seen = 0;
  for (const auto &p : self.ppis_) {
    if (p.guid != wanted)
      continue;
    if (seen++ == instance) {
      // Either output pointer may be null; a null one is skipped and the lookup still succeeds.
      if (descriptor)
        *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(p.descriptor);
      if (ppi)
        *ppi = const_cast<void *>(p.ppi);
      return finish(EFI_SUCCESS, "");
    }
  }
  return finish(EFI_NOT_FOUND, "");
}

} // namespace sim
