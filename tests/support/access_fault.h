// Death tests for reads that must fault: the child must die of the access (SIGSEGV, or SIGBUS for
// a mapping past its file), not of anything else: an abort, an exception or a failed check would
// pass a death test that accepts any end. Under AddressSanitizer its handler reports the access and
// exits instead, and that report is what is looked for.
#pragma once

#include "sim/common/sanitizers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace testsupport {

inline bool DiedOfAnAccessFault(int status) {
  if (WIFSIGNALED(status))
    return WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS;
  return sim::kAddressSanitizer && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// What the child writes: nothing of its own when the signal kills it; else the sanitizer's report,
// which names a read of memory it poisoned (a freed block) before the page could fault.
inline constexpr const char *kAccessFaultMessage =
    sim::kAddressSanitizer ? "AddressSanitizer: ((SEGV|BUS) on unknown address|use-after-poison)"
                           : "^$";

} // namespace testsupport

#define EXPECT_ACCESS_FAULT(statement)                                                             \
  EXPECT_EXIT(statement, ::testsupport::DiedOfAnAccessFault, ::testsupport::kAccessFaultMessage)
