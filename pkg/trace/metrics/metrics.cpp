#include "pkg/trace/metrics/metrics.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::trace::metrics {
namespace {

std::string FormatValue(double v) { return util::Sprintf("%v", v); }

class UDPClient final : public StatsClient {
 public:
  UDPClient(int fd, std::vector<std::string> tags) : fd_(fd), globalTags_(std::move(tags)) {}
  ~UDPClient() override { ::close(fd_); }

  util::Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate) override {
    return Send(name, std::to_string(value), "c", tags, rate);
  }
  util::Error Flush() override { return {}; }
  util::Error Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) override {
    return Send(name, FormatValue(value), "g", tags, rate);
  }
  util::Error Histogram(std::string_view name, double value, const std::vector<std::string>& tags,
                        double rate) override {
    return Send(name, FormatValue(value), "h", tags, rate);
  }
  util::Error Timing(std::string_view name, std::chrono::nanoseconds value, const std::vector<std::string>& tags,
                     double rate) override {
    const double ms = std::chrono::duration<double, std::milli>(value).count();
    return Send(name, FormatValue(ms), "ms", tags, rate);
  }

 private:
  util::Error Send(std::string_view name, const std::string& value, std::string_view kind,
                   const std::vector<std::string>& tags, double rate) {
    std::string line;
    line.reserve(name.size() + value.size() + 32);
    line.append(name).append(":").append(value).append("|").append(kind);
    if (rate < 1) line.append("|@").append(FormatValue(rate));
    bool first = true;
    auto addTag = [&](const std::string& t) {
      line.append(first ? "|#" : ",").append(t);
      first = false;
    };
    for (const auto& t : globalTags_) addTag(t);
    for (const auto& t : tags) addTag(t);
    if (::send(fd_, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
      return util::Errorf("statsd: %s", std::strerror(errno));
    }
    return {};
  }

  int fd_;
  std::vector<std::string> globalTags_;
};

std::mutex gMu;
std::unique_ptr<StatsClient> gClient;
std::atomic<StatsClient*> gCurrent{nullptr};

}  // namespace

std::expected<std::unique_ptr<StatsClient>, util::Error> NewUDPClient(const std::string& host, int64_t port,
                                                                      std::vector<std::string> globalTags) {
  if (port <= 0 || port > 65535) return std::unexpected(util::Errorf("invalid zepstatsd port: %d", port));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(util::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(util::Errorf("dial udp %s:%d: %s", host, port, std::strerror(errno)));
  return std::make_unique<UDPClient>(fd, std::move(globalTags));
}

util::Error Configure(const std::string& host, int64_t port, std::vector<std::string> globalTags) {
  std::lock_guard lock(gMu);
  if (gClient) return {};
  auto c = NewUDPClient(host, port, std::move(globalTags));
  if (!c) return c.error();
  gClient = std::move(*c);
  gCurrent.store(gClient.get(), std::memory_order_release);
  return {};
}

bool Configured() { return gCurrent.load(std::memory_order_acquire) != nullptr; }

void Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Count(name, value, tags, rate);  // best effort
}
void Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Gauge(name, value, tags, rate);  // best effort
}
void Histogram(std::string_view name, double value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Histogram(name, value, tags, rate);  // best effort
}
void Timing(std::string_view name, std::chrono::nanoseconds value, const std::vector<std::string>& tags, double rate) {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Timing(name, value, tags, rate);  // best effort
}
void Flush() {
  if (auto* c = gCurrent.load(std::memory_order_acquire)) (void)c->Flush();  // best effort
}

std::unique_ptr<StatsClient> SetClientForTest(std::unique_ptr<StatsClient> c) {
  std::lock_guard lock(gMu);
  auto old = std::move(gClient);
  gClient = std::move(c);
  gCurrent.store(gClient.get(), std::memory_order_release);
  return old;
}

}  // namespace kelvane::trace::metrics
