#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "terminal/internal.h"

namespace agent::terminal {
namespace {

// Shells 10, 11, 12 on terminals 1, 2, 3 of devpts 7, records 101, 102, 103.
KeptIdentity own(int i) { return {10 + i, 7, static_cast<dev_t>(1 + i), 1, 101u + i}; }

TEST(SharedClaims, WhateverTwoSessionsShareRefusesBothAndNamesTheOther) {
  struct Case {
    const char* what;
    std::vector<KeptIdentity> ids;
    std::vector<std::string> want;
  } cases[] = {
      {"none shared", {own(0), own(1), own(2)}, {"", "", ""}},
      {"one shell under two names",
       {own(0), own(1), {10, 7, 3, 1, 103}},
       {"shell 10 is also kept as term-c", "", "shell 10 is also kept as term-a"}},
      {"one terminal",
       {own(0), {11, 7, 1, 1, 102}},
       {"terminal is also kept as term-b", "terminal is also kept as term-a"}},
      // The same number on another devpts instance is another terminal.
      {"terminal number of another instance", {own(0), {11, 8, 1, 1, 102}}, {"", ""}},
      {"one record",
       {own(0), {11, 7, 2, 1, 101}},
       {"record is also kept as term-b", "record is also kept as term-a"}},
      {"record inode of another file system", {own(0), {11, 7, 2, 2, 101}}, {"", ""}},
  };
  const char* names[] = {"term-a", "term-b", "term-c"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Claim> claims;
    for (std::size_t i = 0; i < c.ids.size(); ++i) claims.push_back({names[i], c.ids[i]});
    EXPECT_EQ(sharedClaims(claims), c.want);
  }
}

}  // namespace
}  // namespace agent::terminal
