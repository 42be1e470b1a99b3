// A service whose answers the test sets, for the tests of autodiscovery.
//
//   auto svc = std::make_shared<listeners::FakeService>("docker://abc");
//   svc->adIDs = {"redis"};
//   svc->hosts = {{"bridge", "10.0.0.1"}};
//   svc->extra["x"] = "value";
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/autodiscovery/listeners/service.h"

namespace kelvane::listeners {

struct FakeService : Service {
  explicit FakeService(std::string entityName) : entity(std::move(entityName)) {}

  std::string entity;
  std::string taggerEntity;
  std::vector<std::string> adIDs;
  std::optional<util::Error> adIDsErr;
  std::optional<std::vector<std::string>> checkNames;
  int64_t creationTime = 0;
  std::map<std::string, std::string> extra;
  std::optional<std::string> hostname;
  std::optional<std::map<std::string, std::string>> hosts;
  std::optional<int64_t> pid;
  std::optional<std::vector<ContainerPort>> ports;
  std::vector<std::string> tags;
  std::string tagsHash;
  bool ready = true;
  bool metricsExcluded = false;
  bool logsExcluded = false;

  std::expected<std::vector<std::string>, util::Error> GetADIdentifiers(const util::Context&) override {
    if (adIDsErr) return std::unexpected(*adIDsErr);
    return adIDs;
  }
  std::optional<std::vector<std::string>> GetCheckNames(const util::Context&) override { return checkNames; }
  int64_t GetCreationTime() const override { return creationTime; }
  std::string GetEntity() const override { return entity; }
  std::expected<std::string, util::Error> GetExtraConfig(std::string_view key) override {
    auto it = extra.find(std::string(key));
    if (it == extra.end()) return std::unexpected(ErrNotSupported());
    return it->second;
  }
  std::expected<std::string, util::Error> GetHostname(const util::Context&) override {
    if (!hostname) return std::unexpected(ErrNotSupported());
    return *hostname;
  }
  std::expected<std::map<std::string, std::string>, util::Error> GetHosts(const util::Context&) override {
    if (!hosts) return std::unexpected(ErrNotSupported());
    return *hosts;
  }
  std::expected<int64_t, util::Error> GetPid(const util::Context&) override {
    if (!pid) return std::unexpected(ErrNotSupported());
    return *pid;
  }
  std::expected<std::vector<ContainerPort>, util::Error> GetPorts(const util::Context&) override {
    if (!ports) return std::unexpected(ErrNotSupported());
    return *ports;
  }
  std::string GetTaggerEntity() const override { return taggerEntity; }
  std::expected<ServiceTags, util::Error> GetTags() override { return ServiceTags{tags, tagsHash}; }
  bool HasFilter(std::string_view f) const override {
    if (f == "MetricsFilter") return metricsExcluded;
    if (f == "LogsFilter") return logsExcluded;
    return false;
  }
  bool IsReady(const util::Context&) override { return ready; }
};

}  // namespace kelvane::listeners
