// The containerd event subscriber: one listening task per check, started by
// a run and ended by the check's Cancel.
#include "containerd/container_events.pb.h"
#include "containerd/image_task_events.pb.h"
#include "containerd/task_create.pb.h"
#include "pkg/collector/corechecks/containers/containerd/containerd_impl.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::collector::corechecks::containers::containerd {

namespace {

namespace pbe = ::containerd::events;
namespace pbi = ::containerd::services::images::v1;

template <class M>
bool Parse(const cd::Envelope& env, M& m) {
  return m.ParseFromArray(env.Payload.data(), static_cast<int>(env.Payload.size()));
}

std::map<std::string, std::string> Labels(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace

std::optional<containerdEvent> DecodeEnvelope(const cd::Envelope& env) {
  containerdEvent ev;
  ev.Timestamp = env.Timestamp;
  ev.Topic = env.Topic;
  ev.Namespace = env.Namespace;
  const std::string& t = env.Topic;
  auto failed = [&](const char* kind) -> std::optional<containerdEvent> {
    (void)log::Errorf("Could not process %s event from Containerd: %v", kind,
                      util::Errorf("cannot decode the %s payload", t));
    return std::nullopt;
  };
  if (t == "/containers/create") {
    pbe::ContainerCreate m;
    if (!Parse(env, m)) return failed("create");
    ev.ID = m.id();
    ev.Message = util::Sprintf("Container %s started, running the image %s", m.id(), m.image());
  } else if (t == "/containers/update") {
    pbe::ContainerUpdate m;
    if (!Parse(env, m)) return failed("update");
    ev.ID = m.id();
    ev.Message =
        util::Sprintf("Container %s updated, running image %s. Snapshot key: %s", m.id(), m.image(), m.snapshot_key());
    ev.Extra = Labels(m.labels());
  } else if (t == "/containers/delete") {
    pbe::ContainerDelete m;
    if (!Parse(env, m)) return failed("delete");
    ev.ID = m.id();
    ev.Message = util::Sprintf("Container %s deleted", m.id());
  } else if (t == "/images/create") {
    pbi::ImageCreate m;
    if (!Parse(env, m)) return failed("create");
    ev.ID = m.name();
    ev.Message = util::Sprintf("Image %s created", m.name());
    ev.Extra = Labels(m.labels());
  } else if (t == "/images/update") {
    pbi::ImageUpdate m;
    if (!Parse(env, m)) return failed("update");
    ev.ID = m.name();
    ev.Message = util::Sprintf("Image %s updated", m.name());
    ev.Extra = Labels(m.labels());
  } else if (t == "/images/delete") {
    pbi::ImageDelete m;
    if (!Parse(env, m)) return failed("delete");
    ev.ID = m.name();
    ev.Message = util::Sprintf("Image %s deleted", m.name());
  } else if (t == "/tasks/create") {
    pbe::TaskCreate m;
    if (!Parse(env, m)) return failed("create");
    ev.ID = m.container_id();
    ev.Message = util::Sprintf("Task %s created with PID %d", m.container_id(), m.pid());
  } else if (t == "/tasks/exit") {
    pbe::TaskExit m;
    if (!Parse(env, m)) return failed("exit");
    ev.ID = m.container_id();
    ev.Message = util::Sprintf("Task %s exited with exit code %d", m.container_id(), m.exit_status());
  } else if (t == "/tasks/delete") {
    pbe::TaskDelete m;
    if (!Parse(env, m)) return failed("delete");
    ev.ID = m.container_id();
    ev.Message = util::Sprintf("Task %s deleted with exit code %d", m.container_id(), m.exit_status());
  } else if (t == "/tasks/oom") {
    pbe::TaskOOM m;
    if (!Parse(env, m)) return failed("oom");
    ev.ID = m.container_id();
    ev.Message = util::Sprintf("Task %s ran out of memory", m.container_id());
  } else if (t == "/tasks/paused") {
    pbe::TaskPaused m;
    if (!Parse(env, m)) return failed("pause");
    ev.ID = m.container_id();
    ev.Message = util::Sprintf("Task %s was paused", m.container_id());
  } else if (t == "/tasks/resumed") {
    pbe::TaskResumed m;
    if (!Parse(env, m)) return failed("resume");
    ev.ID = m.container_id();
    ev.Message = util::Sprintf("Task %s was resumed", m.container_id());
  } else {
    log::Tracef("Unsupported event type from Containerd: %s ", t);
    return std::nullopt;
  }
  return ev;
}

subscriber::subscriber(std::string name, std::string ns, std::vector<std::string> filters, int64_t collectionTimestamp)
    : name_(std::move(name)),
      filters_(std::move(filters)),
      namespace_(std::move(ns)),
      collectionTimestamp_(collectionTimestamp) {}

subscriber::~subscriber() { Stop(); }

void subscriber::SetFilters(std::vector<std::string> filters) {
  util::MutexLock lock(mu_);
  filters_ = std::move(filters);
}

bool subscriber::IsRunning() const {
  util::MutexLock lock(mu_);
  return isRunning_;
}

int64_t subscriber::CollectionTimestamp() const {
  util::MutexLock lock(mu_);
  return collectionTimestamp_;
}

void subscriber::addEvents(containerdEvent ev) {
  util::MutexLock lock(mu_);
  events_.push_back(std::move(ev));
}

std::vector<containerdEvent> subscriber::Flush(int64_t nowSeconds) {
  util::MutexLock lock(mu_);
  if (events_.empty()) {
    log::Tracef("No events collected in the last %d seconds", nowSeconds - collectionTimestamp_);
    return {};
  }
  collectionTimestamp_ = nowSeconds;
  std::vector<containerdEvent> out = std::exchange(events_, {});
  log::Debugf("Collecting %d events from Containerd", out.size());
  return out;
}

void subscriber::CheckEvents(Client& client) {
  log::Infof("Starting routine to collect Containerd events ...");
  util::MutexLock task(taskMu_);
  if (IsRunning()) {
    log::Debugf("%s", util::Error("subscriber is already running the event listener routine"));
    return;
  }
  // A task whose stream broke has ended on its own: collect it first.
  if (task_.joinable()) task_.join();
  std::vector<std::string> filters;
  {
    util::MutexLock lock(mu_);
    filters = filters_;
  }
  std::shared_ptr<cd::Subscription> sub(client.Subscribe(filters).release());
  if (!sub) return;
  {
    util::MutexLock lock(mu_);
    isRunning_ = true;
  }
  stop_ = std::make_shared<util::Chan<util::Signal>>(0);
  auto stop = stop_;
  auto started = util::TryStartThread("ctrd-check-evts", [this, sub, stop] { listen(sub, stop); });
  if (!started) {
    (void)log::Errorf("cannot start the containerd event task: %s", started.error());
    util::MutexLock lock(mu_);
    isRunning_ = false;
    return;
  }
  task_ = std::move(*started);
}

void subscriber::listen(std::shared_ptr<cd::Subscription> sub, std::shared_ptr<util::Chan<util::Signal>> stop) {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(sub->events.get(),
              [&](std::optional<cd::Envelope> env) {
                if (!env) {
                  done = true;
                  util::MutexLock lock(mu_);
                  isRunning_ = false;
                  return;
                }
                if (auto ev = DecodeEnvelope(*env)) addEvents(std::move(*ev));
              })
        .Recv(sub->errors.get(),
              [&](std::optional<util::Error> err) {
                done = true;
                {
                  util::MutexLock lock(mu_);
                  isRunning_ = false;
                }
                (void)log::Errorf("Error while streaming logs from containerd: %s",
                                  err ? err->message() : std::string("EOF"));
                log::Debugf("%s", util::Error("stopping Containerd event listener routine"));
              })
        .Recv(stop.get(),
              [&] {
                done = true;
                {
                  util::MutexLock lock(mu_);
                  isRunning_ = false;
                }
                log::Debugf("Context of the event listener routine was canceled");
              })
        .Wait();
  }
  sub->Cancel();
}

void subscriber::Stop() {
  util::MutexLock task(taskMu_);
  if (stop_) stop_->Close();
  if (task_.joinable()) task_.join();
  stop_.reset();
}

void computeEvents(const std::vector<containerdEvent>& events, aggregator::Sender& sender,
                   const ::kelvane::containers::Filter* filter) {
  for (const auto& e : events) {
    const size_t a = e.Topic.find('/');
    const size_t b = a == std::string::npos ? std::string::npos : e.Topic.find('/', a + 1);
    const std::string kind = a == std::string::npos
                                 ? std::string()
                                 : e.Topic.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    if (kind == "images" && filter && filter->IsExcluded("", e.ID, "")) continue;
    metrics::Event out;
    out.Title = util::Sprintf("Event on %s from Containerd", kind);
    out.Text = e.Message;
    out.Ts = std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp.time_since_epoch()).count();
    out.Priority = std::string(metrics::kEventPriorityNormal);
    out.AggregationKey = util::Sprintf("containerd:%s", e.Topic);
    out.SourceTypeName = "containerd";
    out.EventType = "containerd";
    for (const auto& [k, v] : e.Extra) out.Tags.push_back(k + ":" + v);
    if (kind == "containers" || kind == "tasks") {
      auto t = tagger::Tag("container_id://" + e.ID, ::kelvane::tagger::collectors::HighCardinality);
      if (t) {
        for (auto& x : *t) out.Tags.push_back(std::move(x));
      } else {
        (void)log::Errorf("Could not retrieve tags for the container %s: %v", e.ID, t.error());
      }
    }
    sender.Event(std::move(out));
  }
}

}  // namespace kelvane::collector::corechecks::containers::containerd
