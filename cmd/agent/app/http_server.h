// The agent's small loopback HTTP server for its debugging pages (the
// expvar server): GET and HEAD on a table of paths, one request per
// connection, bounded request size and read time.
//
//   HandlerTable().Handle("/debug/vars", [](const HTTPRequest&) { return HTTPResponse{...}; });
//   auto srv = HTTPServer::Listen("127.0.0.1", "5000");   // error: port taken, bad port
//   ...
//   (*srv)->Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/util/error.h"

namespace kelvane::agent::app {

// Limits of one request.
inline constexpr size_t kMaxRequestHeader = 16 * 1024;
inline constexpr int kRequestReadTimeoutMs = 5000;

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
  HTTPResponse Serve(const HTTPRequest& req) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, HTTPHandler, std::less<>> handlers_;
};

// The process-wide table served by the expvar server.
HTTPHandlers& HandlerTable();

class HTTPServer {
 public:
  // Binds host:port (port "0" picks a free one) and serves `handlers` on a
  // task of its own.
  // `read_timeout` bounds the reading of one whole request.
  [[nodiscard]] static std::expected<std::unique_ptr<HTTPServer>, util::Error> Listen(
      std::string_view host, std::string_view port, HTTPHandlers& handlers,
      std::chrono::milliseconds read_timeout = std::chrono::milliseconds(kRequestReadTimeoutMs));
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  int Port() const { return port_; }
  // Closes the listener and joins the task.
  void Stop();

 private:
  HTTPServer(int fd, int port, HTTPHandlers& handlers, std::chrono::milliseconds read_timeout);
  void Loop();
  void ServeConn(int fd);

  int fd_;
  int port_;
  int wake_[2] = {-1, -1};
  HTTPHandlers& handlers_;
  std::chrono::milliseconds readTimeout_;
  std::thread thread_;
  std::once_flag stopped_;
};


}  // namespace kelvane::agent::app
