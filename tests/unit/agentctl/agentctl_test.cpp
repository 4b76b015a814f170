#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentctl/connection.h"
#include "agentctl/escape.h"

namespace agentctl {
namespace {

TEST(EscapeFilter, DetachesOnlyOnEnterTildeDotAndPassesEverythingElse) {
  struct Case {
    std::vector<std::string> chunks;  // as read from the keyboard
    std::string sent;
    bool detached;
  };
  const Case cases[] = {
      {{"~."}, "", true},                  // at the very start
      {{"ls\r~."}, "ls\r", true},          // after Enter
      {{"ls\r", "~", "."}, "ls\r", true},  // split across reads
      {{"ls\n~."}, "ls\n", true},          // a newline counts as Enter
      {{"a~."}, "a~.", false},             // not at a line start
      {{"~~."}, "~.", false},              // ~~ sends one ~, then no line start
      {{"~x"}, "~x", false},               // held ~ released with the next byte
      {{"~\r~."}, "~\r", true},            // released ~ then Enter
      {{"\x03~"}, "\x03~", false},         // Ctrl-C is no line end
  };
  for (const Case& c : cases) {
    EscapeFilter f;
    std::string sent;
    bool detached = false;
    for (const std::string& chunk : c.chunks) {
      detached = f.Feed(chunk, sent);
      if (detached) break;
    }
    SCOPED_TRACE(c.chunks.front());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(detached, c.detached);
  }
}

TEST(ParseURL, AcceptsHttpHostAndPortOnly) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8085", "127.0.0.1", "8085"},
      {"http://agent.example/", "agent.example", "80"},
      {"http://[::1]:9000", "::1", "9000"},
      {"https://127.0.0.1:8085", nullptr, nullptr},
      {"127.0.0.1:8085", nullptr, nullptr},
      {"http://127.0.0.1:8085/v1", nullptr, nullptr},
      {"http://127.0.0.1:99999", nullptr, nullptr},
      {"http://127.0.0.1:", nullptr, nullptr},
      {"http://user@host", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    agent::Result<Endpoint> ep = ParseURL(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(ep.ok());
      continue;
    }
    ASSERT_TRUE(ep.ok()) << ep.error().message();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
  }
}

}  // namespace
}  // namespace agentctl
