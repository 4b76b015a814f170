#include "client/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"

namespace agent {

namespace {
constexpr std::chrono::seconds kHandshakeLimit{10};
}  // namespace

// The handshake limit, kept by three callbacks: a new socket clears the state,
// the TLS context of the new connection (made once TCP is connected) starts
// the clock, the end of the handshake stops it; progress, reported at least
// once a second, aborts the transfer once the clock passes the limit.
struct TransportHooks {
  static int ExIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  static int OnSocket(void* user, curl_socket_t, curlsocktype) {
    auto* state = static_cast<TransportState*>(user);
    state->handshake_started_.reset();
    state->handshake_timed_out_ = false;
    return CURL_SOCKOPT_OK;
  }

  static void StartHandshake(TransportState* state, SSL_CTX* ctx) {
    state->handshake_started_ = std::chrono::steady_clock::now();
    SSL_CTX_set_ex_data(ctx, ExIndex(), state);
    SSL_CTX_set_info_callback(ctx, &OnTlsInfo);
  }

  static void OnTlsInfo(const SSL* ssl, int where, int) {
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    auto* state =
        static_cast<TransportState*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ExIndex()));
    if (state != nullptr) state->handshake_started_.reset();
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<TransportState*>(user);
    if (state->handshake_started_ &&
        std::chrono::steady_clock::now() - *state->handshake_started_ >= kHandshakeLimit) {
      state->handshake_timed_out_ = true;
      return 1;
    }
    return 0;
  }

  static bool TimedOut(const TransportState& state) { return state.handshake_timed_out_; }
};

namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// The upper-case form wins, as in most Linux programs' proxy handling.
const char* EnvEither(const char* upper, const char* lower) {
  const char* v = Env(upper);
  return v != nullptr ? v : Env(lower);
}

// Called for each new TLS connection once its TCP connection is up.
// libcurl has already loaded the system bundle into the store; the roots named
// by SSL_CERT_FILE / SSL_CERT_DIR are trusted in addition, not instead.
CURLcode OnTlsContext(CURL*, void* ssl_ctx, void* user) {
  TransportHooks::StartHandshake(static_cast<TransportState*>(user),
                                 static_cast<SSL_CTX*>(ssl_ctx));
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  // An unreadable file or directory adds nothing; the system roots still apply.
  if (const char* file = Env("SSL_CERT_FILE")) X509_STORE_load_file(store, file);
  if (const char* dir = Env("SSL_CERT_DIR")) {
    std::string_view dirs(dir);
    while (!dirs.empty()) {
      std::size_t colon = dirs.find(':');
      std::string one(dirs.substr(0, colon));
      if (!one.empty()) X509_STORE_load_path(store, one.c_str());
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return CURLE_OK;
}

void ApplyBase(CURL* handle, TransportState& state) {
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  // Connect, TLS handshake included; the handshake alone has its own limit.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, &TransportHooks::OnSocket);
  curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, &state);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &TransportHooks::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
  // Idle connections are reused for up to 90 s.
  curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // A cached store would be shared between connections and miss the additions below.
  curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &OnTlsContext);
  curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &state);
}

}  // namespace

void ApplyTransportDefaults(CURL* handle, std::string_view url, TransportState& state) {
  ApplyBase(handle, state);
  // libcurl alone would ignore HTTP_PROXY and prefer the lower-case forms;
  // an explicit empty proxy also stops it from reading the environment again.
  bool https = url.size() >= 8 && strncasecmp(url.data(), "https://", 8) == 0;
  const char* proxy =
      https ? EnvEither("HTTPS_PROXY", "https_proxy") : EnvEither("HTTP_PROXY", "http_proxy");
  curl_easy_setopt(handle, CURLOPT_PROXY, proxy != nullptr ? proxy : "");
  const char* no_proxy = EnvEither("NO_PROXY", "no_proxy");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, no_proxy != nullptr ? no_proxy : "");
}

std::string TransferError(CURLcode rc, const char* errbuf, const TransportState& state) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && TransportHooks::TimedOut(state)) {
    return "TLS handshake timeout";
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return std::string(TrimSpace(errbuf));
  return curl_easy_strerror(rc);
}

}  // namespace agent
