// Sending speed of the logs pipelines' senders over loopback sinks: HTTP
// batches (250-byte JSON messages, gzip 6) and raw TCP frames on one
// connection. Goals: 150,000 messages/s per sender core over HTTP, 300,000
// over TCP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkg/logs/client/http/destination.h"
#include "pkg/logs/client/tcp/destination.h"
#include "pkg/logs/sender/strategy.h"

namespace {

namespace logs = kelvane::logs;
namespace util = kelvane::util;

// A loopback sink: answers every HTTP request 200 (keep-alive), or for raw
// TCP reads and discards. One thread per accepted connection (a handful).
class Sink {
 public:
  explicit Sink(bool http) : http_(http) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at zero, so the system picks a free one; getsockname then reads it back for
    // Port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms limit lets the thread look at stop_ regularly; a blocking accept would keep
        // the destructor waiting forever.
        if (::poll(&p, 1, 100) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c >= 0) conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  // The acceptor is joined first because it alone adds to conns_. Once it has ended, the vector
  // can be walked without a lock. Each connection thread notices stop_ within about 100 ms and
  // closes its own socket.
  ~Sink() {
    stop_ = true;
    acceptor_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  void Serve(int c) {
    std::string buf;
    char tmp[1 << 16];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) break;
      // Counted in both modes, before any parsing. Relaxed order is enough, as the number stands
      // alone and no other data is read on the strength of it.
      bytes_.fetch_add(static_cast<size_t>(n), std::memory_order_relaxed);
      if (!http_) continue;
      buf.append(tmp, static_cast<size_t>(n));
      // One read may bring several requests or only part of one, so complete requests are taken
      // off the front until too little is left. With the headers ending at offset 120 and a length
      // of 500, 624 bytes are needed.
      for (;;) {
        const size_t end = buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t length = 0;
        const size_t cl = buf.find("Content-Length: ");
        // The position must lie before the end of the headers, so that the same text in a body or
        // a later request is not taken. 16 is the length of the searched text, and a request
        // without the header counts as having no body.
        if (cl != std::string::npos && cl < end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
        if (buf.size() < end + 4 + length) break;
        buf.erase(0, end + 4 + length);
        static const char kOK[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        // Leaves out the string's closing zero byte, which would otherwise be read as the start of
        // the next answer.
        if (::write(c, kOK, sizeof kOK - 1) < 0) break;
      }
    }
    ::close(c);
  }

  bool http_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> bytes_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

std::string Json250(int i) {
  std::string s = R"({"message":"GET /api/v1/orders/)" + std::to_string(i) +
                  R"( 200 user_agent=Mozilla/5.0","status":"info","timestamp":1700000000000,"hostname":"web-1",)"
                  R"("service":"checkout","ddsource":"nginx","ddtags":"env:prod,team:payments"})";
  // Blanks after the closing brace are still valid JSON, and they give every message the same
  // length however many digits i has.
  s.resize(249, ' ');
  s.insert(s.size() - 1, "");
  return s;
}

// Runs `n` messages per iteration through a single sender and waits until
// the auditor's queue got them all.
void Run(benchmark::State& state, std::unique_ptr<logs::sender::Strategy> strategy,
         std::shared_ptr<logs::client::Destination> dest, const std::string& content) {
  constexpr int kPerIteration = 20000;
  logs::message::MessageChan input(100);
  logs::message::MessageChan output(100);
  logs::sender::SingleSender sender(input, output, logs::client::Destinations{dest, {}}, std::move(strategy), "sink");
  sender.Start();
  std::atomic<int64_t> audited{0};
  // The output queue holds only 100 messages, so it must be drained while the sender runs, or the
  // sender would block. The thread ends when the queue is closed.
  std::thread drain([&] {
    while (output.Recv()) audited.fetch_add(1, std::memory_order_relaxed);
  });
  int64_t total = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; i++) {
      auto m = std::make_unique<logs::message::Message>();
      m->Content = content;
      input.Send(std::move(m));
    }
    // Both this total and the audited count run on over all iterations, so the wait below compares
    // them without a reset.
    total += kPerIteration;
    // Pushes out what the strategy still holds before the wait begins.
    sender.Flush(util::Background());
    while (audited.load(std::memory_order_relaxed) < total) std::this_thread::yield();
  }
  // The order matters: the sender stops before the queue it writes to is closed, and the close is
  // what ends the drain thread, so the join comes last.
  sender.Stop();
  output.Close();
  drain.join();
  state.SetItemsProcessed(total);
}

void BM_Logs_SendHTTP(benchmark::State& state) {
  // Declared first and therefore destroyed last, after the destination that is connected to it.
  Sink sink(true);
  auto ctx = std::make_shared<logs::client::DestinationsContext>();
  ctx->Start();
  logs::config::Endpoint e;
  e.Host = "127.0.0.1";
  e.Port = sink.Port();
  e.UseCompression = true;
  e.CompressionLevel = 6;
  e.BackoffFactor = 2;
  e.BackoffBase = 1;
  e.BackoffMax = 120;
  e.RecoveryInterval = 2;
  e.Version = 2;
  e.TrackType = "logs";
  auto dest = std::make_shared<logs::client::http::Destination>(e, "application/json", ctx, 0);
  Run(state,
      logs::sender::NewBatchStrategy(logs::sender::ArraySerializer(), std::chrono::seconds(5), 0, 100, 1000000, "bench",
                                     0),
      dest, Json250(1));
  ctx->Stop();
}
// Real time is used because the work is done on other threads; the processor time of this one
// would say little.
BENCHMARK(BM_Logs_SendHTTP)->UseRealTime();

void BM_Logs_SendTCP(benchmark::State& state) {
  Sink sink(false);
  auto ctx = std::make_shared<logs::client::DestinationsContext>();
  ctx->Start();
  logs::config::Endpoint e;
  e.APIKey = "0123456789abcdef0123456789abcdef";
  e.Host = "127.0.0.1";
  e.Port = sink.Port();
  auto dest = std::make_shared<logs::client::tcp::Destination>(e, false, ctx);
  // The content is 200 bytes and the key above has 32, the same sizes as the frames
  // BM_Logs_SinkTCP writes.
  Run(state, logs::sender::NewStreamStrategy(), dest, std::string(200, 'x'));
  ctx->Stop();
}
BENCHMARK(BM_Logs_SendTCP)->UseRealTime();

// The sinks alone, fed by a plain socket with payloads made in advance:
// what they absorb must stay well above what the senders reach, or the
// sender benchmarks would measure the sink.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// A write may accept only part of the data, so the rest is offered again until nothing is left.
// Any error aborts, as a short stream would leave the sink waiting for bytes that never come.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) std::abort();
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void BM_Logs_SinkTCP(benchmark::State& state) {
  Sink sink(false);
  const int fd = Connect(sink.Port());
  // 256 frames of a 32-byte key, a space, 200 bytes and a line feed.
  std::string chunk;
  for (int i = 0; i < 256; i++) {
    chunk.append(32, 'k');
    chunk += ' ';
    chunk.append(200, 'x');
    chunk += '\n';
  }
  int64_t frames = 0;
  size_t written = 0;
  for (auto _ : state) {
    // The division is a whole-number one: 78 chunks of 256 frames, so 19,968 frames per iteration.
    // The two sums below repeat the same expression to count what was really written.
    for (int i = 0; i < 20000 / 256; i++) WriteAll(fd, chunk);
    frames += 20000 / 256 * 256;
    written += 20000 / 256 * chunk.size();
    while (sink.Bytes() < written) std::this_thread::yield();
  }
  ::close(fd);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_Logs_SinkTCP)->UseRealTime();

void BM_Logs_SinkHTTP(benchmark::State& state) {
  Sink sink(true);
  const int fd = Connect(sink.Port());
  // One request per batch of 100 messages, its body gzipped in advance.
  std::string batch = "[";
  for (int i = 0; i < 100; i++) batch += (i ? "," : "") + Json250(i);
  batch += "]";
  // compressBound gives the largest size the result can have; compress2 then stores the real one
  // in len, and the body is cut to it.
  std::string body(compressBound(static_cast<uLong>(batch.size())), '\0');
  uLongf len = body.size();
  compress2(reinterpret_cast<Bytef*>(body.data()), &len, reinterpret_cast<const Bytef*>(batch.data()), batch.size(), 6);
  body.resize(len);
  // Built once, so that the loop measures only the socket and the sink.
  const std::string request =
      "POST /api/v2/logs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Encoding: gzip\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  int64_t messages = 0;
  char reply[256];
  for (auto _ : state) {
    // 200 requests of 100 messages make 20,000, the same number Run sends per iteration. Each
    // answer is awaited before the next request, so just one is under way at a time.
    for (int i = 0; i < 200; i++) {
      WriteAll(fd, request);
      if (::read(fd, reply, sizeof reply) <= 0) std::abort();  // the whole short answer
    }
    messages += 200 * 100;
  }
  ::close(fd);
  state.SetItemsProcessed(messages);
}
BENCHMARK(BM_Logs_SinkHTTP)->UseRealTime();

}  // namespace
