// The two operations through which the API server uses the reconcile loop.
#pragma once

#include "common/context.h"
#include "common/error.h"

namespace agent {

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  // Cheap and non-blocking; an error's text says what is wrong.
  virtual Status Health() = 0;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // Starts one pass in a task of its own with ctx and returns at once.
  virtual void TriggerReconcile(const ContextPtr& ctx) = 0;
};

}  // namespace agent
