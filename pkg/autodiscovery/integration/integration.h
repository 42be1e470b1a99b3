// The integration configuration record: one check (or log) configuration
// with its sections kept as raw YAML documents, so the record never needs
// to know the schema of any check.
//
//   integration::Config cfg;
//   cfg.Name = "http";
//   cfg.Instances = {integration::Data("name: foo\nurl: http://x\n")};
//   std::string id = cfg.Digest();                 // identity of the config
//   std::string name = cfg.Instances[0].GetNameForInstance();   // "foo"
//   if (auto err = cfg.Instances[0].MergeAdditionalTags({"env:prod"})) ...
//   std::string shown = cfg.String();   // YAML for display
//   std::string json = cfg.ToJSON();    // the local API's form
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/tmplvar/tmplvar.h"

namespace kelvane::integration {

// One YAML document as bytes: one instance, an init_config section, a JMX
// metric section or a logs section.
class Data {
 public:
  Data() = default;
  Data(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT: implicit by design
  Data(const char* bytes) : bytes_(bytes ? bytes : "") {}  // NOLINT
  Data(std::string_view bytes) : bytes_(bytes) {}          // NOLINT

  const std::string& str() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }

  // The instance's "name", else its "namespace", else empty. A document
  // that does not parse logs "invalid instance section: %s" at error level
  // and has no name.
  std::string GetNameForInstance() const;
  // Rewrites the instance as its seven common options with the name set;
  // every other key is dropped. "invalid instance section: %s" when the
  // instance does not parse.
  util::Error SetNameForInstance(std::string_view name);
  // Merges the tags into the instance's "tags" (distinct, sorted). Nothing
  // changes when the combined list is empty or on error.
  util::Error MergeAdditionalTags(const std::vector<std::string>& tags);
  // Sets one top-level text key to a YAML text value.
  util::Error SetField(std::string_view key, std::string_view value);

  friend bool operator==(const Data& a, const Data& b) = default;

 private:
  std::string bytes_;
};

// The part of an instance that every check understands.
struct CommonInstanceConfig {
  int64_t MinCollectionInterval = 0;  // "min_collection_interval"
  int64_t CollectionInterval = 0;     // "collection_interval"
  bool EmptyDefaultHostname = false;  // "empty_default_hostname"
  std::vector<std::string> Tags;      // "tags"
  std::string Service;                // "service"
  std::string Name;                   // "name"
  std::string Namespace;              // "namespace"

  // CollectionInterval when it is not 0, else MinCollectionInterval.
  int64_t GetCollectionInterval() const { return CollectionInterval != 0 ? CollectionInterval : MinCollectionInterval; }
};

// The part of init_config that every check understands.
struct CommonGlobalConfig {
  std::string Service;  // "service"
};

// Reads the common options of a document. An empty document gives the
// zero values; a document that is not a mapping, or a key whose value has
// the wrong type, is an error ("yaml: unmarshal errors: ...").
[[nodiscard]] std::expected<CommonInstanceConfig, util::Error> ParseCommonInstanceConfig(const Data& data);
[[nodiscard]] std::expected<CommonGlobalConfig, util::Error> ParseCommonGlobalConfig(const Data& data);

// The value of a top-level text key of a document (used for the `loader`
// key): empty when the key is absent or null; an error when the document is
// not a mapping or the value is not a scalar.
[[nodiscard]] std::expected<std::string, util::Error> ReadTextKey(const Data& data, std::string_view key);

struct Config {
  std::string Name;                  // check (integration) name
  std::vector<Data> Instances;       // one document per check instance
  Data InitConfig;                   // the shared init_config section
  std::optional<Data> MetricConfig;  // JMX metric definitions; absent and empty differ
  std::optional<Data> LogsConfig;    // the logs section; absent and empty differ
  std::vector<std::string> ADIdentifiers;
  std::string Provider;
  std::string Entity;
  std::string TaggerEntity;
  bool ClusterCheck = false;
  std::string NodeName;
  int64_t CreationTime = 0;
  std::string Source;
  bool IgnoreAutodiscoveryTags = false;
  bool MetricsExcluded = false;
  bool LogsExcluded = false;

  // Identity of the config: lower-case hexadecimal (no leading zeros) of
  // the FNV-1 64 hash of the name, the instances (tags sorted, keys sorted),
  // the init_config as written, the AD identifiers, the node name, the logs
  // section, the entity and "true"/"false" for IgnoreAutodiscoveryTags.
  std::string Digest() const;
  // False when `other` is null, else whether the digests are equal.
  bool Equal(const Config* other) const { return other != nullptr && other->Digest() == Digest(); }
  // YAML for display: check_name, init_config, instances and logs_config.
  std::string String() const;
  // The JSON form: sections as base64 strings (null when absent); Entity,
  // TaggerEntity and CreationTime are not written.
  std::string ToJSON() const;
  // Adds JMX metric definitions (a YAML list) to init_config's "conf",
  // skipping those already there.
  util::Error AddMetrics(const Data& metrics);
  // The template variables of one instance; empty for an index outside
  // the list.
  std::vector<tmplvar::TemplateVar> GetTemplateVariablesForInstance(size_t index) const;
  // Not a cluster check and at least one instance.
  bool IsCheckConfig() const { return !ClusterCheck && !Instances.empty(); }
  bool IsTemplate() const { return !ADIdentifiers.empty(); }
  bool IsLogConfig() const { return LogsConfig.has_value(); }
  // "MetricsFilter": MetricsExcluded; "LogsFilter": LogsExcluded; else false.
  bool HasFilter(std::string_view filter) const;
};

}  // namespace kelvane::integration
