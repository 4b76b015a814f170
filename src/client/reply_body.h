// The body of a transfer's final reply, decoded by its Content-Encoding as it
// arrives. libcurl's own decoding is switched off on the handle: it refuses a
// gzip body of several members and accepts one that is cut short.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "common/error.h"

namespace agent {

class ReplyBody {
 public:
  // Installs itself as the handle's write callback and hands the decoded
  // body on to `write`, which keeps libcurl's contract (a short count stops
  // the transfer). Must outlive the transfer.
  ReplyBody(CURL* handle, curl_write_callback write, void* user);
  ~ReplyBody();
  ReplyBody(const ReplyBody&) = delete;
  ReplyBody& operator=(const ReplyBody&) = delete;

  // Why the body could not be decoded, once that is known: during the
  // transfer (libcurl then reports only a failed write) or at Finish.
  const std::optional<Error>& error() const;

  // After a transfer that libcurl completed: the error when the body ended
  // inside a gzip member.
  Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace agent
