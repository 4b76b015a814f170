// What this process keeps in the service manager's descriptor store, held to
// the store's size, so that a session the store has no room for is known as
// not kept (and its shell dies with the agent as without a store) rather than
// dropped by the service manager without a word.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "common/error.h"

namespace agent {

class KeptDescriptors {
 public:
  // Sends one notice (with descriptors for FDSTORE=1) to the service manager.
  using Notify = std::function<Status(const std::string& state, std::span<const int> fds)>;

  // max: the store's size in descriptors; 0 when unknown (no limit kept).
  KeptDescriptors(std::size_t max, Notify notify);

  // The size announced in $FDSTORE; 0 when unset or not a number.
  static std::size_t MaxFromEnvironment();

  // Keeps fds under name. Fails without a notice when they would not fit:
  // "descriptor store full (N descriptors)".
  Status keep(const std::string& name, std::span<const int> fds);
  // Records descriptors the store already holds under name (passed at start).
  void held(const std::string& name, std::size_t count);
  // Drops everything under name from the store (a notice even when this
  // process did not record it: a passed name it refused).
  Status remove(const std::string& name);

  std::size_t used() const;
  std::size_t max() const { return max_; }
  // Names held, "listen" excepted: the kept terminal sessions.
  std::size_t sessions() const;

 private:
  const std::size_t max_;
  Notify notify_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t used_ = 0;
};

// The API's listening socket's name in the store.
inline constexpr char kListenerName[] = "listen";

}  // namespace agent
