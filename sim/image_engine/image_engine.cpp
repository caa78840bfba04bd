#include "sim/image_engine/image_engine.h"

#include "sim/image_engine/emulator_core.h"

namespace sim {

EmulatedInstance::EmulatedInstance(std::shared_ptr<EmulatorCore> core, std::string name,
                                   size_t copy, uint64_t base, uint64_t size, uint32_t entryRva)
    : core_(std::move(core)), name_(std::move(name)), copy_(copy), base_(base), size_(size),
      entryRva_(entryRva) {}

EmulatedInstance::~EmulatedInstance() {
  if (!unloaded_)
    core_->giveBack(name_, copy_);
}

const void *EmulatedInstance::entry() const {
  return unloaded_ ? nullptr : reinterpret_cast<const void *>(base_ + entryRva_);
}

std::vector<AddressRange> EmulatedInstance::ranges() const {
  return {AddressRange{base_, base_ + size_}};
}

std::string EmulatedInstance::describe(uint64_t address) const {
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

ImageEngine::ImageEngine(std::shared_ptr<LowMemoryArena> arena, ImageEngineOptions options)
    : core_(std::make_shared<EmulatorCore>(std::move(arena), options)) {}

ImageEngine::~ImageEngine() = default;

void ImageEngine::addImage(std::string name, const std::filesystem::path &file) {
  core_->addImage(PeModuleFile::load(std::move(name), file));
}

const PeModuleFile *ImageEngine::image(const std::string &name) const {
  const EmulatorCore::Image *img = core_->image(name);
  return img ? &img->file : nullptr;
}

std::unique_ptr<EmulatedInstance> ImageEngine::instantiate(const std::string &name) {
  const size_t copy = core_->borrow(name);
  const EmulatorCore::Copy &c = core_->copy(name, copy);
  return std::unique_ptr<EmulatedInstance>(
      new EmulatedInstance(core_, name, copy, c.base, c.size, core_->image(name)->file.entryRva));
}

void ImageEngine::addDeviceWindow(uint64_t base, uint64_t size) {
  core_->addDeviceWindow(base, size);
}

uint64_t ImageEngine::call(const void *fn, std::initializer_list<uint64_t> args) {
  const uint64_t target = reinterpret_cast<uint64_t>(fn);
  if (!core_->inLiveCopy(target))
    return FirmwareCallGate::native().call(fn, args);
  return core_->call(target, args);
}

std::string ImageEngine::describe(uint64_t address) const {
  return core_->describe(address);
}

std::vector<AccessOrigin> ImageEngine::takeOrigins() {
  return core_->takeOrigins();
}

std::vector<ImageFault> ImageEngine::takeFaults() {
  return core_->takeFaults();
}

} // namespace sim
