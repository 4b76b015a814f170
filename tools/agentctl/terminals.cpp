#include "agentctl/terminals.h"

#include <boost/json.hpp>
#include <cstdio>
#include <iostream>

#include "agentctl/sessions.h"

namespace agentctl {

namespace json = boost::json;

namespace {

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

}  // namespace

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

}  // namespace agentctl
