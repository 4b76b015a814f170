/*
 * Makes and checks compact RS256 tokens. Creation collects claims in a name-sorted map, writes
 * them as JSON, signs the encoded header and payload, and appends the signature. Parsing runs the
 * other way: key, split, decode, signature, then claims, so the payload's JSON is not read until
 * the signature holds. Both directions apply the same type rules to registered claims through
 * numericDate, isStringClaim and isAudience. Failures come back as Result errors.
 */
#include "jwt/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "jwt/base64.h"
#include "jwt/pem.h"

namespace agent::jwt {
namespace {

// Fixed for every token: {"alg":"RS256","typ":"JWT"}.
constexpr std::string_view kHeaderJson = R"({"alg":"RS256","typ":"JWT"})";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Borrows the key. Signing asks OpenSSL twice: once without a buffer for the size needed, then
// again to write the signature.
Result<std::string> signRs256(EVP_PKEY* key, std::string_view input) {
  int bits = EVP_PKEY_get_bits(key);
  // parsePrivateKey does not look at the key's size, so a short private key is refused here.
  if (bits < kMinRsaBits) {
    return Error("failed to sign token: RSA key of " + std::to_string(bits) +
                 " bits is shorter than " + std::to_string(kMinRsaBits));
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null output buffer this sets len to the largest possible signature, 256 bytes for a
  // 2048-bit key, and signs nothing yet.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1) {
    return Error(opensslReason("failed to sign token"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return Error(opensslReason("failed to sign token"));
  }
  // The second call has set len to the bytes really written, so any unused tail is dropped.
  sig.resize(len);
  return sig;
}

// The legacy RSA routines work on the decoded key as it is; the EVP path
// would first export it to a provider on every call, which costs more than
// the verification itself.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool verifyRs256(RSA* rsa, std::string_view input, std::string_view sig) {
  // parsePublicKey accepts a short key; it is turned down here, and the caller sees the same
  // result as for a bad signature.
  if (RSA_bits(rsa) < kMinRsaBits) return false;
  // The digest's own routines, on the stack: EVP_Digest allocates and frees
  // a context per call, and the one-shot SHA256() also looks the algorithm
  // up in the providers.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX sha;
  if (SHA256_Init(&sha) != 1 || SHA256_Update(&sha, input.data(), input.size()) != 1 ||
      SHA256_Final(digest, &sha) != 1) {
    // Leftover entries in the thread's queue would otherwise show up as the reason in a later,
    // unrelated opensslReason call.
    ERR_clear_error();
    return false;
  }
  // RSA_verify also fails when the signature's length differs from the modulus size, so no
  // separate length check is needed.
  bool ok = RSA_verify(NID_sha256, digest, sizeof digest,
                       reinterpret_cast<const unsigned char*>(sig.data()),
                       static_cast<unsigned int>(sig.size()), rsa) == 1;
  // Clearing wipes every slot of the queue, several times the cost of
  // looking whether there is anything to clear, which there rarely is.
  if (ERR_peek_error() != 0) ERR_clear_error();
  return ok;
}
#pragma GCC diagnostic pop

// ---- claims ----

bool isTimeClaim(std::string_view name) { return name == "exp" || name == "nbf" || name == "iat"; }
// These must be strings in both directions. ParseToken later reads iss as a string on the strength
// of this check.
bool isStringClaim(std::string_view name) {
  return name == "iss" || name == "sub" || name == "jti";
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the end of the year.
  y -= m <= 2;
  // Integer division rounds toward zero, so subtracting 399 first gives the floor for negative
  // years and keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March: 1 March gives 0, and 1 January gives (153 * 10 + 2) / 5
  // + 1 - 1 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM).
std::optional<std::int64_t> parseRfc3339(std::string_view s) {
  // Reads exactly n decimal digits at a fixed place; nothing if the text ends too soon or holds
  // another character there.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
      v = v * 10 + (s[k] - '0');
    }
    return v;
  };
  auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2), hour = digits(11, 2),
       minute = digits(14, 2), second = digits(17, 2);
  // The digit tests come first: a value for second proves at least 19 characters, so the separator
  // indexes that follow are in range.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A dot needs at least one digit after it. The fraction is checked for form but does not enter
    // the result.
    if (i == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = digits(i + 1, 2), om = digits(i + 4, 2);
    // A value in om proves the text reaches i + 5, so reading the colon at i + 3 is in range.
    if (!oh || !om || s[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // A zone ahead of UTC gives a positive offset, subtracted at the end: 12:00:00+02:00 has
    // offset 7200 and becomes 10:00:00 UTC.
    offset = (*oh * 60 + *om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone makes the whole string invalid.
  if (i != s.size()) return std::nullopt;
  return daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
         *hour * 3600 + *minute * 60 + *second - offset;
}

// Drops the fraction toward zero, so 1.9 gives 1 and -1.9 gives -1.
std::optional<std::int64_t> secondsFromDouble(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  d = std::trunc(d);
  // The limits lie just inside the int64 range (about 9.22e18), because casting a double beyond
  // that range is undefined.
  if (d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// A numeric date as whole seconds: a JSON number (fraction dropped), or a
// string holding such a number or an RFC 3339 date-time.
Result<std::int64_t> numericDate(std::string_view name, const json::Value& v) {
  const auto bad = [name] {
    return Error("invalid " + std::string(name) + " claim: not a numeric date");
  };
  switch (v.kind()) {
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      // A larger value would not fit the signed result and could turn into a negative time.
      if (v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return bad();
      }
      return static_cast<std::int64_t>(v.get_uint64());
    case boost::json::kind::double_: {
      auto s = secondsFromDouble(v.get_double());
      if (!s) return bad();
      return *s;
    }
    case boost::json::kind::string: {
      const std::string_view text = v.get_string();
      // The date form is tried first. "1700000000" is too short for it, so it falls through to the
      // JSON parser and is read as a number.
      if (auto t = parseRfc3339(text)) return *t;
      Result<json::Value> num = json::Parse(text);
      // Recursion goes one level at most: a string holding another quoted string is not a number
      // and is refused.
      if (num && num->is_number()) return numericDate(name, *num);
      return bad();
    }
    default:
      return bad();
  }
}

// An audience is a string, or an array of strings (one string counts as a
// list of one).
bool isAudience(const json::Value& v) {
  // An empty array also passes this type check, but namesAudience then matches nothing in it.
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const json::Value& e : v.get_array()) {
    if (!e.is_string()) return false;
  }
  return true;
}

Error badAudience() { return Error("invalid aud claim: not a string or an array of strings"); }

// Whether an audience (isAudience) names this one.
bool namesAudience(const json::Value& v, std::string_view audience) {
  // Relies on isAudience having passed: a value that is not a string is taken as an array, and its
  // elements as strings. The match is exact, including case.
  if (v.is_string()) return v.get_string() == audience;
  for (const json::Value& e : v.get_array()) {
    if (e.get_string() == audience) return true;
  }
  return false;
}

// Any JSON value through the one writer; object members in name order.
void writeValue(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      w.null();
      break;
    case boost::json::kind::bool_:
      w.boolean(v.get_bool());
      break;
    case boost::json::kind::int64:
      w.int64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      w.uint64(v.get_uint64());
      break;
    case boost::json::kind::double_:
      w.number(v.get_double());
      break;
    case boost::json::kind::string:
      w.string(v.get_string());
      break;
    case boost::json::kind::array:
      w.begin_array();
      for (const json::Value& e : v.get_array()) writeValue(w, e);
      w.end_array();
      break;
    case boost::json::kind::object: {
      // Holds views of the keys and pointers to the values inside v, so sorting copies no JSON; v
      // must stay unchanged until the loop ends.
      std::map<std::string_view, const json::Value*> sorted;
      for (const auto& m : v.get_object()) sorted[m.key()] = &m.value();
      w.begin_object();
      for (const auto& [k, e] : sorted) {
        w.key(k);
        writeValue(w, *e);
      }
      w.end_object();
      break;
    }
  }
}

// A claim's value as placed in a created token, checked against the
// registered claim's type.
Result<json::Value> normaliseClaim(const std::string& name, const json::Value& v) {
  // Time claims become whole-second integers whatever form they came in: the string "1700000000.9"
  // is written as 1700000000.
  if (isTimeClaim(name)) {
    Result<std::int64_t> t = numericDate(name, v);
    if (!t) return t.error();
    return json::Value(*t);
  }
  if (isStringClaim(name)) {
    if (!v.is_string()) return Error("invalid " + name + " claim: not a string");
    return v;
  }
  if (name == "aud") {
    if (!isAudience(v)) return badAudience();
    if (v.is_array()) return v;
    // A single string is wrapped, so a created token carries aud as an array in either case.
    return json::Value(boost::json::array{v});
  }
  // Names that are not registered pass through with no type check.
  return v;
}

}  // namespace

const Error& ErrInvalidToken() {
  static const Error err("invalid token");
  return err;
}

std::string_view Token::Subject() const {
  const json::Value* sub = claims.if_contains("sub");
  // ParseToken already refuses a sub of another kind; this covers a Token whose claims were filled
  // in some other way.
  if (sub == nullptr || !sub->is_string()) return {};
  return sub->get_string();
}

Result<std::string> CreateToken(std::string_view private_key_pem, std::string_view issuer,
                                std::string_view subject, std::string_view audience,
                                const Claims* extra, std::chrono::system_clock::time_point expiry) {
  Result<Pkey> key = parsePrivateKey(private_key_pem);
  if (!key) return key.error();

  std::map<std::string, json::Value> claims;
  claims["sub"] = boost::json::string(subject);
  claims["exp"] =
      std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count();
  claims["iss"] = boost::json::string(issuer);
  claims["aud"] = boost::json::array{boost::json::string(audience)};
  // Extras are applied after the four defaults, so an extra claim named sub, exp, iss or aud
  // replaces the value from the arguments.
  if (extra != nullptr) {
    for (const auto& [name, value] : *extra) {
      Result<json::Value> v = normaliseClaim(name, value);
      if (!v) return v.error();
      claims[name] = std::move(*v);
    }
  }

  json::Writer w;
  w.begin_object();
  for (const auto& [name, value] : claims) {  // std::map: bytewise name order
    w.key(name);
    writeValue(w, value);
  }
  w.end_object();
  // The writer is asked for its status once, after the whole object, and before its text is used.
  if (!w.status()) return w.status().error();

  std::string token = base64Url(kHeaderJson);
  token += '.';
  token += base64Url(w.str());
  // At this point token holds exactly header, dot and payload, which is the signed input. The
  // second dot must be added after signing, or verification would fail.
  Result<std::string> sig = signRs256(key->get(), token);
  if (!sig) return sig.error();
  token += '.';
  token += base64Url(*sig);
  return token;
}

Result<Token> ParseToken(std::string_view token, std::string_view public_key_pem,
                         std::string_view issuer, std::string_view audience) {
  // The clock is read once, so all time claims are compared with the same instant.
  return ParseToken(token, public_key_pem, issuer, audience, std::chrono::system_clock::now());
}

Result<Token> ParseToken(std::string_view token, std::string_view public_key_pem,
                         std::string_view issuer, std::string_view audience,
                         std::chrono::system_clock::time_point now_point) {
  // The key comes first, so an unusable key is reported before any fault of the token.
  Result<Rsa> key = parsePublicKey(public_key_pem);
  if (!key) return key.error();

  std::string_view text = TrimSpace(token);
  if (text.empty()) return Error("invalid token format: empty text");
  if (text.front() == '{') {
    return Error("invalid token format: only the compact serialisation is accepted");
  }
  std::size_t dot1 = text.find('.');
  // Without a first dot, npos is carried over; searching from npos + 1 would wrap to 0 and start
  // over.
  std::size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  // A third dot is refused too. "a.b.c" gives dot1 = 1 and dot2 = 3.
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return Error("invalid token format: expected three segments separated by two dots");
  }
  std::string_view segments[3] = {text.substr(0, dot1), text.substr(dot1 + 1, dot2 - dot1 - 1),
                                  text.substr(dot2 + 1)};
  static constexpr const char* kNames[3] = {"header", "payload", "signature"};
  // The three decoded segments side by side in one buffer.
  DecodeBuffer buffer(base64DecodedMax(segments[0].size()) + base64DecodedMax(segments[1].size()) +
                      base64DecodedMax(segments[2].size()));
  std::string_view decoded[3];
  bool canonical[3] = {};
  char* out = buffer.data();
  for (int i = 0; i < 3; ++i) {
    std::string_view seg = segments[i];
    // Padding is judged for each segment by its last character, so padded and unpadded segments
    // may be mixed in one token.
    bool padded = !seg.empty() && seg.back() == '=';
    std::optional<std::size_t> n = base64Decode(seg, out, true, padded, false, &canonical[i]);
    if (!n) {
      return Error(std::string("invalid token format: failed to decode ") + kNames[i] +
                   " segment as base64");
    }
    // The views point into buffer and last as long as this call. Moving out by the bytes written
    // stays within the sum of the three maxima.
    decoded[i] = std::string_view(out, *n);
    out += *n;
  }
  // Most tokens carry the very header this side writes, an object as it stands.
  if (decoded[0] != kHeaderJson && !json::IsObject(decoded[0])) {
    return Error("invalid token format: header is not a JSON object");
  }

  // Every token is verified as RS256, whatever its header names.
  // The signed input is the canonical encoding of what was decoded: most
  // tokens already are, and their first two segments serve as they stand.
  std::string recoded;
  // A padded "e30=" decodes to {} and is encoded again as "e30", so a signature made over the
  // unpadded form still verifies.
  if (!canonical[0] || !canonical[1]) recoded = base64Url(decoded[0]) + "." + base64Url(decoded[1]);
  std::string_view input = canonical[0] && canonical[1] ? text.substr(0, dot2) : recoded;
  // Checked before the payload is parsed, so claim errors are reported just for tokens with a
  // valid signature.
  if (!verifyRs256(key->get(), input, decoded[2])) return ErrInvalidToken();

  Result<json::Value> payload = json::Parse(decoded[1]);
  if (!payload) return payload.error().wrap("invalid token claims");
  if (!payload->is_object()) return Error("invalid token claims: not a JSON object");
  const boost::json::object& claims = payload->get_object();

  // Optionals tell an absent claim from a present one; the checks below skip both an absent claim
  // and one that is 0.
  std::optional<std::int64_t> exp, nbf, iat;
  const json::Value* aud = nullptr;
  // All types are checked before any value is compared, so a malformed claim is reported as such
  // even in an expired token.
  for (const auto& m : claims) {
    std::string_view name = m.key();
    if (isStringClaim(name)) {
      if (!m.value().is_string())
        return Error("invalid " + std::string(name) + " claim: not a string");
    } else if (isTimeClaim(name)) {
      Result<std::int64_t> t = numericDate(name, m.value());
      if (!t) return t.error();
      (name == "exp" ? exp : name == "nbf" ? nbf : iat) = *t;
    } else if (name == "aud") {
      if (!isAudience(m.value())) return badAudience();
      // Points into payload, so it is valid until the claims are moved out at the end.
      aud = &m.value();
    }
  }

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(now_point.time_since_epoch()).count();
  // The bounds allow no leeway: with iat and nbf 100 and exp 200, the token is accepted from
  // second 100 through 199.
  if (iat && *iat != 0 && now < *iat) return Error("\"iat\" not satisfied: issued in the future");
  // A token without exp (or exp 0) does not expire by this check; the
  // control plane is expected to always set one.
  if (exp && *exp != 0 && now >= *exp) return ErrInvalidToken();
  if (nbf && *nbf != 0 && now < *nbf) return Error("\"nbf\" not satisfied: not valid yet");
  const json::Value* iss = claims.if_contains("iss");
  // The issuer is required. The loop above has already refused an iss that is not a string, so
  // get_string holds here.
  if (iss == nullptr || iss->get_string() != issuer) return ErrInvalidToken();
  if (aud == nullptr || !namesAudience(*aud, audience)) return ErrInvalidToken();

  // Moving the object out leaves claims, iss and aud unusable, so this has to come last.
  return Token{std::move(payload->get_object())};
}

}  // namespace agent::jwt
