// The receiver's feature set from "/features": a name turns a behaviour on
// when the receiver answers it with true; every other name is off.
//
//   auto f = util::GetFeatures(poster.client(), cfg, cfg.APIEndpoints[0]);   // nullopt: ask again later
//   if (f && (*f)->FeatureEnabled("health-states")) ...
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/taskwatch/config/config.h"
#include "pkg/util/http/http.h"

namespace kelvane::taskwatch::util {

class Features {
 public:
  virtual ~Features() = default;
  virtual bool FeatureEnabled(std::string_view id) const = 0;
};

class FeatureSet final : public Features {
 public:
  FeatureSet() = default;
  explicit FeatureSet(std::map<std::string, bool, std::less<>> m) : m_(std::move(m)) {}
  bool FeatureEnabled(std::string_view id) const override;
  const std::map<std::string, bool, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, bool, std::less<>> m_;
};

// Every feature on (the one-off check command).
class AllFeatures final : public Features {
 public:
  bool FeatureEnabled(std::string_view) const override { return true; }
};

// The feature set in an answer body: nothing when it is not JSON.
std::optional<std::shared_ptr<const FeatureSet>> ParseFeatures(const std::string& body);

// Polls once: a feature set to keep, or nothing when the question stays
// open (no answer, bad body). An error status gives an empty set.
std::optional<std::shared_ptr<const FeatureSet>> GetFeatures(http::Client& client, const config::AgentConfig& cfg,
                                                             const config::APIEndpoint& ep);

}  // namespace kelvane::taskwatch::util
