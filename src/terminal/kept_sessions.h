// Sessions kept for the agent's next process: their names in the service
// manager's descriptor store, the store as the Manager sees it, and what an
// adoption of the passed descriptors made of them. The record each keeps is
// terminal/session_record.h; the checks of an adoption are
// terminal/adoption.h.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/service_notify.h"

namespace agent::terminal {

class Terminal;

// A kept session's name in the descriptor store, "term-<id>", and the
// number of descriptors kept under it (its pseudo-terminal master and its
// record). The unit's FileDescriptorStoreMax and the length of every name
// joined in LISTEN_FDNAMES (one environment string, at most 128 KiB) are
// reckoned with this form.
inline constexpr std::string_view kStoreNamePrefix = "term-";
inline constexpr std::size_t kKeptSessionDescriptors = 2;
inline std::string StoreName(std::string_view id) {
  return std::string(kStoreNamePrefix) + std::string(id);
}

// Keeps descriptors for the agent's next process (the service manager's
// descriptor store): `store` keeps `fds` under `name`, `remove` drops every
// descriptor under `name`.
struct DescriptorStore {
  std::function<Status(const std::string& name, std::span<const int> fds)> store;
  std::function<void(const std::string& name)> remove;
};

// What Manager::Adopt made of the passed descriptors.
struct AdoptReport {
  std::vector<std::shared_ptr<Terminal>> adopted;
  // The name of each group of descriptors that was closed, and why.
  std::vector<std::pair<std::string, Error>> refused;
};

}  // namespace agent::terminal
