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

// Parses the payload bytes into the message type the caller picked from the topic. It returns
// false for malformed bytes, but an empty payload parses successfully and leaves the fields at
// their defaults.
template <class M>
bool Parse(const cd::Envelope& env, M& m) {
  return m.ParseFromArray(env.Payload.data(), static_cast<int>(env.Payload.size()));
}

// Copying out of protobuf's unordered map into a std::map puts the labels in key order, so
// computeEvents appends their tags in a stable order.
std::map<std::string, std::string> Labels(const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace

// Picks the protobuf type by exact topic match and fills ID, Message and, where labels are read,
// Extra. An unsupported topic and an undecodable payload both give nullopt; they differ only in
// what is logged.
std::optional<containerdEvent> DecodeEnvelope(const cd::Envelope& env) {
  containerdEvent ev;
  ev.Timestamp = env.Timestamp;
  ev.Topic = env.Topic;
  ev.Namespace = env.Namespace;
  const std::string& t = env.Topic;
  // The kind names just the operation, so "create" serves containers, images and tasks alike; the
  // topic in the inner error tells them apart.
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
    // Image events use the image name as ID, and computeEvents hands that ID to the filter as the
    // name to test.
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
    // Task events are identified by their container, which lets computeEvents look up tags for
    // them exactly as it does for container events.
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

// The state sits behind a shared_ptr because the detached listening task keeps its own reference
// and may outlive this object.
subscriber::subscriber(std::string name, std::string ns, std::vector<std::string> filters, int64_t collectionTimestamp)
    : st_(std::make_shared<State>()) {
  util::MutexLock lock(st_->mu);
  st_->name = std::move(name);
  st_->filters = std::move(filters);
  st_->ns = std::move(ns);
  st_->collectionTimestamp = collectionTimestamp;
}

// The new filters apply from the next subscription: CheckEvents copies them once before
// subscribing, so a stream already open keeps its old ones.
void subscriber::SetFilters(std::vector<std::string> filters) {
  util::MutexLock lock(st_->mu);
  st_->filters = std::move(filters);
}

bool subscriber::IsRunning() const {
  util::MutexLock lock(st_->mu);
  return st_->isRunning;
}

int64_t subscriber::CollectionTimestamp() const {
  util::MutexLock lock(st_->mu);
  return st_->collectionTimestamp;
}

// Hands over the buffered events and moves the collection time forward only when there were some.
// With a collection time of 100, empty flushes at 115 and 130 log 15 and then 30 seconds.
std::vector<containerdEvent> subscriber::Flush(int64_t nowSeconds) {
  util::MutexLock lock(st_->mu);
  if (st_->events.empty()) {
    log::Tracef("No events collected in the last %d seconds", nowSeconds - st_->collectionTimestamp);
    return {};
  }
  st_->collectionTimestamp = nowSeconds;
  // Taking the buffer and emptying it under one lock means an event is returned by a single Flush;
  // one arriving later waits for the next.
  std::vector<containerdEvent> out = std::exchange(st_->events, {});
  log::Debugf("Collecting %d events from Containerd", out.size());
  return out;
}

// Starts a listening task unless one is marked as running. Failing to subscribe or to start the
// thread leaves isRunning false, so a later call can try again.
void subscriber::CheckEvents(Client& client) {
  log::Infof("Starting routine to collect Containerd events ...");
  // Held for the whole call, so two concurrent callers cannot both find isRunning false and open
  // two streams. It is taken before the state mutex, an order to keep.
  util::MutexLock task(taskMu_);
  if (IsRunning()) {
    log::Debugf("%s", util::Error("subscriber is already running the event listener routine"));
    return;
  }
  std::vector<std::string> filters;
  {
    // The filters are copied in a short scope so that Subscribe runs without the state mutex,
    // which Flush also needs.
    util::MutexLock lock(st_->mu);
    filters = st_->filters;
  }
  std::shared_ptr<cd::Subscription> sub(client.Subscribe(filters).release());
  if (!sub) return;
  {
    util::MutexLock lock(st_->mu);
    // Must be set before the thread starts: a stream that ended at once would set it to false, and
    // a later write of true would block all further starts.
    st_->isRunning = true;
  }
  // Captures the state and the subscription by value and not the subscriber itself, so the task
  // never touches a destroyed object.
  auto started = util::TryStartThread("ctrd-check-evts", [st = st_, sub] { listen(st, sub); });
  if (!started) {
    (void)log::Errorf("cannot start the containerd event task: %s", started.error());
    util::MutexLock lock(st_->mu);
    st_->isRunning = false;
    return;
  }
  // Nobody waits for the task: it ends with its stream.
  started->detach();
}

// Buffers decoded events until the event channel yields nothing or the error channel delivers,
// then cancels the subscription. Both endings clear isRunning, which is what allows CheckEvents to
// start another task.
void subscriber::listen(std::shared_ptr<State> st, std::shared_ptr<cd::Subscription> sub) {
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(sub->events.get(),
              [&](std::optional<cd::Envelope> env) {
                if (!env) {
                  done = true;
                  util::MutexLock lock(st->mu);
                  st->isRunning = false;
                  return;
                }
                // Decoding happens before the lock is taken, so only the append holds up Flush. An
                // envelope that gives nullopt is skipped and the stream goes on.
                if (auto ev = DecodeEnvelope(*env)) {
                  util::MutexLock lock(st->mu);
                  st->events.push_back(std::move(*ev));
                }
              })
        .Recv(sub->errors.get(),
              [&](std::optional<util::Error> err) {
                // Whatever arrives here ends the loop, including an empty value, which is logged
                // as "EOF".
                done = true;
                {
                  util::MutexLock lock(st->mu);
                  st->isRunning = false;
                }
                (void)log::Errorf("Error while streaming logs from containerd: %s",
                                  err ? err->message() : std::string("EOF"));
                log::Debugf("%s", util::Error("stopping Containerd event listener routine"));
              })
        .Wait();
  }
  sub->Cancel();
}

// Turns flushed events into aggregator events, in order. A null filter excludes nothing.
void computeEvents(const std::vector<containerdEvent>& events, aggregator::Sender& sender,
                   const ::kelvane::containers::Filter* filter) {
  for (const auto& e : events) {
    const size_t a = e.Topic.find('/');
    const size_t b = a == std::string::npos ? std::string::npos : e.Topic.find('/', a + 1);
    // Takes the first topic segment: "/images/create" has slashes at 0 and 7, so six characters
    // from position 1 give "images". Without a second slash the rest of the topic is used, and
    // without any slash the kind is empty.
    const std::string kind = a == std::string::npos
                                 ? std::string()
                                 : e.Topic.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
    // Only image events are filtered; container and task events pass whatever their image.
    if (kind == "images" && filter && filter->IsExcluded("", e.ID, "")) continue;
    metrics::Event out;
    out.Title = util::Sprintf("Event on %s from Containerd", kind);
    out.Text = e.Message;
    // The cast drops the fraction of a second, so 12.9 s becomes 12.
    out.Ts = std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp.time_since_epoch()).count();
    out.Priority = std::string(metrics::kEventPriorityNormal);
    // The key holds the topic but no ID, so events of the same type on different containers share
    // it.
    out.AggregationKey = util::Sprintf("containerd:%s", e.Topic);
    out.SourceTypeName = "containerd";
    out.EventType = "containerd";
    for (const auto& [k, v] : e.Extra) out.Tags.push_back(k + ":" + v);
    if (kind == "containers" || kind == "tasks") {
      // A failed lookup is logged and the event is still sent, with only its label tags.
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
