/*
 * Chooses the handlers for a request and completes their reply. Handle makes a Ctx and starts the
 * walk with Ctx::Next, which calls Router::next; a handler that calls Next itself resumes the walk
 * behind its own route, so routes run in the order they were registered. The position, the lowered
 * path and the parameters live in the Ctx, and the router is only read while handling. When no
 * route is left, noRoute writes a 404 or 405, and Handle then turns a returned error into a reply
 * and settles the headers. The method and reason phrase tables are here as well.
 */
#include "http/http_router.h"

#include <array>

#include "http/detail/text.h"
#include "http/detail/wire.h"

namespace agent::http {

namespace {

// Serves both directions, token to bit and bit to token; its order is the order of the Allow
// header.
constexpr std::array<std::pair<std::string_view, unsigned>, 9> kMethods = {{
    {"GET", kGet},
    {"HEAD", kHead},
    {"POST", kPost},
    {"PUT", kPut},
    {"DELETE", kDelete},
    {"CONNECT", kConnect},
    {"OPTIONS", kOptions},
    {"TRACE", kTrace},
    {"PATCH", kPatch},
}};

// Trailing slashes go; a lone "/" stays.
std::string_view trimSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The characters that may follow the first letter of a URI scheme.
bool schemeChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '+' || ch == '-' || ch == '.';
}

// The path of a request target without its query. An absolute-form target
// ("http://host:port/p?q") is routed on its path, as its origin form would
// be; an empty path there is "/". Other forms stay as sent.
std::string_view targetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  // An origin-form target starts with "/" and leaves here, as does "*"; just a leading letter can
  // begin a scheme.
  if (path.empty() || !((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    return path;
  std::size_t i = 1;
  while (i < path.size() && schemeChar(path[i])) ++i;
  // An authority form such as "host:443" has ":44" at this point and stays as sent.
  if (path.substr(i, 3) != "://") return path;
  const std::size_t slash = path.find('/', i + 3);
  return slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
}

// The 404 text's escaping of & ' < > ".
std::string EscapeHTML(std::string_view s) {
  // Each input character is looked at once, so the "&" of an escape just written is not escaped
  // again.
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

// Matches pattern against a lowered path; fills params (values with the
// letters of original_path) on success.
bool MatchPattern(std::string_view pattern, std::string_view path, bool prefix,
                  std::vector<std::pair<std::string, std::string>>* params,
                  std::string_view original_path) {
  // Collected apart, so a pattern that fails halfway leaves the caller's parameters untouched.
  std::vector<std::pair<std::string, std::string>> found;
  std::size_t pi = 0, si = 0;
  while (pi < pattern.size()) {
    // A ":" starts a parameter wherever it stands in the pattern; its name runs to the next "/"
    // and its value to the next "/" of the path.
    if (pattern[pi] == ':') {
      std::size_t name_end = pattern.find('/', pi);
      if (name_end == std::string_view::npos) name_end = pattern.size();
      std::size_t seg_end = path.find('/', si);
      if (seg_end == std::string_view::npos) seg_end = path.size();
      // A parameter needs at least one character: "/a/:id/b" doesn't match "/a//b".
      if (seg_end == si) return false;
      if (params) {
        // Offsets found in the lowered path are used on the original one, so both must have the
        // same length.
        found.emplace_back(std::string(pattern.substr(pi + 1, name_end - pi - 1)),
                           std::string(original_path.substr(si, seg_end - si)));
      }
      // Both sides go on at their "/" or at their end: "/u/:id/x" against "/u/42/x" resumes at 6
      // in the pattern and 5 in the path.
      pi = name_end;
      si = seg_end;
      continue;
    }
    if (si >= path.size() || path[si] != pattern[pi]) return false;
    ++pi;
    ++si;
  }
  // A prefix match ignores whatever path is left; otherwise both sides must end together.
  if (!prefix && si != path.size()) return false;
  // Replaces the whole set, so parameters of a route matched earlier in the walk are gone, even
  // when this pattern has none.
  if (params) *params = std::move(found);
  return true;
}

}  // namespace

unsigned MethodBit(std::string_view token) {
  for (const auto& [name, bit] : kMethods) {
    if (name == token) return bit;
  }
  return 0;
}

std::string AllowList(unsigned mask) {
  std::string out;
  for (const auto& [name, bit] : kMethods) {
    if (!(mask & bit)) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The phrase is also the body that SendStatus writes, so a change here shows in both places. For a
// code not listed, Handle leaves the reason alone and SendStatus sets an empty body.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

std::string_view RawHeaderValue(std::string_view raw, std::string_view name) {
  std::size_t pos = raw.find('\n');  // past the request line
  // pos is the newline that ended the previous line. It moves on before the tests below, so each
  // continue goes to the next line.
  while (pos != std::string_view::npos && pos + 1 < raw.size()) {
    std::size_t start = pos + 1;
    std::size_t end = raw.find('\n', start);
    std::string_view line =
        raw.substr(start, end == std::string_view::npos ? raw.npos : end - start);
    pos = end;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line ends the head; anything behind it is not searched.
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // Comparing lengths first also keeps the loop below within name. A blank before the colon
    // counts as part of the name, so "Host : a" is no match for "Host".
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i)
      same = AsciiLower(line[i]) == AsciiLower(name[i]);
    if (!same) continue;
    // The result borrows from raw and is valid as long as that buffer is.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    return value;
  }
  return {};
}

void Router::Use(std::string_view prefix, Handler handler) {
  // A method mask of 0 marks a prefix step: next runs it for every method, and noRoute leaves it
  // out of the Allow list.
  routes_.push_back(Route{0, AsciiLower(prefix), std::move(handler)});
}

// Lowering covers parameter names too, so a route registered with ":userId" has its value under
// "userid".
void Router::Add(unsigned methods, std::string_view path, Handler handler) {
  // A GET route answers HEAD as well; Handle drops the body after taking its length.
  if (methods & kGet) methods |= kHead;
  routes_.push_back(Route{methods, AsciiLower(trimSlashes(path)), std::move(handler)});
}

Status Router::next(Ctx& c) const {
  const unsigned method = MethodBit(c.Method());
  while (c.next_route_ < routes_.size()) {
    // The position advances before the handler runs, so a Next called inside it continues with the
    // following route instead of running the same one again.
    const Route& r = routes_[c.next_route_++];
    if (r.methods != 0 && !(r.methods & method)) continue;
    // The parameters keep the request's letters: lowering keeps every offset.
    std::string_view original = c.path_.substr(0, c.match_path_.size());
    if (!MatchPattern(r.pattern, c.match_path_, r.methods == 0, &c.params_, original)) continue;
    // The handler's status travels back through every Next on the stack, so an earlier step can
    // see or replace it. A handler that doesn't call Next ends the walk.
    return r.handler(c);
  }
  return noRoute(c);
}

// Goes through the whole table again without regard to the method, to tell an unknown path from
// one served under other methods. A POST to a path with just a GET route collects kGet | kHead and
// is answered 405 with "GET, HEAD".
Status Router::noRoute(Ctx& c) const {
  unsigned allowed = 0;
  for (const Route& r : routes_) {
    if (r.methods != 0 && MatchPattern(r.pattern, c.match_path_, false, nullptr, {})) {
      allowed |= r.methods;
    }
  }
  if (allowed != 0) {
    c.res_.set(boost::beast::http::field::allow, AllowList(allowed));
    c.SetStatus(405);
    c.SetBody("Method Not Allowed", kTextPlain);
    // The reply is already complete, so this is no error: an error status would make Handle
    // discard it, along with the Allow field and anything earlier steps had set.
    return OK();
  }
  c.SetStatus(404);
  std::string text = "Cannot ";
  text += c.Method();
  text += ' ';
  // The path comes from the client and is echoed, hence the escaping.
  text += EscapeHTML(c.Path());
  c.SetBody(std::move(text), kTextPlain);
  return OK();
}

Response Router::Handle(const Request& req, std::string_view raw_header,
                        PendingUpgrade* upgrade) const {
  namespace bh = boost::beast::http;
  Response res;
  // Any version other than 1.0 is answered as 1.1.
  res.version(req.version() == 10 ? 10 : 11);
  res.result(200);
  Status st = OK();
  // An unknown method token is refused before the walk, so prefix steps don't run for it either.
  if (MethodBit(req.method_string()) == 0) {
    st = Error("Invalid http method", 400);
  } else {
    Ctx c(*this, req, res, raw_header);
    c.upgrade_ = upgrade;
    st = c.Next();
  }
  if (!st) {
    // The error replaces whatever the handler had begun.
    Response fresh;
    // The version is carried over by hand because nothing else of the old reply is kept, headers
    // set by earlier steps included.
    fresh.version(res.version());
    // A status of 0 means that the error names none.
    int code = st.error().http_status() != 0 ? st.error().http_status() : 500;
    fresh.result(static_cast<unsigned>(code));
    fresh.set(bh::field::content_type, kTextPlain);
    fresh.body() = st.error().message();
    res = std::move(fresh);
  }
  // The fields are looked up by walking them (see HasField), and each is
  // written only where the library's setter would change it: the reply's
  // fields are the same as after the setters, for a fraction of the work.
  if (!res.body().empty() && !HasField(res, bh::field::content_type)) {
    res.insert(bh::field::content_type, kTextPlain);
  }
  // Looked up after the error branch, so that it fits the final status.
  std::string_view reason = StatusText(res.result_int());
  // reason() reads the standard phrase when none is stored.
  if (!reason.empty() && res.reason() != reason) res.reason(reason);
  const bool keep_alive = KeepAlive(req);
  // A 1.1 reply without a Connection field is kept alive as it stands.
  if (!(keep_alive && res.version() == 11 && !HasField(res, bh::field::connection))) {
    // The client's wish decides: this call overrides what a handler put in the Connection field
    // about keeping the connection open.
    res.keep_alive(keep_alive);
  }
  // 1xx, 204 and 304 replies carry no body and no length.
  const int code = res.result_int();
  // Must come before the body is cleared for HEAD, or the length would be 0 instead of that of the
  // GET reply.
  if (code >= 200 && code != 204 && code != 304) {
    if (HasField(res, bh::field::content_length) || HasField(res, bh::field::transfer_encoding)) {
      // The setter replaces a length a handler had set and takes "chunked" out of
      // Transfer-Encoding, so the fields agree with the body as it is sent.
      res.content_length(res.body().size());
    } else {
      res.insert(bh::field::content_length, std::to_string(res.body().size()));
    }
  }
  // HEAD: the GET reply's status and headers, Content-Length included, no body.
  if (req.method() == bh::verb::head) res.body().clear();
  return res;
}

Ctx::Ctx(const Router& router, const Request& req, Response& res, std::string_view raw_header)
    : router_(router), req_(req), res_(res), raw_header_(raw_header) {
  // A view into the request's target, so the request must outlive the Ctx.
  path_ = targetPath(std::string_view(req.target().data(), req.target().size()));
  // For "/Users/Al/" this is "/users/al", while path_ keeps its letters and the last slash. next
  // cuts path_ to this length to read parameter values.
  match_path_ = AsciiLower(trimSlashes(path_));
}

std::string_view Ctx::Method() const {
  auto m = req_.method_string();
  return {m.data(), m.size()};
}

// The view points into params_, so it must be copied if it is needed after a Next, which may
// replace them.
std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

std::string_view Ctx::Get(std::string_view header) const {
  // With a raw head at hand the parsed fields are not consulted, not even when the name is missing
  // there.
  if (!raw_header_.empty()) return RawHeaderValue(raw_header_, header);
  auto it = req_.find(boost::beast::string_view(header.data(), header.size()));
  if (it == req_.end()) return {};
  return {it->value().data(), it->value().size()};
}

// Beast throws std::invalid_argument for a code above 999; a negative one becomes a huge unsigned
// value and throws too.
void Ctx::SetStatus(int code) { res_.result(static_cast<unsigned>(code)); }

void Ctx::SetBody(std::string body, std::string_view content_type) {
  res_.body() = std::move(body);
  // When no type is given and none was set before, Handle adds plain text to a body that isn't
  // empty.
  if (!content_type.empty()) SetField(res_, boost::beast::http::field::content_type, content_type);
}

Status Ctx::SendStatus(int code) {
  SetStatus(code);
  if (res_.body().empty()) SetBody(std::string(StatusText(code)), kTextPlain);
  return OK();
}

Status Ctx::Next() { return router_.next(*this); }

}  // namespace agent::http
