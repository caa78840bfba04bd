#include "sim/services/store/store_file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace sim {
namespace {

std::string reason(int error) {
  return std::system_category().message(error);
}

// The descriptor, or -1 with errno telling why the lock file can be neither opened nor made.
int openLockFile(const std::filesystem::path &file) {
  // A symbolic link planted at the lock file's name is refused, not followed.
  const int flags = O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(file.c_str(), O_RDWR | flags, 0600);
  // A lock file someone else made read-only still carries the lock.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    const int denied = errno;
    fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // No lock file to open read-only: the reason is why none could be made (a read-only
    // folder), not that there is none.
    if (fd < 0 && errno == ENOENT)
      errno = denied;
  }
  return fd;
}

// The process id in a temporary file name of this store ("STORE.tmp-PID-TAG", all digits), or
// 0 for any other name.
pid_t temporaryOwner(const std::string &name, const std::string &stem) {
  if (name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0)
    return 0;
  const std::string rest = name.substr(stem.size());
  const size_t dash = rest.find('-');
  const auto digits = [](const std::string &s) {
    return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (dash == std::string::npos || !digits(rest.substr(0, dash)) ||
      !digits(rest.substr(dash + 1)) || dash > 9)
    return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Removes the temporary files an earlier run on this store left when it was killed before its
// rename. Only while the lock is held (no other run is saving), only regular files of the
// writer's own pattern, and only those whose writer is no longer a live process, so that a save
// that took no lock (a program using the store directly) keeps its file.
void removeStaleTemporaries(const std::filesystem::path &store) {
  const std::filesystem::path folder =
      store.parent_path().empty() ? std::filesystem::path(".") : store.parent_path();
  const std::string stem = store.filename().string() + ".tmp-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const pid_t owner = temporaryOwner(name, stem);
    if (owner <= 0 || owner == ::getpid())
      continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH)
      continue; // alive, or not ours to ask about: kept
    ::unlink(it->path().c_str());
  }
}

} // namespace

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
  const int operation = LOCK_EX | (wait == Wait::Never ? LOCK_NB : 0);
  int rc;
  while ((rc = ::flock(fd_, operation)) != 0 && errno == EINTR) {
  }
  if (rc == 0) {
    removeStaleTemporaries(store);
    return;
  }
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (error == EWOULDBLOCK)
    throw StoreInUseError("variable store file " + store.string() +
                          " is in use: another run holds " + lockFile_.string());
  throw StoreWriteError("cannot lock variable store file " + store.string() + " through " +
                        lockFile_.string() + ": " + reason(error));
}

std::optional<std::string> StoreFileLock::hardLinkNote(const std::filesystem::path &store) {
  struct stat st {};
  if (::lstat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2)
    return std::nullopt;
  return "the store " + store.string() + " has " + std::to_string(st.st_nlink) +
         " names (hard links): runs through another name do not wait for this one, and a save "
         "replaces the file under this name only, so the others keep its old content; give every "
         "run the same name, or a symbolic link to it";
}

StoreFileLock::~StoreFileLock() {
  if (fd_ >= 0)
    ::close(fd_); // closing the last descriptor releases the flock
}

} // namespace sim
