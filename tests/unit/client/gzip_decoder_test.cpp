#include "client/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {
namespace {

// One gzip member holding `data`.
std::string Member(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The trailer's little-endian word at `from_end` bytes before the end, plus one.
std::string Bump(std::string member, std::size_t from_end) {
  member[member.size() - from_end] = static_cast<char>(member[member.size() - from_end] + 1);
  return member;
}

struct Outcome {
  std::string text;
  std::string error;  // empty when the body decoded
};

// Feeds `body` in pieces of `step` bytes (all at once for 0).
Outcome Decode(std::string_view body, std::size_t step) {
  GzipDecoder d;
  Outcome o;
  auto sink = [&](char* p, std::size_t n) {
    o.text.append(p, n);
    return true;
  };
  Status st = OK();
  if (step == 0) step = body.size() + 1;
  for (std::size_t i = 0; st && i < body.size(); i += step)
    st = d.Write(body.substr(i, step), sink);
  if (st) st = d.Finish();
  if (!st) o.error = st.error().message();
  return o;
}

// Every case is fed whole and split at every byte, which must not change
// what comes out: a member boundary, a header or a trailer may fall anywhere.
TEST(GzipDecoder, MembersAndDamagedStreams) {
  const std::string json = R"({"data":{"latestVersion":2,"authorizedSSHKeys":["k"]}})";
  const std::string head = json.substr(0, 12), tail = json.substr(12);
  const std::string one = Member(json);
  const struct {
    const char* name;
    std::string body;
    std::string text;
    std::string error;
  } cases[] = {
      {"one member", one, json, ""},
      {"two members", Member(head) + Member(tail), json, ""},
      {"three with an empty one", Member(head) + Member("") + Member(tail), json, ""},
      {"no body at all", "", "", ""},
      {"trailer missing", one.substr(0, one.size() - 8), json, "gzip: unexpected end of stream"},
      {"cut inside the data", one.substr(0, one.size() / 2), json,
       "gzip: unexpected end of stream"},
      {"cut inside the header", one.substr(0, 5), "", "gzip: unexpected end of stream"},
      {"second member cut", Member(head) + Member(tail).substr(0, 14), json,
       "gzip: unexpected end of stream"},
      {"wrong checksum", Bump(one, 8), json, "gzip: incorrect data check"},
      {"wrong length", Bump(one, 4), json, "gzip: incorrect length check"},
      {"bytes after the last member", one + "{}", json, "gzip: incorrect header check"},
      {"not gzip", json, "", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    for (std::size_t step = 0; step <= c.body.size(); ++step) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      Outcome o = Decode(c.body, step);
      EXPECT_EQ(o.error, c.error);
      // Of a damaged stream, what came before the damage may have been handed on.
      if (c.error.empty()) {
        EXPECT_EQ(o.text, c.text);
      } else {
        EXPECT_EQ(c.text.substr(0, o.text.size()), o.text);
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// A small body that inflates to far more than any reader keeps: the pieces
// stay bounded and decoding ends as soon as the sink says so.
TEST(GzipDecoder, SinkStopsABombInBoundedPieces) {
  const std::string bomb = Member(std::string(16u << 20, '\0'));
  ASSERT_LT(bomb.size(), 32u << 10);
  GzipDecoder d;
  std::size_t total = 0, largest = 0, calls = 0;
  auto sink = [&](char*, std::size_t n) {
    ++calls;
    total += n;
    largest = std::max(largest, n);
    return total < (1u << 20);
  };
  ASSERT_TRUE(d.Write(bomb, sink));
  EXPECT_GE(total, 1u << 20);
  EXPECT_LE(largest, 64u << 10);
  const std::size_t calls_at_stop = calls;
  // Stopped: later input and the end of the body change nothing.
  EXPECT_TRUE(d.Write(bomb, sink));
  EXPECT_TRUE(d.Finish());
  EXPECT_EQ(calls, calls_at_stop);
}

// The first error is final.
TEST(GzipDecoder, ErrorIsFinal) {
  GzipDecoder d;
  auto sink = [](char*, std::size_t) { return true; };
  ASSERT_FALSE(d.Write("plain text", sink));
  Status again = d.Write(Member("x"), sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "gzip: incorrect header check");
  EXPECT_FALSE(d.Finish());
}

}  // namespace
}  // namespace agent
