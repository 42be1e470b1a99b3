#include "cmd/taskwatch/app/status.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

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
#include "pkg/util/json_depth.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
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
      .String("")
      .Key("BuildDate")
      .String("")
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
//
// One thread polls the listener and every open connection: a client that
// connects and sends nothing holds only its slot, for at most its read
// deadline, and at the limit it is the first to make room (the local API's
// rule, asioutil::ConnLimiter).

namespace {

// One request per connection, the head only.
constexpr size_t kMaxRequestHead = 16384;

// The answer to one request head.
std::string Answer(const std::string& req) {
  std::string status = "404 Not Found", type = "text/plain; charset=utf-8", body = "404 page not found\n";
  const size_t sp = req.find(' ');
  const std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  if (path == "/debug/vars" || path.starts_with("/debug/vars?")) {
    status = "200 OK";
    type = "application/json; charset=utf-8";
    body = VarsPage();
  }
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

struct StatusServer::Conn {
  int fd = -1;
  asioutil::ConnLimiter::Id id = 0;
  std::chrono::steady_clock::time_point deadline;
  std::string in;
  std::string out;  // the answer, once the head is complete
  size_t sent = 0;
  bool closed = false;  // closed for room, or done
};

StatusServer::StatusServer(int port, StatusServerLimits limits)
    : port_(port), limits_(limits), limiter_(limits.maxConnections) {}

StatusServer::~StatusServer() { Stop(); }

void StatusServer::Start() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  const int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 128) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    // The port is taken: collection goes on without the page.
    ::close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = ku::StartThread("status-server", [this] { Serve(); });
}

void StatusServer::Serve() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // Ends those past their deadline, and those closed for room or done.
    for (auto& c : conns_) {
      if (!c->closed && now >= c->deadline) {
        stats_.timedOut++;
        c->closed = true;
      }
      if (c->closed) {
        limiter_.Remove(c->id);
        ::close(c->fd);
        c->fd = -1;
      }
    }
    std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
    fds.assign({{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    auto next = now + std::chrono::hours(1);
    for (const auto& c : conns_) {
      fds.push_back({c->fd, static_cast<short>(c->out.empty() ? POLLIN : POLLOUT), 0});
      next = std::min(next, c->deadline);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    if (::poll(fds.data(), fds.size(), conns_.empty() ? -1 : static_cast<int>(wait)) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    // The open ones first: a new connection may close one of them for room.
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (fds[i + 2].revents) Step(*conns_[i]);
    }
    if (fds[0].revents & POLLIN) AcceptAll();
  }
}

void StatusServer::AcceptAll() {
  for (;;) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->deadline = std::chrono::steady_clock::now() + limits_.readDeadline;
    // Called on this thread within a later Admit, while the connection is
    // still in the table (it leaves the limiter before it is freed): marks
    // it, the loop closes it.
    c->id = limiter_.Admit([this, raw = c.get()] {
      raw->closed = true;
      stats_.evicted++;
    });
    if (c->id == 0) {
      stats_.refused++;
      ::close(fd);
      continue;
    }
    conns_.push_back(std::move(c));
  }
}

void StatusServer::Step(Conn& c) {
  if (c.closed) return;
  if (c.out.empty()) {
    char buf[2048];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      c.closed = true;
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    if (c.in.find("\r\n\r\n") == std::string::npos && c.in.size() < kMaxRequestHead) return;
    // A whole head (or as much as is read of one): answered, never closed for room.
    limiter_.Busy(c.id);
    c.out = Answer(c.in);
    c.deadline = std::chrono::steady_clock::now() + limits_.readDeadline;
  }
  const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    c.closed = true;
    return;
  }
  c.sent += static_cast<size_t>(n);
  if (c.sent == c.out.size()) {
    stats_.served++;
    c.closed = true;
  }
}

void StatusServer::Stop() {
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (auto& c : conns_) {
    limiter_.Remove(c->id);
    ::close(c->fd);
  }
  conns_.clear();
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace kelvane::taskwatch::app
