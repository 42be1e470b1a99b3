/*
 * Builds the OTLP pipeline from its settings, runs it on a thread and takes it down again.
 * BuildAndStart gives a Pipeline its own thread, where Run calls start(), waits for the request
 * Stop leaves and then calls shutdown(). The gRPC module is given the batch processor as its sink,
 * and that feeds the exporter, so start() works from the exporter towards the intakes and
 * shutdown() from the intakes back. The stages count into the shared tel_, which TelemetryText
 * renders as the telemetry page. mu_ and cv_ cover only the run state and the stop request.
 */
#include "pkg/otlp/pipeline.h"

#include "pkg/otlp/http_server.h"
#include "pkg/otlp/serializer_exporter.h"
#include "pkg/otlp/translator/logger.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/grpcmod/grpcmod.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

// A weak declaration links even when nothing defines the symbol, and its address is then null.
// That is why start() goes through grpcmod::Entry and checks for an error instead of calling the
// function directly.
extern "C" [[gnu::weak]] kelvane::otlp::Module* kelvane_grpcmod_otlp_new(const kelvane::otlp::ModuleOptions& opts);

namespace kelvane::otlp {
namespace {

// 20 << 20 is 20,971,520 bytes (20 MiB). The bound is used twice, for the server's request body
// and for the output of Gunzip, so a small compressed body cannot grow past it.
constexpr size_t kMaxHTTPBody = 20 << 20;

// The page's counters in a registry of the page's own, which writes them in
// the text format (each family once, with all its series).
class TelemetryPage {
 public:
  std::shared_ptr<telemetry::Counter> Counter(std::string_view name, std::vector<std::string> labels,
                                              std::string_view help) {
    auto c = registry_.NewCounterWithOpts("otelcol", name, std::move(labels), help, {.NoExtraSeparator = true});
    // A counter that cannot be registered is replaced by a no-op one, so callers may call Add on
    // the result without a check; its family is then missing from the page.
    return c ? *c : telemetry::NoOpCounter();
  }
  // One series per transport, as the receiver's listeners count them.
  void Receiver(std::string_view name, std::string_view help, const std::atomic<uint64_t>& grpc,
                const std::atomic<uint64_t>& http) {
    auto c = Counter(name, {"receiver", "transport"}, help);
    c->Add(static_cast<double>(grpc.load()), {"otlp", "grpc"});
    c->Add(static_cast<double>(http.load()), {"otlp", "http"});
  }
  void Exporter(std::string_view name, std::string_view help, std::string_view exporter, uint64_t v) {
    Counter(name, {"exporter"}, help)->Add(static_cast<double>(v), {exporter});
  }
  std::string Text() const { return registry_.Gather(); }

 private:
  telemetry::Registry registry_;
};

}  // namespace

// The page and its registry are made anew on each call, so adding a running total once yields
// exactly that total; a registry kept between calls would add the totals up. The atomics are
// loaded one after another, so counts that move meanwhile may be a little apart from each other.
std::string TelemetryText(const Telemetry& t, const Translator* tr) {
  TelemetryPage page;
  page.Receiver("receiver_accepted_spans", "Number of spans successfully pushed into the pipeline.", t.acceptedSpans,
                t.acceptedSpansHTTP);
  page.Receiver("receiver_refused_spans", "Number of spans that could not be pushed into the pipeline.", t.refusedSpans,
                t.refusedSpansHTTP);
  page.Receiver("receiver_accepted_metric_points", "Number of metric points successfully pushed into the pipeline.",
                t.acceptedMetricPoints, t.acceptedMetricPointsHTTP);
  page.Receiver("receiver_refused_metric_points", "Number of metric points that could not be pushed into the pipeline.",
                t.refusedMetricPoints, t.refusedMetricPointsHTTP);
  page.Receiver("receiver_start_failures", "Number of times the receiver could not start (its port taken, say).",
                t.grpcStartFailed, t.httpStartFailed);
  page.Exporter("exporter_sent_spans", "Number of spans successfully sent to destination.", "otlp", t.sentSpans.load());
  page.Exporter("exporter_send_failed_spans", "Number of spans in failed attempts to send to destination.", "otlp",
                t.sendFailedSpans.load());
  page.Exporter("exporter_enqueue_failed_spans", "Number of spans failed to be added to the sending queue.", "otlp",
                t.enqueueFailedSpans.load());
  page.Exporter("exporter_sent_metric_points", "Number of metric points successfully sent to destination.",
                "serializer", t.sentMetricPoints.load());
  page.Exporter("exporter_send_failed_metric_points",
                "Number of metric points in failed attempts to send to destination.", "serializer",
                t.sendFailedMetricPoints.load());
  page.Exporter("exporter_enqueue_failed_metric_points",
                "Number of metric points failed to be added to the sending queue.", "serializer",
                t.enqueueFailedMetricPoints.load());
  auto refused = page.Counter("receiver_refused_requests", {"reason"}, "Number of requests the receiver refused.");
  refused->Add(static_cast<double>(t.httpUnsupportedMediaType.load()), {"unsupported_media_type"});
  refused->Add(static_cast<double>(t.httpBadRequest.load()), {"bad_request"});
  refused->Add(static_cast<double>(t.httpTooLarge.load()), {"too_large"});
  refused->Add(static_cast<double>(t.grpcRefused.load()), {"grpc"});
  auto conns = page.Counter("receiver_refused_connections", {"receiver", "transport"},
                            "Number of new connections closed unserved: every connection was being served.");
  conns->Add(static_cast<double>(t.httpConnectionsRefused.load()), {"otlp", "http"});
  auto failures = page.Counter("receiver_accept_failures", {"receiver", "transport"},
                               "Number of connections the receiver could not accept (out of descriptors, say).");
  failures->Add(static_cast<double>(t.httpAcceptFailures.load()), {"otlp", "http"});
  // Without a translator the two truncation families are left out altogether rather than shown as
  // zero.
  if (tr != nullptr) {
    page.Exporter("exporter_truncated_tag_series", "Number of series whose tags were cut to the bound.", "serializer",
                  tr->TruncatedSeries());
    page.Exporter("exporter_truncated_tags", "Number of tags cut from series past the bound.", "serializer",
                  tr->DroppedTags());
  }
  return page.Text();
}

// Only stores its arguments; threads and ports come with Run. `ser` is not owned and has to
// outlive the run, since the exporter's threads send through it.
Pipeline::Pipeline(PipelineSettings s, serializer::MetricSerializer* ser, std::string hostname, PipelineOptions o)
    : s_(std::move(s)), ser_(ser), hostname_(std::move(hostname)), opts_(std::move(o)) {}

// The thread uses this object through a raw pointer, so it has to be joined before the members go.
Pipeline::~Pipeline() { Stop(); }

// Gives 0 when no HTTP intake is serving. http_ is set on the thread in Run, so ask only after
// WaitServing has returned.
int Pipeline::HTTPPort() const { return http_ ? http_->Port() : 0; }

// An error may leave the components half built; Run then calls shutdown(), which copes with
// whichever are there.
util::Error Pipeline::start() {
  auto endpoints = ReceiverEndpoints(s_.ReceiverConfig);
  if (!endpoints) return endpoints.error();
  // With metrics off, exporter_ and batch_ stay null: the module gets a null sink, and the later
  // steps test the pointers.
  if (s_.MetricsEnabled) {
    auto mc = MetricsConfigFrom(s_.MetricsConfig);
    if (!mc) return mc.error();
    auto tr = TranslatorFromConfig(*mc, hostname_);
    if (!tr) return tr.error();
    exporter_ = std::make_unique<SerializerExporter>(std::move(*tr), ser_, mc->ResourceAttributesAsTags, &tel_);
    batch_ = std::make_unique<BatchProcessor>(exporter_.get());
  }
  auto make = grpcmod::Entry("kelvane_grpcmod_otlp_new", &kelvane_grpcmod_otlp_new);
  if (!make) return make.error();
  ModuleOptions mo;
  mo.grpcEndpoint = endpoints->grpc;
  mo.metrics = s_.MetricsEnabled;
  mo.traces = s_.TracesEnabled;
  mo.tracesTarget = util::Sprintf("%s:%d", "localhost", s_.InternalTracesPort);
  mo.sink = batch_.get();
  mo.telemetry = &tel_;
  module_.reset((*make)(mo));
  // Exporters, then processors, then receivers.
  if (exporter_) {
    // The batch processor's timer thread enqueues into the exporter, so the exporter's consumers
    // are started before it.
    if (util::Error err = exporter_->Start()) return err;
    if (util::Error err = batch_->Start()) return err;
  }
  if (util::Error err = module_->Start()) return err;
  if (util::Error err = startReceivers(endpoints->grpc, endpoints->http)) return err;
  // After the intakes: a page configured on an intake's port leaves the
  // intake its port.
  serveTelemetry();
  return {};
}

util::Error Pipeline::startReceivers(const std::string& grpcEndpoint, const std::string& httpEndpoint) {
  // Each intake starts on its own: one that cannot (its port taken) is
  // counted and logged, and the other serves all the same.
  util::Error grpcErr;
  // An empty endpoint means the intake is not configured: it is neither started nor counted as a
  // failure.
  if (!grpcEndpoint.empty()) grpcErr = module_->StartReceiver();
  util::Error httpErr;
  if (!httpEndpoint.empty()) {
    if (auto srv = serveIntakeHTTP(httpEndpoint)) {
      http_ = std::move(*srv);
      Log(structlog::Level::Info, "Starting HTTP server on endpoint " + httpEndpoint,
          {structlog::String("kind", "receiver"), structlog::String("name", "otlp")});
    } else {
      httpErr = srv.error();
    }
  }
  if (grpcErr) tel_.grpcStartFailed.fetch_add(1);
  if (httpErr) tel_.httpStartFailed.fetch_add(1);
  const bool grpcRuns = !grpcEndpoint.empty() && !grpcErr;
  const bool httpRuns = !httpEndpoint.empty() && !httpErr;
  // With gRPC failed and HTTP serving, grpcStartFailed goes up by one, this block is skipped and
  // the result is success. With gRPC failed and HTTP not configured, the gRPC error is returned.
  if (!grpcRuns && !httpRuns) {
    // Nothing serves: the run fails, saying what each intake said.
    if (grpcErr && httpErr) {
      return util::Errorf("cannot start the OTLP gRPC intake on %s: %w; cannot start the OTLP HTTP intake on %s: %w",
                          grpcEndpoint, grpcErr, httpEndpoint, httpErr);
    }
    if (grpcErr) return util::Errorf("cannot start the OTLP gRPC intake on %s: %w", grpcEndpoint, grpcErr);
    if (httpErr) return util::Errorf("cannot start the OTLP HTTP intake on %s: %w", httpEndpoint, httpErr);
    // Neither intake is configured, which is no error: the pipeline runs without one.
    return {};
  }
  // From here at least one intake runs, so at most one of the two errors is set and the intake
  // named as `other` is indeed up.
  auto without = [](const char* intake, const std::string& endpoint, const util::Error& err, const char* other) {
    Log(structlog::Level::Error,
        util::Sprintf("Cannot start the OTLP %s intake on %s: %s; the %s intake runs without it", intake, endpoint,
                      err.message(), other),
        {structlog::String("kind", "receiver"), structlog::String("name", "otlp")});
  };
  if (grpcErr) without("gRPC", grpcEndpoint, grpcErr, "HTTP");
  if (httpErr) without("HTTP", httpEndpoint, httpErr, "gRPC");
  return {};
}

// The handler uses module_ and tel_ through `this`, so module_ must be set before this call and
// the server stopped before the module goes.
std::expected<std::unique_ptr<HTTPServer>, util::Error> Pipeline::serveIntakeHTTP(const std::string& endpoint) {
  return ServeHTTP(endpoint, kMaxHTTPBody, "otlp-http", "OTLP HTTP intake",
                   [this](HTTPRequest& r) -> HTTPAnswer {
                     if (r.method != "POST") return {405, "text/plain", "405 method not allowed, supported: [POST]\n"};
                     // Any other encoding value passes on with the body as it came.
                     if (r.contentEncoding == "gzip") {
                       // A 1 MiB body that inflates beyond 20 MiB is answered with 413, although
                       // it arrived well within the server's own bound.
                       Inflated in = Gunzip(r.body, kMaxHTTPBody);
                       if (in.tooLarge) {
                         tel_.httpTooLarge.fetch_add(1);
                         return {413, "text/plain", "request body too large\n"};
                       }
                       if (!in.error.empty()) {
                         tel_.httpBadRequest.fetch_add(1);
                         return {400, "text/plain", in.error + "\n"};
                       }
                       r.body = std::move(in.body);
                     }
                     return module_->HandleHTTP(r.path, r.mediaType, std::move(r.body));
                   },
                   {.tooLarge = &tel_.httpTooLarge,
                    .refusedConnections = &tel_.httpConnectionsRefused,
                    .acceptFailures = &tel_.httpAcceptFailures});
}

// Port 0 turns the page off. A port that cannot be served is logged and nothing more, so this has
// no error to return.
void Pipeline::serveTelemetry() {
  if (s_.TelemetryPort == 0) return;
  const std::string endpoint = util::Sprintf("%s:%d", opts_.telemetryHost, s_.TelemetryPort);
  // Requests here need no real body, so the bound is just 65,536 bytes. The text is built afresh
  // for each request, and the translator is passed only when metrics are on.
  auto srv =
      ServeHTTP(endpoint, 1 << 16, "otlp-telemetry", "OTLP telemetry server", [this](HTTPRequest& r) -> HTTPAnswer {
        if (r.path != "/metrics") return {404, "text/plain", "404 page not found\n"};
        return {200, "text/plain; version=0.0.4; charset=utf-8",
                TelemetryText(tel_, exporter_ ? &exporter_->translator() : nullptr)};
      });
  // The page only shows the counters: the intakes start without it.
  if (!srv) {
    Log(structlog::Level::Error, "Cannot serve the OTLP pipeline's telemetry; the pipeline runs without it",
        {structlog::String("endpoint", endpoint), structlog::String("error", srv.error().message())});
    return;
  }
  telemetryServer_ = std::move(*srv);
}

// Each pointer is tested because start() can fail before setting it. The telemetry server goes
// last, so the counters can still be read while the queue drains.
void Pipeline::shutdown() {
  // Receivers first, so nothing is handed to a stopped stage.
  if (http_) http_->Stop();
  if (module_) module_->StopReceiver();
  // Stopping the batch processor pushes its pending points into the exporter's queue. In the
  // opposite order Enqueue would find the exporter stopping and drop them.
  if (batch_) batch_->Stop();
  if (exporter_) exporter_->Stop();
  if (module_) module_->StopExporter();
  if (telemetryServer_) telemetryServer_->Stop();
}

// Good for one run per object, since stopRequested_ is never reset.
util::Error Pipeline::Run() {
  util::Error err = start();
  {
    util::MutexLock lock(mu_);
    // Set on failure too, or WaitServing would block for good. It is done before the shutdown()
    // below, so a waiter may learn of a failure while components are still being stopped.
    state_ = err ? 2 : 1;
    cv_.NotifyAll();
  }
  if (err) {
    shutdown();
    return err;
  }
  {
    util::MutexLock lock(mu_);
    // A Stop that came during start() is not lost: the condition is checked before sleeping, so
    // the wait ends at once.
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return stopRequested_; });
  }
  shutdown();
  util::MutexLock lock(mu_);
  state_ = 2;
  cv_.NotifyAll();
  return {};
}

// Returns false after a failed start, and also when the run has already ended by the time the
// caller looks.
bool Pipeline::WaitServing() {
  util::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return state_ != 0; });
  return state_ == 1;
}

void Pipeline::Stop() {
  {
    util::MutexLock lock(mu_);
    stopRequested_ = true;
    cv_.NotifyAll();
  }
  // Joined without holding mu_, which Run needs in order to wake and finish. A second call finds
  // nothing to join, so the destructor may follow an explicit Stop. When Run was called on a
  // caller's own thread, this only signals, and the caller has to wait for Run itself.
  if (runner_.joinable()) runner_.join();
}

// Returns once the thread exists, not once the pipeline serves: bad settings and a thread that
// cannot start come back as errors, while a failure inside Run is only logged.
std::expected<std::unique_ptr<Pipeline>, util::Error> BuildAndStart(const config::Config& cfg,
                                                                   serializer::MetricSerializer* ser,
                                                                   std::string hostname, PipelineOptions opts) {
  auto s = FromExperimentalConfig(cfg);
  if (!s) return std::unexpected(util::Errorf("config error: %w", s.error()));
  auto p = std::make_unique<Pipeline>(std::move(*s), ser, std::move(hostname), std::move(opts));
  // Moving the unique_ptr to the caller leaves the object where it is, so this pointer stays good
  // until the destructor has joined the thread.
  Pipeline* raw = p.get();
  auto t = util::TryStartThread("otlp-pipeline", [raw] {
    if (util::Error err = raw->Run()) log::Errorf("Error running the OTLP pipeline: %s", err);
  });
  if (!t) return std::unexpected(util::Errorf("failed to build pipeline: %w", t.error()));
  p->runner_ = std::move(*t);
  return p;
}

}  // namespace kelvane::otlp
