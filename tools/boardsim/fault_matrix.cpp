#include "tools/boardsim/fault_matrix.h"

#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/boot_invariants.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

namespace boardsim {
namespace {

constexpr std::string_view kCountPrefix = "count ";

std::vector<std::string> bootAndCheck(const sim::Board &board, const FaultCase *fault,
                                      const FaultMatrixOptions &options,
                                      std::map<std::string, uint32_t> *calls) {
  const uint64_t status = options.status;
  sim::Board b = board;
  b.faults.clear();
  if (fault)
    b.faults.push_back({fault->service, fault->call, status});
  // The account reads the presence decision from the trace.
  sim::Platform platform(b, sim::PlatformOptions{.trace = true,
                                                 .engine = options.engine,
                                                 .imageDirectory = options.imageDirectory});
  const sim::BootReport report = platform.boot();
  if (calls && report.faults)
    for (const auto &[service, n] : report.faults->callCounts())
      (*calls)[service] = n;
  const nlohmann::json account = bootAccount(report);
  std::vector<std::string> out = sioInvariantViolations(b, report, account);
  const bool recordingMayFail =
      fault && !report.faultsFired.empty() && recorderService(fault->service);
  for (auto &v : policyInvariantViolations(b, report, account, recordingMayFail))
    out.push_back(std::move(v));
  return out;
}

struct ChildOutcome {
  std::vector<std::string> lines;
  std::optional<std::string> failure; // crashed, hung, or could not run
};

// Runs `work` in a child process with a watchdog; its lines come back through a pipe.
ChildOutcome inChild(const std::function<std::vector<std::string>()> &work, unsigned timeout) {
  int fds[2];
  if (pipe(fds) != 0)
    return {{}, fmt::format("cannot make a pipe (errno {})", errno)};
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return {{}, fmt::format("cannot start a process (errno {})", errno)};
  }
  if (pid == 0) {
    close(fds[0]);
    alarm(timeout);
    std::string text;
    try {
      for (const auto &line : work())
        text += line + '\n';
    } catch (const std::exception &e) {
      text += std::string("the boot could not run: ") + e.what() + '\n';
    }
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0)
        _exit(3);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildOutcome outcome;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    outcome.lines.push_back(line);
  if (WIFSIGNALED(status))
    outcome.failure = WTERMSIG(status) == SIGALRM
                          ? fmt::format("hung: no end after {} s", timeout)
                          : fmt::format("crashed with signal {}", WTERMSIG(status));
  else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    outcome.failure = fmt::format("the boot process ended with status {}", WEXITSTATUS(status));
  return outcome;
}

std::string caseName(const FaultCase &c) {
  return c.call == 0 ? c.service + "#every" : fmt::format("{}#{}", c.service, c.call);
}

// Call numbers 1..last for a service called `last` times, thinned to about `limit` of them.
std::vector<uint32_t> callNumbers(uint32_t last, uint32_t limit) {
  std::vector<uint32_t> out;
  if (last <= limit) {
    for (uint32_t n = 1; n <= last; ++n)
      out.push_back(n);
    return out;
  }
  // The first and last calls are where set-up and clean-up paths differ most; between them an
  // even spread.
  const uint32_t edge = std::max<uint32_t>(limit / 4, 1);
  for (uint32_t n = 1; n <= edge; ++n)
    out.push_back(n);
  const uint32_t middle = limit > 2 * edge ? limit - 2 * edge : 1;
  for (uint32_t k = 1; k <= middle; ++k)
    out.push_back(edge + static_cast<uint32_t>(uint64_t{last - 2 * edge} * k / (middle + 1)));
  for (uint32_t n = last - edge + 1; n <= last; ++n)
    out.push_back(n);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

} // namespace

std::vector<FaultCase> faultMatrixCases(const std::map<std::string, uint32_t> &calls,
                                        uint32_t maxCallsPerService, bool *sampled) {
  std::vector<FaultCase> cases;
  if (sampled)
    *sampled = false;
  for (const auto &[service, last] : calls) {
    if (sampled && last > maxCallsPerService)
      *sampled = true;
    for (uint32_t n : callNumbers(last, std::max<uint32_t>(maxCallsPerService, 1)))
      cases.push_back({service, n});
    cases.push_back({service, last + 1}); // one past the last: nothing may change
    cases.push_back({service, 0});
  }
  return cases;
}

FaultMatrixResult runFaultMatrix(const sim::Board &board, const FaultMatrixOptions &options,
                                 std::ostream *progress) {
  FaultMatrixResult result;
  auto fail = [&](const std::string &name, const std::string &what) {
    result.failures.push_back(name + ": " + what);
    if (progress)
      *progress << result.failures.back() << '\n';
  };

  // The clean boot reports its call counts as lines of its own.
  const ChildOutcome clean = inChild(
      [&] {
        std::map<std::string, uint32_t> calls;
        std::vector<std::string> lines = bootAndCheck(board, nullptr, options, &calls);
        for (const auto &[service, n] : calls)
          lines.push_back(fmt::format("{}{} {}", kCountPrefix, service, n));
        return lines;
      },
      options.timeoutSeconds);
  ++result.cases;
  for (const auto &line : clean.lines) {
    if (line.starts_with(kCountPrefix)) {
      const size_t space = line.rfind(' ');
      result.cleanCalls[line.substr(kCountPrefix.size(), space - kCountPrefix.size())] =
          static_cast<uint32_t>(std::stoul(line.substr(space + 1)));
    } else {
      fail("no fault", line);
    }
  }
  if (clean.failure) {
    fail("no fault", *clean.failure);
    return result;
  }

  for (const FaultCase &c :
       faultMatrixCases(result.cleanCalls, options.maxCallsPerService, &result.sampled)) {
    const ChildOutcome o =
        inChild([&] { return bootAndCheck(board, &c, options, nullptr); }, options.timeoutSeconds);
    ++result.cases;
    for (const auto &line : o.lines)
      fail(caseName(c), line);
    if (o.failure)
      fail(caseName(c), *o.failure);
  }
  return result;
}

} // namespace boardsim
