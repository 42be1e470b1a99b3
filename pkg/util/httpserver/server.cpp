#include "pkg/util/httpserver/server_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "pkg/util/ascii.h"
#include "pkg/util/asio/asio.h"
#include "pkg/util/asio/listen.h"
#include "pkg/util/httpserver/httpserver.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::httpserver {
namespace {

using Clock = std::chrono::steady_clock;

// The standard reason text of `status` (Beast's table).
std::string_view StatusText(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return {reason.data(), reason.size()};
}

std::string Answer(const Response& r, bool head) {
  std::string out =
      util::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n", r.status,
                    StatusText(r.status), r.contentType, r.body.size());
  if (!head) out += r.body;
  return out;
}

// A non-blocking listener on host:port (the loop accepts until none is
// left), and the port it got.
std::expected<std::pair<int, int>, util::Error> Listen(const Options& o) {
  int p = -1;
  const std::string_view port = o.port;
  auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (parsed != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return std::unexpected(util::Errorf("listen tcp: address %s:%s: invalid port", o.host, o.port));
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(o.host, ec);
  if (ec) return std::unexpected(util::Errorf("listen tcp: lookup %s: invalid address", o.host));
  // The listener is opened as the tree's Asio servers open theirs
  // (close-on-exec from the start: no program the process starts holds the
  // port), then handed to the poll loop.
  boost::asio::io_context io(1);
  boost::asio::ip::tcp::acceptor acceptor(io);
  ec = asioutil::Listen(acceptor, {address, static_cast<uint16_t>(p)}, o.listenBacklog);
  if (ec) return std::unexpected(util::Errorf("listen tcp %s:%s: bind: %s", o.host, o.port, ec.message()));
  const int bound = acceptor.local_endpoint(ec).port();
  const int fd = acceptor.release(ec);
  if (ec) return std::unexpected(util::Errorf("listen tcp %s:%s: %s", o.host, o.port, ec.message()));
  // The loop accepts until none is left.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::Errorf("listen tcp %s:%s: %s", o.host, o.port, std::strerror(e)));
  }
  return std::pair{fd, bound};
}

// Where the head in `in` ends (past its empty line), or npos while it is
// not whole.
size_t HeadEnd(std::string_view in) {
  size_t end = std::string_view::npos;
  if (const size_t crlf = in.find("\r\n\r\n"); crlf != std::string_view::npos) end = crlf + 4;
  if (const size_t lf = in.find("\n\n"); lf != std::string_view::npos && lf + 2 < end) end = lf + 2;
  return end;
}

// The length of the body to read before answering `head`: its
// Content-Length; 0 when it has none, when its length comes only with the
// body (Transfer-Encoding) or when the client waits for a word before it
// sends it (Expect: 100-continue): then the answer comes at once and what
// follows is drained. Nothing when the head gives it two ways, or not as a
// number.
std::optional<size_t> BodyLength(std::string_view head) {
  std::optional<size_t> length;
  bool chunked = false;
  bool waits = false;
  size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const size_t next = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
    at = next;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (util::AsciiEqualFold(name, "Transfer-Encoding")) chunked = true;
    if (util::AsciiEqualFold(name, "Expect") && util::AsciiEqualFold(value, "100-continue")) waits = true;
    if (!util::AsciiEqualFold(name, "Content-Length")) continue;
    size_t n = 0;
    const auto [end, parsed] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || parsed != std::errc() || end != value.data() + value.size()) return std::nullopt;
    if (length && *length != n) return std::nullopt;
    length = n;
  }
  if (chunked && length) return std::nullopt;
  if (chunked || waits) return 0;
  return length.value_or(0);
}

void Wake(int fd, char c) {
  while (::write(fd, &c, 1) < 0 && errno == EINTR) {}
}

}  // namespace

std::expected<std::unique_ptr<Server>, util::Error> Start(const Options& options, Handlers& handlers) {
  return ServerImpl::Open(options, handlers, {});
}

std::expected<std::unique_ptr<Server>, util::Error> ServerImpl::StartForTest(const Options& options, Handlers& handlers,
                                                                             TestHooks hooks) {
  return Open(options, handlers, std::move(hooks));
}

std::expected<std::unique_ptr<Server>, util::Error> ServerImpl::Open(const Options& options, Handlers& handlers,
                                                                     TestHooks hooks) {
  auto listener = Listen(options);
  if (!listener) {
    if (options.logStartError) {
      log::Errorf("Error creating %s on port %v: %v", options.name, options.port, listener.error());
    }
    return std::unexpected(listener.error());
  }
  std::unique_ptr<ServerImpl> srv(
      new ServerImpl(options, listener->first, listener->second, handlers, std::move(hooks)));
  if (util::Error err = srv->Begin()) {
    if (options.logStartError) log::Errorf("Error creating %s on port %v: %v", options.name, options.port, err);
    return std::unexpected(err);
  }
  return srv;
}

ServerImpl::ServerImpl(const Options& options, int fd, int port, Handlers& handlers, TestHooks hooks)
    : options_(options),
      fd_(fd),
      port_(port),
      handlers_(handlers),
      hooks_(std::move(hooks)),
      limiter_(options.maxConnections, asioutil::GraceOf(options.readTimeout)),
      acceptBackoff_(hooks_.acceptPause) {
  if (!hooks_.poll) hooks_.poll = [](pollfd* fds, nfds_t n, int timeout) { return ::poll(fds, n, timeout); };
  if (!hooks_.accept)
    hooks_.accept = [](int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); };
}

util::Error ServerImpl::Begin() {
  // Without its pipes the loop could not be woken to stop.
  if (::pipe2(wake_, O_CLOEXEC) != 0 || ::pipe2(slowWake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return util::Errorf("pipe: %s", std::strerror(errno));
  }
  auto th = util::TryStartThread(options_.threadName, [this] { Loop(); });
  if (!th) return th.error();
  thread_ = std::move(*th);
  return {};
}

ServerImpl::~ServerImpl() { Stop(); }

void ServerImpl::Stop() {
  std::call_once(stopped_, [this] {
    {
      util::MutexLock lock(stopMu_);
      stopping_ = true;
    }
    stopCv_.NotifyAll();
    if (wake_[1] >= 0) Wake(wake_[1], 'x');
    if (thread_.joinable()) thread_.join();
    {
      util::MutexLock lock(slowMu_);
      slowStop_ = true;
    }
    // A slow handler still running is waited for.
    if (slowThread_.joinable()) slowThread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int p : {wake_[0], wake_[1], slowWake_[0], slowWake_[1]}) {
      if (p >= 0) ::close(p);
    }
  });
}

Stats ServerImpl::GetStats() const {
  return Stats{counters_.accepted.load(),     counters_.served.load(),        counters_.evicted.load(),
               counters_.deferred.load(),     counters_.readTimeouts.load(),  counters_.writeTimeouts.load(),
               counters_.pollFailures.load(), counters_.acceptFailures.load()};
}

void ServerImpl::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    const int timeout = PreparePoll(fds, Clock::now());
    const int n = hooks_.poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (Recover(err)) continue;
      break;
    }
    pollFailuresInRow_ = 0;
    if (n > 0 && (fds[1].revents & POLLIN)) break;
    if (n > 0 && (fds[2].revents & POLLIN)) TakeSlowAnswers();
    ServeConns(fds, n > 0);
    if (n > 0 && (fds[0].revents & POLLIN)) AcceptAll();
  }
  CloseAll();
}

int ServerImpl::PreparePoll(std::vector<pollfd>& fds, Clock::time_point now) {
  fds.clear();
  // At the limit, new clients are taken only when one may make room;
  // until then they wait in the backlog, and the loop wakes when the
  // next one's grace time ends.
  std::optional<std::chrono::milliseconds> retry;
  const bool room = Room(now, &retry);
  const bool acceptPaused = now < acceptPausedUntil_;
  fds.push_back({fd_, static_cast<short>(room && !acceptPaused ? POLLIN : 0), 0});
  fds.push_back({wake_[0], POLLIN, 0});
  fds.push_back({slowWake_[0], POLLIN, 0});
  int timeout = -1;
  if (acceptPaused) {
    timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(acceptPausedUntil_ - now).count());
  }
  if (!room && !deferring_) counters_.deferred++;
  deferring_ = !room;
  if (retry) {
    const int ms = static_cast<int>(std::max<int64_t>(retry->count(), 0));
    if (timeout < 0 || ms < timeout) timeout = ms;
  }
  for (const Conn& c : conns_) {
    // A connection waiting for a slow answer is watched for hang-ups only.
    const short events = c.waiting ? 0 : c.writing ? POLLOUT : POLLIN;
    fds.push_back({c.fd, events, 0});
    if (c.waiting) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
    const int ms = static_cast<int>(std::max<int64_t>(left, 0));
    if (timeout < 0 || ms < timeout) timeout = ms;
  }
  return timeout;
}

void ServerImpl::ServeConns(const std::vector<pollfd>& fds, bool polled) {
  // Their poll entries follow the three fixed ones.
  const auto after = Clock::now();
  std::vector<Conn> kept;
  kept.reserve(conns_.size());
  for (size_t i = 0; i < conns_.size(); i++) {
    Conn& c = conns_[i];
    const short ev = polled ? fds[i + 3].revents : 0;
    bool done = false;
    if (c.waiting) {
      done = (ev & (POLLHUP | POLLERR)) != 0;  // the connection is gone: its answer is dropped
    } else {
      if (ev & (POLLIN | POLLOUT | POLLHUP | POLLERR)) done = c.writing ? WriteSome(c) : ReadSome(c);
      if (!done && after >= c.deadline) {
        done = true;
        // A client that keeps its side open after its answer is no fault.
        if (!c.draining) (c.writing ? counters_.writeTimeouts : counters_.readTimeouts)++;
      }
    }
    if (done) {
      Close(c);
    } else {
      kept.push_back(std::move(c));
    }
  }
  conns_ = std::move(kept);
}

bool ServerImpl::Recover(int err) {
  counters_.pollFailures++;
  const size_t open = conns_.size();
  CloseAll();
  if (++pollFailuresInRow_ >= kMaxPollFailures) {
    log::Errorf("Error creating %s on port %d: poll: %s; stopped serving after %d failures in a row", options_.name,
                port_, std::strerror(err), pollFailuresInRow_);
    // New clients are refused rather than left waiting in the backlog.
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  log::Errorf("Error serving %s on port %d: poll: %s; closed %d connections, serving again in %v", options_.name, port_,
              std::strerror(err), open, hooks_.retryPause);
  util::MutexLock lock(stopMu_);
  return !stopCv_.WaitFor(lock, hooks_.retryPause, [&]() REQUIRES(stopMu_) { return stopping_; });
}

void ServerImpl::CloseAll() {
  for (const Conn& c : conns_) Close(c);
  conns_.clear();
}

void ServerImpl::Close(const Conn& c) {
  ::close(c.fd);
  limiter_.Remove(c.place);
}

void ServerImpl::AcceptAll() {
  // A bounded batch: the connections already open are read between
  // batches, so a flood of new ones cannot push out a client whose request
  // is on its way.
  for (int n = 0; n < kAcceptBatch; n++) {
    const auto now = Clock::now();
    // No room to make: the rest wait in the backlog.
    if (!Room(now)) return;
    const int c = hooks_.accept(fd_);
    if (c < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;  // none left
      // This client's own trouble (it left, its network went away): the next one.
      if (asioutil::AcceptFailureOf(err) == asioutil::AcceptFailure::Client) continue;
      // Out of descriptors or memory, or the listener's own trouble: the
      // listener stays readable, and polled again at once it would spin the
      // loop.
      PauseAccepting(err, now);
      return;
    }
    acceptBackoff_.Reset();
    counters_.accepted++;
    Conn conn;
    conn.fd = c;
    conn.id = nextConn_++;
    conn.place = Admit(conn.id);  // one may make room: checked above
    conn.deadline = now + options_.readTimeout;
    // A client that sent its request with its connection is answered now.
    if (ReadSome(conn)) {
      Close(conn);
      continue;
    }
    conns_.push_back(std::move(conn));
  }
}

void ServerImpl::PauseAccepting(int err, Clock::time_point now) {
  counters_.acceptFailures++;
  const bool first = !acceptBackoff_.Failing();
  const std::chrono::milliseconds pause = acceptBackoff_.Next();
  acceptPausedUntil_ = now + pause;
  if (first) {
    log::Errorf("Error serving %s on port %d: accept: %s; accepting again in %v", options_.name, port_,
                std::strerror(err), pause);
  }
}

bool ServerImpl::Room(Clock::time_point now, std::optional<std::chrono::milliseconds>* retry) const {
  const asioutil::ConnLimiter::Room room = limiter_.RoomIn(now);
  if (room.kind == asioutil::ConnLimiter::Room::Later && retry) {
    *retry = std::chrono::ceil<std::chrono::milliseconds>(room.wait);
  }
  // Every one being answered: the new ones wait for one to end.
  return room.kind == asioutil::ConnLimiter::Room::Now;
}

asioutil::ConnLimiter::Id ServerImpl::Admit(uint64_t id) {
  // The closer runs within Admit, on this thread: the one closed for room
  // is closed right after.
  const auto place = limiter_.Admit([this, id] { evicted_.push_back(id); });
  for (uint64_t gone : evicted_) {
    auto it = std::find_if(conns_.begin(), conns_.end(), [gone](const Conn& c) { return c.id == gone; });
    if (it == conns_.end()) continue;
    ::close(it->fd);
    conns_.erase(it);
    counters_.evicted++;
  }
  evicted_.clear();
  return place;
}

bool ServerImpl::ReadSome(Conn& c) {
  char chunk[4096];
  for (;;) {
    size_t want = sizeof chunk;
    if (c.bodyLeft > 0) {
      want = std::min(want, c.bodyLeft);
    } else if (!c.draining) {
      want = std::min(want, options_.maxRequestHeader - c.in.size());
    }
    const ssize_t got = ::recv(c.fd, chunk, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    // The client went away before a whole request, or, answered, closed.
    if (got == 0) return true;
    const auto n = static_cast<size_t>(got);
    if (c.draining) {
      c.drained += n;
      if (c.drained > options_.maxRequestBody) return true;  // more than a request it may have sent
      continue;
    }
    if (c.bodyLeft > 0) {
      // The body is read and dropped: no handler takes one.
      c.bodyLeft -= n;
      if (c.bodyLeft == 0) return Reply(c, Refusal::None);
      continue;
    }
    c.in.append(chunk, n);
    const size_t end = HeadEnd(c.in);
    if (end == std::string::npos) {
      if (c.in.size() >= options_.maxRequestHeader) return Reply(c, Refusal::HeadTooLarge);
      continue;
    }
    const size_t bodyRead = c.in.size() - end;
    c.in.resize(end);
    const std::optional<size_t> length = BodyLength(c.in);
    if (!length) return Reply(c, Refusal::Malformed);
    if (*length > options_.maxRequestBody) return Reply(c, Refusal::BodyTooLarge);
    // Bytes past the body (one request per connection) are drained after
    // the answer.
    if (*length <= bodyRead) return Reply(c, Refusal::None);
    c.bodyLeft = *length - bodyRead;
  }
}

bool ServerImpl::Reply(Conn& c, Refusal refusal) {
  // Being answered: never closed for room.
  limiter_.Busy(c.place);
  Respond(c, c.in, refusal);
  c.in.clear();
  if (c.waiting) return false;
  c.writing = true;
  // The answer gets its own time limit.
  c.deadline = Clock::now() + options_.readTimeout;
  return WriteSome(c);
}

bool ServerImpl::WriteSome(Conn& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    c.sent += static_cast<size_t>(n);
  }
  counters_.served++;
  return !Drain(c);
}

bool ServerImpl::Drain(Conn& c) {
  // The answer ends with our side's close; what the client still sends is
  // read until it closes too. Closed with bytes unread, the connection
  // would be reset, and the client could lose the answer.
  if (::shutdown(c.fd, SHUT_WR) != 0) return false;
  c.writing = false;
  c.draining = true;
  c.deadline = Clock::now() + std::min<std::chrono::milliseconds>(options_.readTimeout, kDrainTime);
  // Done with: may make room for a new client, after those waiting longer.
  limiter_.Waiting(c.place);
  return true;
}

void ServerImpl::Respond(Conn& c, std::string_view buf, Refusal refusal) {
  switch (refusal) {
    case Refusal::None:
      break;
    case Refusal::Malformed:
      c.out = Answer(Response{400, "text/plain; charset=utf-8", "malformed request\n"}, false);
      return;
    case Refusal::HeadTooLarge:
      c.out = Answer(Response{431, "text/plain; charset=utf-8", "request header too large\n"}, false);
      return;
    case Refusal::BodyTooLarge:
      c.out = Answer(Response{413, "text/plain; charset=utf-8", "request body too large\n"}, false);
      return;
  }
  const size_t lineEnd = buf.find_first_of("\r\n");
  const std::string_view line = buf.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    c.out = Answer(Response{400, "text/plain; charset=utf-8", "malformed request\n"}, false);
    return;
  }
  Request req;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  const bool head = req.method == "HEAD";
  if (req.method != "GET" && !head && !options_.anyMethod) {
    c.out = Answer(Response{405, "text/plain; charset=utf-8", "method not allowed\n"}, false);
    return;
  }
  if (handlers_.IsSlow(req.path)) {
    if (QueueSlow(c, std::move(req), head)) {
      c.waiting = true;
    } else {
      c.out = Answer(Response{500, "text/plain; charset=utf-8", "cannot run the page now\n"}, false);
    }
    return;
  }
  c.out = Answer(handlers_.Serve(req), head);
}

bool ServerImpl::QueueSlow(const Conn& c, Request req, bool head) {
  util::MutexLock lock(slowMu_);
  if (!slowRunning_) {
    // The side thread runs while there is slow work; the one that ended
    // last is joined first (it has left its loop).
    if (slowThread_.joinable()) slowThread_.join();
    auto th = util::TryStartThread(options_.slowThreadName, [this] { SlowLoop(); });
    if (!th) {
      log::Errorf("%s on port %d: %v", options_.name, port_, th.error());
      return false;
    }
    slowThread_ = std::move(*th);
    slowRunning_ = true;
  }
  slowTodo_.push_back(SlowJob{c.id, std::move(req), head, {}});
  return true;
}

void ServerImpl::SlowLoop() {
  for (;;) {
    SlowJob job;
    {
      util::MutexLock lock(slowMu_);
      if (slowStop_ || slowTodo_.empty()) {
        slowRunning_ = false;
        return;
      }
      job = std::move(slowTodo_.front());
      slowTodo_.erase(slowTodo_.begin());
    }
    job.out = Answer(handlers_.Serve(job.req), job.head);
    {
      util::MutexLock lock(slowMu_);
      slowDone_.push_back(std::move(job));
    }
    Wake(slowWake_[1], 'd');
  }
}

void ServerImpl::TakeSlowAnswers() {
  char drain[64];
  while (::read(slowWake_[0], drain, sizeof drain) > 0) {}
  std::vector<SlowJob> done;
  {
    util::MutexLock lock(slowMu_);
    done.swap(slowDone_);
  }
  for (SlowJob& job : done) {
    for (Conn& c : conns_) {
      if (c.id != job.conn || !c.waiting) continue;
      c.waiting = false;
      c.out = std::move(job.out);
      c.writing = true;
      c.deadline = Clock::now() + options_.readTimeout;
      // Written as the socket takes it in the loop's next rounds.
      break;
    }
  }
}

}  // namespace kelvane::httpserver
