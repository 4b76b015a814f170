#include "agentctl/client.h"

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "jwt/jwt.h"

namespace agentctl {

namespace json = boost::json;

namespace {

agent::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return agent::Error("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

agent::Result<std::chrono::seconds> Timeout(const Args& a) {
  const std::string v = a.get("timeout", "AGENT_TIMEOUT");
  if (v.empty()) return kDefaultTimeout;
  if (v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
      std::stoi(v) > 3600) {
    return agent::Error("--timeout must be a whole number of seconds from 1 to 3600");
  }
  return std::chrono::seconds(std::stoi(v));
}

}  // namespace

agent::Result<std::string> Mint(const std::string& keyFile, const std::string& node,
                                std::chrono::seconds ttl) {
  if (keyFile.empty() || node.empty()) {
    return agent::Error("a key file and a node name are needed to mint a token");
  }
  agent::Result<std::string> key = ReadFile(keyFile);
  if (!key) return key.error().wrap("key file");
  auto now = std::chrono::system_clock::now();
  agent::jwt::Claims extra;
  extra["iat"] = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  agent::Result<std::string> token =
      agent::jwt::CreateToken(*key, agent::kControlPlaneIssuer, node, node, &extra, now + ttl);
  if (!token) return token.error().wrap("mint token");
  return token;
}

// The agent's address and a token, from options or the environment. The
// token and key are never printed.
agent::Result<Connection> Connect(const Args& a, bool needToken) {
  std::string url = a.get("url", "AGENT_URL");
  if (url.empty()) url = kDefaultURL;
  agent::Result<Endpoint> ep = ParseURL(url);
  if (!ep) return ep.error();
  agent::Result<std::chrono::seconds> timeout = Timeout(a);
  if (!timeout) return timeout.error();
  Connection c;
  c.endpoint = *ep;
  c.timeout = *timeout;
  if (!needToken) return c;
  if (a.has("token-file")) {
    agent::Result<std::string> t = ReadFile(a.get("token-file"));
    if (!t) return t.error().wrap("token file");
    c.token = *t;
    while (!c.token.empty() && (c.token.back() == '\n' || c.token.back() == '\r')) {
      c.token.pop_back();
    }
  } else if (const char* t = std::getenv("AGENT_TOKEN");
             t != nullptr && *t != '\0' && !a.has("key")) {
    c.token = t;
  } else {
    std::string key = a.get("key", "AGENT_KEY_FILE"), node = a.get("node", "AGENT_NODE");
    if (key.empty()) {
      return agent::Error("no token: set AGENT_TOKEN, or AGENT_KEY_FILE and AGENT_NODE");
    }
    c.keyFile = key;
    c.node = node;
    if (agent::Status st = c.refresh(); !st) return st.error();
  }
  return c;
}

// The text an envelope carries for a failure: `data` of a fail envelope,
// `message` of an error envelope, else the body itself.
std::string EnvelopeText(const Reply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object()) {
    const json::object& o = v.as_object();
    if (auto* d = o.if_contains("data"); d && d->is_string()) return std::string(d->as_string());
    if (auto* m = o.if_contains("message"); m && m->is_string()) {
      return std::string(m->as_string());
    }
  }
  std::string text = r.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text.empty() ? "status " + std::to_string(r.status) : text;
}

// Maps a reply that is not the expected success to its exit status.
int Unexpected(const Reply& r, const std::string& what) {
  if (r.status == 401) return Fail(kRefused, "token refused by the agent: " + EnvelopeText(r));
  return Fail(kAgentError, what + " failed (" + std::to_string(r.status) + "): " + EnvelopeText(r));
}

int Unreachable(const agent::Error& e) {
  return Fail(kUnreachable, "agent unreachable: " + e.message());
}

// The `data` member of a success envelope.
agent::Result<json::value> SuccessData(const Reply& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("data")) {
    return agent::Error("unreadable reply from the agent");
  }
  return v.as_object().at("data");
}

std::string Number(const json::value& v) {
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v.as_double());
    return buf;
  }
  return "?";
}

}  // namespace agentctl
