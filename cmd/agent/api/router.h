// The route trees of the agent's local API ("/agent/", "/check/"): ordered
// routes of a method and a path pattern ("{name}" matches one segment), the
// token check in front of every route, and the reply forms the handlers
// share. No network here: the TLS server (server.h) hands each parsed
// request to Router::Serve.
//
//   api::Router r;
//   r.Agent("GET", "/version", [](const api::Request&) { return api::JSONReply(R"({"Major":7})"); });
//   api::Response resp = r.Serve(req);   // 404/405 come before the token check
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::agent::api {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
  std::string authorization;
  std::string contentType;
  std::string body;
  // Every header as sent, in order (names as the client wrote them; h2
  // sends them lower-case).
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> vars;  // route variables ("component", "setting")
};

// The body of an answer that lasts (a log stream): the server sends the
// head, then writes what Read hands it as it comes, chunk by chunk, until
// Read says the stream ended, the client goes away or cannot keep up (a
// chunk not taken within the write time), or the server stops. Close is
// called exactly once when the answer ends, for any of these reasons.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Moves what is ready into `out` without waiting; false once the stream
  // has ended (`out` may still hold its last part).
  virtual bool Read(std::string& out) = 0;
  // The server's wake-up: to be called, from any thread, when Read has
  // something new. Replaced by an empty function at Close.
  virtual void SetWaker(std::function<void()> wake) = 0;
  virtual void Close() = 0;
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: none set
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent after the body (HTTP/1.1: the answer then goes chunked, its
  // "Trailer" header is the handler's to set; h2: a trailing HEADERS).
  std::vector<std::pair<std::string, std::string>> trailers;
  // Set: `body` is ignored and the answer is sent chunked from the stream;
  // the connection's read and write deadlines no longer apply to waiting
  // for it, only to each chunk's write.
  std::shared_ptr<BodyStream> stream;
};

using Handler = std::function<Response(const Request&)>;

// The message and a line feed, "text/plain; charset=utf-8" and
// "X-Content-Type-Options: nosniff".
Response ErrorReply(int status, std::string_view message);
// ErrorReply of the JSON object {"error": message} (<, > and & escaped).
Response JSONErrorReply(int status, std::string_view message);
// 200, "application/json", the given JSON text.
Response JSONReply(std::string json);
// JSON text of a string, with <, > and & written as \u003c, \u003e, \u0026.
std::string JSONString(std::string_view s);

// How long a route's handler may take: a long one (the flare) runs on a
// lane of its own and is not bound by the server's write time.
enum class Lane { Ordinary, Long };

class Router {
 public:
  // A route of the "/agent" tree (pattern relative to it, "/version").
  void Agent(std::string method, std::string pattern, Handler h, Lane lane = Lane::Ordinary);
  // A route of the "/check" tree.
  void Check(std::string method, std::string pattern, Handler h, Lane lane = Lane::Ordinary);

  // The route that would answer: its lane and its name (method, tree and
  // pattern, "GET /agent/{component}/status"); for a path outside the trees
  // (the gateway's, the root handler's) the ordinary lane and the method
  // and path.
  struct RouteInfo {
    Lane lane = Lane::Ordinary;
    std::string name;
  };
  RouteInfo RouteOf(std::string_view method, std::string_view path) const;
  // The lane of the route that would answer (Ordinary for refusals).
  Lane LaneOf(std::string_view method, std::string_view path) const { return RouteOf(method, path).lane; }

  // Routes the request: the first route whose pattern and method match
  // answers after the token check; a path some route matches with another
  // method gets 405 and an empty body; any other path "404 page not found".
  Response Serve(Request req) const;
  // The same, with `root` answering every path outside the two trees
  // (the REST gateway); without it those get "404 page not found".
  Response Serve(Request req, const Handler& root) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    std::string pattern;
    Handler handler;
    Lane lane = Lane::Ordinary;
  };
  static bool Match(const Route& r, std::string_view path, std::map<std::string, std::string>& vars);
  Response ServeTree(const std::vector<Route>& tree, Request req) const;

  std::vector<Route> agent_;
  std::vector<Route> check_;
};

}  // namespace kelvane::agent::api
