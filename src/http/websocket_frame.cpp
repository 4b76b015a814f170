#include "http/detail/websocket_frame.h"

#include <algorithm>
#include <cstring>

namespace agent::http::websocket {

bool IsValidCloseCode(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

bool Utf8Validator::Feed(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p != end) {
    if (need_ == 0) {
      // Text is mostly ASCII: skip it a word at a time.
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (w & 0x8080808080808080ull) break;
        p += 8;
      }
      if (p == end) break;
      const unsigned char c = *p++;
      if (c < 0x80) continue;
      lo_ = 0x80;
      hi_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need_ = 1;
      } else if (c == 0xE0) {
        need_ = 2;
        lo_ = 0xA0;  // no overlong form
      } else if (c == 0xED) {
        need_ = 2;
        hi_ = 0x9F;  // no surrogate
      } else if (c >= 0xE1 && c <= 0xEF) {
        need_ = 2;
      } else if (c == 0xF0) {
        need_ = 3;
        lo_ = 0x90;  // no overlong form
      } else if (c >= 0xF1 && c <= 0xF3) {
        need_ = 3;
      } else if (c == 0xF4) {
        need_ = 3;
        hi_ = 0x8F;  // nothing above U+10FFFF
      } else {
        return false;
      }
    } else {
      const unsigned char c = *p++;
      if (c < lo_ || c > hi_) return false;
      --need_;
      lo_ = 0x80;
      hi_ = 0xBF;
    }
  }
  return true;
}

FrameHeader::FrameHeader(Opcode op, std::uint64_t payload_size) {
  bytes_[0] = static_cast<unsigned char>(0x80 | static_cast<unsigned>(op));
  if (payload_size < 126) {
    bytes_[1] = static_cast<unsigned char>(payload_size);
    size_ = 2;
  } else if (payload_size <= 0xFFFF) {
    bytes_[1] = 126;
    bytes_[2] = static_cast<unsigned char>(payload_size >> 8);
    bytes_[3] = static_cast<unsigned char>(payload_size);
    size_ = 4;
  } else {
    bytes_[1] = 127;
    for (int i = 0; i < 8; ++i) {
      bytes_[2 + i] = static_cast<unsigned char>(payload_size >> (8 * (7 - i)));
    }
    size_ = 10;
  }
}

std::string ClosePayload(std::uint16_t code, std::string_view reason) {
  std::size_t keep = std::min(reason.size(), kMaxControlPayload - 2);
  // Never end inside a code point.
  if (keep < reason.size()) {
    while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
  }
  std::string out;
  out.reserve(2 + keep);
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason.substr(0, keep));
  return out;
}

FrameParser::Event FrameParser::fail(std::uint16_t code, std::string_view text) {
  state_ = State::kDone;
  fault_code_ = code;
  fault_ = text;
  return Event::kFault;
}

FrameParser::Event FrameParser::Parse(std::string_view& in) {
  for (;;) {
    switch (state_) {
      case State::kDone:
        return Event::kNone;
      case State::kHeader: {
        if (in.empty()) return Event::kNone;
        Event e = parseHeader(in);
        if (e != Event::kNone) return e;
        break;
      }
      case State::kPayload: {
        if (in.empty()) return Event::kNone;
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        const std::string_view part = in.substr(0, take);
        in.remove_prefix(take);
        remaining_ -= take;
        if (static_cast<unsigned>(opcode_) >= 0x8) {
          unmaskInto(control_, part);
          if (remaining_ == 0) {
            Event e = endFrame();
            if (e != Event::kNone) return e;
          }
          break;
        }
        data_.clear();
        unmaskInto(data_, part);
        // Checked as it arrives, so a bad message fails before it ends and
        // no piece of it that is handed on holds a bad byte.
        if (text_ && !utf8_.Feed(data_)) {
          return fail(kCloseInvalidPayload, "invalid UTF-8 in a text message");
        }
        last_ = false;
        if (remaining_ == 0) {
          Event e = endFrame();
          if (e != Event::kNone) return e;
        }
        return Event::kData;
      }
    }
  }
}

FrameParser::Event FrameParser::parseHeader(std::string_view& in) {
  // The first two bytes decide how long the header is and carry every rule
  // that does not need the length, so a bad frame fails as early as it can.
  while (header_size_ < 2) {
    if (in.empty()) return Event::kNone;
    header_[header_size_++] = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
  }
  const unsigned char b0 = header_[0];
  const unsigned char b1 = header_[1];
  const unsigned op = b0 & 0x0F;
  const bool control = op >= 0x8;
  const unsigned len7 = b1 & 0x7F;
  if (header_size_ == 2) {
    if (b0 & 0x70) return fail(kCloseProtocolError, "reserved bits set without an extension");
    if ((op >= 0x3 && op <= 0x7) || op >= 0xB) return fail(kCloseProtocolError, "reserved opcode");
    if (control && !(b0 & 0x80)) return fail(kCloseProtocolError, "fragmented control frame");
    if (control && len7 > kMaxControlPayload) {
      return fail(kCloseProtocolError, "control frame payload over 125 bytes");
    }
    if (op == 0x0 && !in_message_) {
      return fail(kCloseProtocolError, "continuation frame without a message");
    }
    if ((op == 0x1 || op == 0x2) && in_message_) {
      return fail(kCloseProtocolError, "new message inside a fragmented message");
    }
    if (!(b1 & 0x80)) return fail(kCloseProtocolError, "unmasked frame from a client");
  }
  const std::size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  const std::size_t need = 2 + ext + 4;
  const std::size_t take = std::min(need - header_size_, in.size());
  std::memcpy(header_ + header_size_, in.data(), take);
  header_size_ += take;
  in.remove_prefix(take);
  if (header_size_ < need) return Event::kNone;

  std::uint64_t length = len7;
  if (ext != 0) {
    length = 0;
    for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | header_[2 + i];
    if (ext == 8 && (length >> 63) != 0) {
      return fail(kCloseProtocolError, "payload length with the top bit set");
    }
    if (length < (ext == 2 ? 126u : 0x10000u)) {
      return fail(kCloseProtocolError, "payload length not in its shortest form");
    }
  }
  std::memcpy(mask_, header_ + 2 + ext, 4);
  mask_pos_ = 0;
  remaining_ = length;
  opcode_ = static_cast<Opcode>(op);
  fin_ = (b0 & 0x80) != 0;
  header_size_ = 0;
  if (control) {
    control_.clear();
  } else if (op != 0x0) {
    in_message_ = true;
    text_ = op == 0x1;
    utf8_.Reset();
  }
  state_ = State::kPayload;
  if (remaining_ != 0) return Event::kNone;
  // An empty frame: only its end is news, and only when it ends a message.
  data_.clear();
  last_ = false;
  return endFrame();
}

FrameParser::Event FrameParser::endFrame() {
  state_ = State::kHeader;
  switch (opcode_) {
    case Opcode::kPing:
      return Event::kPing;
    case Opcode::kPong:
      return Event::kPong;
    case Opcode::kClose: {
      close_code_ = 0;
      if (control_.size() == 1) return fail(kCloseProtocolError, "close frame payload of one byte");
      if (!control_.empty()) {
        close_code_ = static_cast<std::uint16_t>(static_cast<unsigned char>(control_[0]) << 8 |
                                                 static_cast<unsigned char>(control_[1]));
        if (!IsValidCloseCode(close_code_)) return fail(kCloseProtocolError, "invalid close code");
        Utf8Validator reason;
        if (!reason.Feed(std::string_view(control_).substr(2)) || !reason.Complete()) {
          return fail(kCloseProtocolError, "invalid UTF-8 in a close reason");
        }
      }
      state_ = State::kDone;
      return Event::kClose;
    }
    default:
      break;
  }
  if (!fin_) return Event::kNone;
  in_message_ = false;
  if (text_ && !utf8_.Complete()) {
    return fail(kCloseInvalidPayload, "invalid UTF-8 in a text message");
  }
  last_ = true;
  return Event::kData;
}

void FrameParser::unmaskInto(std::string& out, std::string_view in) {
  const std::size_t old = out.size();
  const std::size_t n = in.size();
  out.resize(old + n);
  char* dst = out.data() + old;
  const char* src = in.data();
  unsigned char key[8];
  for (int i = 0; i < 8; ++i) key[i] = mask_[(mask_pos_ + static_cast<std::size_t>(i)) & 3];
  std::size_t i = 0;
  if (n >= 8) {
    std::uint64_t k;
    std::memcpy(&k, key, 8);
    for (; i + 8 <= n; i += 8) {
      std::uint64_t v;
      std::memcpy(&v, src + i, 8);
      v ^= k;
      std::memcpy(dst + i, &v, 8);
    }
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ static_cast<char>(key[i & 7]));
  mask_pos_ = (mask_pos_ + n) & 3;
}

}  // namespace agent::http::websocket
