// Readers of the instance keys the container checks decode from YAML: a
// key that is absent or null leaves the field as it is; a value of the
// wrong kind is an error naming its line.
//
//   auto doc = util::ParseYaml(instance.str());
//   if (auto err = fields::ReadBool(*doc, "collect_events", &cfg.CollectEvent)) ...;
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::containers::topology::fields {

util::Error ReadBool(const util::YamlNode& map, std::string_view key, bool* out);
util::Error ReadUint(const util::YamlNode& map, std::string_view key, uint64_t* out);
util::Error ReadInts(const util::YamlNode& map, std::string_view key, std::vector<int64_t>* out);
util::Error ReadTexts(const util::YamlNode& map, std::string_view key, std::vector<std::string>* out);
util::Error ReadFloatMap(const util::YamlNode& map, std::string_view key, std::map<std::string, double>* out);

}  // namespace kelvane::collector::corechecks::containers::topology::fields
