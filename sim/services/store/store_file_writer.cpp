#include "sim/services/store/store_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace sim {
namespace {

constexpr int kMaxLinkHops = 40;     // as the kernel allows in one path
constexpr int kMaxNameAttempts = 64; // unique names tried before giving up

std::string reason(int error) {
  return std::system_category().message(error);
}

[[noreturn]] void fail(const std::filesystem::path &target, const std::string &step, int error) {
  throw StoreWriteError("cannot save variable store file " + target.string() + ": " + step + ": " +
                        reason(error));
}

// The folder a file lives in, "." for a bare name.
std::filesystem::path folderOf(const std::filesystem::path &file) {
  const auto parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// A file descriptor closed when it goes out of scope.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// The new content under a unique name beside the target; removed again unless it was renamed
// into place.
class TemporaryFile {
public:
  TemporaryFile(const std::filesystem::path &target, mode_t mode) : fd_(-1) {
    std::random_device entropy;
    const std::string stem = target.filename().string() + ".tmp-" + std::to_string(::getpid());
    const auto folder = folderOf(target);
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      const uint64_t tag = (uint64_t{entropy()} << 32) | entropy();
      path_ = folder / (stem + "-" + std::to_string(tag));
      // O_EXCL never opens an existing name, a symbolic link included; O_NOFOLLOW says so twice.
      const int fd =
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = fd;
        return;
      }
      if (errno != EEXIST)
        fail(target, "cannot create a temporary file in " + folder.string(), errno);
    }
    fail(target, "cannot create a temporary file in " + folder.string(), EEXIST);
  }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0)
      ::close(fd_);
    if (!committed_)
      ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path &path() const { return path_; }
  // Closes now (a close can report a failed write-back); returns 0 or the errno.
  int close() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }
  void committed() { committed_ = true; }

private:
  std::filesystem::path path_;
  int fd_;
  bool committed_ = false;
};

void writeAll(const std::filesystem::path &target, int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      fail(target, "cannot write the new content", n < 0 ? errno : ENOSPC);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
}

// Makes the rename itself durable. Some file systems cannot flush a folder; they say so with
// EINVAL, and there is nothing more to do on them.
void syncFolder(const std::filesystem::path &target) {
  const auto folder = folderOf(target);
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    fail(target, "cannot open its folder to flush it", errno);
  if (::fsync(dir.get()) != 0 && errno != EINVAL)
    fail(target, "the new file is in place but its folder cannot be flushed", errno);
}

} // namespace

std::filesystem::path resolveStoreTarget(const std::filesystem::path &file) {
  std::filesystem::path current = file;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return current; // a missing file is created where the chain ends
    std::error_code ec;
    const auto next = std::filesystem::read_symlink(current, ec);
    if (ec)
      throw StoreWriteError("cannot follow the variable store link " + current.string() + ": " +
                            ec.message());
    current = next.is_absolute() ? next : folderOf(current) / next;
  }
  throw StoreWriteError("cannot follow the variable store link " + file.string() + ": " +
                        reason(ELOOP));
}

void replaceFileContents(const std::filesystem::path &file, std::span<const uint8_t> bytes) {
  const std::filesystem::path target = resolveStoreTarget(file);
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    mode = old.st_mode & 07777;
  TemporaryFile tmp(target, mode);
  // The creation mode passes through the umask; the old file's permissions are kept exactly.
  if (::fchmod(tmp.fd(), mode) != 0)
    fail(target, "cannot set the permissions of " + tmp.path().string(), errno);
  writeAll(target, tmp.fd(), bytes);
  if (::fsync(tmp.fd()) != 0)
    fail(target, "cannot flush " + tmp.path().string() + " to disk", errno);
  if (const int error = tmp.close())
    fail(target, "cannot close " + tmp.path().string(), error);
  // The commit point: before it the old file is whole, after it the new one.
  if (::rename(tmp.path().c_str(), target.c_str()) != 0)
    fail(target, "cannot rename " + tmp.path().string() + " over it", errno);
  tmp.committed();
  syncFolder(target);
}

} // namespace sim
