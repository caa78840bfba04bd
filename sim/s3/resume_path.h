// The S3 resume path: what the platform does on waking from the sleep state before anything of
// the boot's drivers could run again. It puts back every lockbox that asks to be restored in
// place, finds the boot-script table through the boot-script state, checks the whole table and
// only then replays its memory writes on the machine.
//
// Only bytes a lockbox vouches for run: the table's address must come from the address lockbox and
// the table's bytes from the table lockbox, each restored in place without a problem. Entries that
// lie wholly inside the table lockbox run; entries beyond it (recorded after the lockbox was
// stored, so held only in memory the operating system can write) never do, and the run says how
// many there were. A table that no restored lockbox vouches for is refused whole.
//
// The interpreter is strict on purpose: a vouched table it does not fully understand is refused
// whole and nothing of it runs, because half a replay leaves the hardware in a state nobody
// recorded. It reads and writes memory only where the caller's check vouches for the whole range,
// so any lockbox contents and any bytes in memory give a defined outcome.
#pragma once

#include "sim/common/guid.h"
#include "sim/host_cpu/cpu_backend.h"
#include "sim/services/smm/lockbox_service.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Where the resume path may read and write on its own (restoring lockboxes, reading the table):
// the firmware memory that survived the sleep. Returns true when [address, address+length) lies
// wholly inside it.
using ResumeMemoryCheck = std::function<bool(uint64_t address, uint64_t length)>;

struct LockboxRestore {
  Guid guid;
  uint64_t address = 0;
  size_t bytes = 0;
  size_t bytesChanged = 0; // how many bytes at the address differed from the lockbox before
  std::string problem;     // empty when restored; else why not (address not firmware memory)
  bool operator==(const LockboxRestore &) const = default;
};

struct ResumeRun {
  std::vector<LockboxRestore> restored; // every lockbox with RESTORE_IN_PLACE, in vault order
  std::optional<uint64_t> stateAddress; // from the address lockbox's address
  std::optional<uint64_t> tableAddress; // the ScriptBase read from the state after the restore
  std::optional<uint32_t> totalLength;  // the header's total length
  size_t entriesRun = 0;
  std::optional<std::string> refused; // why the table was refused; nothing of it ran then
  // Entries past what the table lockbox holds: never run, even when the rest of the table runs.
  size_t entriesRefused = 0; // memory-write entries among them
  size_t bytesRefused = 0;   // table bytes from the first of them to the total length
  std::optional<std::string> entriesRefusedWhy; // set whenever bytesRefused is not 0
  std::vector<uint64_t> addressesRefused;       // where those entries would have written
  bool operator==(const ResumeRun &) const = default;
};

// Restores the lockboxes, then checks and runs the boot-script table. Memory writes of the table
// reach the machine through `machine.mmioWrite` (8-byte units as two 32-bit writes, low half
// first), so they appear in the access trace. Never throws for bad vault or memory contents.
ResumeRun runS3Resume(LockboxVault &vault, const ResumeMemoryCheck &memory, CpuBackend &machine);

} // namespace sim
