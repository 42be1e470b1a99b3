// What the local API server's HTTP/1.1 side (server.cpp) and its HTTP/2
// side (h2_session.h) share: a connection and its uses of the connection
// table, the answer of a request's turn, and the server's counts. Included
// by those two and their tests only (it brings Asio).
//
//   util::MutexLock l(conn.useMu);
//   host.SetUse(conn, stream.use, Use::Active);   // the connection is busy
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/agent/api/request_queue.h"
#include "cmd/agent/api/router.h"
#include "pkg/util/asio/conn_limiter.h"
#include "pkg/util/asio/ssl.h"

namespace kelvane::agent::api {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// What a request is to its connection's place in the connection table:
// nothing (done, or not yet whole), waiting for its turn, or being served
// (its handler running, its answer being written, an h2 stream being read).
enum class Use { None, Queued, Active };

// One connection: its stream (bound to its strand) and its place in the
// connection table. Only its session coroutine and handlers posted to its
// strand touch the stream.
struct Conn : MarkLock {
  Conn(boost::asio::ip::tcp::socket sock, boost::asio::ssl::context& tls)
      : stream(boost::beast::tcp_stream(std::move(sock)), tls) {}
  TlsStream stream;
  asioutil::ConnLimiter::Id id = 0;
  bool closedForRoom = false;  // on the strand only
  // h2: closes it for room as a session ends (GOAWAY, then the streams it
  // still answers); set by its session while it runs (on the strand only).
  std::function<void()> closeForRoom;
  // Set on the strand before its first stream; read by SetUse on any thread.
  std::atomic<bool> h2{false};
  // A request of it showed the server's token (ServerOptions::holdsToken).
  std::atomic<bool> proven{false};
  // HTTP/1.1: the request waiting for its turn (on the strand only).
  RequestQueue* queue = nullptr;
  RequestQueue::Ticket ticket = 0;
  // Its requests' uses, counted (h1's one request's use is `h1Use`; an h2
  // stream's is its own, under this lock too): the connection is busy
  // while one is active, queued while they only wait, else waiting. The
  // lock (MarkLock's `useMu`) is taken under the queue's, and the
  // limiter's under it.
  Use h1Use GUARDED_BY(useMu) = Use::None;
  int active GUARDED_BY(useMu) = 0;
  int queued GUARDED_BY(useMu) = 0;
  Use told GUARDED_BY(useMu) = Use::None;  // what the connection table was told last
};

// A request's answer, or why it was refused unrun.
using Served = std::expected<Response, RequestQueue::Refusal>;

// The counts of both sides (ServerStats has what each means).
struct ServerCounts {
  std::atomic<uint64_t> handshakeErrors{0};
  std::atomic<uint64_t> requestTimeouts{0};
  std::atomic<uint64_t> bodyResets{0};
  std::atomic<uint64_t> idleClosed{0};
  // Requests refused as malformed or too large.
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> streamsRefused{0};
  std::atomic<uint64_t> lateAnswers{0};
  // h2 requests answered 503 unrun: their connection was closed for room.
  std::atomic<uint64_t> shed{0};
  // h2 answers reset: their client's window let none of them through
  // within the write time.
  std::atomic<uint64_t> answerTimeouts{0};
  // h2 streams reset before they were queued.
  std::atomic<uint64_t> cancelledUnqueued{0};
};

// The answer of a request refused unrun.
Response RefusalReply(RequestQueue::Refusal why);
// The content type of an answer whose handler set none.
std::string SniffType(std::string_view body);

}  // namespace kelvane::agent::api
