#include "pkg/util/pprof/uploader.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/util/http/http.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/log/throttle.h"
#include "pkg/util/mutex.h"
#include "pkg/util/pprof/pprof.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/thread.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::pprof {

// The lock of the profile page (pprof.cpp): one CPU profile at a time.
util::Mutex& ProfileMuForUploader();

namespace fs = std::filesystem;

std::string MultipartBody(const Upload& u, std::string_view boundary) {
  std::string b;
  auto part = [&](std::string_view name, std::string_view type, std::string_view data) {
    b += "--";
    b += boundary;
    b += "\r\nContent-Disposition: form-data; name=\"";
    b += name;
    b += "\"; filename=\"";
    b += name;
    b += "\"\r\nContent-Type: ";
    b += type;
    b += "\r\n\r\n";
    b += data;
    b += "\r\n";
  };
  part("event", "application/json", u.event);
  for (const auto& [name, data] : u.files) part(name, "application/octet-stream", data);
  b += "--";
  b += boundary;
  b += "--\r\n";
  return b;
}

std::string TakeCPUProfileFor(util::Duration d,
                              const std::function<bool(std::chrono::steady_clock::time_point)>& waitUntil) {
  util::Mutex& mu = ProfileMuForUploader();
  // The profile page may be taking one: wait for its end, or the stop.
  while (!mu.TryLock()) {
    if (waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) return "";
  }
  std::string out;
  std::string dir = (fs::temp_directory_path() / "kelvane-prof-XXXXXX").string();
  if (::mkdtemp(dir.data()) != nullptr) {
    const std::string file = dir + "/cpu.prof";
    if (StartCPUProfiler(file)) {
      const bool stopped =
          waitUntil(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
      StopCPUProfiler();
      if (!stopped) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        out = s.str();
      }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  mu.Unlock();
  return out;
}

namespace {

class Uploader final : public profiling::ProfilerClient {
 public:
  Uploader(std::function<std::string()> apiKey, std::shared_ptr<http::Transport> transport)
      : apiKey_(std::move(apiKey)), transport_(std::move(transport)) {}
  ~Uploader() override { Stop(); }

  util::Error Start(const profiling::ClientOptions& options) override {
    util::MutexLock l(mu_);
    if (thread_.joinable()) return {};
    opts_ = options;
    stopped_ = false;
    auto [ctx, cancel] = util::WithCancel(util::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    auto t = util::TryStartThread("profiler", [this] { Run(); });
    if (!t) return t.error();
    thread_ = std::move(*t);
    return {};
  }

  void Stop() override {
    std::thread t;
    {
      util::MutexLock l(mu_);
      stopped_ = true;
      stopFlag_.store(true);
      if (cancel_) cancel_();
      cv_.NotifyAll();
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
    stopFlag_.store(false);
  }

 private:
  bool Stopped() const { return stopFlag_.load(); }

  void Run() {
    profiling::ClientOptions o;
    util::Context ctx;
    {
      util::MutexLock l(mu_);
      o = opts_;
      ctx = ctx_;
    }
    const bool tasks = std::find(o.types.begin(), o.types.end(), profiling::ProfileType::Tasks) != o.types.end();
    const util::Duration period = o.period > util::Duration(0) ? o.period : std::chrono::minutes(1);
    for (;;) {
      const auto cycleStart = std::chrono::steady_clock::now();
      const util::Time start(std::chrono::system_clock::now());
      std::string cpu = TakeCPUProfileFor(o.cpuDuration, [this](std::chrono::steady_clock::time_point t) {
        util::MutexLock l(mu_);
        return cv_.WaitUntil(l, t, [this]() REQUIRES(mu_) { return stopped_; });
      });
      if (Stopped()) return;
      Upload u;
      u.files.emplace_back("cpu.prof", std::move(cpu));
      u.files.emplace_back("heap.txt", Heap().body);
      if (tasks) u.files.emplace_back("tasks.txt", Threads().body);
      const util::Time end(std::chrono::system_clock::now());
      u.event = Event(o, start, end, u);
      Post(o, ctx, u);
      util::MutexLock l(mu_);
      const auto next = cycleStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      if (cv_.WaitUntil(l, next, [this]() REQUIRES(mu_) { return stopped_; })) return;
    }
  }

  static std::string Event(const profiling::ClientOptions& o, util::Time start, util::Time end, const Upload& u) {
    std::string out;
    util::JsonWriter w(out);
    w.BeginObject();
    w.Key("attachments").BeginArray();
    for (const auto& f : u.files) w.String(f.first);
    w.EndArray();
    w.Key("end").String(util::FormatRFC3339Nano(end));
    w.Key("env").String(o.env);
    w.Key("family").String("native");
    w.Key("service").String(o.service);
    w.Key("start").String(util::FormatRFC3339Nano(start));
    std::string tags;
    for (const auto& t : o.tags) tags += (tags.empty() ? "" : ",") + t;
    w.Key("tags").String(tags);
    w.Key("version").String("4");
    w.EndObject();
    (void)w.Finish();  // only plain texts are written
    return out;
  }

  void Post(const profiling::ClientOptions& o, const util::Context& ctx, const Upload& u) {
    if (Stopped()) return;
    const std::string boundary = "kelvane-profile-boundary-7c1f";
    http::Request req;
    req.method = "POST";
    req.url = o.target;
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}, {"kel-api-key", apiKey_()}};
    req.body = MultipartBody(u, boundary);
    req.ctx = ctx;
    req.maxBodyBytes = 1 << 20;
    auto resp = transport_->RoundTrip(req, std::chrono::seconds(30));
    if (Stopped()) return;
    std::string failure;
    if (!resp) {
      failure = resp.error().message();
    } else if (resp->status >= 300) {
      failure = "status " + std::to_string(resp->status);
    }
    if (failure.empty()) return;
    if (failureLog_.Due()) {
      log::Warnf("Failed to upload the profile to %s, it is dropped: %s", o.target, failure);
    }
  }

  std::function<std::string()> apiKey_;
  std::shared_ptr<http::Transport> transport_;
  util::Mutex mu_;
  util::CondVar cv_;
  profiling::ClientOptions opts_ GUARDED_BY(mu_);
  util::Context ctx_ GUARDED_BY(mu_);
  util::CancelFunc cancel_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::atomic<bool> stopFlag_{false};
  std::thread thread_ GUARDED_BY(mu_);
  log::Throttle failureLog_;
};

}  // namespace

std::shared_ptr<profiling::ProfilerClient> NewUploader(std::function<std::string()> apiKey,
                                                       std::shared_ptr<http::Transport> transport) {
  return std::make_shared<Uploader>(std::move(apiKey), std::move(transport));
}

}  // namespace kelvane::pprof
