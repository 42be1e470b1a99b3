/*
 * Matches a request's path against two ordered route lists and runs the first handler that fits,
 * with the token checked between match and handler. Patterns are cut into segments at
 * registration; Serve picks a tree by prefix, strips the prefix and lets ServeTree try Match route
 * by route. RouteOf walks the same lists without running a handler, so its prefix test and order
 * must stay in step with Serve's, or a request would be named and laned as one route and answered
 * by another. Registration takes no lock: add routes before several threads serve.
 */
#include "cmd/agent/api/router.h"

#include "pkg/util/json_writer.h"
#include "pkg/api/apiutil/apiutil.h"

namespace kelvane::agent::api {
namespace {

namespace apiutil = ::kelvane::api::apiutil;

// The `<=` keeps a final empty segment: "/" gives one empty segment and "/a/" gives "a" and "", so
// a trailing slash makes a different path. An empty path gives no segments.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string JSONString(std::string_view s) {
  std::string out;
  util::AppendJsonString(out, s);
  return out;
}

Response ErrorReply(int status, std::string_view message) {
  Response r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

Response JSONErrorReply(int status, std::string_view message) {
  return ErrorReply(status, "{\"error\":" + JSONString(message) + "}");
}

Response JSONReply(std::string json) {
  Response r;
  r.contentType = "application/json";
  r.body = std::move(json);
  return r;
}

void Router::Agent(std::string method, std::string pattern, Handler h, Lane lane) {
  agent_.push_back(Route{std::move(method), Split(pattern), pattern, std::move(h), lane});
}

void Router::Check(std::string method, std::string pattern, Handler h, Lane lane) {
  check_.push_back(Route{std::move(method), Split(pattern), pattern, std::move(h), lane});
}

Router::RouteInfo Router::RouteOf(std::string_view method, std::string_view path) const {
  for (auto [prefix, tree] :
       {std::pair{std::string_view("/agent"), &agent_}, std::pair{std::string_view("/check"), &check_}}) {
    // The size test comes first so that the index stays in range; "/agent" and "/agentx" both fall
    // outside the tree.
    if (path.size() <= prefix.size() || !path.starts_with(prefix) || path[prefix.size()] != '/') continue;
    std::map<std::string, std::string> vars;
    for (const Route& r : *tree) {
      if (Match(r, path.substr(prefix.size()), vars) && r.method == method) {
        return RouteInfo{r.lane, r.method + " " + std::string(prefix) + r.pattern};
      }
    }
  }
  // Also reached inside a tree when no route fits path and method, so the name then holds the path
  // as sent.
  return RouteInfo{Lane::Ordinary, std::string(method) + " " + std::string(path)};
}

bool Router::Match(const Route& r, std::string_view path, std::map<std::string, std::string>& vars) {
  const std::vector<std::string> segs = Split(path);
  if (segs.size() != r.segments.size()) return false;
  // Filled apart from `vars`, which a failed match leaves untouched.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < segs.size(); i++) {
    const std::string& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      // A variable needs at least one character: "//status" does not match "/{component}/status".
      if (segs[i].empty()) return false;
      found[p.substr(1, p.size() - 2)] = segs[i];
    } else if (p != segs[i]) {
      return false;
    }
  }
  vars = std::move(found);
  return true;
}

Response Router::ServeTree(const std::vector<Route>& tree, Request req) const {
  bool pathMatched = false;
  for (const Route& r : tree) {
    std::map<std::string, std::string> vars;
    if (!Match(r, req.path, vars)) continue;
    if (r.method != req.method) {
      // Only noted, since a later route may have the same path with the right method.
      pathMatched = true;
      continue;
    }
    if (auto refusal = apiutil::Validate(req.authorization)) {
      Response resp = ErrorReply(refusal->status, refusal->message);
      if (refusal->wwwAuthenticate) resp.headers.emplace_back("WWW-Authenticate", apiutil::kWWWAuthenticate);
      return resp;
    }
    req.vars = std::move(vars);
    return r.handler(req);
  }
  if (pathMatched) {
    Response resp;
    resp.status = 405;
    return resp;
  }
  return ErrorReply(404, "404 page not found");
}

Response Router::Serve(Request req) const { return Serve(std::move(req), Handler()); }

Response Router::Serve(Request req, const Handler& root) const {
  for (auto [prefix, tree] :
       {std::pair{std::string_view("/agent"), &agent_}, std::pair{std::string_view("/check"), &check_}}) {
    if (req.path.size() > prefix.size() && req.path.starts_with(prefix) && req.path[prefix.size()] == '/') {
      // Tree handlers see the path without its prefix ("/version"), while `root` gets it whole.
      req.path.erase(0, prefix.size());
      return ServeTree(*tree, std::move(req));
    }
  }
  if (root) return root(req);
  return ErrorReply(404, "404 page not found");
}

}  // namespace kelvane::agent::api
