// RS256 JSON Web Tokens of both directions: CreateToken signs the agent's
// heartbeat tokens, ParseToken verifies the control plane's API tokens.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "common/error.h"

namespace agent::jwt {

// "invalid token": returned by identity for a bad signature, an expired
// token, a wrong issuer or a wrong audience. A token without `exp` (or with
// `exp` 0) does not expire and passes that check.
const Error& ErrInvalidToken();

// Extra claims by name; each value is placed among the registered claims in
// name order.
using Claims = std::map<std::string, boost::json::value>;

Result<std::string> CreateToken(std::string_view private_key_pem, std::string_view issuer,
                                std::string_view subject, std::string_view audience,
                                const Claims* extra, std::chrono::system_clock::time_point expiry);

// The verified claims of a parsed token.
struct Token {
  boost::json::object claims;
  // `sub`, empty when absent; a view of claims.
  std::string_view Subject() const;
};

Result<Token> ParseToken(std::string_view token, std::string_view public_key_pem,
                         std::string_view issuer, std::string_view audience);
// The same, with the time claims checked against `now` rather than the clock.
Result<Token> ParseToken(std::string_view token, std::string_view public_key_pem,
                         std::string_view issuer, std::string_view audience,
                         std::chrono::system_clock::time_point now);

}  // namespace agent::jwt
