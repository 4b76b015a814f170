#include "terminal/scrollback.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace agent::terminal {

void Scrollback::attach(char* ring, std::size_t ringSize, std::uint64_t* total) {
  ring_ = ring;
  ringSize_ = ringSize;
  ringTotal_ = total;
  buf_ = std::string();
  head_ = 0;
}

std::uint64_t Scrollback::total() const {
  if (ring_) return std::atomic_ref<std::uint64_t>(*ringTotal_).load(std::memory_order_relaxed);
  return total_;
}

void Scrollback::append(std::string_view d) {
  if (ring_) {
    std::atomic_ref<std::uint64_t> total(*ringTotal_);
    const std::uint64_t end = total.load(std::memory_order_relaxed) + d.size();
    // Only what can still be in the scrollback is written.
    if (d.size() > kScrollbackSize) d.remove_prefix(d.size() - kScrollbackSize);
    const std::size_t pos = static_cast<std::size_t>((end - d.size()) % ringSize_);
    const std::size_t first = std::min(d.size(), ringSize_ - pos);
    std::memcpy(ring_ + pos, d.data(), first);
    std::memcpy(ring_, d.data() + first, d.size() - first);
    total.store(end, std::memory_order_release);
    return;
  }
  total_ += d.size();
  if (d.size() >= kScrollbackSize) {
    buf_.assign(d.substr(d.size() - kScrollbackSize));
    head_ = 0;
    return;
  }
  if (buf_.size() < kScrollbackSize) {
    std::size_t take = std::min(d.size(), kScrollbackSize - buf_.size());
    std::size_t want = buf_.size() + take;
    if (want > buf_.capacity())
      buf_.reserve(std::min(kScrollbackSize, std::max(want, 2 * buf_.capacity())));
    buf_.append(d.substr(0, take));
    d.remove_prefix(take);
    if (d.empty()) return;
  }
  std::size_t first = std::min(d.size(), kScrollbackSize - head_);
  std::memcpy(buf_.data() + head_, d.data(), first);
  std::memcpy(buf_.data(), d.data() + first, d.size() - first);
  head_ = (head_ + d.size()) % kScrollbackSize;
}

std::string Scrollback::copy() const {
  if (ring_) {
    const std::uint64_t total = this->total();
    const std::size_t len =
        static_cast<std::size_t>(std::min<std::uint64_t>(total, kScrollbackSize));
    const std::size_t start = static_cast<std::size_t>((total - len) % ringSize_);
    const std::size_t first = std::min(len, ringSize_ - start);
    std::string out(ring_ + start, first);
    out.append(ring_, len - first);
    return out;
  }
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_, head_, std::string::npos);
  out.append(buf_, 0, head_);
  return out;
}

}  // namespace agent::terminal
