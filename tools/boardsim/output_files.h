// boardsim's outputs (the trace file, the --acpi-out folder, an exported record, standard output):
// one rule and one message style for all of them. The file or folder named is created when
// missing, the folder it goes in must exist already, and every write and close is checked, so a
// full disk or a closed pipe ends the run with exit 1 and the system's reason instead of leaving a
// truncated file behind a successful exit.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <string_view>

namespace boardsim {

// "cannot write WHAT PATH: reason".
class OutputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Standard output is a pipe whose reader has gone (`boardsim | head`): the reader wants no more,
// so the run stops without a word, as the Unix tools do.
class StandardOutputClosed : public OutputError {
public:
  using OutputError::OutputError;
};

// Makes a write to a pipe whose reader has gone fail with EPIPE instead of killing the process,
// so that the write's caller decides. Call once at start.
void reportClosedPipes();

// Why a file cannot be written at `file` (its folder missing, the path a folder), checked before
// anything runs; nullopt when nothing stands in the way.
std::optional<std::string> outputFileProblem(const std::filesystem::path &file);
// The same for a folder that is to receive files.
std::optional<std::string> outputFolderProblem(const std::filesystem::path &dir);

// Creates the folder when it is missing (its parent must exist); throws OutputError.
void makeOutputFolder(const std::filesystem::path &dir, const std::string &what);

// A file written in parts and closed once; `what` names it in messages ("the trace file").
class OutputFile {
public:
  OutputFile(const std::filesystem::path &file, std::string what);
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  ~OutputFile();

  void write(std::string_view bytes);
  // Flushes and closes; a failure of either throws.
  void close();

private:
  [[noreturn]] void fail(int error);
  std::FILE *file_ = nullptr;
  std::filesystem::path path_;
  std::string what_;
};

// Text kept for the end of a run: in memory up to `memoryLimit` bytes, past that in an anonymous
// temporary file, so that what a long run keeps costs no memory per boot. A write that fails
// throws OutputError.
class TextSpool {
public:
  explicit TextSpool(size_t memoryLimit = size_t{1} << 20) : limit_(memoryLimit) {}
  TextSpool(const TextSpool &) = delete;
  TextSpool &operator=(const TextSpool &) = delete;
  ~TextSpool();

  void append(std::string_view text);
  // Everything appended, in order.
  void copyTo(std::ostream &out);

private:
  std::string memory_;
  std::FILE *file_ = nullptr;
  size_t limit_;
};

// The whole of a file at once.
void writeWholeFile(const std::filesystem::path &file, std::string_view bytes,
                    const std::string &what);

// Flushes standard output; throws StandardOutputClosed when its reader has gone, OutputError when
// anything written to it was lost otherwise (a full disk). Call it right after writing, while
// errno still tells why.
void checkStandardOutput();
// The same, then closes standard output.
void finishStandardOutput();

} // namespace boardsim
