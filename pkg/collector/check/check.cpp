#include "pkg/collector/check/check.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "pkg/util/fnv.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::check {

namespace {
std::atomic<BetweenRunsHook> betweenRunsHook{nullptr};
}  // namespace

void SetBetweenRunsHook(BetweenRunsHook hook) { betweenRunsHook.store(hook, std::memory_order_release); }

void BetweenRuns(const Check* next) {
  if (BetweenRunsHook hook = betweenRunsHook.load(std::memory_order_acquire)) hook(next);
}

ID BuildID(std::string_view checkName, const integration::Data& instance, const integration::Data& initConfig) {
  util::Fnv1Hash64 h;
  h.Write(instance.str());
  h.Write(initConfig.str());
  const std::string name = instance.GetNameForInstance();
  if (!name.empty()) return util::Sprintf("%s:%s:%x", checkName, name, h.Sum64());
  return util::Sprintf("%s:%x", checkName, h.Sum64());
}

ID Identify(const Check& check, const integration::Data& instance, const integration::Data& initConfig) {
  return BuildID(check.String(), instance, initConfig);
}

std::string IDToCheckName(std::string_view id) {
  return std::string(id.substr(0, id.find(':')));
}

const std::vector<std::string>& JMXIntegrationNames() {
  static const std::vector<std::string> names = {"activemq", "activemq_58", "cassandra", "jmx",
                                                 "presto",   "solr",        "tomcat",    "kafka"};
  return names;
}

namespace {

// What one document says about JMX: decided (true/false) or nothing.
enum class Verdict { Yes, No, Undecided, NotAMap };

bool IsTrue(const util::YamlNode* n) {
  if (!n || !n->IsScalar()) return false;
  auto s = util::ResolveYamlScalar(*n);
  return s.type == util::YamlScalar::Type::Bool && s.b;
}

bool IsText(const util::YamlNode* n) {
  return n && n->IsScalar() && util::ResolveYamlScalar(*n).type == util::YamlScalar::Type::String;
}

std::expected<util::YamlNode, util::Error> ParseMap(const integration::Data& d) {
  auto doc = util::ParseYaml(d.str());
  if (!doc) return std::unexpected(doc.error());
  if (doc->IsNull()) return util::YamlNode::Map();  // an empty document is an empty map
  if (!doc->IsMap()) return std::unexpected(util::Error("not a map"));
  return std::move(*doc);
}

}  // namespace

bool IsJMXInstance(std::string_view checkName, const integration::Data& instance,
                   const integration::Data& initConfig) {
  const auto& names = JMXIntegrationNames();
  if (std::find(names.begin(), names.end(), checkName) != names.end()) return true;

  auto inst = ParseMap(instance);
  if (!inst) return false;
  if (const auto* loader = inst->Find("loader"); IsText(loader)) return loader->scalar() == "jmx";
  if (IsTrue(inst->Find("is_jmx"))) return true;

  auto init = ParseMap(initConfig);
  if (!init) return false;
  if (const auto* loader = init->Find("loader"); IsText(loader)) return loader->scalar() == "jmx";
  return IsTrue(init->Find("is_jmx"));
}

bool IsJMXConfig(const integration::Config& config) {
  for (const auto& instance : config.Instances) {
    if (IsJMXInstance(config.Name, instance, config.InitConfig)) return true;
  }
  return false;
}

bool CollectDefaultMetrics(const integration::Config& config) {
  if (!IsJMXConfig(config)) return false;
  auto init = ParseMap(config.InitConfig);
  if (!init) return false;
  return IsTrue(init->Find("collect_default_metrics"));
}

util::Error Retry(util::Duration retryDuration, int retries, const std::function<util::Error()>& callback,
                  std::string_view friendlyName) {
  int attempts = 0;
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    util::Error err = callback();
    if (!err) return {};
    if (!util::AsExact<RetryableError>(err)) return err;
    if (std::chrono::steady_clock::now() - start < retryDuration) {
      ++attempts;
    } else {
      attempts = 0;
    }
    // A retries value below 1 gives up after the first fast failure
    // instead of looping for ever.
    if (attempts >= std::max(retries, 1)) {
      return util::Errorf("bail out from %s, max retries reached, last error: %v", friendlyName, err);
    }
    log::Warnf("retrying %s, got the error: %v", friendlyName, err);
  }
}

}  // namespace kelvane::collector::check
