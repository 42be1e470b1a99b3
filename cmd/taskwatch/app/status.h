// The status page of a running taskwatch: named variables published as one
// JSON object at "http://localhost:6062/debug/vars", and the -info report a
// second process prints from it.
//
//   if (auto err = InitInfo(cfg)) ...            // once per process
//   StatusServer server;  server.Start();        // 127.0.0.1:6062
//   UpdateLastCollectTime(now);
//   Info(std::cout, cfg, "http://localhost:6062/debug/vars");
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>

#include "pkg/taskwatch/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::app {

inline constexpr int kStatusPort = 6062;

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

// Serves the page on 127.0.0.1:6062 from its own task; when the port is
// taken it ends at once, without a message.
class StatusServer {
 public:
  explicit StatusServer(int port = kStatusPort) : port_(port) {}
  ~StatusServer();
  void Start();
  void Stop();

 private:
  int port_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace kelvane::taskwatch::app
