// The DXE services stand-in, called through its tables as a driver would call them.
#include "sim/machine/machine.h"
#include "sim/services/dxe/dxe_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace {

// Two distinct GUIDs, used as variable namespaces, protocol GUIDs, event groups and
// configuration-table keys.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
constexpr EFI_GUID kGuidB = {0x55555555, 0x6666, 0x7777, {8, 8, 8, 8, 8, 8, 8, 8}};

class DxeServicesTest : public ::testing::Test {
protected:
  // The store is shared with the services; store is a direct view of it, so tests can check
  // contents without going through GetVariable.
  std::shared_ptr<sim::VariableStore> storePtr = std::make_shared<sim::VariableStore>();
  sim::VariableStore &store = *storePtr;
  std::shared_ptr<sim::FaultInjector> faultsPtr = std::make_shared<sim::FaultInjector>();
  sim::Trace trace;
  sim::VirtualClock clock{1'000'000'000};
  std::unique_ptr<sim::DxeServices> dxe;
  std::unique_ptr<sim::DxeBinding> binding;
  EFI_BOOT_SERVICES *bs = nullptr;
  EFI_RUNTIME_SERVICES *rt = nullptr;

  // The binding is dropped before the services it was built on, and both are rebuilt with a new
  // fault injector, so a test that calls start with rules gets fresh services that apply only
  // those rules.
  void start(std::vector<sim::FaultRule> rules = {}) {
    binding.reset();
    dxe.reset();
    faultsPtr = std::make_shared<sim::FaultInjector>(std::move(rules));
    dxe = std::make_unique<sim::DxeServices>(0x00020046, storePtr, faultsPtr, trace, clock);
    binding = std::make_unique<sim::DxeBinding>(*dxe);
    // Tests call only through these table pointers, as a driver would.
    bs = dxe->systemTable()->BootServices;
    rt = dxe->systemTable()->RuntimeServices;
  }
  void SetUp() override { start(); }
  // Tears down in the same order as start, the binding before the services.
  void TearDown() override {
    binding.reset();
    dxe.reset();
  }
};

TEST_F(DxeServicesTest, GetVariableFollowsTheStandardSizeRules) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  // Attributes 7 are non-volatile, boot-service access and runtime access.
  ASSERT_EQ(rt->SetVariable(u"V", &kGuidA, 7, sizeof data, data), EFI_SUCCESS);
  uint8_t buf[16];
  std::memset(buf, 0xEE, sizeof buf);
  UINTN size = 3;
  // A 3-byte buffer is too small for the 5-byte variable, so size is changed to the 5 bytes
  // needed; the 0xEE fill shows nothing was copied.
  EXPECT_EQ(rt->GetVariable(u"V", &kGuidA, nullptr, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 5u) << "the needed size is returned";
  EXPECT_EQ(buf[0], 0xEE) << "nothing copied";
  size = sizeof buf;
  UINT32 attributes = 0;
  // A 16-byte buffer takes all 5 bytes, buf[5] keeps its fill, and size is cut to the variable's
  // length.
  EXPECT_EQ(rt->GetVariable(u"V", &kGuidA, &attributes, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 5u) << "a shorter variable is read whole, its size returned";
  EXPECT_EQ(attributes, 7u);
  EXPECT_EQ(buf[4], 5);
  EXPECT_EQ(buf[5], 0xEE);
  EXPECT_EQ(rt->GetVariable(u"V", &kGuidB, nullptr, &size, buf), EFI_NOT_FOUND);
  // A null size pointer is refused before any lookup.
  EXPECT_EQ(rt->GetVariable(u"V", &kGuidA, nullptr, nullptr, buf), EFI_INVALID_PARAMETER);
}

TEST_F(DxeServicesTest, SetVariableArgumentRules) {
  const uint8_t d = 1;
  struct Case {
    const CHAR16 *name;
    UINT32 attributes;
    UINTN size;
    const void *data;
    EFI_STATUS expected;
  };
  // The cases run in order and build on each other: the delete before the write finds nothing, and
  // after the successful write the variable exists, so attributes 3 clash with the stored 7 and
  // the final delete succeeds.
  const Case cases[] = {
      {u"", 7, 1, &d, EFI_INVALID_PARAMETER},       // empty name
      {u"X", 7, 1, nullptr, EFI_INVALID_PARAMETER}, // data missing
      {u"X", 5, 1, &d, EFI_INVALID_PARAMETER},      // runtime without boot-service access
      {u"X", 0x27, 1, &d, EFI_UNSUPPORTED},         // authenticated write access
      {u"X", 7, 0, nullptr, EFI_NOT_FOUND},         // delete of a missing variable
      {u"X", 7, 1, &d, EFI_SUCCESS},
      {u"X", 3, 1, &d, EFI_INVALID_PARAMETER}, // other attributes than stored
      {u"X", 7, 0, nullptr, EFI_SUCCESS},      // delete
  };
  for (const auto &c : cases)
    EXPECT_EQ(rt->SetVariable(c.name, &kGuidA, c.attributes, c.size, c.data), c.expected);
  // The last case deleted the variable, so the store is empty again.
  EXPECT_EQ(store.find(u"X", sim::Guid::fromBytes(&kGuidA)), nullptr);
}

// The store's limits hold for SetVariable as for a full store: EFI_OUT_OF_RESOURCES, nothing
// stored; replacing and deleting within the limits still work.
TEST_F(DxeServicesTest, SetVariableStaysWithinTheStoreLimits) {
  const uint8_t d = 1;
  std::u16string name(sim::kMaxVariableNameLength, u'N');
  // A name of exactly the maximum length is accepted; one character more is refused, not cut
  // short.
  EXPECT_EQ(rt->SetVariable(name.c_str(), &kGuidA, 7, 1, &d), EFI_SUCCESS);
  name += u'N';
  EXPECT_EQ(rt->SetVariable(name.c_str(), &kGuidA, 7, 1, &d), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(store.all().size(), 1u) << "the long name is not cut to fit";
  UINTN size = 1;
  uint8_t buf[1];
  EXPECT_EQ(rt->GetVariable(name.c_str(), &kGuidA, nullptr, &size, buf), EFI_NOT_FOUND);
  // A lone high surrogate is refused as a name, while a complete surrogate pair is accepted.
  EXPECT_EQ(rt->SetVariable(u"A\xD800", &kGuidA, 7, 1, &d), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->SetVariable(u"A\xD83D\xDE00", &kGuidA, 7, 1, &d), EFI_SUCCESS);

  // Data: 16 MiB per variable, 64 MiB in all.
  const std::vector<uint8_t> big(sim::kMaxVariableDataSize + 1, 0x5A);
  // One byte over the per-variable limit.
  EXPECT_EQ(rt->SetVariable(u"Big", &kGuidA, 7, big.size(), big.data()), EFI_OUT_OF_RESOURCES);
  const UINTN full = sim::kMaxVariableDataSize;
  for (const CHAR16 *n : {u"B0", u"B1", u"B2"})
    ASSERT_EQ(rt->SetVariable(n, &kGuidA, 7, full, big.data()), EFI_SUCCESS);
  // The room left is taken from the store's own count, which includes the one-byte variables
  // written above.
  const UINTN rest = sim::kMaxStoreDataSize - store.dataBytes();
  EXPECT_EQ(rt->SetVariable(u"B3", &kGuidA, 7, rest + 1, big.data()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rt->SetVariable(u"B3", &kGuidA, 7, rest, big.data()), EFI_SUCCESS);
  EXPECT_EQ(store.dataBytes(), sim::kMaxStoreDataSize);
  // A replacement swaps the old bytes for the new, so a value of equal size needs no extra room.
  EXPECT_EQ(rt->SetVariable(u"B2", &kGuidA, 7, full, big.data() + 1), EFI_SUCCESS)
      << "a replacement of the same size fits a full store";
  EXPECT_EQ(rt->SetVariable(u"B2", &kGuidA, 7, full + 1, big.data()), EFI_OUT_OF_RESOURCES);
  // The refused replacement left the old value in place, still at full size.
  EXPECT_EQ(store.find(u"B2", sim::Guid::fromBytes(&kGuidA))->data.size(), full);
  EXPECT_EQ(rt->SetVariable(u"B1", &kGuidA, 7, 0, nullptr), EFI_SUCCESS);
  // Deleting gives back the deleted variable's full data size.
  EXPECT_EQ(store.dataBytes(), sim::kMaxStoreDataSize - full);
}

// Filled to the count limit through SetVariable, the store saves to a file that loads back.
TEST_F(DxeServicesTest, AStoreFilledToTheLimitSavesAndLoadsAgain) {
  const uint8_t d = 7;
  for (size_t i = 0; i < sim::kMaxVariables; ++i) {
    // The letter gives i % 26 and the character 0x100 + i / 26 gives i / 26, so each i gets its
    // own name.
    const std::u16string n = u"V" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                             std::u16string(1, static_cast<char16_t>(0x100 + i / 26));
    ASSERT_EQ(rt->SetVariable(n.c_str(), &kGuidA, 7, 1, &d), EFI_SUCCESS) << i;
  }
  EXPECT_EQ(rt->SetVariable(u"OneMore", &kGuidA, 7, 1, &d), EFI_OUT_OF_RESOURCES);
  const uint8_t e = 8;
  // At the count limit, replacing an existing name still works because it adds no entry.
  EXPECT_EQ(rt->SetVariable(u"VA\x100", &kGuidA, 7, 1, &e), EFI_SUCCESS) << "replace";
  ASSERT_EQ(rt->SetVariable(u"VA\x100", &kGuidA, 7, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVariable(u"OneMore", &kGuidA, 7, 1, &d), EFI_SUCCESS) << "after a delete";
  ASSERT_EQ(store.all().size(), sim::kMaxVariables);

  // The process id in the directory name keeps parallel runs from sharing files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("boardfw-full-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  store.save(dir / "nv.bin");
  EXPECT_EQ(sim::VariableStore::load(dir / "nv.bin"), store);
  std::filesystem::remove_all(dir);
}

TEST_F(DxeServicesTest, VolatileVariablesEndWithTheBoot) {
  const uint8_t d = 1;
  rt->SetVariable(u"Nv", &kGuidA, 7, 1, &d);
  // Attributes 6 lack the non-volatile bit, so dropVolatile removes this variable and keeps Nv.
  rt->SetVariable(u"Vol", &kGuidA, 6, 1, &d);
  store.dropVolatile();
  EXPECT_NE(store.find(u"Nv", sim::Guid::fromBytes(&kGuidA)), nullptr);
  EXPECT_EQ(store.find(u"Vol", sim::Guid::fromBytes(&kGuidA)), nullptr);
}

TEST_F(DxeServicesTest, MemoryComesFromBelow4GAndBadFreesAreCaught) {
  // With AllocateMaxAddress, a gives the highest address allowed, and the whole range must end
  // below 4 GiB.
  EFI_PHYSICAL_ADDRESS a = 0xFFFFFFFF;
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &a), EFI_SUCCESS);
  EXPECT_LT(a + 2 * 4096 - 1, 0x100000000ull);
  // Writing both pages shows the returned address is real host memory.
  std::memset(reinterpret_cast<void *>(a), 0x5A, 2 * 4096); // really usable memory
  EXPECT_EQ(bs->FreePages(a, 1), EFI_NOT_FOUND) << "wrong size";
  EXPECT_EQ(bs->FreePages(a, 2), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(a, 2), EFI_NOT_FOUND) << "already freed";

  VOID *p = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 100, &p), EFI_SUCCESS);
  EXPECT_LT(reinterpret_cast<uint64_t>(p), 0x100000000ull);
  EXPECT_EQ(bs->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(p), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  // Four bad frees: the wrong page count, the freed pages, the freed pool block and a stack
  // address.
  EXPECT_EQ(dxe->memory().badFrees().size(), 4u);
  EXPECT_EQ(bs->AllocatePages(MaxAllocateType, EfiBootServicesData, 1, &a), EFI_INVALID_PARAMETER);
}

struct NotifyLog {
  std::vector<int> order;
};
// The EFIAPI callbacks have a fixed signature, so they reach the test's log through this global;
// each test sets it before use and clears it after.
NotifyLog *gLogForTest = nullptr; // test-local sink for the EFIAPI callbacks

// Each event's context carries a small integer id, recorded in the order the callbacks run.
void EFIAPI Note(EFI_EVENT, VOID *ctx) {
  gLogForTest->order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(ctx)));
}
// Closes its own event from inside its notification, through the services that are current at the
// time.
void EFIAPI NoteAndClose(EFI_EVENT e, VOID *ctx) {
  Note(e, ctx);
  sim::DxeServices::current().systemTable()->BootServices->CloseEvent(e);
}

TEST_F(DxeServicesTest, GroupSignalRunsNotificationsByTplAndClosedEventsNeverAgain) {
  NotifyLog log;
  gLogForTest = &log;
  EFI_EVENT low, high, once, other;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, reinterpret_cast<VOID *>(1),
                              &kGuidA, &low),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Note, reinterpret_cast<VOID *>(2),
                              &kGuidA, &high),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, NoteAndClose,
                              reinterpret_cast<VOID *>(3), &kGuidA, &once),
            EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Note, reinterpret_cast<VOID *>(4),
                              &kGuidB, &other),
            EFI_SUCCESS);
  // Signalling one member of group A runs every member of that group: both TPL_NOTIFY events come
  // first, in creation order, then the TPL_CALLBACK one; the group-B event never runs.
  EXPECT_EQ(bs->SignalEvent(low), EFI_SUCCESS);
  EXPECT_EQ(log.order, (std::vector<int>{2, 3, 1})) << "TPL_NOTIFY before TPL_CALLBACK";
  dxe->signalGroup(sim::Guid::fromBytes(&kGuidA));
  // The second pass gives {2, 1} because event 3 closed itself during the first.
  EXPECT_EQ(log.order, (std::vector<int>{2, 3, 1, 2, 1})) << "the closed event stays silent";
  EXPECT_EQ(bs->CloseEvent(once), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(once), EFI_INVALID_PARAMETER);
  // TPL_APPLICATION is refused for a notify event, and so is a missing notify function.
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Note, nullptr, &kGuidA, &low),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, nullptr, nullptr, &kGuidA, &low),
            EFI_INVALID_PARAMETER);
  gLogForTest = nullptr;
}

TEST_F(DxeServicesTest, ProtocolDatabaseAndHandleBuffers) {
  int a1 = 0, a2 = 0, b1 = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  // A null handle variable gets a new handle, so the two installs below produce two handles.
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  EXPECT_NE(h1, h2) << "a null handle asks for a new one";
  // The same protocol a second time on the same handle is refused.
  EXPECT_EQ(bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a1),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidB, EFI_NATIVE_INTERFACE, &b1), EFI_SUCCESS);
  VOID *i = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &i), EFI_SUCCESS);
  EXPECT_EQ(i, &a1) << "the first instance";
  // h2 carries only protocol A.
  EXPECT_EQ(bs->HandleProtocol(h2, &kGuidB, &i), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->HandleProtocol(&a1, &kGuidA, &i), EFI_INVALID_PARAMETER) << "not a handle";
  UINTN n = 0;
  EFI_HANDLE *buf = nullptr;
  // Handles are listed in the order their protocol was installed.
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &n, &buf), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(buf[0], h1);
  EXPECT_EQ(buf[1], h2);
  EXPECT_EQ(bs->FreePool(buf), EFI_SUCCESS) << "the buffer is pool the caller frees";
  const EFI_GUID none = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, &none, nullptr, &n, &buf), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&none, nullptr, &i), EFI_NOT_FOUND);
  EXPECT_EQ(i, nullptr);
}

// A one-shot protocol notification that closes its event and registers again while the install
// that triggered it is still walking the registrations.
VOID *gRegistrationForTest = nullptr;
// Logs, then creates an event with id 9 and registers it for protocol A into the global, and only
// then closes its own event, all while the install that called it is still running.
void EFIAPI CloseAndRegisterAgain(EFI_EVENT e, VOID *ctx) {
  Note(e, ctx);
  EFI_BOOT_SERVICES *bs = sim::DxeServices::current().systemTable()->BootServices;
  EFI_EVENT next = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Note, reinterpret_cast<VOID *>(9), &next);
  bs->RegisterProtocolNotify(&kGuidA, next, &gRegistrationForTest);
  bs->CloseEvent(e);
}

TEST_F(DxeServicesTest, ProtocolNotificationsMayCloseTheirEventAndRegisterAgain) {
  NotifyLog log;
  gLogForTest = &log;
  EFI_EVENT e = nullptr;
  VOID *registration = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseAndRegisterAgain,
                            reinterpret_cast<VOID *>(1), &e),
            EFI_SUCCESS);
  ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, e, &registration), EFI_SUCCESS);
  int a1 = 0, a2 = 0;
  EFI_HANDLE h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a1), EFI_SUCCESS);
  // The first install reaches only the original registration; the one made during that
  // notification does not hear the same install.
  EXPECT_EQ(log.order, (std::vector<int>{1}));
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &a2), EFI_SUCCESS);
  EXPECT_EQ(log.order, (std::vector<int>{1, 9})) << "only the new registration hears the second";
  // The new registration hands out the new handle once, also when asked for the size first.
  UINTN n = 0;
  EFI_HANDLE *buf = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, gRegistrationForTest, &n, &buf),
            EFI_SUCCESS);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(buf[0], h2);
  bs->FreePool(buf);
  // Each registration hands out a handle only once, so the second query finds nothing new.
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, gRegistrationForTest, &n, &buf),
            EFI_NOT_FOUND);
  gLogForTest = nullptr;
}

TEST_F(DxeServicesTest, ConfigurationTablesAreVisibleInTheSystemTable) {
  int t1 = 0, t2 = 0;
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, &t1), EFI_SUCCESS);
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidB, &t2), EFI_SUCCESS);
  // Replacing keeps the entry where it was, so there are still two entries and entry 0 now points
  // at t2.
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, &t2), EFI_SUCCESS) << "replaces";
  const EFI_SYSTEM_TABLE *st = dxe->systemTable();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &t2);
  // A null table removes the entry; removing it a second time finds nothing.
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_EQ(bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
}

TEST_F(DxeServicesTest, FaultsFailTheNamedCallOnly) {
  // A count of 2 fails only the second AllocatePool; a count of 0 fails every LocateProtocol call.
  start({{"AllocatePool", 2, EFI_OUT_OF_RESOURCES}, {"LocateProtocol", 0, EFI_DEVICE_ERROR}});
  VOID *p = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  VOID *i = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &i), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &i), EFI_DEVICE_ERROR);
  // Each firing is recorded as the call's name and its number among calls of that name.
  EXPECT_EQ(faultsPtr->fired(),
            (std::vector<std::string>{"AllocatePool#2", "LocateProtocol#1", "LocateProtocol#2"}));
}

// Reached only inside runUntilReset, where ResetSystem ends the call instead of returning to it.
void resetNow(void *) {
  sim::DxeServices::current().systemTable()->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS,
                                                                          0, nullptr);
}

TEST_F(DxeServicesTest, ResetSystemEndsTheGuardedCall) {
  EXPECT_TRUE(dxe->runUntilReset(resetNow, nullptr));
  // The reset request is recorded, and its type is kept for the check below.
  ASSERT_TRUE(dxe->reset().has_value());
  EXPECT_EQ(dxe->reset()->type, static_cast<uint32_t>(EfiResetCold));
}

TEST(VariableStoreFile, DevicesAndDirectoriesAreRefusedNotRead) {
  // A device, a directory and a missing file are each refused with StoreFileError.
  for (const char *path : {"/dev/zero", "/tmp", "/nonexistent/nv.bin"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(sim::VariableStore::load(path), sim::StoreFileError);
  }
}

TEST(VariableStoreFile, RoundTripsAndRefusesDamage) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("boardfw-store-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "nv.bin";
  sim::VariableStore s;
  s.put(u"TolmSioConfig", sim::Guid::fromBytes(&kGuidA), {7, std::vector<uint8_t>(159, 0xAB)});
  s.put(u"Other", sim::Guid::fromBytes(&kGuidB), {3, {0x01}});
  s.save(file);
  EXPECT_EQ(sim::VariableStore::load(file), s);

  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  in.close();
  struct Damage {
    const char *name;
    std::function<void(std::vector<char> &)> apply;
  };
  const Damage damages[] = {
      {"truncated", [](auto &b) { b.resize(b.size() - 10); }},
      {"flipped byte", [](auto &b) { b[30] ^= 1; }},
      {"bad magic", [](auto &b) { b[0] = 'X'; }},
      {"empty", [](auto &b) { b.clear(); }},
  };
  for (const auto &d : damages) {
    SCOPED_TRACE(d.name);
    auto copy = bytes;
    d.apply(copy);
    // Each damaged copy overwrites the whole file, and load must refuse it rather than return a
    // partial store.
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(copy.data(), copy.size());
    EXPECT_THROW(sim::VariableStore::load(file), sim::StoreFileError);
  }
  std::filesystem::remove_all(dir);
}

} // namespace
