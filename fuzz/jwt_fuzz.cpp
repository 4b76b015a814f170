// ParseToken on control-plane tokens. The first byte picks the form:
//   bit 0 clear: the rest is the token text, verified against a fixed key;
//   bit 0 set:   the rest is "HEADER\nCLAIMS", signed here with the matching
//                private key, so the claim decoding and checks behind the
//                signature are reached too (bit 1: segments in padded
//                standard base64 instead of unpadded base64url).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_support.h"
#include "jwt/jwt.h"

namespace {

constexpr std::string_view kAudience = "node-fuzz";

struct Keys {
  std::string public_pem = fuzz::DataFile("rsa1024.pub.pem");
  EVP_PKEY* private_key = nullptr;
  Keys() {
    std::string pem = fuzz::DataFile("rsa1024.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    private_key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (private_key == nullptr) fuzz::Fail("test key unreadable");
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

std::string Base64(std::string_view in, bool standard) {
  const char* abc = standard ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += abc[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
  if (standard) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

std::string Sign(std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(512, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, keys().private_key) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    fuzz::Fail("signing failed");
  }
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  if ((mode & 1) == 0) {
    token = std::string(rest);
  } else {
    const std::size_t nl = rest.find('\n');
    std::string_view header = rest.substr(0, nl);
    std::string_view claims =
        nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const bool standard = (mode & 2) != 0;
    // The signature covers the unpadded base64url form whatever the alphabet.
    std::string input = Base64(header, false) + "." + Base64(claims, false);
    token = Base64(header, standard) + "." + Base64(claims, standard) + "." +
            Base64(Sign(input), standard);
  }

  auto parsed =
      agent::jwt::ParseToken(token, keys().public_pem, agent::kControlPlaneIssuer, kAudience);
  if (parsed) {
    // Whatever was accepted names our issuer exactly.
    const auto* iss = parsed->claims.if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->get_string() != agent::kControlPlaneIssuer) {
      fuzz::Fail("accepted a token without the expected issuer");
    }
    (void)parsed->Subject();
  }
  return 0;
}
