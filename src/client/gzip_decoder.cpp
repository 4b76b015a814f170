#include "client/gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

namespace agent {

namespace {
// zlib's window bits for a stream with the gzip wrapper only.
constexpr int kGzipOnly = 16 + MAX_WBITS;
constexpr std::size_t kPiece = 16 * 1024;
}  // namespace

struct GzipDecoder::Impl {
  z_stream z{};
  bool ready = false;
  // Some byte of the current member has been read and its trailer has not.
  bool in_member = false;
  bool stopped = false;
  std::optional<Error> error;

  Impl() { ready = inflateInit2(&z, kGzipOnly) == Z_OK; }
  ~Impl() {
    if (ready) inflateEnd(&z);
  }

  Status Fail(std::string words) {
    error = Error("gzip: " + std::move(words));
    return *error;
  }
};

GzipDecoder::GzipDecoder() : impl_(std::make_unique<Impl>()) {}
GzipDecoder::~GzipDecoder() = default;

Status GzipDecoder::Write(std::string_view in, const Sink& sink) {
  Impl& s = *impl_;
  if (s.error) return *s.error;
  if (s.stopped) return OK();
  if (!s.ready) return s.Fail("out of memory");
  z_stream& z = s.z;
  char out[kPiece];
  // inflate may hold back output when the piece fills up, so it is called
  // again until it has neither input left nor a full piece to give.
  bool full = false;
  while (!in.empty() || full) {
    const std::size_t take = std::min<std::size_t>(in.size(), UINT_MAX);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(take);
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    if (take > 0) s.in_member = true;
    const int rc = inflate(&z, Z_NO_FLUSH);
    in.remove_prefix(take - z.avail_in);
    const std::size_t produced = sizeof out - z.avail_out;
    full = z.avail_out == 0;
    if (produced > 0 && !sink(out, produced)) {
      s.stopped = true;
      return OK();
    }
    if (rc == Z_STREAM_END) {
      // The trailer matched; whatever follows must be another member.
      s.in_member = false;
      full = false;
      inflateReset(&z);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR) break;  // nothing more without further input
    if (rc == Z_MEM_ERROR) return s.Fail("out of memory");
    return s.Fail(z.msg != nullptr ? z.msg : "invalid data");
  }
  return OK();
}

Status GzipDecoder::Finish() {
  Impl& s = *impl_;
  if (s.error) return *s.error;
  if (s.in_member && !s.stopped) return s.Fail("unexpected end of stream");
  return OK();
}

}  // namespace agent
