/*
 * Feeds the containers of Docker into the workload store. Start subscribes to container events,
 * sends one batch made from a listing and then hands over to a thread running stream(), which
 * passes events to handleEvent. Listing and live events meet in buildCollectorEvent, which
 * inspects the container for a set and needs just its id for an unset; the free functions below it
 * turn inspect data into image, environment and ports. known_ holds the ids reported as present
 * and has no lock, because Start finishes with it before the thread begins. When the subscription
 * ends, collection ends too, and a resync event asks for a new listing.
 */
#include "pkg/workloadmeta/collectors/docker/docker.h"

#include <charconv>

#include "pkg/config/features.h"
#include "pkg/errors/errors.h"
#include "pkg/status/health/health.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::workloadmeta::collectors::docker {

namespace dk = kelvane::docker;

Collector::Collector(ClientGetter getter, bool needFeature)
    : getter_(getter ? std::move(getter) : ClientGetter(&dk::GetDockerUtil)), needFeature_(needFeature) {}

Collector::~Collector() { Stop(); }

// There is no unsubscribing here: the thread does that itself on its way out of stream(), so after
// the join it is done. Before Start, cancel_ and the thread test make this a no-op, provided
// cancel_ starts as one.
void Collector::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

util::Error Collector::Start(const util::Context& ctx, Store& store) {
  if (needFeature_ && !config::IsFeaturePresent(config::kDocker)) {
    return errors::NewDisabled(kComponentName, "Agent is not running on Docker");
  }
  store_ = &store;
  auto du = getter_();
  if (!du) return du.error();
  du_ = *du;
  auto pause = containers::GetPauseContainerFilter();
  // A missing filter does not stop the collector; it goes on with whatever filter came back.
  if (pause.err) log::Warnf("Can't get pause container filter, no filtering will be applied: %s", pause.err);
  // The component name is the key of the subscription, so the calls that unsubscribe must pass the
  // same one. Subscribing before listing closes the gap in which a new container could be missed.
  auto sub = du_->SubscribeToContainerEvents(std::string(kComponentName), pause.filter);
  if (!sub) return sub.error();
  sub_ = *sub;
  // No thread runs yet that would unsubscribe on leaving stream(), so a failed listing has to undo
  // the subscription here.
  if (util::Error err = generateEventsFromContainerList(ctx, false)) {
    (void)du_->UnsubscribeFromContainerEvents(std::string(kComponentName));
    return err;
  }
  // The child context lets Stop end the thread without ending the caller's context. The thread
  // starts last because it uses the fields set above without a lock.
  auto [sctx, cancel] = util::WithCancel(ctx);
  cancel_ = cancel;
  thread_ = util::StartThread("wlm-docker", [this, sctx] { stream(sctx); });
  return {};
}

// Treats each listed container as if it had just started and sends the results as one batch. With
// resync, known ids that are not listed are unset: known_ {a, b} and a listing of {b, c} give sets
// for b and c, an unset for a, and known_ {b, c}.
util::Error Collector::generateEventsFromContainerList(const util::Context& ctx, bool resync) {
  auto list = du_->RawContainerList(ctx, {});
  // Leaves known_ as it was, so a later resync can still find what has gone.
  if (!list) return list.error();
  std::vector<CollectorEvent> events;
  std::set<std::string> listed;
  for (const auto& c : *list) {
    dk::ContainerEvent ev;
    ev.ContainerID = c.ID;
    ev.Action = "start";
    auto e = buildCollectorEvent(ctx, ev);
    // One container that cannot be inspected, perhaps because it ended after the listing, does not
    // cost the others their place in the batch.
    if (!e) {
      log::Warnf("%s", e.error());
      continue;
    }
    listed.insert(c.ID);
    events.push_back(std::move(*e));
  }
  if (resync) {
    for (const std::string& id : known_) {
      if (listed.contains(id)) continue;
      events.push_back(CollectorEvent{EventTypeUnset, std::string(SourceDocker),
                                      std::make_shared<EntityIDEntity>(EntityID{std::string(KindContainer), id})});
    }
  }
  known_ = std::move(listed);
  if (!events.empty()) store_->Notify(std::move(events));
  return {};
}

util::Error Collector::handleEvent(const util::Context& ctx, const dk::ContainerEvent& ev) {
  // A resync event concerns no single container. It is handled before buildCollectorEvent, which
  // would reject it as an unknown action.
  if (ev.Action == dk::kActionResync) return generateEventsFromContainerList(ctx, true);
  auto e = buildCollectorEvent(ctx, ev);
  if (!e) return e.error();
  // known_ follows what the store is told; a later resync relies on it to find containers that
  // ended unseen.
  if (e->Type == EventTypeSet) {
    known_.insert(ev.ContainerID);
  } else {
    known_.erase(ev.ContainerID);
  }
  store_->Notify({std::move(*e)});
  return {};
}

void Collector::stream(util::Context ctx) {
  health::Handle h = health::RegisterLiveness(std::string(kComponentName));
  bool done = false;
  while (!done) {
    util::Select()
        .Recv(h.C(), [] {})
        .Recv(sub_.events.get(),
              [&](std::optional<dk::ContainerEventPtr> ev) {
                if (!ev) {  // the subscription ended
                  done = true;
                  return;
                }
                // A null event pointer is skipped, while an empty optional above means the channel
                // is closed.
                if (*ev) {
                  if (util::Error err = handleEvent(ctx, **ev)) log::Warnf("%s", err);
                }
              })
        .Recv(sub_.errors.get(),
              [&](std::optional<util::Error> err) {
                // The loop ends with or without an error; a plain close is not logged.
                if (err && *err) (void)log::Errorf("stopping collection: %s", *err);
                done = true;
              })
        .Recv(ctx.Done(), [&] { done = true; })
        .Wait();
  }
  // Reached from each way out of the loop, whether by context, error or closed channel, so the
  // subscription does not outlive the thread.
  if (util::Error err = du_->UnsubscribeFromContainerEvents(std::string(kComponentName))) {
    log::Warnf("error unsubscribbing from container events: %s", err);
  }
  if (util::Error err = health::Deregister(h)) log::Warnf("error de-registering health check: %s", err);
}

namespace {

// Gives the zero time for empty or unreadable text, so a bad time does not cost the container its
// event. Docker writes year 1 for a start or finish that has not happened; that is normal and is
// not logged if it fails to parse.
util::Time ParseTime(const std::string& text, const std::string& what, const std::string& id) {
  if (text.empty()) return {};
  auto t = util::ParseRFC3339(text);
  if (!t) {
    if (!text.starts_with("0001-01-01T00:00:00")) {
      log::Debugf("cannot parse %s %q for container %q: %s", what, text, id, t.error());
    }
    return {};
  }
  return *t;
}

}  // namespace

// Turns one action into a store event: "die" and "died" into an unset, "start" and "rename" into a
// set, and other actions into an error that the callers log.
std::expected<CollectorEvent, util::Error> Collector::buildCollectorEvent(const util::Context& ctx,
                                                                          const dk::ContainerEvent& ev) {
  const EntityID id{std::string(KindContainer), ev.ContainerID};
  // Answered before the inspection, as a container that has ended may already be removed.
  if (ev.Action == "die" || ev.Action == "died") {
    return CollectorEvent{EventTypeUnset, std::string(SourceDocker), std::make_shared<EntityIDEntity>(id)};
  }
  if (ev.Action != "start" && ev.Action != "rename") {
    return std::unexpected(util::Errorf("unknown action type %q, ignoring", ev.Action));
  }
  auto co = du_->InspectNoCache(ctx, ev.ContainerID, false);
  if (!co) return std::unexpected(util::Errorf("could not inspect container %q: %s", ev.ContainerID, co.error()));
  auto c = std::make_shared<Container>();
  c->Kind = id.Kind;
  c->ID = id.ID;
  // Docker reports names with a leading slash: "/web" becomes "web".
  c->Name = co->Name.starts_with('/') ? co->Name.substr(1) : co->Name;
  c->Labels = co->Config.Labels;
  // The resolver goes in as a function, so extractImage itself does not depend on a Docker client.
  c->Image = extractImage(ctx, *co, [this](const util::Context& x, const dk::ContainerJSON& j) {
    return du_->ResolveImageNameFromContainer(x, j);
  });
  c->EnvVars = extractEnvVars(co->Config.Env);
  c->Ports = extractPorts(*co);
  c->Runtime = std::string(ContainerRuntimeDocker);
  c->State.Running = co->State.Running;
  c->State.StartedAt = ParseTime(co->State.StartedAt, "StartedAt", co->ID);
  c->State.FinishedAt = ParseTime(co->State.FinishedAt, "FinishedAt", co->ID);
  for (const auto& [net, ep] : co->Networks) {
    // Networks without an address are left out instead of being stored as empty text.
    if (!ep.IPAddress.empty()) c->NetworkIPs[net] = ep.IPAddress;
  }
  c->Hostname = co->Config.Hostname;
  c->PID = co->State.Pid;
  return CollectorEvent{EventTypeSet, std::string(SourceDocker), std::move(c)};
}

// Finds long name, short name and tag. A configured name with a digest is split directly;
// otherwise, or if that yields neither long name nor tag, the resolver is asked. RawName keeps the
// configured text on each path, and the early returns leave Name equal to it, with ShortName and
// Tag unset.
ContainerImage extractImage(
    const util::Context& ctx, const dk::ContainerJSON& co,
    const std::function<std::expected<std::string, util::Error>(const util::Context&, const dk::ContainerJSON&)>&
        resolve) {
  const std::string& configured = co.Config.Image;
  ContainerImage image;
  image.RawName = configured;
  image.Name = configured;
  std::string longName, shortName, tag;
  if (configured.find("@sha256") != std::string::npos) {
    if (auto p = containers::SplitImageName(configured)) {
      longName = p->longName;
      shortName = p->shortName;
      tag = p->tag;
    } else {
      log::Debugf("cannot split image name %q for container %q: %s", configured, co.ID, p.error());
    }
  }
  if (longName.empty() && tag.empty()) {
    auto resolved = resolve(ctx, co);
    if (!resolved) {
      log::Debugf("cannot resolve image name %q for container %q: %s", configured, co.ID, resolved.error());
      return image;
    }
    auto p = containers::SplitImageName(*resolved);
    if (!p) {
      log::Debugf("cannot split image name %q for container %q: %s", *resolved, co.ID, p.error());
      // The resolver may know nothing better than a bare digest. Then the configured name is split
      // instead, so "nginx:1.25" can still give its name and tag; other split errors keep the
      // configured text.
      if (!(p.error() == containers::ErrImageIsSha256())) return image;
      p = containers::SplitImageName(configured);
      if (!p) {
        log::Debugf("cannot split image name %q for container %q: %s", configured, co.ID, p.error());
        return image;
      }
    }
    longName = p->longName;
    shortName = p->shortName;
    tag = p->tag;
  }
  image.Name = longName;
  image.ShortName = shortName;
  image.Tag = tag;
  return image;
}

// Splits at the first "=", so "OPTS=a=b" gives OPTS the value "a=b" and "EMPTY=" gives an empty
// value. Entries without "=" are skipped, and the last of several entries with the same name wins.
StringMap extractEnvVars(const std::vector<std::string>& env) {
  StringMap out;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) {
      log::Debugf("cannot parse env var from string: %q", e);
      continue;
    }
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

namespace {
std::optional<uint16_t> ParsePort(std::string_view s) {
  uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number within 16 bits: "80x" leaves a rest, "70000" is out of range,
  // and signs or spaces are not accepted. Zero does pass and is dealt with by extractPort.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

// Reads a key such as "8000-8002/udp", which gives three udp ports. Without a protocol, as in "53"
// or "53/", tcp is assumed, and text after a second slash is dropped. An empty port part gives no
// ports.
std::vector<ContainerPort> extractPort(std::string_view key) {
  std::string protocol = "tcp";
  std::string_view portPart = key;
  if (size_t slash = key.find('/'); slash != std::string_view::npos) {
    portPart = key.substr(0, slash);
    std::string_view rest = key.substr(slash + 1);
    rest = rest.substr(0, rest.find('/'));
    if (!rest.empty()) protocol = std::string(rest);
  }
  uint16_t first = 0, last = 0;
  if (!portPart.empty()) {
    const size_t dash = portPart.find('-');
    // Without a dash, substr up to npos takes the whole text, and the end below is simply the
    // start.
    auto a = ParsePort(portPart.substr(0, dash));
    auto b = dash == std::string_view::npos ? a : ParsePort(portPart.substr(dash + 1));
    // Rejects the key as a whole: "90-80" runs backwards, and in "1-2-3" the end "2-3" is no
    // number.
    if (!a || !b || *b < *a) {
      log::Debugf("cannot parse port range from port key %q: %s", key, util::Error("invalid port range"));
      return {};
    }
    first = *a;
    last = *b;
  }
  std::vector<ContainerPort> out;
  if (last > first) {
    // The counter is wider than the ports on purpose: a 16-bit one would wrap from 65535 to 0 and
    // the loop would not end for a range up to 65535.
    for (uint32_t p = first; p <= last; ++p) out.push_back(ContainerPort{"", static_cast<int64_t>(p), protocol});
    return out;
  }
  // Port 0 yields nothing, which also covers the empty port part, where first keeps its initial 0.
  if (portPart.find('-') == std::string_view::npos && first > 0) {
    out.push_back(ContainerPort{"", static_cast<int64_t>(first), protocol});
  }
  return out;
}

std::vector<ContainerPort> extractPorts(const dk::ContainerJSON& co) {
  // The two sources are not merged: the exposed ports of the configuration count just when there
  // are no port keys. Order and duplicates are kept as they come.
  const std::vector<std::string>& keys = !co.PortKeys.empty() ? co.PortKeys : co.Config.ExposedPorts;
  std::vector<ContainerPort> out;
  for (const std::string& k : keys) {
    auto ports = extractPort(k);
    out.insert(out.end(), ports.begin(), ports.end());
  }
  return out;
}

void Register() {
  // Stores a factory, so no client is fetched until a collector is made and started.
  DefaultCatalog()[std::string(kCollectorName)] = [] { return std::make_unique<Collector>(); };
}

}  // namespace kelvane::workloadmeta::collectors::docker
