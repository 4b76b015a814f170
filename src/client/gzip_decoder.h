// A gzip body (RFC 1952) decoded as it arrives: a series of members, each
// decoded to its end and checked against its trailer's CRC-32 and length.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace agent {

class GzipDecoder {
 public:
  // Receives the decoded bytes in order, a bounded piece at a time (so a
  // body that inflates without end never needs more memory than one piece);
  // returning false stops the decoding.
  using Sink = std::function<bool(char* data, std::size_t size)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the body. The first error is final and every
  // later call returns it; once the sink has refused a piece, later calls
  // do nothing.
  Status Write(std::string_view in, const Sink& sink);

  // The body has ended: an error when it ended inside a member. A body of no
  // bytes at all has no member and is empty.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
