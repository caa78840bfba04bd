// The DXE firmware services stand-in: a real EFI_SYSTEM_TABLE with boot and runtime service
// tables whose members are implemented here, behaviourally: a handle and protocol database,
// events with groups and TPL-ordered notifications, memory below 4 GiB, configuration tables,
// the variable store and ResetSystem. Every service call is counted by the fault injector and
// can be made to fail; every call leaves a "svc" line in the trace when tracing is on. A
// notification whose function lies in a module image the platform unloaded is refused, not run.
#pragma once

#include "firmware/uefi/protocol/loaded_image.h"
#include "firmware/uefi/system_table.h"
#include "sim/common/guid.h"
#include "sim/machine/trace.h"
#include "sim/services/core/address_range.h"
#include "sim/services/core/boot_reset.h"
#include "sim/services/core/fault_injector.h"
#include "sim/services/core/handed_objects.h"
#include "sim/services/core/firmware_call_gate.h"
#include "sim/services/core/low_memory.h"
#include "sim/services/core/event_queue.h"
#include "sim/services/core/protocol_database.h"
#include "sim/services/store/variable_store.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

class VirtualClock;
class PcdService;
class SmmServices;

// A call the services refused to make because its target lies in an unloaded module image.
struct BlockedCall {
  std::string what;   // "event notify 3", "SMM notify 1 for {GUID}"
  std::string module; // the unloaded image the function lies in
  uint64_t address;   // the function's address
  std::string where;  // the same as "MODULE+0xOFFSET" from the image's start: equal on every run
  bool operator==(const BlockedCall &) const = default;
};

class DxeServices final : private EventQueue::Runner {
public:
  // The store and the injector are shared: a boot's services stay callable from its report
  // after the boot (and the platform) are gone. Trace and clock belong to the boot's machine,
  // which the report keeps alive as long as the services. With an `arena` (the platform's, shared
  // by its boots) memory comes from there and freed blocks are poisoned; without, the services
  // have an arena of their own and freed blocks fault at once.
  DxeServices(uint32_t systemTableRevision, std::shared_ptr<VariableStore> variables,
              std::shared_ptr<FaultInjector> faults, Trace &trace, VirtualClock &clock,
              std::shared_ptr<LowMemoryArena> arena = nullptr,
              std::shared_ptr<HandedObjects> handed = nullptr);
  ~DxeServices();
  DxeServices(const DxeServices &) = delete;
  DxeServices &operator=(const DxeServices &) = delete;

  EFI_SYSTEM_TABLE *systemTable() { return &tables_->system; }
  // Where the host objects given to firmware live (the platform's, shared by its boots; or the
  // services' own): the stand-ins that hand out interfaces put them there too.
  const std::shared_ptr<HandedObjects> &handed() const { return handed_; }
  // Room for what firmware answers through pointers when host code calls it (an interface's
  // out-parameters): memory firmware may write, which no host object lies in.
  static constexpr size_t kCallAnswerBytes = 64;
  void *callAnswers() const { return callAnswers_.get(); }

  // Platform side: what the firmware would have set up before a driver runs.
  EFI_HANDLE createHandle();
  void addProtocol(EFI_HANDLE handle, const Guid &guid, void *interface);
  // An image handle carrying EFI_LOADED_IMAGE_PROTOCOL whose DeviceHandle is `device`.
  EFI_HANDLE addLoadedImage(EFI_HANDLE device);
  // Signals every open event of the group, as the platform does at ready-to-boot.
  void signalGroup(const Guid &group);
  // The header under which the running code's accesses appear ("# module X"), re-stated after
  // a notification that ran in the middle of it.
  // Given in parts, so that it is written into the room the last one left rather than built.
  void setPhaseHeader(std::string_view header, std::string_view more = {},
                      std::string_view rest = {}) {
    phaseHeader_.assign(header).append(more).append(rest);
  }
  const std::string &phaseHeader() const { return phaseHeader_; }
  // Runs `call` so that a ResetSystem inside it returns here, after every host frame in between
  // has been unwound (see boot_reset.h); true when it ended in a reset.
  bool runUntilReset(void (*call)(void *), void *arg);

  // How the services call into firmware (notifications); the native gate unless the platform
  // runs the modules' images in the CPU emulator.
  void setGate(std::shared_ptr<FirmwareCallGate> gate) { gate_ = std::move(gate); }
  FirmwareCallGate &gate() const { return *gate_; }

  // Inspection, for the account and tests.
  const std::vector<HandleRecord *> &handles() const { return protocols_.handles(); }
  const HandleRecord *handle(EFI_HANDLE h) const;
  std::vector<std::pair<const HandleRecord *, void *>> protocolInstances(const Guid &g) const;
  const std::vector<std::unique_ptr<EventRecord>> &events() const { return events_.events(); }
  const std::optional<ResetRecord> &reset() const { return reset_; }
  LowMemory &memory() { return memory_; }
  const LowMemory &memory() const { return memory_; }
  std::vector<std::pair<Guid, void *>> configurationTables() const;

  // Unloaded images. The platform names the address ranges of a module image it unloaded; from
  // then on nothing the services call on a firmware's behalf (event notifications, SMM
  // notifications) may lead into them. mayCall answers false for such a function, records the
  // refused call and leaves an svc line; callers then skip the call.
  void markUnloaded(std::vector<AddressRange> ranges, std::string module);
  bool mayCall(const void *fn, std::string what);
  // The same, with the description made only when the call is refused.
  template <typename Describe>
  requires std::is_invocable_r_v<std::string, Describe>
  bool mayCall(const void *fn, Describe &&describe) {
    return unloaded_.empty() || !unloadedModuleAt(fn) || mayCall(fn, describe());
  }
  // The unloaded image that `fn` lies in, if any; records nothing (for inspection by accounts).
  std::optional<std::string> unloadedModuleAt(const void *fn) const;
  const std::vector<BlockedCall> &blockedCalls() const { return blockedCalls_; }

  // Stand-ins whose members take no This pointer (the PCD protocol, the SMM system table) are
  // found through the bound services. Each attaches itself while it lives.
  void attach(PcdService *pcd) { pcd_ = pcd; }
  void attach(SmmServices *smm) { smm_ = smm; }
  PcdService *pcd() const { return pcd_; }
  SmmServices *smm() const { return smm_; }

  // Trace lines around a notification run: its "# event ..." header before, and afterwards the
  // header of the phase it interrupted, so accesses after it are counted to that phase again.
  void beginNotify(std::string_view header) { trace_.noteLine(header); }
  void endNotify();

  // The services bound to the running thread (the firmware's service thunks use it).
  static DxeServices &current();
  // The bound services, or null when none are bound.
  static DxeServices *bound();

  // Implementations behind the tables' thunks (public so that the thunks in the .cpp files can
  // reach them; firmware reaches them only through the tables).
  EFI_STATUS allocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memType, UINTN pages,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS freePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS freePool(VOID *buffer);
  EFI_STATUS createEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID *ctx,
                         const EFI_GUID *group, EFI_EVENT *event);
  EFI_STATUS signalEvent(EFI_EVENT event);
  EFI_STATUS closeEvent(EFI_EVENT event);
  EFI_STATUS checkEvent(EFI_EVENT event);
  EFI_TPL raiseTpl(EFI_TPL tpl);
  void restoreTpl(EFI_TPL tpl);
  EFI_STATUS installProtocol(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                             VOID *interface);
  EFI_STATUS uninstallProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface);
  EFI_STATUS handleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface);
  EFI_STATUS registerProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration);
  EFI_STATUS locateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                VOID *searchKey, UINTN *count, EFI_HANDLE **buffer);
  EFI_STATUS locateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *searchKey,
                          UINTN *bufferSize, EFI_HANDLE *buffer);
  EFI_STATUS locateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface);
  EFI_STATUS installConfigurationTable(const EFI_GUID *guid, VOID *table);
  EFI_STATUS getVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                         VOID *data);
  EFI_STATUS getNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS setVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN size,
                         const VOID *data);
  [[noreturn]] void resetSystem(EFI_RESET_TYPE type, EFI_STATUS status);
  void stall(UINTN microseconds);
  uint64_t nextMonotonicCount() { return monotonic_++; }

  // Fault injection and trace line for one service call; returns the injected status, if any.
  std::optional<EFI_STATUS> enter(ServiceName service);
  void svc(const std::string &line);
  // The svc line "SERVICE -> STATUS" for a call whose arguments say nothing more; returns status.
  EFI_STATUS answer(ServiceName service, EFI_STATUS status);
  bool tracing() const { return trace_.enabled(); }
  // The number of an event these services made, 0 for anything else.
  uint32_t eventNumber(EFI_EVENT event) const;

private:
  EventRecord *findEvent(EFI_EVENT e);
  bool mayRun(EventRecord &e) override;
  void run(EventRecord &e) override;

  // What firmware reads and never writes: the system table, its service tables, the vendor name.
  struct Tables {
    EFI_SYSTEM_TABLE system;
    EFI_BOOT_SERVICES boot;
    EFI_RUNTIME_SERVICES runtime;
    CHAR16 vendor[9];
  };
  // The configuration table list the system table points to; a list that is full refuses more.
  struct ConfigurationTables {
    static constexpr size_t kCapacity = 64;
    EFI_CONFIGURATION_TABLE entries[kCapacity];
  };
  std::shared_ptr<HandedObjects> handed_;
  Handed<Tables> tables_;
  Handed<ConfigurationTables> configTables_;
  struct CallAnswers {
    uint8_t bytes[kCallAnswerBytes];
  };
  Handed<CallAnswers> callAnswers_;
  size_t configTableCount_ = 0;
  std::shared_ptr<VariableStore> variables_;
  std::shared_ptr<FaultInjector> faults_;
  Trace &trace_;
  VirtualClock &clock_;
  LowMemory memory_;
  ProtocolDatabase protocols_;
  EventQueue events_{*this};
  std::vector<Handed<EFI_LOADED_IMAGE_PROTOCOL>> loadedImages_;
  std::string phaseHeader_;
  std::optional<ResetRecord> reset_;
  unsigned resetGuards_ = 0; // runUntilReset calls on the stack
  uint64_t monotonic_ = 0;
  struct UnloadedImage {
    std::string module;
    std::vector<AddressRange> ranges;
  };
  std::vector<UnloadedImage> unloaded_;
  std::vector<BlockedCall> blockedCalls_;
  PcdService *pcd_ = nullptr;
  SmmServices *smm_ = nullptr;
  std::shared_ptr<FirmwareCallGate> gate_{std::shared_ptr<void>(), &FirmwareCallGate::native()};
};

// Binds a DxeServices to the calling thread for the lifetime of this object (the firmware's
// service thunks have no context argument, as on real firmware).
class DxeBinding {
public:
  explicit DxeBinding(DxeServices &services);
  ~DxeBinding();
  DxeBinding(const DxeBinding &) = delete;
  DxeBinding &operator=(const DxeBinding &) = delete;

private:
  DxeServices *previous_;
};

} // namespace sim
