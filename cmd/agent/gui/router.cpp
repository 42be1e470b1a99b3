/*
 * Routes the GUI's requests and decides who may make them. A browser trades a one-time code at
 * "/authenticate" for a session cookie; that cookie then opens the index page and the assets under
 * "/view/". The "/agent" and "/checks" trees take either a bearer token or the session, and a
 * session must also prove its CSRF value on changes. Matching a route and serving it are separate
 * steps, so a caller can look at the match before it chooses where to run the handler. Handlers
 * share the one State that the router holds.
 */
#include "pkg/util/nlohmann/json.h"

#include <optional>

#include "cmd/agent/gui/internal.h"
#include "cmd/agent/gui/signin/signin.h"
#include "pkg/api/security/security.h"
#include "pkg/util/ascii.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"

namespace kelvane::agent::gui {
namespace {

constexpr char kNoCache[] = "no-cache, no-store, must-revalidate";

// Folds ASCII letters only, so the result doesn't depend on the process locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The value 0 to 15 of a hex digit, or -1, which lets PercentDecode tell a bad digit from a zero.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in one pass and never fails: a malformed or cut-off escape stays as it is. "%41" gives
// "A" (4 * 16 + 1 = 65), while "%4" and "%zz" come out unchanged. A plus sign isn't turned into a
// space.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        // Skips the two digits, so decoded output is never decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Keeps empty pieces: "/agent/x" gives "", "agent", "x", and a trailing slash adds one more "".
// Match compares the counts, so "/agent/x/" doesn't match a route for "/agent/x".
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // The bound includes the size itself, so that a path ending in a slash still yields its last,
  // empty piece.
  while (i <= path.size()) {
    const size_t j = path.find('/', i);
    const size_t end = j == std::string_view::npos ? path.size() : j;
    out.emplace_back(path.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Compares piece by piece; a "{name}" piece of the route takes any non-empty segment. Literal
// pieces are compared undecoded.
bool Match(const Router::Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& vars) {
  if (r.segments.size() != segs.size()) return false;
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segs[i].empty()) return false;
      // Decoding comes after the split, so "a%2Fb" stays one segment and the handler gets "a/b". A
      // handler must therefore expect slashes in a variable.
      got[p.substr(1, p.size() - 2)] = PercentDecode(segs[i]);
    } else if (p != segs[i]) {
      return false;
    }
  }
  // Written only on a full match; a failed one leaves the caller's map alone.
  vars = std::move(got);
  return true;
}

// The value of the cookie `name` among the request's cookies, if any.
std::optional<std::string> Cookie(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (!IEquals(k, "cookie")) continue;
    std::string_view rest(v);
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      const size_t eq = part.find('=');
      // The first cookie of that name wins, and its value is returned undecoded.
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The first matching key wins. The key is compared undecoded, the value is decoded, and a missing
// key can't be told from an empty value.
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const size_t amp = query.find_first_of("&;");
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = part.find('=');
    if (part.substr(0, eq) == key) return eq == std::string_view::npos ? "" : PercentDecode(part.substr(eq + 1));
  }
  return "";
}

// Resolves the path by text alone, without touching a file system: "/../a/./b/" becomes "/a/b". A
// ".." with nothing left to remove is dropped, so the result always starts with a slash and holds
// no ".." segment.
std::string CleanPath(std::string_view p) {
  std::vector<std::string> parts;
  for (const std::string& s : Split(p)) {
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(s);
  }
  std::string out;
  for (const std::string& s : parts) out += "/" + s;
  return out.empty() ? "/" : out;
}

void NoCache(Response& r) { r.headers.emplace_back("Cache-Control", kNoCache); }

// The code is redeemed before the page is rendered, so a failure after that answers 500 with the
// code already presented. The cookie is set only once both it and the page exist.
Response AuthenticatePage(State& st, const Request& req) {
  const std::string code = QueryValue(req.query, "csrf");
  Response r;
  const bool ok = RedeemSigninCode(code);
  if (!ok) {
    log::Info("GUI: refused a sign-in: invalid, used or late code");
    r = Refusal(401, "invalid sign-in code");
  } else {
    const std::string cookie = NewSessionCookie(st.authToken);
    auto page = RenderPage("/templates/auth.tmpl", {});
    if (cookie.empty() || !page) {
      r = Refusal(500, page ? "unable to create a session" : page.error().message());
    } else {
      r = Text(std::move(*page), "text/html; charset=utf-8");
      r.headers.emplace_back("Set-Cookie",
                             std::string(kSessionCookieName) + "=" + cookie + "; Path=/; HttpOnly; SameSite=Strict");
      log::Info("GUI: a browser signed in");
    }
  }
  // Added to refusals too. The code sits in this page's URL, so the answer mustn't be stored, nor
  // the URL passed on as a referrer.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

// The session of a request's cookie: its nonce, or the refusal.
std::expected<std::string, Response> Session(State& st, const Request& req) {
  auto c = Cookie(req, kSessionCookieName);
  if (!c) return std::unexpected(Refusal(401, "no authorization token"));
  auto nonce = CheckSessionCookie(st.authToken, *c);
  if (!nonce) return std::unexpected(Refusal(401, "invalid authorization token"));
  return *nonce;
}

// Puts the CSRF value derived from this session's nonce into the page, where its scripts can send
// it back as X-CSRF-Token.
Response Index(State& st, const std::string& nonce) {
  auto page = RenderPage("/templates/index.tmpl", {{"csrfToken", SessionCSRF(st.authToken, nonce)}});
  if (!page) return Response{500, "text/plain; charset=utf-8", {}, page.error().message()};
  return Text(std::move(*page), "text/html; charset=utf-8");
}

Response ServeAsset(const std::string& rest) {
  // Cleaned as a path of its own first: ".." never leaves "/private".
  const std::string name = "/private" + CleanPath("/" + rest);
  auto data = Asset(name);
  if (!data)
    return Response{IsNotFound(data.error()) ? 404 : 500, "text/plain; charset=utf-8", {}, data.error().message()};
  Response r;
  r.contentType = MimeType(name);
  if (r.contentType.empty()) r.contentType = "application/octet-stream";
  r.body = std::string(*data);
  return r;
}

}  // namespace

// Names compare without regard to case and the first match wins; an absent header reads as "".
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

Response Refusal(int status, std::string_view message) {
  return Response{
      status, "text/plain; charset=utf-8", {{"X-Content-Type-Options", "nosniff"}}, std::string(message) + "\n"};
}

Response Text(std::string text, std::string contentType) {
  return Response{200, std::move(contentType), {}, std::move(text)};
}

Router::Router(std::shared_ptr<State> st) : st_(std::move(st)), agent_(AgentRoutes()), checks_(CheckRoutes()) {}

// Tries the routes in table order and takes the first whose path and method both fit. The route
// points into this router's own tables, so the result mustn't outlive the router.
Router::Found Router::Find(const Request& req) const {
  Found f;
  const std::string& p = req.path;
  const std::vector<Route>* tree = nullptr;
  if (p == "/agent" || p.starts_with("/agent/")) tree = &agent_;
  if (p == "/checks" || p.starts_with("/checks/")) tree = &checks_;
  if (tree == nullptr) return f;
  const std::vector<std::string> segs = Split(p);
  for (const Route& r : *tree) {
    std::map<std::string, std::string> vars;
    if (!Match(r, segs, vars)) continue;
    if (r.method != req.method) {
      // The search goes on, as a later route may have the same path with the right method. Serve
      // looks at this flag only when no route was found.
      f.otherMethod = true;
      continue;
    }
    f.route = &r;
    f.vars = std::move(vars);
    break;
  }
  return f;
}

Response Router::Serve(Request req) const {
  Found f = Find(req);
  return Serve(std::move(req), std::move(f));
}

// Expects the match that Find made for this same request. Credentials are checked before the match
// is looked at, so an unauthenticated caller gets 401 whether or not the route exists.
Response Router::Serve(Request req, Found found) const {
  State& st = *st_;
  const std::string& p = req.path;
  if (p == "/authenticate") return AuthenticatePage(st, req);
  if (p == "/" || p.starts_with("/view/")) {
    auto nonce = Session(st, req);
    // "/view/" is six characters long, so "/view/js/a.js" asks for "js/a.js".
    Response r = nonce ? (p == "/" ? Index(st, *nonce) : ServeAsset(p.substr(6))) : nonce.error();
    NoCache(r);
    return r;
  }
  const bool agent = p == "/agent" || p.starts_with("/agent/");
  const bool checks = p == "/checks" || p.starts_with("/checks/");
  if (!agent && !checks) return Refusal(404, "404 page not found");

  const std::string authz = req.Header("Authorization");
  // An Authorization header decides alone: if it is wrong, the cookie isn't tried. An empty one
  // counts as absent.
  if (!authz.empty()) {
    // Tools: the bearer auth token.
    const size_t sp = authz.find(' ');
    if (authz.substr(0, sp) != "Bearer") return Refusal(401, "invalid authorization scheme");
    std::string token;
    if (sp != std::string::npos) {
      const size_t sp2 = authz.find(' ', sp + 1);
      // The token ends at the next space: in "Bearer abc def" the spaces are at 6 and 10, giving
      // "abc". Without any space it stays empty.
      token = authz.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    }
    if (!api::security::TokenEquals(st.authToken, token)) return Refusal(401, "invalid authorization token");
  } else if (Cookie(req, kSessionCookieName)) {
    // The browser: its session, and the session's CSRF value on every change.
    auto nonce = Session(st, req);
    if (!nonce) return nonce.error();
    // A browser can attach the cookie by itself, so the cookie alone doesn't show that the GUI's
    // own page sent the change.
    if (req.method == "POST" || req.method == "DELETE" || req.method == "PUT" || req.method == "PATCH") {
      if (!CSRFMatches(st.authToken, *nonce, req.Header("X-CSRF-Token"))) {
        log::Warn("GUI: refused a request without the session's CSRF token");
        return Refusal(403, "invalid CSRF token");
      }
    }
  } else {
    return Refusal(401, "invalid authorization scheme");
  }
  if (found.route == nullptr) {
    if (found.otherMethod) return Response{405, "", {}, ""};
    return Refusal(404, "404 page not found");
  }
  req.vars = std::move(found.vars);
  return found.route->handler(st, req);
}

// Text that isn't a recognised boolean counts as false.
bool ParseBool(std::string_view s) { return util::ParseBoolText(s).value_or(false); }

// Reads three optional text members. An absent or null member leaves its field as it was, other
// members are ignored, and a member of another type refuses the whole body.
std::expected<Payload, util::Error> ParseBody(std::string_view body) {
  // Nesting is checked on the raw text, before a tree is built from it.
  if (util::Error err = util::CheckJSONDepth(body)) return std::unexpected(std::move(err));
  // The last argument turns exceptions off; a syntax error comes back as a discarded value
  // instead.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(util::Error("invalid character in the request's JSON body"));
  if (!j.is_object()) return std::unexpected(util::Error("the request's JSON body is no object"));
  Payload p;
  auto take = [&](const char* key, std::string& into) -> util::Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return util::Errorf("the request's JSON member %q is no text", key);
    into = it->get<std::string>();
    return {};
  };
  if (util::Error e = take("config", p.config)) return std::unexpected(e);
  if (util::Error e = take("email", p.email)) return std::unexpected(e);
  if (util::Error e = take("caseID", p.caseID)) return std::unexpected(e);
  return p;
}

}  // namespace kelvane::agent::gui
