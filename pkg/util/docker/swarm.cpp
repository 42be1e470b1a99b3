#include "pkg/util/docker/swarm.h"

#include "pkg/util/nlohmann/json.h"
#include <set>

#include "pkg/util/docker/docker.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"

namespace kelvane::docker {

namespace {

using json = nlohmann::json;

std::string SwarmStr(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json* SwarmObj(const json* o, const char* k) {
  if (!o) return nullptr;
  auto it = o->find(k);
  return it != o->end() && it->is_object() ? &*it : nullptr;
}

// The member as JSON text; "" when it is absent or null.
std::string SwarmRaw(const json& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() || it->is_null() ? std::string() : it->dump();
}

util::Time SwarmTime(const json& o, const char* k) {
  auto t = util::ParseRFC3339(SwarmStr(o, k));
  return t ? *t : util::Time{};
}

std::expected<json, util::Error> SwarmParseList(std::string_view doc, const char* what) {
  // Members are kept as their JSON text, written by a walk that recurses once per level.
  if (util::Error err = util::CheckJSONDepth(doc)) return std::unexpected(util::Errorf("invalid %s: %v", what, err));
  json j = json::parse(doc, nullptr, false);
  if (j.is_discarded()) return std::unexpected(util::Errorf("invalid %s: invalid JSON document", what));
  if (!j.is_array()) return std::unexpected(util::Errorf("invalid %s: not a list", what));
  return j;
}

// The image named by the container definition of a service's task template or of a task.
std::string SwarmContainerImage(const json* spec) {
  const json* cs = SwarmObj(spec, "ContainerSpec");
  return cs ? SwarmStr(*cs, "Image") : std::string();
}

}  // namespace

std::expected<std::vector<EngineSwarmNode>, util::Error> DecodeSwarmNodes(std::string_view doc) {
  auto j = SwarmParseList(doc, "node list");
  if (!j) return std::unexpected(j.error());
  std::vector<EngineSwarmNode> out;
  for (const auto& n : *j) {
    if (!n.is_object()) continue;
    const json* st = SwarmObj(&n, "Status");
    out.push_back({SwarmStr(n, "ID"), st ? SwarmStr(*st, "State") : std::string()});
  }
  return out;
}

std::expected<std::vector<EngineSwarmService>, util::Error> DecodeSwarmServices(std::string_view doc) {
  auto j = SwarmParseList(doc, "service list");
  if (!j) return std::unexpected(j.error());
  std::vector<EngineSwarmService> out;
  for (const auto& s : *j) {
    if (!s.is_object()) continue;
    EngineSwarmService e;
    e.ID = SwarmStr(s, "ID");
    const json* spec = SwarmObj(&s, "Spec");
    if (spec) {
      e.Name = SwarmStr(*spec, "Name");
      if (const json* labels = SwarmObj(spec, "Labels")) {
        for (auto it = labels->begin(); it != labels->end(); ++it) {
          if (it->is_string()) e.Labels[it.key()] = it->get<std::string>();
        }
      }
      e.Image = SwarmContainerImage(SwarmObj(spec, "TaskTemplate"));
      const json* mode = SwarmObj(spec, "Mode");
      if (const json* rep = SwarmObj(mode, "Replicated")) {
        auto r = rep->find("Replicas");
        if (r != rep->end() && r->is_number_unsigned())
          e.Replicas = r->get<uint64_t>();
        else if (r != rep->end() && r->is_number_integer() && r->get<int64_t>() >= 0)
          e.Replicas = r->get<int64_t>();
      }
      e.Global = mode && mode->contains("Global");
    }
    e.CreatedAt = SwarmTime(s, "CreatedAt");
    e.UpdatedAt = SwarmTime(s, "UpdatedAt");
    e.Version = SwarmRaw(s, "Version");
    e.Spec = SwarmRaw(s, "Spec");
    e.PreviousSpec = SwarmRaw(s, "PreviousSpec");
    e.Endpoint = SwarmRaw(s, "Endpoint");
    e.UpdateStatus = SwarmRaw(s, "UpdateStatus");
    out.push_back(std::move(e));
  }
  return out;
}

std::expected<std::vector<EngineSwarmTask>, util::Error> DecodeSwarmTasks(std::string_view doc) {
  auto j = SwarmParseList(doc, "task list");
  if (!j) return std::unexpected(j.error());
  std::vector<EngineSwarmTask> out;
  for (const auto& t : *j) {
    if (!t.is_object()) continue;
    EngineSwarmTask e;
    e.ID = SwarmStr(t, "ID");
    e.Name = SwarmStr(t, "Name");
    e.ServiceID = SwarmStr(t, "ServiceID");
    e.NodeID = SwarmStr(t, "NodeID");
    e.DesiredState = SwarmStr(t, "DesiredState");
    const json* spec = SwarmObj(&t, "Spec");
    e.Image = SwarmContainerImage(spec);
    if (spec) e.ContainerSpec = SwarmRaw(*spec, "ContainerSpec");
    if (const json* st = SwarmObj(&t, "Status")) {
      e.State = SwarmStr(*st, "State");
      e.ContainerStatus = SwarmRaw(*st, "ContainerStatus");
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string ToJSON(const SwarmService& s) {
  auto rawOr = [](const std::string& text) { return json::parse(text, nullptr, false); };
  nlohmann::ordered_json j;
  j["ID"] = s.ID;
  j["Name"] = s.Name;
  j["ContainerImage"] = s.ContainerImage;
  if (!s.Labels.empty()) j["Labels"] = s.Labels;
  j["Version"] = s.Version.empty() ? json::object() : rawOr(s.Version);
  j["CreatedAt"] = util::FormatRFC3339Nano(s.CreatedAt);
  j["UpdatedAt"] = util::FormatRFC3339Nano(s.UpdatedAt);
  j["Spec"] = s.Spec.empty() ? json::object() : rawOr(s.Spec);
  if (!s.PreviousSpec.empty()) j["PreviousSpec"] = rawOr(s.PreviousSpec);
  j["Endpoint"] = s.Endpoint.empty() ? json::object() : rawOr(s.Endpoint);
  if (!s.UpdateStatus.empty()) j["UpdateStatus"] = rawOr(s.UpdateStatus);
  j["TaskContainers"] = nlohmann::ordered_json::array();
  for (const auto& t : s.TaskContainers) {
    if (!t) continue;
    nlohmann::ordered_json o;
    o["ID"] = t->ID;
    o["Name"] = t->Name;
    o["ContainerImage"] = t->ContainerImage;
    if (!t->ContainerSpec.empty()) o["ContainerSpec"] = rawOr(t->ContainerSpec);
    if (!t->ContainerStatus.empty()) o["ContainerStatus"] = rawOr(t->ContainerStatus);
    if (!t->DesiredState.empty()) o["DesiredState"] = t->DesiredState;
    j["TaskContainers"].push_back(std::move(o));
  }
  j["DesiredTasks"] = s.DesiredTasks;
  j["RunningTasks"] = s.RunningTasks;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::vector<std::shared_ptr<SwarmService>>, util::Error> dockerSwarmServices(
    const util::Context& ctx, SwarmServiceAPIClient& client) {
  auto services = client.ServiceList(ctx);
  if (!services) return std::unexpected(util::Errorf("error listing swarm services: %s", services.error()));
  auto nodes = client.NodeList(ctx);
  if (!nodes) {
    (void)log::Errorf("Error getting active nodes: %s", nodes.error());
    return std::unexpected(nodes.error());
  }
  std::set<std::string> active;
  for (const auto& n : *nodes) {
    if (n.State == "ready") active.insert(n.ID);
  }
  std::vector<std::shared_ptr<SwarmService>> out;
  for (const auto& s : *services) {
    auto tasks = client.TaskList(ctx, s.ID);
    if (!tasks) {
      (void)log::Errorf("Error listing swarm tasks for Service %s: %s. Continue with the remaining services...", s.ID,
                        tasks.error());
      continue;
    }
    auto svc = std::make_shared<SwarmService>();
    svc->ID = s.ID;
    svc->Name = s.Name;
    svc->ContainerImage = s.Image;
    svc->Labels = s.Labels;
    svc->Version = s.Version;
    svc->CreatedAt = s.CreatedAt;
    svc->UpdatedAt = s.UpdatedAt;
    svc->Spec = s.Spec;
    svc->PreviousSpec = s.PreviousSpec;
    svc->Endpoint = s.Endpoint;
    svc->UpdateStatus = s.UpdateStatus;
    // A replicated service without a replica count wants none.
    svc->DesiredTasks = s.Replicas.value_or(0);
    for (const auto& t : *tasks) {
      if (s.Global && t.DesiredState != "shutdown") {
        log::Debugf("Task having service ID %s got desired tasks for global mode", t.ServiceID);
        ++svc->DesiredTasks;
      }
      if (active.contains(t.NodeID) && t.State == "running") {
        log::Debugf("Task having service ID %s is running", t.ServiceID);
        ++svc->RunningTasks;
      }
      auto task =
          std::make_shared<SwarmTask>(SwarmTask{t.ID, t.Name, t.Image, t.ContainerSpec, t.ContainerStatus, t.State});
      log::Debugf("Creating a task %s for service %s", t.Name, s.Name);
      svc->TaskContainers.push_back(std::move(task));
    }
    log::Debugf("Service %s has %d desired and %d running tasks", s.Name, svc->DesiredTasks, svc->RunningTasks);
    out.push_back(std::move(svc));
  }
  return out;
}

namespace {

// The engine's swarm endpoints.
class EngineSwarmClient final : public SwarmServiceAPIClient {
 public:
  EngineSwarmClient(Engine& engine, util::Duration timeout) : engine_(engine), timeout_(timeout) {}

  std::expected<std::vector<EngineSwarmNode>, util::Error> NodeList(const util::Context& ctx) override {
    auto body = Get(ctx, "/nodes");
    if (!body) return std::unexpected(body.error());
    return DecodeSwarmNodes(*body);
  }
  std::expected<std::vector<EngineSwarmService>, util::Error> ServiceList(const util::Context& ctx) override {
    auto body = Get(ctx, "/services");
    if (!body) return std::unexpected(body.error());
    return DecodeSwarmServices(*body);
  }
  std::expected<std::vector<EngineSwarmTask>, util::Error> TaskList(const util::Context& ctx,
                                                                    const std::string& serviceID) override {
    // filters={"service":["<id>"]}, escaped for the query.
    std::string filter = json{{"service", json::array({serviceID})}}.dump();
    std::string escaped;
    for (unsigned char c : filter) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        escaped += static_cast<char>(c);
      } else {
        escaped += util::Sprintf("%%%02X", static_cast<int>(c));
      }
    }
    auto body = Get(ctx, "/tasks?filters=" + escaped);
    if (!body) return std::unexpected(body.error());
    return DecodeSwarmTasks(*body);
  }

 private:
  std::expected<std::string, util::Error> Get(const util::Context& ctx, const std::string& path) {
    auto r = engine_.Get(ctx, path, timeout_);
    if (!r) return std::unexpected(r.error());
    if (r->status != 200) return std::unexpected(util::Error(ErrorMessage(r->body)));
    return std::move(r->body);
  }
  Engine& engine_;
  util::Duration timeout_;
};

}  // namespace

std::expected<std::vector<std::shared_ptr<SwarmService>>, util::Error> DockerUtil::ListSwarmServices() {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), queryTimeout_);
  EngineSwarmClient client(*engine(), queryTimeout_);
  auto services = dockerSwarmServices(ctx, client);
  cancel();
  if (!services) return std::unexpected(util::Errorf("could not get docker swarm services: %s", services.error()));
  return services;
}

}  // namespace kelvane::docker
