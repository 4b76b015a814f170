// Transport settings shared by every HTTPS client of the agent (heartbeat and
// self-update download).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

// What the transport settings keep per handle beyond its options: the start
// of the TLS handshake in progress. Owned by the handle's owner and destroyed
// after the handle, since the handle's connections refer to it.
class TransportState {
 public:
  TransportState() = default;
  TransportState(const TransportState&) = delete;
  TransportState& operator=(const TransportState&) = delete;

 private:
  friend struct TransportHooks;
  std::optional<std::chrono::steady_clock::time_point> handshake_started_;
  bool handshake_timed_out_ = false;
};

// Certificates are verified against the system roots and also against the
// roots named by SSL_CERT_FILE / SSL_CERT_DIR when set; TCP connect within
// 30 s, then the TLS handshake within 10 s; TCP keep-alive every 30 s, gzip,
// HTTP/2 over TLS when offered, at most 10 redirects; the proxy for url's
// scheme from HTTPS_PROXY / HTTP_PROXY and NO_PROXY (upper case first, then
// lower case), set on the handle explicitly since libcurl alone ignores
// upper-case HTTP_PROXY. Uses the handle's progress, socket-option and TLS
// context callbacks.
void ApplyTransportDefaults(CURL* handle, std::string_view url, TransportState& state);

// The text of a failed transfer on a handle set up as above: "TLS handshake
// timeout" when the handshake limit stopped it, else libcurl's message.
std::string TransferError(CURLcode rc, const char* errbuf, const TransportState& state);

}  // namespace agent
