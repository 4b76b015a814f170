#include "common/descriptors.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <unistd.h>

namespace agent {

namespace {

// Written once by RaiseOpenFileLimit before any thread starts, read only after.
bool g_raised = false;
struct rlimit g_original {};

}  // namespace

void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const struct rlimit original = lim;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  g_original = original;
  g_raised = true;
}

void RestoreOpenFileLimit() {
  if (g_raised) ::setrlimit(RLIMIT_NOFILE, &g_original);
}

void CloseOnExecFrom(int lowfd) {
  if (::close_range(static_cast<unsigned>(lowfd), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: every number below the limit, one by one.
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  for (rlim_t fd = static_cast<rlim_t>(lowfd); fd < lim.rlim_cur; ++fd) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
}

}  // namespace agent
