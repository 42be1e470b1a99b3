#include "pkg/logs/client/http/destination.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "pkg/logs/metrics/metrics.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/backoff/backoff.h"
#include "pkg/util/chan.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/version/version.h"

namespace kelvane::logs::client::http {

namespace net = ::kelvane::http;

namespace {

constexpr size_t kPayloadChanSize = 100;

// A gzip compressor kept between payloads: setting up a deflate stream
// allocates and clears a quarter of a megabyte, which would cost more than
// compressing a batch. Reset keeps the memory and clears only the state.
class GzipStream {
 public:
  explicit GzipStream(int level) : level_(level) {}
  ~GzipStream() {
    if (ready_) deflateEnd(&zs_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The gzip stream of `in`: its deflate data, a sync flush (an empty
  // stored block) and the end of the stream.
  std::expected<std::string, util::Error> Compress(std::string_view in) {
    if (!ready_) {
      if (deflateInit2(&zs_, level_, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(util::Error("gzip: unable to initialise the compressor"));
      }
      ready_ = true;
    } else if (deflateReset(&zs_) != Z_OK) {
      return std::unexpected(util::Error("gzip: unable to reset the compressor"));
    }
    // deflateBound covers the stream's end; the sync flush adds 5 bytes.
    const size_t bound = static_cast<size_t>(deflateBound(&zs_, static_cast<uLong>(in.size()))) + 16;
    std::string out;
    int rc = Z_OK;
    out.resize_and_overwrite(bound, [&](char* buf, size_t n) {
      zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      zs_.avail_in = static_cast<uInt>(in.size());
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = static_cast<uInt>(n);
      rc = deflate(&zs_, Z_SYNC_FLUSH);
      if (rc == Z_OK) rc = deflate(&zs_, Z_FINISH);
      return n - zs_.avail_out;
    });
    if (rc != Z_STREAM_END) return std::unexpected(util::Errorf("gzip: compression failed (%d)", rc));
    return out;
  }

 private:
  const int level_;
  bool ready_ = false;
  z_stream zs_{};
};

// The compressors of one destination: each send takes one (or makes one
// when all are in use) and gives it back, so concurrent sends never share
// a stream and a busy destination keeps as many as it sends at once.
class GzipPool {
 public:
  explicit GzipPool(int level) : level_(level) {}

  std::expected<std::string, util::Error> Compress(std::string_view in) {
    std::unique_ptr<GzipStream> z;
    {
      util::MutexLock l(mu_);
      if (!free_.empty()) {
        z = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!z) z = std::make_unique<GzipStream>(level_);
    auto out = z->Compress(in);
    util::MutexLock l(mu_);
    free_.push_back(std::move(z));
    return out;
  }

 private:
  const int level_;
  util::Mutex mu_;
  std::vector<std::unique_ptr<GzipStream>> free_ GUARDED_BY(mu_);
};

std::shared_ptr<telemetry::Counter> SendCounter() {
  static auto c = [] {
    auto r = telemetry::NewCounter("logs_client_http_destination", "send", {"endpoint_host", "error"}, "Payloads sent");
    return r ? *r : telemetry::NoOpCounter();
  }();
  return c;
}

std::string_view ErrorToTag(const util::Error& err) {
  if (!err) return "none";
  return IsRetryable(err) ? "retryable" : "non-retryable";
}

}  // namespace

std::string BuildURL(const config::Endpoint& e) {
  std::string url = e.UseSSL ? "https://" : "http://";
  url += e.Host;
  if (e.Port != 0) url += ":" + std::to_string(e.Port);
  if (e.Version == 2 && !e.TrackType.empty()) {
    url += "/api/v2/" + e.TrackType;
  } else {
    url += "/v1/input";
  }
  return url;
}

class DestinationImpl {
 public:
  DestinationImpl(const config::Endpoint& e, std::string contentType, std::shared_ptr<DestinationsContext> dc,
                  int64_t maxConcurrent, util::Duration timeout)
      : url_(BuildURL(e)),
        apiKey_(e.APIKey),
        contentType_(std::move(contentType)),
        host_(e.Host),
        gzipLevel_(e.UseCompression ? std::clamp(e.CompressionLevel, 0, 9) : -1),
        gzip_(std::max(gzipLevel_, 0)),
        destinationsCtx_(std::move(dc)),
        climit_(static_cast<int>(std::max<int64_t>(maxConcurrent, 0))),
        backoff_(backoff::NewPolicy(e.BackoffFactor, e.BackoffBase, e.BackoffMax, static_cast<int>(e.RecoveryInterval),
                                    e.RecoveryReset)),
        protocol_(e.Protocol),
        origin_(e.Origin) {
    client_ = net::NewResetClient(e.ConnectionResetInterval, [timeout] {
      return std::make_shared<net::Client>(net::CreateHTTPTransport(), timeout);
    });
  }

  ~DestinationImpl() {
    // Background posts in flight end with the destination.
    if (cancelWorkers_) cancelWorkers_();
    payloadChan_.Close();
    util::MutexLock l(workersMu_);
    for (auto& t : workers_) t.join();
  }

  util::Error unconditionalSend(std::string_view payload) { return unconditionalSend(payload, CurrentContext()); }

  util::Error unconditionalSend(std::string_view payload, const util::Context& ctx) {
    const auto& m = metrics::Get();
    std::string body;
    if (gzipLevel_ >= 0) {
      auto z = gzip_.Compress(payload);
      if (!z) return z.error();
      body = std::move(*z);
    } else {
      body = std::string(payload);
    }
    m.BytesSent->Add(static_cast<int64_t>(payload.size()));
    m.EncodedBytesSent->Add(static_cast<int64_t>(body.size()));

    net::Request req;
    req.method = "POST";
    req.url = url_;
    req.ctx = ctx;
    req.body = std::move(body);
    req.headers = {{"Zr-Api-Key", apiKey_},
                   {"Content-Type", contentType_},
                   {"Content-Encoding", gzipLevel_ >= 0 ? "gzip" : "identity"}};
    if (!protocol_.empty()) req.headers.emplace_back("Zr-Protocol", protocol_);
    if (!origin_.empty()) {
      req.headers.emplace_back("Zr-Evp-Origin", origin_);
      req.headers.emplace_back("Zr-Evp-Origin-Version", version::BuildVersion);
    }
    const auto start = std::chrono::steady_clock::now();
    auto resp = client_->Do(req);
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    m.TlmSenderLatency->Observe(static_cast<double>(ms));
    m.SenderLatency->Set(ms);

    util::Error result = Classify(ctx, resp);
    SendCounter()->Inc({host_, std::string(ErrorToTag(result))});
    return result;
  }

  util::Error Send(std::string_view payload) {
    util::Time until;
    {
      util::MutexLock l(mu_);
      until = blockedUntil_;
    }
    if (until > util::Now()) {
      log::Debugf("%s: sleeping until %v before retrying", url_, util::FormatRFC3339Nano(until));
      util::Context ctx = CurrentContext();
      const auto wait = until - util::Now();
      util::Select()
          .Recv(ctx.Done(), [] {})
          .Timeout(std::chrono::duration_cast<std::chrono::nanoseconds>(wait), [] {})
          .Wait();
    }
    util::Error err = unconditionalSend(payload);
    util::MutexLock l(mu_);
    nbErrors_ = IsRetryable(err) ? backoff_.IncError(nbErrors_) : backoff_.DecError(nbErrors_);
    blockedUntil_ = util::Now() + backoff_.GetBackoffDuration(nbErrors_);
    return err;
  }

  void SendAsync(std::string payload) {
    std::call_once(once_, [this] { StartWorkers(); });
    if (payloadChan_.TrySend(std::move(payload))) return;
    // The queue is full: this endpoint is not keeping up, and waiting here
    // would hold the main pipeline back.
    const auto& m = metrics::Get();
    auto counter = std::dynamic_pointer_cast<expvar::Int>(m.DestinationLogsDropped->Get(host_));
    if (!counter || counter->Value() % 1000 == 0) {
      log::Warnf("Some logs sent to additional destination %v were dropped", host_);
    }
    m.DestinationLogsDropped->Add(host_, 1);
    m.TlmLogsDropped->Inc({host_});
  }

  const std::string& URL() const { return url_; }

 private:
  util::Context CurrentContext() const {
    auto c = destinationsCtx_ ? destinationsCtx_->Context() : std::nullopt;
    return c ? *c : util::Background();
  }

  util::Error Classify(const util::Context& ctx, const std::expected<net::Response, util::Error>& resp) {
    if (!resp) {
      if (util::Is(ctx.Err(), util::ErrCanceled())) return util::ErrCanceled();
      return NewRetryableError(resp.error());
    }
    if (resp->status >= 400) {
      log::Warnf("failed to post http payload. code=%d host=%s response=%s", resp->status, host_, resp->body);
    }
    if (resp->status == 429 || resp->status >= 500) return NewRetryableError(util::Error("server error"));
    if (resp->status >= 400) return util::Error("client error");
    return {};
  }

  // The background posts: one worker, or as many as concurrent sends are
  // allowed; they end with the destinations context or the destination.
  void StartWorkers() {
    const auto& m = metrics::Get();
    if (m.DestinationLogsDropped->Get(host_) == nullptr)
      m.DestinationLogsDropped->Set(host_, std::make_shared<expvar::Int>(0));
    auto cancellable = util::WithCancel(CurrentContext());
    const util::Context ctx = cancellable.first;
    cancelWorkers_ = std::move(cancellable.second);
    const int n = std::max(climit_, 1);
    util::MutexLock l(workersMu_);
    for (int i = 0; i < n; i++) {
      workers_.push_back(util::StartThread("logs-http-async", [this, ctx] {
        for (bool stop = false; !stop;) {
          util::Select()
              .Recv(ctx.Done(), [&] { stop = true; })
              .Recv(payloadChan_,
                    [&](std::optional<std::string> p) {
                      if (!p) {
                        stop = true;
                        return;
                      }
                      (void)unconditionalSend(*p, ctx);
                    })
              .Wait();
        }
      }));
    }
  }

  const std::string url_;
  const std::string apiKey_;
  const std::string contentType_;
  const std::string host_;
  const int gzipLevel_;  // -1: identity
  GzipPool gzip_;
  std::shared_ptr<DestinationsContext> destinationsCtx_;
  const int climit_;
  const backoff::Policy backoff_;
  const std::string protocol_;
  const std::string origin_;
  std::unique_ptr<net::ResetClient> client_;
  std::once_flag once_;
  util::CancelFunc cancelWorkers_;  // set once, by the first SendAsync
  util::Chan<std::string> payloadChan_{kPayloadChanSize};
  util::Mutex workersMu_;
  std::vector<std::thread> workers_ GUARDED_BY(workersMu_);
  util::Mutex mu_;
  int nbErrors_ GUARDED_BY(mu_) = 0;
  util::Time blockedUntil_ GUARDED_BY(mu_){};
};

Destination::Destination(const config::Endpoint& endpoint, std::string contentType,
                         std::shared_ptr<DestinationsContext> destinationsCtx, int64_t maxConcurrentBackgroundSends,
                         util::Duration timeout)
    : impl_(std::make_unique<DestinationImpl>(endpoint, std::move(contentType), std::move(destinationsCtx),
                                              maxConcurrentBackgroundSends, timeout)) {}

Destination::~Destination() = default;

util::Error Destination::Send(std::string_view payload) { return impl_->Send(payload); }
void Destination::SendAsync(std::string payload) { impl_->SendAsync(std::move(payload)); }
const std::string& Destination::URL() const { return impl_->URL(); }

bool CheckConnectivity(const config::Endpoint& endpoint) {
  log::Info("Checking HTTP connectivity...");
  auto ctx = std::make_shared<DestinationsContext>();
  ctx->Start();
  DestinationImpl probe(endpoint, "application/json", ctx, 0, std::chrono::seconds(5));
  log::Infof("Sending HTTP connectivity request to %s...", probe.URL());
  util::Error err = probe.unconditionalSend("");
  if (err) {
    log::Warnf("HTTP connectivity failure: %v", err);
  } else {
    log::Info("HTTP connectivity successful");
  }
  ctx->Stop();
  return !err;
}

}  // namespace kelvane::logs::client::http
