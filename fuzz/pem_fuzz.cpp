// The PEM readers: the input is the key text given to CreateToken (private
// key) and to ParseToken (public key, with a token that the fixed key signed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_support.h"
#include "jwt/jwt.h"

namespace {

const std::string& token() {
  static const std::string t = [] {
    auto made = agent::jwt::CreateToken(
        fuzz::DataFile("rsa1024.pem"), agent::kControlPlaneIssuer, "node-fuzz", "node-fuzz",
        nullptr, std::chrono::system_clock::now() + std::chrono::hours(24 * 365));
    if (!made) fuzz::Fail("cannot make the fixed token");
    return *made;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view pem(reinterpret_cast<const char*>(data), size);
  auto parsed = agent::jwt::ParseToken(token(), pem, agent::kControlPlaneIssuer, "node-fuzz");
  (void)parsed;
  auto made = agent::jwt::CreateToken(pem, "iss", "sub", "aud", nullptr,
                                      std::chrono::system_clock::now() + std::chrono::minutes(5));
  if (made && made->find('.') == std::string::npos) fuzz::Fail("token without segments");
  return 0;
}
