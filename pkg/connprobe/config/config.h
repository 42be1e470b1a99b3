// The connection tracer's configuration: the default record and the one
// this platform's tracer is given (TCP only).
#pragma once

#include <chrono>
#include <string>

namespace kelvane::connprobe::config {

struct HttpMetricConfig {
  std::string SketchType;
  int MaxNumBins = 0;
  double Accuracy = 0;
};

struct Config {
  bool CollectTCPConns = true;
  bool CollectUDPConns = true;
  int MaxConnections = 10000;
  std::chrono::seconds UDPConnTimeout{30};
  bool FilterInactiveConnections = true;
  HttpMetricConfig HttpMetrics{"collapsing_lowest_dense", 1024, 0.01};
  bool EnableTracepipeLogging = false;
  bool EnableProtocolInspection = true;
};

inline Config DefaultConfig() { return Config{}; }

// The record of the /proc tracer: TCP, the default's limit and time-out,
// no UDP, no inactive filter, no protocol inspection.
inline Config PlatformConfig() {
  const Config d = DefaultConfig();
  Config c;
  c.CollectTCPConns = d.CollectTCPConns;
  c.MaxConnections = d.MaxConnections;
  c.UDPConnTimeout = d.UDPConnTimeout;
  c.CollectUDPConns = false;
  c.FilterInactiveConnections = false;
  c.HttpMetrics = {};
  c.EnableProtocolInspection = false;
  return c;
}

}  // namespace kelvane::connprobe::config
