// Variable store files: any bytes through VariableStore::load. A damaged file must be refused
// whole with a StoreFileError; a file that loads must save and load again to the same store.
//
// Input: one mode byte, then the file. Mode bit 0 set: the last four bytes of the file are
// replaced by the CRC-32 of the rest, so that the fuzzer reaches the record parser behind the
// checksum instead of stopping at it.
#include "sim/services/store/variable_store.h"
#include "tests/fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// A scratch folder of this process, removed at exit.
class ScratchDir {
public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("store_file_fuzz." + std::to_string(getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

void writeFile(const std::filesystem::path &file, const std::vector<uint8_t> &bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  fuzz::require(static_cast<bool>(out), "the scratch file is written");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const ScratchDir scratch;
  if (size == 0)
    return 0;
  const bool fixCrc = data[0] & 1;
  std::vector<uint8_t> file(data + 1, data + size);
  if (fixCrc && file.size() >= 4) {
    const uint32_t crc = sim::crc32(file.data(), file.size() - 4);
    for (int i = 0; i < 4; ++i)
      file[file.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  }
  const auto input = scratch.path() / "input.nvram";
  writeFile(input, file);

  sim::VariableStore store;
  try {
    store = sim::VariableStore::load(input);
  } catch (const sim::StoreFileError &e) {
    fuzz::require(std::string(e.what()).find(input.string()) != std::string::npos,
                  "a StoreFileError names the file");
    return 0;
  }

  for (const auto &[key, variable] : store.all()) {
    fuzz::require(!key.first.empty() && key.first.size() <= 1024,
                  "a loaded name has 1 to 1024 characters");
    fuzz::require(variable.data.size() <= (1u << 24), "a loaded variable holds at most 16 MiB");
  }

  const auto copy = scratch.path() / "copy.nvram";
  store.save(copy);
  fuzz::require(!std::filesystem::exists(copy.string() + ".tmp"), "save leaves no temporary file");
  sim::VariableStore again;
  try {
    again = sim::VariableStore::load(copy);
  } catch (const sim::StoreFileError &e) {
    fuzz::require(false, std::string("a saved store loads again, but: ") + e.what());
  }
  fuzz::require(again == store, "a saved store loads to the same variables");
  // Variables are written in key order: a file that already was in that order saves unchanged.
  std::ifstream in(copy, std::ios::binary);
  const std::vector<uint8_t> saved((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  fuzz::require(saved.size() == file.size(), "a loaded file and its saved copy have one size");
  return 0;
}
