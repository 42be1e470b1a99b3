// The client of the local statistics API of the sibling `deepsense` probe:
// one per process, created on first use, whose reachability is checked by
// a retrier (at most 10 attempts, 30 seconds apart).
//
//   std::string json = net::GetDeepsenseStats("localhost:3333");
//   // the probe's statistics object, or {"Errors": "..."}
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::process::net {

inline constexpr const char* kStatsPath = "/debug/stats";

// The probe's address ("host:port"), read by every request.
void SetDeepsensePath(const std::string& address);

class RemoteDeepsenseUtil {
 public:
  virtual ~RemoteDeepsenseUtil() = default;
  // The statistics object as JSON text; "conn request failed: Path %s,
  // url: %s, status code: %d" for a status other than 200.
  [[nodiscard]] virtual std::expected<std::string, util::Error> GetStats() = 0;
};

// The process's client once the probe answered its reachability test;
// else the retrier's error ("remote tracer has no path defined" without
// an address).
[[nodiscard]] std::expected<RemoteDeepsenseUtil*, util::Error> GetRemoteDeepsenseUtil();

// SetDeepsensePath, then the statistics as a JSON object text; failures as
// {"Errors": text}.
std::string GetDeepsenseStats(const std::string& address);

// Tests: forget the client and the address; `now` drives the retrier.
void ResetForTest(std::function<util::Time()> now = {});

}  // namespace kelvane::process::net
