/*
 * Builds the machine for one boot of a board and maps the S3 option enums to and from their
 * board-file names. machineForBoot copies the fitted machine, swaps in a boot's Super I/O chips
 * when that boot lists some, and rebuilds the CMOS contents from CmosInit on every call. Each enum
 * has one name table that serves both directions, so a name printed by s3TamperName is one that
 * s3TamperFromName reads back.
 */
#include "sim/board/board.h"

namespace sim {

CmosBanks CmosInit::contents() const {
  // Without a battery loss the base is a value-initialised CmosBanks; with one, it is the
  // generator's bytes for the seed.
  CmosBanks banks = batteryLost ? cmosAfterBatteryLoss(seed) : CmosBanks{};
  // Listed cells are written over the base bytes, so a listed cell wins even after a battery loss.
  for (const auto &[cell, value] : standard)
    banks.standard.at(cell) = value;
  for (const auto &[cell, value] : extended)
    banks.extended.at(cell) = value;
  return banks;
}

MachineConfig Board::machineForBoot(unsigned bootNumber) const {
  MachineConfig m = machine;
  // Boot 0, a boot past the end of `boots`, or a change without chips keeps the fitted chips. For
  // example, with one entry in `boots`, boot 2 keeps them.
  if (bootNumber >= 1 && bootNumber <= boots.size() && boots[bootNumber - 1].superio)
    m.superio = *boots[bootNumber - 1].superio;
  m.cmos = cmos.contents();
  return m;
}

namespace {
constexpr std::pair<S3Tamper, const char *> kTamperNames[] = {
    {S3Tamper::EntryValue, "entry-value"},
    {S3Tamper::TotalLength, "total-length"},
    {S3Tamper::ZeroScriptBase, "zero-script-base"},
    {S3Tamper::RedirectScriptBase, "redirect-script-base"},
    {S3Tamper::ForgedTable, "forged-table"},
    {S3Tamper::LastEntryValue, "last-entry-value"},
    {S3Tamper::LastEntryAddress, "last-entry-address"}};
constexpr std::pair<S3LockboxFault, const char *> kLockboxFaultNames[] = {
    {S3LockboxFault::None, "none"},
    {S3LockboxFault::NoRestoreInPlace, "no-restore-in-place"},
    {S3LockboxFault::LoseTable, "lose-table"},
    {S3LockboxFault::LoseAddress, "lose-address"}};

template <typename E, size_t N>
const char *nameOf(const std::pair<E, const char *> (&names)[N], E value) {
  for (const auto &[v, name] : names)
    if (v == value)
      return name;
  // Reached only for a value that has no row in the table.
  return "?";
}

template <typename E, size_t N>
std::optional<E> valueOf(const std::pair<E, const char *> (&names)[N], const std::string &name) {
  for (const auto &[v, n] : names)
    if (name == n)
      return v;
  return std::nullopt;
}
} // namespace

const char *s3TamperName(S3Tamper t) {
  return nameOf(kTamperNames, t);
}
const char *s3LockboxFaultName(S3LockboxFault f) {
  return nameOf(kLockboxFaultNames, f);
}
std::optional<S3Tamper> s3TamperFromName(const std::string &name) {
  return valueOf(kTamperNames, name);
}
std::string s3TamperNameList() {
  std::string out;
  for (const auto &[t, name] : kTamperNames)
    out += (out.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  return out;
}
std::optional<S3LockboxFault> s3LockboxFaultFromName(const std::string &name) {
  return valueOf(kLockboxFaultNames, name);
}

} // namespace sim
