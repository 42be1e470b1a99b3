// The agent's small loopback HTTP server for its debugging pages (the
// expvar server): GET and HEAD on a table of paths, one request per
// connection, bounded request size and read time. One thread ("expvar-http")
// serves every connection at once (a poll loop), so every operation on a
// connection runs on it: a client that connects and sends nothing delays no
// other, and is closed at the time limit. At the connection limit the
// longest-waiting connection still reading its request is closed to make
// room, once it has had a grace time (a tenth of the read time, 100 ms to
// 1 s) to send it: a client whose request is on its way is not cut off by
// a flood of new ones. One being answered is kept; while no one can make
// room, new clients wait in the listen backlog (not accepted, not closed).
// A slow handler (a CPU profile) runs on a side thread ("expvar-slow")
// started for it and ended when no slow request is left.
//
//   HandlerTable().Handle("/debug/vars", [](const HTTPRequest&) { return HTTPResponse{...}; });
//   auto srv = HTTPServer::Listen("127.0.0.1", "5000");   // error: port taken, bad port
//   ...
//   (*srv)->Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::agent::app {

// Limits of one request. The time limit bounds the reading of the whole
// request, and again the writing of the answer.
inline constexpr size_t kMaxRequestHeader = 16 * 1024;
inline constexpr int kRequestReadTimeoutMs = 5000;
// Connections served at once; a new one beyond this closes the
// longest-waiting one still reading its request (past its grace time).
inline constexpr size_t kMaxConnections = 64;
// Connections the kernel holds for the server before it accepts them.
inline constexpr int kListenBacklog = 1024;
// Connections accepted between two reads of the open ones.
inline constexpr int kAcceptBatch = 16;

struct HTTPRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // after "?", as sent
};

struct HTTPResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

// A table from exact path to handler.
class HTTPHandlers {
 public:
  void Handle(std::string path, HTTPHandler h);
  // Like Handle, for a handler that takes long (a CPU profile): the server
  // runs it on a side task, so the other pages keep answering meanwhile.
  void HandleSlow(std::string path, HTTPHandler h);
  HTTPResponse Serve(const HTTPRequest& req) const;
  bool IsSlow(std::string_view path) const;

 private:
  struct Entry {
    HTTPHandler handler;
    bool slow = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> handlers_;
};

// The process-wide table served by the expvar server.
HTTPHandlers& HandlerTable();

// What the server did with its connections since it started.
struct HTTPServerStats {
  uint64_t accepted = 0;
  uint64_t evicted = 0;        // closed to make room at the limit
  uint64_t deferred = 0;       // times new clients were left in the backlog: no one could make room
  uint64_t readTimeouts = 0;   // no whole request within the read time
  uint64_t writeTimeouts = 0;  // the answer not taken within the time
};

class HTTPServer {
 public:
  // Binds host:port (port "0" picks a free one) and serves `handlers` on a
  // task of its own.
  // `read_timeout` bounds the reading of one whole request; at most
  // `max_connections` are open at once.
  [[nodiscard]] static std::expected<std::unique_ptr<HTTPServer>, util::Error> Listen(
      std::string_view host, std::string_view port, HTTPHandlers& handlers,
      std::chrono::milliseconds read_timeout = std::chrono::milliseconds(kRequestReadTimeoutMs),
      size_t max_connections = kMaxConnections);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int Port() const { return port_; }
  // Closes the listener and joins the tasks (a slow handler still running
  // is waited for).
  void Stop();
  // Read after Stop (the loop's own counters).
  HTTPServerStats StatsAfterStop() const { return stats_; }

 private:
  // One accepted connection: the request read so far, then the answer
  // being written.
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::string in;
    std::string out;
    size_t sent = 0;
    bool writing = false;
    bool waiting = false;  // for its answer from the side task
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point deadline;
  };
  // A request for a slow handler, and later its answer.
  struct SlowJob {
    uint64_t conn = 0;
    HTTPRequest req;
    bool head = false;
    std::string out;
  };

  HTTPServer(int fd, int port, HTTPHandlers& handlers, std::chrono::milliseconds read_timeout,
             size_t max_connections);
  void Loop();
  void AcceptAll();
  // The longest-waiting connection still reading, when it is past its grace
  // time at `now`; conns_.end() when none may be closed for room.
  std::vector<Conn>::iterator Evictable(std::chrono::steady_clock::time_point now);
  // When the next connection may be closed for room (time_point::max() when
  // none is reading).
  std::chrono::steady_clock::time_point NextEvictable() const;
  // Closes the one Evictable gives; false when there is none.
  bool MakeRoom(std::chrono::steady_clock::time_point now);
  // Reads what is there; true when the connection is done with.
  bool ReadSome(Conn& c);
  // Writes what the socket takes; true when all is written or it failed.
  bool WriteSome(Conn& c);
  // The answer to a whole request (or to one that cannot become one); a
  // request for a slow handler goes to the side task and leaves `c` waiting.
  void Respond(Conn& c, std::string_view request, bool tooLarge);
  // The side task: runs slow handlers one at a time.
  void SlowLoop();
  // Hands the side task's finished answers to their connections.
  void TakeSlowAnswers();

  int fd_;
  int port_;
  int wake_[2] = {-1, -1};
  HTTPHandlers& handlers_;
  std::chrono::milliseconds readTimeout_;
  size_t maxConnections_;
  // How long a new connection has to send its request before it may be
  // closed for room.
  std::chrono::milliseconds grace_;
  std::thread thread_;
  std::once_flag stopped_;
  // Used by the loop's task only.
  std::vector<Conn> conns_;
  uint64_t nextConn_ = 1;
  HTTPServerStats stats_;
  bool deferring_ = false;  // new clients are left in the backlog now

  // Between the loop and the side task; `slowWake_` tells the loop that
  // answers are done. The side task runs while `slowRunning_`; its thread
  // object is used by the loop (and by Stop once the loop ended) only.
  util::Mutex slowMu_;
  std::vector<SlowJob> slowTodo_ GUARDED_BY(slowMu_);
  std::vector<SlowJob> slowDone_ GUARDED_BY(slowMu_);
  bool slowStop_ GUARDED_BY(slowMu_) = false;
  bool slowRunning_ GUARDED_BY(slowMu_) = false;
  int slowWake_[2] = {-1, -1};
  std::thread slowThread_;
};


}  // namespace kelvane::agent::app
