// The local API server's HTTP/2 side: one nghttp2 server session for each
// connection that negotiated "h2" (server.cpp hands it over once its TLS
// handshake is done). Everything of a connection's session runs on its
// strand: the reader feeds what arrives to the session, the writer sends
// what the session has ready. Each request is dispatched on its own:
// content type gRPC is relayed to the in-process gRPC server as it comes,
// anything else is handed to the server (H2Host::TakeTurn) once whole.
//
// What a connection's requests hold is bounded: the unfinished ones'
// bodies' room at `heldBodies` (two bodies), the header fields of those
// not yet served at `heldHeaders` (a few header blocks: headers alone
// never need a body's room), counted as the room they take where they are:
// packed in the stream, handed to its gRPC call as metadata (while its
// request is unfinished), unpacked in a whole request waiting its turn.
// Past a bound the newest one holding what is past it is reset as refused
// (its client may send it again; a queued one leaves its queue unrun) and
// counted. A stream's request must be whole within the read time from its
// HEADERS frame, and an answer whose bytes the client's window lets none
// of through within the write time is reset (counted). A connection
// without streams closes after the idle time (the read time before its
// first request). One closed for room (Conn::closeForRoom) is told GOAWAY
// with the last stream it will answer, answers its streams in flight
// within a write time and ends; what is not yet served is refused unrun.
//
// A stream's state (H2StreamState):
//
//   state     | what it is                              | ends
//   ----------+-----------------------------------------+----------------------------------
//   Receiving | HEADERS in, the request's end not: its  | its end: Waiting (a gRPC call
//             | fields and body bytes held, counted in  | told), or Answering (a refusal:
//             | its connection's bounds                 | too many of the connection wait);
//             |                                         | its body past the body bound:
//             |                                         | Refusing; its gRPC call answers:
//             |                                         | Relaying; the read time from its
//             |                                         | HEADERS, or the newest past a
//             |                                         | bound: Reset
//   Refusing  | its body past the bound: what comes is  | its end: Answering (413); the
//             | dropped                                 | read time: Reset
//   Relaying  | gRPC: its call answers while the        | its end: Answering; the call's
//             | request's messages still come           | end: Ended; the read time, a
//             |                                         | bound: Reset
//   Waiting   | whole: waits for its turn, its handler  | its answer: Answering (Ended when
//             | or its call (a body's bytes kept from   | it has no body)
//             | the client's windows until then)        |
//   Answering | its answer's body goes as the client's  | the last of it handed to the
//             | window lets it (the connection is not   | session: Ended; nothing of it
//             | busy while it waits on the client)      | taken within the write time: Reset
//   Ended     | its whole answer is the session's       | the stream's close
//   Reset     | reset by the server; what comes is      | the stream's close
//             | dropped                                 |
// A stream starts Receiving; its client's reset, or the connection's end,
// closes it in any state.
//
//   auto h2 = NewH2Server(host, H2LimitsOf(opts));
//   co_await h2->Serve(conn);   // until the connection ends
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cmd/agent/api/server.h"
#include "cmd/agent/api/server_conn.h"

namespace kelvane::agent::api {

enum class H2StreamState { Receiving, Refusing, Relaying, Waiting, Answering, Ended, Reset };

// A connection's requests not yet served hold this many header blocks
// (the header bound each) at most.
inline constexpr size_t kH2HeldHeaderBlocks = 4;

struct H2Limits {
  std::chrono::milliseconds readTimeout{};
  std::chrono::milliseconds idleTimeout{};
  size_t maxHeaderBytes = 0;
  uint32_t maxStreams = 0;
  uint32_t maxQueuedStreams = 0;
  // A stream's flow-control window: a whole body, or a gRPC message with
  // its prefix.
  size_t window = 0;
  // What the requests of a connection hold at most: the unfinished ones'
  // bodies' room (two windows), the header fields' room of those not yet
  // served. With those waiting for their turn, the connection's window
  // (heldBodies and a window more) bounds the bodies.
  size_t heldBodies = 0;
  size_t heldHeaders = 0;
  std::shared_ptr<GrpcBackend> grpc;
};

H2Limits H2LimitsOf(const ServerOptions& opts);

// What the h2 side needs of its server.
class H2Host {
 public:
  virtual std::chrono::milliseconds WriteTimeout() const = 0;
  virtual bool Stopped() const = 0;
  // Moves one request of `c` from the use `slot` to `next`.
  virtual void SetUse(Conn& c, Use& slot, Use next) REQUIRES(c.useMu) = 0;
  // A whole request's turn, then its handler: its answer, or why it was
  // refused unrun. `queue` and `ticket` are set before it waits (a reset
  // cancels the ticket); `mark` marks it served as it leaves the queue.
  virtual boost::asio::awaitable<Served> TakeTurn(Conn& conn, Request r, RequestQueue*& queue,
                                                  RequestQueue::Ticket& ticket, RequestQueue::Mark mark) = 0;
  virtual void LogRefusal(RequestQueue::Refusal why) = 0;
  // A request of `c` carried this Authorization (empty: none).
  virtual void ShownAuthorization(Conn& c, std::string_view authorization) = 0;
  virtual ServerCounts& Counts() = 0;

 protected:
  ~H2Host() = default;
};

class H2Server {
 public:
  virtual ~H2Server() = default;
  // The connection's session, until it ends (closed, idle, the stop).
  virtual boost::asio::awaitable<void> Serve(std::shared_ptr<Conn> conn) = 0;
};

std::unique_ptr<H2Server> NewH2Server(H2Host& host, H2Limits limits);

}  // namespace kelvane::agent::api
