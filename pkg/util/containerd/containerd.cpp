/*
 * Queries containerd through a Transport that is dialled by an entry of the gRPC module.
 * GetContainerdUtil creates the one shared client and has a retrier drive its connect(); the query
 * methods then take their own reference to the transport and pass it the namespace and a deadline.
 * Specs and image manifests arrive as JSON and are decoded here. Subscribe starts a thread that
 * moves events from a stream to a channel until the stream ends or the subscription is cancelled.
 */
#include "pkg/util/containerd/containerd.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/util/containerd/metrics.h"
#include "pkg/util/containerd/transport.h"
#include "pkg/util/grpcmod/grpcmod.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

// The gRPC module's entries (grpc/transport.cpp, grpc/metrics.cpp); null
// unless this program links them.
extern "C" [[gnu::weak]] std::expected<std::shared_ptr<kelvane::containerd::Transport>, kelvane::util::Error>
kelvane_grpcmod_containerd_dial(const std::string& socketPath, kelvane::util::Duration timeout);
extern "C" [[gnu::weak]] std::expected<kelvane::containerd::TaskMetricsPayload, kelvane::util::Error>
kelvane_grpcmod_decode_task_metrics(std::string_view typeURL, std::string_view data);

namespace kelvane::containerd {

namespace {

// The limit given when reading an index or manifest: 4 << 20 = 4,194,304 bytes.
constexpr size_t kMaxBlob = 4u << 20;

}  // namespace

// Text that is not a JSON object is an error. A missing hostname, environment, mount list or CPU
// figure, or one of another JSON type, is passed over and leaves its field at the default.
std::expected<Spec, util::Error> DecodeSpec(std::string_view json) {
  // The false turns exceptions off, so bad JSON comes back as a discarded value, tested on the
  // next line.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected(util::Error("invalid OCI runtime configuration"));
  Spec s;
  if (auto h = j.find("hostname"); h != j.end() && h->is_string()) s.Hostname = h->get<std::string>();
  if (auto p = j.find("process"); p != j.end() && p->is_object()) {
    if (auto e = p->find("env"); e != p->end() && e->is_array()) {
      for (const auto& v : *e) {
        if (v.is_string()) s.Env.push_back(v.get<std::string>());
      }
    }
  }
  if (auto m = j.find("mounts"); m != j.end() && m->is_array()) {
    for (const auto& v : *m) {
      if (!v.is_object()) continue;
      Mount mt;
      mt.Destination = v.value("destination", "");
      mt.Type = v.value("type", "");
      mt.Source = v.value("source", "");
      if (auto o = v.find("options"); o != v.end() && o->is_array()) {
        for (const auto& x : *o) {
          if (x.is_string()) mt.Options.push_back(x.get<std::string>());
        }
      }
      s.Mounts.push_back(std::move(mt));
    }
  }
  if (auto l = j.find("linux"); l != j.end() && l->is_object()) {
    if (auto r = l->find("resources"); r != l->end() && r->is_object()) {
      if (auto c = r->find("cpu"); c != r->end() && c->is_object()) {
        // The quota is signed and the period is not: -1 is taken as a quota but ignored as a
        // period.
        if (auto q = c->find("quota"); q != c->end() && q->is_number_integer()) s.CPUQuota = q->get<int64_t>();
        if (auto p = c->find("period"); p != c->end() && p->is_number_unsigned()) s.CPUPeriod = p->get<uint64_t>();
      }
    }
  }
  return s;
}

// Shared by the subscription and its thread through a shared_ptr, so it lives until both have let
// go of it.
struct Subscription::Impl {
  util::Mutex mu;
  EventStream* stream GUARDED_BY(mu) = nullptr;  // while it runs
  std::atomic<bool> cancelled{false};
  std::shared_ptr<util::Chan<util::Signal>> stop = std::make_shared<util::Chan<util::Signal>>(0);
};

Subscription::~Subscription() { Cancel(); }

// The thread can block in two places, and each needs its own wake-up: cancelling the stream ends a
// Read, and closing `stop` ends a wait to hand over an event. The join comes last and outside the
// lock, because the thread takes the same lock on its way out.
void Subscription::Cancel() {
  if (!impl_) return;
  {
    util::MutexLock lock(impl_->mu);
    // Set under the lock that the thread holds while it checks the flag and opens its stream. So
    // either the thread sees the flag and opens nothing, or this call finds the stream and cancels
    // it.
    impl_->cancelled = true;
    if (impl_->stream) impl_->stream->Cancel();
  }
  impl_->stop->Close();
  if (thread_.joinable()) thread_.join();
}

ContainerdUtil::ContainerdUtil(std::string socketPath, std::string ns, util::Duration queryTimeout,
                               util::Duration connectionTimeout)
    : socketPath_(std::move(socketPath)),
      namespace_(std::move(ns)),
      queryTimeout_(queryTimeout),
      connectionTimeout_(connectionTimeout) {}

ContainerdUtil::~ContainerdUtil() = default;

// Hands out a reference of its own, so a call in progress keeps its transport alive while
// connect() puts a new one in place.
std::shared_ptr<Transport> ContainerdUtil::transport() const {
  util::MutexLock lock(mu_);
  return transport_;
}

void ContainerdUtil::SetTransportForTest(std::shared_ptr<Transport> t) {
  util::MutexLock lock(mu_);
  transport_ = std::move(t);
}

// Takes the earlier of now plus the query timeout and the parent's deadline: with a timeout of 5 s
// and a parent that ends in 2 s, the call gets 2 s. Without a parent or a parent deadline, the
// timeout alone counts.
CallOptions ContainerdUtil::call(const util::Context* parent) const {
  auto deadline = std::chrono::system_clock::now() + queryTimeout_;
  if (parent) {
    if (auto d = parent->Deadline()) {
      auto pd = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d);
      if (pd < deadline) deadline = pd;
    }
  }
  return CallOptions{namespace_, deadline};
}

// One connection attempt: dial, store the transport, then ask for the version to see that the
// daemon answers. A failure is logged as an error only when a transport was stored before;
// otherwise it is just returned.
util::Error ContainerdUtil::connect() {
  const bool reconnect = transport() != nullptr;
  auto t = Dial(socketPath_, connectionTimeout_);
  if (!t) {
    if (reconnect) (void)log::Errorf("Could not reconnect to the containerd daemon: %v", t.error());
    return t.error();
  }
  {
    util::MutexLock lock(mu_);
    transport_ = *t;
  }
  // Metadata() uses the stored transport, so this must follow the assignment. If it fails the
  // transport stays stored, and the next attempt counts as a reconnect.
  auto v = Metadata();
  if (!v) {
    if (reconnect) (void)log::Errorf("Could not reconnect to the containerd daemon: %v", v.error());
    return v.error();
  }
  log::Infof("Connected to containerd - Version %s/%s", v->Version, v->Revision);
  return {};
}

// A macro because it must return from the calling method and leave `t` declared there; `t` holds
// the transport for the rest of that method.
#define KELVANE_CONTAINERD_TRANSPORT(t)                                               \
  auto t = transport();                                                               \
  if (!t) return std::unexpected(util::Error("Containerd Client not initialized"))

std::expected<VersionInfo, util::Error> ContainerdUtil::Metadata() {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->Version(call());
}

std::expected<Container, util::Error> ContainerdUtil::ContainerWithContext(const util::Context& ctx,
                                                                           const std::string& id) {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->GetContainer(call(&ctx), id);
}

std::expected<std::vector<Container>, util::Error> ContainerdUtil::Containers() {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->ListContainers(call());
}

std::expected<Spec, util::Error> ContainerdUtil::GetSpec(const Container& c) { return DecodeSpec(c.SpecJSON); }

// Lists the containers, then looks each one up by ID. A failed listing fails the whole call and a
// failed lookup leaves that container out, while a failed spec or status only leaves the mounts or
// the state unset.
std::expected<std::vector<containers::spec::Container>, util::Error> ContainerdUtil::GetContainers(
    const util::Context&) {
  // One deadline for all the lookups by ID together, since call() takes the earlier one. The
  // listing and each status call get a full timeout of their own.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), queryTimeout_);
  auto list = Containers();
  if (!list) {
    cancel();
    return std::unexpected(list.error());
  }
  constexpr const char* kExtractError = "Could not extract containerd %s from container '%s'. Error: %v";
  std::vector<containers::spec::Container> out;
  out.reserve(list->size());
  for (const Container& listed : *list) {
    auto info = ContainerWithContext(ctx, listed.ID);
    if (!info) {
      (void)log::Errorf(kExtractError, "Info", listed.ID, info.error());
      continue;
    }
    containers::spec::Container rec;
    auto name = info->Labels.find("io.kubernetes.container.name");
    // Without the Kubernetes label the ID serves as the name.
    rec.Name = name != info->Labels.end() ? name->second : info->ID;
    rec.Runtime = "containerd";
    rec.ID = info->ID;
    rec.Image = info->Image;
    if (auto spec = GetSpec(*info)) {
      for (const Mount& m : spec->Mounts) rec.Mounts.push_back({m.Destination, m.Type, m.Source, m.Options});
    } else {
      log::Warnf(kExtractError, "Spec", info->ID, spec.error());
    }
    if (auto status = Status(*info)) {
      rec.State = *status;
    } else {
      // No task at all, or a task that did not tell its status.
      const bool noTask = status.error().message().starts_with("no running task found");
      // The cases are told apart by the start of the message, so that text must stay in step with
      // the transport's wording.
      log::Warnf(kExtractError, noTask ? "Task" : "Task Status", info->ID, status.error());
    }
    out.push_back(std::move(rec));
  }
  cancel();
  return out;
}

// Splits at the first '=': "A=b=c" gives A the value "b=c", and "A=" gives it an empty one. An
// entry without '=' fails the whole call, and of two entries with the same name the later one
// wins.
std::expected<StringMap, util::Error> ContainerdUtil::EnvVars(const Container& c) {
  auto spec = GetSpec(c);
  if (!spec) return std::unexpected(spec.error());
  StringMap out;
  for (const std::string& e : spec->Env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) return std::unexpected(util::Error("unexpected environment variable format"));
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

std::expected<Image, util::Error> ContainerdUtil::GetImage(const Container& c) {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->GetImage(call(), c.Image);
}

// Adds up the sizes stated in the descriptors, not the lengths of what is read. An index of 1000
// bytes, its manifest of 500, a config of 2000 and layers of 30000 and 40000 give 73500.
std::expected<int64_t, util::Error> ContainerdUtil::ImageSize(const Container& c) {
  auto img = GetImage(c);
  if (!img) return std::unexpected(img.error());
  KELVANE_CONTAINERD_TRANSPORT(t);
  // What `ctr images ls` shows: every descriptor of the image for this
  // platform (index, the first matching manifest, its config and layers).
  int64_t total = img->Size;
  std::string mediaType = img->MediaType, digest = img->Digest;
  // Ends the walk after four blobs, however deeply indexes are nested.
  for (int depth = 0; depth < 4; ++depth) {
    const bool isIndex = mediaType.find("image.index") != std::string::npos ||
                         mediaType.find("manifest.list") != std::string::npos;
    // A "manifest.list" type also contains "manifest", so lists must be ruled out first or they
    // would be read as single manifests.
    const bool isManifest = !isIndex && mediaType.find("manifest") != std::string::npos;
    if (!isIndex && !isManifest) break;
    auto blob = t->ReadBlob(call(), digest, kMaxBlob);
    if (!blob) return std::unexpected(blob.error());
    nlohmann::json j = nlohmann::json::parse(*blob, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(util::Errorf("cannot decode %s", digest));
    if (isManifest) {
      if (auto cfg = j.find("config"); cfg != j.end() && cfg->is_object()) total += cfg->value("size", int64_t{0});
      if (auto layers = j.find("layers"); layers != j.end() && layers->is_array()) {
        for (const auto& l : *layers) {
          if (l.is_object()) total += l.value("size", int64_t{0});
        }
      }
      break;
    }
    const nlohmann::json* chosen = nullptr;
    if (auto ms = j.find("manifests"); ms != j.end() && ms->is_array()) {
      for (const auto& m : *ms) {
        if (!m.is_object()) continue;
        auto p = m.find("platform");
        // The first fit wins: an entry without a platform object is accepted as it is, otherwise
        // it must be linux on amd64.
        if (p == m.end() || !p->is_object() ||
            (p->value("os", "") == "linux" && p->value("architecture", "") == "amd64")) {
          chosen = &m;
          break;
        }
      }
    }
    // With no fitting entry the sum so far is returned, not an error.
    if (!chosen) break;
    total += chosen->value("size", int64_t{0});
    // `chosen` points into `j`, which dies at the end of this pass, so its texts are copied out
    // for the next one.
    mediaType = chosen->value("mediaType", "");
    digest = chosen->value("digest", "");
  }
  return total;
}

std::expected<std::string, util::Error> ContainerdUtil::Status(const Container& c) {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->TaskStatus(call(), c.ID);
}

std::expected<Metric, util::Error> ContainerdUtil::TaskMetrics(const Container& c) {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->TaskMetrics(call(), c.ID);
}

std::expected<std::vector<ProcessInfo>, util::Error> ContainerdUtil::TaskPids(const Container& c) {
  KELVANE_CONTAINERD_TRANSPORT(t);
  return t->TaskPids(call(), c.ID);
}

#undef KELVANE_CONTAINERD_TRANSPORT

// The thread captures shared pointers and copies, not the client or the subscription. It stays
// with the transport taken here: after a reconnect the caller must subscribe again to use the new
// one.
std::unique_ptr<Subscription> ContainerdUtil::Subscribe(const std::vector<std::string>& filters) {
  auto sub = std::make_unique<Subscription>();
  sub->impl_ = std::make_shared<Subscription::Impl>();
  auto impl = sub->impl_;
  auto events = sub->events;
  auto errs = sub->errors;
  auto t = transport();
  const std::string ns = namespace_;
  sub->thread_ = util::StartThread("containerd-evts", [impl, events, errs, t, ns, filters] {
    if (!t) {
      (void)errs->TrySend(util::Error("Containerd Client not initialized"));
      return;
    }
    std::unique_ptr<EventStream> stream;
    {
      util::MutexLock lock(impl->mu);
      if (impl->cancelled) return;
      stream = t->Subscribe(ns, filters);
      impl->stream = stream.get();
    }
    Envelope e;
    while (stream->Read(e)) {
      bool stop = false;
      // Waits until the event is taken or `stop` closes. A slow reader thus delays the next Read
      // instead of losing events, and Cancel() can still end the wait.
      util::Select().Send(*events, std::move(e), [](bool) {}).Recv(*impl->stop, [&] { stop = true; }).Wait();
      if (stop) break;
      // The event was moved from, so it is reset before Read fills it again.
      e = Envelope{};
    }
    {
      util::MutexLock lock(impl->mu);
      // Cleared before the stream is destroyed at the end of the thread, so a late Cancel() finds
      // null and not a dangling pointer.
      impl->stream = nullptr;
    }
    util::Error err = stream->Finish();
    // A stream that ends without an error is reported as "EOF", so the reader learns that no more
    // events will come. After a cancel nothing is sent.
    if (!impl->cancelled) (void)errs->TrySend(err ? err : util::Error("EOF"));
  });
  return sub;
}

namespace {
util::Mutex globalMu;
ContainerdUtil* globalUtil GUARDED_BY(globalMu) = nullptr;
}  // namespace

// The client is created on the first call and kept, so callers must not delete the pointer. The
// lock is held through TriggerRetry, which lets one caller at a time drive the connection; on
// failure the client stays and a later call tries again.
std::expected<ContainerdUtil*, util::Error> GetContainerdUtil() {
  util::MutexLock lock(globalMu);
  if (globalUtil == nullptr) {
    auto& cfg = config::Global();
    std::string path = cfg.GetString("cri_socket_path");
    if (path.empty()) {
      log::Infof("No socket path was specified, defaulting to /var/run/containerd/containerd.sock");
      path = "/var/run/containerd/containerd.sock";
    }
    globalUtil = new ContainerdUtil(path, cfg.GetString("containerd_namespace"),
                                    std::chrono::seconds(cfg.GetInt("cri_query_timeout")),
                                    std::chrono::seconds(cfg.GetInt("cri_connection_timeout")));
    retry::Config rc{.Name = "containerdutil",
                     .AttemptMethod = [d = globalUtil] { return d->connect(); },
                     .Strategy = retry::Strategy::Backoff,
                     .InitialRetryDelay = std::chrono::seconds(1),
                     .MaxRetryDelay = std::chrono::minutes(5)};
    (void)globalUtil->Retrier().SetupRetrier(rc);
  }
  if (util::Error err = globalUtil->Retrier().TriggerRetry()) {
    log::Debugf("Containerd init error: %s", err);
    return std::unexpected(err);
  }
  return globalUtil;
}

util::Error Diagnose() {
  auto cu = GetContainerdUtil();
  if (!cu) return cu.error();
  return {};
}

std::expected<std::shared_ptr<Transport>, util::Error> Dial(const std::string& socketPath, util::Duration timeout) {
  // The weak address is null in a program that does not link the entry, so it goes through this
  // lookup, with its name, before it is called.
  auto dial = grpcmod::Entry("kelvane_grpcmod_containerd_dial", &kelvane_grpcmod_containerd_dial);
  if (!dial) return std::unexpected(dial.error());
  return (*dial)(socketPath, timeout);
}

// "host/pkg.Type" gives "pkg.Type", and a text without a slash comes back whole. The result is a
// view into the argument and must not outlive its text.
std::string_view TypeName(std::string_view typeURL) {
  const size_t slash = typeURL.rfind('/');
  return slash == std::string_view::npos ? typeURL : typeURL.substr(slash + 1);
}

std::expected<TaskMetricsPayload, util::Error> DecodeTaskMetrics(std::string_view typeURL, std::string_view data) {
  auto decode = grpcmod::Entry("kelvane_grpcmod_decode_task_metrics", &kelvane_grpcmod_decode_task_metrics);
  if (!decode) return std::unexpected(decode.error());
  return (*decode)(typeURL, data);
}

}  // namespace kelvane::containerd
