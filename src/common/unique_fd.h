// Owns one file descriptor; closes it exactly once.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace agent {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now; returns 0 or close(2)'s errno, for writers that must know
  // whether their data reached the file.
  int close() {
    int rc = reset();
    return rc == 0 ? 0 : errno;
  }
  // Closes the descriptor; returns close(2)'s result (0 when none was held).
  int reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = fd;
    return rc;
  }

 private:
  int fd_ = -1;
};

}  // namespace agent
