// The conversion of a previous major version's configuration: the INI
// file "kelvane.conf" into current keys on a converter, its trace sections
// into "spanhub.conf", and the old docker_daemon and kubernetes check files
// into the new docker and kubelet checks.
//
//   auto old = legacy::GetAgentConfig("/old/kelvane.conf");
//   if (!old) return old.error();
//   auto converter = config::NewConfigConverter();
//   if (auto err = legacy::FromAgentConfig(*old, converter)) return err;
//   auto [written, err] = legacy::ImportSpanhubConfig("/old/kelvane.conf", "/new/spanhub.conf");
//
// Warnings for the user of the import command go to `out` (standard
// output by default), never to the log.
#pragma once

#include <expected>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/util/error.h"

namespace kelvane::config::legacy {

// The old file's [Main] options (every one of the 47, empty when missing)
// and the options of its trace sections under "<section>.<option>".
using Config = std::map<std::string, std::string, std::less<>>;

// The [Main] options read, in order.
extern const std::vector<std::string_view> kMainOptions;
// The trace sections read, in order.
extern const std::vector<std::string_view> kTraceSections;

[[nodiscard]] std::expected<Config, util::Error> GetAgentConfig(const std::string& path);

// Writes the converted keys on `converter`; fails only on the URL and API
// key pairing.
[[nodiscard]] util::Error FromAgentConfig(const Config& agentConfig, config::Config& converter, std::ostream& out);
[[nodiscard]] util::Error FromAgentConfig(const Config& agentConfig, config::Config& converter);

// {"http": url, "https": url}; an empty map when there is no proxy host.
[[nodiscard]] std::expected<std::map<std::string, std::string>, util::Error> BuildProxySettings(
    const Config& agentConfig);

// Copies the trace sections spanhub still reads (trace.sampler,
// trace.receiver, trace.ignore) into `dst`; false when there are none.
[[nodiscard]] std::expected<bool, util::Error> ImportSpanhubConfig(const std::string& src, const std::string& dst);

// The old docker_daemon.yaml into the docker check at `dst`, and its
// agent-wide settings onto `converter`.
[[nodiscard]] util::Error ImportDockerConf(const std::string& src, const std::string& dst, bool overwrite,
                                           config::Config& converter, std::ostream& out);

// What importKubernetesConfWithDeprec found deprecated: message -> fields.
class kubeDeprecations {
 public:
  void add(const std::string& field, const std::string& message);
  void print(std::ostream& out) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
};

// The old kubernetes.yaml into the kubelet check at `dst`.
[[nodiscard]] std::expected<kubeDeprecations, util::Error> importKubernetesConfWithDeprec(const std::string& src,
                                                                                          const std::string& dst,
                                                                                          bool overwrite,
                                                                                          config::Config& converter,
                                                                                          std::ostream& out);

// Exposed for the tests.
[[nodiscard]] util::Error extractURLAPIKeys(const Config& agentConfig, config::Config& converter);
[[nodiscard]] std::expected<std::vector<config::ConfigurationProviders>, util::Error> buildConfigProviders(
    const Config& agentConfig);
std::vector<std::string> buildHistogramAggregates(const Config& agentConfig, std::ostream& out);
std::vector<std::string> buildHistogramPercentiles(const Config& agentConfig, std::ostream& out);
util::Error extractSpanhubConfig(const Config& agentConfig, config::Config& converter, std::ostream& out);
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> splitString(std::string_view text, char sep);
[[nodiscard]] std::expected<bool, util::Error> isAffirmative(std::string_view value);
std::vector<std::string> handleFilterList(const std::vector<std::string>& items, const std::string& name,
                                          std::ostream& out);

}  // namespace kelvane::config::legacy
