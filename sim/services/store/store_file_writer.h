// Writing the variable store file so that nothing is lost: a crash, a power loss or a kill at any
// moment leaves either the old or the new complete file, and a name planted beside the store
// (a symbolic link at a temporary name) is never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>

namespace sim {

// A store file (or its lock file) could not be written: the message names the file and gives the
// system's reason.
class StoreWriteError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The file a store path stands for: a chain of symbolic links is followed to the file it names
// (which need not exist yet); any other path comes back unchanged. Throws StoreWriteError for a
// chain that loops or cannot be read.
std::filesystem::path resolveStoreTarget(const std::filesystem::path &file);

// Replaces the content of `file` (through a symbolic link, which stays a link) with `bytes`: a
// new file created exclusively under a unique name in the target's folder, written, flushed to
// disk and renamed over the target, then the folder flushed. The new file keeps the old file's
// permissions (0600 when there was none). On failure the old file is untouched, the temporary
// file is removed and StoreWriteError is thrown.
void replaceFileContents(const std::filesystem::path &file, std::span<const uint8_t> bytes);

} // namespace sim
