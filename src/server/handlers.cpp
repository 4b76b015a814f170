// Request handlers of the API: health check, machine actions and stats.
#include "common/process.h"
#include "server/helpers.h"
#include "server/server_impl.h"

namespace agent {

Status Server::Impl::health(http::Ctx& c) {
  for (HealthChecker* checker : checkers) {
    Status st = checker->Health();
    if (!st) return JSONFail(c, 503, st.error().message());
  }
  return c.SendStatus(200);
}

Status Server::Impl::RebootMachine(http::Ctx& c) {
  // Detached and reaped in the background: the reply never waits for it.
  if (!StartDetached({"reboot"})) return JSONError(c, 500, "failed to reboot machine");
  return JSONSuccess(c, 202, "reboot scheduled");
}

Status Server::Impl::TriggerReconcileHandler(http::Ctx& c) {
  // The pass outlives the request: it ends only with the server's run.
  reconciler.TriggerReconcile(runCtx);
  return c.SendStatus(202);
}

Status Server::Impl::GetMetrics(http::Ctx& c) {
  auto m = stats::ReadMetrics(cpuBaseline, statsSource, cpuCount);
  if (!m) return JSONError(c, 500, m.error().message());
  const stats::Metrics& metrics = m.value();
  return JSONSuccess(c, 200, [&metrics](json::Writer& w) { stats::WriteMetricsJson(w, metrics); });
}

}  // namespace agent
