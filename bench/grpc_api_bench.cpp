// The local API's gRPC half: one set of services reached through our TLS
// port ("front": h2 on the Beast front end, relayed to the in-process
// grpc++ server) and through grpc++'s own TLS port ("direct").
//
//   BM_LocalAPI_Unary/front|direct        token-checked TaggerFetchEntity, p50 in µs
//   BM_LocalAPI_TaggerStream/front|direct batches of 50 events into spanhub's remote tagger, events/s
//   BM_LocalAPI_RestFetch                 POST /v1/grpc/tagger/fetch_entity (HTTP/1.1 keep-alive), p50 in µs
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/api/router.h"
#include "cmd/agent/api/server.h"
#include "pkg/api/apiutil/apiutil_impl.h"
#include "pkg/api/security/security.h"
#include "pkg/tagger/remote/tagger.h"
#include "pkg/tagger/subscriber/subscriber.h"
#include "pkg/tagger/tagger.h"
#include "bench/bench_util.h"
#include "zephrel/api/v1/api.grpc.pb.h"

namespace kelvane {
namespace {

namespace pb = ::zephrel::model::v1;
namespace pbapi = ::zephrel::api::v1;
using namespace std::chrono_literals;

// Compares two TLS routes to the same gRPC services, and a REST call on the front port, inside one
// process. E() builds a shared Env on first use: token, certificate, default tagger, gRPC backend
// and front server. The unary and REST benchmarks time single tag lookups and report a median
// through ReportP50. The stream benchmark pushes batches into the FeedTagger and counts the events
// that reach a remote tagger's queue. Clients and server agree on this token and on the
// certificate held by Env.
const std::string kToken(64, 'a');

// The agent's tagger for the stream: batches pushed by the benchmark.
class FeedTagger final : public tagger::Tagger {
 public:
  // Public, so that the stream benchmark can push batches and see when a subscriber has arrived.
  tagger::subscriber::Subscriber subs;
  util::Error AccumulateTagsFor(std::string_view, tagger::collectors::TagCardinality,
                                tagset::TagAccumulator&) override {
    return {};
  }
  std::expected<tagger::types::Entity, util::Error> GetEntity(std::string_view) override {
    return std::unexpected(util::Error("none"));
  }
  util::Error Init() override { return {}; }
  tagger::TaggerListResponse List(tagger::collectors::TagCardinality) override { return {}; }
  std::expected<std::vector<std::string>, util::Error> Standard(std::string_view) override {
    return std::vector<std::string>{};
  }
  util::Error Stop() override { return {}; }
  tagger::subscriber::Queue Subscribe(tagger::collectors::TagCardinality c) override {
    return subs.Subscribe(c, {});
  }
  std::expected<std::vector<std::string>, util::Error> Tag(std::string_view e,
                                                           tagger::collectors::TagCardinality) override {
    // BM_LocalAPI_Unary asks for this entity and fails unless it gets two tags, so both places
    // must change together.
    if (e == "container_id://abc") return std::vector<std::string>{"image_name:redis", "container_name:web"};
    return std::vector<std::string>{};
  }
  void Unsubscribe(const tagger::subscriber::Queue& q) override { subs.Unsubscribe(q); }
};

// The order of the constructor is its contract: the token, the certificate and the default tagger
// are in place before either port opens, and the backend exists before the front server that
// receives it. The feed member is initialised before the constructor body, so it can be registered
// there.
struct Env {
  std::string cert, key;
  std::shared_ptr<agent::api::GrpcBackend> backend;
  std::unique_ptr<agent::api::Server> server;
  std::shared_ptr<FeedTagger> feed = std::make_shared<FeedTagger>();

  Env() {
    bench::QuietLogger();
    api::apiutil::SetAuthTokenForTest(kToken);
    auto c = api::security::GenerateRootCert({"127.0.0.1", "localhost"}, 2048);
    cert = c->certPEM;
    key = c->keyPEM;
    tagger::SetDefaultTagger(feed);
    agent::api::GrpcBackendOptions g;
    g.hostname = [] { return std::expected<std::string, util::Error>("benchhost"); };
    // Port 0 lets the system choose, here and for the front server; Port() returns the number
    // actually bound.
    g.directAddress = "127.0.0.1:0";
    g.directCertPEM = cert;
    g.directKeyPEM = key;
    backend = *agent::api::NewGrpcBackend(std::move(g));
    agent::api::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.certPEM = cert;
    o.keyPEM = key;
    o.grpc = backend;
    server = std::move(*agent::api::Listen(o, std::make_shared<agent::api::Router>()));
  }
  int Port(bool front) const { return front ? server->Port() : backend->DirectPort(); }
};

Env& E() {
  // Allocated once and never deleted, so no server is torn down during static destruction at exit.
  // The first caller pays for the setup.
  static Env* e = new Env;
  return *e;
}

std::shared_ptr<::grpc::Channel> Channel(bool front) {
  ::grpc::SslCredentialsOptions so;
  so.pem_root_certs = E().cert;
  // The name must be one the certificate was generated for, which is why the target is "localhost"
  // and the certificate itself serves as the trusted root.
  return ::grpc::CreateChannel("localhost:" + std::to_string(E().Port(front)), ::grpc::SslCredentials(so));
}

void ReportP50(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  // Only the middle element is put in place, which is cheaper than a full sort but reorders the
  // caller's samples. Five samples give the third smallest; four give the upper of the two middle
  // ones, also the third.
  std::nth_element(us.begin(), us.begin() + static_cast<long>(us.size() / 2), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
}

void BM_LocalAPI_Unary(benchmark::State& state, bool front) {
  auto stub = pbapi::AgentSecure::NewStub(Channel(front));
  pb::FetchEntityRequest req;
  req.mutable_id()->set_prefix("container_id");
  req.mutable_id()->set_uid("abc");
  req.set_cardinality(pb::HIGH);
  std::vector<double> us;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    // The metadata goes on a new context in each iteration, because a gRPC ClientContext can't be
    // used for a second call.
    ctx.AddMetadata("authorization", "Bearer " + kToken);
    pb::FetchEntityResponse resp;
    const auto t0 = std::chrono::steady_clock::now();
    ::grpc::Status st = stub->TaggerFetchEntity(&ctx, req, &resp);
    // The sample is taken before the checks, so they add nothing to it.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!st.ok() || resp.tags_size() != 2) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
  ReportP50(state, us);
}
BENCHMARK_CAPTURE(BM_LocalAPI_Unary, front, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_LocalAPI_Unary, direct, false)->UseRealTime();

void BM_LocalAPI_TaggerStream(benchmark::State& state, bool front) {
  tagger::remote::Options o;
  o.target = "localhost:" + std::to_string(E().Port(front));
  o.token = [] { return std::expected<std::string, util::Error>(kToken); };
  o.caCert = [] { return std::expected<std::string, util::Error>(E().cert); };
  auto remote = tagger::remote::NewTagger(o);
  if (remote->Init()) {
    state.SkipWithError("remote tagger did not start");
    return;
  }
  auto q = remote->Subscribe(tagger::collectors::HighCardinality);
  // Until the agent side has subscribed.
  while (E().feed->subs.CountForTest() == 0) std::this_thread::sleep_for(1ms);
  constexpr size_t kBatch = 50;
  tagger::types::EntityEventBatch batch;
  for (size_t i = 0; i < kBatch; i++) {
    batch.push_back({tagger::types::EventTypeModified,
                     {.ID = "container_id://c" + std::to_string(i),
                      .HighCardinalityTags = {"container_id:c" + std::to_string(i)},
                      .LowCardinalityTags = {"image_name:redis", "container_name:web" + std::to_string(i)}}});
  }
  int64_t events = 0;
  // Counts batches sent but not yet received, taking one queue item for each batch. The first 20
  // iterations only send; the 21st first waits for one batch, going down to 19, and then sends,
  // back to 20.
  size_t inFlight = 0;
  bool cancelled = false;
  for (auto _ : state) {
    // At most 20 batches on their way, so neither queue of 100 fills.
    while (inFlight >= 20) {
      // An empty result ends the run, so a stalled stream costs at most 5 seconds instead of
      // hanging.
      auto got = q->RecvFor(5s);
      if (!got) {
        cancelled = true;
        break;
      }
      inFlight--;
      // Adds what really arrived, not an assumed 50.
      events += static_cast<int64_t>(got->size());
    }
    // The break above leaves only the inner loop; this one leaves the benchmark loop.
    if (cancelled) break;
    E().feed->subs.Notify(batch);
    inFlight++;
  }
  // Collects the batches still on their way, at most 20 or 1000 events, before unsubscribing, so
  // that they are counted too.
  while (inFlight > 0 && !cancelled) {
    auto got = q->RecvFor(5s);
    if (!got) {
      cancelled = true;
      break;
    }
    inFlight--;
    events += static_cast<int64_t>(got->size());
  }
  remote->Unsubscribe(q);
  (void)remote->Stop();
  if (cancelled) state.SkipWithError("a subscription was cancelled or the stream stalled");
  state.SetItemsProcessed(events);
}
BENCHMARK_CAPTURE(BM_LocalAPI_TaggerStream, front, true)->UseRealTime()->MinTime(1.0);
BENCHMARK_CAPTURE(BM_LocalAPI_TaggerStream, direct, false)->UseRealTime()->MinTime(1.0);

size_t Discard(char*, size_t size, size_t n, void* out) {
  // Keeps only the length of the body. The return value must equal the bytes offered, or libcurl
  // aborts the transfer with a write error.
  static_cast<std::string*>(out)->append(size * n, 'x');
  return size * n;
}

void BM_LocalAPI_RestFetch(benchmark::State& state) {
  (void)E();
  // One handle serves all iterations, which lets libcurl keep the connection open between
  // requests.
  CURL* h = curl_easy_init();
  const std::string url = "https://localhost:" + std::to_string(E().Port(true)) + "/v1/grpc/tagger/fetch_entity";
  const std::string body = R"({"id":{"prefix":"container_id","uid":"abc"},"cardinality":"HIGH"})";
  // With the copy flag libcurl takes its own copy of the certificate; the cast only satisfies the
  // non-const pointer in curl_blob.
  curl_blob ca{const_cast<char*>(E().cert.data()), E().cert.size(), CURL_BLOB_COPY};
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + kToken).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string sink;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the data, so body must live until the last request.
  // The header list follows the same rule and is freed only after the loop.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Turns off proxies for all hosts, including those set in the environment, so the request stays
  // on loopback.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  std::vector<double> us;
  for (auto _ : state) {
    // Emptied each time, or the string would grow with every answer.
    sink.clear();
    const auto t0 = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(h);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    // Both checks are needed: without CURLOPT_FAILONERROR, libcurl returns CURLE_OK for an HTTP
    // error status as well.
    if (rc != CURLE_OK || code != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
  }
  // The first call pays the TLS handshake: left out of the median anyway.
  ReportP50(state, us);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_LocalAPI_RestFetch)->UseRealTime();

}  // namespace
}  // namespace kelvane
