/*
 * Checks boardsim's output paths and writes its files and standard output, turning failures into
 * OutputError with a "cannot write WHAT PATH: reason" message. The path checks run before anything
 * is opened. OutputFile then opens with fopen, writes with fwrite, and close flushes and closes,
 * taking the reason from errno. Standard output is checked after writing, and a pipe whose reader
 * has gone is told apart as StandardOutputClosed. TextSpool keeps text in memory until it passes
 * its limit, then moves it to a temporary file, and replays file then memory in copyTo.
 */
#include "tools/boardsim/output_files.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <system_error>

namespace boardsim {

namespace fs = std::filesystem;

namespace {

std::string message(const std::string &what, const fs::path &path, const std::string &reason) {
  return "cannot write " + what + " " + path.string() + ": " + reason;
}

// An errno of 0 means the failing call left no reason, so the message falls back to a general
// phrase.
std::string reasonOf(int error) {
  return error != 0 ? std::strerror(error) : "write error";
}

// The folder an output goes in: "." for a bare file name.
fs::path folderOf(const fs::path &path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// With an error_code, is_directory returns false on any error, so a parent that cannot be examined
// is reported as missing too.
std::optional<std::string> folderMissing(const fs::path &path) {
  std::error_code ec;
  const fs::path folder = folderOf(path);
  if (!fs::is_directory(folder, ec))
    return "the folder " + folder.string() + " does not exist";
  return std::nullopt;
}

} // namespace

// Only an existing folder at the name is refused; a regular file already there is accepted and
// will be overwritten.
std::optional<std::string> outputFileProblem(const fs::path &file) {
  std::error_code ec;
  if (fs::is_directory(file, ec))
    return "it is a folder";
  return folderMissing(file);
}

std::optional<std::string> outputFolderProblem(const fs::path &dir) {
  std::error_code ec;
  // When the path does not exist, exists(status) is false and the check falls through to the
  // parent folder.
  const auto status = fs::status(dir, ec);
  if (fs::exists(status))
    return fs::is_directory(status) ? std::nullopt : std::optional<std::string>("not a folder");
  return folderMissing(dir);
}

void makeOutputFolder(const fs::path &dir, const std::string &what) {
  if (auto problem = outputFolderProblem(dir))
    throw OutputError(message(what, dir, *problem));
  std::error_code ec;
  // create_directory sets no error when the folder already exists, so an existing folder is
  // accepted.
  fs::create_directory(dir, ec);
  if (ec)
    throw OutputError(message(what, dir, ec.message()));
}

OutputFile::OutputFile(const fs::path &file, std::string what)
    : path_(file), what_(std::move(what)) {
  if (auto problem = outputFileProblem(file))
    throw OutputError(message(what_, path_, *problem));
  // Cleared so that a failing fopen that sets no errno reports "write error" rather than an older
  // call's reason.
  errno = 0;
  file_ = std::fopen(file.c_str(), "wb");
  if (!file_)
    fail(errno);
}

OutputFile::~OutputFile() {
  if (file_)
    std::fclose(file_);
}

void OutputFile::write(std::string_view bytes) {
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    fail(errno);
}

void OutputFile::close() {
  errno = 0;
  // The flush error is saved before fclose changes errno. file_ is cleared before fclose so the
  // destructor cannot close the stream a second time, even when fail throws. A close failure is
  // reported ahead of a flush failure.
  const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
  const int flushError = errno;
  std::FILE *f = file_;
  file_ = nullptr;
  errno = 0;
  if (std::fclose(f) != 0)
    fail(errno);
  if (!flushed)
    fail(flushError);
}

void OutputFile::fail(int error) {
  throw OutputError(message(what_, path_, reasonOf(error)));
}

void writeWholeFile(const fs::path &file, std::string_view bytes, const std::string &what) {
  OutputFile out(file, what);
  out.write(bytes);
  out.close();
}

namespace {

// Whether standard output is a pipe with no reader left. Asked besides errno, which a write
// buffered by the C++ stream may have left behind other calls.
bool readerGone(int error) {
  if (error == EPIPE)
    return true;
  // With no events asked and a zero timeout, poll does not wait and still reports POLLERR on a
  // pipe whose reader has closed.
  pollfd fd{STDOUT_FILENO, 0, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

[[noreturn]] void standardOutputFailed(int error) {
  if (readerGone(error))
    throw StandardOutputClosed("standard output closed by its reader");
  throw OutputError("cannot write to standard output: " + reasonOf(error));
}

} // namespace

void reportClosedPipes() {
  // With SIGPIPE ignored, a write to a closed pipe returns EPIPE, which readerGone recognises.
  std::signal(SIGPIPE, SIG_IGN);
}

void checkStandardOutput() {
  // Called right after writing, so errno still holds the failed write's reason.
  if (std::cout.good() && std::fflush(stdout) == 0 && !std::ferror(stdout))
    return;
  standardOutputFailed(errno);
}

void finishStandardOutput() {
  checkStandardOutput();
  errno = 0;
  if (std::fclose(stdout) != 0)
    standardOutputFailed(errno);
}

TextSpool::~TextSpool() {
  if (file_)
    std::fclose(file_);
}

void TextSpool::append(std::string_view text) {
  memory_ += text;
  // Text spills only when it exceeds the limit: with a limit of 1 MiB, exactly 1 MiB stays in
  // memory. Past that, all held text goes to the file and memory is emptied.
  if (memory_.size() <= limit_)
    return;
  if (!file_ && !(file_ = std::tmpfile()))
    throw OutputError(
        fmt::format("cannot keep the run's summary in a temporary file: {}", std::strerror(errno)));
  if (std::fwrite(memory_.data(), 1, memory_.size(), file_) != memory_.size())
    throw OutputError(
        fmt::format("cannot keep the run's summary in a temporary file: {}", std::strerror(errno)));
  memory_.clear();
}

void TextSpool::copyTo(std::ostream &out) {
  if (file_) {
    // The file holds everything spilled earlier. memory_ holds only text appended after the last
    // spill, so it is written after the file.
    std::rewind(file_);
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.write(buffer, static_cast<std::streamsize>(n));
    if (std::ferror(file_))
      throw OutputError(fmt::format(
          "cannot read the run's summary back from its temporary file: {}", std::strerror(errno)));
  }
  out << memory_;
}

} // namespace boardsim
