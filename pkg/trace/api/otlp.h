// The OTLP trace receiver of spanhub: OTLP trace exports over gRPC (the
// internal port the agent's OTLP pipeline passes traces to) become one
// Payload per resource on the pipeline's input queue, one chunk per trace.
// Its server and conversion (pkg/trace/api/otlp) are in spanhub's gRPC
// module, loaded when the receiver first serves: a spanhub without OTLP maps
// none of grpc++, libprotobuf or abseil.
//
//   api::OTLPReceiver r(&in, &cfg.OTLPReceiver);
//   r.Start();        // opens the gRPC server when GRPCPort is set
//   ...
//   r.Stop();         // before `in` is closed
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/trace/api/api.h"
#include "pkg/trace/config/config.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::trace::api {

// Header lookups: exact keys, first value.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct OTLPHTTPAnswer {
  int status = 200;
  std::string body;
};

class OTLPReceiver {
 public:
  OTLPReceiver(util::Chan<std::unique_ptr<Payload>>* out, const config::OTLP* cfg);
  ~OTLPReceiver();
  // Opens the gRPC server when GRPCPort is set (loading the module).
  void Start();
  // Stops the gRPC server (running calls cancelled) and waits for it.
  void Stop();
  // The gRPC port listened on, 0 when none.
  int GRPCPort() const;
  // One OTLP/HTTP request, decoded by its content type and encoding.
  OTLPHTTPAnswer ServeHTTP(const HeaderMap& headers, std::string body);

  // The container tags of a container ID ("k:v,k:v"; empty for none); none
  // until set (spanhub sets the tagger's high-cardinality tags). Set before
  // the receiver first serves.
  using ContainerTagsFunc = std::function<std::string(const std::string& containerID)>;
  void SetContainerTags(ContainerTagsFunc f);

  // Decodes and converts `wire` (an encoded otlppb.ExportTraceServiceRequest)
  // as a gRPC call would, with `budget` to get its payloads onto the queue:
  // all of them or none (false). For tests and benchmarks.
  bool ExportForTest(const std::string& wire, std::chrono::milliseconds budget);

  // What the module makes: the server and the conversion.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual int GRPCPort() const = 0;
    virtual OTLPHTTPAnswer ServeHTTP(const HeaderMap& headers, std::string body) = 0;
    virtual bool ExportForTest(const std::string& wire, std::chrono::milliseconds budget) = 0;
  };

 private:
  // The backend, made (the module loaded) at the first call.
  std::expected<Backend*, util::Error> Get();

  util::Chan<std::unique_ptr<Payload>>* out_;
  config::OTLP cfg_;
  ContainerTagsFunc containerTags_;
  mutable util::Mutex mu_;
  std::unique_ptr<Backend> backend_ GUARDED_BY(mu_);
  std::optional<util::Error> failed_ GUARDED_BY(mu_);
};

}  // namespace kelvane::trace::api
