// A stand-in Docker engine for tests: HTTP/1.1 on a Unix socket in a
// temporary folder, answering each request with the handler's status and
// body; a streaming handler writes chunks until it returns false or the
// client goes away.
//
//   docker::FakeEngine eng;
//   eng.Handle("/v1.41/containers/json", [](const std::string&) { return FakeEngine::Reply{200, "[]"}; });
//   auto engine = std::make_shared<docker::Engine>(docker::EngineOptions{.host = eng.Host()});
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvane::docker {

class FakeEngine {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  using Handler = std::function<Reply(const std::string& target)>;
  // Called again and again with a chunk writer; returns false to end.
  using StreamHandler = std::function<bool(const std::string& target, const std::function<bool(const std::string&)>& write)>;

  FakeEngine();
  ~FakeEngine();
  std::string Host() const { return "unix://" + path_; }
  // Path prefix (before "?") -> handler.
  void Handle(const std::string& path, Handler h);
  void HandleStream(const std::string& path, StreamHandler h);
  // Requests seen, targets in order.
  std::vector<std::string> Requests();
  int OpenStreams() const { return openStreams_.load(); }

 private:
  void Serve();
  void Conn(int fd);

  std::string dir_, path_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> openStreams_{0};
  std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, StreamHandler> streams_;
  std::vector<std::string> requests_;
  std::thread thread_;
  std::vector<std::thread> conns_;
};

}  // namespace kelvane::docker
