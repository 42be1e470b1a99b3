#include "cmd/agent/api/h2_session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/api/grpc_backend.h"
#include "pkg/util/asio/http_server.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"

namespace kelvane::agent::api {

H2Limits H2LimitsOf(const ServerOptions& opts) {
  const size_t window = std::min<size_t>(opts.maxBodyBytes + 5, INT32_MAX / 4);
  return H2Limits{.readTimeout = opts.readTimeout,
                  .idleTimeout = opts.idleTimeout,
                  .maxHeaderBytes = opts.maxHeaderBytes,
                  .maxStreams = opts.maxStreams,
                  .maxQueuedStreams = opts.maxQueuedStreams,
                  .window = window,
                  .heldBodies = 2 * window,
                  .heldHeaders = kH2HeldHeaderBlocks * opts.maxHeaderBytes,
                  .grpc = opts.grpc};
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using State = H2StreamState;
using Fields = std::vector<std::pair<std::string, std::string>>;

// What a text holds of the heap: nothing while it fits in the text itself.
size_t HeapBytes(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

// Lets go of a text's room (assigning an empty text keeps it).
void Free(std::string& s) { std::string().swap(s); }

// What fields unpacked hold: each field's pair and its texts' heap.
size_t HeldBytes(const Fields& f) {
  size_t n = f.capacity() * sizeof(Fields::value_type);
  for (const auto& [k, v] : f) n += HeapBytes(k) + HeapBytes(v);
  return n;
}

// What a request's head holds unpacked (its body is counted in the windows).
size_t HeadBytes(const Request& r) {
  return HeldBytes(r.headers) + HeapBytes(r.method) + HeapBytes(r.path) + HeapBytes(r.query) +
         HeapBytes(r.authorization) + HeapBytes(r.contentType);
}

// A request's header fields, packed: their names and values one after the
// other in one text, and where each ends. What it holds is its room, which
// Shrink makes what it stores once the fields are in.
class PackedFields {
 public:
  // Grown as a text does, never past `most` bytes of names and values.
  void Add(std::string_view name, std::string_view value, size_t most) {
    Grow(bytes_, bytes_.size() + name.size() + value.size(), most);
    if (ends_.size() == ends_.capacity()) ends_.reserve(std::max<size_t>(8, 2 * ends_.capacity()));
    bytes_.append(name);
    const auto nameEnd = static_cast<uint32_t>(bytes_.size());
    bytes_.append(value);
    ends_.push_back({nameEnd, static_cast<uint32_t>(bytes_.size())});
  }
  void Shrink() {
    bytes_.shrink_to_fit();
    ends_.shrink_to_fit();
  }
  void Clear() {
    Free(bytes_);
    ends_ = std::vector<End>();
  }
  size_t Held() const { return HeapBytes(bytes_) + ends_.capacity() * sizeof(End); }
  template <class F>
  void ForEach(F f) const {
    uint32_t from = 0;
    for (const End& e : ends_) {
      f(std::string_view(bytes_).substr(from, e.name - from),
        std::string_view(bytes_).substr(e.name, e.value - e.name));
      from = e.value;
    }
  }

 private:
  struct End {
    uint32_t name, value;
  };
  static void Grow(std::string& s, size_t need, size_t most) {
    if (s.capacity() < need) s.reserve(std::min(std::max(need, 2 * s.capacity()), std::max(need, most)));
  }
  std::string bytes_;
  std::vector<End> ends_;
};

struct H2Stream {
  int32_t id = 0;
  State state = State::Receiving;
  bool grpc = false;
  // When its HEADERS frame came.
  std::chrono::steady_clock::time_point since;
  // Its fields as they came, until its request is whole (or its gRPC call
  // started); the per-field count of the header bound.
  PackedFields fields;
  size_t headerBytes = 0;
  // What its gRPC call holds of its fields (its metadata), and what its
  // request's head holds while it waits for its turn (ServeStream): both
  // counted in the connection's bound, the one while its request is
  // unfinished, the other while it is queued.
  size_t callHeaders = 0;
  size_t waitingHeaders = 0;
  // Request bytes received and not yet given back to the client's
  // flow-control windows (given back once handed on or dropped; a whole
  // request's, once its handler has run or it was refused).
  size_t held = 0;
  std::string body;    // a request's body as it comes
  std::string grpcIn;  // a gRPC call's bytes not yet a whole message
  // The call keeps itself until gRPC is done with it (its context is let
  // go on gRPC's thread, never on ours).
  std::weak_ptr<GrpcCall> call;
  // The answer: body bytes the session has not taken yet, whether more
  // come after them, the trailers after the last, or the stream they come
  // from.
  std::string out;
  bool outEnd = false;
  Fields trailers;
  std::shared_ptr<BodyStream> answer;
  // The session was told to wait for `out` (resumed once bytes come).
  bool deferred = false;
  // gRPC: the call's next message is read once `out` is taken.
  bool nextWanted = false;
  // Since when the bytes of `out` (or its end) wait for the session to
  // take them (they wait on the client's flow-control window).
  std::chrono::steady_clock::time_point waitingSince;
  // Its answer waits on the client's window: meanwhile no use of its
  // connection (as an HTTP/1.1 answer in the socket's buffers is not).
  bool heldByClient = false;
  // Its use of the connection (under the connection's useMu), and its
  // place in a queue while it waits for its turn.
  Use use = Use::None;
  RequestQueue* queue = nullptr;
  RequestQueue::Ticket ticket = 0;

  bool Unfinished() const { return state == State::Receiving || state == State::Refusing || state == State::Relaying; }
  bool Answered() const { return state == State::Relaying || state == State::Answering || state == State::Ended; }
  // Answer bytes (or their end) the session has yet to take.
  bool Untaken() const { return (state == State::Answering || state == State::Relaying) && (!out.empty() || outEnd); }
};

class H2ServerImpl;

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2ServerImpl* srv = nullptr;
  std::shared_ptr<Conn> conn;
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  std::unique_ptr<asio::steady_timer> wake;
  bool dead = false;
  bool everStream = false;
  // Closed for room: GOAWAY went, the streams in flight are answered until
  // `drainEnd` (a write time).
  bool draining = false;
  std::chrono::steady_clock::time_point drainEnd;
  // The writes of the session, counted: a write timer's handler that runs
  // after its write is done (their ends crossing) finds a later count and
  // does nothing.
  uint64_t writes = 0;
  bool writeTimedOut = false;
  std::chrono::steady_clock::time_point idleSince = std::chrono::steady_clock::now();
  ~H2Conn() {
    if (session) nghttp2_session_del(session);
  }
  void Kick() {
    if (wake) wake->cancel();
  }
  H2Stream* Find(int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
};

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (ch >= 0x20 && ch < 0x7f && ch != '%') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

std::string AsciiLowerCopy(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::vector<nghttp2_nv> NameValues(const Fields& h) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(h.size());
  for (const auto& [k, v] : h) {
    nv.push_back(nghttp2_nv{const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(k.data())),
                            const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), k.size(), v.size(),
                            NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

// The request of a stream whose fields are in (its body moved into it).
Request RequestOf(H2Stream& st) {
  Request r;
  st.fields.ForEach([&](std::string_view k, std::string_view v) {
    if (k == ":method") {
      r.method = v;
    } else if (k == ":path") {
      const size_t q = v.find('?');
      r.path = std::string(v.substr(0, q));
      if (q != std::string_view::npos) r.query = std::string(v.substr(q + 1));
    } else if (!k.empty() && k[0] == ':') {
      // :scheme, :authority
    } else {
      if (k == "authorization") r.authorization = v;
      if (k == "content-type") r.contentType = v;
      r.headers.emplace_back(std::string(k), std::string(v));
    }
  });
  r.body = std::move(st.body);
  return r;
}

void SubmitHeaders(H2Conn& c, H2Stream& st, const Fields& h, bool withBody);
void Resume(H2Conn& c, H2Stream& st);

// What a relayed call reports, carried onto the connection's strand.
struct H2Sink final : GrpcCallSink {
  std::weak_ptr<H2Conn> conn;
  int32_t id = 0;
  asio::any_io_executor strand;
  H2Sink(std::weak_ptr<H2Conn> c, int32_t i, asio::any_io_executor s)
      : conn(std::move(c)), id(i), strand(std::move(s)) {}
  template <class F>
  void OnStrand(F f) {
    asio::post(strand, [w = conn, id = id, f = std::move(f)]() mutable {
      auto c = w.lock();
      if (!c || c->dead) return;
      H2Stream* st = c->Find(id);
      if (st && st->state != State::Reset && st->state != State::Ended) f(*c, *st);
      c->Kick();
    });
  }
  void OnHeaders(GrpcMetadata md) override {
    OnStrand([md = std::move(md)](H2Conn& c, H2Stream& st) {
      if (st.Answered()) return;
      Fields h = {{":status", "200"}, {"content-type", "application/grpc"}};
      for (auto& kv : md) h.push_back(kv);
      SubmitHeaders(c, st, h, true);
    });
  }
  void OnMessage(std::string message) override {
    OnStrand([m = std::move(message)](H2Conn& c, H2Stream& st) {
      if (!st.Answered()) SubmitHeaders(c, st, {{":status", "200"}, {"content-type", "application/grpc"}}, true);
      char prefix[5] = {0, static_cast<char>((m.size() >> 24) & 0xff), static_cast<char>((m.size() >> 16) & 0xff),
                        static_cast<char>((m.size() >> 8) & 0xff), static_cast<char>(m.size() & 0xff)};
      st.out.append(prefix, 5);
      st.out += m;
      st.nextWanted = true;
      Resume(c, st);
    });
  }
  void OnFinish(int code, std::string message, GrpcMetadata trailers) override {
    OnStrand([code, msg = std::move(message), tr = std::move(trailers)](H2Conn& c, H2Stream& st) {
      Fields t = {{"grpc-status", std::to_string(code)}};
      if (!msg.empty()) t.emplace_back("grpc-message", PercentEncode(msg));
      for (auto& kv : tr) t.push_back(kv);
      if (!st.Answered()) {
        // Trailers only: one HEADERS that ends the stream.
        Fields h = {{":status", "200"}, {"content-type", "application/grpc"}};
        h.insert(h.end(), t.begin(), t.end());
        SubmitHeaders(c, st, h, false);
        return;
      }
      st.trailers = std::move(t);
      st.outEnd = true;
      st.nextWanted = false;
      Resume(c, st);
    });
  }
};

ssize_t H2Read(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
               void* user);

// Answers a stream: its HEADERS, and a body to come when `withBody`.
void SubmitHeaders(H2Conn& c, H2Stream& st, const Fields& h, bool withBody) {
  std::vector<nghttp2_nv> nv = NameValues(h);
  nghttp2_data_provider prd{};
  prd.read_callback = &H2Read;
  // A request still coming (gRPC) goes on beside its answer; one whose
  // answer ends here is done with.
  st.state = !withBody ? State::Ended : st.state == State::Receiving ? State::Relaying : State::Answering;
  st.waitingSince = std::chrono::steady_clock::now();
  if (!withBody) st.outEnd = true;
  nghttp2_submit_response(c.session, st.id, nv.data(), nv.size(), withBody ? &prd : nullptr);
}

void Resume(H2Conn& c, H2Stream& st) {
  if (st.deferred) {
    st.deferred = false;
    st.waitingSince = std::chrono::steady_clock::now();
    nghttp2_session_resume_data(c.session, st.id);
  }
}

class H2ServerImpl final : public H2Server {
 public:
  H2ServerImpl(H2Host& host, H2Limits limits) : host_(host), limits_(std::move(limits)), counts_(host.Counts()) {}

  asio::awaitable<void> Serve(std::shared_ptr<Conn> conn) override;

  // The session takes body bytes of a stream as its flow-control window
  // allows; a gRPC call's next message is read once the last is taken.
  ssize_t Read(H2Conn& c, H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags);

  // A request's headers are in (the stream holds them packed); a gRPC
  // call starts at once.
  void RequestHeaders(H2Conn& c, H2Stream& st);
  void RequestDone(H2Conn& c, H2Stream& st);
  int OnData(H2Conn& c, H2Stream& st, const uint8_t* data, size_t len);
  void StreamClosed(H2Conn& c, int32_t id);
  // Resets the newest requests of `c` not yet served while they hold past
  // a bound; true when one was.
  bool BoundHeld(H2Conn& c);
  const H2Limits& Limits() const { return limits_; }

 private:
  asio::awaitable<void> Reader(std::shared_ptr<H2Conn> c);
  asio::awaitable<void> ServeStream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st);
  void SubmitResponse(H2Conn& c, H2Stream& st, Response resp);
  void StreamGone(H2Conn& c, H2Stream& st, RequestQueue::Refusal why);
  void HeldByClient(H2Conn& c);
  void CloseForRoom(H2Conn& c);
  bool ResetOverdue(H2Conn& c, std::chrono::steady_clock::time_point& next);
  void Reset(H2Conn& c, H2Stream& st, uint32_t code);

  H2Host& host_;
  const H2Limits limits_;
  ServerCounts& counts_;
  log::Throttle streamsRefusedLog_;
  log::Throttle resetLog_;
};

ssize_t H2Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
               void* user) {
  auto* c = static_cast<H2Conn*>(user);
  H2Stream* st = c->Find(id);
  if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  return c->srv->Read(*c, *st, buf, length, flags);
}

ssize_t H2ServerImpl::Read(H2Conn& c, H2Stream& st, uint8_t* buf, size_t length, uint32_t* flags) {
  if (st.out.empty() && !st.outEnd && st.answer) {
    std::string part;
    if (!st.answer->Read(part)) st.outEnd = true;
    st.out += part;
  }
  if (st.out.empty() && !st.outEnd) {
    st.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const size_t n = std::min(length, st.out.size());
  std::memcpy(buf, st.out.data(), n);
  st.out.erase(0, n);
  st.waitingSince = std::chrono::steady_clock::now();
  if (st.heldByClient) {
    // The client's window let it through: its connection serves it again.
    st.heldByClient = false;
    util::MutexLock l(c.conn->useMu);
    if (st.use == Use::None) host_.SetUse(*c.conn, st.use, Use::Active);
  }
  if (st.out.empty()) {
    if (st.outEnd) {
      st.state = State::Ended;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!st.trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nv = NameValues(st.trailers);
        nghttp2_submit_trailer(c.session, st.id, nv.data(), nv.size());
      }
    } else if (st.nextWanted) {
      st.nextWanted = false;
      if (auto call = st.call.lock()) call->ReadNext();
    }
  }
  return static_cast<ssize_t>(n);
}

void H2ServerImpl::SubmitResponse(H2Conn& c, H2Stream& st, Response resp) {
  Fields h = {{":status", std::to_string(resp.status)}, {"date", asioutil::DateHeader()}};
  std::string type = resp.contentType;
  if (type.empty() && !resp.stream && !resp.body.empty()) type = SniffType(resp.body);
  if (!type.empty()) h.emplace_back("content-type", type);
  for (auto& [k, v] : resp.headers) {
    std::string key = AsciiLowerCopy(k);
    // Connection-specific fields have no place in h2.
    if (key == "transfer-encoding" || key == "connection" || key == "keep-alive" || key == "content-length") {
      continue;
    }
    h.emplace_back(std::move(key), v);
  }
  if (resp.stream) {
    st.answer = resp.stream;
    std::weak_ptr<H2Conn> weak = c.shared_from_this();
    auto strand = c.conn->stream.get_executor();
    const int32_t id = st.id;
    st.answer->SetWaker([weak, strand, id] {
      asio::post(strand, [weak, id] {
        auto cc = weak.lock();
        if (!cc || cc->dead) return;
        if (H2Stream* s = cc->Find(id)) Resume(*cc, *s);
        cc->Kick();
      });
    });
  } else {
    h.emplace_back("content-length", std::to_string(resp.body.size()));
    st.out = std::move(resp.body);
    st.outEnd = true;
    for (auto& [k, v] : resp.trailers) st.trailers.emplace_back(AsciiLowerCopy(k), std::move(v));
  }
  const bool withBody = resp.stream || !st.out.empty() || !st.trailers.empty();
  SubmitHeaders(c, st, h, withBody);
}

void H2ServerImpl::RequestHeaders(H2Conn& c, H2Stream& st) {
  st.fields.Shrink();
  std::string_view type;
  std::string_view authorization;
  st.fields.ForEach([&](std::string_view k, std::string_view v) {
    if (k == "content-type") type = v;
    if (k == "authorization") authorization = v;
  });
  host_.ShownAuthorization(*c.conn, authorization);
  st.grpc = type.find("application/grpc") != std::string_view::npos;
  if (!st.grpc) return;
  if (!limits_.grpc) {
    st.fields.Clear();
    SubmitHeaders(c, st,
                  {{":status", "200"},
                   {"content-type", "application/grpc"},
                   {"grpc-status", "12"},
                   {"grpc-message", "unknown service"}},
                  false);
    return;
  }
  Request r = RequestOf(st);
  st.fields.Clear();  // the call has its own
  GrpcCallOptions o;
  o.method = std::move(r.path);
  o.metadata = std::move(r.headers);
  st.callHeaders = HeldBytes(o.metadata) + HeapBytes(o.method);
  for (const auto& [k, v] : o.metadata) {
    if (k != "grpc-timeout") continue;
    if (auto t = ParseGrpcTimeout(v)) o.deadline = std::chrono::steady_clock::now() + *t;
  }
  auto sink = std::make_shared<H2Sink>(c.weak_from_this(), st.id, c.conn->stream.get_executor());
  st.call = limits_.grpc->Start(std::move(o), std::move(sink));
}

// Gives `n` bytes of a stream back to the client's windows (the stream's
// and the connection's).
void GiveBack(H2Conn& c, H2Stream& st, size_t n) {
  if (n == 0) return;
  st.held -= n;
  nghttp2_session_consume(c.session, st.id, n);
}

// Drops what a stream's request holds and gives its bytes back.
void Drop(H2Conn& c, H2Stream& st) {
  Free(st.body);
  Free(st.grpcIn);
  st.fields.Clear();
  GiveBack(c, st, st.held);
}

// The request's end is in: a gRPC call has no more messages; anything
// else is answered by the server's handlers, its body's bytes kept from
// the client's windows until then (ServeStream), so that what its
// connection's requests hold, unfinished or waiting, stays within the
// connection's window. A connection has `maxQueuedStreams` waiting at
// most: a further one is answered 503 at once.
void H2ServerImpl::RequestDone(H2Conn& c, H2Stream& st) {
  Conn& conn = *c.conn;
  const bool tooLarge = st.state == State::Refusing;
  if (st.grpc || tooLarge) {
    // A gRPC call's partial message dropped (its whole ones handed on).
    Drop(c, st);
    {
      util::MutexLock l(conn.useMu);
      host_.SetUse(conn, st.use, Use::Active);
    }
    if (st.state == State::Relaying) st.state = State::Answering;
    if (st.state == State::Receiving) st.state = State::Waiting;
    if (tooLarge) {
      SubmitResponse(c, st, ErrorReply(413, "Request Entity Too Large"));
    } else if (auto call = st.call.lock()) {
      call->WritesDone();
    }
    return;
  }
  st.state = State::Waiting;
  bool full = false;
  {
    util::MutexLock l(conn.useMu);
    full = static_cast<uint32_t>(conn.queued) >= limits_.maxQueuedStreams;
    host_.SetUse(conn, st.use, full ? Use::Active : Use::Queued);
  }
  if (full) {
    const uint64_t n = ++counts_.streamsRefused;
    if (streamsRefusedLog_.Due()) {
      log::Warnf(
          "Error from the agent http API server: h2: a connection had %d requests waiting for their turn: a "
          "further one was answered 503 (%d so far)",
          static_cast<int>(limits_.maxQueuedStreams), static_cast<int64_t>(n));
    }
    Drop(c, st);
    Response busy = ErrorReply(503, "the agent's API is busy: too many requests of this connection wait their turn");
    busy.headers.emplace_back("Retry-After", "1");
    SubmitResponse(c, st, std::move(busy));
    return;
  }
  auto shared = c.streams.at(st.id);
  asio::co_spawn(c.conn->stream.get_executor(), ServeStream(c.shared_from_this(), std::move(shared)), asio::detached);
}

asio::awaitable<void> H2ServerImpl::ServeStream(std::shared_ptr<H2Conn> self, std::shared_ptr<H2Stream> st) {
  auto unqueued = [&] {
    // Reset (or its connection gone) before it was queued: never run.
    counts_.cancelledUnqueued++;
    host_.LogRefusal(RequestQueue::Refusal::Cancelled);
  };
  if (self->dead || self->Find(st->id) != st.get() || st->state == State::Reset) {
    unqueued();
    co_return;
  }
  if (self->draining) {
    // Its connection was closed for room: refused unrun.
    Drop(*self, *st);
    {
      util::MutexLock l(self->conn->useMu);
      host_.SetUse(*self->conn, st->use, Use::Active);
    }
    counts_.shed++;
    host_.LogRefusal(RequestQueue::Refusal::Shed);
    SubmitResponse(*self, *st, RefusalReply(RequestQueue::Refusal::Shed));
    self->Kick();
    co_return;
  }
  Request req = RequestOf(*st);
  st->fields.Clear();
  // Its head waits with it: counted in the bound (which may reset it).
  st->waitingHeaders = HeadBytes(req);
  if (BoundHeld(*self)) self->Kick();  // the resets go out
  if (st->state == State::Reset) {
    unqueued();
    co_return;
  }
  Conn* conn = self->conn.get();
  H2Stream* raw = st.get();
  H2Host& host = host_;
  // Marked in the step that takes it off the queue: a reset that finds it
  // gone finds it marked, and takes it out of the connection's uses.
  Served served =
      co_await host_.TakeTurn(*conn, std::move(req), st->queue, st->ticket, [&host, conn, raw](bool serving) {
        util::MutexLock l(conn->useMu);
        const Use from = serving ? Use::Queued : Use::Active;
        const Use to = serving ? Use::Active : Use::Queued;
        if (raw->use == from) host.SetUse(*conn, raw->use, to);
      });
  st->ticket = 0;
  st->waitingHeaders = 0;
  H2Stream* s = self->dead ? nullptr : self->Find(st->id);
  if (s == nullptr || s != st.get()) {
    if (served && served->stream) served->stream->Close();
    co_return;
  }
  // Its body went with its handler (or its refusal): its bytes go back.
  GiveBack(*self, *s, s->held);
  if (!served && served.error() == RequestQueue::Refusal::Cancelled) {
    self->Kick();
    co_return;
  }
  {
    util::MutexLock l(conn->useMu);
    host_.SetUse(*conn, s->use, Use::Active);
  }
  SubmitResponse(*self, *s, served ? std::move(*served) : RefusalReply(served.error()));
  self->Kick();
}

// Takes a stream of `c` out of its queue, if it waits there, and out of
// the connection's uses.
void H2ServerImpl::StreamGone(H2Conn& c, H2Stream& st, RequestQueue::Refusal why) {
  if (st.ticket != 0 && st.queue != nullptr) (void)st.queue->Cancel(st.ticket, why);
  st.ticket = 0;
  util::MutexLock l(c.conn->useMu);
  host_.SetUse(*c.conn, st.use, Use::None);
}

void H2ServerImpl::StreamClosed(H2Conn& c, int32_t id) {
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  auto st = it->second;
  c.streams.erase(it);
  Drop(c, *st);
  StreamGone(c, *st, RequestQueue::Refusal::Cancelled);
  if (auto call = st->call.lock()) call->Cancel();
  if (st->answer) {
    st->answer->SetWaker({});
    st->answer->Close();
  }
  if (c.streams.empty()) c.idleSince = std::chrono::steady_clock::now();
}

// Resets a stream the server is done with (closed once the reset is sent:
// StreamClosed); what it holds is dropped at once.
void H2ServerImpl::Reset(H2Conn& c, H2Stream& st, uint32_t code) {
  st.state = State::Reset;
  Drop(c, st);
  nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, st.id, code);
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<H2Stream>();
  st->id = frame->hd.stream_id;
  // Not a use of its connection until its request is whole.
  st->since = std::chrono::steady_clock::now();
  c->streams[st->id] = std::move(st);
  c->everStream = true;
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  H2Stream* st = c->Find(frame->hd.stream_id);
  if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  const size_t most = c->srv->Limits().maxHeaderBytes;
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > most) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  st->fields.Add(std::string_view(reinterpret_cast<const char*>(name), namelen),
                 std::string_view(reinterpret_cast<const char*>(value), valuelen), most);
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* st = c->Find(frame->hd.stream_id);
  if (st == nullptr) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->srv->RequestHeaders(*c, *st);
    // Its fields count in the connection's bound while its request is not
    // whole.
    if (!end) c->srv->BoundHeld(*c);
  }
  if (end) {
    // Looked up again: starting the call may have answered it already.
    // One the server reset meanwhile is not served.
    st = c->Find(frame->hd.stream_id);
    if (st != nullptr && st->Unfinished()) c->srv->RequestDone(*c, *st);
  }
  return 0;
}

// A request's body bytes: held until the request is whole (a gRPC call's,
// until their message is, then handed on); what is dropped (a stream reset
// or gone, a body past its bound) goes back to the client's windows at
// once. Past their bound, a connection's unfinished requests lose their
// newest one (BoundHeld).
int OnDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  H2Stream* st = c->Find(id);
  if (st == nullptr || (st->state != State::Receiving && st->state != State::Relaying)) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  return c->srv->OnData(*c, *st, data, len);
}

int H2ServerImpl::OnData(H2Conn& c, H2Stream& st, const uint8_t* data, size_t len) {
  std::string& in = st.grpc ? st.grpcIn : st.body;
  if (in.size() + len > limits_.window - (st.grpc ? 0 : 5)) {
    nghttp2_session_consume(c.session, st.id, len);
    Drop(c, st);
    // A message past the bound resets the call (the session resets it);
    // a body is answered 413.
    st.state = st.grpc ? State::Reset : State::Refusing;
    return st.grpc ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
  }
  // Grown as a text does, never past the window.
  if (in.capacity() < in.size() + len) {
    in.reserve(std::min(std::max(in.size() + len, 2 * in.capacity()), limits_.window));
  }
  in.append(reinterpret_cast<const char*>(data), len);
  st.held += len;
  if (st.grpc) {
    // Whole length-prefixed messages go to the call as they complete.
    size_t taken = 0;
    while (in.size() - taken >= 5) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + taken);
      const size_t n = (size_t{p[1]} << 24) | (size_t{p[2]} << 16) | (size_t{p[3]} << 8) | size_t{p[4]};
      if (in.size() - taken < 5 + n) break;
      if (auto call = st.call.lock()) call->Write(in.substr(taken + 5, n));
      taken += 5 + n;
    }
    if (taken > 0) {
      in.erase(0, taken);
      GiveBack(c, st, taken);
      // A large message's room is not kept for the small ones after it.
      if (in.empty() && in.capacity() > 64 * 1024) Free(in);
    }
  }
  BoundHeld(c);
  return 0;
}

// A connection's unfinished requests hold `heldBodies` bytes of bodies'
// room at most, and its requests `heldHeaders` of fields at most: the
// fields of the unfinished ones (packed, or their gRPC calls' metadata), of
// the whole ones not yet handed on (packed) and of those waiting for their
// turn (unpacked, as their handlers take them). Past a bound the newest
// one that holds what is past it (body room, or fields) and is not yet
// served is reset as refused (its client may send it again; a queued one
// is taken out of its queue first, never run), and what it held dropped,
// so that the older ones can finish. The connection's window (the bodies'
// bound and a body more) stops a client below it only while its whole
// requests wait for their handlers, so one that sends more than its
// requests may hold is told so rather than left waiting.
bool H2ServerImpl::BoundHeld(H2Conn& c) {
  bool reset = false;
  for (;;) {
    // Whether a stream with its head waiting is still queued: under the
    // connection's lock, taken once and only when one is.
    std::optional<util::MutexLock> uses;
    // What a stream holds of fields, and whether it may be reset for them
    // (its request unfinished, or whole and not yet served).
    auto fieldsOf = [&](H2Stream& st, bool& refusable) {
      const bool unfinished = st.Unfinished();
      size_t fields = st.fields.Held();  // any state: until handed on
      if (unfinished) fields += st.callHeaders;
      refusable = unfinished;
      if (st.state == State::Waiting && (st.waitingHeaders > 0 || fields > 0)) {
        if (!uses) uses.emplace(c.conn->useMu);
        refusable = st.use == Use::Queued;
        if (refusable) fields += st.waitingHeaders;
      }
      return fields;
    };
    size_t bodies = 0, headers = 0;
    H2Stream* newestBody = nullptr;
    for (auto& [id, st] : c.streams) {
      if (st->state == State::Reset) continue;
      bool refusable = false;
      headers += fieldsOf(*st, refusable);
      if (!st->Unfinished()) continue;
      const size_t room = HeapBytes(st->body) + HeapBytes(st->grpcIn);
      bodies += room;
      if (room > 0) newestBody = st.get();
    }
    H2Stream* cut = bodies > limits_.heldBodies ? newestBody : nullptr;
    if (cut == nullptr && headers > limits_.heldHeaders) {
      // The newest whose fields alone bring the connection back within the
      // bound (not one newer that holds little), else the one holding most.
      const size_t past = headers - limits_.heldHeaders;
      H2Stream* most = nullptr;
      size_t mostBytes = 0;
      for (auto it = c.streams.rbegin(); it != c.streams.rend(); ++it) {
        H2Stream& st = *it->second;
        bool refusable = false;
        const size_t fields = st.state == State::Reset ? 0 : fieldsOf(st, refusable);
        if (!refusable || fields == 0) continue;
        if (fields >= past) {
          cut = &st;
          break;
        }
        if (fields > mostBytes) {
          most = &st;
          mostBytes = fields;
        }
      }
      if (cut == nullptr) cut = most;
    }
    uses.reset();
    if (cut == nullptr) return reset;
    if (cut->ticket != 0 && cut->queue != nullptr &&
        !cut->queue->Cancel(cut->ticket, RequestQueue::Refusal::Cancelled)) {
      // Its turn came meanwhile: served, it holds its head no more here.
      cut->waitingHeaders = 0;
      continue;
    }
    Reset(c, *cut, NGHTTP2_REFUSED_STREAM);
    reset = true;
    const uint64_t n = ++counts_.bodyResets;
    if (resetLog_.Due()) {
      log::Warnf(
          "Error from the agent http API server: h2: a connection's requests held %d bytes of bodies and %d of "
          "headers: the newest was reset (%d so far)",
          static_cast<int64_t>(bodies), static_cast<int64_t>(headers), static_cast<int64_t>(n));
    }
  }
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  c->srv->StreamClosed(*c, id);
  return 0;
}

asio::awaitable<void> H2ServerImpl::Reader(std::shared_ptr<H2Conn> c) {
  std::array<char, 16 * 1024> buf;
  while (!c->dead) {
    boost::system::error_code ec;
    const size_t n =
        co_await c->conn->stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c->dead) break;
    const ssize_t used = nghttp2_session_mem_recv(c->session, reinterpret_cast<const uint8_t*>(buf.data()), n);
    if (used < 0) {
      log::Debugf("Error from the agent http API server: h2: %s", nghttp2_strerror(static_cast<int>(used)));
      counts_.refused++;
      break;
    }
    c->Kick();
  }
  c->dead = true;
  c->Kick();
}

asio::awaitable<void> H2ServerImpl::Serve(std::shared_ptr<Conn> conn) {
  conn->h2 = true;
  auto c = std::make_shared<H2Conn>();
  c->srv = this;
  c->conn = conn;
  c->wake = std::make_unique<asio::steady_timer>(conn->stream.get_executor());
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
  // The windows are given back for the bytes handed on or dropped only
  // (OnData; a whole request's once its handler has run, ServeStream), so
  // they bound what the client has sent and the connection not yet done
  // with: its unfinished requests and those waiting for their turn.
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxStreams},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(limits_.window)}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, 2);
  nghttp2_session_set_local_window_size(
      c->session, NGHTTP2_FLAG_NONE, 0,
      static_cast<int32_t>(std::min<size_t>(limits_.heldBodies + limits_.window, INT32_MAX)));

  // Deadlines are this session's own (below), not the stream's.
  conn->stream.next_layer().expires_never();
  conn->closeForRoom = [this, weak = std::weak_ptr<H2Conn>(c)] {
    if (auto cc = weak.lock()) CloseForRoom(*cc);
  };
  asio::co_spawn(conn->stream.get_executor(), Reader(c), asio::detached);
  asio::steady_timer writeTimer(conn->stream.get_executor());
  std::string out;
  while (!c->dead && !host_.Stopped()) {
    if (c->draining && std::chrono::steady_clock::now() >= c->drainEnd) {
      log::Debugf(
          "Error from the agent http API server: h2: a connection closed for room ended its streams unanswered");
      break;
    }
    out.clear();
    while (out.size() < 64 * 1024) {
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c->session, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (!out.empty()) {
      // A write not taken within the write time ends the connection. The
      // timer's handler (on the strand) holds the connection, not this
      // frame, and acts only while its write is the one under way: one that
      // fired as the write completed, run after it, finds the count moved on.
      const uint64_t write = ++c->writes;
      writeTimer.expires_after(host_.WriteTimeout());
      writeTimer.async_wait([c, write](boost::system::error_code ec) {
        if (ec || c->writes != write) return;
        c->writeTimedOut = true;
        beast::get_lowest_layer(c->conn->stream).close();
      });
      boost::system::error_code ec;
      co_await asio::async_write(conn->stream, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      ++c->writes;
      writeTimer.cancel();
      if (ec || c->writeTimedOut) {
        log::Debugf("Error from the agent http API server: h2: dropped a client: %s", ec.message());
        break;
      }
      continue;
    }
    if (nghttp2_session_want_read(c->session) == 0 && nghttp2_session_want_write(c->session) == 0) break;
    HeldByClient(*c);
    // Nothing to send: wait for news; without streams, at most the idle
    // time (the read time before the first request).
    if (c->streams.empty()) {
      const auto limit = c->everStream ? limits_.idleTimeout : limits_.readTimeout;
      const auto due = c->idleSince + limit;
      if (std::chrono::steady_clock::now() >= due) {
        if (c->everStream) {
          counts_.idleClosed++;
        } else {
          counts_.requestTimeouts++;
        }
        break;
      }
      c->wake->expires_at(due);
    } else {
      auto next = c->draining ? c->drainEnd : asio::steady_timer::time_point::max();
      if (ResetOverdue(*c, next)) continue;  // the resets go out
      c->wake->expires_at(next);
    }
    boost::system::error_code wec;
    co_await c->wake->async_wait(asio::redirect_error(asio::use_awaitable, wec));
  }
  conn->closeForRoom = nullptr;
  if (c->draining && !c->dead && !host_.Stopped()) {
    // Its end follows the GOAWAY and the last answers: the client is told
    // (our side shut) and read from until it closes too, a second at most,
    // so that a close with its bytes unread does not reset what it has
    // still to read.
    boost::system::error_code sec;
    beast::get_lowest_layer(conn->stream).socket().shutdown(tcp::socket::shutdown_send, sec);
    const auto lingerEnd = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!c->dead && !host_.Stopped() && std::chrono::steady_clock::now() < lingerEnd) {
      c->wake->expires_at(lingerEnd);
      boost::system::error_code wec;
      co_await c->wake->async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
  }
  c->dead = true;
  for (auto& [id, st] : c->streams) {
    StreamGone(*c, *st, conn->closedForRoom ? RequestQueue::Refusal::Shed : RequestQueue::Refusal::Cancelled);
    if (auto call = st->call.lock()) call->Cancel();
    if (st->answer) {
      st->answer->SetWaker({});
      st->answer->Close();
    }
  }
  c->streams.clear();
  boost::system::error_code cec;
  beast::get_lowest_layer(conn->stream).socket().shutdown(tcp::socket::shutdown_both, cec);
  beast::get_lowest_layer(conn->stream).close();
}

// Closed for room: GOAWAY with the last stream it will answer, then the
// streams in flight are answered within a write time (those whose answer
// its client's window holds back are reset); what is not yet served is
// refused unrun: a request still being sent is reset as refused, one
// waiting for its turn answered 503 (counted as shed).
void H2ServerImpl::CloseForRoom(H2Conn& c) {
  if (c.dead || c.draining) return;
  c.draining = true;
  c.drainEnd = std::chrono::steady_clock::now() + host_.WriteTimeout();
  nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(c.session),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  for (auto& [id, st] : c.streams) {
    if (st->state == State::Reset || st->state == State::Ended) continue;
    if (st->Unfinished() && st->call.expired()) {
      Reset(c, *st, NGHTTP2_REFUSED_STREAM);
    } else if (st->heldByClient) {
      Reset(c, *st, NGHTTP2_CANCEL);
    } else if (st->ticket != 0 && st->queue != nullptr && st->queue->Cancel(st->ticket, RequestQueue::Refusal::Shed)) {
      counts_.shed++;
    }
  }
  log::Debugf("Error from the agent http API server: h2: closed a connection for room (GOAWAY)");
  c.Kick();
}

// Once the session has nothing to send: each answer whose bytes are still
// untaken waits on its client's flow-control window, and holds its
// connection no more than a client that does not read an HTTP/1.1 answer
// does (the connection may be closed for room; Read makes it a use again
// once its bytes go).
void H2ServerImpl::HeldByClient(H2Conn& c) {
  for (auto& [id, st] : c.streams) {
    if (st->heldByClient || !st->Untaken()) continue;
    st->heldByClient = true;
    util::MutexLock l(c.conn->useMu);
    if (st->use == Use::Active) host_.SetUse(*c.conn, st->use, Use::None);
  }
}

// Resets each stream past its time: one whose request is not whole within
// the read time from its HEADERS frame (counted as a request timeout), and
// one whose answer's bytes the client's flow-control window has let none
// of through for the write time. A half-sent request, or a client that
// takes nothing of its answer, holds nothing past it. True when one was
// reset; `next` is when the next one left is due (left as it is when none
// is).
bool H2ServerImpl::ResetOverdue(H2Conn& c, std::chrono::steady_clock::time_point& next) {
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> writeTimeout;  // asked once
  int unread = 0, untaken = 0;
  for (auto& [id, st] : c.streams) {
    // An answer may end before its request does (a call refused at once):
    // a request still coming holds its stream only for the read time too.
    const bool unfinished =
        st->Unfinished() || (st->state == State::Ended && nghttp2_session_get_stream_remote_close(c.session, id) == 0);
    if (!unfinished && !st->Untaken()) continue;
    if (!unfinished && !writeTimeout) writeTimeout = host_.WriteTimeout();
    const auto due = unfinished ? st->since + limits_.readTimeout : st->waitingSince + *writeTimeout;
    if (now < due) {
      next = std::min(next, due);
      continue;
    }
    (unfinished ? unread : untaken)++;
    Reset(c, *st, NGHTTP2_CANCEL);
  }
  counts_.requestTimeouts += static_cast<uint64_t>(unread);
  counts_.answerTimeouts += static_cast<uint64_t>(untaken);
  if (unread > 0) log::Debugf("Error from the agent http API server: h2: no whole request within the read time");
  if (untaken > 0) {
    log::Debugf("Error from the agent http API server: h2: a client took nothing of an answer within the write time");
  }
  return unread + untaken > 0;
}

}  // namespace

std::unique_ptr<H2Server> NewH2Server(H2Host& host, H2Limits limits) {
  return std::make_unique<H2ServerImpl>(host, std::move(limits));
}

}  // namespace kelvane::agent::api
