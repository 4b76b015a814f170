#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace agent {
namespace {

std::string ErrorOf(const Status& s) { return s ? "" : s.error().message(); }

struct RuleCase {
  IngressPort rule;
  std::string want;  // empty: valid
};

TEST(IngressPortValidate, Table) {
  const std::string ok;
  const RuleCase cases[] = {
      {{22, "tcp", ""}, ok},
      {{1, "", ""}, ok},
      {{65535, "any", ""}, ok},
      {{53, "udp", "10.0.0.1"}, ok},
      {{0, "tcp", ""}, "invalid port 0: must be 1-65535"},
      {{-22, "tcp", ""}, "invalid port -22: must be 1-65535"},
      {{65536, "tcp", ""}, "invalid port 65536: must be 1-65535"},
      // The port is checked first, then the protocol, then the source.
      {{0, "TCP", "x"}, "invalid port 0: must be 1-65535"},
      {{22, "TCP", "x"}, R"(invalid proto "TCP" for port 22: must be tcp, udp, or any)"},
      {{22, " tcp", ""}, R"(invalid proto " tcp" for port 22: must be tcp, udp, or any)"},
      {{22, "icmp\n", ""}, R"(invalid proto "icmp\n" for port 22: must be tcp, udp, or any)"},
      {{22, "tcp", "10.0.0.0/8"}, ok},
      {{22, "tcp", "10.0.0.1/8"}, ok},  // host bits may be set
      {{22, "tcp", "0.0.0.0/0"}, ok},
      {{22, "tcp", "10.0.0.0/032"}, ok},  // leading zeros in the prefix length
      {{22, "tcp", "::1"}, ok},
      {{22, "tcp", "::ffff:10.0.0.1"}, ok},
      {{22, "tcp", "2001:db8::/32"}, ok},
      {{22, "tcp", "::/0"}, ok},
      {{22, "tcp", "2001:db8::1/128"}, ok},
      {{22, "tcp", "1:2:3:4:5:6:7:8"}, ok},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rule.Proto + " " + c.rule.From);
    EXPECT_EQ(ErrorOf(c.rule.Validate()), c.want);
  }
  // Sources that are not an IP or a CIDR block.
  for (const char* bad : {"192.168.001.1",
                          "10.0.0.0/33",
                          "2001:db8::/129",
                          "10.0.0.256",
                          "10.0.0",
                          "10.0.0.1.2",
                          " 10.0.0.1",
                          "10.0.0.1 ",
                          "fe80::1%eth0",
                          "fe80::1%eth0/64",
                          "localhost",
                          "10.0.0.1-10.0.0.9",
                          "10.0.0.0/",
                          "10.0.0.0/+8",
                          "10.0.0.0/8/8",
                          "::ffff:010.0.0.1",
                          "1:2:3:4:5:6:7:8:9",
                          "12345::1",
                          "/8",
                          "1.2.3.4/-1",
                          "0x7f.0.0.1"}) {
    SCOPED_TRACE(bad);
    IngressPort p{443, "tcp", bad};
    EXPECT_EQ(ErrorOf(p.Validate()),
              "invalid source address " + Quote(bad) + " for port 443: must be an IP or CIDR");
  }
  // A NUL byte (\u0000 in the reply) must not cut the address short.
  for (const std::string& bad : {std::string("::1\0", 4), std::string("fe91::\0x", 8),
                                 std::string("::1\0/64", 7), std::string("10.0.0.1\0", 9)}) {
    IngressPort p{443, "tcp", bad};
    EXPECT_EQ(ErrorOf(p.Validate()),
              "invalid source address " + Quote(bad) + " for port 443: must be an IP or CIDR");
  }
}

TEST(ValidateIngressPorts, DuplicatesAndOrder) {
  EXPECT_TRUE(ValidateIngressPorts({}));
  // Different keys: tcp/any, host/host-as-/32, any source/0.0.0.0/0.
  EXPECT_TRUE(ValidateIngressPorts({{22, "tcp", ""},
                                    {22, "any", ""},
                                    {80, "tcp", "10.0.0.1"},
                                    {80, "tcp", "10.0.0.1/32"},
                                    {443, "", ""},
                                    {443, "", "0.0.0.0/0"}}));
  // The empty protocol and any are the same rule, shown as any.
  EXPECT_EQ(ErrorOf(ValidateIngressPorts({{22, "", "10.0.0.0/8"}, {22, "any", "10.0.0.0/8"}})),
            R"(duplicate ingress rule: port=22 proto=any from="10.0.0.0/8")");
  EXPECT_EQ(ErrorOf(ValidateIngressPorts({{22, "tcp", ""}, {22, "tcp", ""}})),
            R"(duplicate ingress rule: port=22 proto=tcp from="")");
  // The earliest failing rule decides: the third is invalid, the fourth repeats the first.
  EXPECT_EQ(ErrorOf(ValidateIngressPorts(
                {{22, "tcp", ""}, {80, "tcp", ""}, {0, "tcp", ""}, {22, "tcp", ""}})),
            "invalid port 0: must be 1-65535");
}

TEST(IngressPort, TextAndJsonForms) {
  std::string out;
  AppendText(out, IngressPort{22, "tcp", ""});
  EXPECT_EQ(out, "{Port:22 Proto:tcp From:}");

  std::vector<IngressPort> ports;
  ASSERT_TRUE(json::Decode(
      R"([{"port":22,"proto":"tcp","from":"10.0.0.0/8","x":1},{"PORT":80,"Proto":null},null])",
      ports));
  EXPECT_EQ(ports,
            (std::vector<IngressPort>{{22, "tcp", "10.0.0.0/8"}, {80, "", ""}, {0, "", ""}}));
  for (const char* bad : {R"([{"port":"22"}])", R"([{"port":22.0}])", R"([{"port":2e1}])",
                          R"([{"port":9223372036854775808}])", R"([{"proto":1}])", R"([1])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::Decode(bad, ports));
  }
}

}  // namespace
}  // namespace agent
