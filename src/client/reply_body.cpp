#include "client/reply_body.h"

#include <string>
#include <string_view>

#include "client/gzip_decoder.h"
#include "common/text.h"

namespace agent {

namespace {

enum class Coding { kIdentity, kGzip, kUnsupported };

// The codings listed by every Content-Encoding field of the final reply, in
// order, as one comma-separated text.
std::string ContentEncoding(CURL* handle) {
  std::string all;
  curl_header* h = nullptr;
  if (curl_easy_header(handle, "Content-Encoding", 0, CURLH_HEADER, -1, &h) != CURLHE_OK) {
    return all;
  }
  const std::size_t amount = h->amount;
  for (std::size_t i = 0; i < amount; ++i) {
    if (i > 0 && curl_easy_header(handle, "Content-Encoding", i, CURLH_HEADER, -1, &h) != CURLHE_OK)
      break;
    if (!all.empty()) all += ", ";
    all += h->value;
  }
  return all;
}

// Only gzip is asked for. "identity" changes nothing; anything else, a stack
// of codings included, cannot be read.
Coding Classify(std::string_view field) {
  int gzip = 0;
  int other = 0;
  ForEachListElement(field, [&](std::string_view element) {
    // Other white space around a coding is dropped too.
    const std::string token = AsciiLower(TrimSpace(element));
    if (token == "gzip" || token == "x-gzip") {
      ++gzip;
    } else if (!token.empty() && token != "identity") {
      ++other;
    }
  });
  if (other == 0 && gzip == 0) return Coding::kIdentity;
  if (other == 0 && gzip == 1) return Coding::kGzip;
  return Coding::kUnsupported;
}

}  // namespace

struct ReplyBody::Impl {
  CURL* handle = nullptr;
  curl_write_callback write = nullptr;
  void* user = nullptr;
  std::optional<Coding> coding;
  GzipDecoder gzip;
  std::optional<Error> error;

  // Whether `write` took the whole piece.
  bool Deliver(char* data, std::size_t size) { return write(data, 1, size, user) == size; }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const std::size_t len = size * n;
    if (!impl->coding) {
      // The header of the reply that carries this body is complete by now.
      const std::string field = ContentEncoding(impl->handle);
      impl->coding = Classify(field);
      if (impl->coding == Coding::kUnsupported) {
        impl->error = Error("unsupported content encoding " + Quote(TrimSpace(field)));
      }
    }
    switch (*impl->coding) {
      case Coding::kIdentity:
        return impl->Deliver(data, len) ? len : 0;
      case Coding::kUnsupported:
        return 0;
      case Coding::kGzip:
        break;
    }
    bool refused = false;
    Status st = impl->gzip.Write(std::string_view(data, len), [&](char* out, std::size_t m) {
      refused = !impl->Deliver(out, m);
      return !refused;
    });
    if (!st) {
      impl->error = st.error();
      return 0;
    }
    return refused ? 0 : len;
  }
};

ReplyBody::ReplyBody(CURL* handle, curl_write_callback write, void* user)
    : impl_(std::make_unique<Impl>()) {
  impl_->handle = handle;
  impl_->write = write;
  impl_->user = user;
  curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Impl::OnWrite);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, impl_.get());
}

ReplyBody::~ReplyBody() = default;

const std::optional<Error>& ReplyBody::error() const { return impl_->error; }

Status ReplyBody::Finish() {
  if (impl_->error) return *impl_->error;
  if (impl_->coding == Coding::kGzip) {
    if (Status st = impl_->gzip.Finish(); !st) {
      impl_->error = st.error();
      return st;
    }
  }
  return OK();
}

}  // namespace agent
