// What the agent's OTLP pipeline asks of the gRPC module: the OTLP/gRPC
// receiver, the decoding of OTLP/HTTP bodies and the traces exporter to
// spanhub's internal port. Plain types only; the agent side never sees
// grpc++ or libprotobuf.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/otlp/translator/model.h"
#include "pkg/util/error.h"

namespace kelvane::otlp {

// The pipeline's own telemetry, served at ":8888/metrics".
struct Telemetry {
  // What the receiver took and refused over gRPC ...
  std::atomic<uint64_t> acceptedSpans{0};
  std::atomic<uint64_t> refusedSpans{0};
  std::atomic<uint64_t> acceptedMetricPoints{0};
  std::atomic<uint64_t> refusedMetricPoints{0};
  // ... and over HTTP.
  std::atomic<uint64_t> acceptedSpansHTTP{0};
  std::atomic<uint64_t> refusedSpansHTTP{0};
  std::atomic<uint64_t> acceptedMetricPointsHTTP{0};
  std::atomic<uint64_t> refusedMetricPointsHTTP{0};
  std::atomic<uint64_t> sentSpans{0};
  std::atomic<uint64_t> sendFailedSpans{0};
  std::atomic<uint64_t> sentMetricPoints{0};
  std::atomic<uint64_t> sendFailedMetricPoints{0};
  std::atomic<uint64_t> enqueueFailedSpans{0};
  std::atomic<uint64_t> enqueueFailedMetricPoints{0};
  // Requests refused by the receivers, by reason.
  std::atomic<uint64_t> httpUnsupportedMediaType{0};
  std::atomic<uint64_t> httpBadRequest{0};
  std::atomic<uint64_t> httpTooLarge{0};
  std::atomic<uint64_t> grpcRefused{0};
  // New HTTP clients refused at the bound of open connections, and HTTP
  // accepts that failed.
  std::atomic<uint64_t> httpConnectionsRefused{0};
  std::atomic<uint64_t> httpAcceptFailures{0};
  // Starts of a receiver that failed (its port taken, say).
  std::atomic<uint64_t> grpcStartFailed{0};
  std::atomic<uint64_t> httpStartFailed{0};
};

// Where translated metrics batches go (the batch processor).
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;
  // False when the batch was refused (the pipeline is stopping). `points`
  // is batch.Points(), which the caller has counted already.
  virtual bool Consume(Metrics batch, size_t points) = 0;
  bool Consume(Metrics batch) {
    const size_t points = batch.Points();
    return Consume(std::move(batch), points);
  }
};

struct ModuleOptions {
  // "host:port" of the OTLP/gRPC receiver; empty: no gRPC receiver.
  std::string grpcEndpoint;
  bool metrics = false;
  bool traces = false;
  // "localhost:<port>": spanhub's internal OTLP port.
  std::string tracesTarget;
  MetricsSink* sink = nullptr;
  Telemetry* telemetry = nullptr;
};

struct HTTPAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

class Module {
 public:
  virtual ~Module() = default;
  // Starts the traces exporter: HTTP requests may be handled from here on.
  virtual util::Error Start() = 0;
  // Opens the gRPC receiver (when configured), after Start; an error leaves
  // the module serving HTTP requests all the same.
  virtual util::Error StartReceiver() = 0;
  // Stops the receiver first (no request is taken after), then the exporter.
  virtual void StopReceiver() = 0;
  virtual void StopExporter() = 0;
  // The gRPC receiver's port, 0 when none.
  virtual int GRPCPortForTest() const = 0;
  // One OTLP/HTTP request to "/v1/traces" or "/v1/metrics" (body already
  // limited by the HTTP server).
  virtual HTTPAnswer HandleHTTP(std::string_view path, std::string_view contentType, std::string body) = 0;
};

}  // namespace kelvane::otlp
