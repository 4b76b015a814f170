#include "jwt/pem.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "jwt/base64.h"

namespace agent::jwt {
namespace {

constexpr std::string_view kPrivateLabel = "RSA PRIVATE KEY";
constexpr std::string_view kPublicLabel = "RSA PUBLIC KEY";

// The type names a view of the PEM text; the bytes, of the decode buffer.
struct PemBlock {
  std::string_view type;
  std::string_view bytes;
};

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits off one line (without its "\n").
std::string_view nextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Whether s begins with the "-----END <type>-----" line's text.
bool startsWithEnd(std::string_view s, std::string_view type) {
  return s.starts_with(kEnd) && s.substr(kEnd.size()).starts_with(type) &&
         s.substr(kEnd.size() + type.size()).starts_with(kDashes);
}

// One block starting at text (which begins with "-----BEGIN "), its bytes
// decoded into out (room for base64DecodedMax(text.size())), or nothing when
// it is not well-formed.
std::optional<PemBlock> decodeBlockAt(std::string_view text, char* out) {
  std::string_view rest = text;
  std::string_view first = trimRightBlanks(nextLine(rest));
  if (first.size() < kBegin.size() + kDashes.size() ||
      first.substr(first.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.type = first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size());
  // Optional "Key: value" header lines (an encrypted key's, say) precede the body.
  std::string_view body = rest;
  for (std::string_view probe = rest; !probe.empty();) {
    if (nextLine(probe).find(':') == std::string_view::npos) break;
    body = probe;
  }
  // The body ends at the first line that begins with the end line's text.
  std::size_t end = std::string_view::npos;
  if (startsWithEnd(body, block.type)) {
    end = 0;
  } else {
    for (std::size_t nl = body.find("\n-----END "); nl != std::string_view::npos;
         nl = body.find("\n-----END ", nl + 1)) {
      if (startsWithEnd(body.substr(nl + 1), block.type)) {
        end = nl + 1;
        break;
      }
    }
    if (end == std::string_view::npos) return std::nullopt;
  }
  std::string_view after = body.substr(end + kEnd.size() + block.type.size() + kDashes.size());
  std::string_view trailer = trimRightBlanks(nextLine(after));
  if (!trailer.empty()) return std::nullopt;
  std::optional<std::size_t> n = base64Decode(body.substr(0, end), out, false, true, true);
  if (!n) return std::nullopt;
  block.bytes = std::string_view(out, *n);
  return block;
}

// The first well-formed block of the text; text before and after is ignored.
// Its bytes are decoded into out, with room for base64DecodedMax(text.size()).
std::optional<PemBlock> firstPemBlock(std::string_view text, char* out) {
  std::size_t pos = 0;
  while (true) {
    std::size_t at;
    if (pos == 0 && text.substr(0, kBegin.size()) == kBegin) {
      at = 0;
    } else {
      at = text.find("\n-----BEGIN ", pos == 0 ? 0 : pos - 1);
      if (at == std::string_view::npos) return std::nullopt;
      ++at;
    }
    if (auto block = decodeBlockAt(text.substr(at), out)) return block;
    pos = at + 1;
  }
}

// Strictly PKCS#1 (RSAPrivateKey / RSAPublicKey): OpenSSL 3's decoder API
// would also unwrap PKCS#8 and SubjectPublicKeyInfo bodies, which must be
// refused, so the PKCS#1 readers are used directly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
// n = p*q and d*e = 1 modulo p-1 and q-1. Cheaper than a full check with
// primality tests, which would cost far more than the signature itself.
bool consistent(const RSA* rsa) {
  const BIGNUM *n, *e, *d, *p, *q;
  RSA_get0_key(rsa, &n, &e, &d);
  RSA_get0_factors(rsa, &p, &q);
  if (n == nullptr || e == nullptr || d == nullptr || p == nullptr || q == nullptr) return false;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> t(BN_new(), BN_free), de(BN_new(), BN_free),
      pm1(BN_new(), BN_free);
  if (!ctx || !t || !de || !pm1) return false;
  if (BN_cmp(p, BN_value_one()) <= 0 || BN_cmp(q, BN_value_one()) <= 0) return false;
  if (BN_mul(t.get(), p, q, ctx.get()) != 1 || BN_cmp(t.get(), n) != 0) return false;
  if (BN_mul(de.get(), d, e, ctx.get()) != 1) return false;
  for (const BIGNUM* prime : {p, q}) {
    if (BN_sub(pm1.get(), prime, BN_value_one()) != 1 ||
        BN_mod(t.get(), de.get(), pm1.get(), ctx.get()) != 1 || !BN_is_one(t.get())) {
      return false;
    }
  }
  return true;
}

std::string decodeFailure(bool private_key) {
  return std::string("failed to parse PKCS#1 RSA ") + (private_key ? "private key" : "public key");
}

Result<Rsa> decodeRsa(std::string_view der, bool private_key) {
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = data;
  Rsa rsa(private_key ? d2i_RSAPrivateKey(nullptr, &data, static_cast<long>(der.size()))
                      : d2i_RSAPublicKey(nullptr, &data, static_cast<long>(der.size())));
  if (!rsa) return Error(opensslReason(decodeFailure(private_key)));
  if (static_cast<std::size_t>(data - start) != der.size()) {
    return Error(decodeFailure(private_key) + ": trailing data");
  }
  if (private_key && !consistent(rsa.get())) {
    return Error("invalid RSA private key: inconsistent values");
  }
  return rsa;
}

#pragma GCC diagnostic pop

}  // namespace

std::string opensslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string out(fallback);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      out += ": ";
      out += reason;
    }
  }
  ERR_clear_error();
  return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void RsaFree::operator()(RSA* r) const { RSA_free(r); }
#pragma GCC diagnostic pop

namespace {

// The DER of the first PEM block, which must carry the label of its kind,
// decoded as that kind of key.
Result<Rsa> parseRsa(std::string_view pem, bool private_key) {
  DecodeBuffer buffer(base64DecodedMax(pem.size()));
  std::optional<PemBlock> block = firstPemBlock(pem, buffer.data());
  if (!block || block->type != (private_key ? kPrivateLabel : kPublicLabel)) {
    return Error(std::string("failed to decode PEM block containing ") +
                 (private_key ? "private key" : "public key"));
  }
  return decodeRsa(block->bytes, private_key);
}

}  // namespace

Result<Pkey> parsePrivateKey(std::string_view pem) {
  Result<Rsa> rsa = parseRsa(pem, true);
  if (!rsa) return rsa.error();
  Pkey key(EVP_PKEY_new());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!key || EVP_PKEY_assign_RSA(key.get(), rsa->get()) != 1) {
    return Error(opensslReason(decodeFailure(true)));
  }
#pragma GCC diagnostic pop
  rsa->release();  // now the key's
  return key;
}

Result<Rsa> parsePublicKey(std::string_view pem) { return parseRsa(pem, false); }

}  // namespace agent::jwt
