#include "cmd/taskwatch/app/status.h"

#include <malloc.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>

#include "pkg/util/nlohmann/json.h"

#include <algorithm>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/process/util/util.h"
#include "pkg/taskwatch/util/poster.h"
#include "pkg/util/http/http.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::taskwatch::app {
namespace {

namespace ku = ::kelvane::util;

struct Status {
  ku::Mutex mu;
  std::string dockerSocket GUARDED_BY(mu);
  std::string lastCollectTime GUARDED_BY(mu);
  int64_t processCount GUARDED_BY(mu) = 0;
  int64_t containerCount GUARDED_BY(mu) = 0;
  int64_t queueSize GUARDED_BY(mu) = 0;
};

Status& S() {
  static Status* s = new Status;
  return *s;
}

const auto kProcessStart = std::chrono::steady_clock::now();

std::string Quote(std::string_view s) {
  std::string out;
  ku::AppendJsonString(out, s);
  return out;
}

std::string VersionJSON() {
  std::string out;
  ku::JsonWriter w(out);
  w.BeginObject()
      .Key("Version")
      .String(taskwatch::util::kTaskwatchVersion)
      .Key("GitCommit")
      .String(version::BuildCommit)
      .Key("GitBranch")
      .String(version::BuildBranch)
      .Key("BuildDate")
      .String(version::BuildDate)
      .Key("GoVersion")
      .String(__VERSION__)
      .EndObject();
  return out;
}

std::string ContainerIDJSON() {
  auto lines = process::util::ReadLines("/proc/self/cgroup");
  if (!lines) return "null";
  for (const auto& l : *lines) {
    if (l.find("docker/") == std::string::npos) continue;
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      const size_t p = l.find('/', start);
      parts.push_back(l.substr(start, p == std::string::npos ? std::string::npos : p - start));
      if (p == std::string::npos) break;
      start = p + 1;
    }
    if (parts.size() == 3) return Quote(parts[2]);
  }
  return Quote("");
}

std::string HTML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Header(const std::string& version) {
  auto [program, banner] = GetProgramBanner(version);
  return banner + "\n" + program + "\n" + banner + "\n\n";
}

}  // namespace

void UpdateDockerSocket(const std::string& path) {
  ku::MutexLock lock(S().mu);
  S().dockerSocket = path;
}

void UpdateLastCollectTime(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  ku::MutexLock lock(S().mu);
  S().lastCollectTime.assign(buf, n);
}

void UpdateProcContainerCount(int64_t processes, int64_t containers) {
  ku::MutexLock lock(S().mu);
  S().processCount = processes;
  S().containerCount = containers;
}

void UpdateQueueSize(int64_t n) {
  ku::MutexLock lock(S().mu);
  S().queueSize = n;
}

ku::Error InitInfo(const config::AgentConfig& cfg) {
  static std::once_flag once;
  static ku::Error result;
  std::call_once(once, [&] {
    using expvar::Func;
    auto pub = [](std::string_view name, std::function<std::string()> fn) {
      (void)expvar::Publish(name, std::make_shared<Func>(std::move(fn)));
    };
    const int64_t pid = ::getpid();
    pub("pid", [pid] { return std::to_string(pid); });
    pub("uptime", [] {
      return std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart).count());
    });
    pub("version", [] { return VersionJSON(); });
    pub("docker_socket", [] {
      ku::MutexLock lock(S().mu);
      return Quote(S().dockerSocket);
    });
    pub("last_collect_time", [] {
      ku::MutexLock lock(S().mu);
      return Quote(S().lastCollectTime);
    });
    pub("process_count", [] {
      ku::MutexLock lock(S().mu);
      return std::to_string(S().processCount);
    });
    pub("container_count", [] {
      ku::MutexLock lock(S().mu);
      return std::to_string(S().containerCount);
    });
    pub("queue_size", [] {
      ku::MutexLock lock(S().mu);
      return std::to_string(S().queueSize);
    });
    pub("container_id", [] { return ContainerIDJSON(); });
    pub("cmdline", [] {
      std::string out = "[";
      std::ifstream in("/proc/self/cmdline");
      std::string arg;
      bool first = true;
      while (std::getline(in, arg, '\0')) {
        out += (first ? "" : ",") + Quote(arg);
        first = false;
      }
      return out + "]";
    });
    pub("memstats", [] {
      const struct mallinfo2 mi = ::mallinfo2();
      return ku::Sprintf("{\"Alloc\": %d, \"Sys\": %d}", static_cast<int64_t>(mi.uordblks),
                         static_cast<int64_t>(mi.arena + mi.hblkhd));
    });
    // Fixed now: the settings do not change after loading.
    const std::string cfgJSON = cfg.ToJSON();
    pub("config", [cfgJSON] { return cfgJSON; });
  });
  return result;
}

std::string VarsURL(int port) { return ku::Sprintf("http://localhost:%d/debug/vars", port); }

std::string VarsPage() {
  std::string out = "{\n";
  bool first = true;
  expvar::Default().Do([&](const expvar::KeyValue& kv) {
    if (!first) out += ",\n";
    first = false;
    out += Quote(kv.key) + ": " + kv.value.JSON();
  });
  return out + "\n}\n";
}

std::pair<std::string, std::string> GetProgramBanner(const std::string& version) {
  std::string program = ku::Sprintf("Processes and Containers Agent (v %s)", version);
  return {program, std::string(program.size(), '=')};
}

namespace {

// What -info reads of the page: the members of the report, each of its
// type (a null leaves a member empty).
struct StatusInfo {
  int64_t pid = 0, uptime = 0;
  uint64_t alloc = 0;
  std::string version, hostName, logFile;
  std::string dockerSocket, lastCollectTime, containerID, proxyURL;
  int64_t processCount = 0, containerCount = 0, queueSize = 0;
};

const char* TypeName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

ku::Error Mismatch(const std::string& path, const nlohmann::json& v, const char* want) {
  return ku::Errorf("cannot decode the status page: %s is a %s, not %s", path, std::string(TypeName(v)),
                    std::string(want));
}

ku::Error ReadInt(const nlohmann::json& d, const char* k, const std::string& path, int64_t& out) {
  auto it = d.find(k);
  if (it == d.end() || it->is_null()) return {};
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return ku::Errorf("cannot decode the status page: %s is out of range", path);
  }
  if (!it->is_number_integer()) return Mismatch(path, *it, "an integer");
  out = it->get<int64_t>();
  return {};
}

ku::Error ReadUint(const nlohmann::json& d, const char* k, const std::string& path, uint64_t& out) {
  auto it = d.find(k);
  if (it == d.end() || it->is_null()) return {};
  if (!it->is_number_unsigned()) return Mismatch(path, *it, "an unsigned integer");
  out = it->get<uint64_t>();
  return {};
}

ku::Error ReadString(const nlohmann::json& d, const char* k, const std::string& path, std::string& out) {
  auto it = d.find(k);
  if (it == d.end() || it->is_null()) return {};
  if (!it->is_string()) return Mismatch(path, *it, "a string");
  out = it->get<std::string>();
  return {};
}

// The member `k` of `d` as an object, or null when absent or null.
std::expected<const nlohmann::json*, ku::Error> ReadObject(const nlohmann::json& d, const char* k) {
  auto it = d.find(k);
  if (it == d.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return std::unexpected(Mismatch(k, *it, "an object"));
  return &*it;
}

std::expected<StatusInfo, ku::Error> DecodeStatusInfo(const std::string& body) {
  if (ku::Error err = ku::CheckJSONDepth(body)) return std::unexpected(err);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The library's text without its "[json.exception...] " tag.
    std::string what = e.what();
    if (what.starts_with('[')) {
      if (const size_t close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
    }
    return std::unexpected(ku::Errorf("cannot decode the status page: %s", what));
  }
  StatusInfo si;
  if (doc.is_null()) return si;
  if (!doc.is_object()) return std::unexpected(Mismatch("the page", doc, "an object"));
  for (ku::Error err : {ReadInt(doc, "pid", "pid", si.pid), ReadInt(doc, "uptime", "uptime", si.uptime),
                        ReadString(doc, "docker_socket", "docker_socket", si.dockerSocket),
                        ReadString(doc, "last_collect_time", "last_collect_time", si.lastCollectTime),
                        ReadInt(doc, "process_count", "process_count", si.processCount),
                        ReadInt(doc, "container_count", "container_count", si.containerCount),
                        ReadInt(doc, "queue_size", "queue_size", si.queueSize),
                        ReadString(doc, "container_id", "container_id", si.containerID),
                        ReadString(doc, "proxy_url", "proxy_url", si.proxyURL)}) {
    if (err) return std::unexpected(err);
  }
  auto mem = ReadObject(doc, "memstats");
  if (!mem) return std::unexpected(mem.error());
  if (*mem) {
    if (ku::Error err = ReadUint(**mem, "Alloc", "memstats.Alloc", si.alloc)) return std::unexpected(err);
  }
  auto ver = ReadObject(doc, "version");
  if (!ver) return std::unexpected(ver.error());
  if (*ver) {
    for (const char* k : {"Version", "GitCommit", "GitBranch", "BuildDate", "GoVersion"}) {
      std::string v;
      if (ku::Error err = ReadString(**ver, k, std::string("version.") + k, v)) return std::unexpected(err);
      if (std::string_view(k) == "Version") si.version = v;
    }
  }
  auto conf = ReadObject(doc, "config");
  if (!conf) return std::unexpected(conf.error());
  if (*conf) {
    if (ku::Error err = ReadString(**conf, "HostName", "config.HostName", si.hostName)) return std::unexpected(err);
    if (ku::Error err = ReadString(**conf, "LogFile", "config.LogFile", si.logFile)) return std::unexpected(err);
  }
  return si;
}

}  // namespace

ku::Error Info(std::ostream& out, const config::AgentConfig& cfg, const std::string& url) {
  const std::string own(taskwatch::util::kTaskwatchVersion);
  http::Client client(std::make_shared<http::Transport>(http::TransportSettings{}, nullptr), std::chrono::seconds(2));
  auto resp = client.Do(http::Request{.method = "GET", .url = url});
  if (!resp) {
    out << Header(own) << "  Not running\n\n" << std::flush;
    return resp.error();
  }
  auto info = DecodeStatusInfo(resp->body);
  if (!info) {
    out << Header(own) << "  Error: " << HTML(info.error().message()) << "\n\n" << std::flush;
    return info.error();
  }
  const StatusInfo& si = *info;
  (void)cfg;
  std::string r = Header(si.version);
  r += "  Pid: " + std::to_string(si.pid) + "\n";
  r += "  Hostname: " + HTML(si.hostName) + "\n";
  r += "  Uptime: " + std::to_string(si.uptime) + " seconds\n";
  r += "  Mem alloc: " + std::to_string(si.alloc) + " bytes\n\n";
  r += "  Last collection time: " + HTML(si.lastCollectTime) + "\n";
  if (!si.dockerSocket.empty()) r += "  Docker socket: " + HTML(si.dockerSocket) + "\n";
  r += "  Number of processes: " + std::to_string(si.processCount) + "\n";
  r += "  Number of containers: " + std::to_string(si.containerCount) + "\n";
  r += "  Queue length: " + std::to_string(si.queueSize) + "\n\n";
  r += "  Logs: " + HTML(si.logFile) + "\n";
  if (!si.proxyURL.empty()) r += "  HttpProxy: " + HTML(si.proxyURL) + "\n";
  if (!si.containerID.empty()) r += "  Container ID: " + HTML(si.containerID) + "\n";
  r += "\n";
  out << r << std::flush;
  if (!out) return ku::Error("write error");
  return {};
}

// ---- StatusServer -------------------------------------------------------------------

StatusServer::StatusServer(int port, StatusServerLimits limits) : port_(port), limits_(limits) {}

StatusServer::~StatusServer() { Stop(); }

void StatusServer::Start() {
  if (server_) return;
  httpserver::DefaultHandlers().Handle("/debug/vars", [](const httpserver::Request&) {
    return httpserver::Response{200, "application/json; charset=utf-8", VarsPage()};
  });
  auto srv = httpserver::Start(
      {
          .name = "status server",
          .host = "127.0.0.1",
          .port = std::to_string(port_),
          .threadName = "status-server",
          .slowThreadName = "status-slow",
          .readTimeout = limits_.readDeadline,
          .maxConnections = limits_.maxConnections,
          .maxRequestHeader = 16384,
      },
      httpserver::DefaultHandlers());
  // A port that cannot be bound is logged by the server; collection goes
  // on without the page.
  if (srv) server_ = std::move(*srv);
}

void StatusServer::Stop() {
  if (server_) server_->Stop();
}

httpserver::Stats StatusServer::stats() const { return server_ ? server_->GetStats() : httpserver::Stats{}; }

}  // namespace kelvane::taskwatch::app
