// The internal metrics of spanhub: one process-wide statsd client that
// every component sends its own counters, gauges, histograms and timings
// through, to the zepstatsd server of the main agent. Nothing is sent
// until Configure succeeds.
//
//   auto addr = metrics::FindAddr("localhost", 8125, "", "");   // "localhost:8125"
//   if (auto err = metrics::Configure(*addr, {"version:1.2.3"})) ...
//   metrics::Count("kelvane.spanhub.started", 1, {}, 1);
//   metrics::Timing("kelvane.spanhub.trace_writer.encode_ms", elapsed, {}, 1);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::trace::metrics {

// The statistics client.
class StatsClient {
 public:
  virtual ~StatsClient() = default;
  virtual util::Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags,
                            double rate) = 0;
  virtual util::Error Flush() = 0;
  virtual util::Error Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate) = 0;
  virtual util::Error Histogram(std::string_view name, double value, const std::vector<std::string>& tags,
                                double rate) = 0;
  virtual util::Error Timing(std::string_view name, std::chrono::nanoseconds value,
                             const std::vector<std::string>& tags, double rate) = 0;
};

// A UDP statsd client to host:port; `globalTags` go on every metric.
[[nodiscard]] std::expected<std::unique_ptr<StatsClient>, util::Error> NewUDPClient(
    const std::string& host, int64_t port, std::vector<std::string> globalTags);

// Where the metrics go: "host:port" (UDP) when the port is above 0, else
// "unix://" and the datagram socket's path, else the named pipe; the
// error "zepstatsd_port is set to 0 and no alternative is available".
[[nodiscard]] std::expected<std::string, util::Error> FindAddr(const std::string& host, int64_t port,
                                                               const std::string& socket, const std::string& pipeName);
// A client for an address of FindAddr.
[[nodiscard]] std::expected<std::unique_ptr<StatsClient>, util::Error> NewClient(const std::string& addr,
                                                                                 std::vector<std::string> globalTags);

// Creates the process-wide client once for an address of FindAddr; later
// calls change nothing.
util::Error Configure(const std::string& addr, std::vector<std::string> globalTags);
// Whether the process-wide client exists.
bool Configured();

// The forwarding operations: nothing happens without a client, and a
// failed send is dropped (metrics never stop the program).
void Count(std::string_view name, int64_t value, const std::vector<std::string>& tags, double rate);
void Gauge(std::string_view name, double value, const std::vector<std::string>& tags, double rate);
void Histogram(std::string_view name, double value, const std::vector<std::string>& tags, double rate);
void Timing(std::string_view name, std::chrono::nanoseconds value, const std::vector<std::string>& tags, double rate);
void Flush();

// Installs `c` as the process-wide client (tests); returns the previous.
std::unique_ptr<StatsClient> SetClientForTest(std::unique_ptr<StatsClient> c);

}  // namespace kelvane::trace::metrics
