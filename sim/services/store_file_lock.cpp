/*
 * Keeps two runs from using one variable store file at once, through an exclusive flock on a
 * sibling lock file. The constructor opens the lock file, creating it if needed, then takes the
 * lock, either blocking or failing at once as `wait` asks. The lock lasts as long as the object,
 * and the destructor's close releases it. A lock already held elsewhere throws StoreInUseError;
 * any other failure throws StoreWriteError.
 */
#include "sim/services/store_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace sim {
namespace {

std::string reason(int error) {
  return std::system_category().message(error);
}

int openLockFile(const std::filesystem::path &file) {
  // A symbolic link planted at the lock file's name is refused, not followed.
  const int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // The 0600 mode only applies when this call creates the file.
  int fd = ::open(file.c_str(), O_RDWR | flags, 0600);
  // A lock file someone else made read-only still carries the lock.
  if (fd < 0 && (errno == EACCES || errno == EROFS))
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

} // namespace

// The suffix is appended to the whole path, so "vars.bin" locks through "vars.bin.lock" in the
// same directory.
std::filesystem::path StoreFileLock::lockFileFor(const std::filesystem::path &store) {
  return std::filesystem::path(store.string() + ".lock");
}

StoreFileLock::StoreFileLock(const std::filesystem::path &store, Wait wait)
    : lockFile_(lockFileFor(store)) {
  fd_ = openLockFile(lockFile_);
  if (fd_ < 0)
    throw StoreWriteError("cannot lock variable store file " + store.string() +
                          ": cannot open its lock file " + lockFile_.string() + ": " +
                          reason(errno));
  // With Wait::Never, LOCK_NB makes a held lock fail with EWOULDBLOCK instead of blocking.
  const int operation = LOCK_EX | (wait == Wait::Never ? LOCK_NB : 0);
  int rc;
  // A signal that interrupts a blocking wait is retried rather than treated as a failure.
  while ((rc = ::flock(fd_, operation)) != 0 && errno == EINTR) {
  }
  if (rc == 0)
    return;
  // errno is saved first because close may overwrite it.
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EWOULDBLOCK)
    throw StoreInUseError("variable store file " + store.string() +
                          " is in use: another run holds " + lockFile_.string());
  throw StoreWriteError("cannot lock variable store file " + store.string() + " through " +
                        lockFile_.string() + ": " + reason(error));
}

StoreFileLock::~StoreFileLock() {
  if (fd_ >= 0)
    ::close(fd_); // closing the last descriptor releases the flock
}

} // namespace sim
