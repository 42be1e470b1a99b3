// Payload senders: each writer owns one sender per configured endpoint. A
// sender queues payloads (dropping the oldest when full), posts them with a
// bounded number of requests in flight on a few threads of its own,
// retries transport errors, 408 and 5xx after a randomised exponential
// back-off, and reports every outcome to its writer as an event.
//
//   auto senders = writer::newSenders(cfg, &recorder, "/api/v0.2/traces", 200, 163);
//   auto p = writer::newPayload({{"Content-Type", "application/x-protobuf"}});
//   p->body = gzipped;
//   writer::sendPayloads(*senders, std::move(p), /*wait=*/false);
//   writer::stopSenders(*senders);
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/trace/config/config.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::http {
class ResetClient;
}

namespace kelvane::trace::writer {

struct payload {
  std::string body;
  std::map<std::string, std::string> headers;
  std::atomic<int32_t> retries{0};
};

std::unique_ptr<payload> newPayload(std::map<std::string, std::string> headers);

enum class eventType { eventTypeRetry = 0, eventTypeSent = 1, eventTypeRejected = 2, eventTypeDropped = 3 };
const char* String(eventType t);

struct eventData {
  std::string host;
  int64_t bytes = 0;
  int64_t count = 0;
  std::chrono::nanoseconds duration{0};
  util::Error err;
  double connectionFill = 0;
  double queueFill = 0;
};

class eventRecorder {
 public:
  virtual ~eventRecorder() = default;
  // Called from the senders' threads concurrently.
  virtual void recordEvent(eventType t, const eventData& data) = 0;
};

// What a post does: the exchange (status code or a transport error) and
// the time it took. Replaceable for tests.
struct PostResult {
  int status = 0;
  std::string statusText;
  util::Error transportErr;
};
using PostFunc = std::function<PostResult(const std::string& url, const payload& p, const std::string& apiKey)>;

struct senderConfig {
  std::shared_ptr<http::ResetClient> client;
  std::string url;
  std::string host;  // without port, for events
  std::string apiKey;
  std::string threadName = "sender";  // of its post threads
  int maxConns = 1;
  int maxQueued = 1;
  eventRecorder* recorder = nullptr;
  PostFunc post;  // empty: post through `client`
};

class sender {
 public:
  explicit sender(senderConfig cfg);
  ~sender();
  sender(const sender&) = delete;
  sender& operator=(const sender&) = delete;

  // Queues a payload; never blocks. A full queue sheds its oldest payload.
  void Push(std::unique_ptr<payload> p);
  // Returns once nothing of this sender is in flight, or after `limit`.
  void WaitForInflight(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Waits for what is in flight (5 s at most), closes the queue, posts what
  // is left in it and joins the threads.
  // Waits for the payloads in flight up to 5 seconds, or until `deadline`
  // when it comes first (the stop of the whole program has a bound).
  void Stop(std::optional<std::chrono::steady_clock::time_point> deadline = {});

  int32_t inflight() const { return inflight_.load(); }
  int32_t attempt() const { return attempt_.load(); }

 private:
  void loop();
  void sendPayload(std::unique_ptr<payload> p);
  void release(std::unique_ptr<payload> p, eventType t, eventData data);
  void record(eventType t, eventData data);
  PostResult post(const payload& p);

  senderConfig cfg_;
  // Owning raw pointers: a failed TrySend leaves the payload with the caller.
  util::Chan<payload*> queue_;
  util::Chan<util::Signal> stopBackoff_;
  // The posts' context: cancelled by a Stop whose wait for the payloads in
  // flight ran out, so that a peer that never answers cannot hold the stop.
  std::pair<util::Context, util::CancelFunc> posts_ = util::WithCancel(util::Background());
  std::atomic<int32_t> inflight_{0};
  std::atomic<int32_t> attempt_{0};
  std::atomic<int32_t> posting_{0};
  util::SharedMutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
  std::once_flag stopOnce_;
};

// The wait before the next post at back-off level `attempt`: 0 at level 0,
// else uniform in [0, 100ms * min(2^attempt, 100)). Replaceable (tests).
extern std::function<std::chrono::nanoseconds(int32_t attempt)> backoffDelay;

// One sender per endpoint. The connection limit is shared among them (at
// least one each).
[[nodiscard]] std::expected<std::vector<std::unique_ptr<sender>>, util::Error> newSenders(
    const config::AgentConfig& cfg, eventRecorder* recorder, const std::string& path, int64_t climit, int64_t qsize,
    PostFunc post = {});

void sendPayloads(std::vector<std::unique_ptr<sender>>& senders, std::unique_ptr<payload> p, bool wait);
void waitForSenders(std::vector<std::unique_ptr<sender>>& senders);
void stopSenders(std::vector<std::unique_ptr<sender>>& senders,
                 std::optional<std::chrono::steady_clock::time_point> deadline = {});

// The User-Agent of every post: "Kelvane Spanhub-<version>-<revision>".
std::string UserAgent();

// Buffers a thread that compresses body after body keeps between them, so
// that each body does not map and fault in megabytes of fresh pages, nor
// set up the compressor's tables anew.
struct GzipState;
struct GzipScratch {
  GzipScratch();
  ~GzipScratch();
  GzipScratch(const GzipScratch&) = delete;
  GzipScratch& operator=(const GzipScratch&) = delete;

  std::string out;
  std::unique_ptr<GzipState> state;
  bool Holds() const { return !out.empty() || state != nullptr; }
  void Release();
};

// gzip (level 1) of the parts as one stream; an error when the compressor
// fails. With `scratch`, the work buffers are kept there and the body
// returned is sized to its bytes.
[[nodiscard]] std::expected<std::string, util::Error> GzipParts(const std::vector<std::string>& parts,
                                                                GzipScratch* scratch = nullptr);

// A gzip (level 1) stream compressed as its bytes come, so that the whole
// uncompressed body is never held:
//
//   GzipWriter gz(rawSizeBound);
//   msgp::StreamWriter w([&](std::string_view b) { return gz.Write(b); });
//   ... encode into w, then w.Flush() ...
//   auto body = gz.Finish();
//
// `expected` (the uncompressed size, or a bound of it) sizes the first
// room of the output. The first error of the compressor is kept and
// returned from then on.
class GzipWriter {
 public:
  explicit GzipWriter(size_t expected = 0);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  util::Error Write(std::string_view in);
  // Ends the stream: the compressed body.
  std::expected<std::string, util::Error> Finish();

 private:
  std::unique_ptr<GzipState> state_;
  std::string out_;
  size_t room_;
  size_t produced_ = 0;
  util::Error err_;
};

}  // namespace kelvane::trace::writer
