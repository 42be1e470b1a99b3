#include "pkg/util/containerd/containerd.h"

#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include "containerd/container_events.pb.h"
#include "containerd/containers.grpc.pb.h"
#include "containerd/content.grpc.pb.h"
#include "containerd/events.grpc.pb.h"
#include "containerd/images.grpc.pb.h"
#include "containerd/tasks.grpc.pb.h"
#include "containerd/version.grpc.pb.h"
#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::containerd {

namespace pb = ::containerd;

struct ContainerdUtil::Stubs {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::services::containers::v1::Containers::Stub> containers;
  std::unique_ptr<pb::services::tasks::v1::Tasks::Stub> tasks;
  std::unique_ptr<pb::services::images::v1::Images::Stub> images;
  std::unique_ptr<pb::services::content::v1::Content::Stub> content;
  std::unique_ptr<pb::services::events::v1::Events::Stub> events;
  std::unique_ptr<pb::services::version::v1::Version::Stub> version;
};

namespace {

constexpr size_t kMaxBlob = 4u << 20;

util::Time FromTimestamp(const google::protobuf::Timestamp& t) {
  return util::Time(std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()));
}

util::Error FromStatus(const grpc::Status& s) {
  return util::Error(util::Sprintf("rpc error: code = %d desc = %s", static_cast<int>(s.error_code()),
                                   s.error_message()));
}

class CallContext {
 public:
  CallContext(const std::string& ns, util::Duration timeout, const util::Context* parent = nullptr) {
    ctx.AddMetadata("containerd-namespace", ns);
    auto deadline = std::chrono::system_clock::now() + timeout;
    if (parent) {
      if (auto d = parent->Deadline()) {
        auto pd = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d);
        if (pd < deadline) deadline = pd;
      }
    }
    ctx.set_deadline(deadline);
  }
  grpc::ClientContext ctx;
};

Container FromPB(const pb::services::containers::v1::Container& c) {
  Container out;
  out.ID = c.id();
  out.Labels = StringMap(c.labels().begin(), c.labels().end());
  out.Image = c.image();
  out.Runtime = c.runtime().name();
  out.CreatedAt = FromTimestamp(c.created_at());
  out.UpdatedAt = FromTimestamp(c.updated_at());
  out.SpecTypeURL = c.spec().type_url();
  out.SpecJSON = c.spec().value();
  return out;
}

std::string StatusText(pb::v1::types::Status s) {
  switch (s) {
    case pb::v1::types::CREATED: return "created";
    case pb::v1::types::RUNNING: return "running";
    case pb::v1::types::STOPPED: return "stopped";
    case pb::v1::types::PAUSED: return "paused";
    case pb::v1::types::PAUSING: return "pausing";
    default: return "unknown";
  }
}

}  // namespace

std::expected<Spec, util::Error> DecodeSpec(std::string_view json) {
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
        if (auto q = c->find("quota"); q != c->end() && q->is_number_integer()) s.CPUQuota = q->get<int64_t>();
        if (auto p = c->find("period"); p != c->end() && p->is_number_unsigned()) s.CPUPeriod = p->get<uint64_t>();
      }
    }
  }
  return s;
}

bool DecodeEventIDs(std::string_view topic, std::string_view payload, Envelope& out) {
  auto parse = [&](google::protobuf::MessageLite& m) {
    return m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  };
  auto set = [](std::optional<std::string>& f, const std::string& v) {
    if (!v.empty()) f = v;
  };
  if (topic == "/containers/create") {
    pb::events::ContainerCreate m;
    if (!parse(m)) return false;
    set(out.ID, m.id());
  } else if (topic == "/containers/update") {
    pb::events::ContainerUpdate m;
    if (!parse(m)) return false;
    set(out.ID, m.id());
  } else if (topic == "/containers/delete") {
    pb::events::ContainerDelete m;
    if (!parse(m)) return false;
    set(out.ID, m.id());
  } else if (topic == "/tasks/exit") {
    pb::events::TaskExit m;
    if (!parse(m)) return false;
    set(out.ContainerID, m.container_id());
    set(out.ID, m.id());
  } else if (topic == "/tasks/delete") {
    pb::events::TaskDelete m;
    if (!parse(m)) return false;
    set(out.ContainerID, m.container_id());
    set(out.ID, m.id());
  } else if (topic.starts_with("/tasks/")) {
    // start, oom, paused, resumed: container_id is field 1 in each.
    pb::events::TaskOOM m;
    if (!parse(m)) return false;
    set(out.ContainerID, m.container_id());
  } else {
    return false;
  }
  return true;
}

struct Subscription::Impl {
  util::Mutex mu;
  grpc::ClientContext* ctx GUARDED_BY(mu) = nullptr;  // while the stream runs
  std::atomic<bool> cancelled{false};
  std::shared_ptr<util::Chan<util::Signal>> stop = std::make_shared<util::Chan<util::Signal>>(0);
};

Subscription::~Subscription() { Cancel(); }

void Subscription::Cancel() {
  if (!impl_) return;
  {
    util::MutexLock lock(impl_->mu);
    impl_->cancelled = true;
    if (impl_->ctx) impl_->ctx->TryCancel();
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

std::shared_ptr<ContainerdUtil::Stubs> ContainerdUtil::stubs() const {
  util::MutexLock lock(mu_);
  return stubs_;
}

util::Error ContainerdUtil::connect() {
  const bool reconnect = stubs() != nullptr;
  auto s = std::make_shared<Stubs>();
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 16 << 20);
  s->channel = grpc::CreateCustomChannel("unix:" + socketPath_, grpc::InsecureChannelCredentials(), args);
  if (!s->channel->WaitForConnected(std::chrono::system_clock::now() + connectionTimeout_)) {
    util::Error err = util::Errorf("failed to dial %q: context deadline exceeded", socketPath_);
    if (reconnect) (void)log::Errorf("Could not reconnect to the containerd daemon: %v", err);
    return err;
  }
  s->containers = pb::services::containers::v1::Containers::NewStub(s->channel);
  s->tasks = pb::services::tasks::v1::Tasks::NewStub(s->channel);
  s->images = pb::services::images::v1::Images::NewStub(s->channel);
  s->content = pb::services::content::v1::Content::NewStub(s->channel);
  s->events = pb::services::events::v1::Events::NewStub(s->channel);
  s->version = pb::services::version::v1::Version::NewStub(s->channel);
  {
    util::MutexLock lock(mu_);
    stubs_ = s;
  }
  auto v = Metadata();
  if (!v) {
    if (reconnect) (void)log::Errorf("Could not reconnect to the containerd daemon: %v", v.error());
    return v.error();
  }
  log::Infof("Connected to containerd - Version %s/%s", v->Version, v->Revision);
  return {};
}

std::expected<VersionInfo, util::Error> ContainerdUtil::Metadata() {
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext c(namespace_, queryTimeout_);
  google::protobuf::Empty req;
  pb::services::version::v1::VersionResponse resp;
  grpc::Status st = s->version->Version(&c.ctx, req, &resp);
  if (!st.ok()) return std::unexpected(FromStatus(st));
  return VersionInfo{resp.version(), resp.revision()};
}

std::expected<Container, util::Error> ContainerdUtil::ContainerWithContext(const util::Context& ctx,
                                                                           const std::string& id) {
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext c(namespace_, queryTimeout_, &ctx);
  pb::services::containers::v1::GetContainerRequest req;
  req.set_id(id);
  pb::services::containers::v1::GetContainerResponse resp;
  grpc::Status st = s->containers->Get(&c.ctx, req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) return std::unexpected(errors::NewNotFound(id));
  if (!st.ok()) return std::unexpected(FromStatus(st));
  return FromPB(resp.container());
}

std::expected<std::vector<Container>, util::Error> ContainerdUtil::Containers() {
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext c(namespace_, queryTimeout_);
  pb::services::containers::v1::ListContainersRequest req;
  pb::services::containers::v1::ListContainersResponse resp;
  grpc::Status st = s->containers->List(&c.ctx, req, &resp);
  if (!st.ok()) return std::unexpected(FromStatus(st));
  std::vector<Container> out;
  out.reserve(static_cast<size_t>(resp.containers_size()));
  for (const auto& x : resp.containers()) out.push_back(FromPB(x));
  return out;
}

std::expected<Spec, util::Error> ContainerdUtil::GetSpec(const Container& c) { return DecodeSpec(c.SpecJSON); }

std::expected<std::vector<containers::spec::Container>, util::Error> ContainerdUtil::GetContainers(
    const util::Context&) {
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
      log::Warnf(kExtractError, noTask ? "Task" : "Task Status", info->ID, status.error());
    }
    out.push_back(std::move(rec));
  }
  cancel();
  return out;
}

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
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext cc(namespace_, queryTimeout_);
  pb::services::images::v1::GetImageRequest req;
  req.set_name(c.Image);
  pb::services::images::v1::GetImageResponse resp;
  grpc::Status st = s->images->Get(&cc.ctx, req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) return std::unexpected(errors::NewNotFound(c.Image));
  if (!st.ok()) return std::unexpected(FromStatus(st));
  const auto& t = resp.image().target();
  return Image{resp.image().name(), t.media_type(), t.digest(), t.size()};
}

std::expected<std::string, util::Error> ContainerdUtil::readBlob(const std::shared_ptr<Stubs>& s,
                                                                 const std::string& digest) {
  CallContext c(namespace_, queryTimeout_);
  pb::services::content::v1::ReadContentRequest req;
  req.set_digest(digest);
  auto reader = s->content->Read(&c.ctx, req);
  pb::services::content::v1::ReadContentResponse chunk;
  std::string out;
  while (reader->Read(&chunk)) {
    if (out.size() + chunk.data().size() > kMaxBlob) {
      c.ctx.TryCancel();
      (void)reader->Finish();
      return std::unexpected(util::Errorf("blob %s is larger than %d bytes", digest, kMaxBlob));
    }
    out += chunk.data();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) return std::unexpected(FromStatus(st));
  return out;
}

std::expected<int64_t, util::Error> ContainerdUtil::ImageSize(const Container& c) {
  auto img = GetImage(c);
  if (!img) return std::unexpected(img.error());
  auto s = stubs();
  // What `ctr images ls` shows: every descriptor of the image for this
  // platform (index, the first matching manifest, its config and layers).
  int64_t total = img->Size;
  std::string mediaType = img->MediaType, digest = img->Digest;
  for (int depth = 0; depth < 4; ++depth) {
    const bool isIndex = mediaType.find("image.index") != std::string::npos ||
                         mediaType.find("manifest.list") != std::string::npos;
    const bool isManifest = !isIndex && mediaType.find("manifest") != std::string::npos;
    if (!isIndex && !isManifest) break;
    auto blob = readBlob(s, digest);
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
        if (p == m.end() || !p->is_object() ||
            (p->value("os", "") == "linux" && p->value("architecture", "") == "amd64")) {
          chosen = &m;
          break;
        }
      }
    }
    if (!chosen) break;
    total += chosen->value("size", int64_t{0});
    mediaType = chosen->value("mediaType", "");
    digest = chosen->value("digest", "");
  }
  return total;
}

std::expected<std::string, util::Error> ContainerdUtil::Status(const Container& c) {
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext cc(namespace_, queryTimeout_);
  pb::services::tasks::v1::GetRequest req;
  req.set_container_id(c.ID);
  pb::services::tasks::v1::GetResponse resp;
  grpc::Status st = s->tasks->Get(&cc.ctx, req, &resp);
  if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
    return std::unexpected(util::Errorf("no running task found: %w", errors::NewNotFound(c.ID)));
  }
  if (!st.ok()) return std::unexpected(FromStatus(st));
  return StatusText(resp.process().status());
}

std::expected<Metric, util::Error> ContainerdUtil::TaskMetrics(const Container& c) {
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext cc(namespace_, queryTimeout_);
  pb::services::tasks::v1::MetricsRequest req;
  req.add_filters("id==" + c.ID);
  pb::services::tasks::v1::MetricsResponse resp;
  grpc::Status st = s->tasks->Metrics(&cc.ctx, req, &resp);
  if (!st.ok()) return std::unexpected(FromStatus(st));
  if (resp.metrics_size() == 0) return std::unexpected(errors::NewNotFound(c.ID));
  const auto& m = resp.metrics(0);
  return Metric{FromTimestamp(m.timestamp()), m.id(), m.data().type_url(), m.data().value()};
}

std::expected<std::vector<ProcessInfo>, util::Error> ContainerdUtil::TaskPids(const Container& c) {
  auto s = stubs();
  if (!s) return std::unexpected(util::Error("Containerd Client not initialized"));
  CallContext cc(namespace_, queryTimeout_);
  pb::services::tasks::v1::ListPidsRequest req;
  req.set_container_id(c.ID);
  pb::services::tasks::v1::ListPidsResponse resp;
  grpc::Status st = s->tasks->ListPids(&cc.ctx, req, &resp);
  if (!st.ok()) return std::unexpected(FromStatus(st));
  std::vector<ProcessInfo> out;
  for (const auto& p : resp.processes()) out.push_back(ProcessInfo{p.pid()});
  return out;
}

std::unique_ptr<Subscription> ContainerdUtil::Subscribe(const std::vector<std::string>& filters) {
  auto sub = std::make_unique<Subscription>();
  sub->impl_ = std::make_shared<Subscription::Impl>();
  auto impl = sub->impl_;
  auto events = sub->events;
  auto errs = sub->errors;
  auto s = stubs();
  const std::string ns = namespace_;
  sub->thread_ = util::StartThread("containerd-evts", [impl, events, errs, s, ns, filters] {
    if (!s) {
      (void)errs->TrySend(util::Error("Containerd Client not initialized"));
      return;
    }
    grpc::ClientContext ctx;
    ctx.AddMetadata("containerd-namespace", ns);
    {
      util::MutexLock lock(impl->mu);
      if (impl->cancelled) return;
      impl->ctx = &ctx;
    }
    pb::services::events::v1::SubscribeRequest req;
    for (const auto& f : filters) req.add_filters(f);
    auto reader = s->events->Subscribe(&ctx, req);
    pb::services::events::v1::Envelope env;
    while (reader->Read(&env)) {
      Envelope e;
      e.Timestamp = FromTimestamp(env.timestamp());
      e.Namespace = env.namespace_();
      e.Topic = env.topic();
      e.TypeURL = env.event().type_url();
      e.Payload = env.event().value();
      (void)DecodeEventIDs(e.Topic, e.Payload, e);
      bool stop = false;
      util::Select().Send(*events, std::move(e), [](bool) {}).Recv(*impl->stop, [&] { stop = true; }).Wait();
      if (stop) break;
    }
    grpc::Status st = reader->Finish();
    {
      util::MutexLock lock(impl->mu);
      impl->ctx = nullptr;
    }
    if (!impl->cancelled) {
      (void)errs->TrySend(st.ok() ? util::Error("EOF") : FromStatus(st));
    }
  });
  return sub;
}

namespace {
util::Mutex globalMu;
ContainerdUtil* globalUtil GUARDED_BY(globalMu) = nullptr;
}  // namespace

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

}  // namespace kelvane::containerd
