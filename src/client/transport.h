// Transport settings shared by every HTTPS client of the agent (heartbeat and
// self-update download).
#pragma once

#include <curl/curl.h>

namespace agent {

// Certificates are verified against the system roots and also against the
// roots named by SSL_CERT_FILE / SSL_CERT_DIR when set; proxies come from
// HTTPS_PROXY / HTTP_PROXY / NO_PROXY (upper case first, then lower case);
// connect within 30 s, TCP keep-alive every 30 s.
void ApplyTransportDefaults(CURL* handle);

}  // namespace agent
