/*
 * Turns the answers of a Garden server into container records and adds limits and metrics from the
 * registered container implementation. Requests pass through one private helper of the HTTP
 * client, which checks status, nesting depth and syntax before the callers pick out fields,
 * leniently, by type. GardenUtil joins the handle list with the two bulk answers, then enriches
 * the active containers in place. GetGardenUtil keeps one instance behind a mutex and hands it out
 * only once its retrier reports success. The host aliases are worked out separately, from
 * configuration and the OS host name.
 */
#include "pkg/util/cloudfoundry/garden.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <mutex>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/keys.h"
#include "pkg/util/docker/engine.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cloudfoundry {

namespace {

using json = nlohmann::json;

// Applies to one request, so a ListContainers call, which makes three, can wait longer than this
// in total.
constexpr auto kGardenTimeout = std::chrono::seconds(10);

// Shortens IDs for log messages only; lookups need the full ID.
std::string ShortID(const std::string& id) { return id.size() > 12 ? id.substr(0, 12) : id; }

// Keeps the order given: {"h1", "h2"} becomes "h1,h2". An empty list gives an empty string, so the
// query then ends in "handles=".
std::string JoinHandles(const std::vector<std::string>& handles) {
  std::string out;
  for (size_t i = 0; i < handles.size(); ++i) {
    if (i) out += ",";
    out += handles[i];
  }
  return out;
}

// A missing key and a value of another type both read as an empty string, so callers cannot tell
// them apart.
std::string TextOf(const json& o, const char* key) {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Absent or null means no error. {"Message":"gone"} yields "gone"; an object without a usable
// Message, or any other kind of value, is kept as its JSON text so that the cause still reaches
// the log.
util::Error ErrOf(const json& entry) {
  auto it = entry.find("Err");
  if (it == entry.end() || it->is_null()) return {};
  if (it->is_string()) return util::Error(it->get<std::string>());
  std::string msg = it->is_object() ? TextOf(*it, "Message") : std::string();
  return util::Error(msg.empty() ? it->dump() : msg);
}

// The Garden HTTP API over the server's socket.
class HTTPClient final : public Client {
 public:
  explicit HTTPClient(std::string network, std::string address)
      : network_(std::move(network)),
        address_(std::move(address)),
        engine_(std::make_unique<docker::Engine>(docker::EngineOptions{
            .host = (network_ == "unix" ? "unix://" : "tcp://") + address_, .certPath = {}, .tlsVerify = false,
            .apiVersion = {}})) {}

  // Success means a 200 answer; the body need not be JSON, because get() makes an exception for
  // this path.
  util::Error Ping() override {
    auto r = get("/ping");
    return r ? util::Error() : r.error();
  }

  std::expected<std::vector<std::string>, util::Error> Containers() override {
    auto j = get("/containers");
    if (!j) return std::unexpected(j.error());
    std::vector<std::string> out;
    // An answer without a Handles array counts as an empty list, not as an error.
    if (auto it = j->find("Handles"); it != j->end() && it->is_array()) {
      for (const auto& h : *it) {
        if (h.is_string()) out.push_back(h.get<std::string>());
      }
    }
    return out;
  }

  // Fails only when the request as a whole fails. A container's own error stays in its entry's
  // Err, so one bad container does not hide the others.
  std::expected<std::map<std::string, ContainerInfoEntry>, util::Error> BulkInfo(
      const std::vector<std::string>& handles) override {
    auto j = get("/containers/bulk_info?handles=" + JoinHandles(handles));
    if (!j) return std::unexpected(j.error());
    std::map<std::string, ContainerInfoEntry> out;
    if (!j->is_object()) return out;
    for (auto it = j->begin(); it != j->end(); ++it) {
      ContainerInfoEntry e;
      // A malformed entry is left out of the map; ListContainers then works with a default entry
      // for that handle.
      if (!it->is_object()) continue;
      e.Err = ErrOf(*it);
      if (auto info = it->find("Info"); info != it->end() && info->is_object()) {
        e.Info.State = TextOf(*info, "State");
        e.Info.HostIP = TextOf(*info, "HostIP");
        e.Info.ContainerIP = TextOf(*info, "ContainerIP");
        e.Info.ExternalIP = TextOf(*info, "ExternalIP");
        e.Info.ContainerPath = TextOf(*info, "ContainerPath");
        if (auto ps = info->find("ProcessIDs"); ps != info->end() && ps->is_array()) {
          for (const auto& p : *ps) {
            if (p.is_string()) e.Info.ProcessIDs.push_back(p.get<std::string>());
          }
        }
        if (auto props = info->find("Properties"); props != info->end() && props->is_object()) {
          for (auto p = props->begin(); p != props->end(); ++p) {
            if (p->is_string()) e.Info.Properties[p.key()] = p->get<std::string>();
          }
        }
        if (auto mp = info->find("MappedPorts"); mp != info->end() && mp->is_array()) {
          for (const auto& m : *mp) {
            if (!m.is_object()) continue;
            // A port that is absent reads as 0. The 0u default makes value() return unsigned,
            // which fits the uint32_t fields without narrowing.
            e.Info.MappedPorts.push_back({m.value("HostPort", 0u), m.value("ContainerPort", 0u)});
          }
        }
      }
      out[it.key()] = std::move(e);
    }
    return out;
  }

  // Follows the same scheme as BulkInfo: per-container errors travel in the entries, and only a
  // failed request fails the call.
  std::expected<std::map<std::string, ContainerMetricsEntry>, util::Error> BulkMetrics(
      const std::vector<std::string>& handles) override {
    auto j = get("/containers/bulk_metrics?handles=" + JoinHandles(handles));
    if (!j) return std::unexpected(j.error());
    std::map<std::string, ContainerMetricsEntry> out;
    if (!j->is_object()) return out;
    for (auto it = j->begin(); it != j->end(); ++it) {
      if (!it->is_object()) continue;
      ContainerMetricsEntry e;
      e.Err = ErrOf(*it);
      if (auto m = it->find("Metrics"); m != it->end() && m->is_object()) {
        auto age = m->find("Age");
        // Age arrives as a plain count of nanoseconds: 90000000000 is 90 s. Without a numeric Age
        // the entry keeps 0, which later makes the container look as if it was created just now.
        if (age != m->end() && age->is_number()) e.Age = util::Duration(age->get<int64_t>());
      }
      out[it.key()] = std::move(e);
    }
    return out;
  }

 private:
  // The one way to the server for all requests. The order of checks matters: the status comes
  // first, so an error page is reported with its text and not as bad JSON, and the depth check
  // precedes parsing, so no overly deep tree reaches ErrOf, whose dump() recurses.
  std::expected<json, util::Error> get(const std::string& path) {
    auto r = engine_->Get(util::Background(), path, kGardenTimeout);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) {
      return std::unexpected(util::Errorf("garden server %s answered %d: %s", address_, r->status, r->body));
    }
    // Errors of nested kinds are written back out as their JSON text.
    if (util::Error err = util::CheckJSONDepth(r->body)) {
      return std::unexpected(util::Errorf("garden server %s: the answer to %s: %v", address_, path, err));
    }
    // With exceptions switched off, a syntax error comes back as a discarded value.
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded()) {
      if (path == "/ping") return json();
      return std::unexpected(util::Errorf("garden server %s: the answer to %s is not JSON", address_, path));
    }
    return j;
  }

  // Must stay declared before engine_: members are initialised in declaration order, and the
  // engine's host string is built from these two after the constructor arguments have been moved
  // from.
  std::string network_, address_;
  std::unique_ptr<docker::Engine> engine_;
};

}  // namespace

std::shared_ptr<Client> NewHTTPClient(const std::string& network, const std::string& address) {
  return std::make_shared<HTTPClient>(network, address);
}

GardenUtil::GardenUtil(std::shared_ptr<Client> cli) : cli_(std::move(cli)) {}

std::expected<std::vector<std::string>, util::Error> GardenUtil::GetGardenContainers() { return cli_->Containers(); }

// The address goes to binary and back, which rejects text that is no IP and gives IPv6 its
// canonical form: "2001:DB8:0::1" becomes "2001:db8::1". If neither family matches, the ports are
// still returned, with an empty IP.
std::vector<containers::NetworkAddress> parseContainerPorts(const ContainerInfo& info) {
  std::vector<containers::NetworkAddress> out;
  std::string ip;
  unsigned char buf[16];
  char text[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, info.ExternalIP.c_str(), buf) == 1) {
    ip = inet_ntop(AF_INET, buf, text, sizeof text);
  } else if (inet_pton(AF_INET6, info.ExternalIP.c_str(), buf) == 1) {
    ip = inet_ntop(AF_INET6, buf, text, sizeof text);
  }
  for (const auto& m : info.MappedPorts) out.push_back({ip, static_cast<int>(m.HostPort), "tcp"});
  return out;
}

// Fills the record step by step: metrics, PIDs, network. A failed step is logged and ends the
// method, so the fields set before it are new and those after it keep their earlier values.
void GardenUtil::getContainerMetrics(containers::Container& c) {
  auto& impl = containers::ContainerImpl();
  auto m = impl.GetContainerMetrics(c.ID);
  if (!m) {
    log::Debugf("ContainerImplementation cannot get metrics for container %s, err: %s", ShortID(c.ID), m.error());
    return;
  }
  // A successful call may still carry a null pointer, meaning no metrics; the PIDs and network are
  // fetched all the same.
  if (*m) c.SetMetrics(m->get());
  auto pids = impl.GetPIDs(c.ID);
  if (!pids) {
    log::Debugf("ContainerImplementation cannot get PIDs for container %s, err: %s", ShortID(c.ID), pids.error());
    return;
  }
  c.Pids = *pids;
  auto net = impl.GetNetworkMetrics(c.ID, {});
  if (!net) {
    log::Debugf("Cannot get network stats for container %s: %s", c.ID, net.error());
    return;
  }
  c.Network = std::move(*net);
}

// Works in two passes. The first builds a record per handle and drops those whose info or metrics
// entry carries an error; the second adds limits and metrics to active ones. A failed bulk request
// fails the whole call, while a failure in the second pass only leaves that record less complete.
std::expected<ContainerList, util::Error> GardenUtil::ListContainers() {
  if (!containers::HasContainerImpl()) {
    return std::unexpected(util::Errorf("could not fetch container metrics: %s", "no container implementation"));
  }
  auto& impl = containers::ContainerImpl();
  if (util::Error err = impl.Prefetch()) return std::unexpected(util::Errorf("could not fetch container metrics: %s", err));
  auto list = cli_->Containers();
  if (!list) return std::unexpected(util::Errorf("error listing garden containers: %v", list.error()));
  auto infos = cli_->BulkInfo(*list);
  if (!infos) return std::unexpected(util::Errorf("error getting info for garden containers: %v", infos.error()));
  auto metrics = cli_->BulkMetrics(*list);
  if (!metrics) {
    return std::unexpected(util::Errorf("error getting metrics for garden containers: %v", metrics.error()));
  }
  ContainerList out;
  const auto now = std::chrono::system_clock::now();
  for (const auto& h : *list) {
    ContainerInfoEntry info;
    // A handle missing from the answer keeps the default entry: no error and an empty state, so it
    // is listed but not enriched.
    if (auto it = infos->find(h); it != infos->end()) info = it->second;
    if (info.Err) {
      log::Debugf("could not get info for container %s: %v", h, info.Err);
      continue;
    }
    ContainerMetricsEntry m;
    if (auto it = metrics->find(h); it != metrics->end()) m = it->second;
    if (m.Err) {
      log::Debugf("could not get metrics for container %s: %v", h, m.Err);
      continue;
    }
    auto c = std::make_shared<containers::Container>();
    c->Type = "garden";
    c->ID = h;
    c->EntityID = h.empty() ? std::string() : "container_id://" + h;
    // Creation time in whole Unix seconds. With an age of 90 s and a clock at 1700000090.4 the
    // result is 1700000000. The inner cast is needed because the system clock's tick may be
    // coarser than that of Age.
    c->Created = std::chrono::duration_cast<std::chrono::seconds>(
                     (now - std::chrono::duration_cast<std::chrono::system_clock::duration>(m.Age)).time_since_epoch())
                     .count();
    c->State = info.Info.State;
    c->AddressList = parseContainerPorts(info.Info);
    out.push_back(std::move(c));
  }
  for (auto& c : out) {
    // From here on, continue skips only the enrichment; the container remains in the result.
    if (c->State != "active") {
      log::Debugf("Container %s not in state %s, skipping", ShortID(c->ID), "active");
      continue;
    }
    if (!impl.ContainerExists(c->ID)) {
      log::Debugf("Container %s not found, skipping", ShortID(c->ID));
      continue;
    }
    auto limits = impl.GetContainerLimits(c->ID);
    if (!limits) {
      log::Debugf("Cannot get limits for container %s: %s, skipping", ShortID(c->ID), limits.error());
      continue;
    }
    // A null pointer means no limits are known, and the record keeps its defaults.
    if (*limits) {
      c->Limits.CPULimit = (*limits)->CPULimit;
      c->Limits.MemLimit = (*limits)->MemLimit;
      c->Limits.ThreadLimit = (*limits)->ThreadLimit;
    }
    getContainerMetrics(*c);
  }
  return out;
}

// Refreshes the records in place through their shared pointers, so other holders of the same
// containers see the change. The Garden server is not asked again: state, ports and limits stay as
// ListContainers left them.
util::Error GardenUtil::UpdateContainerMetrics(const ContainerList& list) {
  if (!containers::HasContainerImpl()) {
    return util::Errorf("could not fetch container metrics: %s", "no container implementation");
  }
  auto& impl = containers::ContainerImpl();
  if (util::Error err = impl.Prefetch()) return util::Errorf("could not fetch container metrics: %s", err);
  for (const auto& c : list) {
    if (c->State != "active") {
      log::Debugf("Container %s not in state %s, skipping", ShortID(c->ID), "active");
      continue;
    }
    if (!impl.ContainerExists(c->ID)) {
      log::Debugf("Container %s not found, skipping", ShortID(c->ID));
      continue;
    }
    getContainerMetrics(*c);
  }
  return {};
}

namespace {
// Function-local statics are built on first use, whatever the initialisation order of other
// translation units.
std::mutex& GardenLock() {
  static std::mutex m;
  return m;
}
// Access only with GardenLock held.
std::unique_ptr<GardenUtil>& GardenSlot() {
  static std::unique_ptr<GardenUtil> slot;
  return slot;
}
}  // namespace

// The client keeps the network and address read by the call that created it. The returned pointer
// belongs to the static slot, so callers must not delete it.
std::expected<GardenUtil*, util::Error> GetGardenUtil() {
  std::lock_guard lock(GardenLock());
  const std::string network = config::Global().GetString("cloud_foundry_garden.listen_network");
  const std::string address = config::Global().GetString("cloud_foundry_garden.listen_address");
  auto& slot = GardenSlot();
  if (!slot) {
    slot = std::make_unique<GardenUtil>(NewHTTPClient(network, address));
    retry::Config cfg;
    cfg.Name = "gardenUtil";
    // A raw pointer suffices: the retrier is a member of the object it points to and cannot
    // outlive it.
    cfg.AttemptMethod = [u = slot.get()] { return u->Ping(); };
    cfg.Strategy = retry::Strategy::RetryCount;
    cfg.RetryCount = 10;
    cfg.RetryDelay = std::chrono::seconds(30);
    (void)slot->Retrier().SetupRetrier(cfg);
  }
  if (util::Error err = slot->Retrier().TriggerRetry()) {
    log::Debugf("Could not initiate connection to garden server %s using network %s: %s", address, network, err);
    return std::unexpected(err);
  }
  return slot.get();
}

std::expected<std::vector<std::string>, util::Error> GetHostAliases(const util::Context&) {
  auto& cfg = config::Global();
  if (!cfg.GetBool("cloud_foundry")) {
    log::Debug("cloud_foundry is not enabled in the conf: no cloudfoudry host alias");
    return std::vector<std::string>{};
  }
  std::vector<std::string> aliases;
  const std::string bosh = cfg.GetString("bosh_id");
  if (!bosh.empty()) aliases.push_back(bosh);
  // Zero-filled and passed one byte short, so the name stays terminated even if it is cut.
  char buf[256] = {0};
  std::string host = ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : std::string();
  const std::string fqdn = hostname::Fqdn(host);
  if (cfg.GetBool("cf_os_hostname_aliasing")) {
    aliases.push_back(host);
    if (fqdn != host) aliases.push_back(fqdn);
  } else if (bosh.empty()) {
    aliases.push_back(fqdn);
  }
  return aliases;
}

}  // namespace kelvane::cloudfoundry
