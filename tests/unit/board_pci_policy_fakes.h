// Machine-free stand-ins for what BoardPciPolicyDxe talks to, for tests that call the driver's
// procedures in-process: a scriptable processor, the DXE services, and small fakes of the SMM
// lockbox service, the configuration-value store and the SMM base protocol.
#pragma once

#include "firmware/uefi/protocol/pcd.h"
#include "firmware/uefi/protocol/smm_base2.h"
#include "firmware/uefi/protocol/smm_communication.h"
#include "sim/common/guid.h"
#include "sim/host_cpu/cpu_backend.h"
#include "sim/machine/machine.h"
#include "sim/services/dxe/dxe_services.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bpp_test {

// Puts every module-wide variable of the driver back to its load value, as a fresh image has it.
void ResetModuleVariables();
// A fresh image that has run start-up steps 1 and 2 against this system table.
void StartModule(EFI_SYSTEM_TABLE *systemTable);

// A processor whose port reads, memory reads and TSC are answered by the test. Accesses and
// interrupt-flag changes are logged in trace form ("io w8 0x72 0x68", "cpu cli") while `logging`
// is on; the interrupt flag is modelled so that CpuReadFlags16 reports it.
class FakeCpu : public sim::CpuBackend {
public:
  FakeCpu() : binding_(*this) {}

  std::function<uint32_t(uint16_t port, unsigned widthBits)> onPortIn = [](uint16_t, unsigned) {
    return 0xFFFFFFFFu;
  };
  std::function<uint32_t(uint64_t address, unsigned widthBits)> onMmioRead =
      [](uint64_t, unsigned widthBits) {
        return widthBits == 32 ? 0xFFFFFFFFu : (1u << widthBits) - 1;
      };
  std::function<uint64_t()> onReadTsc = [] { return uint64_t{0}; };

  bool logging = true;
  bool interruptsEnabled = true;
  std::vector<std::string> log;
  uint64_t portReads = 0;
  uint64_t tscReads = 0;
  uint64_t pauses = 0;

  uint32_t portIn(uint16_t port, unsigned widthBits) override;
  void portOut(uint16_t port, unsigned widthBits, uint32_t value) override;
  uint32_t mmioRead(uint64_t address, unsigned widthBits) override;
  void mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) override;
  void irqOff() override;
  void irqOn() override;
  uint16_t flags16() override;
  uint64_t readTsc() override;
  void pause() override;

private:
  void note(std::string line);
  sim::CpuBinding binding_;
};

// The DXE services stand-in, bound to the test's thread for its lifetime.
class DxeWorld {
public:
  explicit DxeWorld(std::vector<sim::FaultRule> faults = {});
  ~DxeWorld();
  DxeWorld(const DxeWorld &) = delete;
  DxeWorld &operator=(const DxeWorld &) = delete;

  sim::DxeServices &services() { return *services_; }
  EFI_SYSTEM_TABLE *systemTable() { return services_->systemTable(); }
  EFI_BOOT_SERVICES *bs() { return systemTable()->BootServices; }
  sim::FaultInjector &faults() { return *faults_; }
  // Installs an interface on a new handle, as another driver of the platform would.
  void install(const EFI_GUID &guid, void *interface);
  // Installs an interface the way a driver does, so that protocol notifications run.
  void installNow(const EFI_GUID &guid, void *interface);
  uint32_t calls(const char *service) const { return faults_->calls(service); }

private:
  std::shared_ptr<sim::VariableStore> variables_ = std::make_shared<sim::VariableStore>();
  std::shared_ptr<sim::FaultInjector> faults_;
  sim::Trace trace_;
  sim::VirtualClock clock_{1'000'000'000};
  std::unique_ptr<sim::DxeServices> services_;
  std::unique_ptr<sim::DxeBinding> binding_;
};

// The configuration-value store behind EFI_PCD_PROTOCOL. Its Get64/Set64 take no This pointer,
// so the store binds itself to the thread while it lives.
class FakePcd {
public:
  FakePcd();
  ~FakePcd();
  FakePcd(const FakePcd &) = delete;
  FakePcd &operator=(const FakePcd &) = delete;

  EFI_PCD_PROTOCOL *protocol() { return &protocol_; }
  uint64_t value(const EFI_GUID &space, UINTN token) const;

  std::map<std::pair<sim::Guid, UINTN>, uint64_t> values;
  bool refuseWrites = false;
  uint32_t gets = 0;
  uint32_t sets = 0;

private:
  static UINT64 EFIAPI get64(CONST EFI_GUID *space, UINTN token);
  static EFI_STATUS EFIAPI set64(CONST EFI_GUID *space, UINTN token, UINT64 value);
  EFI_PCD_PROTOCOL protocol_{};
  FakePcd *previous_;
};

// One message as it reached Communicate, before the service answered it.
struct SentMessage {
  std::vector<uint8_t> bytes;
  UINTN commSize;
  uint64_t address; // where the message lay when Communicate got it
};

struct StoredLockbox {
  uint64_t address; // where it was stored from
  std::vector<uint8_t> data;
  uint64_t attributes = 0;
};

// The SMM lockbox service behind EFI_SMM_COMMUNICATION_PROTOCOL: records every message and,
// while `answers` is on, serves it (store, update, fetch, set attributes) and writes its status.
class FakeLockboxService {
public:
  FakeLockboxService();
  FakeLockboxService(const FakeLockboxService &) = delete;
  FakeLockboxService &operator=(const FakeLockboxService &) = delete;

  EFI_SMM_COMMUNICATION_PROTOCOL *protocol() { return &slot_.protocol; }
  const StoredLockbox *find(const EFI_GUID &guid) const;

  bool answers = true;
  // Positions in `sent` whose request is answered EFI_DEVICE_ERROR and served not at all.
  std::set<size_t> refused;
  std::vector<SentMessage> sent;
  std::map<sim::Guid, StoredLockbox> boxes;

private:
  struct Slot {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    FakeLockboxService *owner;
  };
  static EFI_STATUS EFIAPI communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *self, VOID *buffer,
                                       UINTN *size);
  uint64_t serve(uint8_t *request);
  Slot slot_;
};

// EFI_SMM_BASE2_PROTOCOL and the SMM system table of a module that runs in SMM (or, with
// inSmm FALSE, one that does not). SMRAM pool comes from the fake itself.
class FakeSmm {
public:
  FakeSmm();
  ~FakeSmm();
  FakeSmm(const FakeSmm &) = delete;
  FakeSmm &operator=(const FakeSmm &) = delete;

  EFI_SMM_BASE2_PROTOCOL *base2() { return &slot_.protocol; }
  // Runs every notification registered for the protocol, as the SMM core does when it is
  // installed.
  void installProtocol(const EFI_GUID &guid);

  BOOLEAN inSmm = TRUE;
  EFI_STATUS inSmmStatus = EFI_SUCCESS;
  EFI_STATUS smstStatus = EFI_SUCCESS;
  EFI_STATUS allocateStatus = EFI_SUCCESS;
  std::vector<std::pair<sim::Guid, EFI_SMM_NOTIFY_FN>> notifies;
  std::vector<std::unique_ptr<std::array<uint8_t, 64>>> pool;
  EFI_SMM_SYSTEM_TABLE2 smst{};

private:
  struct Slot {
    EFI_SMM_BASE2_PROTOCOL protocol;
    FakeSmm *owner;
  };
  static EFI_STATUS EFIAPI inSmmThunk(CONST EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram);
  static EFI_STATUS EFIAPI smstThunk(CONST EFI_SMM_BASE2_PROTOCOL *self,
                                     EFI_SMM_SYSTEM_TABLE2 **smst);
  static EFI_STATUS EFIAPI allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI registerNotify(CONST EFI_GUID *guid, EFI_SMM_NOTIFY_FN fn,
                                          VOID **registration);
  Slot slot_;
  FakeSmm *previous_;
};

// Little-endian field readers for checking records byte for byte.
uint16_t Le16(const uint8_t *p);
uint32_t Le32(const uint8_t *p);
uint64_t Le64(const uint8_t *p);
std::vector<uint8_t> BytesAt(const void *p, size_t n);
std::vector<uint8_t> GuidBytes(const EFI_GUID &guid);

} // namespace bpp_test
