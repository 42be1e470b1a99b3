// The logs status: the read model of the logs agent for the status page,
// the component loading and the expvar page. Built on demand from the
// current builder, which the logs agent sets up when it starts and clears
// when it stops.
//
//   status::Init(&running, endpoints, sources, metrics::Get().LogsExpvars);
//   status::AddGlobalWarning("connection_error", "...");
//   std::string json = status::Get().ToJSON();    // the "logsStats" record
//   status::Clear();
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/logs/config/endpoints.h"
#include "pkg/logs/config/sources.h"

namespace kelvane::logs::status {

using Transport = std::string;  // "HTTP" or "TCP"
inline constexpr std::string_view kTransportHTTP = "HTTP";
inline constexpr std::string_view kTransportTCP = "TCP";

struct Source {
  int64_t BytesRead = 0;
  int64_t AllTimeAvgLatency = 0;
  int64_t AllTimePeakLatency = 0;
  int64_t RecentAvgLatency = 0;
  int64_t RecentPeakLatency = 0;
  std::string Type;
  // Values are integers for "Port", texts otherwise.
  std::map<std::string, std::string> Configuration;
  int64_t Port = 0;
  bool HasPort = false;
  std::string Status;
  std::vector<std::string> Inputs;
  std::vector<std::string> Messages;
  std::map<std::string, std::vector<std::string>> Info;
};

struct Integration {
  std::string Name;
  std::vector<Source> Sources;
};

struct Status {
  bool IsRunning = false;
  std::vector<std::string> Endpoints;
  std::map<std::string, int64_t> StatusMetrics;
  std::vector<Integration> Integrations;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  bool UseHTTP = false;

  std::string ToJSON() const;
};

class Builder {
 public:
  Builder(const std::atomic<int32_t>* isRunning, config::Endpoints endpoints,
          std::shared_ptr<config::LogSources> sources, std::shared_ptr<config::Messages> warnings,
          std::shared_ptr<config::Messages> errors, std::shared_ptr<expvar::Map> logsExpVars);
  Status BuildStatus() const;
  bool Running() const { return isRunning_ && isRunning_->load() != 0; }

 private:
  const std::atomic<int32_t>* isRunning_;
  const config::Endpoints endpoints_;
  std::shared_ptr<config::LogSources> sources_;
  std::shared_ptr<config::Messages> warnings_, errors_;
  std::shared_ptr<expvar::Map> logsExpVars_;
};

// One status line of an endpoint.
std::string EndpointLine(const config::Endpoint& e, bool useHTTP, std::string_view prefix);

void Init(const std::atomic<int32_t>* isRunning, const config::Endpoints& endpoints,
          std::shared_ptr<config::LogSources> sources, std::shared_ptr<expvar::Map> logsExpVars);
void Clear();
Status Get();
// True when a builder exists and its running flag is set.
bool IsRunning();
void AddGlobalWarning(const std::string& key, const std::string& text);
// The global warnings kept from Init to Clear (null outside), for inputs
// that set and remove their own keys.
std::shared_ptr<config::Messages> GlobalWarnings();
void RemoveGlobalWarning(const std::string& key);
void AddGlobalError(const std::string& key, const std::string& text);
// True when Init ran and Clear did not (an error store exists).
bool HasGlobalErrors();

void SetActiveTransport(Transport t);
Transport GetActiveTransport();

}  // namespace kelvane::logs::status
