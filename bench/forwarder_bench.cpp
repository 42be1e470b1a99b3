// Transactions per second from the default forwarder to the local test
// receiver (tools/test_receiver.py on loopback), with 1 and 4 workers.
// The receiver is a Python process that records every request, so the
// figures bound the forwarder's throughput from below.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/default_forwarder.h"
#include "pkg/forwarder/transaction/counters.h"
#include "pkg/forwarder/transaction/test_receiver_testutil.h"

namespace kelvane::forwarder {
namespace {

// A minimal loopback HTTP/1.1 sink answering 200 "{}" to every request,
// keeping connections alive: the forwarder's own ceiling.
class Sink {
 public:
  // Binds to port 0, left by the zeroed address, so the kernel picks a free port; getsockname then
  // reads it back for URL(). Parallel runs therefore don't compete for a fixed port.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    // Started last, because acceptLoop uses the listening socket at once.
    accept_ = std::thread([this] { acceptLoop(); });
  }
  // The order matters. The accept thread is joined first, so conns_ and threads_ can no longer
  // grow. Shutting down each connection then wakes its serve thread out of read, and the
  // descriptors are closed only after the joins, so no thread can touch a number that was already
  // reused.
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      // The thread gets the descriptor by value and serve is static, so it never needs mu_; the
      // destructor can join it while holding that lock.
      threads_.emplace_back([c] { serve(c); });
    }
  }
  // Answers requests in turn until the peer closes or an error occurs. buf may hold part of a
  // request or the start of the next one. With the blank line at offset 150 and a length of 1024,
  // it waits for 150 + 4 + 1024 = 1178 bytes, erases just those and keeps the rest.
  static void serve(int c) {
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::string buf;
    char tmp[65536];
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      size_t length = 0;
      std::string head = buf.substr(0, end);
      // Header names are case-insensitive, so the head is lowered before the search. Without the
      // header, length stays 0 and the body counts as empty.
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = head.find("content-length:"); p != std::string::npos) length = std::stoul(head.substr(p + 15));
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::read(c, tmp, sizeof tmp);
        if (n <= 0) return;
        buf.append(tmp, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4 + length);
      // The - 1 leaves out the literal's terminating NUL, which would be a stray byte ahead of the
      // next answer on a kept-alive connection.
      if (::write(c, kAnswer, sizeof kAnswer - 1) < 0) return;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

testutil::Receiver& BenchReceiver() {
  static testutil::Receiver rx;
  return rx;
}

void RunTransactions(benchmark::State& state, const std::string& url) {
  auto& cfg = config::Global();
  cfg.Set("forwarder_high_prio_buffer_size", 100000);
  cfg.Set("logging_frequency", 1000000000);
  Options o = NewOptions({{url, {"0123456789abcdef0123456789abcdef"}}});
  o.DisableAPIKeyChecking = true;
  // The Arg value of the registration: 1 or 4 workers.
  o.NumberOfWorkers = static_cast<int>(state.range(0));
  std::unique_ptr<DefaultForwarder> fwd = NewDefaultForwarder(o);
  if (fwd->Start()) {
    state.SkipWithError("cannot start the forwarder");
    return;
  }
  // One iteration: a batch of transactions submitted at once, timed until
  // the last one was answered.
  constexpr int kBatch = 100;
  Payloads batch(kBatch, MakePayload(std::string(1024, 'x')));
  auto& success = *transaction::GetCounters().Success;
  for (auto _ : state) {
    // The success counter outlives a run, so the goal is relative: at 300, a batch of 100 is done
    // when it reads 400. It is read before submitting, or early answers would be missed.
    const int64_t target = success.Value() + kBatch;
    if (util::Error err = fwd->SubmitSeries(batch, {})) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (success.Value() < target) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("transactions did not arrive within 60 s");
        break;
      }
      // Polling can add about one sleep to a batch, roughly 1 µs for each of its 100 transactions.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  fwd->Stop();
}

// The local test receiver: records every request (Python).
void BM_Forwarder_TransactionsToReceiver(benchmark::State& state) {
  auto& rx = BenchReceiver();
  RunTransactions(state, rx.URL());
  rx.Reset();
}
BENCHMARK(BM_Forwarder_TransactionsToReceiver)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

// A minimal sink: what the forwarder itself sustains.
void BM_Forwarder_TransactionsToSink(benchmark::State& state) {
  // Outlives the forwarder, which RunTransactions creates and destroys before it returns.
  Sink sink;
  RunTransactions(state, sink.URL());
}
// Real time, because the work runs on other threads while this one mostly sleeps; its CPU time
// would make the rate look far too high.
BENCHMARK(BM_Forwarder_TransactionsToSink)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace kelvane::forwarder
