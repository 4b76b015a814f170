#include "server/kept_descriptors.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace agent {

KeptDescriptors::KeptDescriptors(std::size_t max, Notify notify)
    : max_(max), notify_(std::move(notify)) {}

std::size_t KeptDescriptors::MaxFromEnvironment() {
  const char* env = std::getenv("FDSTORE");
  if (env == nullptr) return 0;
  std::string_view v(env);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

Status KeptDescriptors::keep(const std::string& name, std::span<const int> fds) {
  // Held across the notice: two sessions starting at once must not both
  // take the last room.
  std::lock_guard lock(mu_);
  if (max_ != 0 && used_ + fds.size() > max_)
    return Error("descriptor store full (" + std::to_string(max_) + " descriptors)");
  if (Status st = notify_("FDSTORE=1\nFDNAME=" + name, fds); !st) return st;
  held_[name] += fds.size();
  used_ += fds.size();
  return OK();
}

void KeptDescriptors::held(const std::string& name, std::size_t count) {
  std::lock_guard lock(mu_);
  held_[name] += count;
  used_ += count;
}

Status KeptDescriptors::remove(const std::string& name) {
  std::lock_guard lock(mu_);
  Status st = notify_("FDSTOREREMOVE=1\nFDNAME=" + name, {});
  if (auto it = held_.find(name); it != held_.end()) {
    used_ -= it->second;
    held_.erase(it);
  }
  return st;
}

std::size_t KeptDescriptors::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::size_t KeptDescriptors::sessions() const {
  std::lock_guard lock(mu_);
  return held_.size() - held_.count(kListenerName);
}

}  // namespace agent
