// The agent's OTLP pipeline: an OTLP receiver (gRPC and HTTP), the metrics
// pipeline (batch processor, serializer exporter) and the traces pipeline
// (passed on to spanhub's internal port), built from `experimental.otlp`.
//
//   if (otlp::IsSetExperimental(cfg)) {
//     auto p = otlp::BuildAndStart(cfg, serializer, hostname);
//     if (!p) log::Errorf("Could not start OTLP: %s", p.error());
//   }
//   ...
//   p->Stop();
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/otlp/config.h"
#include "pkg/otlp/module.h"
#include "pkg/serializer/metric_serializer.h"
#include "pkg/util/mutex.h"

namespace kelvane::otlp {

class HTTPServer;
class Translator;
class SerializerExporter;
class BatchProcessor;

struct PipelineOptions {
  // The host of the pipeline's own telemetry page (its port is the
  // settings' `TelemetryPort`).
  std::string telemetryHost = "127.0.0.1";
};

class Pipeline {
 public:
  Pipeline(PipelineSettings s, serializer::MetricSerializer* ser, std::string hostname, PipelineOptions o);
  ~Pipeline();
  // Brings the components up and runs until Stop; the start's error.
  util::Error Run();
  // Stops receivers, processors, exporters, in that order; Run returns.
  void Stop();
  // Blocks until Run is serving or has failed; for tests.
  bool WaitServing();

  Telemetry& telemetry() { return tel_; }
  int HTTPPort() const;

 private:
  util::Error start();
  // The gRPC and HTTP intakes, each on its own; an error only when no
  // configured intake could start.
  util::Error startReceivers(const std::string& grpcEndpoint, const std::string& httpEndpoint);
  std::expected<std::unique_ptr<HTTPServer>, util::Error> serveIntakeHTTP(const std::string& endpoint);
  void serveTelemetry();
  void shutdown();

  PipelineSettings s_;
  serializer::MetricSerializer* ser_;
  std::string hostname_;
  PipelineOptions opts_;
  Telemetry tel_;
  std::unique_ptr<Module> module_;
  std::unique_ptr<SerializerExporter> exporter_;
  std::unique_ptr<BatchProcessor> batch_;
  std::unique_ptr<HTTPServer> http_;
  std::unique_ptr<HTTPServer> telemetryServer_;
  util::Mutex mu_;
  util::CondVar cv_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  int state_ GUARDED_BY(mu_) = 0;  // 0 starting, 1 serving, 2 done
  std::thread runner_;
  friend std::expected<std::unique_ptr<Pipeline>, util::Error> BuildAndStart(const config::Config&,
                                                                            serializer::MetricSerializer*,
                                                                            std::string, PipelineOptions);
};

// Reads the settings ("config error: %w"), builds the pipeline and runs it
// on its own thread; failures of the run are logged as "Error running the
// OTLP pipeline: %s".
std::expected<std::unique_ptr<Pipeline>, util::Error> BuildAndStart(const config::Config& cfg,
                                                                   serializer::MetricSerializer* ser,
                                                                   std::string hostname,
                                                                   PipelineOptions opts = {});

// The telemetry page served at "/metrics", in the Prometheus text format:
// the receiver's and exporters' counts and, with a translator, the series
// whose tags it cut.
std::string TelemetryText(const Telemetry& t, const Translator* tr = nullptr);

}  // namespace kelvane::otlp
