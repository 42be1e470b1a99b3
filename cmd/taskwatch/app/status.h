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

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "pkg/taskwatch/config/config.h"
#include "pkg/util/error.h"
#include "pkg/util/httpserver/httpserver.h"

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
  // for its request (past a grace time) is closed for the new one, and the
  // clients beyond wait in the listen backlog (1,024). As many as the
  // agent's debug page: a flood of slow clients is cut fast enough (64 a
  // grace time) for -info's 2 s.
  size_t maxConnections = 64;
  // For the request head, and then again for the answer to leave.
  std::chrono::milliseconds readDeadline = std::chrono::seconds(2);
};

// Serves the page on 127.0.0.1:`port` (6062 unless set) from its own thread
// ("status-server"), several clients at once. A port that cannot be bound
// is logged and collection goes on without the page.
class StatusServer {
 public:
  explicit StatusServer(int port = kStatusPort, StatusServerLimits limits = {});
  ~StatusServer();
  void Start();
  void Stop();
  // The server's counters; all zero when it is not serving.
  httpserver::Stats stats() const;

 private:
  int port_;
  StatusServerLimits limits_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace kelvane::taskwatch::app
