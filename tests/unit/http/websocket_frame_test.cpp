#include "http/detail/websocket_frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace agent::http::websocket {
namespace {

using Event = FrameParser::Event;

// A client frame: b0 is FIN/RSV/opcode; the payload is masked unless told not.
// len_form forces the 16-bit (126) or 64-bit (127) length form.
std::string frame(unsigned b0, std::string_view payload, bool masked = true, int len_form = 0) {
  std::string out(1, static_cast<char>(b0));
  const std::uint64_t n = payload.size();
  const char m = masked ? '\x80' : '\0';
  if (len_form == 127 || (len_form == 0 && n > 0xFFFF)) {
    out += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  } else if (len_form == 126 || (len_form == 0 && n >= 126)) {
    out += static_cast<char>(m | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(m | static_cast<char>(n));
  }
  if (!masked) return out + std::string(payload);
  const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string closeFrame(std::uint16_t code, std::string_view reason = {}) {
  std::string p{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return frame(0x88, p + std::string(reason));
}

// The events of the parser over input cut into pieces of the given sizes
// (cycled), one line each: "bin:abc", "text:x", "ping:p", "pong:p",
// "close:1000:reason", "fault:1002". A message's pieces are joined into one
// line; each must be no larger than the read it came from, and only the last
// may be empty.
std::vector<std::string> events(std::string_view input, const std::vector<std::size_t>& pieces,
                                std::string* faults = nullptr) {
  FrameParser p;
  std::vector<std::string> out;
  std::string message;
  std::size_t k = 0;
  while (!input.empty()) {
    const std::size_t n = std::min(pieces[k++ % pieces.size()], input.size());
    std::string_view in = input.substr(0, n);
    input.remove_prefix(n);
    for (;;) {
      Event e = p.Parse(in);
      if (e == Event::kNone) break;
      switch (e) {
        case Event::kData: {
          const std::string piece = p.TakeData();
          EXPECT_LE(piece.size(), n);
          EXPECT_TRUE(p.last() || !piece.empty());
          message += piece;
          if (!p.last()) break;
          out.push_back((p.text() ? "text:" : "bin:") + message);
          message.clear();
          break;
        }
        case Event::kPing:
          out.push_back("ping:" + std::string(p.control()));
          break;
        case Event::kPong:
          out.push_back("pong:" + std::string(p.control()));
          break;
        case Event::kClose:
          out.push_back("close:" + std::to_string(p.close_code()) + ":" +
                        std::string(p.control().substr(p.control().empty() ? 0 : 2)));
          break;
        case Event::kFault:
          out.push_back("fault:" + std::to_string(p.fault_code()));
          if (faults) *faults = std::string(p.fault());
          break;
        case Event::kNone:
          break;
      }
      if (e == Event::kClose || e == Event::kFault) {
        // Nothing after the end is read.
        EXPECT_EQ(p.Parse(in), Event::kNone);
        return out;
      }
    }
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<std::string> want;
};

std::vector<Case> cases() {
  const std::string big(70000, 'z');
  const std::string mid(300, 'm');
  return {
      {"binary", frame(0x82, "abc"), {"bin:abc"}},
      {"text",
       frame(0x81, "h\xc3\xa9llo \xf0\x9f\x98\x80"),
       {"text:h\xc3\xa9llo \xf0\x9f\x98\x80"}},
      {"empty messages", frame(0x82, "") + frame(0x81, ""), {"bin:", "text:"}},
      {"16-bit length", frame(0x82, mid), {"bin:" + mid}},
      {"64-bit length", frame(0x82, big), {"bin:" + big}},
      {"fragments joined", frame(0x02, "ab") + frame(0x00, "") + frame(0x80, "cd"), {"bin:abcd"}},
      {"control frames between fragments",
       frame(0x01, "ab") + frame(0x89, "p") + frame(0x8A, "q") + frame(0x80, "cd"),
       {"ping:p", "pong:q", "text:abcd"}},
      {"code point split over fragments",
       frame(0x01, "\xe2\x82") + frame(0x80, "\xac"),
       {"text:\xe2\x82\xac"}},
      {"ping of 125 bytes", frame(0x89, std::string(125, 'p')), {"ping:" + std::string(125, 'p')}},
      {"empty ping", frame(0x89, ""), {"ping:"}},
      {"close without code", frame(0x88, "") + frame(0x89, "late"), {"close:0:"}},
      {"close with reason", closeFrame(1000, "bye"), {"close:1000:bye"}},
      {"close 1012", closeFrame(1012), {"close:1012:"}},
      {"close 1014", closeFrame(1014), {"close:1014:"}},
      {"close 3000", closeFrame(3000), {"close:3000:"}},
      {"close 4999", closeFrame(4999), {"close:4999:"}},
      // Faults, answered with the code and then the end.
      {"unmasked", frame(0x82, "abc", false), {"fault:1002"}},
      {"ping over 125 bytes", frame(0x89, std::string(126, 'p')), {"fault:1002"}},
      {"RSV1", frame(0xC2, "abc"), {"fault:1002"}},
      {"RSV2", frame(0xA2, "abc"), {"fault:1002"}},
      {"RSV3", frame(0x92, "abc"), {"fault:1002"}},
      {"reserved data opcode", frame(0x83, "abc"), {"fault:1002"}},
      {"reserved control opcode", frame(0x8B, ""), {"fault:1002"}},
      {"continuation without a start", frame(0x80, "abc"), {"fault:1002"}},
      {"fragmented ping", frame(0x09, "abc"), {"fault:1002"}},
      {"new message inside a fragmented one",
       frame(0x02, "ab") + frame(0x81, "cd"),
       {"fault:1002"}},
      {"ping then new message inside a fragmented one",
       frame(0x02, "ab") + frame(0x89, "x") + frame(0x82, "cd"),
       {"ping:x", "fault:1002"}},
      {"16-bit length not shortest", frame(0x82, "hello", true, 126), {"fault:1002"}},
      {"64-bit length not shortest", frame(0x82, mid, true, 127), {"fault:1002"}},
      {"64-bit length top bit",
       std::string("\x82\xff\x80\0\0\0\0\0\0\0\1\2\3\4", 14),
       {"fault:1002"}},
      {"close of one byte", frame(0x88, "\x03"), {"fault:1002"}},
      {"close 999", closeFrame(999), {"fault:1002"}},
      {"close 1004", closeFrame(1004), {"fault:1002"}},
      {"close 1005", closeFrame(1005), {"fault:1002"}},
      {"close 1006", closeFrame(1006), {"fault:1002"}},
      {"close 1015", closeFrame(1015), {"fault:1002"}},
      {"close 2999", closeFrame(2999), {"fault:1002"}},
      {"close 5000", closeFrame(5000), {"fault:1002"}},
      {"close 65535", closeFrame(65535), {"fault:1002"}},
      {"close reason not UTF-8", closeFrame(1000, "\xff"), {"fault:1002"}},
      {"text not UTF-8", frame(0x81, "\xc3\x28"), {"fault:1007"}},
      {"overlong", frame(0x81, "\xc0\xaf"), {"fault:1007"}},
      {"surrogate", frame(0x81, "\xed\xa0\x80"), {"fault:1007"}},
      {"above U+10FFFF", frame(0x81, "\xf4\x90\x80\x80"), {"fault:1007"}},
      {"text ends inside a code point", frame(0x81, "ab\xc3"), {"fault:1007"}},
      // Found in the first fragment, before the message ends.
      {"bad fragment fails at once", frame(0x01, "a\xff"), {"fault:1007"}},
  };
}

TEST(FrameParser, EventsWholeByteByByteAndSplitAnywhere) {
  std::mt19937 rng(7);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events(c.input, {c.input.size()}), c.want);
    EXPECT_EQ(events(c.input, {1}), c.want);
    std::vector<std::size_t> random;
    for (int i = 0; i < 32; ++i) random.push_back(1 + rng() % 9);
    EXPECT_EQ(events(c.input, random), c.want);
  }
}

TEST(FrameParser, FaultsNameTheirCause) {
  for (const Case& c : cases()) {
    if (c.want.back().rfind("fault:", 0) != 0) continue;
    SCOPED_TRACE(c.name);
    std::string fault;
    events(c.input, {c.input.size()}, &fault);
    EXPECT_FALSE(fault.empty());
    EXPECT_LE(fault.size() + 2, kMaxControlPayload);
  }
}

TEST(FrameParser, ABadFrameFailsBeforeItsPayloadArrives) {
  // A fault in the first two bytes needs nothing more.
  for (std::string head : {std::string("\x82\x03"), std::string("\xc2\x83"),
                           std::string("\x89\xfe"), std::string("\x80\x81")}) {
    FrameParser p;
    std::string_view in = head;
    EXPECT_EQ(p.Parse(in), Event::kFault) << head;
  }
}

TEST(Utf8Validator, SplitAtEveryByte) {
  struct {
    std::string text;
    bool valid;
  } table[] = {
      {"plain ASCII text longer than a word", true},
      {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"\xed\x9f\xbf\xee\x80\x80", true},  // around the surrogates
      {"\xc1\xbf", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x8f\xbf\xbf", false},
      {"\xed\xbf\xbf", false},
      {"\xf5\x80\x80\x80", false},
      {"\x80", false},
      {"abc\xe2\x82", false},  // ends inside a code point
      {"\xe2\x28\xa1", false},
  };
  for (const auto& row : table) {
    for (std::size_t cut = 0; cut <= row.text.size(); ++cut) {
      Utf8Validator v;
      const bool ok = v.Feed(std::string_view(row.text).substr(0, cut)) &&
                      v.Feed(std::string_view(row.text).substr(cut)) && v.Complete();
      EXPECT_EQ(ok, row.valid) << row.text << " cut at " << cut;
    }
  }
}

TEST(FrameHeader, ShortestLengthForm) {
  auto bytes = [](Opcode op, std::uint64_t n) {
    FrameHeader h(op, n);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
  };
  EXPECT_EQ(bytes(Opcode::kBinary, 0), std::string("\x82\x00", 2));
  EXPECT_EQ(bytes(Opcode::kText, 30), "\x81\x1e");
  EXPECT_EQ(bytes(Opcode::kPong, 125), "\x8a\x7d");
  EXPECT_EQ(bytes(Opcode::kBinary, 126), std::string("\x82\x7e\x00\x7e", 4));
  EXPECT_EQ(bytes(Opcode::kBinary, 65535), "\x82\x7e\xff\xff");
  EXPECT_EQ(bytes(Opcode::kBinary, 65536), std::string("\x82\x7f\0\0\0\0\0\x01\0\0", 10));
  EXPECT_EQ(bytes(Opcode::kClose, 2), "\x88\x02");
}

TEST(ClosePayload, CodeThenReasonWithin125Bytes) {
  EXPECT_EQ(ClosePayload(1002), "\x03\xea");
  EXPECT_EQ(ClosePayload(4001, "bye"),
            "\x0f\xa1"
            "bye");
  EXPECT_EQ(ClosePayload(1002, std::string(200, 'x')), "\x03\xea" + std::string(123, 'x'));
  // A two-byte code point across the limit is left out whole.
  const std::string reason = std::string(122, 'x') + "\xc3\xa9";
  EXPECT_EQ(ClosePayload(1002, reason), "\x03\xea" + std::string(122, 'x'));
}

}  // namespace
}  // namespace agent::http::websocket
