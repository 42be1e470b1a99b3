// Posting one encoded collector message to every endpoint: an 8 KiB
// envelope (the size of a 100-process snapshot, compressed) posted by the
// poster to one or two nginx endpoints that answer 202. The envelope's
// encoding is not part of the figure. Process CPU time per post.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "pkg/taskwatch/util/poster.h"
#include "pkg/util/log/log.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

// Port 0, left by the zeroed address, makes the kernel choose an unused loopback port, which
// getsockname then writes back into `a`. The socket is closed before returning so that nginx can
// bind the port itself.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A completed TCP connect is taken as proof that something listens on the port; no request is
// sent.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx answering 202 to everything on a loopback port, for the benchmark's life.
class Nginx {
 public:
  Nginx() {
    dir_ = fs::temp_directory_path() / ("kel-nginx-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    port_ = FreePort();
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the fork. "daemon off" keeps nginx as the direct child, so pid_ is the process the
    // destructor signals and waits for.
    std::ofstream(dir_ / "nginx.conf") << "daemon off;\nworker_processes 1;\npid " << (dir_ / "nginx.pid").string()
                                       << ";\nerror_log " << (dir_ / "error.log").string()
                                       << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
                                       << "  client_body_temp_path " << dir_.string() << ";\n"
                                       << "  server { listen 127.0.0.1:" << port_ << "; location / { return 202; } }\n}\n";
    pid_ = ::fork();
    // execl returns only if it fails. _exit then ends the child without running the exit handlers
    // and static destructors it inherited from the benchmark process.
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    // Waits at most 500 rounds of 10 ms, about five seconds. Running out is not reported here; the
    // benchmark asks Up() afterwards.
    for (int i = 0; i < 500 && !CanConnect(port_); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Up() const { return CanConnect(port_); }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

void BM_Taskwatch_PostMessage(benchmark::State& state) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) {
    state.SkipWithError("nginx is not installed");
    return;
  }
  // Static because the library calls this function repeatedly, for each argument and while it
  // settles the iteration count. All calls share one server, which is stopped at process exit.
  static Nginx nginx;
  if (!nginx.Up()) {
    state.SkipWithError("nginx did not start");
    return;
  }
  taskwatch::config::AgentConfig cfg;
  cfg.HostName = "bench";
  // The argument is the number of endpoints. They differ only in key and all point at the same
  // nginx.
  for (int i = 0; i < state.range(0); i++) {
    cfg.APIEndpoints.push_back({"key" + std::to_string(i), *util::ParseURL(nginx.URL())});
  }
  std::string body(8192, '\0');
  std::mt19937 rng(1);
  // Random bytes stand for compressed data, and the fixed seed gives the same body in every run.
  for (auto& c : body) c = static_cast<char>(rng());
  const taskwatch::util::OpaqueMessage msg(body, 12, 1700000000000);
  taskwatch::util::Poster poster(cfg, taskwatch::util::MakeTransport(cfg));
  for (auto _ : state) {
    auto errs = poster.PostMessage("/api/v1/collector", msg);
    for (const auto& e : errs) {
      if (e) {
        state.SkipWithError(e.message().c_str());
        return;
      }
    }
  }
}
// Process CPU time includes the poster's threads but not nginx, a separate process. Wall time
// decides the iteration count.
BENCHMARK(BM_Taskwatch_PostMessage)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
}  // namespace kelvane
