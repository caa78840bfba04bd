// One boardsim command run twice, each time in a fresh folder of its own where it finds the same
// input files under the same names, and everything the two runs left compared byte for byte: exit
// status, standard output, standard error and every file written into the folder. Two processes,
// so that nothing of the host (addresses, time, the order of worker processes) can hide behind
// one process's layout.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace testsupport {

struct RunOutputs {
  int exitCode = -1;
  // "(stdout)", "(stderr)" and every file in the run's folder afterwards (the inputs too, which a
  // run may change), by its path there.
  std::map<std::string, std::string> outputs;
};

inline std::string readWhole(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `boardsim args` in `folder` (made anew), after writing `inputs` (name -> text) there.
inline RunOutputs runInFreshFolder(const std::filesystem::path &folder,
                                   const std::map<std::string, std::string> &inputs,
                                   const std::string &args) {
  namespace fs = std::filesystem;
  fs::remove_all(folder);
  fs::create_directories(folder / "run");
  for (const auto &[name, text] : inputs)
    std::ofstream(folder / "run" / name, std::ios::binary) << text;
  // Standard output and error beside the run's own folder, so that they are not among its files.
  const std::string command = "cd '" + (folder / "run").string() + "' && exec " + BOARDSIM_PATH +
                              " " + args + " > ../stdout 2> ../stderr";
  const int status = std::system(command.c_str());
  RunOutputs r;
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.outputs["(stdout)"] = readWhole(folder / "stdout");
  r.outputs["(stderr)"] = readWhole(folder / "stderr");
  for (const auto &entry : fs::recursive_directory_iterator(folder / "run"))
    if (entry.is_regular_file())
      r.outputs[fs::relative(entry.path(), folder / "run").string()] = readWhole(entry.path());
  return r;
}

// The first difference between two runs, as the lines that differ; empty when they agree.
inline std::string firstDifference(const RunOutputs &a, const RunOutputs &b) {
  if (a.exitCode != b.exitCode)
    return "exit status " + std::to_string(a.exitCode) + " and " + std::to_string(b.exitCode);
  for (const auto &[name, text] : a.outputs) {
    const auto other = b.outputs.find(name);
    if (other == b.outputs.end())
      return name + ": written by the first run only";
    if (other->second == text)
      continue;
    std::istringstream first(text), second(other->second);
    std::string x, y;
    for (size_t line = 1;; ++line) {
      const bool moreX = static_cast<bool>(std::getline(first, x));
      const bool moreY = static_cast<bool>(std::getline(second, y));
      if (moreX != moreY || x != y)
        return name + " line " + std::to_string(line) +
               ":\n  first run:  " + (moreX ? x : "(end)") +
               "\n  second run: " + (moreY ? y : "(end)");
      if (!moreX)
        return name + ": the same lines, other bytes (line ends)";
    }
  }
  for (const auto &[name, text] : b.outputs)
    if (!a.outputs.contains(name))
      return name + ": written by the second run only";
  return {};
}

} // namespace testsupport
