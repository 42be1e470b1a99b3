// kelvane-trace-codec KIND IN OUT: reads one record from stdin in the IN
// form and writes it to stdout in the OUT form.
//   KIND  span, traces, traces-v05, chunk, tracer-payload, agent-payload,
//         apm-sampling, client-stats, stats-payload, kel-trace-payload
//   IN    msgpack or proto (traces-v05 reads the dictionary form as msgpack)
//   OUT   msgpack, proto, or text (the one-line text form)
// Lists of traces written as proto become a product trace payload. A
// decoding error prints its text on stderr and exits 1; an unsupported
// combination exits 2. client-stats read as msgpack are decoded from the
// stream as it arrives.
//
// kelvane-trace-codec descriptor FILE PACKAGE writes the registered gzipped
// descriptor of a schema file ("span.proto" of package "pb" or "model").
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "pkg/trace/pb/agent_payload.h"
#include "pkg/trace/pb/internal/registry.h"
#include "pkg/trace/pb/kel/trace_payload.h"
#include "pkg/trace/pb/remote_rates.h"
#include "pkg/trace/pb/stats.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/trace/pb/tracer_payload.h"

namespace pb = kelvane::trace::pb;
namespace util = kelvane::util;

namespace {

std::string ReadAll() {
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof(buf));
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  return in;
}

int Fail(const util::Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr, "usage: kelvane-trace-codec KIND msgpack|proto msgpack|proto|text\n");
  return 2;
}

int Write(const std::string& out) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Records with both codecs.
template <class T>
int Convert(T& rec, std::string_view in, std::string_view from, std::string_view to) {
  if (from == "msgpack") {
    auto rest = rec.UnmarshalMsg(in);
    if (!rest) return Fail(rest.error());
  } else if (from == "proto") {
    if (auto err = rec.Unmarshal(in)) return Fail(err);
  } else {
    return Usage();
  }
  std::string out;
  if (to == "msgpack") {
    rec.MarshalMsg(out);
  } else if (to == "proto") {
    out = rec.Marshal();
  } else if (to == "text") {
    out = rec.String() + "\n";
  } else {
    return Usage();
  }
  return Write(out);
}

// Protobuf-only records.
template <class T>
int ConvertProto(T& rec, std::string_view in, std::string_view from, std::string_view to) {
  if (from != "proto") return Usage();
  if (auto err = rec.Unmarshal(in)) return Fail(err);
  if (to == "proto") return Write(rec.Marshal());
  if (to == "text") return Write(rec.String() + "\n");
  return Usage();
}

int WriteTraces(pb::Traces& t, std::string_view to) {
  if (to == "msgpack") {
    std::string out;
    pb::MarshalMsg(t, out);
    return Write(out);
  }
  if (to != "proto" && to != "text") return Usage();
  pb::DropEmpty(t);
  pb::kel::TracePayload p;
  for (const pb::Trace& tr : t) {
    auto& api = p.Traces.emplace_back(std::make_unique<pb::kel::APITrace>());
    if (!tr.empty()) api->TraceID = tr[0]->TraceID;
    for (const auto& s : tr) api->Spans.push_back(std::make_unique<pb::kel::Span>(pb::kel::FromSpan(*s)));
  }
  return Write(to == "proto" ? p.Marshal() : p.String() + "\n");
}

int ClientStatsFromStream(std::string_view to) {
  pb::ClientStatsPayload p;
  pb::msgp::StreamReader r([](char* buf, size_t n) -> std::expected<size_t, util::Error> {
    const ssize_t got = ::read(0, buf, n);
    if (got < 0) return std::unexpected(util::Error("read error"));
    return static_cast<size_t>(got);
  });
  if (auto err = p.DecodeMsg(r)) return Fail(err);
  std::string out;
  if (to == "msgpack") {
    p.MarshalMsg(out);
  } else if (to == "proto") {
    out = p.Marshal();
  } else if (to == "text") {
    out = p.String() + "\n";
  } else {
    return Usage();
  }
  return Write(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Usage();
  const std::string_view kind = argv[1], from = argv[2], to = argv[3];
  if (kind == "descriptor") {
    auto gz = pb::internal::FileDescriptor(from, to);
    if (gz.empty()) return Usage();
    return Write(std::string(reinterpret_cast<const char*>(gz.data()), gz.size()));
  }
  if (kind == "client-stats" && from == "msgpack") return ClientStatsFromStream(to);
  const std::string in = ReadAll();
  if (kind == "span") {
    pb::Span s;
    return Convert(s, in, from, to);
  }
  if (kind == "chunk") {
    pb::TraceChunk c;
    return Convert(c, in, from, to);
  }
  if (kind == "tracer-payload") {
    pb::TracerPayload p;
    return Convert(p, in, from, to);
  }
  if (kind == "apm-sampling") {
    pb::APMSampling s;
    return Convert(s, in, from, to);
  }
  if (kind == "client-stats") {
    pb::ClientStatsPayload p;
    return Convert(p, in, from, to);
  }
  if (kind == "stats-payload") {
    pb::StatsPayload p;
    return Convert(p, in, from, to);
  }
  if (kind == "agent-payload") {
    pb::AgentPayload p;
    return ConvertProto(p, in, from, to);
  }
  if (kind == "kel-trace-payload") {
    pb::kel::TracePayload p;
    return ConvertProto(p, in, from, to);
  }
  if (kind == "traces" || kind == "traces-v05") {
    if (from != "msgpack") return Usage();
    pb::Traces t;
    if (kind == "traces") {
      auto rest = pb::UnmarshalMsg(t, in);
      if (!rest) return Fail(rest.error());
    } else if (auto err = pb::UnmarshalMsgDictionary(t, in)) {
      return Fail(err);
    }
    return WriteTraces(t, to);
  }
  return Usage();
}
