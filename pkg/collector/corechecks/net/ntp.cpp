/*
 * Measures how far the local clock is from NTP servers and reports the median offset as a gauge
 * and a service check. Configure parses the instance, picks the hosts and fills in defaults; Run
 * queries each host, drops failures and invalid replies, and compares the median with the
 * threshold. Hosts come from the locally defined servers when asked for, else from the instance,
 * else from the cloud provider, else from the public pool. Configure must succeed before Run,
 * since the query loop reads the host list that parsing sets.
 */
#include "pkg/collector/corechecks/net/ntp.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "pkg/aggregator/sender.h"
#include "pkg/collector/corechecks/net/ntp_impl.h"
#include "pkg/config/container_roots.h"
#include "pkg/config/keys.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/cloudproviders/cloudproviders.h"
#include "pkg/util/yaml.h"
#include "platform/hostfacts/hostfacts.h"

namespace kelvane::collector::corechecks::net {
namespace {

// Both names serve only the error texts below; the value itself is read by ReadLocalNtpServers.
constexpr char kKeyPath[] = "SYSTEM\\CurrentControlSet\\Services\\W32Time\\Parameters";
constexpr char kValueName[] = "NtpServer";

// "ntpOffset" and "check__ntp_offset", made once per process.
struct Published {
  std::shared_ptr<expvar::Float> offset = std::make_shared<expvar::Float>(0);
  // Stays null when the gauge cannot be created, so it is tested before each Set.
  std::shared_ptr<telemetry::Gauge> gauge;

  Published() {
    (void)expvar::Publish("ntpOffset", offset);  // best effort: a second publisher keeps the first value
    if (auto g = telemetry::NewGaugeWithOpts("check", "ntp_offset", {}, "Ntp offset", telemetry::Options{})) {
      gauge = *g;
    }
  }
};

Published& Values() {
  static Published p;
  return p;
}

util::Error UnmarshalError(const util::YamlNode& node, std::string_view into) {
  return util::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal `%s` into %s", node.line(),
                      node.IsScalar() ? node.scalar() : util::EmitSortedYaml(node), into);
}

// An absent or null key leaves the target alone, so the field keeps the value it had. A collection
// or a scalar that does not resolve to an integer is an error.
util::Error ReadInt(const util::YamlNode& map, std::string_view key, int64_t* out) {
  const util::YamlNode* n = map.Find(key);
  if (!n || n->IsNull()) return {};
  if (!n->IsScalar()) return UnmarshalError(*n, "int");
  auto v = util::ResolveYamlScalar(*n);
  if (v.type == util::YamlScalar::Type::Null) return {};
  if (v.type != util::YamlScalar::Type::Int) return UnmarshalError(*n, "int");
  *out = v.i;
  return {};
}

// Takes the scalar's text without resolving its type, so a host written as a bare number is
// accepted.
util::Error ReadText(const util::YamlNode& node, std::string* out) {
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return UnmarshalError(node, "string");
  *out = node.scalar();
  return {};
}

// An empty document is valid and changes nothing. The first bad field ends the parsing with
// earlier fields already written, which is why the caller passes a local object.
util::Error ParseInstance(const integration::Data& data, ntpInstanceConfig* c) {
  auto doc = util::ParseYaml(data.str());
  if (!doc) return doc.error();
  if (doc->IsNull()) return {};
  if (!doc->IsMap()) return UnmarshalError(*doc, "ntp.ntpInstanceConfig");
  for (auto [key, field] : {std::pair{"offset_threshold", &c->OffsetThreshold}, std::pair{"port", &c->Port},
                            std::pair{"timeout", &c->Timeout}, std::pair{"version", &c->Version}}) {
    if (auto err = ReadInt(*doc, key, field)) return err;
  }
  if (const auto* host = doc->Find("host")) {
    if (auto err = ReadText(*host, &c->Host)) return err;
  }
  if (const auto* hosts = doc->Find("hosts"); hosts && !hosts->IsNull()) {
    if (!hosts->IsSequence()) return UnmarshalError(*hosts, "[]string");
    // Makes the list present even if it has no items, so an explicit empty list counts as given
    // and is not replaced by the default hosts.
    c->Hosts.emplace();
    for (const auto& item : hosts->items()) {
      std::string h;
      if (auto err = ReadText(item, &h)) return err;
      c->Hosts->push_back(std::move(h));
    }
  }
  if (const auto* local = doc->Find("use_local_defined_servers"); local && !local->IsNull()) {
    auto v = local->IsScalar() ? util::ResolveYamlScalar(*local) : util::YamlScalar{};
    if (!local->IsScalar() || v.type != util::YamlScalar::Type::Bool) return UnmarshalError(*local, "bool");
    c->UseLocalDefinedServers = v.b;
  }
  return {};
}

}  // namespace

const std::vector<std::string>& DefaultNTPHosts() {
  static const std::vector<std::string> kHosts = {"0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org",
                                                  "3.pool.ntp.org"};
  return kHosts;
}

std::optional<std::vector<std::string>> GetCloudProviderNTPHosts() {
  auto hosts = cloudproviders::GetCloudProviderNTPHosts(util::Background());
  // An empty answer becomes nullopt, which parse takes as no provider and replaces with the pool.
  if (hosts.empty()) return std::nullopt;
  return hosts;
}

// Splits the value on whitespace and keeps each field up to its first comma: "time1,0x9 time2"
// gives time1 and time2. A value with no fields is an error rather than an empty list.
std::expected<std::vector<std::string>, util::Error> getNptServersFromRegKeyValue(std::string_view value) {
  std::vector<std::string> servers;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < value.size()) {
    while (i < value.size() && space(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !space(value[i])) ++i;
    if (i > start) {
      std::string_view field = value.substr(start, i - start);
      // Without a comma find returns npos, and substr then keeps the whole field.
      servers.emplace_back(field.substr(0, field.find(',')));
    }
  }
  if (servers.empty()) return std::unexpected(util::Error("No NTP server found"));
  return servers;
}

std::expected<std::vector<std::string>, util::Error> getLocalDefinedNTPServers() {
  auto value = platform::hostfacts::ReadLocalNtpServers(config::ContainerRoots(config::Global()));
  if (!value) {
    return std::unexpected(
        util::Errorf("Cannot get the value %s in registry key: %s (%s)", kValueName, kKeyPath, value.error()));
  }
  auto servers = getNptServersFromRegKeyValue(*value);
  if (!servers) {
    return std::unexpected(
        util::Errorf("Cannot detect NTP server in registry: LOCAL_MACHINE\\%s (%s)", kKeyPath, servers.error()));
  }
  return servers;
}

// Builds the result in a local and assigns instance last, so a failure leaves the earlier
// configuration as it was. The cloud provider is asked first, even when the instance names its own
// hosts.
util::Error ntpConfig::parse(const integration::Data& instanceData, const integration::Data& initConfig,
                             const LocalServersFunc& localServers, const CloudHostsFunc& cloudHosts) {
  std::vector<std::string> defaultHosts;
  if (auto cloud = cloudHosts()) {
    defaultHosts = std::move(*cloud);
  } else {
    log::Debugf("No cloud provider detected, using default ntp pool.");
    defaultHosts = DefaultNTPHosts();
  }
  ntpInstanceConfig c;
  if (auto err = ParseInstance(instanceData, &c)) return err;
  // Parsed only so that malformed YAML is reported; nothing in init_config is used.
  if (auto init = util::ParseYaml(initConfig.str()); !init) return init.error();

  std::vector<std::string> local;
  if (c.UseLocalDefinedServers) {
    auto servers = localServers();
    // When local servers are asked for, failing to read them fails the configuration; there is no
    // fallback to the other hosts.
    if (!servers) return servers.error();
    local = std::move(*servers);
    log::Infof("Use local defined servers: %v", local);
  }
  if (!local.empty()) {
    c.Hosts = std::move(local);
  } else if (!c.Host.empty()) {
    // The single host goes first and its repeats in the list are dropped: host a with hosts b, a,
    // c gives a, b, c.
    std::vector<std::string> hosts = {c.Host};
    if (c.Hosts) {
      for (const auto& h : *c.Hosts) {
        if (h != c.Host) hosts.push_back(h);
      }
    }
    c.Hosts = std::move(hosts);
  }
  if (!c.Hosts) c.Hosts = std::move(defaultHosts);
  // Zero counts as unset in these four fields, even when written out, so an offset_threshold of 0
  // becomes 60 seconds.
  if (c.Port == 0) c.Port = 123;
  if (c.Version == 0) c.Version = 3;
  if (c.Timeout == 0) c.Timeout = 5;
  if (c.OffsetThreshold == 0) c.OffsetThreshold = 60;
  instance = std::move(c);
  return {};
}

// The network query and both host sources are held as members, and the check reaches them only
// through these, so they can be swapped without touching the logic.
NTPCheck::NTPCheck()
    : CheckBase(kNTPCheckName, kNTPDefaultInterval),
      query_([](const std::string& host, const platform::sntp::QueryOptions& o) {
        return platform::sntp::Query(host, o);
      }),
      localServers_(getLocalDefinedNTPServers),
      cloudHosts_(GetCloudProviderNTPHosts) {}

util::Error NTPCheck::Configure(const integration::Data& instance, const integration::Data& initConfig,
                                const std::string& source) {
  ntpConfig cfg;
  if (auto err = cfg.parse(instance, initConfig, localServers_, cloudHosts_)) {
    log::Errorf("Error parsing configuration file: %s", err);
    return err;
  }
  // Reached only after a successful parse, so a rejected configuration changes neither the ID nor
  // the settings in use.
  BuildID(instance, initConfig);
  cfg_ = std::move(cfg);
  return CommonConfigure(instance, source);
}

// Asks the hosts one after another, so waits add up: four silent hosts at 5 seconds each take
// about 20 seconds. One usable answer is enough for a result.
std::expected<double, util::Error> NTPCheck::queryOffset() {
  const auto& c = cfg_.instance;
  std::vector<double> offsets;
  for (const auto& host : *c.Hosts) {
    platform::sntp::QueryOptions opts;
    opts.timeout = std::chrono::seconds(c.Timeout);
    opts.version = static_cast<int>(c.Version);
    opts.port = static_cast<int>(c.Port);
    auto r = query_(host, opts);
    if (!r) {
      // The count runs across hosts and runs. Ten failures in a row are logged at debug level, the
      // eleventh warns and sets the count back to 0, and the cycle starts over.
      if (errCount_ < 10) {
        errCount_++;
        log::Debugf("There was an error querying the ntp host %s: %s", host, r.error());
      } else {
        errCount_ = 0;
        log::Warnf("Couldn't query the ntp host %s for 10 times in a row: %s", host, r.error());
      }
      continue;
    }
    // Reset before validation, so a reply that turns out invalid still ends the row of failures.
    errCount_ = 0;
    if (auto err = r->Validate()) {
      log::Infof("The ntp response is not valid for host %s: %s", host, err);
      continue;
    }
    offsets.push_back(std::chrono::duration<double>(r->ClockOffset).count());
  }
  if (offsets.empty()) return std::unexpected(util::Error("Failed to get clock offset from any ntp host"));
  std::sort(offsets.begin(), offsets.end());
  const size_t n = offsets.size();
  // The median keeps one badly wrong server from dominating: 1, 2, 9 gives 2, and 1, 2, 4, 9 gives
  // (2 + 4) / 2 = 3.
  return n % 2 == 1 ? offsets[n / 2] : (offsets[n / 2 - 1] + offsets[n / 2]) / 2;
}

util::Error NTPCheck::Run() {
  auto sender = aggregator::GetSender(ID());
  if (!sender) return sender.error();
  auto& s = **sender;
  const int64_t threshold = cfg_.instance.OffsetThreshold;
  // Stays Unknown when no host gave a usable offset. Such a run sends no gauge, but it still sends
  // the service check and returns no error.
  auto status = metrics::ServiceCheckStatus::Unknown;
  std::string message;
  auto offset = queryOffset();
  if (!offset) {
    log::Infof("%s", offset.error());
  } else {
    status = metrics::ServiceCheckStatus::OK;
    // The sign and the fraction are dropped before comparing: with a threshold of 60, -60.9 counts
    // as 60 and is OK, while 61 is Critical.
    if (static_cast<int64_t>(std::trunc(std::fabs(*offset))) > threshold) {
      status = metrics::ServiceCheckStatus::Critical;
      message = util::Sprintf("Offset %v is higher than offset threshold (%v secs)", *offset, threshold);
    }
    s.Gauge("ntp.offset", *offset, "", {});
    // Shared by the process, so the latest successful run of any instance sets it, and a failed
    // run leaves the previous value.
    Values().offset->Set(*offset);
    if (Values().gauge) Values().gauge->Set(*offset);
  }
  s.ServiceCheck("ntp.in_sync", status, "", {}, message);
  lastCollection_ = util::Now();
  s.Commit();
  return {};
}

check::CheckPtr NewNTPCheck() { return std::make_shared<NTPCheck>(); }

// Touching Values first publishes the variable at registration, before a check has run.
void Register() {
  (void)Values();
  RegisterCheck(kNTPCheckName, NewNTPCheck);
}

// Reads 0 until a run has measured an offset.
double PublishedNTPOffset() { return Values().offset->Value(); }

}  // namespace kelvane::collector::corechecks::net
