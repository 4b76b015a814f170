// Authentication of every request under the API prefix.
#include <string_view>

#include "jwt/jwt.h"
#include "logger/logger.h"
#include "server/helpers.h"
#include "server/server_impl.h"

namespace agent {

Status Server::Impl::SignatureVerificationMiddleware(http::Ctx& c) {
  static constexpr std::string_view kScheme = "Bearer ";
  const std::string_view header = c.Get("Authorization");
  if (header.size() < kScheme.size() || header.substr(0, kScheme.size()) != kScheme) {
    return JSONFail(c, 401, "missing or invalid authorization header");
  }
  auto token = jwt::ParseToken(header.substr(kScheme.size()), cfg.VerificationKey,
                               kControlPlaneIssuer, cfg.NodeName);
  if (!token) {
    // Only the error's text: never the token, the header or the key.
    log::Debug("jwt verification failed", "err", token.error());
    return JSONFail(c, 401, "unauthorized");
  }
  if (token->Subject() != cfg.NodeName) return JSONFail(c, 401, "unauthorized");
  return c.Next();
}

}  // namespace agent
