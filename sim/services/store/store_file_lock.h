// One run at a time on a variable store file: a run holds an advisory lock for as long as it
// reads and writes the store, so that two runs on one store never lose each other's update.
#pragma once

#include "sim/services/store/store_file_writer.h"

#include <filesystem>
#include <optional>
#include <string>

namespace sim {

// Another run holds the lock and the caller asked not to wait.
class StoreInUseError : public StoreWriteError {
public:
  using StoreWriteError::StoreWriteError;
};

// An exclusive flock on FILE.lock beside the store FILE (the store itself is replaced by every
// save, so it cannot carry the lock). The lock file is left in place after the run: removing it
// would let a waiting run and a new one lock two different files. Once the lock is taken, the
// temporary files of earlier runs on FILE that were killed mid-save (FILE.tmp-PID-N whose PID is
// no live process) are removed.
//
// The lock goes with the name: two hard links to one store are two stores to it, and the first
// save through one name replaces the file under that name only (see hardLinkNote).
class StoreFileLock {
public:
  enum class Wait { UntilFree, Never };

  // Takes the lock for `store` (give the resolved target, see resolveStoreTarget). With
  // Wait::Never, throws StoreInUseError when another run holds it; throws StoreWriteError when the
  // lock file cannot be created or locked.
  StoreFileLock(const std::filesystem::path &store, Wait wait);
  StoreFileLock(const StoreFileLock &) = delete;
  StoreFileLock &operator=(const StoreFileLock &) = delete;
  ~StoreFileLock(); // releases the lock

  const std::filesystem::path &lockFile() const { return lockFile_; }
  static std::filesystem::path lockFileFor(const std::filesystem::path &store);
  // When the store file has other names (hard links), a note saying that they do not share
  // this run's lock and lose touch with the store at its first save; nullopt otherwise.
  static std::optional<std::string> hardLinkNote(const std::filesystem::path &store);

private:
  std::filesystem::path lockFile_;
  int fd_ = -1;
};

} // namespace sim
