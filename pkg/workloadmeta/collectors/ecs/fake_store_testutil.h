// Tests only: a store that keeps what collectors notify and answers
// GetContainer from a map the test fills.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/util/strfmt.h"
#include "pkg/workloadmeta/store.h"

namespace kelvane::workloadmeta::testutil {

class FakeStore final : public Store {
 public:
  std::map<std::string, std::shared_ptr<Container>, std::less<>> containers;
  std::vector<std::vector<CollectorEvent>> notified;

  WorkloadDumpResponse Dump(bool) override { return {}; }
  std::expected<std::shared_ptr<Container>, util::Error> GetContainer(std::string_view id) override {
    auto it = containers.find(id);
    if (it == containers.end()) return std::unexpected(util::Errorf("%q not found", id));
    return it->second;
  }
  std::expected<std::shared_ptr<ECSTask>, util::Error> GetECSTask(std::string_view) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPod(std::string_view) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::shared_ptr<KubernetesPod>, util::Error> GetKubernetesPodForContainer(std::string_view) override {
    return std::unexpected(util::Error("not found"));
  }
  std::expected<std::vector<std::shared_ptr<Container>>, util::Error> ListContainers() override { return {}; }
  void Notify(std::vector<CollectorEvent> events) override { notified.push_back(std::move(events)); }
  void Start(const util::Context&) override {}
  void Stop() override {}
  Subscription Subscribe(const std::string&, std::optional<Filter>) override { return nullptr; }
  void Unsubscribe(const Subscription&) override {}

  // The events of the last Notify as "set container c1" / "unset ecs_task t1".
  std::vector<std::string> LastSummary() const {
    std::vector<std::string> out;
    if (notified.empty()) return out;
    for (const auto& ev : notified.back()) {
      auto id = ev.Entity->GetID();
      out.push_back(std::string(ev.Type == EventTypeSet ? "set " : "unset ") + id.Kind + " " + id.ID);
    }
    return out;
  }
};

}  // namespace kelvane::workloadmeta::testutil
