/*
 * Routes the engine's public calls to one of two EmulatorCore objects: the x64 core made with the
 * engine, or an IA32 core made on first need. An image lives in the core it was added to, so name
 * lookups, instantiation and calls ask the x64 core first and then the IA32 one. An
 * EmulatedInstance holds a shared pointer to its core and its copy index, and gives the copy back
 * when destroyed unless it was unloaded. Device windows are kept in a list so that an IA32 core
 * made later gets every window added before it, and both cores append to one fault list.
 */
#include "sim/image_engine/image_engine.h"

#include "sim/image_engine/emulator_core.h"
#include "sim/image_engine/pei_services_ia32.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

EmulatedInstance::EmulatedInstance(std::shared_ptr<EmulatorCore> core, std::string name,
                                   size_t copy, uint64_t base, uint64_t size, uint32_t entryRva)
    : core_(std::move(core)), name_(std::move(name)), copy_(copy), base_(base), size_(size),
      entryRva_(entryRva) {}

EmulatedInstance::~EmulatedInstance() {
  // An unloaded copy already left the pool through EmulatorCore::unload, so it is not given back a
  // second time.
  if (!unloaded_)
    core_->giveBack(name_, copy_);
}

const void *EmulatedInstance::entry() const {
  // Once unloaded, the copy is a fault for emulated code to touch, so no entry address is handed
  // out for it.
  return unloaded_ ? nullptr : reinterpret_cast<const void *>(base_ + entryRva_);
}

std::vector<AddressRange> EmulatedInstance::ranges() const {
  return {AddressRange{base_, base_ + size_}};
}

std::string EmulatedInstance::describe(uint64_t address) const {
  // Only addresses inside this copy are described; the core is asked only after this range check.
  if (address < base_ || address >= base_ + size_)
    return {};
  return core_->describe(address);
}

void EmulatedInstance::unload() {
  if (unloaded_)
    return;
  core_->unload(name_, copy_);
  unloaded_ = true;
}

ImageEngine::ImageEngine(std::shared_ptr<LowMemoryArena> arena,
                         std::shared_ptr<HandedObjects> handed, ImageEngineOptions options)
    : faults_(std::make_shared<std::vector<ImageFault>>()), arena_(std::move(arena)),
      handed_(std::move(handed)), options_(options),
      core_(std::make_shared<EmulatorCore>(CpuWidth::X64, arena_, handed_, options_, faults_)) {}

ImageEngine::~ImageEngine() = default;

EmulatorCore &ImageEngine::ia32Core() {
  // Made on first use with every device window added so far, and with the PEI service tables bound
  // to it; later calls return the same core.
  if (!ia32_) {
    ia32_ = std::make_shared<EmulatorCore>(CpuWidth::Ia32, arena_, handed_, options_, faults_);
    for (const auto &[base, size] : windows_)
      ia32_->addDeviceWindow(base, size);
    pei_ = std::make_unique<Ia32PeiServices>(*ia32_);
  }
  return *ia32_;
}

EmulatorCore *ImageEngine::coreHolding(const std::string &image) const {
  if (core_->image(image))
    return core_.get();
  if (ia32_ && ia32_->image(image))
    return ia32_.get();
  return nullptr;
}

void ImageEngine::addImage(std::string name, const std::filesystem::path &file, ImageWidth width) {
  // load throws ImageFileError when the file's machine does not match `width`, so `f.x64` picks
  // the core that runs that width.
  PeModuleFile f = PeModuleFile::load(std::move(name), file, width);
  if (f.x64)
    core_->addImage(std::move(f));
  else
    ia32Core().addImage(std::move(f));
}

const PeModuleFile *ImageEngine::image(const std::string &name) const {
  const EmulatorCore *core = coreHolding(name);
  return core ? &core->image(name)->file : nullptr;
}

std::unique_ptr<EmulatedInstance> ImageEngine::instantiate(const std::string &name) {
  EmulatorCore *core = coreHolding(name);
  if (!core)
    throw std::out_of_range("image engine: no image " + name);
  // The instance keeps its core alive, so the shared pointer matching the raw pointer from
  // coreHolding is handed to it.
  std::shared_ptr<EmulatorCore> owner = core == core_.get() ? core_ : ia32_;
  const size_t copy = core->borrow(name);
  const EmulatorCore::Copy &c = core->copy(name, copy);
  return std::unique_ptr<EmulatedInstance>(new EmulatedInstance(
      std::move(owner), name, copy, c.base, c.size, core->image(name)->file.entryRva));
}

void ImageEngine::addDeviceWindow(uint64_t base, uint64_t size) {
  windows_.push_back({base, size});
  core_->addDeviceWindow(base, size);
  if (ia32_)
    ia32_->addDeviceWindow(base, size);
}

uint64_t ImageEngine::call(const void *fn, std::initializer_list<uint64_t> args) {
  const uint64_t target = reinterpret_cast<uint64_t>(fn);
  // A target inside a live copy of either core is emulated; only then is it checked against the
  // host functions firmware was given.
  if (core_->inLiveCopy(target))
    return core_->call(target, args);
  if (ia32_ && ia32_->inLiveCopy(target))
    return ia32_->call(target, args);
  // A notification or interface an image registered that lies outside every image: only a
  // service firmware was given may run natively, never host code the image pointed at.
  if (core_->hostFunction(target))
    return FirmwareCallGate::native().call(fn, args);
  // Any other target is recorded as a fault and answered like a fault of emulated code.
  core_->refuseCall(target);
  return 0x8000000000000015ull; // EFI_ABORTED
}

bool ImageEngine::readFirmware(const void *address, void *out, size_t bytes) {
  // Only the x64 core's view is read, since this serves the x64 modules.
  return core_->readGuest(reinterpret_cast<uint64_t>(address), out, bytes);
}

uint32_t ImageEngine::bindPeiServices(PeiServicesStandIn &pei) {
  // Called for its side effect: it makes the IA32 core and `pei_` when no IA32 image has made them
  // yet.
  ia32Core();
  return pei_->bind(pei);
}

void ImageEngine::unbindPeiServices() {
  if (pei_)
    pei_->unbind();
}

void ImageEngine::startOver() {
  core_->startOver();
  if (ia32_)
    ia32_->startOver();
  // The PEI binding and the shared fault list are reset only after both cores have started over.
  unbindPeiServices();
  faults_->clear();
}

bool ImageEngine::usesMemoryOf(const LowMemoryArena *arena, const HandedObjects *handed) const {
  return core_->usesMemoryOf(arena, handed);
}

std::string ImageEngine::describe(uint64_t address) const {
  std::string where = core_->describe(address);
  if (where.empty() && ia32_)
    where = ia32_->describe(address);
  return where;
}

std::vector<AccessOrigin> ImageEngine::takeOrigins() {
  std::vector<AccessOrigin> out = core_->takeOrigins();
  if (ia32_) {
    std::vector<AccessOrigin> more = ia32_->takeOrigins();
    out.insert(out.end(), more.begin(), more.end());
    // Sorting by trace entry interleaves the two cores' origins into boot order; stable_sort keeps
    // entries with equal indexes in x64-then-IA32 order.
    std::stable_sort(out.begin(), out.end(), [](const AccessOrigin &a, const AccessOrigin &b) {
      return a.traceEntry < b.traceEntry;
    });
  }
  return out;
}

std::vector<ImageFault> ImageEngine::takeFaults() {
  // The shared list is left empty for both cores, so each fault is returned once.
  return std::exchange(*faults_, {});
}

} // namespace sim
