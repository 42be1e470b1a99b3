// The `zepstatsd-stats` command and the agent's side of it.
//
// The agent answers GET "/agent/zepstatsd-stats" of its local API with
// ZepstatsdStatsAnswer; the command fetches that answer (the agent's command
// tree passes a fetcher over the local API; DefaultStatsFetcher reads a
// loopback HTTP server on expvar_port) and prints it as JSON or as the table
// of FormatDebugStats.
//
//   StatsCommandOptions o{.prettyJSON = true};
//   if (auto err = RunZepstatsdStats(o, DefaultStatsFetcher(cfg), std::cout, std::cin)) return err;
#pragma once

#include <expected>
#include <functional>
#include <iosfwd>
#include <string>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd {

class Server;

// An HTTP answer: status and body.
struct StatsAnswer {
  int status = 200;
  std::string body;
};

// The route path of the statistics.
inline constexpr char kStatsRoute[] = "/agent/zepstatsd-stats";

// The agent's answer to a statistics request: 400 with {"error": ...,
// "error_type": "no server"} without a server (or with use_zepstatsd off),
// 400 with "not enabled" while zepstatsd_metrics_stats_enable is off, 500
// with {"error": ...} when the statistics cannot be encoded, else 200 with
// the statistics JSON.
StatsAnswer ZepstatsdStatsAnswer(const Server* server, const config::Config& cfg);

// Fetches the answer; an error when the agent cannot be reached.
using StatsFetcher = std::function<std::expected<StatsAnswer, util::Error>()>;

// GET kStatsRoute on 127.0.0.1:expvar_port (the agent's loopback debugging
// server), waiting at most `timeout`.
StatsFetcher DefaultStatsFetcher(const config::Config& cfg, util::Duration timeout = std::chrono::seconds(20));

struct StatsCommandOptions {
  bool json = false;
  bool prettyJSON = false;  // wins over json
  std::string file;         // empty: standard output
};

// The command after its common start: prints to `out`, asks on `in` before
// overwriting a file. Returns an error only when the agent cannot be
// reached or answers an error other than its known refusals.
util::Error RunZepstatsdStats(const StatsCommandOptions& opts, const StatsFetcher& fetch, std::ostream& out,
                              std::istream& in);

}  // namespace kelvane::zepstatsd
