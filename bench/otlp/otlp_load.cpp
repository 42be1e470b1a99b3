// The load client of bench/otlp_load.sh: builds one OTLP export request
// (metrics or traces), encodes it once and replays the bytes over grpc++
// from several threads for a while; prints what was sent.
//
//   kelvane-otlp-load metrics 127.0.0.1:4317 <seconds> <threads> <points per request>
//   kelvane-otlp-load traces 127.0.0.1:4317 <seconds> <threads> <spans per request>
//   kelvane-otlp-load traces-old 127.0.0.1:5003 ...   (the earlier trace revision, as spanhub reads it)
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "otlppb/trace_service.pb.h"
#include "v1/metrics.pb.h"
#include "v1/trace.pb.h"

namespace {

std::string MetricsBody(int points) {
  kelotlp::v1::ExportMetricsServiceRequest req;
  auto* rm = req.add_resource_metrics();
  auto* a = rm->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("loadsvc");
  auto* h = rm->mutable_resource()->add_attributes();
  h->set_key("host.name");
  h->mutable_value()->set_string_value("load-host");
  auto* sm = rm->add_scope_metrics();
  sm->mutable_scope()->set_name("loadlib");
  const uint64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  for (int i = 0; i < points; ++i) {
    auto* m = sm->add_metrics();
    m->set_name("load.metric." + std::to_string(i % 50));
    kelotlp::v1::NumberDataPoint* p;
    if (i % 2 == 0) {
      m->mutable_sum()->set_aggregation_temporality(kelotlp::v1::AGGREGATION_TEMPORALITY_DELTA);
      m->mutable_sum()->set_is_monotonic(true);
      p = m->mutable_sum()->add_data_points();
    } else {
      p = m->mutable_gauge()->add_data_points();
    }
    p->set_time_unix_nano(now);
    p->set_as_double(i);
    for (const char* k : {"endpoint", "status", "region"}) {
      auto* t = p->add_attributes();
      t->set_key(k);
      t->mutable_value()->set_string_value(std::string(k) + "-" + std::to_string(i % 7));
    }
  }
  return req.SerializeAsString();
}

template <class Req>
std::string TracesBody(int spans) {
  Req req;
  std::mt19937_64 rng(7);
  auto* rs = req.add_resource_spans();
  auto* a = rs->mutable_resource()->add_attributes();
  a->set_key("service.name");
  a->mutable_value()->set_string_value("checkout");
  auto* group = [&] {
    if constexpr (std::is_same_v<Req, otlppb::ExportTraceServiceRequest>) {
      auto* g = rs->add_instrumentation_library_spans();
      g->mutable_instrumentation_library()->set_name("loadlib");
      return g;
    } else {
      auto* g = rs->add_scope_spans();
      g->mutable_scope()->set_name("loadlib");
      return g;
    }
  }();
  std::string tid(16, '\0');
  for (int i = 0; i < spans; ++i) {
    if (i % 10 == 0) {
      for (auto& c : tid) c = static_cast<char>(rng());
    }
    auto* s = group->add_spans();
    s->set_trace_id(tid);
    std::string sid(8, '\0');
    for (auto& c : sid) c = static_cast<char>(rng());
    s->set_span_id(sid);
    s->set_name(i % 10 == 0 ? "POST /api/cart" : "SELECT items");
    s->set_kind(static_cast<decltype(s->kind())>(i % 10 == 0 ? 2 : 3));
    s->set_start_time_unix_nano(1700000000000000000ULL + i * 1000);
    s->set_end_time_unix_nano(1700000000001500000ULL + i * 1000);
    for (auto [k, v] : {std::pair{"http.method", "POST"}, {"http.route", "/api/cart"}, {"db.system", "postgresql"},
                        {"db.statement", "SELECT * FROM items WHERE cart_id = ?"}, {"peer.hostname", "db-1"}}) {
      auto* t = s->add_attributes();
      t->set_key(k);
      t->mutable_value()->set_string_value(v);
    }
  }
  return req.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s metrics|traces|traces-old <host:port> <seconds> <threads> <items>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string target = argv[2];
  const int seconds = std::stoi(argv[3]);
  const int threads = std::stoi(argv[4]);
  const int items = std::stoi(argv[5]);
  std::string body, method;
  if (mode == "metrics") {
    body = MetricsBody(items);
    method = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
  } else {
    body = mode == "traces" ? TracesBody<kelotlp::v1::ExportTraceServiceRequest>(items)
                            : TracesBody<otlppb::ExportTraceServiceRequest>(items);
    method = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
  }
  grpc::ChannelArguments args;
  args.SetMaxSendMessageSize(-1);
  std::atomic<uint64_t> ok{0}, failed{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      grpc::ChannelArguments own = args;
      own.SetInt("kelvane.load.channel", t);  // one connection per thread
      auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), own);
      grpc::GenericStub stub(ch);
      grpc::CompletionQueue cq;
      grpc::Slice slice(body);
      while (std::chrono::steady_clock::now() < end) {
        grpc::ByteBuffer req(&slice, 1), resp;
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
        auto call = stub.PrepareUnaryCall(&ctx, method, req, &cq);
        call->StartCall();
        grpc::Status st;
        call->Finish(&resp, &st, reinterpret_cast<void*>(1));
        void* tag;
        bool okFlag;
        cq.Next(&tag, &okFlag);
        (st.ok() ? ok : failed).fetch_add(1);
      }
      cq.Shutdown();
      void* tag;
      bool okFlag;
      while (cq.Next(&tag, &okFlag)) {
      }
    });
  }
  for (auto& t : ts) t.join();
  std::printf("requests %llu failed %llu items %llu bytes_per_request %zu\n",
              static_cast<unsigned long long>(ok.load()), static_cast<unsigned long long>(failed.load()),
              static_cast<unsigned long long>(ok.load() * items), body.size());
  return 0;
}
