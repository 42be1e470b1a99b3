/*
 * Serves HTTP/1.x on one IPv4 socket from a single poll loop, with a side thread that exists for
 * slow handlers. Loop works on the connections: AcceptAll adds them, ReadSome gathers the header
 * and lets Respond prepare the answer, WriteSome sends it, and the connection is closed after that
 * one answer. Requests for slow paths travel to SlowLoop in `slowTodo_` and return in `slowDone_`,
 * with a byte on a pipe to wake the poll; `slowMu_` guards both lists and their flags. Stop ends
 * the loop before the side thread and closes the descriptors last.
 */
#include "cmd/agent/app/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::agent::app {
namespace {

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

// For HEAD the Content-Length still counts the body that is left out, as the same GET would: 3 for
// the body "ok\n". The header announces the close because the loop ends a connection after its
// answer.
std::string Answer(const HTTPResponse& r, bool head) {
  std::string out = util::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
                                  r.status, StatusText(r.status), r.contentType, r.body.size());
  if (!head) out += r.body;
  return out;
}

}  // namespace

// Registering a path again replaces its handler and also its slow mark.
void HTTPHandlers::Handle(std::string path, HTTPHandler h) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = Entry{std::move(h), false};
}

void HTTPHandlers::HandleSlow(std::string path, HTTPHandler h) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = Entry{std::move(h), true};
}

bool HTTPHandlers::IsSlow(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(path);
  return it != handlers_.end() && it->second.slow;
}

// The handler is copied under the lock and called without it. A long one thus does not hold up
// registrations or IsSlow, and a handler may use the table itself without a deadlock. Paths match
// exactly; an empty handler counts as not found.
HTTPResponse HTTPHandlers::Serve(const HTTPRequest& req) const {
  HTTPHandler h;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(req.path);
    if (it != handlers_.end()) h = it->second.handler;
  }
  if (!h) return HTTPResponse{404, "text/plain; charset=utf-8", "404 page not found\n"};
  return h(req);
}

HTTPHandlers& HandlerTable() {
  static HTTPHandlers table;
  return table;
}

std::expected<std::unique_ptr<HTTPServer>, util::Error> HTTPServer::Listen(std::string_view host,
                                                                           std::string_view port,
                                                                           HTTPHandlers& handlers,
                                                                           std::chrono::milliseconds read_timeout,
                                                                           size_t max_connections) {
  int p = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The whole text must be the number: "80x" stops before its end and is refused, as is an empty
  // text. 0 is accepted and leaves the choice of port to the system.
  if (ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535) {
    return std::unexpected(util::Errorf("listen tcp: address %s:%s: invalid port", host, port));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(p));
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(util::Errorf("listen tcp: lookup %s: invalid address", host));
  }
  // Non-blocking: the loop accepts until none is left.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(util::Errorf("listen tcp: %s", std::strerror(errno)));
  // Lets a restarted process bind while old connections of the same port are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kListenBacklog) != 0) {
    // Kept before the close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(util::Errorf("listen tcp %s:%s: bind: %s", host, port, std::strerror(e)));
  }
  // Reads back the bound address, so that a server started with port 0 knows the port it was
  // given.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // At least one connection: with a limit of 0 the loop would count as full while it has nothing
  // to evict, and would accept nobody.
  return std::unique_ptr<HTTPServer>(
      new HTTPServer(fd, ntohs(addr.sin_port), handlers, read_timeout, std::max<size_t>(1, max_connections)));
}

// The grace time is a tenth of the read timeout, held between 100 ms and 1 s: 5 s gives 500 ms,
// 500 ms gives 100 ms, 30 s gives 1 s. The thread is started last, since Loop uses the members and
// pipes prepared before it.
HTTPServer::HTTPServer(int fd, int port, HTTPHandlers& handlers, std::chrono::milliseconds read_timeout,
                       size_t max_connections)
    : fd_(fd),
      port_(port),
      handlers_(handlers),
      readTimeout_(read_timeout),
      maxConnections_(max_connections),
      grace_(std::clamp<std::chrono::milliseconds>(read_timeout / 10, std::chrono::milliseconds(100),
                                                   std::chrono::seconds(1))) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  // Non-blocking, as TakeSlowAnswers reads until the pipe is empty. If the pipe cannot be made,
  // poll skips the descriptor -1 and Respond runs slow handlers in the loop itself.
  if (::pipe2(slowWake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    slowWake_[0] = slowWake_[1] = -1;
  }
  thread_ = util::StartThread("expvar-http", [this] { Loop(); });
}

HTTPServer::~HTTPServer() { Stop(); }

// The call_once allows the destructor to follow an explicit Stop. The loop is joined first because
// it is what starts side threads; after that `slowThread_` cannot change. Slow jobs still queued
// are dropped.
void HTTPServer::Stop() {
  std::call_once(stopped_, [this] {
    if (wake_[1] >= 0) {
      const char c = 'x';
      while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
      }
    }
    if (thread_.joinable()) thread_.join();
    {
      util::MutexLock lock(slowMu_);
      slowStop_ = true;
    }
    // A slow handler still running is waited for.
    if (slowThread_.joinable()) slowThread_.join();
    ::close(fd_);
    for (int p : {wake_[0], wake_[1], slowWake_[0], slowWake_[1]}) {
      if (p >= 0) ::close(p);
    }
  });
}

void HTTPServer::Loop() {
  std::vector<pollfd> fds;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    fds.clear();
    // At the limit, new clients are taken only when one may make room;
    // until then they wait in the backlog, and the loop wakes when the
    // next one's grace time ends.
    const bool full = conns_.size() >= maxConnections_;
    const bool room = !full || Evictable(now) != conns_.end();
    fds.push_back({fd_, static_cast<short>(room ? POLLIN : 0), 0});
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({slowWake_[0], POLLIN, 0});
    int timeout = -1;
    // Counts the times accepting was suspended, not the rounds the loop makes meanwhile.
    if (!room && !deferring_) stats_.deferred++;
    deferring_ = !room;
    if (!room) {
      const auto next = NextEvictable();
      if (next != std::chrono::steady_clock::time_point::max()) {
        // Rounded up: with 0.4 ms left, a timeout of 0 would make the loop spin until the moment
        // comes.
        timeout = static_cast<int>(
            std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(next - now).count(), 0));
      }
    }
    for (const Conn& c : conns_) {
      // A connection waiting for a slow answer is watched for hang-ups only.
      const short events = c.waiting ? 0 : c.writing ? POLLOUT : POLLIN;
      fds.push_back({c.fd, events, 0});
      // The deadline does not apply while a slow handler works, so its answer may take longer than
      // the read timeout.
      if (c.waiting) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
      const int ms = static_cast<int>(std::max<int64_t>(left, 0));
      if (timeout < 0 || ms < timeout) timeout = ms;
    }
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && wake_[0] >= 0 && (fds[1].revents & POLLIN)) break;
    if (n > 0 && (fds[2].revents & POLLIN)) TakeSlowAnswers();

    // The connections first (their poll entries follow the three fixed
    // ones), then the new ones.
    const auto after = std::chrono::steady_clock::now();
    // Entry i + 3 belongs to `conns_[i]`, so the list must keep its order and size from the poll
    // to the end of this walk. TakeSlowAnswers changes states only, and accepting waits until
    // afterwards.
    std::vector<Conn> kept;
    kept.reserve(conns_.size());
    for (size_t i = 0; i < conns_.size(); i++) {
      Conn& c = conns_[i];
      const short ev = n > 0 ? fds[i + 3].revents : 0;
      bool done = false;
      if (c.waiting) {
        done = (ev & (POLLHUP | POLLERR)) != 0;  // the connection is gone: its answer is dropped
      } else {
        if (ev & (POLLIN | POLLOUT | POLLHUP | POLLERR)) done = c.writing ? WriteSome(c) : ReadSome(c);
        // The deadline covers the whole request or the whole answer. Partial progress does not
        // extend it, so a client that sends byte by byte is closed too.
        if (!done && after >= c.deadline) {
          done = true;
          (c.writing ? stats_.writeTimeouts : stats_.readTimeouts)++;
        }
      }
      if (done) {
        ::close(c.fd);
      } else {
        kept.push_back(std::move(c));
      }
    }
    conns_ = std::move(kept);
    if (n > 0 && (fds[0].revents & POLLIN)) AcceptAll();
  }
  for (const Conn& c : conns_) ::close(c.fd);
  conns_.clear();
}

void HTTPServer::AcceptAll() {
  // A bounded batch: the connections already open are read between
  // batches, so a flood of new ones cannot push out a client whose request
  // is on its way.
  for (int n = 0; n < kAcceptBatch; n++) {
    const auto now = std::chrono::steady_clock::now();
    // No room to make: the rest wait in the backlog.
    if (conns_.size() >= maxConnections_ && Evictable(now) == conns_.end()) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return;  // none left (EAGAIN), or an error the next poll sees again
    // Done after the accept, so that nobody is evicted unless a new client is there to take the
    // place.
    if (conns_.size() >= maxConnections_) (void)MakeRoom(now);  // one may: checked above
    stats_.accepted++;
    Conn conn;
    conn.fd = c;
    conn.id = nextConn_++;
    conn.accepted = now;
    conn.deadline = now + readTimeout_;
    // A client that sent its request with its connection is answered now.
    if (ReadSome(conn)) {
      ::close(c);
      continue;
    }
    conns_.push_back(std::move(conn));
  }
}

std::vector<HTTPServer::Conn>::iterator HTTPServer::Evictable(std::chrono::steady_clock::time_point now) {
  // In accept order: the first still reading its request has waited
  // longest; when it is within its grace time, so are all after it.
  for (auto it = conns_.begin(); it != conns_.end(); ++it) {
    if (it->writing || it->waiting) continue;
    // Accept order holds because AcceptAll appends and the loop keeps the order when it rebuilds
    // the list.
    return now - it->accepted >= grace_ ? it : conns_.end();
  }
  return conns_.end();
}

std::chrono::steady_clock::time_point HTTPServer::NextEvictable() const {
  for (const Conn& c : conns_) {
    if (!c.writing && !c.waiting) return c.accepted + grace_;
  }
  return std::chrono::steady_clock::time_point::max();
}

bool HTTPServer::MakeRoom(std::chrono::steady_clock::time_point now) {
  auto it = Evictable(now);
  if (it == conns_.end()) return false;
  ::close(it->fd);
  conns_.erase(it);
  stats_.evicted++;
  return true;
}

// Returns true when the connection is to be closed, false when it has to wait for the socket or
// for a slow answer. WriteSome follows the same rule.
bool HTTPServer::ReadSome(Conn& c) {
  char chunk[4096];
  for (;;) {
    // Stays above zero, since a header that reaches the limit is answered below. With a length of
    // 0, recv would return 0 and look like a client that left.
    const size_t room = kMaxRequestHeader - c.in.size();
    const ssize_t got = ::recv(c.fd, chunk, std::min(sizeof chunk, room), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    if (got == 0) return true;  // the client went away before a whole request
    c.in.append(chunk, static_cast<size_t>(got));
    // The whole buffer is searched, because the blank line may arrive split over two reads. Bare
    // line feeds are accepted as well.
    const bool whole = c.in.find("\r\n\r\n") != std::string::npos || c.in.find("\n\n") != std::string::npos;
    const bool tooLarge = !whole && c.in.size() >= kMaxRequestHeader;
    if (whole || tooLarge) {
      // Respond gets a view of `c.in`, so the buffer is cleared after it; what a slow job needs
      // has been copied by then.
      Respond(c, c.in, tooLarge);
      c.in.clear();
      if (c.waiting) return false;
      c.writing = true;
      // The answer gets its own time limit.
      c.deadline = std::chrono::steady_clock::now() + readTimeout_;
      return WriteSome(c);
    }
  }
}

bool HTTPServer::WriteSome(Conn& c) {
  while (c.sent < c.out.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an error of this call; otherwise SIGPIPE
    // could end the process.
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    c.sent += static_cast<size_t>(n);
  }
  return true;
}

void HTTPServer::Respond(Conn& c, std::string_view buf, bool tooLarge) {
  if (tooLarge) {
    c.out = Answer(HTTPResponse{431, "text/plain; charset=utf-8", "request header too large\n"}, false);
    return;
  }
  const size_t line_end = buf.find_first_of("\r\n");
  // For "GET /a?b=1 HTTP/1.1" the method is GET, the path /a and the query b=1, without the
  // question mark and not decoded.
  const std::string_view line = buf.substr(0, line_end);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    c.out = Answer(HTTPResponse{400, "text/plain; charset=utf-8", "malformed request\n"}, false);
    return;
  }
  HTTPRequest req;
  req.method = std::string(line.substr(0, sp1));
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  const bool head = req.method == "HEAD";
  if (req.method != "GET" && !head) {
    c.out = Answer(HTTPResponse{405, "text/plain; charset=utf-8", "method not allowed\n"}, false);
    return;
  }
  if (slowWake_[0] >= 0 && handlers_.IsSlow(req.path)) {
    util::MutexLock lock(slowMu_);
    // The job carries the connection's id, not its address: the loop moves connections between
    // lists and may close this one before the answer is ready.
    slowTodo_.push_back(SlowJob{c.id, std::move(req), head, {}});
    // SlowLoop clears this flag under the same lock under which it finds the list empty, so a job
    // added here is either seen by the running thread or starts a new one.
    if (!slowRunning_) {
      // The side task runs while there is slow work; the one that ended
      // last is joined first (it has left its loop).
      if (slowThread_.joinable()) slowThread_.join();
      slowThread_ = util::StartThread("expvar-slow", [this] { SlowLoop(); });
      slowRunning_ = true;
    }
    c.waiting = true;
    return;
  }
  c.out = Answer(handlers_.Serve(req), head);
}

void HTTPServer::SlowLoop() {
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
    // Run without the lock, so the loop can queue further jobs meanwhile. Slow handlers run one
    // after another, in the order of their requests.
    job.out = Answer(handlers_.Serve(job.req), job.head);
    {
      util::MutexLock lock(slowMu_);
      slowDone_.push_back(std::move(job));
    }
    const char b = 'd';
    // Written after the answer is in the list, so the woken loop finds it. A full pipe ends the
    // attempt, which is enough: the bytes in it already wake the loop.
    while (::write(slowWake_[1], &b, 1) < 0 && errno == EINTR) {}
  }
}

void HTTPServer::TakeSlowAnswers() {
  char drain[64];
  // Drained before the list is taken. The other way round, the byte of an answer added in between
  // could be swallowed, and that answer would lie there until another one arrived.
  while (::read(slowWake_[0], drain, sizeof drain) > 0) {}
  std::vector<SlowJob> done;
  {
    util::MutexLock lock(slowMu_);
    done.swap(slowDone_);
  }
  for (SlowJob& job : done) {
    for (Conn& c : conns_) {
      // An answer whose connection has gone matches no id and is dropped with `done`.
      if (c.id != job.conn || !c.waiting) continue;
      c.waiting = false;
      c.out = std::move(job.out);
      c.writing = true;
      c.deadline = std::chrono::steady_clock::now() + readTimeout_;
      // Written as the socket takes it in the loop's next rounds.
      break;
    }
  }
}

}  // namespace kelvane::agent::app
