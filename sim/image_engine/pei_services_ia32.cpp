#include "sim/image_engine/pei_services_ia32.h"

#include "firmware/uefi/pei_services.h"
#include "sim/image_engine/emulator_core.h"
#include "sim/services/pei/pei_services.h"

#include <cstddef>
#include <cstring>

namespace sim {
namespace {

// The table as IA32 code lays it out: the 24-byte header, then one 32-bit slot per service in
// the order of EFI_PEI_SERVICES.
struct PeiServices32 {
  uint64_t signature;
  uint32_t revision;
  uint32_t headerSize;
  uint32_t crc32;
  uint32_t reserved;
  uint32_t installPpi;
  uint32_t reInstallPpi;
  uint32_t locatePpi;
  uint32_t slots[25]; // NotifyPpi through FreePages
};
static_assert(offsetof(PeiServices32, installPpi) == 24);
static_assert(offsetof(PeiServices32, locatePpi) == 32);
static_assert(sizeof(PeiServices32) == 136);

// The services pointer first, the table after it, 8-byte aligned.
constexpr uint64_t kPointerOffset = 0;
constexpr uint64_t kTableOffset = 8;

// The emulated module's memory, through the emulator.
class Ia32Memory final : public PeiCallerMemory {
public:
  explicit Ia32Memory(EmulatorCore &core) : core_(core) {}
  unsigned pointerBytes() const override { return 4; }
  bool read(uint64_t address, void *out, size_t bytes) const override {
    return core_.readGuest(address, out, bytes);
  }
  bool write(uint64_t address, const void *in, size_t bytes) const override {
    return core_.writeGuest(address, in, bytes);
  }

private:
  EmulatorCore &core_;
};

} // namespace

uint64_t widenIa32Status(uint64_t status) {
  if (status > 0xFFFFFFFFu || (status & 0x80000000u) == 0)
    return status;
  return (uint64_t{1} << 63) | (status & 0x7FFFFFFFu);
}

uint32_t narrowStatusForIa32(uint64_t status) {
  const uint32_t low = static_cast<uint32_t>(status & 0x7FFFFFFFu);
  return (status >> 63) ? 0x80000000u | low : low;
}

Ia32PeiServices::Ia32PeiServices(EmulatorCore &core) : core_(core) {
  // Both take the services pointer first; a call made while no PEI phase runs finds no database.
  installPpiTrap_ = core_.addIa32Service("InstallPpi", 2, [this](const Ia32CallArgs &a) {
    if (!pei_)
      return narrowStatusForIa32(EFI_NOT_READY);
    return narrowStatusForIa32(pei_->installPpi(a[1], Ia32Memory(core_)));
  });
  locatePpiTrap_ = core_.addIa32Service("LocatePpi", 5, [this](const Ia32CallArgs &a) {
    if (!pei_)
      return narrowStatusForIa32(EFI_NOT_READY);
    return narrowStatusForIa32(pei_->locatePpi(a[1], a[2], a[3], a[4], Ia32Memory(core_)));
  });
}

uint32_t Ia32PeiServices::bind(PeiServicesStandIn &pei) {
  pei_ = &pei;
  const uint64_t page = core_.tablePage();
  PeiServices32 table{};
  table.signature = PEI_SERVICES_SIGNATURE;
  table.revision = (1u << 16) | 70; // PI 1.7, as the host build's table
  table.headerSize = sizeof(PeiServices32);
  table.installPpi = installPpiTrap_;
  table.locatePpi = locatePpiTrap_;
  const uint32_t tableAt = static_cast<uint32_t>(page + kTableOffset);
  std::memcpy(reinterpret_cast<void *>(page + kTableOffset), &table, sizeof table);
  std::memcpy(reinterpret_cast<void *>(page + kPointerOffset), &tableAt, sizeof tableAt);
  return static_cast<uint32_t>(page + kPointerOffset);
}

} // namespace sim
