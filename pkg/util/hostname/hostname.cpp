/*
 * Answers from the shared cache when it can and otherwise runs Resolve. There the settings, the
 * Fargate check and GCE can each end the search at once; after them a Candidate passes through the
 * try functions, where a later source may replace the name an earlier one gave. Every outcome is
 * stored by saveHostnameData, and the reasons why sources failed go to the published map through
 * RecordError. The host services and cloud sources are process-wide and unlocked, so they have to
 * be set before the first resolution.
 */
#include "pkg/util/hostname/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "pkg/config/derived.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/hostname/provider.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::hostname {

namespace {

// What the cache holds: the record and, when no name was found, why.
struct CachedResolution {
  HostnameData data;
  // Empty on success; GetHostnameData tests it before it hands out the data.
  util::Error err;
};

// Reading, storing and deleting the cached record all go through this one key, which is built on
// first use.
const std::string& HostnameKey() {
  static const std::string key = cache::BuildAgentKey("hostname");
  return key;
}

// The root map shares ownership of the two members, so later changes to them show in the published
// map without publishing it again.
struct Published {
  std::shared_ptr<expvar::Map> root = std::make_shared<expvar::Map>();
  std::shared_ptr<expvar::String> provider = std::make_shared<expvar::String>();
  std::shared_ptr<expvar::Map> errors = std::make_shared<expvar::Map>();
  Published() {
    root->Set("provider", provider);
    root->Set("errors", errors);
    (void)expvar::Publish("hostname", root);
  }
};

// A function-local static, so code that runs during static initialization still finds the map
// constructed.
Published& published() {
  static Published p;
  return p;
}
// The map exists from start-up on.
[[maybe_unused]] const bool kPublishedAtStart = (published(), true);

// Setting a key replaces its earlier text. A bad configured name and then a bad host-name file
// both use "configuration/environment", so the file's reason is the one that stays.
void RecordError(std::string_view key, const util::Error& err) {
  published().errors->Set(key, std::make_shared<expvar::String>(err.message()));
}
void RecordError(std::string_view key, std::string_view text) {
  published().errors->Set(key, std::make_shared<expvar::String>(std::string(text)));
}

std::expected<std::string, util::Error> OSHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte of the zeroed buffer is never handed out, so the string is terminated even if
  // the call fills the rest.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(util::Error(std::strerror(errno)));
  return std::string(buf);
}

// Asks the resolver for the canonical name of the OS host name, in any address family. A lookup
// that works but brings no canonical name counts as a failure.
std::expected<std::string, util::Error> SystemFQDN() {
  auto name = OSHostname();
  if (!name) return name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(name->c_str(), nullptr, &hints, &res); rc != 0) {
    return std::unexpected(util::Errorf("lookup %s: %s", *name, ::gai_strerror(rc)));
  }
  // The name is copied because its memory belongs to the result list, which is freed next.
  std::string canon = res && res->ai_canonname ? res->ai_canonname : "";
  ::freeaddrinfo(res);
  if (canon.empty()) return std::unexpected(util::Errorf("lookup %s: no canonical name", *name));
  return canon;
}

// Starts with the real services on first use; SetHostServices swaps the content of this same
// object.
HostServices& services() {
  static HostServices s = DefaultHostServices();
  return s;
}

CloudSources& cloud() {
  static CloudSources s;
  return s;
}

// An unset test counts as false. Calling an empty std::function would throw instead.
bool testName(const std::function<bool(std::string_view)>& test, std::string_view name) { return test && test(name); }

// A registered source decides alone; the configuration key is read only when there is none.
bool isFargateInstance(const util::Context& ctx) {
  if (cloud().isFargateInstance) return cloud().isFargateInstance(ctx);
  return config::Global().GetBool("eks_fargate");
}

void setHostnameProvider(const std::string& provider) {
  published().provider->Set(provider);
  inventories::SetAgentMetadata("hostname_source", provider);
}

// Stores the outcome for the life of the process, with the error if there is one, so that later
// calls repeat a failure instead of searching again. An empty provider (Fargate, or no name found)
// leaves the published provider and the inventory entry as they were.
HostnameData saveHostnameData(const std::string& name, const std::string& provider, std::vector<std::string> ids,
                              util::Error err = {}) {
  log::Debugf("Saving hostname '%s' from %s", name, provider);
  HostnameData data{name, provider, std::move(ids)};
  cache::SharedCache().Set(HostnameKey(), CachedResolution{data, err}, cache::Cache::kNoExpiration);
  if (!provider.empty()) setHostnameProvider(provider);
  return data;
}

// A name fails this test only if it looks like an EC2 default to the intake and an instance ID can
// be had. The name is tested first, so the instance ID is not asked for when the name is an
// ordinary one.
bool isHostnameCanonicalForIntake(const util::Context& ctx, const std::string& name) {
  if (!cloud().ec2InstanceID || !testName(cloud().ec2IsDefaultHostnameForIntake, name)) return true;
  return !cloud().ec2InstanceID(ctx).has_value();
}

// The check only leads to a warning: the configured name is saved and returned either way.
HostnameData saveAndValidateHostnameData(const util::Context& ctx, const std::string& name,
                                         const std::string& provider) {
  HostnameData data = saveHostnameData(name, provider, {});
  if (!isHostnameCanonicalForIntake(ctx, name) && !config::Global().GetBool("hostname_force_config_as_canonical")) {
    log::Warnf(
        "Hostname '%s' defined in configuration will not be used as the in-viz hostname. For more information: "
        "https://docs.kelvane.com/agent/hostname-force-config-as-canonical",
        name);
  }
  return data;
}

// Turns the provider's answer into a name fit for use, with separate error texts for an ID that
// can't be had and one that isn't a valid host name.
std::expected<std::string, util::Error> getValidEC2Hostname(const util::Context& ctx, const Provider& ec2) {
  auto id = ec2(ctx, nullptr);
  if (!id) return std::unexpected(util::Errorf("Unable to determine hostname from EC2: %s", id.error()));
  if (auto err = config::ValidHostname(*id)) {
    return std::unexpected(util::Errorf("EC2 instance ID is not a valid hostname: %s", err));
  }
  return id;
}

std::expected<bool, util::Error> isAgentKubeHostNetwork(const util::Context& ctx) {
  if (!cloud().isAgentKubeHostNetwork) return std::unexpected(util::Error("the kubelet is not available"));
  return cloud().isAgentKubeHostNetwork(ctx);
}

// Outside a container the OS name is usable. Inside one, a UTS mode of "host", "unknown" or an
// error leaves the decision to the pod's network, while another mode such as "private" rules the
// OS name out without asking the kubelet.
bool isOSHostnameUsable(const util::Context& ctx) {
  if (!services().isContainerized()) return true;
  auto mode = services().agentUTSMode(ctx);
  if (!mode || *mode == "host" || *mode == "unknown") {
    // Not knowing counts as host network.
    if (isAgentKubeHostNetwork(ctx).value_or(true)) return true;
    log::Debug(
        "Agent is running in a POD without hostNetwork: OS-provided hostnames cannot be used for hostname "
        "resolution.");
    return false;
  }
  log::Debug(
      "Agent is running in a docker container without host UTS mode: OS-provided hostnames cannot be used for "
      "hostname resolution.");
  return false;
}

// The first source that answers wins, so the order of the table is the precedence. Sources whose
// feature is absent are skipped, and an empty result means that none gave a name.
std::string getContainerHostname(const util::Context& ctx) {
  struct Source {
    std::string_view provider;
    std::string_view feature;
  };
  static constexpr Source kSources[] = {{"kube_apiserver", "kubernetes"}, {"docker", "docker"}, {"kubelet", "kubernetes"}};
  for (const auto& s : kSources) {
    if (!services().isFeaturePresent(s.feature)) continue;
    // This overload takes a provider name; the one defined below would start the whole resolution
    // again from inside itself.
    auto name = GetHostname(ctx, s.provider, nullptr);
    if (name) return *name;
    log::Debugf("%s", name.error());
  }
  return {};
}

// What the automatic steps have found so far: the best name, who gave it, the
// host identifiers that go with it, and the FQDN when the OS gave one.
struct Candidate {
  std::string name;
  std::string provider;
  std::vector<std::string> ids;
  std::string fqdn;
};

// The configured name, then the host-name file: each answers the whole
// resolution when it gives a name.
std::optional<std::expected<HostnameData, util::Error>> fromSettings(const util::Context& ctx) {
  auto& cfg = config::Global();
  // An empty name is no name, also when validation is skipped.
  const std::string configured = cfg.GetString("hostname");
  util::Error err = configured.empty() ? util::Error("hostname is empty") : config::ValidHostname(configured);
  if (!err) return saveAndValidateHostnameData(ctx, configured, "configuration");
  RecordError("configuration/environment", err);
  log::Debugf("Unable to get the hostname from the config file: %s", err);

  const std::string path = cfg.GetString("hostname_file");
  // Without a file the reason recorded for the configured name stays published, and the automatic
  // sources follow.
  if (path.empty()) return std::nullopt;
  log::Debug("GetHostname trying `hostname_file` config option...");
  auto file = GetProvider("file");
  if (!file) return std::nullopt;
  Options opts{{"filename", cascara::Value(path)}};
  auto name = (*file)(ctx, &opts);
  // An empty name must not end the resolution as a success, even if the provider let it through.
  if (name && name->empty()) name = std::unexpected(util::Error("hostname is empty"));
  if (name) return saveAndValidateHostnameData(ctx, *name, "file");
  RecordError("configuration/environment", name.error());
  log::Debugf("Unable to get hostname from file '%s': %s", path, name.error());
  return std::nullopt;
}

// A name from here ends the resolution, so no later source is asked; nullopt lets it go on.
std::optional<std::string> fromGCE(const util::Context& ctx) {
  log::Debug("GetHostname trying GCE metadata...");
  auto gce = GetProvider("gce");
  if (!gce) return std::nullopt;
  auto name = (*gce)(ctx, nullptr);
  if (name) return *name;
  RecordError("gce", name.error());
  log::Debugf("Unable to get hostname from GCE: %s", name.error());
  return std::nullopt;
}

// The FQDN is kept even when `hostname_fqdn` is off, because warnIfFQDNDiffers compares it with
// the final name. It becomes the candidate's name only when the flag is on.
void tryFQDN(Candidate& c, bool wantFqdn) {
  log::Debug("GetHostname trying FQDN/`hostname -f`...");
  auto looked = services().systemFQDN();
  if (looked) c.fqdn = *looked;
  if (looked && wantFqdn) {
    c.name = *looked;
    c.provider = "fqdn";
    return;
  }
  // A lookup that worked with the flag off gives an empty error here, so nothing is recorded under
  // "fqdn".
  util::Error lookupErr = looked ? util::Error() : looked.error();
  if (lookupErr) RecordError("fqdn", lookupErr);
  log::Debugf("Unable to get FQDN from system: %s", lookupErr.message());
}

// A container name replaces an FQDN found before; a failure leaves the candidate untouched.
void tryContainer(const util::Context& ctx, Candidate& c) {
  if (std::string name = getContainerHostname(ctx); !name.empty()) {
    c.name = name;
    c.provider = "container";
  } else {
    RecordError("container", "Unable to get hostname from container API");
  }
}

// Resolve calls this only while the candidate has no name, so it can't overwrite an FQDN or a
// container name.
void tryOS(Candidate& c) {
  log::Debug("GetHostname trying os...");
  if (auto name = services().osHostname()) {
    c.name = *name;
    c.provider = "os";
  } else {
    RecordError("os", name.error());
    log::Debugf("Unable to get hostname from OS: %s", name.error());
  }
}

// Off ECS, the instance ID replaces only a default EC2 host name; a
// Windows-style default earns a hint that the ID is there to use.
void tryEC2(const util::Context& ctx, const Provider& ec2, Candidate& c) {
  log::Debug("GetHostname trying EC2 metadata...");
  const bool onECS = cloud().isECSInstance && cloud().isECSInstance();
  // The test looks at the name found so far, so this has to run after the OS and container steps:
  // "ip-10-0-0-1" from the OS gives way to the ID "i-0abc", while "myhost" stays unless the host
  // is on ECS.
  if (onECS || testName(cloud().ec2IsDefaultHostname, c.name)) {
    if (auto id = getValidEC2Hostname(ctx, ec2)) {
      c.name = *id;
      c.provider = "aws";
    } else {
      RecordError("aws", id.error());
      log::Debugf("%s", id.error());
    }
    return;
  }
  // EC2 was left out by choice here, but the reason is still recorded, so the published map
  // explains why "aws" gave no name.
  util::Error notECS(
      "not retrieving hostname from AWS: the host is not an ECS instance and other providers already retrieve "
      "non-default hostnames");
  log::Debugf("%s", notECS);
  RecordError("aws", notECS);
  if (!testName(cloud().ec2IsWindowsDefaultHostname, c.name)) return;
  // The hint is logged only for a valid ID that differs from the name; the candidate doesn't
  // change, and a failure here isn't recorded.
  if (auto id = getValidEC2Hostname(ctx, ec2); id && *id != c.name) {
    log::Infof(
        "The agent resolved your hostname as '%s'. You may want to use the EC2 instance-id ('%s') for the "
        "in-viz hostname. For more information: https://docs.kelvane.com/agent/ec2-windows-prefix-detection",
        c.name, *id);
  }
}

void tryAzure(const util::Context& ctx, const Provider& az, Candidate& c) {
  log::Debug("GetHostname trying Azure metadata...");
  c.ids.clear();
  auto name = az(ctx, nullptr);
  if (!name) {
    RecordError("azure", name.error());
    log::Debugf("unable to get hostname from Azure: %s", name.error());
    return;
  }
  // Azure is asked last and replaces any name found before it, an EC2 instance ID included.
  c.name = *name;
  c.provider = "azure";
  if (!cloud().azureHostIdentifiers) return;
  if (auto got = cloud().azureHostIdentifiers(ctx)) {
    // Failing to get the identifiers costs only the identifiers; the Azure name stands.
    c.ids = *got;
  } else {
    log::Warnf("Failed to get Azure host identifiers: %v", got.error());
  }
}

// Warns when the plain OS name won although a different FQDN is known, such as "myhost" against
// "myhost.example.com". It stays silent if the flag is on, if no FQDN was found, or if another
// source changed the name.
void warnIfFQDNDiffers(const Candidate& c, bool wantFqdn) {
  auto osName = services().osHostname();
  if (!osName || wantFqdn || c.fqdn.empty() || c.name != *osName || *osName == c.fqdn) return;
  log::Warnf(
      "The agent resolved your hostname as '%s', and will be reported this way to maintain compatibility with "
      "version 5. To enable reporting as '%s', please enable the `hostname_fqdn` flag in the configuration. For "
      "more information: https://docs.kelvane.com/agent/hostname-fqdn",
      *osName, c.fqdn);
}

// Runs the sources in their order of precedence. The steps up to GCE return at once when they
// succeed; the later ones all work on one candidate, so changing their order changes which name
// wins.
std::expected<HostnameData, util::Error> Resolve(const util::Context& ctx) {
  if (auto settled = fromSettings(ctx)) return *settled;

  log::Debug("Trying to determine a reliable host name automatically...");
  // A Fargate task has no host of its own to name, so the empty name is saved as a success and not
  // as an error.
  if (isFargateInstance(ctx)) return saveHostnameData("", "", {});
  if (auto gce = fromGCE(ctx)) return saveHostnameData(*gce, "gce", {});

  Candidate c;
  // Decided once, so that the FQDN and OS steps agree and the UTS mode and pod network are asked
  // for only once.
  const bool osUsable = isOSHostnameUsable(ctx);
  const bool wantFqdn = config::Global().GetBool("hostname_fqdn");
  if (osUsable) tryFQDN(c, wantFqdn);
  if (services().isContainerized()) tryContainer(ctx, c);
  if (osUsable && c.name.empty()) tryOS(c);
  if (auto ec2 = GetProvider("ec2")) tryEC2(ctx, *ec2, c);
  if (auto az = GetProvider("azure")) tryAzure(ctx, *az, c);
  warnIfFQDNDiffers(c, wantFqdn);

  util::Error finalErr;
  if (c.name.empty()) {
    finalErr = util::Error(
        "unable to reliably determine the host name. You can define one in the agent config file or in your hosts "
        "file");
  }
  // Saved before the error is returned, so the failure is cached too.
  HostnameData data = saveHostnameData(c.name, c.provider, c.ids, finalErr);
  if (finalErr) {
    RecordError("all", finalErr);
    return std::unexpected(finalErr);
  }
  return data;
}

}  // namespace

HostServices DefaultHostServices() {
  HostServices s;
  s.osHostname = OSHostname;
  s.systemFQDN = SystemFQDN;
  s.agentUTSMode = [](const util::Context& ctx) { return agentutil::GetAgentUTSMode(ctx); };
  s.isContainerized = [] { return config::IsContainerized(); };
  s.isFeaturePresent = [](std::string_view f) { return config::IsFeaturePresent(f); };
  return s;
}

// Returns the previous services, which lets a test put them back when it is done.
HostServices SetHostServices(HostServices s) { return std::exchange(services(), std::move(s)); }

CloudSources RegisterCloudSources(CloudSources s) { return std::exchange(cloud(), std::move(s)); }

std::expected<std::string, util::Error> EC2InstanceID(const util::Context& ctx) {
  if (!cloud().ec2InstanceID) return std::unexpected(util::Error("EC2 metadata is not available"));
  return cloud().ec2InstanceID(ctx);
}

// The next call resolves anew. The published provider and errors are left as they are.
void ResetHostnameCacheForTest() { cache::SharedCache().Delete(HostnameKey()); }

// The reference stays valid for the process, because the map belongs to a static object.
expvar::Map& PublishedHostnameVars() { return *published().root; }

std::expected<HostnameData, util::Error> GetHostnameData(const util::Context& ctx) {
  if (auto hit = cache::SharedCache().Get(HostnameKey())) {
    // The pointer form of any_cast gives null for an entry of another type, and the name is then
    // resolved again instead of an exception being thrown.
    if (const auto* r = std::any_cast<CachedResolution>(&*hit)) {
      if (r->err) return std::unexpected(r->err);
      return r->data;
    }
  }
  return Resolve(ctx);
}

std::expected<std::string, util::Error> GetHostname(const util::Context& ctx) {
  auto data = GetHostnameData(ctx);
  if (!data) return std::unexpected(data.error());
  return data->Hostname;
}

// Looks the host up, then asks for the name behind its first IPv4 address. If either lookup fails,
// or there is no IPv4 address, the input comes back unchanged.
std::string Fqdn(std::string_view host) {
  const std::string h(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) return h;
  std::string out = h;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char name[NI_MAXHOST] = {};
    // NI_NAMEREQD makes the call fail when there is no name, so a numeric address never replaces
    // the host.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, name, sizeof name, nullptr, 0, NI_NAMEREQD) == 0 && name[0]) {
      out = name;
      // A rooted name such as "a.example." loses its final dot; a lone "." is kept, so the result
      // can't become empty.
      if (out.size() > 1 && out.back() == '.') out.pop_back();
    }
    // Ends the loop after the first IPv4 address, whether its reverse lookup worked or not.
    break;
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace kelvane::hostname
