// The poll loop behind httpserver::Start, and its test hooks.
//
//   ServerImpl::TestHooks hooks{.poll = [](pollfd* f, nfds_t n, int t) { errno = ENOMEM; return -1; }};
//   ServerImpl::TestHooks hooks{.accept = [](int) { errno = EMFILE; return -1; }};
//   auto srv = ServerImpl::StartForTest(options, handlers, std::move(hooks));
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/util/asio/accept_backoff.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/error.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/mutex.h"

namespace kelvane::httpserver {

// Connections accepted between two reads of the open ones.
inline constexpr int kAcceptBatch = 16;
// Failed polls in a row after which the server stops serving.
inline constexpr int kMaxPollFailures = 5;
// How long, at most, a connection whose answer is written waits for the
// client to close (its bytes still coming are read and dropped).
inline constexpr std::chrono::milliseconds kDrainTime{500};

class ServerImpl final : public Server {
 public:
  using PollFn = std::function<int(pollfd*, nfds_t, int)>;
  using AcceptFn = std::function<int(int)>;
  struct TestHooks {
    PollFn poll;      // in place of ::poll
    AcceptFn accept;  // in place of ::accept4 (non-blocking, close-on-exec)
    // The pause after a failed poll.
    std::chrono::milliseconds retryPause = std::chrono::seconds(1);
    // The first pause in accepting after an accept that failed but for its
    // client (asioutil::AcceptBackoff: doubling while the failures go
    // on, at most a second).
    std::chrono::milliseconds acceptPause = asioutil::AcceptBackoff::kFirst;
  };

  // Start, with `hooks`.
  static std::expected<std::unique_ptr<Server>, util::Error> StartForTest(const Options& options, Handlers& handlers,
                                                                          TestHooks hooks);

  ~ServerImpl() override;
  int Port() const override { return port_; }
  void Stop() override;
  Stats GetStats() const override;

 private:
  // One accepted connection: the request head read so far (and how much
  // of its body is still to come), then the answer being written, then what
  // the client sends until it closes.
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::string in;
    size_t bodyLeft = 0;
    std::string out;
    size_t sent = 0;
    bool writing = false;
    bool waiting = false;  // for its answer from the side thread
    bool draining = false;
    size_t drained = 0;
    asioutil::ConnLimiter::Id place = 0;  // in the connection table
    std::chrono::steady_clock::time_point deadline;
  };
  // A request for a slow handler, and later its answer.
  struct SlowJob {
    uint64_t conn = 0;
    Request req;
    bool head = false;
    std::string out;
  };
  // The counters, written by the loop and read by GetStats at any time.
  struct Counters {
    std::atomic<uint64_t> accepted{0};
    std::atomic<uint64_t> served{0};
    std::atomic<uint64_t> evicted{0};
    std::atomic<uint64_t> deferred{0};
    std::atomic<uint64_t> readTimeouts{0};
    std::atomic<uint64_t> writeTimeouts{0};
    std::atomic<uint64_t> pollFailures{0};
    std::atomic<uint64_t> acceptFailures{0};
  };

  friend std::expected<std::unique_ptr<Server>, util::Error> Start(const Options& options, Handlers& handlers);
  static std::expected<std::unique_ptr<Server>, util::Error> Open(const Options& options, Handlers& handlers,
                                                                  TestHooks hooks);
  ServerImpl(const Options& options, int fd, int port, Handlers& handlers, TestHooks hooks);
  // The pipes and the loop's thread; an error leaves nothing running.
  util::Error Begin();
  void Loop();
  // The poll set for this round, and its time-out in ms (-1: none).
  int PreparePoll(std::vector<pollfd>& fds, std::chrono::steady_clock::time_point now);
  // Reads and writes what the poll found on the open connections, and
  // closes those done with or past their time.
  void ServeConns(const std::vector<pollfd>& fds, bool polled);
  // After a failed poll: logs it and closes the connections; false when the
  // server should stop serving (too many in a row, or a stop came during
  // the pause).
  bool Recover(int err);
  void AcceptAll();
  // After an accept that failed but for its client (asioutil::AcceptFailureOf:
  // a want of resources, the listener's own trouble): the listener, still
  // readable, is left out of the polls for a while instead of being polled
  // again at once, and the failure is counted, and logged at the first of a
  // run.
  void PauseAccepting(int err, std::chrono::steady_clock::time_point now);
  // Whether a new client may be taken in now (a place is free, or one still
  // reading has had its grace and may make room); else it waits in the
  // backlog, until `*retry` from now when a grace ends then.
  bool Room(std::chrono::steady_clock::time_point now, std::optional<std::chrono::milliseconds>* retry = nullptr) const;
  // Takes a connection into the table, closing the one that makes room.
  asioutil::ConnLimiter::Id Admit(uint64_t id);
  // Closes a connection and gives up its place.
  void Close(const Conn& c);
  // Why a request is answered without its handler.
  enum class Refusal { None, Malformed, HeadTooLarge, BodyTooLarge };
  // Reads what is there (the head, then its body, or, once answered, what
  // the client still sends); true when the connection is done with.
  bool ReadSome(Conn& c);
  // Answers the request read (Respond) and writes what the socket takes;
  // true when the connection is done with.
  bool Reply(Conn& c, Refusal refusal);
  // Writes what the socket takes; true when it failed, or when all is
  // written and the connection cannot be drained.
  bool WriteSome(Conn& c);
  // After the whole answer: closes the sending side and reads until the
  // client closes (kDrainTime at most). False when it cannot.
  bool Drain(Conn& c);
  // The answer to a whole request head (or to one that cannot become one);
  // a request for a slow handler goes to the side thread and leaves `c`
  // waiting.
  void Respond(Conn& c, std::string_view head, Refusal refusal);
  // Hands `req` to the side thread, starting it when none runs; false when
  // it cannot be started.
  bool QueueSlow(const Conn& c, Request req, bool head);
  // The side thread: runs slow handlers one at a time.
  void SlowLoop();
  // Hands the side thread's finished answers to their connections.
  void TakeSlowAnswers();
  void CloseAll();

  const Options options_;
  int fd_;
  int port_;
  int wake_[2] = {-1, -1};
  Handlers& handlers_;
  TestHooks hooks_;
  // The open connections and who makes room (the rule of conn_limiter.h;
  // a new connection has a grace time to send its request).
  asioutil::ConnLimiter limiter_;
  // Closed for room by the last Admit (its closers, on the loop's thread).
  std::vector<uint64_t> evicted_;
  std::thread thread_;
  std::once_flag stopped_;
  Counters counters_;

  // Used by the loop's thread only.
  std::vector<Conn> conns_;
  uint64_t nextConn_ = 1;
  bool deferring_ = false;  // new clients are left in the backlog now
  int pollFailuresInRow_ = 0;
  // Accepting is paused until then, after accept failed for want of a
  // resource; its pauses, started over once an accept succeeds.
  std::chrono::steady_clock::time_point acceptPausedUntil_;
  asioutil::AcceptBackoff acceptBackoff_;

  // Stop's request, for the pause after a failed poll.
  util::Mutex stopMu_;
  util::CondVar stopCv_;
  bool stopping_ GUARDED_BY(stopMu_) = false;

  // Between the loop and the side thread; `slowWake_` tells the loop that
  // answers are done. The side thread runs while `slowRunning_`; its thread
  // object is used by the loop (and by Stop once the loop ended) only.
  util::Mutex slowMu_;
  std::vector<SlowJob> slowTodo_ GUARDED_BY(slowMu_);
  std::vector<SlowJob> slowDone_ GUARDED_BY(slowMu_);
  bool slowStop_ GUARDED_BY(slowMu_) = false;
  bool slowRunning_ GUARDED_BY(slowMu_) = false;
  int slowWake_[2] = {-1, -1};
  std::thread slowThread_;
};

}  // namespace kelvane::httpserver
