// Lenient decoding of the SNMP check's YAML documents into its records.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/util/error.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::snmp::yamldecode {

util::Error UnmarshalError(const util::YamlNode& node, std::string_view into);
// A plain YAML integer (a quoted one is an error).
util::Error Int(const util::YamlNode& map, std::string_view key, int64_t* out);
util::Error Uint(const util::YamlNode& map, std::string_view key, uint64_t* out);
// `Number`: an integer, or a text holding a decimal integer.
util::Error Number(const util::YamlNode& map, std::string_view key, int64_t* out);
util::Error Bool(const util::YamlNode& map, std::string_view key, bool* out);
// `Boolean`: a boolean, or the text "true" / "false".
util::Error Boolean(const util::YamlNode& map, std::string_view key, std::optional<bool>* out);
util::Error Text(const util::YamlNode& map, std::string_view key, std::string* out);
util::Error Texts(const util::YamlNode& map, std::string_view key, std::vector<std::string>* out);
// `StringArray`: a list of texts, or one text.
util::Error StringArray(const util::YamlNode& map, std::string_view key, std::vector<std::string>* out);
util::Error Metrics(const util::YamlNode& map, std::string_view key, std::vector<MetricsConfig>* out);
util::Error MetricTags(const util::YamlNode& map, std::string_view key, std::vector<MetricTagConfig>* out);
util::Error ProfileDefinition(const util::YamlNode& node, profileDefinition* out);

}  // namespace kelvane::collector::corechecks::snmp::yamldecode
