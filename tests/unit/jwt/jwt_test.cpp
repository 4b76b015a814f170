#include "jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace agent::jwt {
namespace {

std::string ReadData(const std::string& name) {
  std::ifstream in(std::string(TEST_DATA_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& Priv() {
  static const std::string k = ReadData("rsa2048.pem");
  return k;
}
const std::string& Pub() {
  static const std::string k = ReadData("rsa2048.pub.pem");
  return k;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string B64Url(std::string_view in, bool pad = false, bool standard = false) {
  std::string out;
  out.resize(4 * ((in.size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n);
  if (!standard) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

// Signs arbitrary header and claims texts with RS256, independently of CreateToken.
std::string Sign(const std::string& header, const std::string& claims,
                 const std::string& key_pem = Priv()) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), -1), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::string input = B64Url(header) + "." + B64Url(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get());
  EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                 input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return input + "." + B64Url(sig);
}

constexpr const char* kRs256 = R"({"alg":"RS256","typ":"JWT"})";
constexpr const char* kIss = "control-plane.deployment-platform";

std::string ClaimsJson(const std::string& extra, bool with_exp = true, std::int64_t now = Now()) {
  std::string c = R"({"iss":"control-plane.deployment-platform","aud":["node-1"],"sub":"node-1")";
  if (with_exp) c += R"(,"exp":)" + std::to_string(now + 300);
  return c + extra + "}";
}

std::string Payload(const std::string& token) {
  std::string seg = token.substr(token.find('.') + 1);
  seg = seg.substr(0, seg.find('.'));
  for (char& c : seg) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (seg.size() % 4) seg += '=';
  std::string out(seg.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(seg.data()),
                          static_cast<int>(seg.size()));
  out.resize(n);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

TEST(CreateToken, FixedHeaderAndClaimsInNameOrder) {
  auto exp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));
  Result<std::string> tok =
      CreateToken(Priv(), "node<&>", "node<&>", "https://cp/api///", nullptr, exp);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(tok->substr(0, tok->find('.')), "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_EQ(Payload(*tok), R"({"aud":["https://cp/api///"],"exp":1700000000,)"
                           R"("iss":"node\u003c\u0026\u003e","sub":"node\u003c\u0026\u003e"})");
  EXPECT_EQ(tok->find('='), std::string::npos);

  Claims extra{{"zz", boost::json::value(true)},
               {"exp", boost::json::value(1800000000.7)},
               {"azp", boost::json::value("x")},
               {"aud", boost::json::value("one")}};
  tok = CreateToken(Priv(), "i", "s", "a", &extra, exp);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(Payload(*tok),
            R"({"aud":["one"],"azp":"x","exp":1800000000,"iss":"i","sub":"s","zz":true})");

  Claims bad{{"iss", boost::json::value(5)}};
  EXPECT_FALSE(CreateToken(Priv(), "i", "s", "a", &bad, exp));
}

TEST(CreateToken, RoundTripsThroughParseToken) {
  auto exp = std::chrono::system_clock::now() + std::chrono::seconds(300);
  Result<std::string> tok = CreateToken(Priv(), kIss, "node-1", "node-1", nullptr, exp);
  ASSERT_TRUE(tok);
  Result<Token> parsed = ParseToken(*tok, Pub(), kIss, "node-1");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Subject(), "node-1");
}

TEST(Keys, PemBlockSelectionAndKeyChecks) {
  const std::string priv_err = "failed to decode PEM block containing private key";
  const std::string pub_err = "failed to decode PEM block containing public key";
  auto exp = std::chrono::system_clock::now() + std::chrono::seconds(300);
  auto create = [&](const std::string& key) {
    return CreateToken(key, kIss, "node-1", "node-1", nullptr, exp);
  };
  auto create_error = [&](const std::string& key) {
    Result<std::string> r = create(key);
    return r ? std::string("ok") : r.error().message();
  };

  EXPECT_EQ(create_error(Pub()), priv_err);
  EXPECT_EQ(create_error("no pem here"), priv_err);
  EXPECT_EQ(create_error(""), priv_err);
  std::string pkcs8 = ReadData("pkcs8-relabelled.pem");
  std::string relabelled = pkcs8;
  relabelled.replace(relabelled.find("RSA PRIVATE"), 11, "PRIVATE");
  relabelled.replace(relabelled.find("RSA PRIVATE"), 11, "PRIVATE");
  EXPECT_EQ(create_error(relabelled), priv_err);  // PKCS#8 container
  EXPECT_EQ(create_error("-----BEGIN rsa private key-----" + Priv().substr(31)), priv_err);
  // A PKCS#8 body under the PKCS#1 label is a parser error, not the PEM text.
  std::string parser_err = create_error(pkcs8);
  EXPECT_NE(parser_err, priv_err);
  EXPECT_NE(parser_err, "ok");
  // Keys below 1024 bits are refused for signing.
  std::string short_err = create_error(ReadData("rsa512.pem"));
  EXPECT_NE(short_err, "ok");
  EXPECT_NE(short_err, priv_err);

  // Comment lines before the block and a second block after it are ignored.
  EXPECT_EQ(create_error("# agent key\nsome words\n" + Priv() + ReadData("other2048.pem")), "ok");
  // A broken first block is skipped like any other text.
  EXPECT_EQ(create_error("-----BEGIN RSA PRIVATE KEY-----\n%%%\n-----END RSA PRIVATE KEY-----\n" +
                         Priv()),
            "ok");

  Result<std::string> tok = create(Priv());
  ASSERT_TRUE(tok);
  auto parse_error = [&](const std::string& key) {
    Result<Token> r = ParseToken(*tok, key, kIss, "node-1");
    if (r) return std::string("ok");
    return r.error().is(ErrInvalidToken()) ? std::string("ErrInvalidToken") : r.error().message();
  };
  EXPECT_EQ(parse_error(ReadData("rsa2048.spki.pem")), pub_err);
  EXPECT_EQ(parse_error(Priv()), pub_err);
  // The body's line ends and blanks count for nothing; a URL-alphabet
  // character is not base64 of a PEM body.
  const std::size_t body = Pub().find('\n') + 1;
  std::string spaced = Pub();
  spaced.insert(body + 5, " \t");
  for (std::size_t at = spaced.find('\n'); at != std::string::npos; at = spaced.find('\n', at + 2))
    spaced.insert(at, "\r");
  EXPECT_EQ(parse_error(spaced), "ok");
  std::string url_digit = Pub();
  url_digit[body + 7] = '_';
  EXPECT_EQ(parse_error(url_digit), pub_err);
  EXPECT_NE(parse_error(ReadData("spki-relabelled.pem")), "ok");
  EXPECT_NE(parse_error(ReadData("spki-relabelled.pem")), pub_err);
  EXPECT_EQ(parse_error("comment\n" + Pub() + ReadData("other2048.pub.pem")), "ok");
  EXPECT_EQ(parse_error(ReadData("other2048.pub.pem") + Pub()), "ErrInvalidToken");
  EXPECT_EQ(parse_error(ReadData("rsa2048.spki.pem") + Pub()), pub_err);
  // A short key cannot verify anything.
  std::string short_tok = Sign(kRs256, ClaimsJson(""), ReadData("rsa512.pem"));
  Result<Token> r = ParseToken(short_tok, ReadData("rsa512.pub.pem"), kIss, "node-1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidToken()));
}

enum class Want { kOk, kInvalid, kOther };

struct ParseCase {
  const char* name;
  std::function<std::string()> token;
  Want want;
};

TEST(ParseToken, OutcomeTable) {
  // The checks run at an instant the test sets, years before the real one:
  // the cases at the edge of a second do not race the clock, and a check
  // that read the clock anyway would let the expired "exp next second" and
  // the past "iat one second ahead" through.
  constexpr std::int64_t now = 1700000000;
  auto signed_claims = [](std::string claims_json) {
    return [=] { return Sign(kRs256, claims_json); };
  };
  auto claims = [](const std::string& extra, bool with_exp = true) {
    return ClaimsJson(extra, with_exp, now);
  };
  auto with = [claims](std::string extra, bool with_exp = true) {
    return [=] { return Sign(kRs256, claims(extra, with_exp)); };
  };
  auto at = [](std::int64_t delta) { return std::to_string(now + delta); };
  const std::string base = R"({"iss":"control-plane.deployment-platform","sub":"node-1",)";

  const ParseCase cases[] = {
      {"valid", with(""), Want::kOk},
      {"exp now", [&] { return Sign(kRs256, base + R"("aud":"node-1","exp":)" + at(0) + "}"); },
       Want::kInvalid},
      {"exp next second",
       [&] { return Sign(kRs256, base + R"("aud":"node-1","exp":)" + at(1) + "}"); }, Want::kOk},
      {"exp fraction truncated",
       [&] { return Sign(kRs256, base + R"("aud":"node-1","exp":)" + at(0) + ".9}"); },
       Want::kInvalid},
      {"exp rfc3339 in future",
       signed_claims(base + R"("aud":"node-1","exp":"2999-01-01T00:00:00Z"})"), Want::kOk},
      {"exp as numeric string",
       [&] { return Sign(kRs256, base + R"("aud":"node-1","exp":")" + at(60) + "\"}"); },
       Want::kOk},
      {"exp of wrong type", signed_claims(base + R"("aud":"node-1","exp":true})"), Want::kOther},
      {"no exp", with("", false), Want::kOk},
      {"exp zero", signed_claims(base + R"("aud":"node-1","exp":0})"), Want::kOk},
      {"no exp, wrong audience", signed_claims(base + R"("aud":"node-2"})"), Want::kInvalid},
      {"aud string", [&] { return Sign(kRs256, base + R"("aud":"node-1","exp":)" + at(60) + "}"); },
       Want::kOk},
      {"aud list holding it",
       [&] { return Sign(kRs256, base + R"("aud":["x","node-1"],"exp":)" + at(60) + "}"); },
       Want::kOk},
      {"aud list without it",
       [&] { return Sign(kRs256, base + R"("aud":["x","Node-1"],"exp":)" + at(60) + "}"); },
       Want::kInvalid},
      {"aud missing", [&] { return Sign(kRs256, base + R"("exp":)" + at(60) + "}"); },
       Want::kInvalid},
      {"aud of wrong type",
       [&] { return Sign(kRs256, base + R"("aud":[1],"exp":)" + at(60) + "}"); }, Want::kOther},
      {"iss case differs",
       [&] {
         return Sign(kRs256, R"({"iss":"Control-plane.deployment-platform","aud":"node-1","exp":)" +
                                 at(60) + "}");
       },
       Want::kInvalid},
      {"iss missing", [&] { return Sign(kRs256, R"({"aud":"node-1","exp":)" + at(60) + "}"); },
       Want::kInvalid},
      {"iss not a string",
       [&] { return Sign(kRs256, R"({"iss":1,"aud":"node-1","exp":)" + at(60) + "}"); },
       Want::kOther},
      {"iat one second ahead", [&] { return Sign(kRs256, claims(R"(,"iat":)" + at(1))); },
       Want::kOther},
      {"iat ahead decides before exp",
       [&] {
         return Sign(kRs256,
                     base + R"("aud":"node-1","iat":)" + at(5) + R"(,"exp":)" + at(-5) + "}");
       },
       Want::kOther},
      {"nbf ahead", [&] { return Sign(kRs256, claims(R"(,"nbf":)" + at(5))); }, Want::kOther},
      {"exp decides before nbf",
       [&] {
         return Sign(kRs256,
                     base + R"("aud":"node-1","nbf":)" + at(5) + R"(,"exp":)" + at(-5) + "}");
       },
       Want::kInvalid},
      {"iat and nbf passed",
       [&] { return Sign(kRs256, claims(R"(,"iat":)" + at(-5) + R"(,"nbf":)" + at(-5))); },
       Want::kOk},
      {"alg none", [&] { return B64Url(R"({"alg":"none"})") + "." + B64Url(claims("")) + "."; },
       Want::kInvalid},
      {"alg is never consulted", [&] { return Sign(R"({"alg":"HS256"})", claims("")); }, Want::kOk},
      {"tampered payload",
       [&] {
         std::string t = Sign(kRs256, claims(""));
         std::size_t a = t.find('.') + 1, b = t.rfind('.');
         return t.substr(0, a) + B64Url(claims(R"(,"admin":true)")) + t.substr(b);
       },
       Want::kInvalid},
      {"other key", [&] { return Sign(kRs256, claims(""), ReadData("other2048.pem")); },
       Want::kInvalid},
      {"surrounding blanks", [&] { return " \t" + Sign(kRs256, claims("")) + "\n"; }, Want::kOk},
      {"padded standard segments",
       [&] {
         // Header and claims are re-encoded for verification, so any alphabet works.
         std::string text = claims(R"(,"k":"??>>")");
         std::string t = Sign(kRs256, text);
         std::size_t a = t.find('.') + 1, b = t.rfind('.');
         return t.substr(0, a) + B64Url(text, true, true) + t.substr(b);
       },
       Want::kOk},
      {"claims with unused bits set",
       [&] {
         // Decodes to the signed claims, but is not their encoding: the
         // signature must be checked over the re-encoded text.
         std::string text = claims(R"(,"k":1)");
         std::string t = Sign(kRs256, text);
         std::size_t a = t.find('.') + 1, b = t.rfind('.');
         std::string seg = t.substr(a, b - a);
         constexpr std::string_view kUrl =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         EXPECT_NE(seg.size() % 4, 0u);
         seg.back() = kUrl[kUrl.find(seg.back()) | 1];
         return t.substr(0, a) + seg + t.substr(b);
       },
       Want::kOk},
      {"segment mixing both alphabets", [] { return std::string("e3-+.e30.e30"); }, Want::kOther},
      {"empty", [] { return std::string("  "); }, Want::kOther},
      {"two segments", [&] { return B64Url(kRs256) + "." + B64Url(claims("")); }, Want::kOther},
      {"five segments", [&] { return Sign(kRs256, claims("")) + ".a.b"; }, Want::kOther},
      {"json serialisation", [] { return std::string(R"({"payload":"e30","signatures":[]})"); },
       Want::kOther},
      {"header not an object",
       [&] {
         std::string t = Sign("[1]", claims(""));
         return t;
       },
       Want::kOther},
      {"bad base64", [&] { return "e30.e30.%%"; }, Want::kOther},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Token> r = ParseToken(c.token(), Pub(), kIss, "node-1",
                                 std::chrono::system_clock::time_point(std::chrono::seconds(now)));
    switch (c.want) {
      case Want::kOk:
        EXPECT_TRUE(r) << r.error().message();
        break;
      case Want::kInvalid:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrInvalidToken())) << r.error().message();
        EXPECT_EQ(r.error().message(), "invalid token");
        break;
      case Want::kOther:
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().is(ErrInvalidToken())) << r.error().message();
        EXPECT_NE(r.error().message(), "");
        break;
    }
  }
}

}  // namespace
}  // namespace agent::jwt
