#include "terminal/scrollback.h"

#include <algorithm>
#include <cstring>

namespace agent::terminal {

void Scrollback::append(std::string_view d) {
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
  std::string out;
  out.reserve(buf_.size());
  out.append(buf_, head_, std::string::npos);
  out.append(buf_, 0, head_);
  return out;
}

}  // namespace agent::terminal
