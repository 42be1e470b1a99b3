/*
 * Talks to the Docker engine through one shared client and turns its replies into records, names
 * and event streams. GetDockerUtil makes the client once and lets its retrier run init(), which
 * sets the connection only after the engine has answered; requests then go out through query or
 * straight to the engine. Inspect answers are cached briefly, image names until CleanupImageNames
 * drops them. An event subscription has its own thread in dispatchEvents, which writes to the
 * subscriber's channel until it is cancelled and is joined later, from the retired list or by the
 * destructor.
 */
#include "pkg/util/docker/docker.h"

#include <algorithm>
#include <any>

#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/errors/errors.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/containers/containers.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/log/log.h"
#include "pkg/util/select.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::docker {

namespace {

constexpr size_t kEventQueueCapacity = 5;
constexpr size_t kMaxEventLine = 1u << 20;
constexpr auto kInspectCacheLifetime = std::chrono::seconds(10);
constexpr auto kErrorPause = std::chrono::seconds(10);

std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so a byte above 127 gives indexes from 0 to 15 and not negative ones. "a/b:1"
  // becomes "a%2Fb%3A1", which keeps a slash in an id or image inside one path segment.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// {"key":{"value":true,...},...}, the engine's filter form.
std::string FilterJSON(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Values are grouped by key, keys in sorted order: type=container, event=start, event=die gives
  // {"event":{"start":true,"die":true},"type":{"container":true}}.
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& [k, v] : pairs) byKey[k].push_back(v);
  std::string out = "{";
  bool firstKey = true;
  auto quote = [](std::string_view s) {
    std::string q = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  };
  for (const auto& [k, vs] : byKey) {
    if (!firstKey) out += ',';
    firstKey = false;
    out += quote(k) + ":{";
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i) out += ',';
      out += quote(vs[i]) + ":true";
    }
    out += '}';
  }
  return out + "}";
}

bool isImageShaOrRepoDigest(std::string_view image) {
  return image.starts_with("sha256:") || image.find("@sha256:") != std::string_view::npos;
}

util::Mutex globalMu;
DockerUtil* globalUtil GUARDED_BY(globalMu) = nullptr;  // never released

}  // namespace

// State of one subscription, shared by the client and its thread. It is ended by two signals:
// closing cancel wakes a waiting send or pause, cancelling ctx breaks off a request to the engine.
// The record must stay until the thread is joined, since destroying a joinable std::thread ends
// the process.
struct DockerUtil::Subscriber {
  std::string name;
  std::shared_ptr<util::Chan<ContainerEventPtr>> events;
  std::shared_ptr<util::Chan<util::Error>> errors;
  std::shared_ptr<util::Chan<util::Signal>> cancel;
  std::shared_ptr<const containers::Filter> filter;
  util::Context ctx;
  util::CancelFunc cancelCtx;
  std::thread thread;
  std::atomic<bool> ended{false};  // the dispatch task is past its last step
};

// Two keys for one container: id "ab" gives dockerutil.containers.ab.withsize.true or the same
// ending in false.
std::string GetInspectCacheKey(const std::string& id, bool withSize) {
  return util::Sprintf("dockerutil.containers.%s.withsize.%t", id, withSize);
}

std::string FormatEventTime(util::Time t) {
  const int64_t ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000, frac = ns % 1000000000;
  // Division rounds toward zero, so a time before the epoch is moved to a positive fraction: -1 ns
  // becomes -1 s plus 999999999 ns. A plain 1500000000 ns prints as 1.500000000.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  return util::Sprintf("%d.%09d", sec, frac);
}

DockerUtil::DockerUtil() = default;

DockerUtil::~DockerUtil() {
  std::map<std::string, std::shared_ptr<Subscriber>> subs;
  {
    util::MutexLock lock(subMu_);
    subs.swap(subscribers_);
  }
  std::vector<std::shared_ptr<Subscriber>> retired;
  {
    util::MutexLock lock(subMu_);
    retired.swap(retired_);
  }
  // Those already in retired_ were signalled on unsubscribing, so the live ones are signalled here
  // and then all are joined. The threads use this client, so they must end before its members go.
  for (auto& [_, s] : subs) {
    s->cancel->Close();
    s->cancelCtx();
    retired.push_back(s);
  }
  for (auto& s : retired) {
    if (s->thread.joinable()) s->thread.join();
  }
}

// The caller holds subMu_. Tasks still running stay in the list for a later call, so this does not
// wait for a slow one.
void DockerUtil::reapEndedLocked() {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (!(*it)->ended.load()) {
      ++it;
      continue;
    }
    if ((*it)->thread.joinable()) (*it)->thread.join();  // past its last step: returns at once
    it = retired_.erase(it);
  }
}

// Leaves out init() and the retrier setup, so no real engine or settings are needed.
std::unique_ptr<DockerUtil> DockerUtil::ForTest(std::shared_ptr<Engine> engine, util::Duration queryTimeout) {
  auto d = std::make_unique<DockerUtil>();
  d->cli_ = std::move(engine);
  d->queryTimeout_ = queryTimeout;
  return d;
}

util::Error DockerUtil::init() {
  // A plain number of seconds (read as a duration it would count nanoseconds).
  queryTimeout_ = std::chrono::seconds(config::Global().GetInt("docker_query_timeout"));
  auto engine = Engine::FromEnvironment();
  // One context bounds both requests together: they share queryTimeout_ rather than having it
  // each.
  auto [ctx, cancel] = util::WithTimeout(util::Background(), queryTimeout_);
  util::Error err = engine->Negotiate(ctx, queryTimeout_);
  if (!err) {
    auto r = engine->Get(ctx, "/info", queryTimeout_);
    if (!r) {
      err = r.error();
    } else if (r->status != 200) {
      err = util::Error(ErrorMessage(r->body));
    }
  }
  cancel();
  if (err) return err;
  log::Debugf("Successfully connected to Docker server");
  auto filter = containers::GetSharedMetricFilter();
  if (!filter) return filter.error();
  cfg_.filter = *filter;
  // Set last, so a failed attempt leaves no half-made connection behind and the next one starts
  // over.
  cli_ = std::move(engine);
  return {};
}

std::expected<DockerUtil*, util::Error> GetDockerUtil() {
  // Held during the attempt too, so callers arriving meanwhile wait for it to finish.
  util::MutexLock lock(globalMu);
  if (globalUtil == nullptr) {
    // Made once and kept even if the attempt fails, so the retrier remembers its delay between
    // calls: it starts at 1 second and is capped at 5 minutes.
    globalUtil = new DockerUtil();
    retry::Config rc{.Name = "dockerutil",
                     .AttemptMethod = [d = globalUtil] { return d->init(); },
                     .Strategy = retry::Strategy::Backoff,
                     .InitialRetryDelay = std::chrono::seconds(1),
                     .MaxRetryDelay = std::chrono::minutes(5)};
    (void)globalUtil->Retrier().SetupRetrier(rc);
  }
  if (util::Error err = globalUtil->Retrier().TriggerRetry()) {
    log::Debugf("Docker init error: %s", err);
    util::Error last = globalUtil->Retrier().LastError();
    return std::unexpected(last ? last : err);
  }
  return globalUtil;
}

retry::Retrier& GetDockerUtilRetrier() {
  (void)GetDockerUtil();  // makes the client on first use
  // The pointer is set by now even if the engine did not answer, and the reference stays valid
  // after the lock, as the client is not deleted.
  util::MutexLock lock(globalMu);
  return globalUtil->Retrier();
}

std::expected<EngineResponse, util::Error> DockerUtil::query(const util::Context& ctx, std::string_view path) {
  return cli_->Get(ctx, path, queryTimeout_);
}

std::expected<ContainerJSON, util::Error> DockerUtil::Inspect(const util::Context& ctx, const std::string& id,
                                                              bool withSize) {
  auto& c = cache::SharedCache();
  const std::string key = GetInspectCacheKey(id, withSize);
  auto hit = c.Get(key);
  // A record with sizes also serves a caller that did not ask for them, but not the other way
  // round.
  if (!hit && !withSize) hit = c.Get(GetInspectCacheKey(id, true));
  if (hit) {
    if (const auto* rec = std::any_cast<ContainerJSON>(&*hit)) return *rec;
    (void)log::Errorf("Invalid inspect cache format, forcing a cache miss");
  }
  auto rec = InspectNoCache(ctx, id, withSize);
  if (!rec) return rec;
  // Reached on success only: a failure is not cached and the next call asks the engine again. For
  // 10 seconds a cached record may lag behind the container's real state.
  c.Set(key, *rec, kInspectCacheLifetime);
  return rec;
}

std::expected<std::string, util::Error> DockerUtil::inspectDocument(const util::Context& ctx, const std::string& id,
                                                                    bool withSize) {
  // An empty id would ask for /containers//json, so it is answered as not found without a request,
  // like the engine's 404 below.
  if (id.empty()) return std::unexpected(errors::NewNotFound(util::Sprintf("docker container %s", id)));
  auto r = query(ctx, "/containers/" + Escape(id) + "/json" + (withSize ? "?size=1" : ""));
  if (!r) return std::unexpected(r.error());
  if (r->status == 404) return std::unexpected(errors::NewNotFound(util::Sprintf("docker container %s", id)));
  if (r->status != 200) return std::unexpected(util::Error("Error response from daemon: " + ErrorMessage(r->body)));
  return std::move(r->body);
}

std::expected<ContainerJSON, util::Error> DockerUtil::InspectNoCache(const util::Context& ctx, const std::string& id,
                                                                     bool withSize) {
  auto doc = inspectDocument(ctx, id, withSize);
  if (!doc) return std::unexpected(doc.error());
  auto rec = DecodeInspect(*doc);
  if (!rec) return std::unexpected(util::Error("invalid inspect data"));
  return rec;
}

namespace {
std::expected<std::string, util::Error> AgentCID() {
  return containers::HasContainerImpl() ? containers::ContainerImpl().GetAgentCID() : containers::GetAgentCID();
}
}  // namespace

std::expected<ContainerJSON, util::Error> DockerUtil::InspectSelf(const util::Context& ctx) {
  auto cid = AgentCID();
  if (!cid) return std::unexpected(cid.error());
  return Inspect(ctx, *cid, false);
}

std::expected<std::string, util::Error> DockerUtil::InspectSelfDocument(const util::Context& ctx) {
  auto cid = AgentCID();
  if (!cid) return std::unexpected(cid.error());
  return inspectDocument(ctx, *cid, false);
}

std::expected<std::vector<ContainerSummary>, util::Error> DockerUtil::RawContainerList(
    const util::Context& ctx, const ContainerListOptions& opts) {
  std::string path = "/containers/json";
  std::string q;
  // All with Limit 5 gives /containers/json?all=1&limit=5; with nothing set the path stays without
  // a question mark.
  if (opts.All) q += "all=1";
  if (opts.Limit > 0) q += util::Sprintf("%slimit=%d", q.empty() ? "" : "&", opts.Limit);
  if (!opts.Filters.empty()) q += std::string(q.empty() ? "" : "&") + "filters=" + Escape(FilterJSON(opts.Filters));
  if (!q.empty()) path += "?" + q;
  auto r = query(ctx, path);
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(util::Error("Error response from daemon: " + ErrorMessage(r->body)));
  auto list = DecodeContainerList(r->body);
  if (!list) log::Debugf("cannot decode the container list: %s", list.error());
  return list;
}

std::expected<std::map<std::string, StringMap>, util::Error> DockerUtil::AllContainerLabels(const util::Context& ctx) {
  auto list = RawContainerList(ctx, {});
  if (!list) return std::unexpected(util::Errorf("error listing containers: %s", list.error()));
  std::map<std::string, StringMap> out;
  for (auto& c : *list) {
    if (!c.ID.empty()) out[c.ID] = std::move(c.Labels);
  }
  return out;
}

std::expected<std::string, util::Error> DockerUtil::GetContainerStatsRaw(const util::Context& ctx,
                                                                        const std::string& id) {
  // stream=0 asks for one document instead of an endless stream, which this whole-body read could
  // not finish.
  auto r = query(ctx, "/containers/" + Escape(id) + "/stats?stream=0&one-shot=1");
  if (!r) return std::unexpected(util::Errorf("unable to get Docker stats: %s", r.error()));
  if (r->status != 200) {
    return std::unexpected(util::Errorf("unable to get Docker stats: %s", util::Error(ErrorMessage(r->body))));
  }
  return std::move(r->body);
}

std::expected<std::string, util::Error> DockerUtil::GetHostname(const util::Context& ctx) {
  auto r = query(ctx, "/info");
  // The three ways to fail, no reply, a status other than 200 and an undecodable body, meet in err
  // and share one message.
  util::Error err;
  if (!r) {
    err = r.error();
  } else if (r->status != 200) {
    err = util::Error(ErrorMessage(r->body));
  } else if (auto info = DecodeSystemInfo(r->body)) {
    return info->Name;
  } else {
    err = info.error();
  }
  return std::unexpected(util::Errorf("unable to get Docker info: %s", err));
}

std::expected<VersionInfo, util::Error> DockerUtil::GetVersion(const util::Context& ctx) {
  auto r = query(ctx, "/version");
  if (!r) return std::unexpected(r.error());
  if (r->status != 200) return std::unexpected(util::Error(ErrorMessage(r->body)));
  return DecodeVersion(r->body);
}

std::expected<std::string, util::Error> DockerUtil::ResolveImageName(const util::Context& ctx,
                                                                     const std::string& image) {
  if (!isImageShaOrRepoDigest(image)) return image;
  // Held across the request, so two callers with the same image cause one request; lookups of
  // other digests wait as well.
  util::MutexLock lock(imageMu_);
  if (auto it = imageNameBySha_.find(image); it != imageNameBySha_.end()) return it->second;
  auto r = query(ctx, "/images/" + Escape(image) + "/json");
  ImageInspect img;
  if (!r) return std::unexpected(r.error());
  if (r->status == 404) {
    // An image the engine does not have maps to itself, so it is not asked for again. img stays
    // empty and the last branch below gives the same name.
    imageNameBySha_[image] = image;
  } else if (r->status != 200) {
    return std::unexpected(util::Error("Error response from daemon: " + ErrorMessage(r->body)));
  } else if (auto d = DecodeImageInspect(r->body)) {
    img = std::move(*d);
  } else {
    return std::unexpected(d.error());
  }
  std::string name;
  if (!img.RepoTags.empty()) {
    // Sorted, so the choice does not depend on the engine's order: tags web:2 and app:1 give
    // app:1.
    std::sort(img.RepoTags.begin(), img.RepoTags.end());
    name = img.RepoTags.front();
  } else if (!img.RepoDigests.empty()) {
    std::sort(img.RepoDigests.begin(), img.RepoDigests.end());
    name = img.RepoDigests.front().substr(0, img.RepoDigests.front().find('@'));
  } else {
    log::Debugf("No information in image/inspect to resolve: %s", image);
    name = image;
  }
  imageNameBySha_[image] = name;
  return name;
}

void DockerUtil::CleanupImageNames(const std::set<std::string>& listedImages) {
  util::MutexLock lock(imageMu_);
  // Drops names whose image is not in the list, which keeps the map from growing without end; a
  // dropped one is asked for anew if it comes back.
  for (auto it = imageNameBySha_.begin(); it != imageNameBySha_.end();) {
    it = listedImages.contains(it->first) ? std::next(it) : imageNameBySha_.erase(it);
  }
}

std::expected<std::string, util::Error> DockerUtil::ResolveImageNameFromContainer(const util::Context& ctx,
                                                                                  const ContainerJSON& co) {
  // The name in the container's configuration is preferred; a digest there says too little, so the
  // container's image is resolved instead.
  if (!co.Config.Image.empty() && !isImageShaOrRepoDigest(co.Config.Image)) return co.Config.Image;
  return ResolveImageName(ctx, co.Image);
}

// ---- events ----

std::expected<ContainerEventPtr, util::Error> DockerUtil::processContainerEvent(const util::Context& ctx,
                                                                                const EventMessage& msg,
                                                                                const containers::Filter* filter) {
  // Three outcomes: an error for a container event without name or image, a null pointer for one
  // to be skipped, else the event.
  if (msg.Type != "container") return ContainerEventPtr();
  auto name = msg.Attributes.find("name");
  if (name == msg.Attributes.end()) return std::unexpected(util::Errorf("missing container name in event %s", msg.Raw));
  auto imageIt = msg.Attributes.find("image");
  if (imageIt == msg.Attributes.end()) return std::unexpected(util::Errorf("missing image name in event %s", msg.Raw));
  std::string image = imageIt->second;
  // Done before the filter runs, so it sees the readable name. If it cannot be resolved, the
  // digest is kept and the event still goes on to the filter.
  if (image.starts_with("sha256")) {
    auto resolved = ResolveImageName(ctx, image);
    if (resolved) {
      image = *resolved;
    } else {
      log::Warnf("can't resolve image name %s: %s", image, resolved.error());
    }
  }
  if (filter && filter->IsExcluded(name->second, image, "")) {
    log::Tracef("events from %s are skipped as the image is excluded for the event collection", name->second);
    return ContainerEventPtr();
  }
  int64_t nanos = msg.TimeNano;
  // TimeNano may be the full time or just the part below a second; above ten seconds' worth it is
  // taken as full. Time 1700000000 with TimeNano 1700000000000000005 leaves 5, so the seconds are
  // not added twice.
  if (nanos > 10000000000LL) nanos -= msg.Time * 1000000000LL;
  auto ev = std::make_shared<ContainerEvent>();
  ev->ContainerID = msg.ActorID;
  ev->ContainerName = name->second;
  ev->ImageName = std::move(image);
  // Cuts off detail after a colon: "exec_start: sh" becomes "exec_start". Without a colon find
  // gives npos and the whole action stays.
  ev->Action = msg.Action.substr(0, msg.Action.find(':'));
  ev->Timestamp = util::Time(std::chrono::seconds(msg.Time) + std::chrono::nanoseconds(nanos));
  ev->Attributes = msg.Attributes;
  return ev;
}

namespace {
// Splits the stream into lines and hands each complete one to `fn`;
// returns false when fn asks to stop.
class LineSplitter {
 public:
  // Pieces are kept across calls: "ab" and then "c\nd\n" hands over "abc" and "d". Empty lines are
  // passed over, and after a stop the rest of data is discarded.
  template <class F>
  bool Feed(std::string_view data, F&& fn) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        // An unfinished line that outgrows 1048576 bytes is dropped whole: skipping_ stays set
        // through later chunks until its newline arrives.
        if (buf_.size() + data.size() > kMaxEventLine) {
          log::Warnf("dropping an engine event longer than %d bytes", kMaxEventLine);
          buf_.clear();
          skipping_ = true;
        } else if (!skipping_) {
          buf_.append(data);
        }
        return true;
      }
      if (!skipping_) {
        buf_.append(data.substr(0, nl));
        if (!buf_.empty() && !fn(std::string_view(buf_))) {
          buf_.clear();
          return false;
        }
      }
      buf_.clear();
      skipping_ = false;
      data.remove_prefix(nl + 1);
    }
    return true;
  }

 private:
  std::string buf_;
  bool skipping_ = false;
};
}  // namespace

std::expected<EventSubscription, util::Error> DockerUtil::SubscribeToContainerEvents(
    const std::string& name, std::shared_ptr<const containers::Filter> filter) {
  util::MutexLock lock(subMu_);  // the name check and the insertion are one step
  reapEndedLocked();
  if (subscribers_.contains(name)) return std::unexpected(util::Error("already subscribed"));
  auto sub = std::make_shared<Subscriber>();
  sub->name = name;
  sub->events = std::make_shared<util::Chan<ContainerEventPtr>>(kEventQueueCapacity);
  sub->errors = std::make_shared<util::Chan<util::Error>>(1);
  sub->cancel = std::make_shared<util::Chan<util::Signal>>(0);
  sub->filter = std::move(filter);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  sub->ctx = ctx;
  sub->cancelCtx = cancel;
  // Counted before the thread starts, so the thread's own decrement cannot come first.
  liveDispatch_->fetch_add(1);
  sub->thread = util::StartThread("docker-events", [this, sub] { dispatchEvents(sub); });
  subscribers_[name] = sub;
  return EventSubscription{sub->events, sub->errors};
}

util::Error DockerUtil::UnsubscribeFromContainerEvents(const std::string& name) {
  std::shared_ptr<Subscriber> sub;
  {
    util::MutexLock lock(subMu_);
    auto it = subscribers_.find(name);
    if (it == subscribers_.end()) return util::Error("not subscribed");
    sub = it->second;
    sub->cancel->Close();
    sub->cancelCtx();
    subscribers_.erase(it);
    // Not waited for: the task sees the signal within a second and is
    // joined once it has ended (at a later subscription change, or with
    // the client).
    reapEndedLocked();
    retired_.push_back(std::move(sub));
  }
  return {};
}

void DockerUtil::dispatchEvents(std::shared_ptr<Subscriber> sub) {
  const std::string filters =
      Escape(FilterJSON({{"type", "container"}, {"event", "start"}, {"event", "die"}, {"event", "died"},
                         {"event", "rename"}}));
  // Whole seconds, moved on with each decoded event, even a skipped one. Reopening asks from that
  // second on, so events of the same second can arrive again.
  int64_t since = std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count();
  bool cancelled = false;
  bool broken = false;
  // Waits for room in the queue or for the cancel signal, whichever is first, so a reader that
  // stopped reading does not hold up the end of the task.
  auto deliver = [&](ContainerEventPtr ev) {
    bool sent = false;
    util::Select()
        .Send(*sub->events, std::move(ev), [&](bool ok) { sent = ok; })
        .Recv(*sub->cancel, [&] { cancelled = true; })
        .Wait();
    return sent && !cancelled;
  };
  while (!cancelled && !sub->ctx.Err()) {
    // Traced for an engine restart: the stream ends, broken is set, and the next pass pings.
    // Without an answer it pauses 10 seconds and tries again; with one it sends the resync event
    // first and opens the stream in the same pass.
    if (broken) {
      // Opened again after a break: the reader lists again, since what
      // the engine forgot (a restart) is not replayed.
      auto ping = cli_->Get(sub->ctx, "/_ping", queryTimeout_);
      if (ping && ping->status == 200) {
        auto ev = std::make_shared<ContainerEvent>();
        ev->Action = std::string(kActionResync);
        ev->Timestamp = util::Now();
        if (!deliver(std::move(ev))) break;
        broken = false;
      }
    }
    // New for each stream, so half a line from a broken connection is not joined to the next one's
    // first line.
    LineSplitter lines;
    util::Error err;
    if (!broken) {
      err = cli_->Stream(sub->ctx, util::Sprintf("/events?since=%d&filters=%s", since, filters),
                         [&](std::string_view chunk) {
                           return lines.Feed(chunk, [&](std::string_view line) {
                             auto msg = DecodeEventMessage(line);
                             if (!msg) {
                               log::Debugf("Skipping event: %s", msg.error());
                               return true;
                             }
                             since = msg->Time;
                             auto ev = processContainerEvent(sub->ctx, *msg, sub->filter.get());
                             if (!ev) {
                               log::Debugf("Skipping event: %s", ev.error());
                               return true;
                             }
                             if (!*ev) return true;
                             return deliver(std::move(*ev));
                           });
                         });
    } else {
      err = util::Error("the Docker engine does not answer");
    }
    // Checked before the error, since cancelling can also make the stream fail and is no reason to
    // warn or pause.
    if (cancelled || sub->ctx.Err()) break;
    broken = true;
    if (!err) {
      log::Debugf("Got EOF, re-connecting");
      continue;
    }
    log::Warnf("Got error from docker, waiting for 10 seconds: %s", err);
    (void)sub->cancel->RecvFor(kErrorPause);
  }
  // Closing tells the reader that nothing more comes. ended is stored last, because
  // reapEndedLocked joins as soon as it is true and must not wait.
  sub->errors->Close();
  sub->events->Close();
  liveDispatch_->fetch_sub(1);
  sub->ended.store(true);
}

DockerUtil::LatestEvents DockerUtil::LatestContainerEvents(const util::Context& parent, util::Time since,
                                                           std::shared_ptr<const containers::Filter> filter) {
  LatestEvents out;
  auto [ctx, cancel] = util::WithTimeout(parent, queryTimeout_);
  // With until set to now the engine ends the stream after the past events, so the call returns by
  // itself; the context's timeout covers an engine that does not.
  const std::string path =
      util::Sprintf("/events?since=%s&until=%s&filters=%s", FormatEventTime(since), FormatEventTime(util::Now()),
                    Escape(FilterJSON({{"type", "container"}})));
  LineSplitter lines;
  out.err = cli_->Stream(ctx, path, [&](std::string_view chunk) {
    return lines.Feed(chunk, [&](std::string_view line) {
      auto msg = DecodeEventMessage(line);
      if (!msg) {
        log::Warnf("error parsing docker message: %s", msg.error());
        return true;
      }
      auto ev = processContainerEvent(ctx, *msg, filter.get());
      if (!ev) {
        log::Warnf("error parsing docker message: %s", ev.error());
        return true;
      }
      if (!*ev) return true;
      if ((*ev)->Timestamp > out.latest) out.latest = (*ev)->Timestamp;
      out.events.push_back(std::move(*ev));
      return true;
    });
  });
  cancel();
  return out;
}

// ---- host name, diagnosis ----

std::expected<std::string, util::Error> EngineHostname(const util::Context& ctx) {
  auto du = GetDockerUtil();
  if (!du) return std::unexpected(du.error());
  return (*du)->GetHostname(ctx);
}

util::Error Diagnose() {
  auto du = GetDockerUtil();
  if (!du) return util::Errorf("error connecting to docker: %w", du.error());
  log::Infof("successfully connected to docker");
  auto name = EngineHostname(util::Background());
  if (!name) return util::Errorf("returned hostname %q with error: %w", std::string(), name.error());
  log::Infof("successfully got hostname %q from docker", *name);
  return {};
}

}  // namespace kelvane::docker

namespace kelvane::docker {

std::expected<SystemInfo, util::Error> Info(const util::Context& parent) {
  auto du = GetDockerUtil();
  if (!du) return std::unexpected(du.error());
  static constexpr util::Duration kOneSecond[] = {std::chrono::seconds(1)};
  return EngineInfo(*(*du)->engine(), parent, kOneSecond);
}

std::expected<SystemInfo, util::Error> EngineInfo(Engine& engine, const util::Context& parent,
                                                  std::span<const util::Duration> attempts) {
  // Returned as it stands when attempts is empty.
  util::Error last("no attempt at the engine's system information");
  // Only a request that brings no reply moves on to the next bound: with 1 s and 5 s, a timeout
  // after 1 s is followed by one more try. A status other than 200 or a body that cannot be
  // decoded is final.
  for (const util::Duration bound : attempts) {
    if (util::Error err = parent.Err()) {
      // An ended parent would fail each further attempt too, so its own reason is returned.
      last = err;
      break;
    }
    auto [ctx, cancel] = util::WithTimeout(parent, bound);
    auto r = engine.Get(ctx, "/info", bound);
    cancel();
    if (!r) {
      last = r.error();
      continue;
    }
    if (r->status != 200) return std::unexpected(util::Error(ErrorMessage(r->body)));
    return DecodeSystemInfo(r->body);
  }
  return std::unexpected(last);
}

std::expected<std::map<std::string, std::string>, util::Error> GetMetadata() {
  if (!config::IsFeaturePresent(config::kDocker)) return std::unexpected(util::Error("Docker feature deactivated"));
  auto info = Info(util::Background());
  if (!info) return std::unexpected(info.error());
  // Swarm states other than "active", such as "pending", are reported as inactive.
  return std::map<std::string, std::string>{
      {"docker_version", info->ServerVersion},
      {"docker_swarm", info->SwarmLocalNodeState == "active" ? "active" : "inactive"}};
}

std::expected<std::vector<std::string>, util::Error> GetTags(const util::Context& ctx) {
  auto info = Info(ctx);
  if (!info) return std::unexpected(info.error());
  // A node outside an active swarm has no role to report: an empty list, not an error.
  if (info->SwarmLocalNodeState != "active") return std::vector<std::string>{};
  return std::vector<std::string>{
      util::Sprintf("docker_swarm_node_role:%s", info->SwarmControlAvailable ? "manager" : "worker")};
}

}  // namespace kelvane::docker
