// The status page of a running taskwatch: named variables published as one
// JSON object at "http://localhost:6062/debug/vars" (the port is the
// setting `process_config.expvar_port`), and the -info report a second
// process prints from it.
//
//   if (auto err = InitInfo(cfg)) ...            // once per process
//   StatusServer server(cfg.ExpvarPort);  server.Start();   // 127.0.0.1:6062
//   UpdateLastCollectTime(now);
//   Info(std::cout, cfg, VarsURL(cfg.ExpvarPort));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/taskwatch/config/config.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::app {

inline constexpr int kStatusPort = 6062;

// "http://localhost:<port>/debug/vars".
std::string VarsURL(int port);

void UpdateDockerSocket(const std::string& path);
void UpdateLastCollectTime(std::chrono::system_clock::time_point t);
void UpdateProcContainerCount(int64_t processes, int64_t containers);
void UpdateQueueSize(int64_t n);

// Publishes the variables (once; later calls return the first outcome).
::kelvane::util::Error InitInfo(const config::AgentConfig& cfg);

// The variables page, as served.
std::string VarsPage();

// "Processes and Containers Agent (v %s)" and a line of "=" as long.
std::pair<std::string, std::string> GetProgramBanner(const std::string& version);

// The -info report of the instance at `url`: the not-running report and
// an error when nothing answers within 2 seconds.
::kelvane::util::Error Info(std::ostream& out, const config::AgentConfig& cfg, const std::string& url);

struct StatusServerLimits {
  // Connections open at once; at the limit the one that has waited longest
  // for its request is closed for the new one (as the local API does).
  size_t maxConnections = 16;
  // For the request head, and then again for the answer to leave.
  std::chrono::milliseconds readDeadline = std::chrono::seconds(2);
};

// Serves the page on 127.0.0.1:`port` (6062 unless set) from its own task, several clients at
// once; when the port is taken it ends at once, without a message.
class StatusServer {
 public:
  struct Stats {
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> timedOut{0};  // no whole request (or answer taken) within the deadline
    std::atomic<uint64_t> evicted{0};   // closed to make room
    std::atomic<uint64_t> refused{0};   // every slot busy answering
  };

  explicit StatusServer(int port = kStatusPort, StatusServerLimits limits = {});
  ~StatusServer();
  void Start();
  void Stop();
  const Stats& stats() const { return stats_; }

 private:
  struct Conn;
  void Serve();
  void AcceptAll();
  void Step(Conn& c);

  int port_;
  StatusServerLimits limits_;
  asioutil::ConnLimiter limiter_;
  Stats stats_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  // Only the server's thread touches them while it runs.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::thread thread_;
};

}  // namespace kelvane::taskwatch::app
