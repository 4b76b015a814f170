#include "client/client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/reply_body.h"
#include "client/transport.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "jwt/jwt.h"

namespace agent {
namespace {

constexpr std::string_view kHeartbeatPath = "/v1/product-deployment-instances/heartbeat";
constexpr const char* kUserAgent = "node-agent/1";
constexpr std::size_t kMaxReplyBytes = 16u << 20;
constexpr std::chrono::seconds kTokenLifetime{300};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "application/" or "text/" and a subtype containing "json", any case,
// optionally followed by ";" and parameters.
bool IsJsonContentType(std::string_view ct) {
  const std::string t = AsciiLower(TrimSpace(ct.substr(0, ct.find(';'))));
  std::string_view v(t);
  std::string_view subtype;
  if (v.substr(0, 12) == "application/") {
    subtype = v.substr(12);
  } else if (v.substr(0, 5) == "text/") {
    subtype = v.substr(5);
  } else {
    return false;
  }
  return subtype.find("json") != std::string_view::npos;
}

Status ReadHeartbeat(const json::Node& v, HeartbeatResponse& out) {
  return json::ReadObject(v, {{"authorizedSSHKeys", json::Into(out.AuthorizedSSHKeys)},
                              {"latestVersion", json::Into(out.LatestVersion)},
                              {"downloadUrl", json::Into(out.DownloadUrl)},
                              {"ingressPorts", json::Into(out.IngressPorts)}});
}

// The envelope {"data": ...}; has_data stays false when data is missing or null.
Status ReadWrapper(const json::Node& v, HeartbeatResponse& out, bool& has_data) {
  return json::ReadObject(v, {{"data", [&](const json::Node& d) -> Status {
                                 if (d.is_null()) return OK();
                                 has_data = true;
                                 return ReadHeartbeat(d, out);
                               }}});
}

std::string HeartbeatBody(const std::string& machine_id, std::int64_t version) {
  json::Writer w;
  w.begin_object().key("machineId").string(machine_id).key("versionNumber").int64(version);
  w.end_object();
  return w.take();
}

Error RequestFailed(std::string_view cause) {
  return Error(std::string("heartbeat request failed: ") + std::string(cause));
}

}  // namespace

Status DecodeHeartbeatReply(std::string_view body, HeartbeatResponse& out, bool& has_data) {
  Result<json::Node> v = json::ParseTree(body);
  if (!v) return v.error();
  return ReadWrapper(*v, out, has_data);
}

struct APIClient::Impl {
  Config cfg;
  std::string base_url;
  // One exchange at a time over the one handle that keeps the connection
  // and the cookie store.
  std::mutex mu;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // Destroyed after the handles, whose connections refer to it.
  TransportState transport;

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

APIClient::APIClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
APIClient::~APIClient() = default;

std::unique_ptr<APIClient> APIClient::New(const Config& cfg) {
  static CurlGlobal global;
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  std::string_view base = cfg.APIServerUrl;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  impl->base_url = std::string(base);
  impl->easy = curl_easy_init();
  impl->multi = curl_multi_init();
  std::string url = impl->base_url + std::string(kHeartbeatPath);
  ApplyTransportDefaults(impl->easy, url, impl->transport);
  curl_easy_setopt(impl->easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(impl->easy, CURLOPT_USERAGENT, kUserAgent);
  // An empty cookie file turns on the in-memory cookie store.
  curl_easy_setopt(impl->easy, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(impl->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kHeartbeatLimit.count()));
  return std::unique_ptr<APIClient>(new APIClient(std::move(impl)));
}

namespace {

struct Exchange {
  CURL* easy = nullptr;
  std::string body;
  bool too_large = false;
  // The redirect count at the last request sent, -1 before the first.
  long sent_at_redirect = -1;
  bool resend_refused = false;
};

// Called before every request goes out. A second request at the same
// redirect count is libcurl re-sending the heartbeat after a reused
// connection died without a reply: the control plane may have acted on the
// first, so the exchange fails instead.
int BeforeRequest(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  long redirects = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (redirects == ex->sent_at_redirect) {
    ex->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  ex->sent_at_redirect = redirects;
  return CURL_PREREQFUNC_OK;
}

// Receives the decoded body, so the limit holds however well it was compressed.
size_t CollectBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->body.size() + size * n > kMaxReplyBytes) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

}  // namespace

Result<HeartbeatResponse> APIClient::ReportHeartbeat(const ContextPtr& ctx,
                                                     const std::string& machine_id,
                                                     std::int64_t version) {
  const Config& cfg = impl_->cfg;
  std::string body = HeartbeatBody(machine_id, version);
  Result<std::string> token =
      jwt::CreateToken(cfg.SignatureKey, cfg.NodeName, cfg.NodeName, cfg.APIServerUrl, nullptr,
                       std::chrono::system_clock::now() + kTokenLifetime);
  if (!token) return token.error().wrap("failed to create heartbeat token");

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const std::string& h :
       {"Authorization: Bearer " + *token, std::string("Content-Type: application/json"),
        std::string("Accept: application/json"), std::string("Expect:")}) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next == nullptr) return RequestFailed("out of memory");
    headers.release();
    headers.reset(next);
  }

  std::lock_guard lock(impl_->mu);
  CURL* easy = impl_->easy;
  Exchange ex;
  ex.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  ReplyBody reply_body(easy, &CollectBody, &ex);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &BeforeRequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &ex);

  if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
    return RequestFailed("cannot start the request");
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // Cancelling wakes the poll below at once.
    CURLM* multi = impl_->multi;
    Context::Registration reg = Context::on_cancel(ctx, [multi] { curl_multi_wakeup(multi); });
    bool done = false;
    while (!done) {
      if (ctx->cancelled()) {
        cancelled = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(impl_->multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_RECV_ERROR;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      curl_multi_poll(impl_->multi, nullptr, 0, 1000, nullptr);
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(impl_->multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);

  if (cancelled) return RequestFailed("context canceled");
  if (ex.too_large) return RequestFailed("reply body exceeds 16 MiB");
  // Reported as a fresh connection that closed without a reply is.
  if (ex.resend_refused) return RequestFailed("Empty reply from server");
  // A body that cannot be decoded shows in libcurl only as a failed write.
  if (const std::optional<Error>& e = reply_body.error()) return RequestFailed(e->message());
  if (result != CURLE_OK) {
    return RequestFailed(TransferError(result, errbuf, impl_->transport));
  }
  if (Status s = reply_body.Finish(); !s) return RequestFailed(s.error().message());

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &content_type);

  HeartbeatResponse reply;
  bool has_data = false;
  if (status >= 200 && status <= 299 && status != 204 && content_type != nullptr &&
      IsJsonContentType(content_type)) {
    if (Status s = DecodeHeartbeatReply(ex.body, reply, has_data); !s) {
      return RequestFailed(s.error().message());
    }
  }
  if (status >= 400) {
    return Error("heartbeat rejected with status " + std::to_string(status) + ": " +
                 std::string(TrimSpace(ex.body)));
  }
  // Treating this as "no keys, no rules" would empty authorized_keys and open
  // the firewall.
  if (!has_data) return RequestFailed("reply carries no prescription");
  return reply;
}

}  // namespace agent
