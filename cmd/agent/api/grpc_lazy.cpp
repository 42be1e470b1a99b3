// The gRPC backend made on first use: grpc++ starts its threads (its event
// engine's pool, timers, executors) and fills its tables when its first
// server is built, so an agent that no client asks over gRPC or the REST
// gateway keeps none of them.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "cmd/agent/api/grpc_backend.h"
#include "pkg/util/ascii.h"
#include "pkg/util/grpcmod/grpcmod.h"

// The gRPC module's constructor of the real backend (grpc/server.cpp);
// null unless this program links it.
extern "C" [[gnu::weak]] std::expected<std::shared_ptr<kelvane::agent::api::GrpcBackend>, kelvane::util::Error>
kelvane_grpcmod_new_backend(kelvane::agent::api::GrpcBackendOptions opts);

namespace kelvane::agent::api {
namespace {

constexpr int kUnavailable = 14;

class LazyBackend final : public GrpcBackend {
 public:
  explicit LazyBackend(GrpcBackendOptions opts) : opts_(std::move(opts)) {}
  ~LazyBackend() override { Shutdown(); }

  std::shared_ptr<GrpcCall> Start(GrpcCallOptions opts, std::shared_ptr<GrpcCallSink> sink) override {
    auto b = Get();
    if (!b) {
      sink->OnFinish(kUnavailable, b.error().message(), {});
      return std::make_shared<EndedCall>();
    }
    return (*b)->Start(std::move(opts), std::move(sink));
  }

  Response Gateway(const Request& req) override {
    // The gateway's routes are all under "/v1/grpc/": another path gets its
    // answer without building anything.
    if (!req.path.starts_with("/v1/grpc/") && !Built()) return ErrorReply(404, "Not Found");
    auto b = Get();
    if (!b) return ErrorReply(503, b.error().message());
    return (*b)->Gateway(req);
  }

  bool Built() const {
    std::lock_guard lock(mu_);
    return backend_ != nullptr;
  }

  int DirectPort() const override {
    std::lock_guard lock(mu_);
    return backend_ ? backend_->DirectPort() : 0;
  }

  void Shutdown() override {
    std::shared_ptr<GrpcBackend> b;
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
      b = backend_;
    }
    if (b) b->Shutdown();
  }

 private:
  // A call refused before it started: nothing more happens to it.
  struct EndedCall final : GrpcCall {
    void Write(std::string) override {}
    void WritesDone() override {}
    void ReadNext() override {}
    void Cancel() override {}
  };

  std::expected<std::shared_ptr<GrpcBackend>, util::Error> Get() {
    std::lock_guard lock(mu_);
    if (shutdown_) return std::unexpected(util::Error("the local API is stopping"));
    if (backend_) return backend_;
    if (failed_) return std::unexpected(*failed_);
    auto b = NewGrpcBackend(opts_);
    if (!b) {
      failed_ = b.error();
      return std::unexpected(b.error());
    }
    backend_ = *b;
    return backend_;
  }

  const GrpcBackendOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<GrpcBackend> backend_;
  std::optional<util::Error> failed_;
  bool shutdown_ = false;
};

}  // namespace

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view t) {
  if (t.size() < 2 || t.size() > 9) return std::nullopt;
  int64_t n = 0;
  for (char c : t.substr(0, t.size() - 1)) {
    if (!util::IsDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  switch (t.back()) {
    case 'H':
      return std::chrono::hours(n);
    case 'M':
      return std::chrono::minutes(n);
    case 'S':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::milliseconds(n);
    case 'u':
      return std::chrono::microseconds(n);
    case 'n':
      return std::chrono::nanoseconds(n);
    default:
      return std::nullopt;
  }
}

std::expected<std::shared_ptr<GrpcBackend>, util::Error> NewGrpcBackend(GrpcBackendOptions opts) {
  auto make = grpcmod::Entry("kelvane_grpcmod_new_backend", &kelvane_grpcmod_new_backend);
  if (!make) return std::unexpected(make.error());
  return (*make)(std::move(opts));
}

std::shared_ptr<GrpcBackend> NewLazyGrpcBackend(GrpcBackendOptions opts) {
  return std::make_shared<LazyBackend>(std::move(opts));
}

}  // namespace kelvane::agent::api
