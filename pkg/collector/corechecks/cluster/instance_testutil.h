// The spellings of "skip_leader_election" every cluster check's tests read
// through their own check's instance decoding: all three must agree.
//
//   for (const auto& c : cluster::kLeaderSkipSpellings) { ... c.yaml ... c.want ... }
#pragma once

#include <optional>

namespace kelvane::collector::corechecks::cluster {

struct LeaderSkipSpelling {
  const char* yaml;          // the instance
  std::optional<bool> want;  // none: the instance is refused
};

inline constexpr LeaderSkipSpelling kLeaderSkipSpellings[] = {
    {"skip_leader_election: true", true},   {"skip_leader_election: True", true},
    {"skip_leader_election: TRUE", true},   {"skip_leader_election: yes", true},
    {"skip_leader_election: On", true},     {"skip_leader_election: \"true\"", true},
    {"skip_leader_election: false", false}, {"skip_leader_election: False", false},
    {"skip_leader_election: no", false},    {"skip_leader_election: OFF", false},
    {"skip_leader_election:", false},       {"{}", false},
    {"skip_leader_election: 1", {}},        {"skip_leader_election: t", {}},
    {"skip_leader_election: maybe", {}},    {"skip_leader_election: [true]", {}},
};

}  // namespace kelvane::collector::corechecks::cluster
