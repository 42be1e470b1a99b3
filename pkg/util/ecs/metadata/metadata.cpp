#include "pkg/util/ecs/metadata/metadata.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/derived.h"
#include "pkg/config/features.h"
#include "pkg/config/keys.h"
#include "pkg/util/cloudproviders/common/common.h"
#include "pkg/util/containers/model.h"
#include "pkg/util/http/http.h"
#include "pkg/util/kubernetes/kubelet/json_reader.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::ecs {
namespace {

using json = nlohmann::json;
constexpr int kAgentPort = 51678;
constexpr std::string_view kTaskV2Base = "http://169.254.170.2";
constexpr std::string_view kBridgeGateway = "169.254.172.1";

// The member `key`: the exact name first, else one that differs in case.
const json* Member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*it;
    }
  }
  return nullptr;
}

struct DecodeError {
  std::string what;
};

void Text(const json& o, std::string_view k, std::string& out) {
  const json* v = Member(o, k);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) throw DecodeError{std::string(k) + " is not a text"};
  out = v->get<std::string>();
}
template <class T>
void Number(const json& o, std::string_view k, T& out) {
  const json* v = Member(o, k);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) throw DecodeError{std::string(k) + " is not a number"};
  out = v->get<T>();
}
template <class T, class F>
void List(const json& o, std::string_view k, std::vector<T>& out, F each) {
  const json* v = Member(o, k);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) throw DecodeError{std::string(k) + " is not a list"};
  for (const auto& e : *v) out.push_back(each(e));
}
template <class T, class F>
void Map(const json& o, std::string_view k, std::map<std::string, T>& out, F each) {
  const json* v = Member(o, k);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) throw DecodeError{std::string(k) + " is not a map"};
  for (auto it = v->begin(); it != v->end(); ++it) out[it.key()] = each(*it);
}
std::string AsText(const json& e) {
  if (!e.is_string()) throw DecodeError{"a value is not a text"};
  return e.get<std::string>();
}
template <class T>
T AsNumber(const json& e) {
  if (!e.is_number()) throw DecodeError{"a value is not a number"};
  return e.get<T>();
}

v1::Container DecodeV1Container(const json& o) {
  v1::Container c;
  Text(o, "DockerId", c.DockerID);
  Text(o, "DockerName", c.DockerName);
  Text(o, "Name", c.Name);
  return c;
}
v1::Task DecodeV1Task(const json& o) {
  v1::Task t;
  Text(o, "Arn", t.Arn);
  Text(o, "DesiredStatus", t.DesiredStatus);
  Text(o, "KnownStatus", t.KnownStatus);
  Text(o, "Family", t.Family);
  Text(o, "Version", t.Version);
  List(o, "containers", t.Containers, DecodeV1Container);
  return t;
}
// The task documents are read with a pull reader: one pass, no tree.
using kubelet::JsonReader;
using kubelet::KeyIs;

bool ReadTexts(JsonReader& r, std::vector<std::string>& out) {
  return r.Array([&] { return r.String(out.emplace_back()); });
}
bool ReadTextMap(JsonReader& r, std::map<std::string, std::string>& out) {
  return r.Object([&](std::string_view k) { return r.String(out[std::string(k)]); });
}
template <class T>
bool ReadUint(JsonReader& r, T& out) {
  int64_t v = 0;
  if (!r.Int(v)) return false;
  if (v < 0) return r.Invalid("a negative number for an unsigned field");
  out = static_cast<T>(v);
  return true;
}

bool ReadContainer(JsonReader& r, v2::Container& c) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "Name")) return r.String(c.Name);
    if (KeyIs(k, "Limits")) {
      return r.Object([&](std::string_view lk) { return ReadUint(r, c.Limits[std::string(lk)]); });
    }
    if (KeyIs(k, "ImageID")) return r.String(c.ImageID);
    if (KeyIs(k, "StartedAt")) return r.String(c.StartedAt);
    if (KeyIs(k, "DockerName")) return r.String(c.DockerName);
    if (KeyIs(k, "Type")) return r.String(c.Type);
    if (KeyIs(k, "Image")) return r.String(c.Image);
    if (KeyIs(k, "Labels")) return ReadTextMap(r, c.Labels);
    if (KeyIs(k, "KnownStatus")) return r.String(c.KnownStatus);
    if (KeyIs(k, "DesiredStatus")) return r.String(c.DesiredStatus);
    if (KeyIs(k, "DockerID")) return r.String(c.DockerID);
    if (KeyIs(k, "CreatedAt")) return r.String(c.CreatedAt);
    if (KeyIs(k, "Networks")) {
      if (r.Null()) {
        c.Networks.reset();
        return true;
      }
      c.Networks.emplace();
      return r.Array([&] {
        v2::Network& n = c.Networks->emplace_back();
        return r.Object([&](std::string_view nk) {
          if (KeyIs(nk, "NetworkMode")) return r.String(n.NetworkMode);
          if (KeyIs(nk, "IPv4Addresses")) return ReadTexts(r, n.IPv4Addresses);
          return r.Skip();
        });
      });
    }
    if (KeyIs(k, "Ports")) {
      return r.Array([&] {
        v2::Port& p = c.Ports.emplace_back();
        return r.Object([&](std::string_view pk) {
          if (KeyIs(pk, "ContainerPort")) return ReadUint(r, p.ContainerPort);
          if (KeyIs(pk, "Protocol")) return r.String(p.Protocol);
          if (KeyIs(pk, "HostPort")) return ReadUint(r, p.HostPort);
          return r.Skip();
        });
      });
    }
    return r.Skip();
  });
}

bool ReadTask(JsonReader& r, v2::Task& t) {
  return r.Object([&](std::string_view k) {
    if (KeyIs(k, "Cluster")) return r.String(t.ClusterName);
    if (KeyIs(k, "Containers")) return r.Array([&] { return ReadContainer(r, t.Containers.emplace_back()); });
    if (KeyIs(k, "KnownStatus")) return r.String(t.KnownStatus);
    if (KeyIs(k, "TaskARN")) return r.String(t.TaskARN);
    if (KeyIs(k, "Family")) return r.String(t.Family);
    if (KeyIs(k, "Revision")) return r.String(t.Version);
    if (KeyIs(k, "Limits")) {
      return r.Object([&](std::string_view lk) { return r.Double(t.Limits[std::string(lk)]); });
    }
    if (KeyIs(k, "DesiredStatus")) return r.String(t.DesiredStatus);
    if (KeyIs(k, "AvailabilityZone")) return r.String(t.AvailabilityZone);
    if (KeyIs(k, "ContainerInstanceTags")) return ReadTextMap(r, t.ContainerInstanceTags);
    if (KeyIs(k, "TaskTags")) return ReadTextMap(r, t.TaskTags);
    return r.Skip();
  });
}

std::expected<v2::Task, std::string> DecodeTaskText(std::string_view body) {
  v2::Task t;
  JsonReader r(body);
  if (!ReadTask(r, t) || !r.End()) return std::unexpected(r.error().message());
  return t;
}
std::expected<v2::Container, std::string> DecodeContainerText(std::string_view body) {
  v2::Container c;
  JsonReader r(body);
  if (!ReadContainer(r, c) || !r.End()) return std::unexpected(r.error().message());
  return c;
}

v2::ContainerStats DecodeStats(const json& o) {
  v2::ContainerStats s;
  if (const json* cpu = Member(o, "cpu_stats")) {
    if (const json* u = Member(*cpu, "cpu_usage")) {
      Number(*u, "total_usage", s.CPU.Usage.Total);
      Number(*u, "usage_in_usermode", s.CPU.Usage.Usermode);
      Number(*u, "usage_in_kernelmode", s.CPU.Usage.Kernelmode);
    }
    Number(*cpu, "system_cpu_usage", s.CPU.System);
  }
  if (const json* mem = Member(o, "memory_stats")) {
    if (const json* d = Member(*mem, "stats")) {
      Number(*d, "rss", s.Memory.Details.RSS);
      Number(*d, "cache", s.Memory.Details.Cache);
      Number(*d, "pgfault", s.Memory.Details.PgFault);
    }
    Number(*mem, "limit", s.Memory.Limit);
    Number(*mem, "max_usage", s.Memory.MaxUsage);
    Number(*mem, "usage", s.Memory.Usage);
  }
  if (const json* io = Member(o, "blkio_stats")) {
    auto op = [](const json& e) {
      v2::OPStat st;
      Number(e, "major", st.Major);
      Number(e, "minor", st.Minor);
      Text(e, "op", st.Kind);
      Number(e, "value", st.Value);
      return st;
    };
    List(*io, "io_service_bytes_recursive", s.IO.BytesPerDeviceAndKind, op);
    List(*io, "io_serviced_recursive", s.IO.OPPerDeviceAndKind, op);
  }
  Map(o, "networks", s.Networks, [](const json& e) {
    v2::NetStats n;
    Number(e, "rx_bytes", n.RxBytes);
    Number(e, "rx_packets", n.RxPackets);
    Number(e, "tx_bytes", n.TxBytes);
    Number(e, "tx_packets", n.TxPackets);
    return n;
  });
  return s;
}

// A decoder of the answer's text (the others take the parsed tree).
template <class F>
struct FromText {
  F text;
};
template <class F>
FromText(F) -> FromText<F>;

// One GET of `url` decoded by `decode`; the texts of the Part's versions.
template <class T, class F>
std::expected<T, util::Error> get(const util::Context& ctx, const std::expected<std::string, util::Error>& url,
                                  int version, const char* type, F decode) {
  if (!url) return std::unexpected(util::Errorf("Error constructing metadata request URL: %s", url.error()));
  const auto timeout = std::chrono::milliseconds(config::Global().GetInt("ecs_metadata_timeout"));
  auto transport = std::make_shared<http::Transport>(http::TransportSettings{}, nullptr);
  http::Client client(transport, timeout);
  http::Request req;
  req.url = *url;
  req.ctx = ctx;
  auto resp = client.Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    if (version == 2) {
      return std::unexpected(util::Errorf("Unexpected HTTP status code in metadata v2 reply: [%s]: %d - %s", *url,
                                          resp->status, resp->body));
    }
    return std::unexpected(
        util::Errorf("Unexpected HTTP status code in metadata v%d reply: %d", version, resp->status));
  }
  if constexpr (requires { decode.text; }) {
    auto v = decode.text(std::string_view(resp->body));
    if (!v) {
      return std::unexpected(
          util::Errorf("Failed to decode metadata v%d JSON payload to type %s: %s", version, type, v.error()));
    }
    return std::move(*v);
  } else {
  auto j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) {
    return std::unexpected(util::Errorf("Failed to decode metadata v%d JSON payload to type %s: %s", version, type,
                                        "the answer is not JSON"));
  }
  try {
    return decode(j);
  } catch (const DecodeError& e) {
    return std::unexpected(
        util::Errorf("Failed to decode metadata v%d JSON payload to type %s: %s", version, type, e.what));
  }
  }
}

std::string CleanPath(const std::string& joined) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) slash = joined.size();
    std::string p = joined.substr(pos, slash - pos);
    pos = slash + 1;
    if (p.empty() || p == ".") continue;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(p);
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

// ---- v1 --------------------------------------------------------------------------------------

std::expected<v1::Instance, util::Error> v1::Client::GetInstance(const util::Context& ctx) const {
  return get<Instance>(ctx, metadata::makeURL(agentURL_, "/v1", "/metadata"), 1, "v1.Instance", [](const json& j) {
    Instance i;
    Text(j, "Cluster", i.Cluster);
    return i;
  });
}

std::expected<std::vector<v1::Task>, util::Error> v1::Client::GetTasks(const util::Context& ctx) const {
  return get<std::vector<Task>>(ctx, metadata::makeURL(agentURL_, "/v1", "/tasks"), 1, "v1.Tasks", [](const json& j) {
    std::vector<Task> tasks;
    List(j, "Tasks", tasks, DecodeV1Task);
    return tasks;
  });
}

// ---- v2 --------------------------------------------------------------------------------------

std::expected<v2::Task, util::Error> v2::DecodeTaskJSON(std::string_view body) {
  auto t = DecodeTaskText(body);
  if (!t) return std::unexpected(util::Error(t.error()));
  return std::move(*t);
}

std::string v2::DefaultURL() { return cloudproviders::common::Endpoint("ecs_task_v2", kTaskV2Base); }

std::expected<v2::Task, util::Error> v2::Client::getTaskMetadataAtPath(const util::Context& ctx,
                                                                      const std::string& path) const {
  return get<Task>(ctx, metadata::makeURL(agentURL_, "/v2", path), 2, "v2.Task", FromText{DecodeTaskText});
}
std::expected<v2::Task, util::Error> v2::Client::GetTask(const util::Context& ctx) const {
  return getTaskMetadataAtPath(ctx, "/metadata");
}
std::expected<v2::Task, util::Error> v2::Client::GetTaskWithTags(const util::Context& ctx) const {
  return getTaskMetadataAtPath(ctx, "/metadataWithTags");
}

std::expected<std::map<std::string, v2::ContainerStats>, util::Error> v2::Client::GetTaskContainerStats(
    const util::Context& ctx) const {
  using All = std::map<std::string, ContainerStats>;
  return get<All>(ctx, metadata::makeURL(agentURL_, "/v2", "/stats"), 2, "map[string]*v2.ContainerStats",
                  [](const json& j) {
                    if (!j.is_object()) throw DecodeError{"the answer is not a map"};
                    All out;
                    for (auto it = j.begin(); it != j.end(); ++it) {
                      if (!it->is_null()) out[it.key()] = DecodeStats(*it);
                    }
                    return out;
                  });
}

std::expected<v2::ContainerStats, util::Error> v2::Client::GetContainerStats(const util::Context& ctx,
                                                                            const std::string& id) const {
  auto all = GetTaskContainerStats(ctx);
  if (!all) return std::unexpected(all.error());
  auto it = all->find(id);
  if (it == all->end()) return std::unexpected(util::Errorf("Failed to retrieve container stats for id: %s", id));
  return it->second;
}

// ---- v3 --------------------------------------------------------------------------------------

namespace {
std::expected<std::string, util::Error> V3URL(const std::string& base, const std::string& path) {
  auto u = util::ParseURL(base);
  if (!u) return std::unexpected(u.error());
  return metadata::makeURL(base, u->path, path);
}
}  // namespace

std::expected<v3::Container, util::Error> v3::Client::GetContainer(const util::Context& ctx) const {
  return get<Container>(ctx, V3URL(agentURL_, ""), 3, "v3.Container", FromText{DecodeContainerText});
}
std::expected<v3::Task, util::Error> v3::Client::getTaskMetadataAtPath(const util::Context& ctx,
                                                                      const std::string& path) const {
  return get<Task>(ctx, V3URL(agentURL_, path), 3, "v3.Task", FromText{DecodeTaskText});
}

// ---- the shared clients ----------------------------------------------------------------------

namespace metadata {

std::expected<std::string, util::Error> makeURL(const std::string& base, const std::string& prefix,
                                               const std::string& path) {
  auto u = util::ParseURL(base);
  if (!u) return std::unexpected(u.error());
  u->path = CleanPath(prefix + "/" + path);
  return u->String();
}

namespace {
AgentContainerURLsFunc& AgentContainerURLs() {
  static AgentContainerURLsFunc f = []() -> std::expected<std::vector<std::string>, util::Error> {
    return std::unexpected(util::Error("Docker feature not activated"));
  };
  return f;
}
}  // namespace

void SetAgentContainerURLsSource(AgentContainerURLsFunc f) { AgentContainerURLs() = std::move(f); }

std::vector<std::string> agentV1Candidates() {
  std::vector<std::string> urls;
  urls.reserve(3);
  if (std::string configured = config::Global().GetString("ecs_agent_url"); !configured.empty()) {
    urls.push_back(configured);
  }
  if (const char* inContainer = std::getenv("DOCKER_KEL_AGENT"); inContainer != nullptr && *inContainer != '\0') {
    auto own = AgentContainerURLs()();
    if (!own) {
      log::Debugf("Could not inspect ecs-agent container: %s", own.error());
    } else {
      urls.insert(urls.end(), own->begin(), own->end());
    }
    if (!containers::HasContainerImpl()) {
      log::Debugf("Could not get docker default gateway: %s", "no container implementation");
    } else if (auto gw = containers::ContainerImpl().GetDefaultGateway(); !gw) {
      log::Debugf("Could not get docker default gateway: %s", gw.error());
    } else if (*gw) {
      urls.push_back(util::Sprintf("http://%s:%d/", **gw, kAgentPort));
    }
    std::string gateway = config::Global().GetString("test_endpoints.ecs_bridge_gateway");
    if (gateway.empty()) gateway = util::Sprintf("http://%s:%d/", kBridgeGateway, kAgentPort);
    urls.push_back(gateway);
  }
  urls.push_back(util::Sprintf("http://localhost:%d/", kAgentPort));
  return urls;
}

std::expected<std::string, util::Error> detectAgentV1URL() {
  const auto urls = agentV1Candidates();
  auto transport = std::make_shared<http::Transport>(http::TransportSettings{}, nullptr);
  http::Client client(transport, std::chrono::seconds(1));
  for (const auto& url : urls) {
    http::Request req;
    req.url = url;
    auto resp = client.Do(req);
    if (!resp || resp->status != 200) continue;
    auto j = json::parse(resp->body, nullptr, false);
    v1::Commands cmds;
    try {
      if (j.is_discarded()) throw DecodeError{"the answer is not JSON"};
      List(j, "AvailableCommands", cmds.AvailableCommands, AsText);
    } catch (const DecodeError& e) {
      log::Debugf("Error decoding JSON response from '%s': %s", url, e.what);
      continue;
    }
    if (!cmds.AvailableCommands.empty()) return url;
  }
  std::string list = "[";
  for (size_t i = 0; i < urls.size(); ++i) list += (i ? " " : "") + urls[i];
  return std::unexpected(util::Errorf("could not detect ECS agent, tried URLs: %s", list + "]"));
}

namespace {

template <class C>
struct Slot {
  std::once_flag once;
  retry::Retrier retrier;
  util::Mutex mu;
  std::shared_ptr<const C> client GUARDED_BY(mu);
  void Store(std::shared_ptr<const C> c) {
    util::MutexLock l(mu);
    client = std::move(c);
  }
  std::shared_ptr<const C> Load() {
    util::MutexLock l(mu);
    return client;
  }
};

template <class C>
std::expected<std::shared_ptr<const C>, util::Error> Shared(Slot<C>& slot, const char* name, int version,
                                                            std::function<util::Error()> attempt) {
  if (!config::IsCloudProviderEnabled("AWS")) {
    return std::unexpected(util::Errorf("Cloud Provider %s is disabled by configuration", "AWS"));
  }
  std::call_once(slot.once, [&] {
    retry::Config cfg;
    cfg.Name = name;
    cfg.AttemptMethod = std::move(attempt);
    cfg.Strategy = retry::Strategy::Backoff;
    cfg.InitialRetryDelay = std::chrono::seconds(1);
    cfg.MaxRetryDelay = std::chrono::minutes(5);
    (void)slot.retrier.SetupRetrier(cfg);
  });
  if (util::Error err = slot.retrier.TriggerRetry()) {
    log::Debugf("ECS metadata v%d client init error: %s", version, err);
    return std::unexpected(err);
  }
  return slot.Load();
}

Slot<v1::Client>& v1Slot() {
  static Slot<v1::Client> s;
  return s;
}
Slot<v2::Client>& v2Slot() {
  static Slot<v2::Client> s;
  return s;
}
Slot<v3::Client>& v3Slot() {
  static Slot<v3::Client> s;
  return s;
}

}  // namespace

std::expected<std::shared_ptr<const v1::Client>, util::Error> V1() {
  return Shared(v1Slot(), "ecsutil-meta-v1", 1, [] {
    auto url = detectAgentV1URL();
    if (!url) return url.error();
    v1Slot().Store(std::make_shared<const v1::Client>(*url));
    return util::Error();
  });
}

std::expected<std::shared_ptr<const v2::Client>, util::Error> V2() {
  return Shared(v2Slot(), "ecsutil-meta-v2", 2, [] {
    auto c = std::make_shared<const v2::Client>(v2::DefaultURL());
    auto task = c->GetTask(util::Background());
    if (!task) return task.error();
    v2Slot().Store(c);
    return util::Error();
  });
}

std::expected<std::shared_ptr<const v3::Client>, util::Error> V3FromCurrentTask() {
  return Shared(v3Slot(), "ecsutil-meta-v3", 3, [] {
    const char* uri = std::getenv("ECS_CONTAINER_METADATA_URI");
    if (uri == nullptr) return util::Error("Could not initialize client: missing metadata v3 URL");
    v3Slot().Store(std::make_shared<const v3::Client>(uri));
    return util::Error();
  });
}

}  // namespace metadata
}  // namespace kelvane::ecs
