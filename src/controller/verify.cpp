#include "controller/verify.h"

#include <atomic>
#include <string_view>

#include "common/bounded_run.h"
#include "common/text.h"
#include "logger/logger.h"

namespace agent {

Status verifyExecutable(const std::string& path, std::int64_t version, std::chrono::seconds limit) {
  // No settings reach the new build: no secret leaks to it, and one that
  // predates --version stops at once for want of settings. Confined, so that
  // nothing it starts outlives the check and it cannot reach what the agent
  // holds (its environment through /proc, the files beside the executable).
  auto run = RunConfined({path, "--version"}, limit, kVersionOutputCap);
  if (!run) return run.error().wrap("cannot run").wrap("verify new executable");
  static std::atomic<bool> warned{false};
  if (!run->uncontained.empty() && !warned.exchange(true)) {
    log::Warn("version check runs uncontained", "err", run->uncontained);
  }
  switch (run->end) {
    case BoundedRun::End::kTimedOut:
      return Error("no answer within " + std::to_string(limit.count()) + " s")
          .wrap("verify new executable");
    case BoundedRun::End::kSignaled:
      return Error("killed by signal " + std::to_string(run->code)).wrap("verify new executable");
    case BoundedRun::End::kExited:
      break;
  }
  if (run->code != 0) {
    return Error("exited with status " + std::to_string(run->code)).wrap("verify new executable");
  }
  std::string_view first(run->output);
  first = first.substr(0, first.find('\n'));
  const std::string want = "node-agent " + std::to_string(version);
  if (first != want) {
    return Error("reports " + Quote(first) + ", not version " + std::to_string(version))
        .wrap("verify new executable");
  }
  return OK();
}

}  // namespace agent
