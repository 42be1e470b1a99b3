#include "cmd/agent/app/remote_config.h"

#include "pkg/util/nlohmann/json.h"

#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "cmd/agent/api/grpc_backend.h"
#include "cmd/agent/common/common.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/config/config.h"
#include "pkg/config/remote/service.h"
#include "pkg/util/base64.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {

namespace rc = ::kelvane::config::remote;

namespace {

// The service as the gRPC methods need it: protobuf bytes in and out.
class ServiceAPI final : public api::RemoteConfigAPI {
 public:
  explicit ServiceAPI(rc::Service& s) : s_(s) {}

  std::expected<std::string, util::Error> GetConfigs(const std::string& product) override {
    auto configs = s_.GetConfigs(product);
    if (!configs) return std::unexpected(configs.error());
    return rc::pbgo::SerializeGetConfigsResponse(*configs);
  }

  uint64_t Subscribe(const std::string& product,
                     std::function<util::Error(const std::string& configResponse)> onConfig) override {
    auto sub = std::make_shared<rc::Subscriber>();
    sub->product = product;
    sub->refreshRate = std::chrono::seconds(1);
    sub->callback = [onConfig = std::move(onConfig)](const rc::pbgo::ConfigResponse& c) {
      return onConfig(c.SerializeProto());
    };
    uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      subs_[id] = sub;
    }
    s_.RegisterSubscriber(sub);
    return id;
  }

  void Unsubscribe(uint64_t id) override {
    std::shared_ptr<rc::Subscriber> sub;
    {
      std::lock_guard lock(mu_);
      auto it = subs_.find(id);
      if (it == subs_.end()) return;
      sub = it->second;
      subs_.erase(it);
    }
    s_.UnregisterSubscriber(sub);
  }

 private:
  rc::Service& s_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::shared_ptr<rc::Subscriber>> subs_;
};

struct Held {
  std::unique_ptr<rc::Service> service;
  std::shared_ptr<ServiceAPI> api;
};
Held& H() {
  static Held h;
  return h;
}

// "raw" members as the text their base64 gives.
void replaceRaw(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "raw" && it.value().is_string()) {
        auto d = util::Base64StdEncoding().Decode(it.value().get<std::string>());
        if (d) it.value() = *d;
      } else {
        replaceRaw(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) replaceRaw(e);
  }
}

std::string Indented(const nlohmann::json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

nlohmann::json Printable(const rc::pbgo::ConfigResponse& c) {
  nlohmann::json j = nlohmann::json::parse(c.ToJSON());
  replaceRaw(j);
  return j;
}

// A member of the gateway's JSON by its declared or its JSON name.
const nlohmann::json* Member(const nlohmann::json& o, const char* declared, const char* jsonName) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(declared); it != o.end()) return &*it;
  if (auto it = o.find(jsonName); it != o.end()) return &*it;
  return nullptr;
}
uint64_t U64(const nlohmann::json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_string()) return std::strtoull(v->get<std::string>().c_str(), nullptr, 10);
  return 0;
}
std::string Bytes(const nlohmann::json* v) {
  if (v == nullptr || !v->is_string()) return {};
  auto d = util::Base64StdEncoding().Decode(v->get<std::string>());
  return d ? *d : std::string();
}
rc::pbgo::TopMeta Meta(const nlohmann::json& o) {
  return rc::pbgo::TopMeta{U64(Member(o, "version", "version")), Bytes(Member(o, "raw", "raw"))};
}

// The gateway's protobuf JSON of a ConfigResponse.
rc::pbgo::ConfigResponse FromGateway(const nlohmann::json& o) {
  rc::pbgo::ConfigResponse c;
  c.ConfigSnapshotVersion = U64(Member(o, "config_snapshot_version", "configSnapshotVersion"));
  c.ConfigDelegatedTargetVersion = U64(Member(o, "config_delegated_target_version", "configDelegatedTargetVersion"));
  if (auto* roots = Member(o, "directoryRoots", "directoryRoots"); roots && roots->is_array()) {
    for (const auto& r : *roots) c.DirectoryRoots.emplace_back(Meta(r));
  }
  if (auto* t = Member(o, "directoryTargets", "directoryTargets"); t && t->is_object()) c.DirectoryTargets = Meta(*t);
  if (auto* files = Member(o, "target_files", "targetFiles"); files && files->is_array()) {
    for (const auto& f : *files) {
      rc::pbgo::File file;
      if (auto* p = Member(f, "path", "path"); p && p->is_string()) file.Path = p->get<std::string>();
      file.Raw = Bytes(Member(f, "raw", "raw"));
      c.TargetFiles.emplace_back(std::move(file));
    }
  }
  return c;
}

}  // namespace

void StartRemoteConfig(config::Config& cfg) {
  if (!cfg.GetBool("remote_configuration.enabled")) return;
  auto s = rc::Service::New(cfg, {});
  if (!s) {
    log::Errorf("Failed to initialize config management service: %s", s.error());
    return;
  }
  (*s)->Start();
  H().api = std::make_shared<ServiceAPI>(**s);
  H().service = std::move(*s);
}

void StopRemoteConfig() {
  if (H().service) H().service->Stop();
}

std::shared_ptr<api::RemoteConfigAPI> RemoteConfigForAPI() { return H().api; }

util::Error RemoteConfigGet(const std::string& confFilePath, const std::string& product) {
  ::setenv("ZR_AUTOCONFIG_FROM_ENVIRONMENT", "false", 1);
  config::Config& cfg = config::Global();
  if (util::Error err = common::setupConfig(cfg, confFilePath, "", true, true).error) {
    return util::Errorf("unable to set up global agent configuration: %v", err);
  }
  if (util::Error err = common::SetupCommandLogger(cfg)) return err;
  if (util::Error err = ::kelvane::api::apiutil::SetAuthToken(cfg)) {
    util::Error e = util::Errorf("unable to fetch authentication token: %w", err);
    log::Infof("unable to establish stream, will possibly retry: %s", e);
    return e;
  }
  auto base = ::kelvane::api::apiutil::BaseURL(cfg);
  if (!base) return base.error();
  // The agent's certificate is verified: the token goes to the agent only.
  const nlohmann::json req = {{"product", rc::pbgo::ProductValue(product)}};
  auto body = ::kelvane::api::apiutil::DoPost(::kelvane::api::apiutil::GetClient(cfg), *base + "/v1/grpc/config/fetch",
                                              "application/json", req.dump());
  if (!body) return body.error();
  nlohmann::json out;  // null when there is nothing
  try {
    const nlohmann::json resp = nlohmann::json::parse(*body);
    if (const auto* list = Member(resp, "configResponses", "configResponses"); list && list->is_array()) {
      for (const auto& c : *list) out.push_back(Printable(FromGateway(c)));
    }
  } catch (const std::exception& e) {
    return util::Errorf("unable to decode the agent's answer: %s", e.what());
  }
  std::cout << Indented(out);
  std::cout.flush();
  return {};
}

util::Error RemoteConfigDumpStore(const std::string& datacenter, int64_t org) {
  config::Config& cfg = config::Global();
  rc::Opts o;
  o.RemoteConfigurationKey = datacenter + "/" + std::to_string(org) + "/none";
  o.ReadOnly = true;
  auto s = rc::Service::New(cfg, o);
  if (!s) return s.error();
  nlohmann::json out = nlohmann::json::object();
  for (const auto& product : rc::pbgo::ProductNames()) {
    auto configs = (*s)->GetStore().GetConfigs(product);
    if (!configs) {
      std::cerr << util::Sprintf("failed to get config for product '%s': %s\n", product, configs.error());
      continue;
    }
    nlohmann::json list;  // null while empty
    for (const auto& c : *configs) list.push_back(Printable(c));
    out[product] = std::move(list);
  }
  std::cout << Indented(out);
  std::cout.flush();
  return {};
}

}  // namespace kelvane::agent::app
