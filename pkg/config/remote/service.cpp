/*
 * Implements the polling service that fetches configurations, checks them and hands them to
 * subscribers. A refresh collects the products that are due, calls the backend client, loads the
 * answer into two in-memory answer stores, and lets the director and config TUF clients update
 * from them. Once metadata and file hashes pass, files are grouped by product, delivered, stored,
 * and the version counters sent in the next request move on. The subscriber list is guarded by
 * mu_, each subscriber's delivery state by its own mutex, and the stop flag by runMu_.
 */
#include "pkg/util/strfmt.h"
#include "pkg/config/remote/service.h"

#include "pkg/util/nlohmann/json.h"

#include <algorithm>
#include <filesystem>

#include "pkg/config/config.h"
#include "pkg/config/remote/tuf.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/msgp/stream.h"
#include "pkg/util/thread.h"
#include "pkg/version/version.h"

namespace kelvane::config::remote {

namespace {

std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // An all-blank string has no first character to keep; without this return, substr would get npos
  // as its start and throw std::out_of_range.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Cuts into at most n pieces, the last keeping any further separators: "a/b/c/d" with n = 3 gives
// "a", "b", "c/d". The result has at least one element, since an empty input yields one empty
// string, so callers test the count to detect a malformed value.
std::vector<std::string> SplitN(const std::string& s, char sep, size_t n) {
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    const size_t i = s.find(sep, start);
    if (i == std::string::npos) break;
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

}  // namespace

// ---- the TUF stores over the database and the answers ----

class LocalMetaStore final : public tuf::LocalStore {
 public:
  // Holds a reference, so the Store must outlive this object. The name selects which repository's
  // metadata is read and committed, letting both repositories share one Store.
  LocalMetaStore(Store& store, std::string name) : store_(store), name_(std::move(name)) {}
  std::expected<std::map<std::string, std::string>, util::Error> GetMeta() override {
    auto m = store_.GetMeta(name_);
    if (!m) {
      // A missing bucket means nothing was committed yet, as on a first run, and reads as empty
      // metadata. Other errors are passed on, so a failing database is not mistaken for a fresh
      // one.
      if (util::Is(m.error(), ErrBucketNotFound())) return std::map<std::string, std::string>{};
      return std::unexpected(m.error());
    }
    return m;
  }
  util::Error Commit(const std::map<std::string, std::string>& set, const std::set<std::string>& del) override {
    return store_.CommitMeta(name_, set, del);
  }

 private:
  Store& store_;
  std::string name_;
};

// What the answers carried: roots accumulate, the other documents are
// replaced by newer ones, target files by those of the last answer.
class AnswerStore final : public tuf::RemoteStore {
 public:
  std::vector<pbgo::TopMeta> roots;
  std::optional<pbgo::TopMeta> timestamp, snapshot, targets;
  std::vector<pbgo::DelegatedMeta> delegated;
  std::vector<pbgo::File> files;

  void AddRoots(const std::vector<std::optional<pbgo::TopMeta>>& rs) {
    for (const auto& r : rs) {
      if (r) roots.push_back(*r);
    }
  }
  void SetFiles(const std::vector<std::optional<pbgo::File>>& fs) {
    files.clear();
    for (const auto& f : fs) {
      if (f) files.push_back(*f);
    }
  }

  // Resolves a metadata file name against what the answers carried. "5.root.json" splits into
  // version 5 and role "root"; "timestamp.json" has two parts, so the version stays 0 and the role
  // is "timestamp". A name that fits neither form, or whose version is not a number, counts as not
  // found.
  std::optional<std::string> GetMeta(const std::string& name) override {
    // "<version>.<role>.json" or "<role>.json".
    auto parts = SplitN(name, '.', 3);
    uint64_t version = 0;
    std::string role;
    if (parts.size() == 3) {
      try {
        version = std::stoull(parts[0]);
      } catch (...) {
        return std::nullopt;
      }
      role = parts[1];
    } else if (parts.size() == 2) {
      role = parts[0];
    }
    if (role.empty()) return std::nullopt;
    auto match = [&](const std::optional<pbgo::TopMeta>& m) -> std::optional<std::string> {
      if (m && m->Version == version) return m->Raw;
      return std::nullopt;
    };
    // Roots are searched by version through the whole accumulated list, so a client several
    // versions behind can ask for each successive root, including those from earlier answers.
    if (role == "root") {
      for (const auto& r : roots) {
        if (r.Version == version) return r.Raw;
      }
      return std::nullopt;
    }
    // The timestamp is returned whatever its version, because its unversioned name gives nothing
    // to compare with. Snapshot and targets must match the requested version exactly.
    if (role == "timestamp") return timestamp ? std::optional<std::string>(timestamp->Raw) : std::nullopt;
    if (role == "snapshot") return match(snapshot);
    if (role == "targets") return match(targets);
    for (const auto& d : delegated) {
      if (d.Role == role && d.Version == version) return d.Raw;
    }
    return std::nullopt;
  }
  std::optional<std::string> GetTarget(const std::string& path) override {
    for (const auto& f : files) {
      // Accepts the path as the backend sent it as well as the path without its hash prefix,
      // because the verification code looks targets up by the trimmed form.
      if (f.Path == path || TrimHash(f.Path) == path) return f.Raw;
    }
    return std::nullopt;
  }
};

class MetaStores {
 public:
  explicit MetaStores(Store& s) : directorLocal(s, "director"), configLocal(s, "config") {}
  LocalMetaStore directorLocal;
  LocalMetaStore configLocal;
  AnswerStore directorRemote;
  AnswerStore configRemote;
};

// ---- backend ----

HTTPClient::HTTPClient(std::string baseURL, std::string apiKey, std::string appKey,
                       std::shared_ptr<http::Transport> transport, std::chrono::nanoseconds timeout)
    : baseURL_(std::move(baseURL)),
      header_({{"ZR-Api-Key", std::move(apiKey)},
               {"ZR-Application-Key", std::move(appKey)},
               {"Content-Type", "application/msgpack"}}),
      transport_(std::move(transport)),
      timeout_(timeout) {}

// Sends the request as a msgpack body on a GET and decodes the answer. Transport failure, any
// status other than 200 and a decoding failure each return an error; nothing is retried here, the
// next refresh being the next attempt. The response body is limited to 64 << 20 = 67,108,864
// bytes.
std::expected<pbgo::LatestConfigsResponse, util::Error> HTTPClient::Fetch(
    const util::Context& ctx, const pbgo::ClientLatestConfigsRequest& req) {
  std::string body;
  req.MarshalMsg(body);
  const std::string url = baseURL_ + "/configurations";
  log::Debugf("Querying url %s with %d products, %d new", url, req.Products.size(), req.NewProducts.size());
  http::Request r{.method = "GET", .url = url, .headers = header_, .body = std::move(body), .ctx = ctx,
                  .maxBodyBytes = size_t{64} << 20};
  auto resp = transport_->RoundTrip(r, std::chrono::duration_cast<util::Duration>(timeout_));
  if (!resp) return std::unexpected(util::Errorf("failed to issue request: %w", resp.error()));
  if (resp->status != 200) return std::unexpected(util::Errorf("backend answered %d", resp->status));
  // One message decoded by the stream decoder from the front of the body
  // (what follows it is left unread): an empty body fails with the end of
  // data, a cut one with the unexpected end at its path.
  pbgo::LatestConfigsResponse out;
  if (util::Error err = msgp::Decode(resp->body, out)) {
    return std::unexpected(util::Errorf("failed to decode response: %w", err));
  }
  return out;
}

std::expected<std::string, util::Error> getTargetProduct(const std::string& path) {
  auto parts = SplitN(path, '/', 3);
  // Needs three segments: "2/APM_SAMPLING" is refused, as there is no file part after the product.
  if (parts.size() < 3) return std::unexpected(util::Errorf("Failed to determine product for target file %s", path));
  return parts[1];
}

// Drops everything up to the first dot of the last segment: "2/P/x/ab12.config.json" becomes
// "2/P/x/config.json". The search starts after the last slash, so dots in directory names don't
// count, and a file name without a dot is returned unchanged.
std::string TrimHash(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find('.', start);
  if (dot == std::string::npos) return path;
  return path.substr(0, start) + path.substr(dot + 1);
}

// ---- service ----

std::expected<std::unique_ptr<Service>, util::Error> Service::New(const config::Config& cfg, Opts o) {
  if (o.RefreshInterval.count() == 0) o.RefreshInterval = cfg.GetDuration("remote_configuration.refresh_interval");
  // Applies to the caller's value as well as the configured one: 2 s, or a negative interval,
  // becomes 5 s, while 60 s stays.
  o.RefreshInterval = std::max<std::chrono::nanoseconds>(o.RefreshInterval, std::chrono::seconds(5));
  if (o.DBPath.empty()) o.DBPath = (std::filesystem::path(cfg.GetString("run_path")) / "remote-config.db").string();
  if (o.APIKey.empty()) {
    // The dedicated key takes precedence over the general one when it is set. Trimming covers
    // configured keys; a key passed in the options is used as given.
    o.APIKey = Trim(cfg.IsSet("remote_configuration.api_key") ? cfg.GetString("remote_configuration.api_key")
                                                               : cfg.GetString("api_key"));
  }
  if (o.RemoteConfigurationKey.empty()) o.RemoteConfigurationKey = cfg.GetString("remote_configuration.key");
  if (o.URL.empty()) o.URL = cfg.GetString("remote_configuration.endpoint");
  if (o.Hostname.empty()) {
    auto hn = hostname::GetHostname(util::Background());
    if (!hn) return std::unexpected(hn.error());
    o.Hostname = *hn;
  }
  if (o.MaxBucketSize < 1) o.MaxBucketSize = 10;
  if (o.ConfigRoot.empty()) o.ConfigRoot = cfg.GetString("remote_configuration.config_root");
  if (o.DirectorRoot.empty()) o.DirectorRoot = cfg.GetString("remote_configuration.director_root");
  // No built-in roots: both repositories start from configured ones.
  if (!o.ReadOnly && (o.ConfigRoot.empty() || o.DirectorRoot.empty())) {
    return std::unexpected(util::Error("remote_configuration.config_root and director_root must be set"));
  }

  // The limit of three keeps slashes inside the last part: "dc1/42/ab/cd" gives "dc1", "42" and
  // "ab/cd". The second part becomes orgID_, which each target's org_id must equal, and the third
  // is sent as the application key.
  auto parts = SplitN(o.RemoteConfigurationKey, '/', 3);
  if (parts.size() < 3) {
    return std::unexpected(util::Error("invalid remote configuration key format, should be datacenter/org_id/viz_key"));
  }
  std::unique_ptr<Service> s(new Service());
  // The bucket is named after the first two key parts, such as "dc1/42", so changing to another
  // organization's key in the same database file does not pick up the previous one's data.
  auto store = Store::Open({.path = o.DBPath, .writable = !o.ReadOnly, .maxBucketSize = o.MaxBucketSize,
                            .bucket = parts[0] + "/" + parts[1]});
  if (!store) return std::unexpected(store.error());
  s->store_ = std::move(*store);
  s->orgID_ = parts[1];
  s->client_ = std::make_unique<HTTPClient>(o.URL, o.APIKey, parts[2], http::CreateHTTPTransport(cfg), o.FetchTimeout);
  // MetaStores keeps references to *store_, so the store must be in place first. Service declares
  // store_ before metas_, and metas_ before both TUF clients, so destruction runs in the reverse
  // order and the references stay valid throughout.
  s->metas_ = std::make_unique<MetaStores>(*s->store_);
  s->director_ = std::make_unique<tuf::Client>("director", s->metas_->directorLocal, s->metas_->directorRemote,
                                               o.DirectorRoot);
  s->config_ = std::make_unique<tuf::Client>("config", s->metas_->configLocal, s->metas_->configRemote, o.ConfigRoot);
  s->now_ = [] { return util::Time(std::chrono::system_clock::now()); };
  auto [ctx, cancel] = util::WithCancel(util::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // Moved last because the store, the HTTP client and the trusted roots above are still read from
  // o.
  s->opts_ = std::move(o);
  return s;
}

// The refresh thread uses the members, so it has to be joined before they are destroyed.
Service::~Service() { Stop(); }

// Does nothing while a thread exists. Stop leaves stopping_ set, so a Start after Stop gets a
// thread that ends at its first wait; a stopped service is not restarted this way.
void Service::Start() {
  if (thread_.joinable()) return;
  thread_ = util::StartThread("rc-refresh", [this] {
    for (;;) {
      {
        // The lock covers the wait but not Refresh, otherwise Stop could not set the flag and
        // cancel until a running fetch had ended. The interval counts from the end of the previous
        // refresh: with 60 s and a refresh taking 8 s, refreshes start 68 s apart.
        util::MutexLock lock(runMu_);
        if (runCv_.WaitFor(lock, opts_.RefreshInterval, [this]() REQUIRES(runMu_) { return stopping_; })) return;
      }
      Refresh();
    }
  });
}

// The order matters: the flag ends the wait, the cancel interrupts a fetch, and then the join can
// finish. Must not be called from a subscriber callback running on the refresh thread, which would
// then join itself.
void Service::Stop() {
  {
    util::MutexLock lock(runMu_);
    stopping_ = true;
    runCv_.NotifyAll();
  }
  // cancel_ is still empty when New fails to open the store and destroys the half-built service.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

// Adds the subscriber first and then replays the stored configuration on the caller's thread, so
// the callback may run before this returns. mu_ is released before the callback; a refresh that
// delivers in between is sorted out by the version check in notifySubscriber. A callback error is
// logged and the subscriber stays registered.
void Service::RegisterSubscriber(const std::shared_ptr<Subscriber>& s) {
  {
    util::WriterLock lock(mu_);
    subscribers_.push_back(s);
  }
  log::Debugf("New registered subscriber for %s", s->product);
  // A successful replay sets lastUpdate and lastVersion, so the next refresh requests the product
  // under Products instead of NewProducts.
  auto last = store_->GetLastConfig(s->product);
  if (!last) {
    log::Debugf("No stored configuration for product %s", s->product);
    return;
  }
  log::Debugf("Found cached configuration for product %s", s->product);
  if (util::Error err = notifySubscriber(*s, *last)) log::Errorf("%v", err);
}

// Refresh holds mu_ shared for its whole run, so this waits for a running one, and no later
// refresh calls the subscriber. Every entry for the same pointer is removed.
void Service::UnregisterSubscriber(const std::shared_ptr<Subscriber>& s) {
  util::WriterLock lock(mu_);
  std::erase(subscribers_, s);
}

std::expected<std::vector<pbgo::ConfigResponse>, util::Error> Service::GetConfigs(const std::string& product) {
  return store_->GetConfigs(product);
}

// Runs the callback with s.mu held, so the callback must not trigger another delivery to the same
// subscriber. A configuration without director targets counts as version 0.
util::Error Service::notifySubscriber(Subscriber& s, const pbgo::ConfigResponse& c) {
  const uint64_t version = c.DirectoryTargets ? c.DirectoryTargets->Version : 0;
  util::MutexLock lock(s.mu);
  // A delivery never goes back (registration and refresh may race).
  if (s.lastVersion >= version && s.lastUpdate != util::Time{}) return {};
  log::Debugf("Notifying subscriber %s with version %d", s.product, version);
  // On failure the time and version stay as they were, so the subscriber remains due and the same
  // version can be offered again.
  if (util::Error err = s.callback(c)) return err;
  s.lastUpdate = util::Time(std::chrono::system_clock::now());
  s.lastVersion = version;
  return {};
}

// Holds mu_ shared to the end, which keeps the raw pointers in `due` valid. Callbacks run under
// that lock and so must not register or unregister subscribers, which needs it exclusively. Every
// early return leaves the version counters untouched, so the next request reports the same state.
void Service::Refresh() {
  util::ReaderLock lock(mu_);
  log::Debugf("Refreshing configurations");
  pbgo::ClientLatestConfigsRequest req;
  req.Hostname = opts_.Hostname;
  req.AgentVersion = version::BuildVersion;
  req.CurrentConfigSnapshotVersion = configSnapshotVersion_;
  req.CurrentConfigRootVersion = configRootVersion_;
  req.CurrentDirectorRootVersion = directorRootVersion_;

  const util::Time now(std::chrono::system_clock::now());
  std::map<std::string, std::vector<Subscriber*>> due;
  for (const auto& s : subscribers_) {
    util::Time last;
    {
      util::MutexLock sl(s->mu);
      last = s->lastUpdate;
    }
    // lastUpdate moves on delivery, not on polling: with a refreshRate of 1 s and a delivery 5 s
    // ago the subscriber is due, and it stays due until something new is delivered. A default time
    // marks one that has never had a delivery, and its product goes to NewProducts.
    if (last + s->refreshRate < now) {
      log::Debugf("Add '%s' to the list of configurations to refresh", s->product);
      (last == util::Time{} ? req.NewProducts : req.Products).push_back(pbgo::ProductValue(s->product));
      due[s->product].push_back(s.get());
    }
  }
  if (due.empty()) {
    log::Debugf("Nothing to fetch");
    return;
  }
  auto resp = client_->Fetch(ctx_, req);
  if (!resp) {
    log::Errorf("Failed to fetch remote configuration: %s", resp.error());
    return;
  }
  if (!resp->DirectorMetas) {
    log::Debugf("No new configuration");
    return;
  }
  // Has to precede verifyTargetFiles: it loads the answer into the stores and updates the TUF
  // clients that the file check then queries.
  if (util::Error err = verifyResponseMetadata(*resp)) {
    log::Errorf("Failed to verify configuration: %s", err);
    return;
  }
  if (util::Error err = verifyTargetFiles(*resp)) {
    log::Errorf("Failed to verify target files: %s", err);
    return;
  }
  const pbgo::DirectorMetas& dm = *resp->DirectorMetas;
  // Both are dereferenced below, and an answer can pass the checks above without carrying them.
  if (!dm.Snapshot || !dm.Targets) {
    log::Errorf("Failed to verify configuration: %s", util::Error("director metadata without snapshot or targets"));
    return;
  }

  // Files by delegated role.
  std::map<std::string, std::pair<const pbgo::DelegatedMeta*, std::vector<std::optional<pbgo::File>>>> groups;
  for (const auto& f : resp->TargetFiles) {
    if (!f) continue;
    auto product = getTargetProduct(f->Path);
    if (!product) {
      log::Errorf("%v", product.error());
      continue;
    }
    const pbgo::DelegatedMeta* dmeta = nullptr;
    if (resp->ConfigMetas) {
      for (const auto& d : resp->ConfigMetas->DelegatedTargets) {
        if (d && d->Role == *product) dmeta = &*d;
      }
    }
    // Ends the whole refresh before anything is delivered or stored, unlike a path without a
    // product, which costs just that one file.
    if (dmeta == nullptr) {
      log::Errorf("Failed to find delegated target for %s", *product);
      return;
    }
    log::Debugf("Received configuration for product %s", *product);
    auto& g = groups[*product];
    g.first = dmeta;
    g.second.push_back(*f);
  }

  log::Debugf("Possibly notify subscribers");
  const uint64_t targetsVersion = dm.Targets->Version;
  for (auto& [role, g] : groups) {
    pbgo::ConfigResponse c;
    c.ConfigSnapshotVersion = dm.Snapshot->Version;
    c.ConfigDelegatedTargetVersion = g.first->Version;
    c.DirectoryRoots = dm.Roots;
    c.DirectoryTargets = dm.Targets;
    c.TargetFiles = std::move(g.second);
    // Indexing creates an empty list for a product nobody is due for; its configuration is still
    // stored below, ready for a later registration.
    for (Subscriber* s : due[role]) {
      uint64_t last = 0;
      {
        // The lock is released before notifySubscriber, which takes the same mutex and repeats the
        // version check under it, since a registration may deliver in between.
        util::MutexLock sl(s->mu);
        last = s->lastVersion;
      }
      if (last < targetsVersion) {
        if (util::Error err = notifySubscriber(*s, c)) log::Errorf("failed to notify subscriber: %s", err);
      } else {
        log::Debugf("Nothing to do, subscriber version %d > %d", last, targetsVersion);
      }
    }
    // Stored even if a callback failed, so the configuration is kept independently of its
    // delivery.
    if (util::Error err = store_->StoreConfig(role, c)) {
      log::Errorf("failed to persistent config for product %s: %s", role, err);
    }
  }

  if (resp->ConfigMetas) {
    const auto& cm = *resp->ConfigMetas;
    // Takes the last root present by scanning from the back: versions 2, 3 and then an empty entry
    // give 3. Without any root the counter keeps its value.
    for (auto it = cm.Roots.rbegin(); it != cm.Roots.rend(); ++it) {
      if (*it) {
        configRootVersion_ = (*it)->Version;
        break;
      }
    }
    if (cm.Snapshot) configSnapshotVersion_ = cm.Snapshot->Version;
  }
  for (auto it = dm.Roots.rbegin(); it != dm.Roots.rend(); ++it) {
    if (*it) {
      directorRootVersion_ = (*it)->Version;
      break;
    }
  }
  log::Debugf("Stored last known version to config snapshot %d, config root %d, snapshot root %d",
              configSnapshotVersion_, configRootVersion_, directorRootVersion_);
}

// Loads the answer into both stores, updates both TUF clients, then requires the two repositories
// to agree on every file. Documents absent from the answer leave the earlier ones in place, so a
// partial answer is checked together with what came before.
util::Error Service::verifyResponseMetadata(const pbgo::LatestConfigsResponse& resp) {
  auto& dr = metas_->directorRemote;
  dr.SetFiles(resp.TargetFiles);
  if (resp.DirectorMetas) {
    const auto& dm = *resp.DirectorMetas;
    if (dm.Timestamp) dr.timestamp = dm.Timestamp;
    if (dm.Snapshot) dr.snapshot = dm.Snapshot;
    if (dm.Targets) dr.targets = dm.Targets;
    dr.AddRoots(dm.Roots);
  }
  auto& cr = metas_->configRemote;
  if (resp.ConfigMetas) {
    const auto& cm = *resp.ConfigMetas;
    if (cm.Timestamp) cr.timestamp = cm.Timestamp;
    if (cm.Snapshot) cr.snapshot = cm.Snapshot;
    if (cm.TopTargets) cr.targets = cm.TopTargets;
    // Delegated documents are replaced as a set when at least one entry arrives; an empty list
    // keeps the previous set.
    if (!cm.DelegatedTargets.empty()) {
      cr.delegated.clear();
      for (const auto& d : cm.DelegatedTargets) {
        if (d) cr.delegated.push_back(*d);
      }
    }
    cr.AddRoots(cm.Roots);
  }
  cr.SetFiles(resp.TargetFiles);
  const util::Time now = now_();
  if (util::Error err = director_->Update(now)) return err;
  if (util::Error err = config_->Update(now)) return err;
  log::Debugf("Response successfully verified");

  // Compared with the counter that Refresh advances after a completed pass: holding 12, an answer
  // with 13 passes and one with 12 or 11 is refused. The check is skipped when either repository's
  // snapshot is absent.
  if (resp.DirectorMetas && resp.DirectorMetas->Snapshot && resp.ConfigMetas && resp.ConfigMetas->Snapshot &&
      resp.ConfigMetas->Snapshot->Version <= configSnapshotVersion_) {
    return util::Errorf("snapshot version %d is older than current version %d", resp.ConfigMetas->Snapshot->Version,
                        configSnapshotVersion_);
  }
  for (const auto& f : resp.TargetFiles) {
    if (!f) continue;
    const std::string path = TrimHash(f->Path);
    log::Debugf("Considering director target %s", path);
    auto d = director_->Target(path);
    if (!d) return util::Errorf("failed to find target '%s' in director repository", path);
    auto c = config_->Target(path);
    if (!c) return util::Errorf("failed to find target '%s' in config repository", path);
    if (d->length != c->length) {
      return util::Errorf("target '%s' has size %d in directory repository and %d in config repository", path,
                          d->length, c->length);
    }
    // Each director hash must exist in the config repository with the same value, while extra
    // config hashes are allowed: sha256 against sha256 plus sha512 passes, the reverse fails.
    for (const auto& [alg, h] : d->hashes) {
      auto it = c->hashes.find(alg);
      if (it == c->hashes.end()) {
        return util::Errorf("hash '%s' found in directory repository and not in config repository", tuf::Hex(h));
      }
      if (it->second != h) {
        return util::Errorf("directory hash '%s' is not equal to config repository '%s'", tuf::Hex(h),
                            tuf::Hex(it->second));
      }
    }
    if (!d->custom) return util::Errorf("director target %s has no custom field", path);
    std::string org;
    try {
      const auto j = nlohmann::json::parse(*d->custom);
      // org_id must be a JSON string. With orgID_ "42", {"org_id":"42"} passes, while the number
      // 42 makes get throw and is reported as a decoding failure, as is a missing field.
      org = j.at("org_id").get<std::string>();
    } catch (const std::exception& e) {
      return util::Errorf("failed to decode target custom for %s: %s", path, e.what());
    }
    if (org != orgID_) return util::Errorf("unexpected custom organization id: %s", org);
  }
  return {};
}

// Checks the bytes of each file against the config repository's hashes. It hashes f->Raw, the
// content that gets delivered, because a lookup by trimmed path returns the first match and two
// files could share that path.
util::Error Service::verifyTargetFiles(const pbgo::LatestConfigsResponse& resp) {
  for (const auto& f : resp.TargetFiles) {
    if (!f) continue;
    const std::string path = TrimHash(f->Path);
    auto dl = config_->Download(path);
    if (!dl) return util::Errorf("failed to download target file %s: %w", f->Path, dl.error());
    auto t = config_->Target(path);
    if (!t) return t.error();
    // Without this, a target with no hashes would pass, as the loop below would have nothing to
    // compare.
    if (t->hashes.empty()) return util::Errorf("target file %s has no hash", path);
    for (const auto& [alg, h] : t->hashes) {
      const std::string got = tuf::Digest(alg, f->Raw);
      // An empty digest signals an algorithm that cannot be computed; it is refused, so all listed
      // hashes have to be both computable and equal.
      if (got.empty()) return util::Errorf("unsupported checksum %s", alg);
      if (got != h) return util::Errorf("target file %s has invalid checksum", path);
    }
  }
  return {};
}

}  // namespace kelvane::config::remote
