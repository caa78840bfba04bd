#include "tools/boardsim/fault_matrix.h"

#include "sim/common/status.h"
#include "sim/machine/host_window.h"
#include "sim/platform.h"
#include "tools/boardsim/account.h"
#include "tools/boardsim/boot_invariants.h"
#include "tools/boardsim/shared_platform.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

namespace boardsim {
namespace {

constexpr std::string_view kCountPrefix = "count ";

// What a worker keeps from one case to the next: what platforms of one board share, and the
// device windows (one case's platform at a time, so they can be handed on).
struct WorkerKeep {
  explicit WorkerKeep(const sim::Board &board) : parts(board) {}

  SharedPlatformParts parts;
  std::shared_ptr<sim::HostWindowPool> windows = std::make_shared<sim::HostWindowPool>();
};

// One rule as a board file writes it.
std::string faultRuleJson(const sim::FaultRule &f) {
  return fmt::format("{{\"service\": \"{}\", \"call\": {}, \"status\": \"{}\"}}", f.service, f.call,
                     sim::statusName(f.status));
}

std::vector<std::string> bootAndCheck(const sim::Board &board, const FaultCase *fault,
                                      const FaultMatrixOptions &options, const WorkerKeep &keep,
                                      std::map<std::string, uint32_t> *calls) {
  sim::Board b = board;
  b.faults = caseFaultRules(board, fault ? *fault : FaultCase{}, options.status);
  // The platform keeps the case's board; the checks read it from there.
  sim::Platform platform(std::move(b), keep.parts.apply({.engine = options.engine,
                                                         .imageDirectory = options.imageDirectory,
                                                         .windows = keep.windows}));
  const sim::BootReport report = platform.boot();
  if (calls && report.faults)
    for (const auto &[service, n] : report.faults->callCounts())
      (*calls)[service] = n;
  std::vector<std::string> broken =
      bootInvariantViolations(platform.board(), report, makeBootAccount(report));
  // The clean boot is the board's plain boot and is judged as --check judges it. After an injected
  // fault a refused resume is what should happen: the table was not vouched for.
  if (!fault)
    for (auto &line : resumeInvariantViolations(report))
      broken.push_back(std::move(line));
  return broken;
}

// A worker talks to boardsim over one stream socket: each message is a 32-bit length and that
// many bytes. boardsim sends "SERVICE\nCALL" (an empty service is the clean boot), several at a
// time; the worker answers each case with the steady clock's time at its end (64-bit nanoseconds)
// and the case's lines, one per broken invariant, and for the clean boot the call counts as
// "count SERVICE N" lines. Its answers alone do not wake boardsim: a second socket carries a byte
// when the worker runs low on cases (or has sent many answer bytes since), and that wakes it.
//
// Below this many cases in hand, a worker asks boardsim for more.
constexpr size_t kLowWater = 4;
// Answer bytes a worker sends between two wake-ups at most, so that boardsim reads them long
// before the socket fills and the worker would wait in the middle of its cases.
constexpr size_t kUnreadAnswerBytes = 32 * 1024;

// Moves `size` bytes through `step` (one send or read of what is left, at an offset), again after a
// signal; false when the peer is gone or the call fails.
template <typename Step> bool allBytes(size_t size, Step step) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = step(done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool sendAll(int fd, const char *data, size_t size) {
  // MSG_NOSIGNAL: a worker that died makes this fail instead of stopping boardsim.
  return allBytes(size, [&](size_t at) { return send(fd, data + at, size - at, MSG_NOSIGNAL); });
}

// Appends `payload` to `out` as one message: its length, then its bytes.
void appendMessage(std::string &out, std::string_view payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size());
  out.append(reinterpret_cast<const char *>(&size), sizeof size);
  out += payload;
}

// Length and payload in one send: the peer wakes once per message, not once for each part.
bool sendMessage(int fd, std::string_view payload) {
  std::string message;
  appendMessage(message, payload);
  return sendAll(fd, message.data(), message.size());
}

// The length of the payload of the whole message `buffer` starts with; none while it has not
// all arrived.
std::optional<uint32_t> wholeMessageAt(std::string_view buffer) {
  uint32_t size = 0;
  if (buffer.size() < sizeof size)
    return std::nullopt;
  std::memcpy(&size, buffer.data(), sizeof size);
  if (buffer.size() - sizeof size < size)
    return std::nullopt;
  return size;
}

// A whole message out of `buffer`, when one has arrived.
std::optional<std::string> takeMessage(std::string &buffer) {
  const std::optional<uint32_t> size = wholeMessageAt(buffer);
  if (!size)
    return std::nullopt;
  std::string payload = buffer.substr(sizeof *size, *size);
  buffer.erase(0, sizeof *size + *size);
  return payload;
}

// How many whole messages `buffer` holds.
size_t messagesIn(std::string_view buffer) {
  size_t count = 0;
  for (std::optional<uint32_t> size; (size = wholeMessageAt(buffer)); ++count)
    buffer.remove_prefix(sizeof *size + *size);
  return count;
}

// Appends what has arrived on `fd` to `buffer` without waiting for more; false once the peer
// closed its end (what came before is in `buffer`).
bool pullAvailable(int fd, std::string &buffer) {
  for (;;) {
    char chunk[8192];
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// One byte on a wake socket; a byte already waiting there wakes boardsim all the same.
void wakeBoardsim(int wake) {
  const char byte = 'w';
  while (send(wake, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The worker's side: boots case after case until boardsim closes the socket.
[[noreturn]] void workerMain(int fd, int wake, const sim::Board &board,
                             const FaultMatrixOptions &options) {
  // The module images are loaded once per worker and every case's platform boots them, one
  // platform after another, in the same device windows.
  std::optional<WorkerKeep> keep;
  // What has arrived of the cases boardsim sent: it sends several at a time, so one read brings
  // many of them.
  std::string input;
  size_t unread = 0; // answer bytes sent since boardsim was last woken
  for (;;) {
    std::optional<std::string> message;
    while (!(message = takeMessage(input))) {
      char chunk[4096];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        _exit(0); // boardsim closed the socket: the run is over
      input.append(chunk, static_cast<size_t>(n));
    }
    const std::string &request = *message;
    const size_t newline = request.find('\n');
    FaultCase c;
    c.service = request.substr(0, newline);
    c.call = static_cast<uint32_t>(std::strtoul(request.c_str() + newline + 1, nullptr, 10));
    std::string answer(sizeof(int64_t), '\0');
    try {
      if (options.beforeBoot)
        options.beforeBoot(c);
      if (!keep) {
        keep.emplace(board);
        // Under the image engine the worker's cases share one engine: each starts it over as
        // new, and the code translated for the first case serves every later one.
        if (options.engine == sim::Engine::Image)
          keep->parts.keepImageEngine(options.imageDirectory);
      }
      std::map<std::string, uint32_t> calls;
      const bool clean = c.service.empty();
      // Only the clean boot's call counts are wanted: they plan the cases.
      for (const auto &line :
           bootAndCheck(board, clean ? nullptr : &c, options, *keep, clean ? &calls : nullptr))
        answer += line + '\n';
      if (clean)
        for (const auto &[service, n] : calls)
          answer += fmt::format("{}{} {}\n", kCountPrefix, service, n);
    } catch (const std::exception &e) {
      answer += std::string("the boot could not run: ") + e.what() + '\n';
    }
    const int64_t ended = steadyNanoseconds();
    std::memcpy(answer.data(), &ended, sizeof ended);
    if (unread + answer.size() > kUnreadAnswerBytes) {
      wakeBoardsim(wake);
      unread = 0;
    }
    if (!sendMessage(fd, answer))
      _exit(3);
    unread += answer.size();
    // Running low: take in what boardsim sent meanwhile, and ask for more if that is not enough.
    // A closed socket shows in the read above once the cases in hand are done.
    if (messagesIn(input) < kLowWater) {
      pullAvailable(fd, input);
      if (messagesIn(input) < kLowWater) {
        wakeBoardsim(wake);
        unread = 0;
      }
    }
  }
}

std::string timeoutText(unsigned ms) {
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

// The worker processes of one run and the cases they are booting.
class Workers {
public:
  Workers(const sim::Board &board, const FaultMatrixOptions &options, size_t count)
      : board_(board), options_(options), workers_(count) {}
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
  ~Workers() {
    for (Worker &w : workers_)
      stop(w);
  }

  // Boots every case, handing each result to `done` in case order.
  void run(const std::vector<FaultCase> &cases,
           const std::function<void(size_t, FaultCaseResult)> &done) {
    std::vector<std::optional<FaultCaseResult>> results(cases.size());
    Pending pending{cases.size()};
    size_t reported = 0;
    while (reported < cases.size()) {
      // Each worker's share of what is left, so that several workers split a small run evenly.
      const size_t share = (pending.size() + workers_.size() - 1) / workers_.size();
      for (Worker &w : workers_) {
        if (pending.size() == 0)
          break;
        const size_t target = std::min(kQueuedPerWorker, w.tasks.size() + share);
        if (w.tasks.empty()) {
          // An idle worker takes its first case on its own: that starts (or replaces) its process.
          const size_t index = pending.at(0);
          const Handed handed = hand(w, cases[index], index);
          pending.take(1);
          if (handed.failure) {
            results[index] = FaultCaseResult{
                cases[index], FaultCaseResult::Verdict::Crashed, {std::move(*handed.failure)}};
            continue;
          }
        }
        if (w.tasks.size() < target)
          handMore(w, cases, pending, std::min(target - w.tasks.size(), pending.size()));
      }
      wait(cases, results, pending);
      for (; reported < cases.size() && results[reported]; ++reported) {
        FaultCaseResult r = std::move(*results[reported]);
        results[reported].reset();
        done(reported, std::move(r));
      }
    }
  }

private:
  // Cases a worker holds at once, sent to it in one message: it goes from one to the next
  // without waiting for boardsim, and asks for more when it holds fewer than kLowWater.
  static constexpr size_t kQueuedPerWorker = 16;

  // The cases not handed to a worker yet: the ones a worker that ended had queued but not
  // started come first, then the run's cases from `next` on.
  class Pending {
  public:
    explicit Pending(size_t count) : count_(count) {}
    size_t size() const { return again_.size() + (count_ - next_); }
    // The k-th case to hand out, k < size().
    size_t at(size_t k) const {
      return k < again_.size() ? *std::next(again_.begin(), static_cast<ptrdiff_t>(k))
                               : next_ + (k - again_.size());
    }
    // The first n cases were handed out.
    void take(size_t n) {
      for (; n > 0 && !again_.empty(); --n)
        again_.erase(again_.begin());
      next_ += n;
    }
    void giveBack(size_t index) { again_.insert(index); }

  private:
    size_t count_;
    size_t next_ = 0;
    std::set<size_t> again_;
  };

  struct Worker {
    pid_t pid = -1;
    int fd = -1;   // cases and answers
    int wake = -1; // a byte here: the worker runs low, or has answers waiting
    std::string input;
    std::deque<size_t> tasks; // in the order sent; the first is the one booting
    // When the first task runs out of time: it counts from when the case before it ended.
    std::chrono::steady_clock::time_point deadline;
  };

  // Starts `w` when it has no process; a message when it cannot be.
  std::optional<std::string> start(Worker &w) {
    if (w.pid > 0)
      return std::nullopt;
    int fds[2];
    int wakes[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      return fmt::format("cannot make a socket (errno {})", errno);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakes) != 0) {
      const int error = errno;
      close(fds[0]);
      close(fds[1]);
      return fmt::format("cannot make a socket (errno {})", error);
    }
    const pid_t pid = fork();
    if (pid < 0) {
      const int error = errno;
      for (int fd : {fds[0], fds[1], wakes[0], wakes[1]})
        close(fd);
      return fmt::format("cannot start a process (errno {})", error);
    }
    if (pid == 0) {
      // The other workers' sockets stay with boardsim only, so that each worker sees its own
      // socket close.
      close(fds[0]);
      close(wakes[0]);
      for (const Worker &other : workers_)
        for (int fd : {other.fd, other.wake})
          if (fd >= 0)
            close(fd);
      workerMain(fds[1], wakes[1], board_, options_);
    }
    close(fds[1]);
    close(wakes[1]);
    w.pid = pid;
    w.fd = fds[0];
    w.wake = wakes[0];
    w.input.clear();
    return std::nullopt;
  }

  // Ends `w`'s process (idle or not) and collects its exit status.
  int stop(Worker &w) {
    int status = 0;
    for (int fd : {w.fd, w.wake})
      if (fd >= 0)
        close(fd);
    if (w.pid > 0) {
      kill(w.pid, SIGKILL);
      while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    w = Worker{};
    return status;
  }

  // What became of a case given to an idle worker. `failure`: no worker could take it.
  struct Handed {
    std::optional<std::string> failure;
  };

  static std::string request(const FaultCase &c) {
    return fmt::format("{}\n{}", c.service, c.call);
  }

  // Queues case `index` on `w`, which holds none.
  Handed hand(Worker &w, const FaultCase &c, size_t index) {
    // A worker that ended between cases is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (auto failure = start(w))
        return {.failure = std::move(failure)};
      if (sendMessage(w.fd, request(c))) {
        w.tasks.push_back(index);
        w.deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.timeoutMs);
        return {};
      }
      stop(w);
    }
    return {.failure = "cannot reach a worker process"};
  }

  // Queues the first `count` pending cases on `w`, which holds some, in one send. A worker that
  // cannot be reached takes none: its process ended inside the case it boots (wait() tells which)
  // and they go to the worker that replaces it.
  void handMore(Worker &w, const std::vector<FaultCase> &cases, Pending &pending, size_t count) {
    if (count == 0 || w.tasks.empty())
      return;
    std::string batch;
    for (size_t k = 0; k < count; ++k)
      appendMessage(batch, request(cases[pending.at(k)]));
    if (!sendAll(w.fd, batch.data(), batch.size()))
      return;
    for (size_t k = 0; k < count; ++k)
      w.tasks.push_back(pending.at(k));
    pending.take(count);
  }

  // Ends `w`'s process after its first case came to `r`; the cases queued behind it go back to
  // `pending`.
  void lose(Worker &w, FaultCaseResult r, std::vector<std::optional<FaultCaseResult>> &results,
            Pending &pending) {
    const std::deque<size_t> tasks = std::move(w.tasks);
    const int status = stop(w);
    if (r.verdict == FaultCaseResult::Verdict::Crashed)
      r.broken.push_back(WIFSIGNALED(status)
                             ? fmt::format("crashed with signal {}", WTERMSIG(status))
                             : fmt::format("the boot process ended with status {}",
                                           WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    results[tasks.front()] = std::move(r);
    for (auto it = tasks.begin() + 1; it != tasks.end(); ++it)
      pending.giveBack(*it);
  }

  // Waits until a busy worker asks for more cases, ends or runs out of time, and records what
  // the busy workers' answers came to.
  void wait(const std::vector<FaultCase> &cases,
            std::vector<std::optional<FaultCaseResult>> &results, Pending &pending) {
    std::vector<pollfd> polls;
    std::vector<Worker *> busy;
    auto soonest = std::chrono::steady_clock::time_point::max();
    for (Worker &w : workers_)
      if (!w.tasks.empty()) {
        // Answers alone do not wake boardsim (a wake-up for every case cost the worker more than
        // its case's checks); the socket still wakes it when the worker's end closes it.
        polls.push_back({w.fd, 0, 0});
        polls.push_back({w.wake, POLLIN, 0});
        busy.push_back(&w);
        soonest = std::min(soonest, w.deadline);
      }
    if (busy.empty())
      return;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(soonest - std::chrono::steady_clock::now());
    const int ready = poll(polls.data(), polls.size(),
                           static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (ready < 0 && errno != EINTR)
      throw std::runtime_error(fmt::format("fault matrix: poll failed (errno {})", errno));
    const auto now = std::chrono::steady_clock::now();
    for (Worker *wp : busy) {
      Worker &w = *wp;
      std::string pokes;
      pullAvailable(w.wake, pokes);
      const bool open = pullAvailable(w.fd, w.input);
      while (!w.tasks.empty()) {
        const std::optional<std::string> answer = takeMessage(w.input);
        if (!answer)
          break;
        const size_t answered = w.tasks.front();
        w.tasks.pop_front();
        // The next queued case started when this one ended (an answer too short to say when
        // counts as ending now).
        auto ended = now;
        if (answer->size() >= sizeof(int64_t)) {
          int64_t ns = 0;
          std::memcpy(&ns, answer->data(), sizeof ns);
          ended = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
        }
        w.deadline = ended + std::chrono::milliseconds(options_.timeoutMs);
        results[answered] =
            finish(FaultCaseResult{cases[answered], FaultCaseResult::Verdict::Held, {}},
                   std::string_view(*answer).substr(std::min(answer->size(), sizeof(int64_t))));
      }
      if (w.tasks.empty()) {
        if (!open)
          stop(w); // ended between cases: the next case starts a new one
        continue;
      }
      if (!open) {
        // The worker's end of the socket closed: the process ended inside the case.
        lose(w, FaultCaseResult{cases[w.tasks.front()], FaultCaseResult::Verdict::Crashed, {}},
             results, pending);
      } else if (now >= w.deadline) {
        lose(w,
             FaultCaseResult{cases[w.tasks.front()],
                             FaultCaseResult::Verdict::Hung,
                             {"hung: no end after " + timeoutText(options_.timeoutMs)}},
             results, pending);
      }
    }
  }

  static FaultCaseResult finish(FaultCaseResult r, std::string_view answer) {
    for (auto &line : splitLines(answer)) {
      if (line.starts_with(kCountPrefix)) {
        const size_t space = line.rfind(' ');
        r.calls[line.substr(kCountPrefix.size(), space - kCountPrefix.size())] =
            static_cast<uint32_t>(std::strtoul(line.c_str() + space + 1, nullptr, 10));
      } else {
        r.broken.push_back(std::move(line));
      }
    }
    r.verdict =
        r.broken.empty() ? FaultCaseResult::Verdict::Held : FaultCaseResult::Verdict::Broken;
    return r;
  }

  const sim::Board &board_;
  const FaultMatrixOptions &options_;
  std::vector<Worker> workers_;
};

} // namespace

const char *verdictName(FaultCaseResult::Verdict verdict) {
  switch (verdict) {
  case FaultCaseResult::Verdict::Held:
    return "held";
  case FaultCaseResult::Verdict::Broken:
    return "broken";
  case FaultCaseResult::Verdict::Crashed:
    return "crashed";
  case FaultCaseResult::Verdict::Hung:
    return "hung";
  }
  return "?";
}

std::vector<sim::FaultRule> caseFaultRules(const sim::Board &board, const FaultCase &c,
                                           uint64_t status) {
  std::vector<sim::FaultRule> rules = board.faults;
  if (!c.service.empty())
    rules.push_back({c.service, c.call, status});
  return rules;
}

std::string caseName(const FaultCase &c) {
  if (c.service.empty())
    return "no fault";
  return c.call == 0 ? c.service + "#every" : fmt::format("{}#{}", c.service, c.call);
}

namespace {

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

void runFaultCases(const sim::Board &board, const std::vector<FaultCase> &cases,
                   const FaultMatrixOptions &options,
                   const std::function<void(size_t index, FaultCaseResult)> &done) {
  if (cases.empty())
    return;
  const size_t jobs = std::clamp<size_t>(options.jobs, 1, cases.size());
  Workers(board, options, jobs).run(cases, done);
}

namespace {

// The clean boot through `workers`, and the cases made from its call counts.
FaultMatrixPlan planWith(Workers &workers, const FaultMatrixOptions &options) {
  FaultMatrixPlan plan;
  workers.run({FaultCase{}}, [&](size_t, FaultCaseResult r) { plan.clean = std::move(r); });
  plan.cleanCalls = plan.clean.calls;
  // Without the clean boot's end there are no call counts to make cases from.
  const auto v = plan.clean.verdict;
  if (v == FaultCaseResult::Verdict::Held || v == FaultCaseResult::Verdict::Broken)
    plan.cases = faultMatrixCases(plan.cleanCalls, options.maxCallsPerService, &plan.sampled);
  return plan;
}

} // namespace

FaultMatrixPlan planFaultMatrix(const sim::Board &board, const FaultMatrixOptions &options) {
  Workers workers(board, options, 1);
  return planWith(workers, options);
}

void runPlannedMatrix(const sim::Board &board, const FaultMatrixOptions &options,
                      const std::function<void(const FaultMatrixPlan &)> &planned,
                      const std::function<void(size_t, FaultCaseResult)> &done) {
  // The worker that booted the clean board goes on with the cases.
  Workers workers(board, options, std::max<size_t>(options.jobs, 1));
  const FaultMatrixPlan plan = planWith(workers, options);
  planned(plan);
  workers.run(plan.cases, done);
}

FaultMatrixResult runFaultMatrix(const sim::Board &board, const FaultMatrixOptions &options,
                                 std::ostream *progress) {
  FaultMatrixResult result;
  auto take = [&](const FaultCaseResult &r) {
    ++result.cases;
    const bool clean = r.fault.service.empty();
    if (progress && options.verbose)
      *progress << (clean
                        ? caseName(r.fault)
                        : fmt::format("{} {}", caseName(r.fault), sim::statusName(options.status)))
                << ": " << verdictName(r.verdict) << '\n';
    for (const auto &line : r.broken) {
      result.failures.push_back(caseName(r.fault) + ": " + line);
      if (progress)
        *progress << result.failures.back() << '\n';
    }
    // The board-file lines that make the broken case an ordinary boot, to run it with --trace:
    // the board's own rules, then the case's.
    if (progress && !clean && !r.broken.empty()) {
      std::string rules;
      for (const sim::FaultRule &f : caseFaultRules(board, r.fault, options.status))
        rules += (rules.empty() ? "" : ", ") + faultRuleJson(f);
      *progress << fmt::format("  as a plain boot: \"faults\": [{}]\n", rules);
    }
  };
  runPlannedMatrix(
      board, options,
      [&](const FaultMatrixPlan &plan) {
        result.cleanCalls = plan.cleanCalls;
        result.sampled = plan.sampled;
        take(plan.clean);
      },
      [&](size_t, const FaultCaseResult &r) { take(r); });
  return result;
}

} // namespace boardsim
