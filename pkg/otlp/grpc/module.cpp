// The agent's OTLP code on grpc++ and libprotobuf, in the gRPC module: the
// OTLP/gRPC receiver, the decoding of OTLP/HTTP bodies, the conversion of
// metrics into the translator's records and the traces exporter that passes
// traces on, unchanged, to spanhub's internal OTLP port.
#include <google/protobuf/util/json_util.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <memory_resource>
#include <optional>
#include <thread>
#include <vector>
#include "pkg/util/nlohmann/json.h"

#include "collector/metrics_service.grpc.pb.h"
#include "collector/trace_service.grpc.pb.h"
#include "pkg/otlp/grpc/metrics_decoder.h"
#include "pkg/otlp/module.h"
#include "pkg/otlp/translator/logger.h"
#include "pkg/util/ascii.h"
#include "pkg/util/base64.h"
#include "pkg/util/block_pool.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/wire_reader.h"
#include "v1/metrics.pb.h"
#include "v1/trace.pb.h"

namespace kelvane::otlp {
namespace {

namespace pbm = kelotlp::v1;
using util::wire::WireReader;
using util::wire::kVarint;
using util::wire::kFixed64;
using util::wire::kFixed32;
using util::wire::kLen;

constexpr int kMaxRecvBytes = 4 << 20;
// The transport's own limit, above kMaxRecvBytes: a larger message is
// refused by the handlers, where the counting interceptor sees the refusal
// (one the transport refuses never reaches it).
constexpr int kTransportRecvBytes = 64 << 20;

// Refuses a request above kMaxRecvBytes as the transport's limit would;
// true when refused.
bool RefuseOversized(grpc::ServerUnaryReactor* reactor, const grpc::ByteBuffer* body) {
  const size_t n = body->Length();
  if (n <= static_cast<size_t>(kMaxRecvBytes)) return false;
  reactor->Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                               util::Sprintf("grpc: received message larger than max (%d vs. %d)", n, kMaxRecvBytes)));
  return true;
}
// The largest request spanhub's internal port takes: larger exports are
// cut to fit before they are queued.
constexpr size_t kPeerMaxBytes = 4194304;
constexpr size_t kQueueSize = 5000;
constexpr int kConsumers = 10;
constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr auto kFirstRetry = std::chrono::seconds(5);
constexpr auto kMaxRetryInterval = std::chrono::seconds(30);
constexpr auto kMaxElapsed = std::chrono::minutes(5);

// ---- memory for the exports -------------------------------------------------
//
// An export's records take their memory in pooled blocks, up to 16 MiB of
// free ones kept: under load the same blocks go round.

using Blocks = util::PooledBlocks<256 << 10, 64>;

// The export's records in an arena of their own, which the batch holds;
// nullopt when the bytes are not an export.
std::optional<Metrics> DecodeMetrics(std::string_view bytes) {
  auto arena = std::make_shared<util::BlockArena>(Blocks::Pool());
  Metrics md;
  md.arenas.push_back(arena);
  if (!DecodeMetricsExport(bytes, arena.get(), md)) return std::nullopt;
  return md;
}

// ---- the wire form of a trace export -----------------------------------------
//
// Traces pass through unchanged: the request's bytes are checked and their
// spans counted on the wire, without decoding them into messages, and the
// same bytes are sent on. The check covers every level down to the spans'
// own fields (tags, lengths, wire types); what a span's fields hold is
// spanhub's to decode.

// One field: its number, wire type and, for length-delimited ones, the bytes.
bool NextField(WireReader& w, uint32_t& num, uint32_t& type, std::string_view& bytes) {
  uint32_t tag = 0;
  if (!w.tag(tag) || (tag >> 3) == 0) return false;
  num = tag >> 3;
  type = tag & 7;
  uint64_t v = 0;
  switch (type) {
    case kVarint: return w.varint(v);
    case kFixed64: return w.skip(8);
    case kFixed32: return w.skip(4);
    case kLen: return w.len(bytes);
    default: return false;  // groups are not part of these messages
  }
}

// Every field of a message well formed; `inner(num, bytes)` checks the
// length-delimited fields it knows (false: refused).
template <class F>
bool WalkMessage(std::string_view b, F&& inner) {
  WireReader w(b);
  while (!w.done()) {
    uint32_t num = 0, type = 0;
    std::string_view bytes;
    if (!NextField(w, num, type, bytes)) return false;
    if (type == 2 && !inner(num, bytes)) return false;
  }
  return true;
}

// A message whose length-delimited fields are not looked into.
bool Flat(uint32_t, std::string_view) { return true; }

// The span count of an encoded ExportTraceServiceRequest, or nullopt when
// its bytes are not one.
std::optional<uint64_t> CheckTraceExport(std::string_view body) {
  uint64_t spans = 0;
  auto span = [](std::string_view b) { return WalkMessage(b, [](uint32_t, std::string_view) { return true; }); };
  auto scope = [&](std::string_view b) {
    return WalkMessage(b, [&](uint32_t num, std::string_view f) {
      if (num == 2) {
        ++spans;
        return span(f);
      }
      if (num == 1) return WalkMessage(f, Flat);
      return true;
    });
  };
  auto resource = [&](std::string_view b) {
    return WalkMessage(b, [&](uint32_t num, std::string_view f) {
      if (num == 2) return scope(f);
      if (num == 1) return WalkMessage(f, Flat);
      return true;
    });
  };
  const bool ok = WalkMessage(body, [&](uint32_t num, std::string_view f) { return num != 1 || resource(f); });
  if (!ok) return std::nullopt;
  return spans;
}

// ---- cutting an export to the peer's size --------------------------------------
//
// spanhub's internal port takes requests of up to 4194304 bytes, while an
// OTLP/HTTP body may hold five times as much. A larger export is cut on the
// wire into requests that fit: each keeps the fields of the messages above
// the spans it carries (resource, scope, schema) and some of their elements,
// in order. Only a span larger than the limit by itself fits in none.

// The level of a message in an export: the request, a ResourceSpans, a
// ScopeSpans; below them, the spans.
enum Level { kRequest = 0, kResource = 1, kScope = 2, kSpan = 3 };

// The field holding a level's elements: resource_spans, scope_spans, spans.
constexpr uint32_t ElementField(int level) { return level == kRequest ? 1 : 2; }

size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The bytes a length-delimited field of `n` bytes takes (tag, length, bytes).
size_t FramedSize(uint32_t num, size_t n) { return VarintSize(num << 3 | kLen) + VarintSize(n) + n; }

void AppendVarint(std::string& out, uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(v | 0x80));
  out.push_back(static_cast<char>(v));
}

void AppendField(std::string& out, uint32_t num, std::string_view bytes) {
  AppendVarint(out, num << 3 | kLen);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

// The spans of a checked message at `level`.
uint64_t SpansIn(std::string_view msg, int level) {
  if (level == kSpan) return 1;
  uint64_t n = 0;
  WireReader w(msg);
  uint32_t num = 0, type = 0;
  std::string_view bytes;
  while (!w.done() && NextField(w, num, type, bytes)) {
    if (type == kLen && num == ElementField(level)) n += SpansIn(bytes, level + 1);
  }
  return n;
}

struct Piece {
  std::string bytes;
  uint64_t spans = 0;
};

// Cuts `msg`, a checked message at `level` larger than `limit`, into
// messages of at most `limit` bytes appended to `out`; the spans that fit
// in none are added to `dropped`.
void CutMessage(std::string_view msg, int level, size_t limit, std::vector<Piece>& out, uint64_t& dropped) {
  const uint32_t field = ElementField(level);
  std::string head;  // every field but the elements, kept in each piece
  std::vector<std::string_view> elements;
  WireReader w(msg);
  while (!w.done()) {
    const size_t at = msg.size() - w.left();
    uint32_t num = 0, type = 0;
    std::string_view bytes;
    if (!NextField(w, num, type, bytes)) break;  // not after the check
    if (type == kLen && num == field) {
      elements.push_back(bytes);
    } else {
      head.append(msg.substr(at, msg.size() - w.left() - at));
    }
  }
  // What an element may take so that it fits beside the head.
  const size_t room = head.size() < limit ? limit - head.size() : 0;
  Piece cur{head, 0};
  bool open = false;
  auto add = [&](std::string_view e, uint64_t spans) {
    if (open && cur.bytes.size() + FramedSize(field, e.size()) > limit) {
      out.push_back(std::move(cur));
      cur = Piece{head, 0};
    }
    AppendField(cur.bytes, field, e);
    cur.spans += spans;
    open = true;
  };
  for (std::string_view e : elements) {
    if (FramedSize(field, e.size()) <= room) {
      add(e, SpansIn(e, level + 1));
      continue;
    }
    // Too large for a piece of its own: a span is lost, a message is cut
    // one level down into parts that each fit beside the head.
    const size_t inner = room > 16 ? room - 1 - VarintSize(room) : 0;
    if (level + 1 == kSpan || inner == 0) {
      dropped += SpansIn(e, level + 1);
      continue;
    }
    std::vector<Piece> parts;
    CutMessage(e, level + 1, inner, parts, dropped);
    for (const Piece& p : parts) add(p.bytes, p.spans);
  }
  if (open) out.push_back(std::move(cur));
}

// ---- OTLP/JSON --------------------------------------------------------------

// The JSON form writes trace and span IDs in hex; libprotobuf reads bytes as
// base64: rewrite them. Recurses once per level: only for documents whose
// depth was bounded before they were parsed.
bool HexIDsToBase64(nlohmann::json& j, std::string& err) {
  if (j.is_array()) {
    for (auto& e : j) {
      if (!HexIDsToBase64(e, err)) return false;
    }
    return true;
  }
  if (!j.is_object()) return true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if ((k == "traceId" || k == "spanId" || k == "parentSpanId" || k == "trace_id" || k == "span_id" ||
         k == "parent_span_id") &&
        it->is_string()) {
      const std::string& hex = it->get_ref<const std::string&>();
      if (hex.size() % 2 != 0) {
        err = util::Sprintf("invalid %s: %q is not hex", k, hex);
        return false;
      }
      std::string bytes;
      bytes.reserve(hex.size() / 2);
      for (size_t i = 0; i < hex.size(); i += 2) {
        auto nib = [](char c) -> int {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        int hi = nib(hex[i]), lo = nib(hex[i + 1]);
        if (hi < 0 || lo < 0) {
          err = util::Sprintf("invalid %s: %q is not hex", k, hex);
          return false;
        }
        bytes.push_back(static_cast<char>(hi << 4 | lo));
      }
      *it = util::Base64StdEncoding().Encode(bytes);
    } else if (!HexIDsToBase64(*it, err)) {
      return false;
    }
  }
  return true;
}

template <class Msg>
std::string DecodeJSON(const std::string& body, Msg& out) {
  // Bounded before anything is built: the walk below, the dump and
  // libprotobuf's reader each go down the document one frame per level.
  if (util::Error err = util::CheckJSONDepth(body)) return err.message();
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return "invalid JSON body";
  std::string err;
  if (!HexIDsToBase64(j, err)) return err;
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &out, opts);
  if (!st.ok()) return std::string(st.message());
  return {};
}

// ---- the traces exporter ------------------------------------------------------

// One export as it goes on: its bytes and its span count.
struct TraceBatch {
  grpc::ByteBuffer body;
  uint64_t spans = 0;
};

grpc::ByteBuffer ToByteBuffer(std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

// `body`, a checked export, as requests of at most `limit` bytes; the spans
// that fit in none are counted in `dropped`.
std::vector<TraceBatch> Cut(std::string_view body, size_t limit, uint64_t& dropped) {
  std::vector<Piece> pieces;
  CutMessage(body, kRequest, limit, pieces, dropped);
  std::vector<TraceBatch> out;
  out.reserve(pieces.size());
  for (Piece& p : pieces) out.push_back(TraceBatch{ToByteBuffer(std::move(p.bytes)), p.spans});
  return out;
}

// A refusal of the request's size, which sending it again cannot change:
// "grpc: received message larger than max (%d vs. %d)", the transport's
// own "Received message larger than max ...", or a "too large".
bool IsSizeRefusal(const grpc::Status& st) {
  if (st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) return false;
  const std::string m = util::AsciiLower(st.error_message());
  return m.find("larger than max") != std::string::npos || m.find("too large") != std::string::npos;
}

// The limit a size refusal names: the second number of "(%d vs. %d)".
std::optional<size_t> NamedLimit(std::string_view msg) {
  const size_t vs = msg.rfind(" vs. ");
  if (vs == std::string_view::npos) return std::nullopt;
  size_t v = 0, i = vs + 5;
  const size_t start = i;
  for (; i < msg.size() && util::IsDigit(msg[i]) && i - start < 18; ++i) v = v * 10 + static_cast<size_t>(msg[i] - '0');
  if (i == start || i >= msg.size() || msg[i] != ')' || v == 0) return std::nullopt;
  return v;
}

class TracesExporter {
 public:
  TracesExporter(std::string target, Telemetry* tel) : target_(std::move(target)), tel_(tel) {}
  ~TracesExporter() { Stop(); }

  util::Error Start() {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    channel_ = grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
    stub_ = std::make_unique<grpc::GenericStub>(channel_);
    for (int i = 0; i < kConsumers; ++i) {
      auto t = util::TryStartThread(util::Sprintf("otlp-traces-%d", i), [this] { consume(); });
      if (!t) return t.error();
      threads_.push_back(std::move(*t));
    }
    return {};
  }

  // Queues an export (`bytes` views b.body), cut into requests that fit
  // the peer's limit when it is larger. False, and nothing queued, when the
  // queue has no room for all of them or the exporter is stopping.
  bool Enqueue(TraceBatch b, std::string_view bytes) {
    const size_t limit = peerLimit_.load();
    if (bytes.size() <= limit) {
      util::MutexLock lock(mu_);
      if (stopping_ || queue_.size() >= kQueueSize) return false;
      queue_.push_back(std::move(b));
      cv_.NotifyOne();
      return true;
    }
    uint64_t dropped = 0;
    std::vector<TraceBatch> parts = Cut(bytes, limit, dropped);
    {
      util::MutexLock lock(mu_);
      if (stopping_ || queue_.size() + parts.size() > kQueueSize) return false;
      for (auto& p : parts) queue_.push_back(std::move(p));
      cv_.NotifyAll();
    }
    if (dropped > 0) dropOversized(dropped, limit);
    return true;
  }

  void Stop() {
    {
      util::MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.NotifyAll();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void consume() {
    grpc::CompletionQueue cq;
    for (;;) {
      TraceBatch b;
      {
        util::MutexLock lock(mu_);
        cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping: what is queued is dropped
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      send(cq, b);
    }
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
  }

  grpc::Status call(grpc::CompletionQueue& cq, const grpc::ByteBuffer& body) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kSendTimeout);
    grpc::ByteBuffer resp;
    auto rpc = stub_->PrepareUnaryCall(&ctx, "/opentelemetry.proto.collector.trace.v1.TraceService/Export", body, &cq);
    rpc->StartCall();
    grpc::Status st;
    rpc->Finish(&resp, &st, this);
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) return grpc::Status(grpc::StatusCode::CANCELLED, "the completion queue is shut down");
    return st;
  }

  void send(grpc::CompletionQueue& cq, const TraceBatch& b) {
    const auto begin = std::chrono::steady_clock::now();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstRetry);
    for (;;) {
      grpc::Status st = call(cq, b.body);
      if (st.ok()) {
        tel_->sentSpans.fetch_add(b.spans);
        return;
      }
      if (IsSizeRefusal(st)) {
        sendSmaller(cq, b, st);
        return;
      }
      const auto elapsed = std::chrono::steady_clock::now() - begin;
      const bool retryable = st.error_code() == grpc::StatusCode::UNAVAILABLE ||
                             st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                             st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ||
                             st.error_code() == grpc::StatusCode::ABORTED ||
                             st.error_code() == grpc::StatusCode::CANCELLED;
      if (!retryable || elapsed + wait > kMaxElapsed) {
        Log(structlog::Level::Error, "Exporting failed. Dropping data.",
            {structlog::String("error", st.error_message()), structlog::Uint64("dropped_items", b.spans)});
        tel_->sendFailedSpans.fetch_add(b.spans);
        return;
      }
      Log(structlog::Level::Info, "Exporting failed. Will retry the request after interval.",
          {structlog::String("error", st.error_message()),
           structlog::Duration("interval", util::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)))});
      util::MutexLock lock(mu_);
      if (cv_.WaitFor(lock, wait, [&]() REQUIRES(mu_) { return stopping_; })) {
        tel_->sendFailedSpans.fetch_add(b.spans);
        return;
      }
      wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(kMaxRetryInterval), wait * 3 / 2);
    }
  }

  // A refused batch is cut to the limit the refusal names, or to half its
  // size: never sent again whole. The pieces go on at once; the spans in
  // none (a span too large by itself) are dropped, counted and logged.
  void sendSmaller(grpc::CompletionQueue& cq, const TraceBatch& b, const grpc::Status& st) {
    grpc::Slice flat;
    const size_t size = b.body.Length();
    std::optional<size_t> named = NamedLimit(st.error_message());
    if (named && *named < peerLimit_.load()) peerLimit_.store(*named);
    const size_t limit = named && *named < size ? *named : size / 2;
    uint64_t dropped = 0;
    std::vector<TraceBatch> parts;
    if (b.body.DumpToSingleSlice(&flat).ok()) {
      parts = Cut(std::string_view(reinterpret_cast<const char*>(flat.begin()), flat.size()), limit, dropped);
    } else {
      dropped = b.spans;
    }
    if (parts.empty()) {
      Log(structlog::Level::Error, "Exporting failed. Dropping data.",
          {structlog::String("error", st.error_message()), structlog::Uint64("dropped_items", b.spans)});
      tel_->sendFailedSpans.fetch_add(b.spans);
      return;
    }
    Log(structlog::Level::Info, "Exporting failed. Sending the request again in smaller parts.",
        {structlog::String("error", st.error_message()), structlog::Uint64("parts", parts.size())});
    if (dropped > 0) dropOversized(dropped, limit);
    for (const TraceBatch& p : parts) send(cq, p);
  }

  void dropOversized(uint64_t spans, size_t limit) {
    Log(structlog::Level::Error, "Exporting failed. Dropping data.",
        {structlog::String("error", util::Sprintf("spans that fit in no request of at most %d bytes", limit)),
         structlog::Uint64("dropped_items", spans)});
    tel_->sendFailedSpans.fetch_add(spans);
  }

  const std::string target_;
  Telemetry* tel_;
  // The largest request the peer takes, lowered by a refusal that names less.
  std::atomic<size_t> peerLimit_{kPeerMaxBytes};
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<grpc::GenericStub> stub_;
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<TraceBatch> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

// ---- the gRPC services --------------------------------------------------------

class TraceServiceImpl final
    : public opentelemetry::proto::collector::trace::v1::TraceService::WithRawCallbackMethod_Export<
          opentelemetry::proto::collector::trace::v1::TraceService::Service> {
 public:
  TraceServiceImpl(TracesExporter* exp, Telemetry* tel) : exp_(exp), tel_(tel) {}
  grpc::ServerUnaryReactor* Export(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* req,
                                   grpc::ByteBuffer* resp) override {
    // Named on its first call only (a system call each time otherwise).
    static thread_local const bool named = (util::SetCurrentThreadName("otlp-grpc"), true);
    (void)named;
    auto* reactor = ctx->DefaultReactor();
    if (RefuseOversized(reactor, req)) return reactor;
    grpc::Slice flat;
    if (!req->DumpToSingleSlice(&flat).ok()) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request"));
      return reactor;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(flat.begin()), flat.size());
    auto spans = CheckTraceExport(bytes);
    if (!spans) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                   "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
      return reactor;
    }
    if (!exp_->Enqueue(TraceBatch{grpc::ByteBuffer(&flat, 1), *spans}, bytes)) {
      tel_->refusedSpans.fetch_add(*spans);
      tel_->enqueueFailedSpans.fetch_add(*spans);
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "sending queue is full"));
      return reactor;
    }
    tel_->acceptedSpans.fetch_add(*spans);
    grpc::Slice empty;  // the empty response message
    *resp = grpc::ByteBuffer(&empty, 1);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  TracesExporter* exp_;
  Telemetry* tel_;
};

// Raw: each export is decoded into an arena, its records freed at once.
class MetricsServiceImpl final
    : public opentelemetry::proto::collector::metrics::v1::MetricsService::WithRawCallbackMethod_Export<
          opentelemetry::proto::collector::metrics::v1::MetricsService::Service> {
 public:
  MetricsServiceImpl(MetricsSink* sink, Telemetry* tel) : sink_(sink), tel_(tel) {}
  grpc::ServerUnaryReactor* Export(grpc::CallbackServerContext* ctx, const grpc::ByteBuffer* body,
                                   grpc::ByteBuffer* resp) override {
    // Named on its first call only (a system call each time otherwise).
    static thread_local const bool named = (util::SetCurrentThreadName("otlp-grpc"), true);
    (void)named;
    auto* reactor = ctx->DefaultReactor();
    if (RefuseOversized(reactor, body)) return reactor;
    grpc::Slice flat;
    std::optional<Metrics> md;
    if (body->DumpToSingleSlice(&flat).ok()) {
      md = DecodeMetrics(std::string_view(reinterpret_cast<const char*>(flat.begin()), flat.size()));
    }
    if (!md) {
      reactor->Finish(grpc::Status(grpc::StatusCode::INTERNAL,
                                   "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"));
      return reactor;
    }
    const uint64_t points = md->Points();
    if (!sink_->Consume(std::move(*md), points)) {
      tel_->refusedMetricPoints.fetch_add(points);
      reactor->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the pipeline is stopping"));
      return reactor;
    }
    tel_->acceptedMetricPoints.fetch_add(points);
    grpc::Slice empty;
    *resp = grpc::ByteBuffer(&empty, 1);
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  MetricsSink* sink_;
  Telemetry* tel_;
};

// Counts every call the server refuses, also those refused before a
// handler runs (too large, undecodable, unknown method).
class CountingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit CountingInterceptor(Telemetry* tel) : tel_(tel) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_STATUS)) {
      grpc::Status st = methods->GetSendStatus();
      if (!st.ok()) {
        tel_->grpcRefused.fetch_add(1);
        log::Debugf("OTLP gRPC request refused: %s (code %d)", st.error_message(), static_cast<int>(st.error_code()));
      }
    }
    methods->Proceed();
  }

 private:
  Telemetry* tel_;
};

class CountingFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit CountingFactory(Telemetry* tel) : tel_(tel) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo*) override {
    return new CountingInterceptor(tel_);
  }

 private:
  Telemetry* tel_;
};

// ---- the module ---------------------------------------------------------------

class ModuleImpl final : public Module {
 public:
  explicit ModuleImpl(ModuleOptions o) : opts_(std::move(o)) {}
  ~ModuleImpl() override {
    StopReceiver();
    StopExporter();
  }

  util::Error Start() override {
    if (opts_.traces) {
      exporter_ = std::make_unique<TracesExporter>(opts_.tracesTarget, opts_.telemetry);
      if (util::Error err = exporter_->Start()) return err;
      traceService_ = std::make_unique<TraceServiceImpl>(exporter_.get(), opts_.telemetry);
    }
    if (opts_.metrics) metricsService_ = std::make_unique<MetricsServiceImpl>(opts_.sink, opts_.telemetry);
    return {};
  }

  util::Error StartReceiver() override {
    if (opts_.grpcEndpoint.empty()) return {};
    grpc::ServerBuilder b;
    int& port = port_;
    b.AddListeningPort(opts_.grpcEndpoint, grpc::InsecureServerCredentials(), &port);
    b.SetMaxReceiveMessageSize(kTransportRecvBytes);
    if (traceService_) b.RegisterService(traceService_.get());
    if (metricsService_) b.RegisterService(metricsService_.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> factories;
    factories.push_back(std::make_unique<CountingFactory>(opts_.telemetry));
    b.experimental().SetInterceptorCreators(std::move(factories));
    server_ = b.BuildAndStart();
    if (!server_ || port == 0) {
      server_.reset();
      return util::Errorf("listen tcp %s: failed to start the OTLP gRPC receiver", opts_.grpcEndpoint);
    }
    Log(structlog::Level::Info, "Starting GRPC server on endpoint " + opts_.grpcEndpoint,
        {structlog::String("kind", "receiver"), structlog::String("name", "otlp")});
    return {};
  }

  void StopReceiver() override {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      server_->Wait();
      server_.reset();
    }
  }

  int GRPCPortForTest() const override { return port_; }

  void StopExporter() override {
    if (exporter_) exporter_->Stop();
  }

  HTTPAnswer HandleHTTP(std::string_view path, std::string_view contentType, std::string body) override {
    const bool proto = contentType == "application/x-protobuf";
    const bool json = contentType == "application/json";
    if (path == "/v1/traces" && opts_.traces) {
      if (!proto && !json) return unsupported();
      std::string wire;
      if (proto) {
        wire = std::move(body);
      } else {
        pbm::ExportTraceServiceRequest cur;
        if (std::string err = DecodeJSON(body, cur); !err.empty()) return bad(err);
        wire = cur.SerializeAsString();
      }
      auto counted = CheckTraceExport(wire);
      if (!counted) return bad("proto: cannot parse invalid wire-format data");
      const uint64_t spans = *counted;
      grpc::ByteBuffer buf = ToByteBuffer(std::move(wire));
      grpc::Slice flat;
      if (!buf.TrySingleSlice(&flat).ok()) return bad("proto: cannot parse invalid wire-format data");
      const std::string_view bytes(reinterpret_cast<const char*>(flat.begin()), flat.size());
      if (!exporter_->Enqueue(TraceBatch{std::move(buf), spans}, bytes)) {
        opts_.telemetry->refusedSpansHTTP.fetch_add(spans);
        opts_.telemetry->enqueueFailedSpans.fetch_add(spans);
        return {503, "text/plain", "sending queue is full\n"};
      }
      opts_.telemetry->acceptedSpansHTTP.fetch_add(spans);
      return ok(proto);
    }
    if (path == "/v1/metrics" && opts_.metrics) {
      if (!proto && !json) return unsupported();
      std::optional<Metrics> md;
      if (proto) {
        md = DecodeMetrics(body);
      } else {
        pbm::ExportMetricsServiceRequest req;
        if (std::string err = DecodeJSON(body, req); !err.empty()) return bad(err);
        md = DecodeMetrics(req.SerializeAsString());
      }
      if (!md) return bad("proto: cannot parse invalid wire-format data");
      const uint64_t points = md->Points();
      if (!opts_.sink->Consume(std::move(*md), points)) {
        opts_.telemetry->refusedMetricPointsHTTP.fetch_add(points);
        return {503, "text/plain", "the pipeline is stopping\n"};
      }
      opts_.telemetry->acceptedMetricPointsHTTP.fetch_add(points);
      return ok(proto);
    }
    return {404, "text/plain", "404 page not found\n"};
  }

 private:
  HTTPAnswer unsupported() {
    opts_.telemetry->httpUnsupportedMediaType.fetch_add(1);
    return {415, "text/plain",
            util::Sprintf("%d unsupported media type, supported: [application/json, application/x-protobuf]\n", 415)};
  }
  HTTPAnswer bad(std::string_view msg) {
    opts_.telemetry->httpBadRequest.fetch_add(1);
    return {400, "text/plain", std::string(msg) + "\n"};
  }
  static HTTPAnswer ok(bool proto) {
    if (proto) return {200, "application/x-protobuf", ""};
    return {200, "application/json", "{}"};
  }

  ModuleOptions opts_;
  std::unique_ptr<TracesExporter> exporter_;
  std::unique_ptr<TraceServiceImpl> traceService_;
  std::unique_ptr<MetricsServiceImpl> metricsService_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace
}  // namespace kelvane::otlp

extern "C" kelvane::otlp::Module* kelvane_grpcmod_otlp_new(const kelvane::otlp::ModuleOptions& opts) {
  return new kelvane::otlp::ModuleImpl(opts);
}
