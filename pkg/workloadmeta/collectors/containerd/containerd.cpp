/*
 * Feeds the containers of containerd into the workload store and keeps them current. Start
 * subscribes to events, sends one batch made from a listing and then leaves the work to a thread
 * that runs stream(). Listing and live events share ignoreEvent and buildCollectorEvent, so both
 * produce the same kind of set and unset. known_ remembers the ids reported as present, which lets
 * a new listing after a broken stream unset what has gone. known_ and sub_ have no lock: Start
 * uses them before the thread exists, the thread owns them while it runs, and Stop joins it before
 * touching sub_.
 */
#include "pkg/workloadmeta/collectors/containerd/containerd.h"

#include "pkg/config/features.h"
#include "pkg/errors/errors.h"
#include "pkg/status/health/health.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::workloadmeta::collectors::containerd {

namespace cd = kelvane::containerd;

// The list is built once, on first use. buildCollectorEvent must know each topic named here; one
// added just to this list would end as an "unknown action type" warning.
const std::vector<std::string>& TopicFilters() {
  static const std::vector<std::string> filters = [] {
    std::vector<std::string> out;
    for (const char* t : {"/containers/create", "/containers/update", "/containers/delete", "/tasks/start",
                          "/tasks/oom", "/tasks/exit", "/tasks/delete", "/tasks/paused", "/tasks/resumed"}) {
      out.push_back(util::Sprintf("topic==%q", std::string(t)));
    }
    return out;
  }();
  return filters;
}

Collector::Collector(ClientGetter getter, bool needFeature, util::Duration firstBackoff, health::Catalog* liveness)
    : getter_(getter ? std::move(getter) : ClientGetter(&cd::GetContainerdUtil)),
      needFeature_(needFeature),
      firstBackoff_(firstBackoff),
      liveness_(liveness) {}

Collector::~Collector() { Stop(); }

// The order matters: cancelling wakes the thread, and joining it ensures that resubscribe() no
// longer replaces sub_ when it is cancelled here. Calling it before Start or a second time works,
// since cancel_ starts as a no-op and the thread is joined once. It must not run on the
// collector's own thread, which cannot join itself.
void Collector::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
  if (sub_) sub_->Cancel();
}

util::Error Collector::Start(const util::Context& ctx, Store& store) {
  if (needFeature_ && !config::IsFeaturePresent(config::kContainerd)) {
    return errors::NewDisabled(kComponentName, "Agent is not running on containerd");
  }
  store_ = &store;
  auto cu = getter_();
  if (!cu) return cu.error();
  client_ = *cu;
  auto pause = containers::GetPauseContainerFilter();
  if (pause.err) return pause.err;
  pause_ = pause.filter;
  // Subscribing comes before listing so that a container created between the two steps is not
  // missed. It may then be reported twice, which merely sets it again.
  sub_ = client_->Subscribe(TopicFilters());
  if (util::Error err = generateEventsFromContainerList(ctx, false)) {
    sub_->Cancel();
    // Cleared so that a later Stop does not cancel the same subscription again.
    sub_.reset();
    return err;
  }
  // A child context lets Stop end the thread without ending the caller's context, while the end of
  // the caller's context still reaches the thread.
  auto [sctx, cancel] = util::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = util::StartThread("wlm-containerd", [this, sctx] { stream(sctx); });
  return {};
}

// Wraps each listed container in a made-up create event and sends the results as one batch. With
// resync, ids known before but not listed now are unset: if known_ is {a, b} and the listing gives
// {b, c}, the batch sets b and c, unsets a, and known_ becomes {b, c}.
util::Error Collector::generateEventsFromContainerList(const util::Context& ctx, bool resync) {
  auto list = client_->Containers();
  // Returning here leaves known_ untouched, so the ids are still there for a later resync to
  // compare with.
  if (!list) return list.error();
  std::vector<CollectorEvent> events;
  std::set<std::string> listed;
  for (const auto& c : *list) {
    cd::Envelope env;
    env.Timestamp = util::Now();
    env.Topic = "/containers/create";
    env.TypeURL = "containerd.events.ContainerCreate";
    env.ID = c.ID;
    auto ignore = ignoreEvent(ctx, env);
    // A failed check does not drop the container; buildCollectorEvent fetches it again and
    // decides.
    if (!ignore) {
      log::Debugf("Error while deciding to ignore event, keeping it: %s", ignore.error());
    } else if (*ignore) {
      continue;
    }
    auto ev = buildCollectorEvent(ctx, env);
    if (!ev) {
      log::Warnf("%s", ev.error());
      continue;
    }
    listed.insert(c.ID);
    events.push_back(std::move(*ev));
  }
  if (resync) {
    for (const std::string& id : known_) {
      if (listed.contains(id)) continue;
      events.push_back(CollectorEvent{EventTypeUnset, std::string(SourceContainerd),
                                      std::make_shared<EntityIDEntity>(EntityID{std::string(KindContainer), id})});
    }
  }
  known_ = std::move(listed);
  if (!events.empty()) store_->Notify(std::move(events));
  return {};
}

// Container events carry the id in ID and task events in ContainerID; an event with neither is
// ignored.
std::expected<bool, util::Error> Collector::ignoreEvent(const util::Context& ctx, const cd::Envelope& ev) {
  const std::optional<std::string>& id = ev.ID ? ev.ID : ev.ContainerID;
  if (!id) return true;
  auto c = client_->ContainerWithContext(ctx, *id);
  if (!c) {
    // A deleted container can no longer be fetched. Its event must still pass, or the unset would
    // not reach the store.
    if (errors::IsNotFound(c.error())) return false;
    return std::unexpected(c.error());
  }
  // Without a filter nothing is excluded. The match rests on the image alone, as the other two
  // arguments are empty.
  return pause_ && pause_->IsExcluded("", c->Image, "");
}

std::expected<CollectorEvent, util::Error> Collector::buildCollectorEvent(const util::Context& ctx,
                                                                          const cd::Envelope& ev) {
  const std::string& t = ev.Topic;
  if (t == "/containers/create" || t == "/containers/update") {
    if (!ev.ID) return std::unexpected(util::Error("missing ID in containerd event"));
    return createSetEvent(ctx, *ev.ID);
  }
  // Built from the id alone, because the container's details are gone by now.
  if (t == "/containers/delete") {
    if (!ev.ID) return std::unexpected(util::Error("missing ID in containerd event"));
    return CollectorEvent{EventTypeUnset, std::string(SourceContainerd),
                          std::make_shared<EntityIDEntity>(EntityID{std::string(KindContainer), *ev.ID})};
  }
  // The end of a task is a set, not an unset: the container still exists, and reading it again
  // shows that it no longer runs.
  if (t == "/tasks/start" || t == "/tasks/oom" || t == "/tasks/exit" || t == "/tasks/delete" || t == "/tasks/paused" ||
      t == "/tasks/resumed") {
    if (!ev.ContainerID) return std::unexpected(util::Error("missing ID in containerd event"));
    return createSetEvent(ctx, *ev.ContainerID);
  }
  return std::unexpected(util::Errorf("unknown action type %s, ignoring", t));
}

// Reads the container afresh, so a set carries its complete present state whatever the event was.
// A failed read gives up the event, except for an image name that cannot be split and a missing
// task.
std::expected<CollectorEvent, util::Error> Collector::createSetEvent(const util::Context& ctx, const std::string& id) {
  auto c = client_->ContainerWithContext(ctx, id);
  if (!c) return std::unexpected(util::Errorf("could not fetch container %s: %s", id, c.error()));
  auto fail = [&](const util::Error& e) {
    return std::unexpected(util::Errorf("could not fetch info for container %s: %s", id, e));
  };
  auto spec = client_->GetSpec(*c);
  if (!spec) return fail(spec.error());
  auto env = client_->EnvVars(*c);
  if (!env) return fail(env.error());
  auto image = client_->GetImage(*c);
  if (!image) return fail(image.error());
  NewContainerImageResult img = NewContainerImage(image->Name);
  if (img.err) log::Debugf("cannot split image name %q: %s", image->Name, img.err);
  std::string status;
  if (auto st = client_->Status(*c)) {
    // A container without a task, such as one created but not yet started, has no status. The text
    // stays empty and Running becomes false. The not-found error may be wrapped, hence the look
    // one level deeper.
    status = *st;
  } else if (!errors::IsNotFound(st.error()) && !errors::IsNotFound(st.error().Unwrap())) {
    return fail(st.error());
  }
  auto out = std::make_shared<Container>();
  out->Kind = std::string(KindContainer);
  out->ID = c->ID;
  out->Labels = c->Labels;
  out->Image = img.image;
  out->EnvVars = std::move(*env);
  out->Hostname = spec->Hostname;
  out->Runtime = std::string(ContainerRuntimeContainerd);
  out->State.Running = status == "running";
  out->State.StartedAt = c->CreatedAt;
  return CollectorEvent{EventTypeSet, std::string(SourceContainerd), std::move(out)};
}

util::Error Collector::handleEvent(const util::Context& ctx, const cd::Envelope& ev) {
  auto ignore = ignoreEvent(ctx, ev);
  // Stricter than the listing: here a failed check drops the event, and stream() logs the error.
  if (!ignore) return ignore.error();
  if (*ignore) return {};
  auto e = buildCollectorEvent(ctx, ev);
  if (!e) return e.error();
  const std::string id = e->Entity->GetID().ID;
  // Kept in step with what the store is told, since the next resync finds vanished containers by
  // comparing with this set.
  if (e->Type == EventTypeSet) {
    known_.insert(id);
  } else {
    known_.erase(id);
  }
  store_->Notify({std::move(*e)});
  return {};
}

bool Collector::resubscribe(const util::Context& ctx, const health::Handle& h) {
  util::Duration delay = firstBackoff_;
  while (true) {
    // The deadline is fixed outside the inner loop, so a heartbeat wakes the wait without making
    // it longer.
    const auto until = std::chrono::steady_clock::now() + delay;
    bool done = false, due = false;
    while (!done && !due) {
      util::Select()
          .Recv(ctx.Done(), [&] { done = true; })
          .Recv(h.C(), [&] { ++heartbeats_; })  // still alive while waiting
          .Deadline(until, [&] { due = true; })
          .Wait();
    }
    if (done) return false;
    // Used as a probe for whether the daemon answers again; if it does not, the wait grows.
    if (client_->Metadata()) {
      sub_ = client_->Subscribe(TopicFilters());
      // A failed listing is logged but keeps the new stream, so live events flow again.
      if (util::Error err = generateEventsFromContainerList(ctx, true)) {
        log::Warnf("cannot list the containers of containerd again: %s", err);
      }
      log::Infof("containerd event stream open again");
      return true;
    }
    // From 1 s the waits run 1, 2, 4 up to 256 s and then stay at 300 s. A first wait above five
    // minutes is used once in full.
    delay = std::min<util::Duration>(delay * 2, std::chrono::minutes(5));
  }
}

void Collector::stream(util::Context ctx) {
  const std::string name(kComponentName);
  health::Handle h = liveness_ ? liveness_->Register(name) : health::RegisterLiveness(name);
  bool done = false;
  while (!done) {
    bool broken = false;
    util::Select()
        .Recv(h.C(), [&] { ++heartbeats_; })
        .Recv(sub_->events.get(),
              [&](std::optional<cd::Envelope> ev) {
                // A closed event channel is no signal by itself; the error channel decides whether
                // the stream is broken.
                if (!ev) return;
                if (util::Error err = handleEvent(ctx, *ev)) log::Warnf("%s", err);
              })
        .Recv(sub_->errors.get(),
              [&](std::optional<util::Error> err) {
                (void)log::Errorf("containerd event stream broken, subscribing again: %s",
                                  err ? *err : util::Error("closed"));
                // The handler just sets a flag. Subscribing again here would destroy the channels
                // that this Select is still using.
                broken = true;
              })
        .Recv(ctx.Done(), [&] { done = true; })
        .Wait();
    if (broken) {
      sub_->Cancel();
      // Heartbeats are taken while waiting: the collector stays alive.
      if (!resubscribe(ctx, h)) done = true;
    }
  }
  // The handle must go back to the same catalog that issued it above.
  util::Error err = liveness_ ? liveness_->Deregister(h) : health::Deregister(h);
  if (err) log::Warnf("error de-registering health check: %s", err);
}

void Register() {
  // Stores a factory, so no client is fetched until a collector is made and started.
  DefaultCatalog()[std::string(kCollectorName)] = [] { return std::make_unique<Collector>(); };
}

}  // namespace kelvane::workloadmeta::collectors::containerd
