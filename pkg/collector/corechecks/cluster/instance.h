// Readers of the cluster checks' instance keys: a null value leaves the
// field as it is; a value of another kind is "yaml: cannot read %s as %s".
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::cluster {

util::Error Bad(std::string_view key, std::string_view want);
// true/yes/on and false/no/off, in any case.
util::Error ReadBool(const util::YamlNode& n, std::string_view key, bool& out);
util::Error ReadInt(const util::YamlNode& n, std::string_view key, int64_t& out);

// "skip_leader_election", which every cluster check reads with ReadBool.
inline constexpr std::string_view kSkipLeaderElection = "skip_leader_election";
inline util::Error ReadLeaderSkip(const util::YamlNode& n, bool& out) { return ReadBool(n, kSkipLeaderElection, out); }

}  // namespace kelvane::collector::corechecks::cluster
