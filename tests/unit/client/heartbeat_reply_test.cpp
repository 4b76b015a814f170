#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"

namespace agent {
namespace {

// Repeated members of the reply and its records: each occurrence is read in
// turn, so a bad value fails the reply wherever it stands, and of valid ones
// the last stands.
TEST(HeartbeatReply, RepeatedMembersAreEachRead) {
  const struct {
    const char* body;
    bool ok;
    bool has_data = false;
    std::int64_t version = 0;
    std::vector<IngressPort> ports = {};
    std::vector<std::string> keys = {};
  } cases[] = {
      {R"({"data":{"latestVersion":"2"},"data":{"latestVersion":2}})", false},
      {R"({"data":{"latestVersion":2},"data":{"latestVersion":2.5}})", false},
      {R"({"data":{"latestVersion":"2","LatestVersion":3}})", false},
      {R"({"data":{"latestVersion":2,"latestVersion":3}})", true, true, 3},
      {R"({"data":{"latestVersion":2,"latestVersion":null}})", true, true, 2},
      {R"({"data":{"latestVersion":2},"data":null})", true, true, 2},
      {R"({"data":null,"data":{"latestVersion":4}})", true, true, 4},
      {R"({"data":{"latestVersion":2},"data":{"authorizedSSHKeys":["k"]}})",
       true,
       true,
       2,
       {},
       {"k"}},
      {R"({"data":{"ingressPorts":[{"port":"22","port":22}]}})", false},
      {R"({"data":{"ingressPorts":[{"port":22,"port":80,"proto":"tcp","proto":null}]}})",
       true,
       true,
       0,
       {{80, "tcp", ""}}},
      {R"({"data":{"ingressPorts":[{"port":22}],"ingressPorts":[{"port":443}]}})",
       true,
       true,
       0,
       {{443, "", ""}}},
      {R"({"error":1,"error":"x","data":{"x":[],"x":{}}})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HeartbeatResponse r;
    bool has_data = false;
    Status s = DecodeHeartbeatReply(c.body, r, has_data);
    ASSERT_EQ(static_cast<bool>(s), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(has_data, c.has_data);
    EXPECT_EQ(r.LatestVersion, c.version);
    EXPECT_EQ(r.IngressPorts, c.ports);
    EXPECT_EQ(r.AuthorizedSSHKeys, c.keys);
  }
}

}  // namespace
}  // namespace agent
