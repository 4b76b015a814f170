// Test-only: runs ParseToken on a token read from standard input.
//   jwt_tool PUBLIC_KEY_FILE AUDIENCE [ISSUER] < token
// Prints "ok sub=SUBJECT" (exit 0), "invalid token" when the error is
// ErrInvalidToken itself (exit 1), or "error: TEXT" for any other error (exit 2).
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "config/config.h"
#include "jwt/jwt.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: jwt_tool PUBLIC_KEY_FILE AUDIENCE [ISSUER] < token\n";
    return 64;
  }
  std::ifstream key_file(argv[1]);
  std::stringstream key;
  key << key_file.rdbuf();
  std::string token((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string issuer = argc == 4 ? argv[3] : agent::kControlPlaneIssuer;

  agent::Result<agent::jwt::Token> parsed =
      agent::jwt::ParseToken(token, key.str(), issuer, argv[2]);
  if (parsed) {
    std::cout << "ok sub=" << parsed->Subject() << "\n";
    return 0;
  }
  if (parsed.error().is(agent::jwt::ErrInvalidToken())) {
    std::cout << "invalid token\n";
    return 1;
  }
  std::cout << "error: " << parsed.error().message() << "\n";
  return 2;
}
