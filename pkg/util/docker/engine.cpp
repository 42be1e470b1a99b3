#include "pkg/util/docker/engine.h"

#include <curl/curl.h>

#include <cstdlib>

#include "pkg/util/curl_cloexec.h"
#include "pkg/util/strfmt.h"

namespace kelvane::docker {

namespace {

constexpr size_t kMaxIdle = 4;
constexpr size_t kMaxBody = 256u << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "1.41" < "1.9" is false: compare numerically part by part.
bool VersionLess(std::string_view a, std::string_view b) {
  auto part = [](std::string_view& s) {
    long v = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      v = v * 10 + (s.front() - '0');
      s.remove_prefix(1);
    }
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return v;
  };
  while (!a.empty() || !b.empty()) {
    long x = part(a), y = part(b);
    if (x != y) return x < y;
  }
  return false;
}

struct Sink {
  std::string body;
  std::string apiVersion;
  bool tooLarge = false;
};

size_t WriteBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  if (s->body.size() + size * n > kMaxBody) {
    s->tooLarge = true;
    return 0;
  }
  s->body.append(p, size * n);
  return size * n;
}

size_t WriteHeader(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  std::string_view line(p, size * n);
  constexpr std::string_view key = "api-version:";
  if (line.size() > key.size()) {
    bool match = true;
    for (size_t i = 0; i < key.size(); ++i) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != key[i]) {
        match = false;
        break;
      }
    }
    if (match) {
      std::string_view v = line.substr(key.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
      s->apiVersion = std::string(v);
    }
  }
  return size * n;
}

struct Progress {
  const util::Context* ctx;
};

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(ud);
  return p->ctx->Err() ? 1 : 0;
}

util::Error CurlError(CURLcode rc, const char* errbuf, const util::Context& ctx) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Err()) return ctx.Err();
  if (rc == CURLE_OPERATION_TIMEDOUT) return util::Error(util::Sprintf("context deadline exceeded (%s)", errbuf));
  return util::Error(util::Sprintf("cannot reach the Docker engine: %s", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
}

}  // namespace

Engine::Engine(EngineOptions opts) : opts_(std::move(opts)) {
  GlobalInit();
  if (opts_.host.empty()) opts_.host = "unix:///var/run/docker.sock";
  if (opts_.host.starts_with("unix://")) {
    socketPath_ = opts_.host.substr(7);
    baseURL_ = "http://localhost";
  } else if (opts_.host.starts_with("tcp://")) {
    baseURL_ = (opts_.certPath.empty() ? "http://" : "https://") + opts_.host.substr(6);
  } else {
    baseURL_ = opts_.host;
  }
  util::MutexLock lock(mu_);
  version_ = opts_.apiVersion;
}

Engine::~Engine() {
  util::MutexLock lock(mu_);
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

std::shared_ptr<Engine> Engine::FromEnvironment() {
  EngineOptions o;
  o.host = Env("DOCKER_HOST");
  o.certPath = Env("DOCKER_CERT_PATH");
  o.tlsVerify = !Env("DOCKER_TLS_VERIFY").empty();
  o.apiVersion = Env("DOCKER_API_VERSION");
  return std::make_shared<Engine>(std::move(o));
}

std::string Engine::Version() const {
  util::MutexLock lock(mu_);
  return version_;
}

std::string Engine::URL(std::string_view path) const {
  std::string v = Version();
  return v.empty() ? baseURL_ + std::string(path) : baseURL_ + "/v" + v + std::string(path);
}

void* Engine::Take() {
  {
    util::MutexLock lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Engine::Give(void* h) {
  util::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(h);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(h));
}

size_t Engine::IdleConnections() const {
  util::MutexLock lock(mu_);
  return idle_.size();
}

void Engine::Setup(void* raw, const std::string& url, util::Duration timeout) const {
  CURL* h = static_cast<CURL*>(raw);
  curl_easy_reset(h);
  util::OpenSocketsCloseOnExec(h);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!socketPath_.empty()) curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socketPath_.c_str());
  if (!opts_.certPath.empty()) {
    const std::string ca = opts_.certPath + "/ca.pem", cert = opts_.certPath + "/cert.pem",
                      key = opts_.certPath + "/key.pem";
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, opts_.tlsVerify ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, opts_.tlsVerify ? 2L : 0L);
  }
  if (timeout.count() > 0) {
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ms < 1 ? 1L : ms);
  }
}

util::Error Engine::Negotiate(const util::Context& ctx, util::Duration timeout) {
  if (!opts_.apiVersion.empty()) return {};
  {
    util::MutexLock lock(mu_);
    version_.clear();
  }
  auto r = Do(ctx, "GET", "/_ping", timeout);
  if (!r) return r.error();
  if (r->status != 200) return util::Error(util::Sprintf("engine ping answered %d: %s", r->status, r->body));
  std::string v = std::string(kClientAPIVersion);
  if (!r->apiVersion.empty() && VersionLess(r->apiVersion, v)) v = r->apiVersion;
  util::MutexLock lock(mu_);
  version_ = v;
  return {};
}

std::expected<EngineResponse, util::Error> Engine::Do(const util::Context& ctx, std::string_view method,
                                                      std::string_view path, util::Duration timeout,
                                                      std::string_view body) {
  if (util::Error e = ctx.Err()) return std::unexpected(e);
  if (auto dl = ctx.Deadline()) {
    auto left = *dl - util::RealClock().Now();
    if (left <= util::Duration::zero()) return std::unexpected(util::ErrDeadlineExceeded());
    if (timeout.count() <= 0 || left < timeout) timeout = std::chrono::duration_cast<util::Duration>(left);
  }
  if (timeout.count() <= 0) return std::unexpected(util::ErrDeadlineExceeded());
  void* raw = Take();
  if (raw == nullptr) return std::unexpected(util::Error("cannot create a connection to the Docker engine"));
  CURL* h = static_cast<CURL*>(raw);
  Setup(raw, URL(path), timeout);
  Sink sink;
  Progress prog{&ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string m(method);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  if (m == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &prog);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    curl_easy_cleanup(h);
    if (sink.tooLarge) return std::unexpected(util::Error("the Docker engine's answer is too large"));
    return std::unexpected(CurlError(rc, errbuf, ctx));
  }
  EngineResponse out;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Give(raw);
  out.body = std::move(sink.body);
  out.apiVersion = std::move(sink.apiVersion);
  return out;
}

namespace {
struct StreamSink {
  const std::function<bool(std::string_view)>* onData;
  CURL* h;
  long status = 0;
  std::string errorBody;
  bool stopped = false;
};

size_t WriteStream(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<StreamSink*>(ud);
  if (s->status == 0) curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
  if (s->status != 200) {
    if (s->errorBody.size() < 4096) s->errorBody.append(p, size * n);
    return size * n;
  }
  if (!(*s->onData)(std::string_view(p, size * n))) {
    s->stopped = true;
    return 0;
  }
  return size * n;
}
}  // namespace

util::Error Engine::Stream(const util::Context& ctx, std::string_view path,
                           const std::function<bool(std::string_view)>& onData) {
  if (util::Error e = ctx.Err()) return e;
  CURL* h = curl_easy_init();
  if (h == nullptr) return util::Error("cannot create a connection to the Docker engine");
  Setup(h, URL(path), util::Duration::zero());
  StreamSink sink{&onData, h};
  Progress prog{&ctx};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteStream);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &prog);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // A dead peer on a quiet stream: TCP keep-alive on tcp:// hosts.
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - util::RealClock().Now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left < 1 ? 1 : left));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = sink.status;
  if (status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  if (sink.stopped) return {};
  if (rc != CURLE_OK) return CurlError(rc, errbuf, ctx);
  if (status != 200) return util::Error(util::Sprintf("Error response from daemon: %s", sink.errorBody));
  return {};
}

}  // namespace kelvane::docker
