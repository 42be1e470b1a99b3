/*
 * Gathers the facts that describe the host and writes them as fields of an open JSON object.
 * GetPayload drives a full build and stores the result, along with its meta block, stats and tags,
 * in the shared cache for the functions that accept a cached value. Cloud and cluster facts come
 * from the installed sources, which are copied under a lock and called after it is released.
 * Container providers run on the timer service and may outlast the build that started them, so
 * they write into a result they share with it.
 */
#include "pkg/metadata/host/host.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/logs/status/status.h"
#include "pkg/metadata/common/common.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/sysinfo/host/host.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/names_not_set.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/timer_service.h"
#include "pkg/util/yaml.h"
#include "pkg/version/version.h"
#include "pkg/vitalis/vitalis.h"

namespace kelvane::metadata::host {

namespace {

// Each key is built on first use and then kept, so it does not depend on the order of static
// initialisation across source files.
const std::string& KeyPayload() {
  static const std::string k = cache::BuildAgentKey("metadata", "host", "payload");
  return k;
}
const std::string& KeyMeta() {
  static const std::string k = cache::BuildAgentKey("metadata", "host", "meta");
  return k;
}
const std::string& KeyStats() {
  static const std::string k = cache::BuildAgentKey("metadata", "host", "systemStats");
  return k;
}
const std::string& KeyTags() {
  static const std::string k = cache::BuildAgentKey("metadata", "host", "hostTags");
  return k;
}

// Returns a copy of the cached value. The cast needs exactly the type that Store puts in, a
// shared_ptr to const T, so an entry of another type counts as a miss.
template <class T>
std::optional<T> Cached(const std::string& key) {
  auto v = cache::SharedCache().Get(key);
  if (!v) return std::nullopt;
  if (const auto* p = std::any_cast<std::shared_ptr<const T>>(&*v)) return **p;
  return std::nullopt;
}
template <class T>
void Store(const std::string& key, T value) {
  // The conversion to shared_ptr<const T> is spelled out because any_cast matches exact types: a
  // value stored as shared_ptr<T> would not be found by Cached.
  cache::SharedCache().Set(key, std::shared_ptr<const T>(std::make_shared<T>(std::move(value))),
                           cache::Cache::kNoExpiration);
}

std::expected<std::string, util::Error> NotAvailable(const util::Context&, const char* what) {
  return std::unexpected(util::Errorf("%s is not available", what));
}

// Guards the table returned by sources(); hold it for as long as the reference is in use.
util::Mutex sourcesMu;
Sources& sources() {
  static Sources s;
  return s;
}

// The sources nothing installed answer "not available".
Sources WithFallbacks(Sources s) {
  auto text = [](TextSource& f, const char* what) {
    // The lambda keeps only the pointer `what`, which works because the callers below pass string
    // literals.
    if (!f) f = [what](const util::Context& c) { return NotAvailable(c, what); };
  };
  text(s.ec2Hostname, "EC2 metadata");
  text(s.ec2InstanceID, "EC2 metadata");
  text(s.ec2PublicIPv4, "EC2 metadata");
  text(s.gcePublicIPv4, "GCE metadata");
  text(s.networkID, "the network ID");
  if (!s.hostAliases) {
    s.hostAliases = [](const util::Context&) -> std::expected<std::vector<std::string>, util::Error> {
      return std::unexpected(util::Error("host aliases are not available"));
    };
  }
  auto noName = [](std::function<std::string(const util::Context&, const std::string&)>& f) {
    // An empty name stands for "no cluster": WriteMeta then leaves out the key, and GetHostTags
    // adds no cluster tag.
    if (!f) f = [](const util::Context&, const std::string&) { return std::string(); };
  };
  noName(s.metaClusterName);
  noName(s.clusterName);
  auto tags = [](TagSource& f, const char* what) {
    if (!f) {
      f = [what](const util::Context&) -> std::expected<std::vector<std::string>, util::Error> {
        return std::unexpected(util::Errorf("%s is not available", what));
      };
    }
  };
  tags(s.ec2Tags, "EC2 metadata");
  tags(s.gceTags, "GCE metadata");
  tags(s.kubernetesTags, "the kubelet");
  tags(s.dockerTags, "the Docker engine");
  return s;
}

Sources CurrentSources() {
  Sources s;
  {
    util::MutexLock lock(sourcesMu);
    // Copying under the lock lets the sources run without it, so a slow one does not hold up
    // SetSources or UpdateSources. The fallbacks fill only the copy, which keeps the gaps in the
    // installed table visible to MissingSources.
    s = sources();
  }
  return WithFallbacks(std::move(s));
}

std::string OSHostname() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte still terminates a name that
  // was cut short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string TimezoneAbbreviation() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[64] = {};
  // This is the abbreviation in force now, so a zone with daylight saving gives a different text
  // in summer and winter, such as CEST and CET.
  std::strftime(buf, sizeof buf, "%Z", &tm);
  return buf;
}

// Collects the block from the system, the configuration and the sources. A source that fails
// leaves its field empty and does not stop the build. Hostname is not set here; GetPayload fills
// it in afterwards.
Meta BuildMeta(const util::Context& ctx, const hostname::HostnameData& hn) {
  Sources src = CurrentSources();
  config::Config& cfg = config::Global();
  Meta m;
  m.SocketHostname = OSHostname();
  m.Timezones = {TimezoneAbbreviation()};
  if (auto v = src.ec2Hostname(ctx)) m.EC2Hostname = *v;
  if (auto v = src.ec2InstanceID(ctx)) m.InstanceID = *v;
  // Both conditions must hold: the setting is on and the name came from the configuration.
  // Otherwise the field stays empty and WriteMeta leaves out the key.
  if (cfg.GetBool("hostname_force_config_as_canonical") && hn.Provider == "configuration") {
    m.AgentHostname = hn.Hostname;
  }
  // Needs SocketHostname, so it has to come after the assignment above.
  m.SocketFqdn = hostname::Fqdn(m.SocketHostname);
  if (auto v = src.hostAliases(ctx)) m.HostAliases = *v;
  m.ClusterName = src.metaClusterName(ctx, m.SocketHostname);
  return m;
}

SystemStats GetSystemStats() {
  // The stats are gathered once and then served from the cache. PythonV therefore keeps the value
  // of that first call, while GetPayload looks up the version again for its own PythonVersion
  // field.
  if (auto s = Cached<SystemStats>(KeyStats())) return *s;
  SystemStats s;
  // The host's, read where the status page's host information is.
  const platform::sysinfo::Roots roots = config::ContainerRoots(config::Global());
  vitalis::CpuResult cpu = vitalis::GetCpuInfo(roots);
  int32_t cores = 0;
  // Indexing a missing fact yields an empty text, which the parse below turns into 0 cores.
  const std::string& c = cpu.facts["cpu_cores"];
  // Parsing stops at the first character that is not a digit, so "8 cores" would give 8. Text
  // without a leading number, or a number too large for int32_t, gives 0.
  if (std::from_chars(c.data(), c.data() + c.size(), cores).ec != std::errc()) cores = 0;
  s.CpuCores = cores;
  s.Machine = vitalis::OSNames::kArch;
  s.Platform = vitalis::OSNames::kPlatform;
  const std::string py = GetPythonVersion();
  // Keeps the text up to the first space: "3.8.1 (default)" becomes "3.8.1". Without a space, as
  // in "n/a", find returns npos and substr keeps everything.
  s.PythonV = py.substr(0, py.find(' '));
  s.Processor = cpu.facts["model_name"];
  if (auto p = sysinfo::host::PlatformInformation(roots)) s.NixV = {p->platform, p->version};
  Store(KeyStats(), s);
  return s;
}

// The network ID is required: without it there is no block at all, and the public addresses are
// not even asked for. A missing public address only leaves PublicIPv4 empty.
std::optional<NetworkMeta> GetNetworkMeta(const util::Context& ctx) {
  Sources src = CurrentSources();
  auto id = src.networkID(ctx);
  if (!id) {
    log::Infof("could not get network metadata: %s", id.error());
    return std::nullopt;
  }
  NetworkMeta n{*id, {}};
  bool found = false;
  // The order matters, since the first success ends the loop: GCE is asked only when EC2 has
  // failed. The pairs hold pointers into src, which must stay alive during the loop.
  for (auto [name, fetch] : {std::pair{"EC2", &src.ec2PublicIPv4}, std::pair{"GCE", &src.gcePublicIPv4}}) {
    auto ip = (*fetch)(ctx);
    if (!ip) {
      log::Debugf("could not fetch %s public IPv4: %s", name, ip.error());
      continue;
    }
    log::Debugf("%s public IP = %s", name, *ip);
    n.PublicIPv4 = *ip;
    found = true;
    break;
  }
  if (found) {
    log::Infof("Adding public IPv4 %s to network metadata", n.PublicIPv4);
  } else {
    log::Info("No public IPv4 address found");
  }
  return n;
}

void WriteTexts(util::JsonWriter& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

void WriteMeta(util::JsonWriter& w, const Meta& m) {
  w.BeginObject();
  w.Field("socket-hostname", m.SocketHostname);
  w.Key("timezones");
  WriteTexts(w, m.Timezones);
  w.Field("socket-fqdn", m.SocketFqdn);
  w.Field("ec2-hostname", m.EC2Hostname);
  w.Field("hostname", m.Hostname);
  w.Key("host_aliases");
  // An empty alias list is written as null, where WriteTexts would give an empty array.
  if (m.HostAliases.empty()) {
    w.Null();
  } else {
    WriteTexts(w, m.HostAliases);
  }
  w.Field("instance-id", m.InstanceID);
  if (!m.AgentHostname.empty()) w.Field("agent-hostname", m.AgentHostname);
  if (!m.ClusterName.empty()) w.Field("cluster-name", m.ClusterName);
  w.EndObject();
}

// The key is written in either case; a missing value shows as null, which stays distinct from an
// empty text.
void WriteOptText(util::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.Key(key);
  if (v) {
    w.String(*v);
  } else {
    w.Null();
  }
}

}  // namespace

Sources SetSources(Sources s) {
  util::MutexLock lock(sourcesMu);
  // Swaps the whole table and hands back the old one, so a caller can restore it later. A build
  // that has already taken its copy goes on with the previous sources.
  return std::exchange(sources(), std::move(s));
}

void UpdateSources(const std::function<void(Sources&)>& edit) {
  util::MutexLock lock(sourcesMu);
  // The edit runs while sourcesMu is held, so it must not call back into functions here that take
  // the same lock.
  edit(sources());
}

std::vector<std::string> MissingSources() {
  util::MutexLock lock(sourcesMu);
  const Sources& s = sources();
  return util::NamesNotSet({
      {"ec2Hostname", bool(s.ec2Hostname)},
      {"ec2InstanceID", bool(s.ec2InstanceID)},
      {"ec2PublicIPv4", bool(s.ec2PublicIPv4)},
      {"gcePublicIPv4", bool(s.gcePublicIPv4)},
      {"networkID", bool(s.networkID)},
      {"hostAliases", bool(s.hostAliases)},
      {"metaClusterName", bool(s.metaClusterName)},
      {"clusterName", bool(s.clusterName)},
      {"ec2Tags", bool(s.ec2Tags)},
      {"gceTags", bool(s.gceTags)},
      {"kubernetesTags", bool(s.kubernetesTags)},
      {"dockerTags", bool(s.dockerTags)},
  });
}

// With the separator "," set for "team", the tag "team:a,b" adds "team:a" and "team:b". Empty
// pieces are kept, so "team:a,,b" also adds "team:". Tags without a colon, or whose name has no
// separator, are added unchanged.
void AppendAndSplitTags(std::vector<std::string>& target, const std::vector<std::string>& tags,
                        const std::map<std::string, std::string>& separators) {
  if (separators.empty()) {
    target.insert(target.end(), tags.begin(), tags.end());
    return;
  }
  for (const auto& tag : tags) {
    const size_t colon = tag.find(':');
    if (colon == std::string::npos) {
      target.push_back(tag);
      continue;
    }
    const std::string name = tag.substr(0, colon);
    auto it = separators.find(name);
    // An empty separator has to be caught here: find would match it at `start` without moving on,
    // and the loop below would never end.
    if (it == separators.end() || it->second.empty()) {
      target.push_back(tag);
      continue;
    }
    const std::string value = tag.substr(colon + 1);
    size_t start = 0;
    for (;;) {
      const size_t at = value.find(it->second, start);
      target.push_back(name + ":" + value.substr(start, at == std::string::npos ? std::string::npos : at - start));
      if (at == std::string::npos) break;
      // Skips the whole separator, so separators of several characters work too.
      start = at + it->second.size();
    }
  }
}

Tags GetHostTags(const util::Context& ctx, bool cached) {
  // A miss falls through to a full build, so even a caller that asks for cached tags can meet the
  // provider retries below.
  if (cached) {
    if (auto t = Cached<Tags>(KeyTags())) return *t;
  }
  config::Config& cfg = config::Global();
  Sources src = CurrentSources();
  const auto separators = cfg.GetStringMapString("tag_value_split_separator");
  const std::map<std::string, std::string> seps(separators.begin(), separators.end());
  std::vector<std::string> configured;
  for (const auto& t : cfg.GetStringSlice("tags")) configured.push_back(t);
  for (const auto& t : cfg.GetStringSlice("extra_tags")) configured.push_back(t);
  std::vector<std::string> hostTags;
  AppendAndSplitTags(hostTags, configured, seps);
  // Added after the split, so the env value stays whole even if a separator is configured for
  // "env".
  if (const std::string env = cfg.GetString("env"); !env.empty()) hostTags.push_back("env:" + env);

  std::string name;
  // If the host name cannot be resolved, the cluster source is still asked, with an empty name.
  if (auto hn = hostname::GetHostname(ctx)) name = *hn;
  if (const std::string cluster = src.clusterName(ctx, name); !cluster.empty()) {
    hostTags.push_back("kube_cluster_name:" + cluster);
    if (!cfg.GetBool("disable_cluster_name_tag_key")) {
      hostTags.push_back("cluster_name:" + cluster);
      log::Info(
          "Adding both tags cluster_name and kube_cluster_name. You can use 'disable_cluster_name_tag_key' in the "
          "Agent config to keep the kube_cluster_name tag only");
    }
  }

  std::vector<std::string> gceTags;
  struct ProviderDef {
    std::string name;
    // The number of attempts in all, not of extra ones: 1 means a single try.
    int retries;
    std::function<std::expected<std::vector<std::string>, util::Error>(const util::Context&)> getTags;
    bool gce = false;
  };
  std::vector<ProviderDef> providers;
  if (cfg.GetBool("collect_ec2_tags")) providers.push_back({"ec2", 1, src.ec2Tags});
  if (cfg.GetBool("collect_gce_tags")) providers.push_back({"gce", 1, src.gceTags, true});
  if (config::IsFeaturePresent(config::kKubernetes)) providers.push_back({"kubernetes", 10, src.kubernetesTags});
  if (config::IsFeaturePresent(config::kDocker)) providers.push_back({"docker", 1, src.dockerTags});
  // Each pass asks every remaining provider once, and success or a spent budget removes it. A
  // Kubernetes source that keeps failing is tried 10 times, so the caller's thread sleeps for 9
  // one-second pauses on top of the calls themselves.
  while (!providers.empty()) {
    for (auto it = providers.begin(); it != providers.end();) {
      --it->retries;
      auto tags = it->getTags(ctx);
      if (!tags) {
        log::Debugf("No %s host tags, remaining attempts: %d, err: %v", it->name, it->retries, tags.error());
        if (it->retries <= 0) {
          it = providers.erase(it);
        } else {
          ++it;
        }
        continue;
      }
      // GCE tags go into a list of their own because they are written under a separate key. That
      // list is neither sorted nor stripped of duplicates.
      AppendAndSplitTags(it->gce ? gceTags : hostTags, *tags, seps);
      log::Debugf("Host tags from %s retrieved successfully", it->name);
      it = providers.erase(it);
    }
    if (!providers.empty()) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // unique drops only neighbouring duplicates, so the sort has to come first. A tag listed in both
  // "tags" and "extra_tags" then appears once.
  std::sort(hostTags.begin(), hostTags.end());
  hostTags.erase(std::unique(hostTags.begin(), hostTags.end()), hostTags.end());
  Tags t{std::move(hostTags), std::move(gceTags)};
  // Stored whatever `cached` was, so a forced rebuild also refreshes what later cached calls see.
  Store(KeyTags(), t);
  return t;
}

Meta GetMeta(const util::Context& ctx, const hostname::HostnameData& hn) {
  // A cached block is returned as it is, without comparing it with hn. It has Hostname filled in
  // if GetPayload stored it, but not if this function did.
  if (auto m = Cached<Meta>(KeyMeta())) return *m;
  Meta m = BuildMeta(ctx, hn);
  Store(KeyMeta(), m);
  return m;
}

std::string GetPythonVersion() {
  auto v = cache::SharedCache().Get(cache::BuildAgentKey("pythonVersion"));
  if (v) {
    // This entry is expected to hold a plain std::string, not the shared_ptr form that Store uses;
    // any other type ends in "n/a".
    if (const auto* s = std::any_cast<std::string>(&*v)) return *s;
  }
  return "n/a";
}

InstallMethod GetInstallMethod(const std::string& path) {
  // Shared by all the failure paths. The agent metadata gets "undefined" as the tool, while the
  // returned record has no tool and carries "undefined" as its tool version.
  auto fail = [] {
    inventories::SetAgentMetadata("install_method_tool", "undefined");
    inventories::SetAgentMetadata("install_method_tool_version", "");
    inventories::SetAgentMetadata("install_method_installer_version", "");
    return InstallMethod{std::nullopt, "undefined", std::nullopt};
  };
  std::ifstream in(path);
  if (!in) return fail();
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = util::ParseYaml(ss.str(), {.strict = true});
  if (!doc || !doc->IsMap()) return fail();
  // Exactly the one record: any other key is an error.
  const util::YamlNode* im = nullptr;
  for (const auto& e : doc->entries()) {
    if (e.key.scalar() != "install_method") return fail();
    im = &e.value;
  }
  // An empty document map never enters the loop above and leaves `im` null, which is treated as a
  // failure here.
  if (!im || !im->IsMap()) return fail();
  // A key the file leaves out is not an error: its text stays empty and is later written as ""
  // instead of null.
  std::string tool, toolVersion, installerVersion;
  for (const auto& e : im->entries()) {
    // Nested maps and lists are refused, while a null value is let through.
    if (!e.value.IsScalar() && !e.value.IsNull()) return fail();
    const std::string& k = e.key.scalar();
    if (k == "tool") {
      tool = e.value.scalar();
    } else if (k == "tool_version") {
      toolVersion = e.value.scalar();
    } else if (k == "installer_version") {
      installerVersion = e.value.scalar();
    } else {
      return fail();
    }
  }
  // Recorded only after the whole file has been accepted, so a bad key near the end cannot leave a
  // partly updated set.
  inventories::SetAgentMetadata("install_method_tool", tool);
  inventories::SetAgentMetadata("install_method_tool_version", toolVersion);
  inventories::SetAgentMetadata("install_method_installer_version", installerVersion);
  return InstallMethod{tool, toolVersion, installerVersion};
}

namespace {

util::Mutex providersMu;
std::map<std::string, MetadataProvider>& providers() {
  static std::map<std::string, MetadataProvider> p;
  return p;
}

// The provider calls under way on the timer service, by provider name.
// Never destroyed: destroying a task waits for its call to end.
util::Mutex inflightMu;
std::map<std::string, util::TimerTask>* const inflight PT_GUARDED_BY(inflightMu) =
    new std::map<std::string, util::TimerTask>();

// What the providers of one build write; shared with the providers' tasks,
// which may outlive the build.
struct ContainerResult {
  util::Mutex mu;
  std::map<std::string, std::string> values GUARDED_BY(mu);
  size_t done GUARDED_BY(mu) = 0;
  util::CondVar cv;
};

}  // namespace

void RegisterContainerMetadataProvider(const std::string& name, MetadataProvider p) {
  util::MutexLock lock(providersMu);
  if (providers().count(name)) log::Warnf("Container metadata provider %s already registered, overriding it", name);
  providers()[name] = std::move(p);
}

std::map<std::string, std::string> GetContainerMeta(std::chrono::milliseconds timeout) {
  std::map<std::string, MetadataProvider> ps;
  {
    util::MutexLock lock(providersMu);
    // Works on a copy, so that registering a provider does not have to wait for this build.
    ps = providers();
  }
  auto result = std::make_shared<ContainerResult>();
  // Counts only the calls started by this build. Providers skipped as busy are left out, since
  // they report to an earlier build's result and waiting for them here would use up the whole
  // time-out.
  size_t want = 0;
  {
    util::MutexLock lock(inflightMu);
    for (auto& [name, fn] : ps) {
      // One call per provider at a time: a provider still busy from an
      // earlier payload is not asked again (and not waited for).
      if (auto it = inflight->find(name); it != inflight->end() && it->second.Active()) {
        log::Debugf("Container metadata provider %s is still busy, skipping it", name);
        continue;
      }
      // Each call holds the result: a provider that answers after the
      // time-out writes into memory that is still alive.
      (*inflight)[name] = util::Timers().After(util::RealClock(), util::Duration::zero(), [result, name, fn] {
        // The provider runs before the result is locked, so a slow one blocks neither the others
        // nor the waiting build.
        auto meta = fn();
        util::MutexLock lock(result->mu);
        if (!meta) {
          log::Debugf("Unable to get %s metadata: %s", name, meta.error());
        } else {
          // All providers share one flat map, so when two report the same key, the one that
          // finishes last wins.
          for (auto& [k, v] : *meta) result->values[k] = v;
        }
        // Failed calls count as done too; otherwise a single failure would make the build wait
        // until the deadline.
        ++result->done;
        result->cv.NotifyAll();
      });
      ++want;
    }
  }
  util::MutexLock lock(result->mu);
  // One deadline covers all providers together, and it starts only after their calls have been
  // scheduled.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is checked first, so with nothing started 0 >= 0 holds and the wait ends at
  // once. On a time-out the function returns whatever has arrived so far.
  result->cv.WaitUntil(lock, deadline, [&]() REQUIRES(result->mu) { return result->done >= want; });
  // A copy: late providers go on writing into the shared map.
  return result->values;
}

Payload GetPayload(const util::Context& ctx, const hostname::HostnameData& hn) {
  Meta meta = BuildMeta(ctx, hn);
  // BuildMeta leaves this field empty, so it must be set before the block is stored for GetMeta
  // and then moved into the payload.
  meta.Hostname = hn.Hostname;
  Store(KeyMeta(), meta);
  config::Config& cfg = config::Global();
  Payload p;
  p.Os = vitalis::OSNames::kPayloadOS;
  p.AgentFlavor = "agent";
  p.PythonVersion = GetPythonVersion();
  p.Stats = GetSystemStats();
  p.HostMeta = std::move(meta);
  // Forces a rebuild, so this call can take several seconds while tag providers are being retried.
  p.HostTags = GetHostTags(ctx, false);
  p.ContainerMeta = GetContainerMeta(std::chrono::seconds(1));
  p.Network = GetNetworkMeta(ctx);
  // The logs agent's transport: "" until it starts, then "HTTP" or "TCP".
  p.LogsTransport = logs::status::GetActiveTransport();
  std::string confFile = cfg.ConfigFileUsed();
  const size_t slash = confFile.rfind('/');
  // The install file is looked for beside the configuration file: "/etc/agent/main.yaml" leads to
  // "/etc/agent/install_info", and a bare "main.yaml" to "./install_info".
  const std::string folder = slash == std::string::npos ? std::string(".") : confFile.substr(0, slash);
  p.Install = GetInstallMethod(folder + "/install_info");
  p.NoProxyNonexactMatch = cfg.GetBool("no_proxy_nonexact_match");
  p.ProxyBehaviorChanged = http::GetNoProxyWarnings().Any();
  Store(KeyPayload(), p);
  return p;
}

Payload GetPayloadFromCache(const util::Context& ctx, const hostname::HostnameData& hn) {
  // On a hit, ctx and hn are not used, so the payload carries the host name of the build that
  // stored it.
  if (auto p = Cached<Payload>(KeyPayload())) return *p;
  return GetPayload(ctx, hn);
}

// Writes only the keys and their values; the caller opens the surrounding object beforehand and
// closes it afterwards.
void Payload::WriteFields(util::JsonWriter& w) const {
  w.Field("os", Os);
  w.Field("agent-flavor", AgentFlavor);
  w.Field("python", PythonVersion);
  w.Key("systemStats").BeginObject();
  w.Field("cpuCores", Stats.CpuCores);
  w.Field("machine", Stats.Machine);
  w.Field("platform", Stats.Platform);
  w.Field("pythonV", Stats.PythonV);
  w.Field("processor", Stats.Processor);
  // macV, fbsdV and winV are still written, each as a pair of empty texts; nixV is the one version
  // pair that carries values.
  const std::vector<std::string> empty{"", ""};
  w.Key("macV");
  WriteTexts(w, empty);
  w.Key("nixV");
  WriteTexts(w, Stats.NixV);
  w.Key("fbsdV");
  WriteTexts(w, empty);
  w.Key("winV");
  WriteTexts(w, empty);
  w.EndObject();
  w.Key("meta");
  WriteMeta(w, HostMeta);
  w.Key("host-tags").BeginObject();
  w.Key("system");
  WriteTexts(w, HostTags.System);
  if (!HostTags.GoogleCloudPlatform.empty()) {
    w.Key("google cloud platform");
    WriteTexts(w, HostTags.GoogleCloudPlatform);
  }
  w.EndObject();
  if (!ContainerMeta.empty()) {
    w.Key("container-meta").BeginObject();
    for (const auto& [k, v] : ContainerMeta) w.Field(k, v);
    w.EndObject();
  }
  // Unlike "container-meta", this key is present even when nothing is known, with null as its
  // value.
  w.Key("network");
  if (Network) {
    w.BeginObject();
    w.Field("network-id", Network->NetworkID);
    if (!Network->PublicIPv4.empty()) w.Field("public-ipv4", Network->PublicIPv4);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("logs").BeginObject();
  w.Field("transport", LogsTransport);
  w.EndObject();
  w.Key("install-method").BeginObject();
  // After a failed read of the install file, these three lines give null, "undefined" and null.
  WriteOptText(w, "tool", Install.Tool);
  w.Field("tool_version", Install.ToolVersion);
  WriteOptText(w, "installer_version", Install.InstallerVersion);
  w.EndObject();
  w.Key("proxy-info").BeginObject();
  w.Field("no-proxy-nonexact-match", NoProxyNonexactMatch);
  w.Field("proxy-behavior-changed", ProxyBehaviorChanged);
  w.EndObject();
}

void ResetCacheForTest() {
  // Clears only the four entries stored by this file. The Python version has a key of its own and
  // stays, as do the installed sources and the registered providers.
  for (const auto* k : {&KeyPayload(), &KeyMeta(), &KeyStats(), &KeyTags()}) {
    cache::SharedCache().Delete(*k);
  }
}

}  // namespace kelvane::metadata::host
