// agentctl: the operator's client of the agent API.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentctl/attach.h"
#include "agentctl/connection.h"
#include "agentctl/sessions.h"
#include "config/config.h"
#include "jwt/jwt.h"

namespace agentctl {
namespace {

namespace json = boost::json;

// Exit statuses, one per way a command can end.
enum Exit {
  kOK = 0,
  kAgentError = 1,   // the agent answered with an error or is unhealthy
  kUsage = 2,        // unknown command or option, missing argument or setting, ambiguous id
  kUnreachable = 3,  // no connection to the agent, no answer in time, or it broke
  kRefused = 4,      // the agent refused the token
  kNotFound = 5,     // no such terminal session
  kEnded = 6,        // the attached session ended
  kTakenOver = 7,    // another client attached to the session
  kLocal = 8,        // a local failure: the screen, a file, the system
};

constexpr const char* kDefaultURL = "http://127.0.0.1:8085";
constexpr std::chrono::seconds kTokenLifetime(300);
constexpr std::chrono::seconds kDefaultTimeout(10);

// Reconnecting after a lost connection: the pause doubles from the first to
// the last; attempts stop once the connection has been lost this long.
constexpr std::chrono::seconds kFirstPause(1), kLastPause(16), kGiveUp(300);

int Fail(int status, const std::string& message) {
  std::cerr << "agentctl: " << message << "\n";
  return status;
}

// ---- command line ---------------------------------------------------------

struct Args {
  std::vector<std::string> positional;  // the command words and their operands
  std::map<std::string, std::string> options;
  bool help = false;
  bool version = false;
  std::string error;

  bool has(const std::string& o) const { return options.count(o) != 0; }
  std::string get(const std::string& o, const char* env = nullptr) const {
    if (auto it = options.find(o); it != options.end()) return it->second;
    if (env != nullptr) {
      if (const char* v = std::getenv(env); v != nullptr) return v;
    }
    return {};
  }
};

const std::set<std::string> kValueOptions = {"url",  "token-file", "key", "node",
                                             "cols", "rows",       "ttl", "timeout"};
const std::set<std::string> kFlagOptions = {"json", "retry"};

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      a.help = true;
    } else if (arg == "--version") {
      a.version = true;
    } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      std::string name = arg.substr(2), value;
      bool inline_value = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        inline_value = true;
      }
      if (kFlagOptions.count(name) && !inline_value) {
        a.options[name] = "";
      } else if (kValueOptions.count(name)) {
        if (!inline_value) {
          if (i + 1 >= argc) {
            a.error = "option --" + name + " needs a value";
            return a;
          }
          value = argv[++i];
        }
        a.options[name] = value;
      } else {
        a.error = "unknown option " + arg;
        return a;
      }
    } else {
      a.positional.push_back(arg);
    }
  }
  return a;
}

constexpr const char* kMainHelp = R"(usage: agentctl COMMAND [OPTIONS]

Commands:
  token              mint a control-plane token from a private key
  health             the agent's health check
  stats              CPU, memory and disk usage (--json for the raw reply)
  reconcile          ask for a reconcile pass now
  reboot             reboot the machine
  terminal new       create a terminal session, print its id
  terminal ls        list terminal sessions (--json for the raw reply)
  terminal kill ID   end a terminal session
  attach ID          attach to a terminal session (--retry reconnects)
  shell              create a terminal session and attach to it (--retry too)

A session ID may be shortened to any prefix that names one session only.

Connection (options override the environment):
  --url URL          AGENT_URL         the agent, http://HOST[:PORT] (default http://127.0.0.1:8085)
  --token-file FILE  AGENT_TOKEN       a token (the variable holds the token itself)
  --key FILE         AGENT_KEY_FILE    the control plane's private key, to mint a token per call
  --node NAME        AGENT_NODE        the node name that minted tokens are issued for
  --timeout SECONDS  AGENT_TIMEOUT     limit on connecting and on each answer (default 10);
                                       attached, the agent is pinged after half of it
                                       without output and is lost after all of it

Run `agentctl COMMAND --help` for a command's options; `agentctl --version`
prints the version. Exit statuses: 0 done, 1 the agent answered with an
error, 2 usage (also an ambiguous session ID), 3 agent unreachable, no answer
within the time limit, or connection lost, 4 token refused, 5 no such
session, 6 the attached session ended, 7 another client attached to the
session, 8 a local failure.
)";

const std::map<std::string, std::string> kCommandHelp = {
    {"token", R"(usage: agentctl token [--key FILE] [--node NAME] [--ttl SECONDS]

Prints a token signed with the control plane's private key (PEM, PKCS#1)
for the node NAME, valid for SECONDS (default 300). For development and
tests; the control plane mints its own. AGENT_KEY_FILE and AGENT_NODE
stand in for the options.
)"},
    {"health", R"(usage: agentctl health [--url URL]

Prints "OK" when the agent is healthy (exit 0), or "unhealthy: " and the
reason (exit 1). Needs no token.
)"},
    {"stats", R"(usage: agentctl stats [--json] [connection options]

CPU use since the previous reading, memory and disk usage, as a table;
--json prints the agent's reply as it came.
)"},
    {"reconcile", R"(usage: agentctl reconcile [connection options]

Asks the agent for a reconcile pass now; it runs in the background.
)"},
    {"reboot", R"(usage: agentctl reboot [connection options]

Asks the agent to reboot the machine.
)"},
    {"terminal", R"(usage: agentctl terminal new [--cols N] [--rows N]
       agentctl terminal ls [--json]
       agentctl terminal kill ID

new creates a session (80x24 unless given) and prints its id; ls lists the
sessions; kill ends the session's whole process session. ID may be any
prefix that names one session only.
)"},
    {"attach", R"(usage: agentctl attach ID [--retry] [connection options]

Attaches this terminal to session ID (or a prefix naming one session only):
its recent output is replayed, then input and output are live, and window
size changes follow. Type Enter ~ . to detach and leave the session
running; Enter ~ ~ sends one ~.

While attached the agent is pinged; after --timeout seconds (default 10)
without a sign of it the connection counts as lost. When the connection
ends, the agent is asked whether it still has the session: gone, the
session ended; still there after an orderly close, another client took it
over; still there after a reset, a silent agent or no answer, the
connection was lost. With --retry a lost connection is reopened at once,
then after pauses of 1, 2, 4, 8, then 16 seconds, for up to 5 minutes; the
recent output is replayed again. The local terminal's answers to queries in
a replay are dropped, not typed into the session.

Exit statuses: 0 detached, 2 ambiguous ID, 3 connection to the agent lost
(or the agent unreachable), 4 token refused, 5 no such session, 6 the
session ended, 7 another client attached.
)"},
    {"shell", R"(usage: agentctl shell [--retry] [connection options]

Creates a session of this terminal's size and attaches to it, as
`agentctl attach` does.
)"},
};

// ---- settings --------------------------------------------------------------

agent::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return agent::Error("cannot read " + path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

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

struct Connection {
  Endpoint endpoint;
  std::string token;
  std::chrono::seconds timeout = kDefaultTimeout;
  std::string keyFile, node;  // set when tokens are minted here

  // A token for the next request: minted again when minted here, so a long
  // attachment reconnects with a valid one.
  agent::Status refresh() {
    if (keyFile.empty()) return agent::OK();
    agent::Result<std::string> minted = Mint(keyFile, node, kTokenLifetime);
    if (!minted) return minted.error();
    token = *minted;
    return agent::OK();
  }
};

agent::Result<std::chrono::seconds> Timeout(const Args& a) {
  const std::string v = a.get("timeout", "AGENT_TIMEOUT");
  if (v.empty()) return kDefaultTimeout;
  if (v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1 ||
      std::stoi(v) > 3600) {
    return agent::Error("--timeout must be a whole number of seconds from 1 to 3600");
  }
  return std::chrono::seconds(std::stoi(v));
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

// ---- replies --------------------------------------------------------------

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

// ---- commands -------------------------------------------------------------

int CmdToken(const Args& a) {
  std::int64_t ttl = kTokenLifetime.count();
  if (a.has("ttl")) {
    try {
      std::size_t used = 0;
      ttl = std::stoll(a.get("ttl"), &used);
      if (used != a.get("ttl").size() || ttl <= 0) throw std::invalid_argument("ttl");
    } catch (const std::exception&) {
      return Fail(kUsage, "--ttl must be a positive number of seconds");
    }
  }
  agent::Result<std::string> t =
      Mint(a.get("key", "AGENT_KEY_FILE"), a.get("node", "AGENT_NODE"), std::chrono::seconds(ttl));
  if (!t) return Fail(kUsage, t.error().message());
  std::cout << *t << "\n";
  return kOK;
}

int CmdHealth(const Connection& c) {
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/healthz", "", c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status == 200) {
    std::cout << "OK\n";
    return kOK;
  }
  std::cout << "unhealthy: " << EnvelopeText(*r) << "\n";
  return kAgentError;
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

int CmdStats(const Args& a, const Connection& c) {
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/v1/stats", c.token, c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status != 200) return Unexpected(*r, "stats");
  if (a.has("json")) {
    std::cout << r->body << "\n";
    return kOK;
  }
  agent::Result<json::value> data = SuccessData(*r);
  if (!data || !data->is_object()) return Fail(kAgentError, "unreadable reply from the agent");
  const json::object& d = data->as_object();
  auto field = [&](const char* name) {
    const json::value* v = d.if_contains(name);
    return v ? Number(*v) : std::string("?");
  };
  std::printf("%-8s %8s%%  %10s / %-10s %s\n", "CPU", field("cpuPercent").c_str(),
              field("cpuMillicores").c_str(), field("cpuTotalMillicores").c_str(), "millicores");
  std::printf("%-8s %8s%%  %10s / %-10s %s\n", "Memory", field("memPercent").c_str(),
              field("memUsedMiB").c_str(), field("memTotalMiB").c_str(), "MiB");
  std::printf("%-8s %8s%%  %10s / %-10s %s\n", "Disk", field("diskPercent").c_str(),
              field("diskUsedMiB").c_str(), field("diskTotalMiB").c_str(), "MiB");
  return kOK;
}

int CmdAction(const Connection& c, const std::string& target, const std::string& what,
              const std::string& done) {
  agent::Result<Reply> r = Exchange(c.endpoint, "POST", target, c.token, c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status != 202) return Unexpected(*r, what);
  std::cout << done << "\n";
  return kOK;
}

// POST /v1/terminals; the new session's id.
int CreateTerminal(const Connection& c, unsigned cols, unsigned rows, std::string& id) {
  json::object body;
  if (cols) body["cols"] = cols;
  if (rows) body["rows"] = rows;
  agent::Result<Reply> r =
      Exchange(c.endpoint, "POST", "/v1/terminals", c.token, c.timeout, json::serialize(body));
  if (!r) return Unreachable(r.error());
  if (r->status != 201) return Unexpected(*r, "create terminal");
  agent::Result<json::value> data = SuccessData(*r);
  if (!data || !data->is_object() || !data->as_object().contains("id") ||
      !data->as_object().at("id").is_string()) {
    return Fail(kAgentError, "unreadable reply from the agent");
  }
  id = std::string(data->as_object().at("id").as_string());
  return kOK;
}

agent::Result<unsigned> Size(const Args& a, const std::string& name) {
  if (!a.has(name)) return 0u;
  const std::string v = a.get(name);
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(v) > 65535) {
    return agent::Error("--" + name + " must be a number from 0 to 65535");
  }
  return static_cast<unsigned>(std::stoul(v));
}

// The sessions, or an exit status.
int ListTerminals(const Connection& c, Reply& reply) {
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/v1/terminals", c.token, c.timeout);
  if (!r) return Unreachable(r.error());
  if (r->status != 200) return Unexpected(*r, "list terminals");
  reply = std::move(*r);
  return kOK;
}

// The session ids of a list reply.
agent::Result<std::vector<std::string>> IdsOf(const Reply& r) {
  agent::Result<json::value> data = SuccessData(r);
  if (!data || !data->is_array()) return agent::Error("unreadable reply from the agent");
  std::vector<std::string> ids;
  for (const json::value& t : data->as_array()) {
    const json::value* id = t.is_object() ? t.as_object().if_contains("id") : nullptr;
    if (id != nullptr && id->is_string()) ids.emplace_back(id->as_string());
  }
  return ids;
}

// The whole id of the one session that `given` names, or an exit status.
int ResolveId(const Connection& c, const std::string& given, std::string& id) {
  if (given.empty()) return Fail(kUsage, "a terminal id must not be empty");
  Reply r;
  if (int st = ListTerminals(c, r); st != kOK) return st;
  agent::Result<std::vector<std::string>> ids = IdsOf(r);
  if (!ids) return Fail(kAgentError, ids.error().message());
  std::vector<std::string> found = MatchIds(*ids, given);
  if (found.empty()) return Fail(kNotFound, "terminal " + given + " not found");
  if (found.size() > 1) {
    std::string list;
    for (const std::string& f : found) list += (list.empty() ? "" : ", ") + f;
    return Fail(kUsage, "terminal id " + given + " is ambiguous: it begins " + list);
  }
  id = found.front();
  return kOK;
}

int CmdTerminal(const Args& a, const Connection& c) {
  const std::string sub = a.positional.size() > 1 ? a.positional[1] : "";
  if (sub == "new" && a.positional.size() == 2) {
    agent::Result<unsigned> cols = Size(a, "cols"), rows = Size(a, "rows");
    if (!cols) return Fail(kUsage, cols.error().message());
    if (!rows) return Fail(kUsage, rows.error().message());
    std::string id;
    if (int st = CreateTerminal(c, *cols, *rows, id); st != kOK) return st;
    std::cout << id << "\n";
    return kOK;
  }
  if (sub == "ls" && a.positional.size() == 2) {
    Reply r;
    if (int st = ListTerminals(c, r); st != kOK) return st;
    if (a.has("json")) {
      std::cout << r.body << "\n";
      return kOK;
    }
    agent::Result<json::value> data = SuccessData(r);
    if (!data || !data->is_array()) return Fail(kAgentError, "unreadable reply from the agent");
    std::printf("%-36s  %8s  %-11s  %s\n", "ID", "PID", "SIZE", "CREATED");
    for (const json::value& t : data->as_array()) {
      if (!t.is_object()) continue;
      const json::object& o = t.as_object();
      auto text = [&](const char* k) {
        const json::value* v = o.if_contains(k);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      auto num = [&](const char* k) {
        const json::value* v = o.if_contains(k);
        return v ? Number(*v) : std::string("?");
      };
      std::string size = num("cols") + "x" + num("rows");
      std::printf("%-36s  %8s  %-11s  %s\n", text("id").c_str(), num("pid").c_str(), size.c_str(),
                  text("created_at").c_str());
    }
    return kOK;
  }
  if (sub == "kill" && a.positional.size() == 3) {
    std::string id;
    if (int st = ResolveId(c, a.positional[2], id); st != kOK) return st;
    agent::Result<Reply> r =
        Exchange(c.endpoint, "DELETE", "/v1/terminals/" + id, c.token, c.timeout);
    if (!r) return Unreachable(r.error());
    if (r->status == 204) return kOK;
    if (r->status == 404) return Fail(kNotFound, EnvelopeText(*r));
    return Unexpected(*r, "kill terminal");
  }
  return Fail(kUsage, "usage: agentctl terminal new|ls|kill ID (see --help)");
}

// Whether the agent still lists session `id`; an error when it gave no answer.
agent::Result<bool> Listed(Connection& c, const std::string& id) {
  if (agent::Status st = c.refresh(); !st) return st.error();
  agent::Result<Reply> r = Exchange(c.endpoint, "GET", "/v1/terminals", c.token, c.timeout);
  if (!r) return r.error();
  if (r->status != 200) {
    return agent::Error("list terminals failed (" + std::to_string(r->status) +
                        "): " + EnvelopeText(*r));
  }
  agent::Result<std::vector<std::string>> ids = IdsOf(*r);
  if (!ids) return ids.error();
  return std::find(ids->begin(), ids->end(), id) != ids->end();
}

int Ended(const std::string& id) {
  std::cerr << "agentctl: terminal " << id << " ended\n";
  return kEnded;
}

// Attaches to session `id` (a whole id) until it ends for this client. With
// `retry`, a lost connection is opened again with growing pauses.
int Attach(Connection& c, const std::string& id, bool retry) {
  using Clock = std::chrono::steady_clock;
  const std::string limit = std::to_string(c.timeout.count()) + " s";
  bool reconnecting = false;
  Clock::time_point lostAt;
  std::chrono::seconds pause{0};
  for (;;) {
    if (reconnecting) {
      if (Clock::now() - lostAt >= kGiveUp) {
        return Fail(kUnreachable,
                    "connection to the agent lost; gave up reconnecting to terminal " + id +
                        " after " + std::to_string(kGiveUp.count()) + " s");
      }
      std::this_thread::sleep_for(pause);
      pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLastPause);
      // A session that is gone needs no connection to say so.
      agent::Result<bool> listed = Listed(c, id);
      if (listed && !*listed) return Ended(id);
      if (!listed) {
        std::cerr << "agentctl: reconnecting: " << listed.error().message() << "; next try in "
                  << pause.count() << " s\n";
        continue;
      }
    }
    boost::asio::io_context ioc;
    agent::Result<Upgrade> up =
        OpenWebSocket(ioc, c.endpoint, "/v1/terminals/" + id + "/ws", c.token, c.timeout);
    if (!up) {
      if (!reconnecting) return Unreachable(up.error());
      std::cerr << "agentctl: reconnecting: " << up.error().message() << "; next try in "
                << pause.count() << " s\n";
      continue;
    }
    if (!up->ws) {
      if (up->refused.status == 404) {
        return reconnecting ? Ended(id) : Fail(kNotFound, "terminal " + id + " not found");
      }
      return Unexpected(up->refused, "attach");
    }
    if (reconnecting) {
      std::cerr << "agentctl: reconnected to terminal " << id << "; replaying its recent output\n";
    } else {
      std::cerr << "agentctl: connected to terminal " << id << " (Enter ~ . detaches)\n";
    }
    AttachEnd end = RunAttached(ioc, *up->ws);
    switch (end.kind) {
      case AttachEnd::kDetached:
        std::cerr << "agentctl: detached; terminal " << id << " keeps running\n";
        return kOK;
      case AttachEnd::kNotFound:
        return reconnecting ? Ended(id) : Fail(kNotFound, "terminal " + id + " not found");
      case AttachEnd::kSignal:
        std::cerr << "agentctl: stopped by signal " << end.signal << "; terminal " << id
                  << " keeps running\n";
        return 128 + end.signal;
      case AttachEnd::kOutputFailed:
        return Fail(kLocal, "cannot write to standard output");
      case AttachEnd::kLocalFailure:
        return Fail(kLocal, end.error);
      case AttachEnd::kConnection:
        break;
    }
    std::optional<bool> listed;
    std::string noAnswer;
    if (end.link != Link::kSilent) {
      agent::Result<bool> l = Listed(c, id);
      if (l) {
        listed = *l;
      } else {
        noAnswer = l.error().message();
      }
    }
    switch (Judge(end.link, listed)) {
      case Verdict::kEnded:
        return Ended(id);
      case Verdict::kTakenOver:
        return Fail(kTakenOver, "another client attached to terminal " + id);
      case Verdict::kLost:
        break;
    }
    std::string why = end.link == Link::kSilent   ? "no answer to pings within " + limit
                      : end.link == Link::kClosed ? "closed by the agent, then " + noAnswer
                                                  : end.error;
    if (!retry) return Fail(kUnreachable, "connection to the agent lost (" + why + ")");
    std::cerr << "agentctl: connection to the agent lost (" << why << "); reconnecting to terminal "
              << id << "\n";
    reconnecting = true;
    lostAt = Clock::now();
    pause = std::chrono::seconds(0);
  }
}

int Run(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (!a.error.empty()) return Fail(kUsage, a.error);
  if (a.version) {
    std::cout << "agentctl " << AGENT_VERSION << "\n";
    return kOK;
  }
  const std::string cmd = a.positional.empty() ? "" : a.positional[0];
  if (cmd.empty() || cmd == "help") {
    if (cmd.empty() && !a.help) {
      std::cerr << kMainHelp;
      return kUsage;
    }
    std::cout << kMainHelp;
    return kOK;
  }
  auto help = kCommandHelp.find(cmd);
  if (help == kCommandHelp.end())
    return Fail(kUsage, "unknown command \"" + cmd + "\" (see --help)");
  if (a.help) {
    std::cout << help->second;
    return kOK;
  }
  if (cmd == "token") return CmdToken(a);

  const bool needToken = cmd != "health";
  agent::Result<Connection> c = Connect(a, needToken);
  if (!c) return Fail(kUsage, c.error().message());

  if (cmd == "health") return CmdHealth(*c);
  if (cmd == "stats") return CmdStats(a, *c);
  if (cmd == "reconcile") {
    return CmdAction(*c, "/v1/trigger-reconcile", "reconcile", "reconcile pass requested");
  }
  if (cmd == "reboot") return CmdAction(*c, "/v1/reboot", "reboot", "reboot scheduled");
  if (cmd == "terminal") return CmdTerminal(a, *c);
  const bool retry = a.has("retry");
  if (cmd == "attach") {
    if (a.positional.size() != 2) return Fail(kUsage, "usage: agentctl attach ID");
    std::string id;
    if (int st = ResolveId(*c, a.positional[1], id); st != kOK) return st;
    return Attach(*c, id, retry);
  }
  // shell
  if (a.positional.size() != 1) return Fail(kUsage, "usage: agentctl shell");
  unsigned cols = 0, rows = 0;
  LocalWindowSize(cols, rows);
  std::string id;
  if (int st = CreateTerminal(*c, cols, rows, id); st != kOK) return st;
  return Attach(*c, id, retry);
}

}  // namespace
}  // namespace agentctl

int main(int argc, char** argv) {
  // A closed screen or pipe is reported as a write error, not a silent death.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return agentctl::Run(argc, argv);
  } catch (const std::exception& e) {  // Asio and Beast report some failures so
    std::cerr << "agentctl: " << e.what() << "\n";
    return agentctl::kLocal;
  }
}
