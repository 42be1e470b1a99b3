/*
 * Compresses bodies to gzip and delivers payloads to their endpoints. A payload enters through
 * Push, waits in the queue, is taken by a thread in loop and posted by sendPayload, and then
 * either leaves for good or goes back into the queue for another try. inflight_ counts it from
 * Push until it leaves, which is what waiting and stopping go by; attempt_ is shared by the
 * sender's threads and sets the pause before a post. Compression stands apart: GzipParts and
 * GzipWriter both prepare a state with DeflateInit and feed it through DeflatePart.
 */
#include "pkg/trace/writer/sender.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>

#include "pkg/config/keys.h"
#include "pkg/trace/info/info.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/url.h"

namespace kelvane::trace::writer {
namespace {

// Post threads per sender: requests in flight are bounded by the
// connection limit and by this, whichever is smaller.
constexpr int kMaxPostThreads = 4;

std::string StatusText(int code) {
  static const std::map<int, const char*> kReasons = {{200, "OK"},
                                                      {202, "Accepted"},
                                                      {400, "Bad Request"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {408, "Request Timeout"},
                                                      {413, "Request Entity Too Large"},
                                                      {429, "Too Many Requests"},
                                                      {500, "Internal Server Error"},
                                                      {502, "Bad Gateway"},
                                                      {503, "Service Unavailable"},
                                                      {504, "Gateway Timeout"}};
  auto it = kReasons.find(code);
  return it == kReasons.end() ? std::to_string(code) : std::to_string(code) + " " + it->second;
}

std::chrono::nanoseconds DefaultBackoff(int32_t attempt) {
  if (attempt <= 0) return std::chrono::nanoseconds(0);
  // From 7 on the shift is skipped: 2^7 = 128 is already over the cap of 100, and a large attempt
  // would shift out of range. Attempt 3 gives a factor of 8, so the wait is drawn from 0 to just
  // under 800 ms; the longest is just under 10 s.
  const int64_t factor = attempt >= 7 ? 100 : std::min<int64_t>(int64_t{1} << attempt, 100);
  const int64_t maxNs = int64_t{100'000'000} * factor;
  // One generator per thread, since post threads draw at the same time and the engine has no
  // locking of its own.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, maxNs - 1);
  return std::chrono::nanoseconds(dist(rng));
}

std::string HostWithoutPort(const std::string& url) {
  auto u = util::ParseURL(url);
  if (!u) return url;
  return u->Hostname();
}

}  // namespace

// Post threads read this without a lock, so a replacement must be in place before a sender starts
// and stay until it has stopped.
std::function<std::chrono::nanoseconds(int32_t)> backoffDelay = DefaultBackoff;

const char* String(eventType t) {
  switch (t) {
    case eventType::eventTypeRetry:
      return "eventTypeRetry";
    case eventType::eventTypeSent:
      return "eventTypeSent";
    case eventType::eventTypeRejected:
      return "eventTypeRejected";
    case eventType::eventTypeDropped:
      return "eventTypeDropped";
  }
  return "";
}

std::unique_ptr<payload> newPayload(std::map<std::string, std::string> headers) {
  auto p = std::make_unique<payload>();
  p->headers = std::move(headers);
  return p;
}

std::string UserAgent() { return util::Sprintf("Kelvane Spanhub-%s-%s", info::Version(), info::GitCommit()); }

// The compressor's state and its level-1 tables and token buffer, some
// 230 KiB; kept in a GzipScratch from one body to the next.
struct GzipState {
  isal_zstream stream;
  uint8_t level[ISAL_DEF_LVL1_MEDIUM];
};

// Defined here, where GzipState is complete: the header only declares it, and unique_ptr cannot
// delete an incomplete type.
GzipScratch::GzipScratch() = default;
GzipScratch::~GzipScratch() = default;

void GzipScratch::Release() {
  // Swapping with a fresh string gives the memory back; clear() would keep the capacity.
  std::string().swap(out);
  state.reset();
}

namespace {

void DeflateInit(GzipState& st) {
  // The state needs no clearing: the stream's start sets up what it reads.
  isal_zstream& z = st.stream;
  isal_deflate_init(&z);
  // These settings must follow the init, which puts the fields back to their defaults. Level 1
  // needs a buffer from the caller; it lies in the same GzipState, so the state must not move
  // while the stream is in use.
  z.gzip_flag = IGZIP_GZIP;
  z.level = 1;
  z.level_buf = st.level;
  z.level_buf_size = sizeof(st.level);
}

// Compresses `part` onto out[0, produced), growing out by doubling `room`
// whenever it runs out; `last` ends the stream. A part is taken at most
// 1 GiB at a time (the counter is 32 bits).
util::Error DeflatePart(isal_zstream& z, std::string& out, size_t& room, size_t& produced, std::string_view part,
                        bool last) {
  constexpr size_t kMaxIn = size_t{1} << 30;
  if (out.size() < room) out.resize(room);
  z.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
  z.avail_out = static_cast<uint32_t>(std::min<size_t>(room - produced, UINT32_MAX));
  // The body runs at least once, so that an empty part with `last` set still reaches the
  // compressor and gets the stream's end written.
  do {
    const size_t take = std::min(part.size(), kMaxIn);
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(part.data()));
    z.avail_in = static_cast<uint32_t>(take);
    part.remove_prefix(take);
    // The end is announced with the final piece only: a last part of 2.5 GiB goes in as 1, 1 and
    // 0.5 GiB, and the third carries the flag.
    z.end_of_stream = (last && part.empty()) ? 1 : 0;
    z.flush = NO_FLUSH;
    for (;;) {
      if (z.avail_out == 0) {
        // Growing may move the buffer, so the bytes written are counted against the old address
        // first and next_out is rebuilt from that count. A body of 40,000 bytes starts with 14,096
        // bytes of room, then gets 28,192.
        produced = static_cast<size_t>(z.next_out - reinterpret_cast<uint8_t*>(out.data()));
        room *= 2;
        if (out.size() < room) out.resize(room);
        z.next_out = reinterpret_cast<uint8_t*>(out.data()) + produced;
        z.avail_out = static_cast<uint32_t>(std::min<size_t>(room - produced, UINT32_MAX));
      }
      if (int rc = isal_deflate(&z); rc != COMP_OK) return util::Errorf("gzip: write: error %d", rc);
      // Once the end is announced, having taken all input is not enough: output and the trailer
      // may still be pending, so the loop runs until ZSTATE_END. Before that, a piece is done when
      // its input is taken, and what the compressor still holds comes out with later calls.
      const bool done = z.end_of_stream ? z.internal_state.state == ZSTATE_END : z.avail_in == 0;
      if (done) break;
    }
  } while (!part.empty());
  produced = static_cast<size_t>(z.next_out - reinterpret_cast<uint8_t*>(out.data()));
  return {};
}

}  // namespace

std::expected<std::string, util::Error> GzipParts(const std::vector<std::string>& parts, GzipScratch* scratch) {
  std::unique_ptr<GzipState> ownState;
  GzipState* st = nullptr;
  if (scratch) {
    // Plain new leaves the tables uninitialised, where make_unique would zero the whole state;
    // DeflateInit sets up the stream for each body.
    if (!scratch->state) scratch->state.reset(new GzipState);
    st = scratch->state.get();
  } else {
    ownState.reset(new GzipState);
    st = ownState.get();
  }
  DeflateInit(*st);
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::string ownOut;
  std::string& out = scratch ? scratch->out : ownOut;
  // Room for a well-compressing body, doubled whenever it runs out (a body
  // that does not compress ends a little larger than it came). The room
  // offered grows the same way whatever a kept buffer already has, so a
  // body's bytes never depend on the bodies before it.
  size_t room = total / 4 + 4096;
  size_t produced = 0;
  // The parts are one stream, each read where it lies; an empty list is an
  // empty stream.
  const size_t n = parts.size();
  // With an empty list the loop still runs once: i is 0, the part is empty, and 1 >= 0 makes it
  // the last.
  for (size_t i = 0; i == 0 || i < n; i++) {
    std::string_view part = i < n ? std::string_view(parts[i]) : std::string_view();
    if (util::Error err = DeflatePart(st->stream, out, room, produced, part, i + 1 >= n)) {
      return std::unexpected(err);
    }
  }
  // Copying out the produced bytes leaves the kept buffer at its grown size for the next body.
  // Beyond `produced` it may hold bytes of an earlier one.
  if (scratch) return std::string(out.data(), produced);
  out.resize(produced);
  return out;
}

GzipWriter::GzipWriter(size_t expected) : state_(new GzipState), room_(expected / 4 + 4096) { DeflateInit(*state_); }
GzipWriter::~GzipWriter() = default;

util::Error GzipWriter::Write(std::string_view in) {
  // Nothing written here is marked as last, since more may follow; Finish ends the stream. After
  // an error further input is ignored.
  if (!err_ && !in.empty()) err_ = DeflatePart(state_->stream, out_, room_, produced_, in, false);
  return err_;
}

std::expected<std::string, util::Error> GzipWriter::Finish() {
  // An empty last part closes the stream. Call this once, after the last Write, because the output
  // buffer is moved out to the caller.
  if (!err_) err_ = DeflatePart(state_->stream, out_, room_, produced_, {}, true);
  if (err_) return std::unexpected(err_);
  out_.resize(produced_);
  return std::move(out_);
}

sender::sender(senderConfig cfg) : cfg_(std::move(cfg)), queue_(static_cast<size_t>(std::max(1, cfg_.maxQueued))) {
  // At least one thread runs whatever the configuration says: maxConns 0 gives 1 thread, 2 gives 2
  // and 50 gives 4. They start in the constructor's body, when the members that loop uses are
  // already initialised.
  const int n = std::min(std::max(1, cfg_.maxConns), kMaxPostThreads);
  for (int i = 0; i < n; i++) threads_.push_back(util::StartThread(cfg_.threadName, [this] { loop(); }));
}

// After an explicit Stop this does nothing more, thanks to the once flag.
sender::~sender() { Stop(); }

void sender::Push(std::unique_ptr<payload> p) {
  // Counted before it is queued: a post thread could otherwise finish the payload first and take
  // the count below zero.
  inflight_++;
  payload* raw = p.release();
  while (!queue_.TrySend(raw)) {
    if (queue_.Closed()) {
      release(std::unique_ptr<payload>(raw), eventType::eventTypeDropped,
              eventData{.bytes = static_cast<int64_t>(raw->body.size()), .count = 1});
      return;
    }
    // The queue can be empty by now if a post thread emptied it in between; then nothing is
    // dropped and the send is tried again.
    if (auto oldest = queue_.TryRecv()) {
      std::unique_ptr<payload> old(*oldest);
      // Read before the call, because arguments are evaluated in no fixed order and `old` might
      // already have been moved from.
      const int64_t n = static_cast<int64_t>(old->body.size());
      release(std::move(old), eventType::eventTypeDropped, eventData{.bytes = n, .count = 1});
    }
  }
}

void sender::loop() {
  while (auto raw = queue_.Recv()) {
    std::unique_ptr<payload> p(*raw);
    // The pause comes after the payload is taken and depends on the shared level, so failures of
    // one payload slow down the sender's other threads too.
    const auto delay = backoffDelay(attempt_.load());
    if (delay.count() > 0) (void)stopBackoff_.RecvFor(delay);  // woken early by Stop
    // Only the post counts here, not the pause before it; record turns this into connectionFill.
    posting_++;
    sendPayload(std::move(p));
    posting_--;
  }
}

PostResult sender::post(const payload& p) {
  if (cfg_.post) return cfg_.post(cfg_.url, p, cfg_.apiKey);
  http::Request req;
  req.method = "POST";
  req.url = cfg_.url;
  for (const auto& [k, v] : p.headers) req.headers.emplace_back(http::CanonicalHeaderKey(k), v);
  req.headers.emplace_back("Content-Length", std::to_string(p.body.size()));
  req.headers.emplace_back("kel-api-key", cfg_.apiKey);
  req.headers.emplace_back("User-Agent", UserAgent());
  req.body = p.body;
  req.ctx = posts_.first;
  PostResult r;
  auto resp = cfg_.client->Do(req);
  if (!resp) {
    // No response at all leaves the status at 0. An HTTP error status is an ordinary result, which
    // sendPayload judges.
    r.transportErr = resp.error();
    return r;
  }
  r.status = resp->status;
  r.statusText = StatusText(resp->status);
  return r;
}

void sender::sendPayload(std::unique_ptr<payload> p) {
  log::Infof("[kel] sending payload to %+v, Payload: %+v", cfg_.url, static_cast<const void*>(p->body.data()));
  if (cfg_.url.empty() || (!cfg_.client && !cfg_.post)) {
    (void)log::Errorf("http.Request: %s", "no endpoint URL");
    // The payload is abandoned, but it no longer counts as in flight.
    inflight_--;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  PostResult r = post(*p);
  // The size is taken now, as the branches below move the payload away.
  eventData ev{.bytes = static_cast<int64_t>(p->body.size()), .count = 1};
  ev.duration = std::chrono::steady_clock::now() - start;
  bool retriable = false;
  if (r.transportErr) {
    ev.err = r.transportErr;
    retriable = true;
  } else if (r.status >= 200 && r.status <= 299) {
    int32_t a = attempt_.load();
    // Other threads may change the level meanwhile; a failed exchange reloads `a` and halves the
    // new value. Level 3 becomes 1 and 1 becomes 0, so repeated successes remove the pause.
    while (!attempt_.compare_exchange_weak(a, a / 2)) {}
    release(std::move(p), eventType::eventTypeSent, std::move(ev));
    return;
  } else if (r.status == 408 || (r.status >= 500 && r.status <= 599)) {
    ev.err = util::Errorf("server responded with %q", r.statusText);
    retriable = true;
  } else {
    // Any other status is final, 429 included: the payload is not retried and the back-off level
    // stays as it is.
    ev.err = util::Error(r.statusText);
    release(std::move(p), eventType::eventTypeRejected, std::move(ev));
    return;
  }
  if (retriable) {
    // Held from the check of closed_ through the requeue. Stop sets the flag under the exclusive
    // lock before it closes the queue, so no retry slips in between; the shared side lets several
    // threads requeue at once.
    util::ReaderLock<util::SharedMutex> lock(mu_);
    if (closed_) {
      // Given up without an event, but released: nothing waits for it.
      inflight_--;
      return;
    }
    attempt_++;
    const int32_t n = ++p->retries;
    // n & (n - 1) is zero for powers of two, so the warning comes at retries 4, 8, 16 and so on; 6
    // & 5 is 4, so the sixth is silent.
    if (n > 3 && (n & (n - 1)) == 0) (void)log::Warnf("Retried payload %d times: %s", n, ev.err.message());
    payload* raw = p.release();
    // Once sent, the payload may already belong to another thread and must not be touched. When
    // the queue is full the retry itself is dropped, whereas Push sheds the oldest.
    if (queue_.TrySend(raw)) {
      record(eventType::eventTypeRetry, std::move(ev));
    } else {
      release(std::unique_ptr<payload>(raw), eventType::eventTypeDropped, std::move(ev));
    }
  }
}

void sender::record(eventType t, eventData data) {
  if (!cfg_.recorder) return;
  data.host = cfg_.host;
  // The divisor is the configured limit, not the number of threads: with maxConns 50 and 4 posts
  // running, the fill is 0.08.
  data.connectionFill = static_cast<double>(posting_.load()) / std::max(1, cfg_.maxConns);
  data.queueFill = static_cast<double>(queue_.Len()) / std::max(1, cfg_.maxQueued);
  cfg_.recorder->recordEvent(t, data);
}

void sender::release(std::unique_ptr<payload> p, eventType t, eventData data) {
  // The event goes out before the count drops, so whoever sees inflight_ reach 0 finds this
  // payload's event already recorded.
  record(t, std::move(data));
  p.reset();
  inflight_--;
}

void sender::WaitForInflight(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A payload waiting for its retry is still counted, so this wait covers back-off pauses as well.
  while (inflight_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void sender::Stop(std::optional<std::chrono::steady_clock::time_point> deadline) {
  // A concurrent second caller blocks until the first stop is done, and its own deadline has no
  // effect.
  std::call_once(stopOnce_, [this, deadline] {
    std::chrono::milliseconds wait = std::chrono::seconds(5);
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      // A deadline already past gives a negative rest, raised to 0; one 2 s away gives 2 s, and
      // one a minute away is cut to 5 s.
      wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    WaitForInflight(wait);
    {
      util::WriterLock<util::SharedMutex> lock(mu_);
      // Set before the posts are cancelled, since a cancelled post fails like any transport error
      // and would otherwise be queued again.
      closed_ = true;
    }
    // Payloads still in flight after the wait are given up: their posts end
    // now (a failure after the stop drops them silently).
    if (inflight_.load() > 0) posts_.second();
    queue_.Close();
    // Ends the pauses in loop; without it a join could wait almost 10 s for a sleeping thread.
    stopBackoff_.Close();
    for (auto& t : threads_) t.join();
    threads_.clear();
  });
}

std::expected<std::vector<std::unique_ptr<sender>>, util::Error> newSenders(const config::AgentConfig& cfg,
                                                                            eventRecorder* recorder,
                                                                            const std::string& path, int64_t climit,
                                                                            int64_t qsize, PostFunc post) {
  if (cfg.Endpoints.empty() || cfg.Endpoints[0].Host.empty() || cfg.Endpoints[0].APIKey.empty()) {
    return std::unexpected(util::Error("config was not properly validated"));
  }
  std::shared_ptr<http::ResetClient> client;
  if (!post) {
    client = http::NewResetClient(cfg.ConnectionResetInterval, [] {
      return std::make_shared<http::Client>(http::CreateHTTPTransport(::kelvane::config::Global()),
                                            std::chrono::seconds(10));
    });
  }
  // A climit of 200 over 3 endpoints gives 66 each; 1 over 3 divides to 0 and is raised to 1.
  const int maxConns = static_cast<int>(std::max<int64_t>(1, climit / static_cast<int64_t>(cfg.Endpoints.size())));
  std::vector<std::unique_ptr<sender>> out;
  for (const auto& e : cfg.Endpoints) {
    const std::string url = e.Host + path;
    // One bad endpoint fails the whole call; senders already built are destroyed with `out`, which
    // stops their threads.
    if (!util::ParseURL(url)) return std::unexpected(util::Errorf("Invalid host endpoint: %q", e.Host));
    senderConfig sc;
    sc.client = client;
    sc.url = url;
    sc.host = HostWithoutPort(e.Host);
    sc.apiKey = e.APIKey;
    sc.threadName = path.ends_with("/stats") ? "stats-sender" : "trace-sender";
    sc.maxConns = maxConns;
    sc.maxQueued = static_cast<int>(std::max<int64_t>(1, qsize));
    sc.recorder = recorder;
    sc.post = post;
    out.push_back(std::make_unique<sender>(std::move(sc)));
  }
  return out;
}

void sendPayloads(std::vector<std::unique_ptr<sender>>& senders, std::unique_ptr<payload> p, bool wait) {
  if (senders.empty()) return;
  // The copies are made before the first Push, which gives the original away: it may be posted and
  // freed at once.
  std::vector<std::unique_ptr<payload>> copies;
  for (size_t i = 1; i < senders.size(); i++) {
    auto c = newPayload(p->headers);
    c->body = p->body;
    copies.push_back(std::move(c));
  }
  senders[0]->Push(std::move(p));
  for (size_t i = 1; i < senders.size(); i++) senders[i]->Push(std::move(copies[i - 1]));
  if (wait) waitForSenders(senders);
}

namespace {

// Runs `f` on every sender at once: on the calling thread for the first,
// on a thread of its own for each other endpoint.
template <class F>
void OnEverySender(std::vector<std::unique_ptr<sender>>& senders, std::string_view name, F f) {
  std::vector<std::thread> ts;
  for (size_t i = 1; i < senders.size(); i++) ts.push_back(util::StartThread(name, [&s = senders[i], &f] { f(*s); }));
  if (!senders.empty()) f(*senders[0]);
  // The threads hold references to `f` and to the senders, so they must be joined before this
  // returns.
  for (auto& t : ts) t.join();
}

}  // namespace

void waitForSenders(std::vector<std::unique_ptr<sender>>& senders) {
  // As the waits run side by side, the default limit of 5 s holds for all senders together, not
  // for one after another.
  OnEverySender(senders, "sender-wait", [](sender& s) { s.WaitForInflight(); });
}

void stopSenders(std::vector<std::unique_ptr<sender>>& senders,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  OnEverySender(senders, "sender-stop", [deadline](sender& s) { s.Stop(deadline); });
}

}  // namespace kelvane::trace::writer
