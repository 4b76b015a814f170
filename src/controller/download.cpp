#include "controller/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "client/reply_body.h"
#include "client/transport.h"
#include "common/files.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace agent {

namespace {

constexpr unsigned char kElfMagic[4] = {0x7f, 'E', 'L', 'F'};

struct Download {
  CURL* curl = nullptr;
  std::string tmp;
  UniqueFd fd;
  enum class Fail {
    kNone,
    kStatus,
    kCreate,
    kWrite,
    kNotExecutable,
    kTooLarge,
    kNoSpace,
    kStatfs
  } fail = Fail::kNone;
  long status = 0;
  int err = 0;
  unsigned char head[4] = {};
  size_t headLen = 0;
  // Decoded bytes written so far, and how many may be: the size limit, or
  // less where the file system's free space above the reserve is smaller.
  std::uint64_t written = 0;
  std::uint64_t budget = kMaxExecutableBytes;
  std::uint64_t avail = 0;  // free bytes when the file was created
};

constexpr std::uint64_t kMiB = 1024 * 1024;

bool openTemp(Download* d) {
  // Before a byte is written: the file system keeps its reserve whatever the
  // download turns out to be (a gzip body can inflate without end).
  struct statfs fs;
  if (::statfs(DirOf(d->tmp).c_str(), &fs) != 0) {
    d->err = errno;
    d->fail = Download::Fail::kStatfs;
    return false;
  }
  d->avail = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_bsize);
  if (d->avail <= kFreeSpaceReserve) {
    d->fail = Download::Fail::kNoSpace;
    return false;
  }
  d->budget = std::min(kMaxExecutableBytes, d->avail - kFreeSpaceReserve);
  // O_NOFOLLOW: a link planted at the temporary name is refused, not written through.
  d->fd.reset(::open(d->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (d->fd.get() >= 0) return true;
  d->err = errno;
  d->fail = Download::Fail::kCreate;
  return false;
}

// The temporary file is created once the final response's header ends with
// status 200, before any of its body arrives; from then on a transfer that
// fails is a failed copy into the file.
size_t onHeader(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* d = static_cast<Download*>(userdata);
  const size_t len = size * nmemb;
  const std::string_view line(data, len);
  if (d->fd.get() < 0 && (line == "\r\n" || line == "\n")) {
    long code = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 200 && !openTemp(d)) return 0;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* d = static_cast<Download*>(userdata);
  const size_t len = size * nmemb;
  if (len == 0) return 0;
  if (d->fd.get() < 0) {
    long code = 0;
    curl_easy_getinfo(d->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      d->status = code;
      d->fail = Download::Fail::kStatus;
      return 0;
    }
    if (!openTemp(d)) return 0;
  }
  // Refuse anything that is not an executable as soon as its first bytes show it.
  for (size_t i = 0; d->headLen < sizeof d->head && i < len; ++i) d->head[d->headLen++] = data[i];
  if (std::memcmp(d->head, kElfMagic, d->headLen) != 0) {
    d->fail = Download::Fail::kNotExecutable;
    return 0;
  }
  if (d->written + len > d->budget) {
    d->fail = d->written + len > kMaxExecutableBytes ? Download::Fail::kTooLarge
                                                     : Download::Fail::kNoSpace;
    return 0;
  }
  d->written += len;
  if (int err = WriteAll(d->fd.get(), data, len)) {
    d->err = err;
    d->fail = Download::Fail::kWrite;
    return 0;
  }
  return len;
}

bool isHTTPS(const std::string& url, std::string& scheme) {
  auto colon = url.find(':');
  scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  bool valid = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    valid =
        valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  }
  if (!valid) scheme.clear();
  return AsciiLower(scheme) == "https";
}

}  // namespace

Status downloadExecutable(const std::string& url, const std::string& tmp) {
  std::string scheme;
  if (!isHTTPS(url, scheme)) {
    return Error("refused URL scheme " + Quote(scheme) + ": only https is allowed")
        .wrap("download");
  }

  // Declared first so it outlives the handle and its connections.
  TransportState transport;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("cannot create HTTP client").wrap("download");
  Download d;
  d.curl = curl.get();
  d.tmp = tmp;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // Trust, redirects (at most 10) and proxies as for the heartbeat; HTTPS only.
  ApplyTransportDefaults(h, url, transport);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // A stalled or crawling server must not hold the loop for ever.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1024L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  ReplyBody body(h, onBody, &d);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  // A proxy's answer to CONNECT is not the server's header.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !body.Finish()) rc = CURLE_BAD_CONTENT_ENCODING;

  auto discard = [&] {
    if (d.fd.get() >= 0) {
      d.fd.reset(-1);
      ::unlink(d.tmp.c_str());
    }
  };
  switch (d.fail) {
    case Download::Fail::kStatus:
      return Error("download returned status " + std::to_string(d.status));
    case Download::Fail::kCreate:
      return PathError("open", d.tmp, d.err).wrap("create temp file");
    case Download::Fail::kWrite:
      discard();
      return PathError("write", d.tmp, d.err).wrap("write temp file");
    case Download::Fail::kNotExecutable:
      discard();
      return Error("download is not an executable");
    case Download::Fail::kTooLarge:
      discard();
      return Error("download exceeds the " + std::to_string(kMaxExecutableBytes / kMiB) +
                   " MiB limit of an executable");
    case Download::Fail::kNoSpace: {
      discard();
      const std::string dir = DirOf(d.tmp);
      const std::string keep = std::to_string(kFreeSpaceReserve / kMiB) + " MiB must stay free";
      const std::string free = std::to_string(d.avail / kMiB) + " MiB free";
      if (d.avail <= kFreeSpaceReserve) {
        return Error("not enough free space in " + dir + ": " + free + ", " + keep);
      }
      return Error("not enough free space in " + dir + ": the download outgrew the " +
                   std::to_string(d.budget / kMiB) + " MiB that can be used (" + free + ", " +
                   keep + ")");
    }
    case Download::Fail::kStatfs:
      return PathError("statfs", DirOf(d.tmp), d.err).wrap("check free space");
    case Download::Fail::kNone:
      break;
  }
  if (rc != CURLE_OK) {
    const bool copying = d.fd.get() >= 0;
    discard();
    // The first URL was https, so an unsupported protocol comes from a redirect.
    char* target = nullptr;
    if (rc == CURLE_UNSUPPORTED_PROTOCOL &&
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &target) == CURLE_OK && target &&
        !isHTTPS(target, scheme)) {
      return Error("refused redirect to URL scheme " + Quote(scheme) + ": only https is allowed")
          .wrap("download");
    }
    std::string cause =
        body.error() ? body.error()->message() : TransferError(rc, errbuf, transport);
    // The request was answered with 200 and the body broke off while being copied.
    if (copying) return Error(cause).wrap("write temp file");
    // Undecodable before any of it reached onBody, and no file opened: not a 200 reply.
    if (body.error()) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      return Error("download returned status " + std::to_string(code));
    }
    return Error(cause).wrap("download");
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    discard();
    return Error("download returned status " + std::to_string(code));
  }
  if (d.fd.get() < 0 || d.headLen < sizeof d.head) {
    discard();
    return Error("download is not an executable");
  }
  // On disk before the rename, so a crash never leaves a truncated executable.
  if (::fsync(d.fd.get()) != 0) {
    int err = errno;
    discard();
    return PathError("sync", d.tmp, err).wrap("flush temp file");
  }
  if (int err = d.fd.close()) {
    ::unlink(d.tmp.c_str());
    return PathError("close", d.tmp, err).wrap("flush temp file");
  }
  return OK();
}

}  // namespace agent
