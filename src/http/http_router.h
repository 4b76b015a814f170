// Route table and dispatch: routes are tried in registration order on the
// path lowered and without trailing slashes; steps registered with Use match
// by prefix and hand on with Ctx::Next.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace agent::http {

// The routes of an App, and the dispatch of one request through them.
class Router {
 public:
  // A step for every method and every matching path that begins with prefix.
  void Use(std::string_view prefix, Handler handler);
  // A handler for the methods in mask on exactly this path; GET also answers HEAD.
  // ":name" stands for one non-empty path segment.
  void Add(unsigned methods, std::string_view path, Handler handler);

  // Answers one request completely: method check, dispatch, error replies,
  // reason phrase, default content type, Content-Length and HEAD.
  // An upgrade accepted by a handler is stored in upgrade (when given).
  Response Handle(const Request& req, std::string_view raw_header = {},
                  PendingUpgrade* upgrade = nullptr) const;

 private:
  friend class Ctx;
  struct Route {
    unsigned methods;  // 0 for a step registered with Use
    std::string pattern;
    Handler handler;
  };
  Status next(Ctx& c) const;
  Status noRoute(Ctx& c) const;

  std::vector<Route> routes_;
};

}  // namespace agent::http
