// The server side of the WebSocket frame format (RFC 6455), without I/O: an
// incremental parser of client frames and the headers of server frames.
//
// The parser takes bytes as they arrive, split anywhere, and yields one event
// at a time: a piece of a data message (text checked as UTF-8 up to its end),
// a control frame (also between the fragments of a message), or a fault that
// the server answers with a close frame carrying fault_code() and fault().
// No message size limit applies, and none is needed: a data message is handed
// on as its bytes arrive, so the parser holds no more than one read's worth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::http::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;
// Control frames carry at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

// A code that a peer may put in a close frame: 1000-1003, 1007-1014 and
// 3000-4999. 1004-1006 and 1015 are reserved and never sent on the wire.
bool IsValidCloseCode(std::uint16_t code);

// UTF-8 checked in pieces split anywhere, even inside a code point.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
class Utf8Validator {
 public:
  // False once the bytes so far cannot be valid UTF-8.
  bool Feed(std::string_view bytes);
  // True when the bytes so far end on a whole code point.
  bool Complete() const { return need_ == 0; }
  void Reset() { need_ = 0; }

 private:
  std::uint8_t need_ = 0;  // continuation bytes still due
  std::uint8_t lo_ = 0x80;
  std::uint8_t hi_ = 0xBF;  // range of the next continuation byte
};

// The header of one unfragmented, unmasked server frame (2 to 10 bytes),
// to be sent in one gathered write with its payload.
class FrameHeader {
 public:
  FrameHeader() = default;
  FrameHeader(Opcode op, std::uint64_t payload_size);
  const unsigned char* data() const { return bytes_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char bytes_[10] = {};
  std::uint8_t size_ = 0;
};

// The payload of a close frame: the code, then as much of reason as keeps the
// whole within 125 bytes, cut on a code point boundary.
std::string ClosePayload(std::uint16_t code, std::string_view reason = {});

class FrameParser {
 public:
  enum class Event {
    kNone,   // all input used, more is needed
    kData,   // a piece of a data message, in order: text(), last(), TakeData()
    kPing,   // control(): the payload
    kPong,   // control(): the payload
    kClose,  // control(): the payload; close_code(), 0 when it had none
    kFault,  // fault_code(), fault(): the frame broke the protocol
  };

  // Reads from the front of in up to the end of the next event and removes
  // what it read. After kClose or kFault the parser reads nothing more.
  Event Parse(std::string_view& in);

  bool text() const { return text_; }
  // The piece ends its message (and then may be empty; no other piece is).
  bool last() const { return last_; }
  // The bytes of the last kData, unmasked: at most those that Parse was given.
  std::string TakeData() { return std::move(data_); }
  std::string_view control() const { return control_; }
  std::uint16_t close_code() const { return close_code_; }
  std::uint16_t fault_code() const { return fault_code_; }
  std::string_view fault() const { return fault_; }

 private:
  enum class State : std::uint8_t { kHeader, kPayload, kDone };

  Event fail(std::uint16_t code, std::string_view text);
  Event parseHeader(std::string_view& in);
  Event endFrame();
  void unmaskInto(std::string& out, std::string_view in);

  State state_ = State::kHeader;
  unsigned char header_[14] = {};
  std::size_t header_size_ = 0;

  // The frame being read.
  Opcode opcode_ = Opcode::kContinuation;
  bool fin_ = false;
  unsigned char mask_[4] = {};
  std::size_t mask_pos_ = 0;
  std::uint64_t remaining_ = 0;

  // The data message being read, possibly over several frames.
  bool in_message_ = false;
  bool text_ = false;
  bool last_ = false;
  std::string data_;
  Utf8Validator utf8_;

  std::string control_;
  std::uint16_t close_code_ = 0;
  std::uint16_t fault_code_ = 0;
  std::string_view fault_;
};

}  // namespace agent::http::websocket
