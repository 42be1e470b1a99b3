// The containerd daemon's calls on grpc++: a channel on its Unix socket and
// the containers, tasks, images, content, events and version services.
#include <grpcpp/grpcpp.h>

#include "containerd/container_events.pb.h"
#include "containerd/containers.grpc.pb.h"
#include "containerd/content.grpc.pb.h"
#include "containerd/events.grpc.pb.h"
#include "containerd/images.grpc.pb.h"
#include "containerd/tasks.grpc.pb.h"
#include "containerd/version.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/util/containerd/grpc/grpc.h"
#include "pkg/util/containerd/transport.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containerd {

namespace pb = ::containerd;

namespace {

// The two parts are added: seconds 5 with nanos 250000000 is 5.25 s after the Unix epoch. A
// timestamp the daemon left unset reads as zero in both, hence the epoch itself.
util::Time FromTimestamp(const google::protobuf::Timestamp& t) {
  return util::Time(std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos()));
}

// The code survives only as a number in the text, for instance 4 for an expired deadline. Callers
// that must tell NOT_FOUND apart therefore test the status before converting it.
util::Error FromStatus(const grpc::Status& s) {
  return util::Error(util::Sprintf("rpc error: code = %d desc = %s", static_cast<int>(s.error_code()),
                                   s.error_message()));
}

// Holds the client context of a single call. gRPC does not allow a context to be used for a second
// call, so each method builds its own on the stack. The deadline is a point in time, not a length,
// so calls given the same options share what is left of it.
class CallContext {
 public:
  explicit CallContext(const CallOptions& o) {
    ctx.AddMetadata("containerd-namespace", o.ns);
    ctx.set_deadline(o.deadline);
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
    // Also catches values that a newer daemon might send, since proto3 enums are open.
    default: return "unknown";
  }
}

// The call starts with the first Read, so that making the stream is no
// I/O and a Cancel from before that start ends the call as it starts.
class GrpcEventStream final : public EventStream {
 public:
  // Only the request and the metadata are prepared here. No deadline is set, unlike in
  // CallContext, because a subscription has to stay open for as long as events may come.
  GrpcEventStream(pb::services::events::v1::Events::Stub* stub, const std::string& ns,
                  const std::vector<std::string>& filters)
      : stub_(stub) {
    ctx_.AddMetadata("containerd-namespace", ns);
    for (const auto& f : filters) req_.add_filters(f);
  }

  // Blocks until an event arrives or the stream ends; false covers a normal end, a failure and a
  // cancel alike, and Finish tells them apart. The IDs are only set, never cleared, so pass a
  // fresh envelope for each event.
  bool Read(Envelope& e) override {
    if (!reader_) reader_ = stub_->Subscribe(&ctx_, req_);
    pb::services::events::v1::Envelope env;
    if (!reader_->Read(&env)) return false;
    e.Timestamp = FromTimestamp(env.timestamp());
    e.Namespace = env.namespace_();
    e.Topic = env.topic();
    e.TypeURL = env.event().type_url();
    e.Payload = env.event().value();
    (void)DecodeEventIDs(e.Topic, e.Payload, e);
    return true;
  }

  util::Error Finish() override {
    // Without a first Read there is no call to take a status from, and reader_ is still null.
    if (!reader_) return util::Error("the event stream never started");
    grpc::Status st = reader_->Finish();
    return st.ok() ? util::Error() : FromStatus(st);
  }

  // Touches only the context, not reader_, so it can come from another thread while Read is
  // blocked, and makes that Read return false.
  void Cancel() override { ctx_.TryCancel(); }

 private:
  // Borrowed from the transport that made the stream, which must still exist at the first Read.
  pb::services::events::v1::Events::Stub* stub_;
  pb::services::events::v1::SubscribeRequest req_;
  // Declared before reader_ and so destroyed after it, because the reader uses the context until
  // it is gone.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<pb::services::events::v1::Envelope>> reader_;
};

class GrpcTransport final : public Transport {
 public:
  // The stubs are built from the member channel_, as the parameter has been moved from by then.
  // Members are initialised in declaration order, so channel_ must stay the first one.
  explicit GrpcTransport(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)),
        containers_(pb::services::containers::v1::Containers::NewStub(channel_)),
        tasks_(pb::services::tasks::v1::Tasks::NewStub(channel_)),
        images_(pb::services::images::v1::Images::NewStub(channel_)),
        content_(pb::services::content::v1::Content::NewStub(channel_)),
        events_(pb::services::events::v1::Events::NewStub(channel_)),
        version_(pb::services::version::v1::Version::NewStub(channel_)) {}

  std::expected<VersionInfo, util::Error> Version(const CallOptions& o) override {
    CallContext c(o);
    google::protobuf::Empty req;
    pb::services::version::v1::VersionResponse resp;
    grpc::Status st = version_->Version(&c.ctx, req, &resp);
    if (!st.ok()) return std::unexpected(FromStatus(st));
    return VersionInfo{resp.version(), resp.revision()};
  }

  std::expected<Container, util::Error> GetContainer(const CallOptions& o, const std::string& id) override {
    CallContext c(o);
    pb::services::containers::v1::GetContainerRequest req;
    req.set_id(id);
    pb::services::containers::v1::GetContainerResponse resp;
    grpc::Status st = containers_->Get(&c.ctx, req, &resp);
    // Tested before the general failure so that callers get a not-found error they can recognise,
    // not just status text.
    if (st.error_code() == grpc::StatusCode::NOT_FOUND) return std::unexpected(errors::NewNotFound(id));
    if (!st.ok()) return std::unexpected(FromStatus(st));
    return FromPB(resp.container());
  }

  std::expected<std::vector<Container>, util::Error> ListContainers(const CallOptions& o) override {
    CallContext c(o);
    pb::services::containers::v1::ListContainersRequest req;
    pb::services::containers::v1::ListContainersResponse resp;
    grpc::Status st = containers_->List(&c.ctx, req, &resp);
    if (!st.ok()) return std::unexpected(FromStatus(st));
    std::vector<Container> out;
    out.reserve(static_cast<size_t>(resp.containers_size()));
    for (const auto& x : resp.containers()) out.push_back(FromPB(x));
    return out;
  }

  std::expected<Image, util::Error> GetImage(const CallOptions& o, const std::string& name) override {
    CallContext cc(o);
    pb::services::images::v1::GetImageRequest req;
    req.set_name(name);
    pb::services::images::v1::GetImageResponse resp;
    grpc::Status st = images_->Get(&cc.ctx, req, &resp);
    if (st.error_code() == grpc::StatusCode::NOT_FOUND) return std::unexpected(errors::NewNotFound(name));
    if (!st.ok()) return std::unexpected(FromStatus(st));
    const auto& t = resp.image().target();
    // The size is that of the target descriptor, meaning the manifest or index blob itself, not
    // the sum of the image's layers.
    return Image{resp.image().name(), t.media_type(), t.digest(), t.size()};
  }

  std::expected<std::string, util::Error> ReadBlob(const CallOptions& o, const std::string& digest,
                                                   size_t max) override {
    CallContext c(o);
    pb::services::content::v1::ReadContentRequest req;
    req.set_digest(digest);
    auto reader = content_->Read(&c.ctx, req);
    pb::services::content::v1::ReadContentResponse chunk;
    std::string out;
    while (reader->Read(&chunk)) {
      // Checked before appending, so out never grows beyond max. With max 10 and 8 bytes held, a
      // chunk of 2 is accepted and one of 3 ends the read.
      if (out.size() + chunk.data().size() > max) {
        // Cancelling first lets Finish return without the rest of the blob being received; its
        // status is dropped because the size error is the one to report.
        c.ctx.TryCancel();
        (void)reader->Finish();
        return std::unexpected(util::Errorf("blob %s is larger than %d bytes", digest, max));
      }
      out += chunk.data();
    }
    // Read returns false at the end of the blob and on a failure alike. Only this status shows
    // whether out is complete, so it must be checked before out is returned.
    grpc::Status st = reader->Finish();
    if (!st.ok()) return std::unexpected(FromStatus(st));
    return out;
  }

  std::expected<std::string, util::Error> TaskStatus(const CallOptions& o, const std::string& id) override {
    CallContext cc(o);
    pb::services::tasks::v1::GetRequest req;
    req.set_container_id(id);
    pb::services::tasks::v1::GetResponse resp;
    grpc::Status st = tasks_->Get(&cc.ctx, req, &resp);
    if (st.error_code() == grpc::StatusCode::NOT_FOUND) {
      // The not-found error is wrapped rather than replaced, so the message says that the task is
      // missing while the cause stays attached.
      return std::unexpected(util::Errorf("no running task found: %w", errors::NewNotFound(id)));
    }
    if (!st.ok()) return std::unexpected(FromStatus(st));
    return StatusText(resp.process().status());
  }

  std::expected<Metric, util::Error> TaskMetrics(const CallOptions& o, const std::string& id) override {
    CallContext cc(o);
    pb::services::tasks::v1::MetricsRequest req;
    // This call takes filters instead of a container ID, so a missing task shows up as an empty
    // list with an OK status, which is turned into not-found below.
    req.add_filters("id==" + id);
    pb::services::tasks::v1::MetricsResponse resp;
    grpc::Status st = tasks_->Metrics(&cc.ctx, req, &resp);
    if (!st.ok()) return std::unexpected(FromStatus(st));
    if (resp.metrics_size() == 0) return std::unexpected(errors::NewNotFound(id));
    const auto& m = resp.metrics(0);
    // The payload stays encoded; its type URL goes with it so that DecodeCgroupMetrics can choose
    // the message later.
    return Metric{FromTimestamp(m.timestamp()), m.id(), m.data().type_url(), m.data().value()};
  }

  std::expected<std::vector<ProcessInfo>, util::Error> TaskPids(const CallOptions& o, const std::string& id) override {
    CallContext cc(o);
    pb::services::tasks::v1::ListPidsRequest req;
    req.set_container_id(id);
    pb::services::tasks::v1::ListPidsResponse resp;
    grpc::Status st = tasks_->ListPids(&cc.ctx, req, &resp);
    // NOT_FOUND gets no special treatment here, unlike in TaskStatus, and comes back as a plain
    // rpc error.
    if (!st.ok()) return std::unexpected(FromStatus(st));
    std::vector<ProcessInfo> out;
    for (const auto& p : resp.processes()) out.push_back(ProcessInfo{p.pid()});
    return out;
  }

  std::unique_ptr<EventStream> Subscribe(const std::string& ns, const std::vector<std::string>& filters) override {
    // Opens no call yet, so a failure to subscribe appears at the first Read and in Finish, not
    // here.
    return std::make_unique<GrpcEventStream>(events_.get(), ns, filters);
  }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::services::containers::v1::Containers::Stub> containers_;
  std::unique_ptr<pb::services::tasks::v1::Tasks::Stub> tasks_;
  std::unique_ptr<pb::services::images::v1::Images::Stub> images_;
  std::unique_ptr<pb::services::content::v1::Content::Stub> content_;
  std::unique_ptr<pb::services::events::v1::Events::Stub> events_;
  std::unique_ptr<pb::services::version::v1::Version::Stub> version_;
};

}  // namespace

// True means that the topic is known and its payload parsed, not that an ID was found. On false,
// out is left as it was.
bool DecodeEventIDs(std::string_view topic, std::string_view payload, Envelope& out) {
  auto parse = [&](google::protobuf::MessageLite& m) {
    return m.ParseFromArray(payload.data(), static_cast<int>(payload.size()));
  };
  // Proto3 does not tell an unset string from an empty one, so empty counts as absent and the
  // optional stays without a value.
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
    // The exit and delete topics must be tested before the "/tasks/" prefix below, which reads
    // only the container ID and would lose the second one.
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
    // Fields that TaskOOM does not define are kept as unknown fields by protobuf and do not fail
    // the parse, which lets one message type serve all these topics.
    if (!parse(m)) return false;
    set(out.ContainerID, m.container_id());
  } else {
    return false;
  }
  return true;
}

std::expected<std::shared_ptr<Transport>, util::Error> DialGrpc(const std::string& socketPath, util::Duration timeout) {
  grpc::ChannelArguments args;
  // 16 << 20 is 16 MiB, above gRPC's default of 4 MiB. A container listing comes as one message
  // with every container's full configuration, and a larger one would fail the call.
  args.SetInt(GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, 16 << 20);
  auto channel = grpc::CreateCustomChannel("unix:" + socketPath, grpc::InsecureChannelCredentials(), args);
  // Creating the channel does not connect it; this wait starts the connection and blocks until it
  // is ready. A missing socket is retried until the time-out, so it ends in the same error as a
  // daemon that does not answer.
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + timeout)) {
    return std::unexpected(util::Errorf("failed to dial %q: context deadline exceeded", socketPath));
  }
  return std::make_shared<GrpcTransport>(std::move(channel));
}

}  // namespace kelvane::containerd

// The module's entries behind containerd::Dial and DecodeTaskMetrics.
extern "C" std::expected<std::shared_ptr<kelvane::containerd::Transport>, kelvane::util::Error>
kelvane_grpcmod_containerd_dial(const std::string& socketPath, kelvane::util::Duration timeout) {
  // The transport's virtual methods and its deleter are code of this module, so the module must
  // stay loaded while any transport from here is alive.
  return kelvane::containerd::DialGrpc(socketPath, timeout);
}
