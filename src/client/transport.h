// Transport settings shared by every HTTPS client of the agent (heartbeat and
// self-update download).
#pragma once

#include <curl/curl.h>

#include <string_view>

namespace agent {

// Certificates are verified against the system roots and also against the
// roots named by SSL_CERT_FILE / SSL_CERT_DIR when set; connect (TLS handshake
// included) within 30 s, TCP keep-alive every 30 s, gzip, HTTP/2 over TLS when
// offered, at most 10 redirects; the proxy for url's scheme from HTTPS_PROXY /
// HTTP_PROXY and NO_PROXY (upper case first, then lower case), set on the
// handle explicitly since libcurl alone ignores upper-case HTTP_PROXY.
void ApplyTransportDefaults(CURL* handle, std::string_view url);

}  // namespace agent
