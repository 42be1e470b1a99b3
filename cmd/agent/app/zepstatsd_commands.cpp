#include "cmd/agent/app/zepstatsd_commands.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/agent/api/grpc_client.h"
#include "pkg/api/security/security.h"
#include "pkg/config/derived.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/zepstatsd/replay/format.h"
#include "pkg/zepstatsd/replay/reader.h"
#include "zephrel/model/v1/model.kv.h"

namespace kelvane::agent::app {
namespace {

constexpr const char* kCaptureTrigger = "/zephrel.api.v1.AgentSecure/ZepstatsdCaptureTrigger";
constexpr const char* kSetTaggerState = "/zephrel.api.v1.AgentSecure/ZepstatsdSetTaggerState";

// Where and how the commands reach the local API's gRPC services: the
// agent's address and cmd_port, its certificate as the one trusted (the
// agent writes it at start), the bearer token.
struct Connection {
  api::UnaryCallOptions base;

  std::expected<std::string, util::Error> Call(const char* method, std::string request) const {
    api::UnaryCallOptions o = base;
    o.method = method;
    o.request = std::move(request);
    return api::CallUnary(o);
  }
};

std::expected<Connection, util::Error> Connect(const config::Config& cfg) {
  auto token = ::kelvane::api::security::FetchAuthToken(cfg);
  if (!token) return std::unexpected(util::Errorf("unable to fetch authentication token: %w", token.error()));
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(ipc.error());
  const std::string certPath = ::kelvane::api::security::GetIPCCertFilepath(cfg);
  std::ifstream in(certPath, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("unable to read the agent's certificate %s", certPath));
  std::ostringstream cert;
  cert << in.rdbuf();
  Connection c;
  c.base.target = *ipc + ":" + std::to_string(cfg.GetInt("cmd_port"));
  c.base.caCertPEM = cert.str();
  c.base.token = *token;
  return c;
}

// The interrupt and terminate signals, caught for the whole replay.
std::atomic<bool> gInterrupted{false};
extern "C" void OnReplaySignal(int) { gInterrupted.store(true); }

class SignalCatcher {
 public:
  SignalCatcher() {
    gInterrupted.store(false);
    struct sigaction sa{};
    sa.sa_handler = OnReplaySignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
  }
  ~SignalCatcher() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  static bool Caught() { return gInterrupted.load(); }

 private:
  struct sigaction oldInt_{};
  struct sigaction oldTerm_{};
};

// Sends the tag state `raw` (a TaggerState's bytes) to the agent; the
// answer's `loaded`.
std::expected<bool, util::Error> SendState(const Connection& c, std::string raw) {
  auto answer = c.Call(kSetTaggerState, std::move(raw));
  if (!answer) return std::unexpected(answer.error());
  pbgo::TaggerStateResponse r;
  if (util::Error err = r.Unmarshal(*answer)) return std::unexpected(err);
  return r.Loaded;
}

// One pass of the reader onto the socket; false once interrupted.
bool ReplayPass(zepstatsd::replay::TrafficCaptureReader& r, int fd) {
  util::Chan<util::Signal> ready(1);
  std::thread pass = util::StartThread("statsd-replay", [&] { r.Read(&ready); });
  ready.Recv();
  util::Chan<util::Signal>& done = r.Done();
  bool interrupted = false;
  auto send = [fd](const zepstatsd::replay::ReplayRecord& rec) {
    while (::send(fd, rec.Payload.data(), rec.Payload.size(), 0) < 0 && errno == EINTR) {
    }
  };
  for (;;) {
    std::optional<zepstatsd::replay::ReplayRecord> rec;
    bool ended = false;
    util::Select()
        .RecvInto(r.Traffic, &rec)
        .Recv(done, [&] { ended = true; })
        .Timeout(std::chrono::milliseconds(100), [] {})
        .Wait();
    if (rec) send(*rec);
    if (!interrupted && SignalCatcher::Caught()) {
      interrupted = true;
      r.Shutdown();
    }
    if (ended) break;
  }
  // What the pass put on the queue before it noticed the end.
  while (auto rec = r.Traffic.TryRecv()) {
    if (!interrupted) send(*rec);
  }
  pass.join();
  return !interrupted && !SignalCatcher::Caught();
}

}  // namespace

util::Error ZepstatsdCapture(const config::Config& cfg, const CaptureOptions& o, std::ostream& out) {
  out << "Starting a zepstatsd traffic capture session...\n\n" << std::flush;
  auto conn = Connect(cfg);
  if (!conn) return conn.error();
  pbgo::CaptureTriggerRequest req;
  req.Duration = util::FormatDuration(o.duration);
  req.Path = o.path;
  req.Compressed = o.compressed;
  auto answer = conn->Call(kCaptureTrigger, req.Marshal());
  if (!answer) return answer.error();
  pbgo::CaptureTriggerResponse resp;
  if (util::Error err = resp.Unmarshal(*answer)) return err;
  out << util::Sprintf("Capture started, capture file being written to: %s\n", resp.Path) << std::flush;
  return {};
}

util::Error ZepstatsdReplay(const config::Config& cfg, const ReplayOptions& o, std::ostream& out) {
  SignalCatcher signals;
  out << "Replaying zepstatsd traffic...\n\n" << std::flush;
  auto conn = Connect(cfg);
  if (!conn) return conn.error();
  auto reader = zepstatsd::replay::NewTrafficCaptureReader(o.file, 10, o.mmap);
  if (!reader) {
    out << util::Sprintf("could not open: %s\n", o.file) << std::flush;
    return reader.error();
  }
  const std::string socketPath = cfg.GetString("zepstatsd_socket");
  if (socketPath.empty()) return util::Error("Zepstatsd UNIX socket disabled");
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return util::Error("socket: " + zepstatsd::replay::ErrnoText(errno));
  zepstatsd::replay::UniqueFd sock(fd);
  const int sndbuf = static_cast<int>(cfg.GetInt("zepstatsd_buffer_size"));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) != 0) {
    return util::Error("setsockopt: " + zepstatsd::replay::ErrnoText(errno));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof(addr.sun_path)) {
    return util::Error("dial unixgram " + socketPath + ": invalid argument");
  }
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return util::Error("dial unixgram " + socketPath + ": connect: " + zepstatsd::replay::ErrnoText(errno));
  }

  std::string state;
  if (auto st = (*reader)->ReadState(); !st) {
    out << util::Sprintf("Unable to load state from file, tag enrichment will be unavailable for this capture: %v\n",
                         st.error());
  } else {
    state = st->raw;
  }
  if (auto loaded = SendState(*conn, state); !loaded) {
    out << util::Sprintf("Unable to load state API error, tag enrichment will be unavailable for this capture: %v\n",
                         loaded.error());
  } else if (!*loaded) {
    out << "API refused to set the tagger state, tag enrichment will be unavailable for this capture.\n";
  }
  out << std::flush;

  for (int64_t pass = 0; o.loops <= 0 || pass < o.loops; ++pass) {
    if (!ReplayPass(**reader, fd)) break;
  }

  out << "clearing agent replay states...\n" << std::flush;
  if (auto loaded = SendState(*conn, std::string()); !loaded) {
    out << util::Sprintf("Unable to load state API error, tag enrichment will be unavailable for this capture: %v\n",
                         loaded.error());
  } else if (*loaded) {
    out << "The capture state and pid map have been successfully cleared from the agent\n";
  }
  (*reader)->Shutdown();
  if (util::Error err = (*reader)->Close()) {
    out << util::Sprintf("There was an issue shutting down the replay: %v\n", err);
  }
  out << "replay done\n" << std::flush;
  return {};
}

}  // namespace kelvane::agent::app
