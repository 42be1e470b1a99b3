// The TLS server of the agent's local API: one loopback port, HTTP/1.1 over
// TLS with the agent's self-signed certificate, each request handed to a
// Router. What the protocol leaves open is bounded: the time to complete the
// TLS handshake and the request (`readTimeout`), the head's and the body's
// size, the time an idle kept-alive connection stays open (`idleTimeout`),
// and the number of open connections (`maxConnections`). Each answer must be
// written within the write time (`server_timeout`, read for each request),
// counted from the request's arrival (a long route's from the end of its
// handler); the answer of a request that changes the agent's state (any
// method but GET and HEAD) is written even when its handler ends later, as
// its change took effect.
//
// Every operation on a connection (TLS, reads, writes, its deadline, its
// close) runs on that connection's strand; each request's handler runs on a
// thread of its own off the I/O threads, long routes (the flare) on a lane
// of their own, so none holds a connection's I/O. A request waits its turn
// for a handler (request_queue.h): at most `handlerThreads` run at once, and
// of them at most `routeHandlerThreads` of one route, so the handlers of a
// route waiting on a slow program (the status waiting for the trace agent)
// leave the others to the cheap routes; turns go to the connections in
// turn. A request not started within its write time is answered 503 and
// never run; an h2 stream reset by its client, or of a connection that
// ended, before its turn is never run; an h2 connection has at most
// `maxQueuedStreams` requests waiting, a further one is answered 503 at once.
//
// At the connection limit a new connection makes room (ConnLimiter has the
// rule). Closed for room, in this order (of each kind the one in that state
// longest):
//   1. one waiting for a complete request (a silent, trickling or idle
//      client) once it has had its grace (a tenth of the read time, 100 ms
//      to 1 s, from its connection, over with its first whole request: a
//      kept-alive one idle between requests has had it);
//   2. an HTTP/1.1 one whose request waits its turn (answered 503 unrun);
//   3. with `holdsToken` set, one none of whose requests has shown the
//      token, even while served (an h2 one with every stream), the kinds
//      above counting only such ones before it;
//   4. once every place is a token holder's: one of them as in 1., then 2.
// Kept:
//   - a new connection still in its grace: while only such ones could make
//     room new clients wait in the listen backlog;
//   - one being served (with `holdsToken`, only a token holder's), an h2
//     connection with a request in flight among them (whole: an h2 stream
//     still being sent is waited for as an HTTP/1.1 request is, and reset
//     once it is not whole within the read time from its HEADERS frame; an
//     answer its client's flow-control window holds back waits on the
//     client too, and is reset once none of it goes within the write time);
//     when every connection is such a one the new one is refused;
//   - a token holder's, while a connection without the token holds a place.
// A served HTTP/1.1 connection closed for room ends after its answer; an h2
// one is told GOAWAY with the last stream it will answer, answers its
// streams in flight within a write time (those still being sent are reset
// as refused, those waiting their turn answered 503) and then ends. Each of
// these bounds is counted (Stats, published by the agent) and logged at
// most once a minute.
//
//   api::ServerOptions o{.address = "localhost", .port = 5001, .certPEM = c.certPEM, .keyPEM = c.keyPEM};
//   o.beforeAccept = [&](int) { return WriteClientFiles(); };  // optional
//   auto srv = api::Listen(o, router);      // error: "Unable to create the api server: ..."
//   ...
//   (*srv)->Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/agent/api/router.h"
#include "pkg/util/error.h"

namespace kelvane::agent::api {

class GrpcBackend;

struct ServerOptions {
  std::string address = "localhost";  // "localhost" or a loopback IP
  int port = 5001;                    // 0 picks a free port
  std::string certPEM;
  std::string keyPEM;  // PKCS #1
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // Set: the write time, asked anew for each request (a setting that may
  // change while the server runs); `writeTimeout` is then unused.
  std::function<std::chrono::milliseconds()> writeTimeoutOf;
  // A new connection has this long for its TLS handshake and its first
  // request's head; each request's body has it again once its head is in.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(10);
  // A kept-alive connection waiting for its next request is closed (and
  // counted) after this.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(10);
  // A request's head at most (an h2 request's fields, each counted as its
  // name, its value and 32 bytes). The requests of an h2 connection not yet
  // served (unfinished, or whole and waiting their turn) hold four times it
  // of fields at most (the room they take, a gRPC call's metadata
  // included): past it the newest that holds what is past it is reset
  // (counted).
  size_t maxHeaderBytes = 16 * 1024;
  // A request's body at most (an h2 stream's window: a gRPC message's,
  // with its prefix). The unfinished requests of an h2 connection hold
  // twice it at most: past it the newest one is reset (counted), and the
  // connection's window (three times it: that bound and a whole request
  // waiting for its turn) is given back only for the bytes handed on or
  // dropped.
  size_t maxBodyBytes = 1 << 20;
  // Open connections at most (see above for who makes room).
  size_t maxConnections = 64;
  // Whether a request's Authorization shows the token the routes ask for.
  // Set: a connection none of whose requests has shown it makes room at the
  // limit before any token holder's, even while it is served (an h2 one
  // with its every stream), so that clients without the token never cost
  // the clients with it a request.
  std::function<bool(std::string_view authorization)> holdsToken;
  // Threads of the I/O ("api-io"): TLS and HTTP of every connection. Two
  // keep a flood of TLS handshakes (hostile clients reconnecting as they
  // are closed) from queueing a real client's handshake behind them.
  int ioThreads = 2;
  // Handlers of ordinary routes running at once at most: each request's on
  // a thread ("api-handler") started for it and ended with it when no other
  // waits; a request beyond the bound waits for a thread to be free.
  int handlerThreads = 32;
  // Of them, handlers of one route at most: the others wait their turn.
  int routeHandlerThreads = 8;
  // Threads that run long routes ("api-slow", started when one comes and
  // ended when none is left): long requests wait their turn.
  int slowThreads = 1;
  // How long Stop waits for the handlers still running (a flare being
  // built); then their threads are let go (counted) and their answers
  // dropped.
  std::chrono::milliseconds stopWait = std::chrono::seconds(3);
  // The gRPC services: h2 requests of content type gRPC are relayed to
  // them, and paths outside the Router's trees go to their REST gateway.
  // Stopped with the server. Absent: gRPC calls answer Unimplemented.
  std::shared_ptr<GrpcBackend> grpc;
  // Concurrent h2 streams of one connection at most.
  uint32_t maxStreams = 100;
  // Of them, requests waiting for their turn at most; a further one is
  // answered 503 at once.
  uint32_t maxQueuedStreams = 16;
  // Answers every path outside the Router's trees (a server of its own
  // routes, such as the cluster-check runner API); it does its own token
  // check. Takes the place of the gRPC gateway.
  Handler root;
  // Runs once the port (given) is bound and before the first connection is
  // accepted: what the clients need (the token, the certificate's file) is
  // put in place here, so that a client answered by the port finds it, and
  // only once the port is the server's. A client connecting meanwhile
  // waits in the listen backlog. An error fails Listen.
  std::function<util::Error(int port)> beforeAccept;
};

// What the server has done with its connections since it started.
struct ServerStats {
  uint64_t accepted = 0;
  uint64_t evicted = 0;          // closed to make room at the limit
  uint64_t refused = 0;          // closed at once: the limit was reached and every connection busy
  uint64_t shed = 0;             // requests answered 503 unrun: their connection was closed for room
  uint64_t handshakeErrors = 0;  // failed or unfinished TLS handshakes (timeouts included)
  uint64_t requestTimeouts = 0;  // a request (head or body) not complete within the read time
  // h2 requests reset unrun: their connection's requests held their bound
  // (unfinished ones twice the body's of bodies, those not yet served four
  // times the head's of fields), and they were the newest past it.
  uint64_t bodyResets = 0;
  uint64_t idleClosed = 0;       // kept-alive connections closed after the idle time
  uint64_t badRequests = 0;      // refused as malformed or too large
  uint64_t open = 0;             // connections open now (those closed for room still answering included)
  uint64_t waiting = 0;          // of them, waiting for a whole request
  // Requests and their turns.
  uint64_t queued = 0;          // waiting for their turn now
  uint64_t running = 0;         // handlers running now
  uint64_t slotWaits = 0;       // requests that found every handler taken and waited
  uint64_t routeWaits = 0;      // requests that found `routeHandlerThreads` of their route running and waited
  uint64_t expired = 0;         // answered 503 unrun: not started within their write time
  uint64_t cancelled = 0;       // not run: their client reset them or went away first
  uint64_t unstarted = 0;       // answered 503 unrun: no handler thread could be started for them
  uint64_t streamsRefused = 0;  // h2 requests answered 503 at once: `maxQueuedStreams` of theirs waited
  uint64_t lateAnswers = 0;     // answers of state-changing requests written after the write time
  uint64_t answerTimeouts = 0;  // h2 answers reset: the client's window let none of them through in the write time
};

class Server {
 public:
  virtual ~Server() = default;
  virtual int Port() const = 0;
  virtual ServerStats Stats() const = 0;
  // Closes the listener and every connection; joins the threads (a handler
  // still running after `stopWait` is let go).
  virtual void Stop() = 0;
  // The two halves of Stop, for servers stopped together under one deadline
  // (each told first, then each waited for until the same deadline).
  // BeginStop closes the listener and every connection, ends the I/O
  // threads (the lasting answers have until `deadline` at most), tells the
  // lanes to stop and stops the gRPC services; Stop(deadline) then waits for
  // the handlers still running until `deadline` and lets go the rest
  // (counted, logged), whatever `stopWait` says.
  virtual void BeginStop(std::chrono::steady_clock::time_point deadline) = 0;
  virtual void Stop(std::chrono::steady_clock::time_point deadline) = 0;
};

[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> Listen(const ServerOptions& opts,
                                                                         std::shared_ptr<const Router> router);

}  // namespace kelvane::agent::api
