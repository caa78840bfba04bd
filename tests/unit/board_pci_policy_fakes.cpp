/*
 * Test doubles for everything the driver reaches outside itself, all run on the test's own thread.
 * FakeCpu answers port, memory and TSC reads through callbacks the test sets, and logs each access
 * in trace form. DxeWorld owns the simulated DXE services and their fault injector. FakePcd and
 * FakeSmm publish themselves through thread-local pointers because their EFIAPI callbacks get no
 * object pointer, and each puts back the previous one when destroyed, so nested instances must die
 * in reverse order of creation. FakeLockboxService and FakeSmm put their protocol first in a Slot
 * that also holds the owner, so a callback finds its object from the protocol pointer alone.
 */
#include "tests/unit/board_pci_policy_fakes.h"

#include "board_pci_policy_dxe/board_pci_policy_dxe.h"
#include "board_pci_policy_dxe/lockbox.h"
#include "sim/machine/trace.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace bpp_test {

// Clears every driver global so a test starts from the state of a freshly loaded image; fixtures
// run it through StartModule in SetUp and again in TearDown.
void ResetModuleVariables() {
  mImageHandle = nullptr;
  mSystemTable = nullptr;
  mBootServices = nullptr;
  mRuntimeServices = nullptr;
  mScriptState = nullptr;
  mSmmScriptState = nullptr;
  mLockedScriptSize = 0;
  mDxeReadyToLockEvent = nullptr;
  mCreatedStatePage = 0;
  mSmst = nullptr;
  mSmmReadyToLockRegistration = nullptr;
  mPcdProtocol = nullptr;
  mLockboxMessageBuffer = nullptr;
}

void StartModule(EFI_SYSTEM_TABLE *systemTable) {
  // Resetting first keeps globals left by an earlier test from surviving into the services
  // recorded next.
  ResetModuleVariables();
  RecordBootServices(nullptr, systemTable);
  RecordRuntimeServices(nullptr, systemTable);
}

// ---------------------------------------------------------------------------------------------
// FakeCpu

void FakeCpu::note(std::string line) {
  // With logging off, accesses are still answered and counted; only the trace line is dropped.
  if (logging)
    log.push_back(std::move(line));
}

uint32_t FakeCpu::portIn(uint16_t port, unsigned widthBits) {
  ++portReads;
  // The value comes from the test's callback, which by default reads every port as all ones.
  const uint32_t value = onPortIn(port, widthBits);
  note(sim::formatAccess({sim::AccessKind::IoRead, static_cast<uint8_t>(widthBits), port, value}));
  return value;
}

void FakeCpu::portOut(uint16_t port, unsigned widthBits, uint32_t value) {
  // Writes only leave a log line; nothing a later read returns depends on them.
  note(sim::formatAccess({sim::AccessKind::IoWrite, static_cast<uint8_t>(widthBits), port, value}));
}

uint32_t FakeCpu::mmioRead(uint64_t address, unsigned widthBits) {
  // By default this is all ones of the access width, so an 8-bit read gives 0xFF. Unlike port
  // reads, these reads are not counted.
  const uint32_t value = onMmioRead(address, widthBits);
  note(sim::formatAccess(
      {sim::AccessKind::MemRead, static_cast<uint8_t>(widthBits), address, value}));
  return value;
}

void FakeCpu::mmioWrite(uint64_t address, unsigned widthBits, uint32_t value) {
  note(sim::formatAccess(
      {sim::AccessKind::MemWrite, static_cast<uint8_t>(widthBits), address, value}));
}

void FakeCpu::irqOff() {
  interruptsEnabled = false;
  note("cpu cli");
}

void FakeCpu::irqOn() {
  interruptsEnabled = true;
  note("cpu sti");
}

uint16_t FakeCpu::flags16() {
  // Bit 1 of the x86 FLAGS register always reads as 1 and bit 9 is the interrupt flag, so 0x0202
  // means interrupts on and 0x0002 means off.
  return interruptsEnabled ? 0x0202 : 0x0002;
}

uint64_t FakeCpu::readTsc() {
  // Counted on every call; the value itself comes from onReadTsc, which returns zero by default.
  ++tscReads;
  return onReadTsc();
}

// Only counted; no simulated time passes.
void FakeCpu::pause() {
  ++pauses;
}

// ---------------------------------------------------------------------------------------------
// DxeWorld

DxeWorld::DxeWorld(std::vector<sim::FaultRule> faults)
    : faults_(std::make_shared<sim::FaultInjector>(std::move(faults))) {
  // The services keep references to variables_, faults_, trace_ and clock_, which are declared
  // before services_ and so already exist here.
  services_ = std::make_unique<sim::DxeServices>(0x00020046, variables_, faults_, trace_, clock_);
  binding_ = std::make_unique<sim::DxeBinding>(*services_);
}

// binding_ refers to *services_, so it is dropped before the services it points at.
DxeWorld::~DxeWorld() {
  binding_.reset();
  services_.reset();
}

// Goes straight to the services object on a new handle, not through the boot-services table as
// installNow does.
void DxeWorld::install(const EFI_GUID &guid, void *interface) {
  services_->addProtocol(services_->createHandle(), sim::Guid::fromBytes(&guid), interface);
}

void DxeWorld::installNow(const EFI_GUID &guid, void *interface) {
  // A null handle asks InstallProtocolInterface for a new handle. A failure throws, so the test
  // stops at its setup step.
  EFI_HANDLE handle = nullptr;
  if (bs()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface) !=
      EFI_SUCCESS)
    throw std::runtime_error("InstallProtocolInterface failed");
}

// ---------------------------------------------------------------------------------------------
// FakePcd

namespace {
// The current fake for this thread. Each constructor saves the old value in previous_ and each
// destructor restores it, so instances stack.
thread_local FakePcd *tPcd = nullptr;
thread_local FakeSmm *tSmm = nullptr;
} // namespace

FakePcd::FakePcd() : previous_(tPcd) {
  protocol_.Get64 = get64;
  protocol_.Set64 = set64;
  tPcd = this;
}

FakePcd::~FakePcd() {
  tPcd = previous_;
}

uint64_t FakePcd::value(const EFI_GUID &space, UINTN token) const {
  auto found = values.find({sim::Guid::fromBytes(&space), token});
  return found == values.end() ? 0 : found->second;
}

// Works only while a FakePcd lives on the calling thread; a token never written reads as 0.
UINT64 EFIAPI FakePcd::get64(CONST EFI_GUID *space, UINTN token) {
  ++tPcd->gets;
  return tPcd->value(*space, token);
}

EFI_STATUS EFIAPI FakePcd::set64(CONST EFI_GUID *space, UINTN token, UINT64 value) {
  // Counted before the refusal check, so refused writes still show up in sets.
  ++tPcd->sets;
  // A refused write leaves values unchanged.
  if (tPcd->refuseWrites)
    return EFI_INVALID_PARAMETER;
  tPcd->values[{sim::Guid::fromBytes(space), token}] = value;
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// FakeLockboxService

FakeLockboxService::FakeLockboxService() : slot_{{communicate}, this} {}

// The pointer stays valid only until boxes is next changed.
const StoredLockbox *FakeLockboxService::find(const EFI_GUID &guid) const {
  auto found = boxes.find(sim::Guid::fromBytes(&guid));
  return found == boxes.end() ? nullptr : &found->second;
}

EFI_STATUS EFIAPI FakeLockboxService::communicate(CONST EFI_SMM_COMMUNICATION_PROTOCOL *self,
                                                  VOID *buffer, UINTN *size) {
  // protocol is the first field of Slot, so the protocol pointer the driver hands back is also the
  // Slot's address.
  auto *service = reinterpret_cast<const Slot *>(self)->owner;
  auto *bytes = static_cast<uint8_t *>(buffer);
  // Message layout: a 16-byte header GUID, the request length as 8 bytes at offset 16, then the
  // request from offset 24. A 48-byte store request is therefore recorded as 72 bytes.
  const uint64_t length = Le64(bytes + 16);
  // Copied before serving, so sent keeps the request exactly as the driver wrote it, including its
  // status field.
  service->sent.push_back({BytesAt(bytes, 24 + length), *size, reinterpret_cast<uint64_t>(buffer)});
  // Unanswered, the status field keeps whatever the driver put there.
  if (!service->answers)
    return EFI_SUCCESS;
  // refused is indexed by position in sent, so 0 refuses the first message ever recorded.
  const uint64_t status = service->refused.count(service->sent.size() - 1) != 0
                              ? EFI_DEVICE_ERROR
                              : service->serve(bytes + 24);
  // The status lies 8 bytes into the request. Communicate itself always reports success, and the
  // outcome travels only in this field.
  std::memcpy(bytes + 24 + 8, &status, sizeof status);
  return EFI_SUCCESS;
}

// Request layout: command at offset 0, name GUID at 16, then the command's 8-byte fields from 32.
uint64_t FakeLockboxService::serve(uint8_t *request) {
  const uint32_t command = Le32(request);
  const sim::Guid name = sim::Guid::fromBytes(request + 16);
  auto found = boxes.find(name);
  switch (command) {
  case LOCKBOX_CMD_STORE: {
    if (found != boxes.end())
      return EFI_ALREADY_STARTED;
    // Store takes the source address from field 32 and the length from field 40. It copies the
    // bytes at once, so later changes to the caller's buffer never reach the box.
    const uint64_t address = Le64(request + 32);
    boxes[name] = {address, BytesAt(reinterpret_cast<void *>(address), Le64(request + 40))};
    return EFI_SUCCESS;
  }
  case LOCKBOX_CMD_UPDATE: {
    if (found == boxes.end())
      return EFI_NOT_FOUND;
    // Update fields: offset at 32, source address at 40, length at 48. For a 4-byte box, offset 1
    // with length 2 passes, while offset 3 with length 2 is refused.
    const uint64_t offset = Le64(request + 32);
    const uint64_t length = Le64(request + 48);
    if (offset + length > found->second.data.size())
      return EFI_BUFFER_TOO_SMALL;
    std::memcpy(found->second.data.data() + offset, reinterpret_cast<void *>(Le64(request + 40)),
                length);
    return EFI_SUCCESS;
  }
  case LOCKBOX_CMD_FETCH: {
    if (found == boxes.end())
      return EFI_NOT_FOUND;
    const uint64_t room = Le64(request + 40);
    const uint64_t size = found->second.data.size();
    // The stored size overwrites the room field before any check, so even a refused fetch tells
    // the caller how much it needs. A 20-byte box fetched with room 4 leaves 20 there.
    std::memcpy(request + 40, &size, sizeof size);
    const uint64_t to = Le64(request + 32);
    // A zero destination is the size-only query, and it always ends with EFI_BUFFER_TOO_SMALL.
    if (to == 0 || room < size)
      return EFI_BUFFER_TOO_SMALL;
    std::memcpy(reinterpret_cast<void *>(to), found->second.data.data(), size);
    return EFI_SUCCESS;
  }
  case LOCKBOX_CMD_SET_ATTRIBUTES:
    if (found == boxes.end())
      return EFI_NOT_FOUND;
    // Any 64-bit value is stored as given.
    found->second.attributes = Le64(request + 32);
    return EFI_SUCCESS;
  default:
    return EFI_UNSUPPORTED;
  }
}

// ---------------------------------------------------------------------------------------------
// FakeSmm

FakeSmm::FakeSmm() : slot_{{inSmmThunk, smstThunk}, this}, previous_(tSmm) {
  // Only these entries are filled; the rest of the value-initialised table stays null.
  smst.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst.SmmAllocatePool = allocatePool;
  smst.SmmRegisterProtocolNotify = registerNotify;
  tSmm = this;
}

FakeSmm::~FakeSmm() {
  tSmm = previous_;
}

void FakeSmm::installProtocol(const EFI_GUID &guid) {
  const sim::Guid wanted = sim::Guid::fromBytes(&guid);
  // Calls each matching registration in the order it was made, with null interface and handle, and
  // once per duplicate registration.
  for (const auto &[protocol, fn] : notifies)
    if (protocol == wanted)
      fn(&guid, nullptr, nullptr);
}

EFI_STATUS EFIAPI FakeSmm::inSmmThunk(CONST EFI_SMM_BASE2_PROTOCOL *self, BOOLEAN *inSmram) {
  auto *smm = reinterpret_cast<const Slot *>(self)->owner;
  *inSmram = smm->inSmm;
  return smm->inSmmStatus;
}

EFI_STATUS EFIAPI FakeSmm::smstThunk(CONST EFI_SMM_BASE2_PROTOCOL *self,
                                     EFI_SMM_SYSTEM_TABLE2 **smst) {
  auto *smm = reinterpret_cast<const Slot *>(self)->owner;
  // On failure the caller's *smst is left untouched.
  if (smm->smstStatus != EFI_SUCCESS)
    return smm->smstStatus;
  *smst = &smm->smst;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSmm::allocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (tSmm->allocateStatus != EFI_SUCCESS)
    return tSmm->allocateStatus;
  // Each allocation gets its own fixed 64-byte block, kept in pool until the fake is destroyed, so
  // only runtime-services data of at most 64 bytes is accepted.
  if (type != EfiRuntimeServicesData || size > 64)
    return EFI_INVALID_PARAMETER;
  tSmm->pool.push_back(std::make_unique<std::array<uint8_t, 64>>());
  tSmm->pool.back()->fill(0xA5); // SMRAM as the firmware left it, not zeroed for the caller
  *buffer = tSmm->pool.back()->data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeSmm::registerNotify(CONST EFI_GUID *guid, EFI_SMM_NOTIFY_FN fn,
                                          VOID **registration) {
  tSmm->notifies.emplace_back(sim::Guid::fromBytes(guid), fn);
  *registration = &tSmm->notifies.back();
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Byte helpers

uint16_t Le16(const uint8_t *p) {
  // Built from single bytes, so the result does not depend on host byte order: bytes 01 02 read as
  // 0x0201.
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Le32(const uint8_t *p) {
  // Two 16-bit halves, low half first: bytes 01 02 03 04 read as 0x04030201.
  return static_cast<uint32_t>(Le16(p)) | static_cast<uint32_t>(Le16(p + 2)) << 16;
}

uint64_t Le64(const uint8_t *p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

std::vector<uint8_t> BytesAt(const void *p, size_t n) {
  const auto *begin = static_cast<const uint8_t *>(p);
  // Copies n bytes; an n of zero gives an empty vector.
  return std::vector<uint8_t>(begin, begin + n);
}

std::vector<uint8_t> GuidBytes(const EFI_GUID &guid) {
  // The 16 bytes of the struct as they lie in memory, which is the form names take inside lockbox
  // messages.
  return BytesAt(&guid, sizeof guid);
}

} // namespace bpp_test
