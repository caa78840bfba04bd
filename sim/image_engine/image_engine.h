// The image engine: the modules' PE images run instruction by instruction in a CPU emulator
// (Unicorn) against the same machine and the same service stand-ins as the host build.
//
// One engine per platform keeps one emulated processor of each width (x64 for the DXE drivers,
// IA32 for the PEI module), so code is translated once and reused by every boot. Memory is shared
// with the host at the same addresses: the images lie in host memory below 4 GiB that the engine
// owns, firmware memory the services hand out is mapped in while its block is in use, and the host
// objects the services give firmware (tables, interfaces; see HandedObjects) are mapped in, with
// the access firmware has to each, when firmware first touches them. No other memory of the
// simulator's is ever reachable. Device space (0x80000000 up to 4 GiB and every Ethernet
// controller's register window) is device memory: each access reaches the machine, and one that did
// not go through the access routines is traced as a plain access.
//
// Calls go both ways through the engine: as the services' FirmwareCallGate it runs a function
// that lies in an emulated image and calls a service firmware was given natively; a call from
// emulated code to a service (a service table slot, an interface the platform installed) leaves
// the emulator, has its pointer arguments checked against what the module may reach (see
// host_functions.h), runs the host function with the Microsoft x64 arguments and comes back with
// its result. The two nest
// as deeply as firmware makes them.
//
// IA32 code cannot reach host code (it lies above 4 GiB) and calls with its own convention, so it
// gets its services through tables the engine builds in its own memory below 4 GiB: each slot
// holds a trap address, and a call to it runs the host service with the call's stack arguments
// (see Ia32PeiServices). The IA32 module runs in place from flash on the board; the simulator
// models no flash there, so its copy lies in memory of the engine's below 4 GiB, moved there with
// its fixups and read-only to it.
//
// A fault of emulated code (an invalid opcode, HLT, a jump outside any image, an access to
// memory nobody gave it, a processor exception, or a call that runs past its budget of executed
// blocks, which is reported as a hang) ends that call: it returns EFI_ABORTED to whoever made it
// and the fault is recorded with the module and offset.
#pragma once

#include "sim/image_engine/pe_module_file.h"
#include "sim/services/core/address_range.h"
#include "sim/services/core/firmware_call_gate.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class LowMemoryArena;
class HandedObjects;
class EmulatorCore;
class PeiServicesStandIn;
class Ia32PeiServices;

struct ImageFault {
  std::string module; // the image the faulting code lies in ("" when it lies in none)
  std::string where;  // "SioConfigDxe+0x1a2", or the address when it lies in no image
  std::string what;   // "invalid opcode", "hang: ...", "read of unmapped memory at 0x..."
};

// Which instruction of which image made a traced access (kept only while the trace is on).
struct AccessOrigin {
  size_t traceEntry; // index into the boot's trace entries
  std::string where; // "BoardPciPolicyDxe+0x3f2"
};

// A loaded copy of an image that an instance holds (see ImageEngine::instantiate).
class EmulatedInstance {
public:
  ~EmulatedInstance();
  EmulatedInstance(const EmulatedInstance &) = delete;
  EmulatedInstance &operator=(const EmulatedInstance &) = delete;

  const std::string &name() const { return name_; }
  uint64_t base() const { return base_; }
  const void *entry() const;
  std::vector<AddressRange> ranges() const;
  // "SioConfigDxe+0x1a40" for an address inside the copy, empty otherwise.
  std::string describe(uint64_t address) const;
  // As a DXE core unloads a driver whose entry failed: the copy leaves the pool for good and
  // any later access to it by emulated code is a fault.
  void unload();
  bool unloaded() const { return unloaded_; }

private:
  friend class ImageEngine;
  EmulatedInstance(std::shared_ptr<EmulatorCore> core, std::string name, size_t copy, uint64_t base,
                   uint64_t size, uint32_t entryRva);
  std::shared_ptr<EmulatorCore> core_;
  std::string name_;
  size_t copy_;
  uint64_t base_, size_;
  uint32_t entryRva_;
  bool unloaded_ = false;
};

struct ImageEngineOptions {
  // Translated blocks one call may execute before it counts as a hang (calls it makes into
  // host code, and the emulated calls those make, count towards it).
  uint64_t blockBudget = 20'000'000;
};

class ImageEngine final : public FirmwareCallGate {
public:
  // Firmware memory comes from `arena`: the engine maps a block in while the arena has it
  // handed out. Throws std::runtime_error when the emulator cannot be set up.
  // Host objects firmware is given come from `handed`: emulated code reaches those pages (with
  // the access firmware has to each) and no other memory of the simulator's.
  ImageEngine(std::shared_ptr<LowMemoryArena> arena, std::shared_ptr<HandedObjects> handed,
              ImageEngineOptions options = {});
  ~ImageEngine() override;

  // Reads and checks a module image for a slot that runs `width` code; throws ImageFileError.
  void addImage(std::string name, const std::filesystem::path &file, ImageWidth width);
  const PeModuleFile *image(const std::string &name) const;
  // A copy of the image with its data at load values that no other live instance holds.
  std::unique_ptr<EmulatedInstance> instantiate(const std::string &name);

  // Device memory that belongs to a machine of this platform (an Ethernet controller's register
  // window): accesses there reach the bound machine from now on.
  void addDeviceWindow(uint64_t base, uint64_t size);

  // Runs a function of an emulated image, or natively a service firmware was given; anything else
  // is never called: the call is a fault and answers EFI_ABORTED. A call into an IA32 image
  // returns EAX as it is: a status of that width is widened with widenIa32Status.
  uint64_t call(const void *fn, std::initializer_list<uint64_t> args) override;
  // Firmware memory as the x64 modules may read it; false where they may not.
  bool readFirmware(const void *address, void *out, size_t bytes) override;

  // The PEI services pointer (an `EFI_PEI_SERVICES **` of IA32 code) whose table reaches `pei`;
  // the table is the engine's, rebuilt by every call, and serves `pei` until the next call or
  // unbindPeiServices.
  uint32_t bindPeiServices(PeiServicesStandIn &pei);
  void unbindPeiServices();

  // As new for the next platform of one board (a fault-matrix worker's cases): unloaded copies
  // back in the pool, every processor's registers as when the engine was made; the code it
  // translated stays. Throws std::logic_error while an instance of an earlier platform lives.
  void startOver();
  // Whether the engine shares exactly this firmware memory and these handed objects.
  bool usesMemoryOf(const LowMemoryArena *arena, const HandedObjects *handed) const;

  // The image copy `address` lies in, as "NAME+0xOFFSET"; empty when none.
  std::string describe(uint64_t address) const;
  // Faults of emulated code since the last call of this function.
  std::vector<ImageFault> takeFaults();
  // The traced accesses emulated code made since the last call of this function.
  std::vector<AccessOrigin> takeOrigins();

private:
  EmulatorCore *coreHolding(const std::string &image) const;
  EmulatorCore &ia32Core();

  std::shared_ptr<std::vector<ImageFault>> faults_;
  std::shared_ptr<LowMemoryArena> arena_;
  std::shared_ptr<HandedObjects> handed_;
  ImageEngineOptions options_;
  std::shared_ptr<EmulatorCore> core_;                 // x64
  std::shared_ptr<EmulatorCore> ia32_;                 // made when the first IA32 image is added
  std::vector<std::pair<uint64_t, uint64_t>> windows_; // device windows, for a core made later
  std::unique_ptr<Ia32PeiServices> pei_;
};

// An IA32 EFI_STATUS as the host's: the error bit moves from bit 31 to bit 63. A value that is
// wider already (EFI_ABORTED of a fault) stays as it is.
uint64_t widenIa32Status(uint64_t status);
// The host's EFI_STATUS for IA32 code.
uint32_t narrowStatusForIa32(uint64_t status);

} // namespace sim
