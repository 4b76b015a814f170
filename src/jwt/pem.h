// The RSA keys of tokens read from PEM text: PKCS#1 blocks, their DER, and
// the checks a key must pass (size, consistency).
#pragma once

#include <openssl/evp.h>
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::jwt {

// Keys shorter than this are refused, for signing and verifying alike.
inline constexpr int kMinRsaBits = 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The first queued OpenSSL reason, or fallback; clears the thread's queue.
std::string opensslReason(std::string_view fallback);

struct RsaFree {
  void operator()(RSA* r) const;
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

// The key of the first "RSA PRIVATE KEY" or "RSA PUBLIC KEY" block of `pem`.
// A public key only verifies, which the RSA routines do on the key as
// decoded: wrapping it for the EVP ones would cost an allocation, a lock and
// their release per request.
Result<Pkey> parsePrivateKey(std::string_view pem);
Result<Rsa> parsePublicKey(std::string_view pem);

}  // namespace agent::jwt
