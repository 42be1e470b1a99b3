// The programs' small HTTP server for their debugging pages (the agent's
// expvar server, taskwatch's status page) and the health probe: GET and
// HEAD (or every method) on a table of exact paths (and one handler for the
// others), one request per connection, bounded request size and read time.
//
// One thread (Options::threadName) serves every connection at once (a poll
// loop): a client that connects and sends nothing delays no other, and is
// closed at the time limit. At the connection limit the longest-waiting
// connection still reading its request is closed to make room, once it has
// had a grace time (a tenth of the read time, 100 ms to 1 s) to send it
// (the rule of asioutil::ConnLimiter, which keeps the table): a
// client whose request is on its way is not cut off by a flood of new ones.
// One being answered is kept; while no one can make room, new clients wait
// in the listen backlog (not accepted, not closed). A slow handler (a CPU
// profile) runs on a side thread (Options::slowThreadName) started for it
// and ended when no slow request is left.
//
// A port that cannot be bound is logged ("Error creating <name> on port
// <port>: <error>", unless Options::logStartError is off) and returned. A failing poll is logged, the open
// connections are closed and the server serves again after a pause; after
// several failures in a row it logs that it stopped serving and its thread
// ends (Stop still joins it).
//
//   httpserver::DefaultHandlers().Handle("/debug/vars", [](const httpserver::Request&) {
//     return httpserver::Response{200, "application/json; charset=utf-8", Page()};
//   });
//   auto srv = httpserver::Start({.name = "expvar server", .port = "5000", .threadName = "expvar-http"},
//                                httpserver::DefaultHandlers());
//   if (!srv) return;                      // logged: port taken, bad port
//   ...
//   (*srv)->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::httpserver {

struct Request {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// A table from exact path to handler; any path not in it is answered
// "404 page not found". Safe to change while a server serves it.
class Handlers {
 public:
  void Handle(std::string path, Handler h);
  // Answers every path not in the table (in place of the 404).
  void HandleOther(Handler h);
  // Like Handle, for a handler that takes long (a CPU profile): the server
  // runs it on a side thread, so the other pages keep answering meanwhile.
  void HandleSlow(std::string path, Handler h);
  Response Serve(const Request& req) const;
  bool IsSlow(std::string_view path) const;

 private:
  struct Entry {
    Handler handler;
    bool slow = false;
  };
  mutable util::Mutex mu_;
  std::map<std::string, Entry, std::less<>> handlers_ GUARDED_BY(mu_);
  Handler other_ GUARDED_BY(mu_);
};

// The process-wide table (the agent's expvar server serves it).
Handlers& DefaultHandlers();

struct Options {
  // What the server is, in its log lines ("expvar server").
  std::string name = "http server";
  std::string host = "127.0.0.1";
  // A number; "0" picks a free one (Server::Port tells which).
  std::string port = "0";
  // The names of the loop's thread and of the slow handlers' side thread.
  std::string threadName = "http-server";
  std::string slowThreadName = "http-slow";
  // Bounds the reading of one whole request, and again the writing of its
  // answer.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(5);
  // Connections served at once.
  size_t maxConnections = 64;
  // The longest request head; a longer one is answered 431.
  size_t maxRequestHeader = 16 * 1024;
  // The longest request body (Content-Length), read and dropped before the
  // answer (no handler takes one); a longer one is answered 413.
  size_t maxRequestBody = 64 * 1024;
  // Connections the kernel holds for the server before it accepts them.
  int listenBacklog = 1024;
  // Every method is answered as GET is (HEAD without the body); else the
  // others get 405.
  bool anyMethod = false;
  // Start logs the error it returns; false for a caller that logs it in its
  // own words (the health probe's "Error starting health port, exiting").
  bool logStartError = true;
};

// What a server did with its connections since it started.
struct Stats {
  uint64_t accepted = 0;
  uint64_t served = 0;         // answers written whole
  uint64_t evicted = 0;        // closed to make room at the limit
  uint64_t deferred = 0;       // times new clients were left in the backlog: no one could make room
  uint64_t readTimeouts = 0;   // no whole request within the read time
  uint64_t writeTimeouts = 0;  // the answer not taken within the time
  uint64_t pollFailures = 0;   // polls that failed (each logged)
  uint64_t acceptFailures = 0;  // accepts that failed for want of a resource (descriptors, memory)
};

class Server {
 public:
  virtual ~Server() = default;
  // The port it listens on.
  virtual int Port() const = 0;
  // Closes the listener and every connection and joins the threads (a slow
  // handler still running is waited for). Later calls do nothing.
  virtual void Stop() = 0;
  virtual Stats GetStats() const = 0;
};

// Binds options.host:options.port and serves `handlers` (which must outlive
// the server) on a thread of its own. An address or port that cannot be
// bound, or a thread that cannot be started, is logged with the port
// (Options::logStartError) and returned; then no thread is left running.
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> Start(const Options& options, Handlers& handlers);

}  // namespace kelvane::httpserver
