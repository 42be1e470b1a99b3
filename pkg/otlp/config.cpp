/*
 * Turns the agent's configuration into the pipeline's settings and reads from the receiver tree
 * which endpoints are on. FromExperimentalConfig starts from the receiver section, lays the port
 * settings over it, and gathers problems instead of stopping at the first. ReceiverEndpoints takes
 * the resulting tree and fills in default addresses, so it belongs after that step.
 */
#include "pkg/otlp/config.h"

#include <cstdlib>
#include <vector>

#include "pkg/otlp/translator/logger.h"
#include "pkg/util/strfmt.h"

namespace kelvane::otlp {
namespace {

// Takes the 64-bit value as configured, so the message shows the number before any narrowing: "-5
// is out of [0, 65535] range".
util::Error PortError(int64_t v) { return util::Errorf("%d is out of [0, 65535] range", v); }

bool InRange(int64_t v) { return v >= 0 && v <= 65535; }

// `m` with `path` set to `v`, the maps on the way made or copied.
cascara::Map SetPath(const cascara::Map& m, std::span<const std::string_view> path, cascara::Value v) {
  // Works on a copy and recurses one key at a time, so siblings survive: setting
  // protocols/http/endpoint keeps protocols/grpc. Something on the way that is not a map is
  // replaced by one. The path must hold at least one key.
  cascara::Map out = m;
  if (path.size() == 1) {
    out[std::string(path[0])] = std::move(v);
    return out;
  }
  cascara::Map inner;
  if (auto it = out.find(path[0]); it != out.end()) {
    if (const cascara::Map* sub = it->second.map()) inner = *sub;
  }
  out[std::string(path[0])] = cascara::Value(SetPath(inner, path.subspan(1), std::move(v)));
  return out;
}

std::string Join(const std::vector<std::string>& msgs) {
  std::string out;
  for (const auto& m : msgs) {
    if (!out.empty()) out += "; ";
    out += m;
  }
  return out;
}

}  // namespace

bool IsSetExperimentalPort(const config::Config& cfg) {
  return cfg.IsSet("experimental.otlp.http_port") || cfg.IsSet("experimental.otlp.grpc_port");
}

// The presence of the receiver key is enough, whatever it holds.
bool IsSetExperimental(const config::Config& cfg) {
  if (IsSetExperimentalPort(cfg)) return true;
  const cascara::Map m = cfg.GetStringMap("experimental.otlp");
  return m.contains("receiver");
}

std::string GetReceiverHost(const config::Config& cfg) {
  const bool bind = cfg.IsSet("bind_host");
  const bool nonLocal = cfg.IsSet("apm_config.apm_non_local_traffic");
  // The container variable counts only when neither setting is present. With apm_non_local_traffic
  // set to false and no bind_host, the host is "localhost" even in a container.
  if (!bind && !nonLocal) {
    const char* docker = std::getenv("DOCKER_KEL_AGENT");
    return docker != nullptr && *docker != '\0' ? "0.0.0.0" : "localhost";
  }
  std::string host = "localhost";
  if (bind) host = cfg.GetString("bind_host");
  // Comes after bind_host so that it overrides it; being set is not enough, the value must be
  // true.
  if (nonLocal && cfg.GetBool("apm_config.apm_non_local_traffic")) host = "0.0.0.0";
  return host;
}

std::expected<PipelineSettings, util::Error> FromExperimentalConfig(const config::Config& cfg) {
  std::vector<std::string> errs;
  PipelineSettings s;
  const cascara::Map otlp = cfg.GetStringMap("experimental.otlp");
  if (otlp.contains("receiver")) s.ReceiverConfig = cfg.GetStringMap("experimental.otlp.receiver");
  if (IsSetExperimentalPort(cfg)) {
    std::vector<std::string> portErrs;
    const int64_t httpPort = cfg.GetInt("experimental.otlp.http_port");
    const int64_t grpcPort = cfg.GetInt("experimental.otlp.grpc_port");
    // Both ports are checked before an endpoint is written, so one bad port leaves the tree
    // untouched and both problems are reported together.
    if (!InRange(httpPort)) portErrs.push_back(util::Errorf("HTTP port is invalid: %w", PortError(httpPort)).message());
    if (!InRange(grpcPort)) portErrs.push_back(util::Errorf("gRPC port is invalid: %w", PortError(grpcPort)).message());
    if (portErrs.empty()) {
      Log(structlog::Level::Info, "Overriding OTLP receiver endpoints with port-based configuration",
          {structlog::Int64("grpc_port", grpcPort), structlog::Int64("http_port", httpPort)});
      const std::string host = GetReceiverHost(cfg);
      // Port 0 leaves its protocol as the receiver section has it, so with only grpc_port set,
      // http stays off unless the section names it.
      if (grpcPort != 0) {
        static constexpr std::string_view kPath[] = {"protocols", "grpc", "endpoint"};
        s.ReceiverConfig = SetPath(s.ReceiverConfig, kPath, util::Sprintf("%s:%d", host, grpcPort));
      }
      if (httpPort != 0) {
        static constexpr std::string_view kPath[] = {"protocols", "http", "endpoint"};
        s.ReceiverConfig = SetPath(s.ReceiverConfig, kPath, util::Sprintf("%s:%d", host, httpPort));
      }
    } else {
      errs.push_back("OTLP receiver port-based configuration is invalid: " + Join(portErrs));
    }
  }
  const int64_t internal = cfg.GetInt("experimental.otlp.internal_traces_port");
  if (!InRange(internal)) {
    errs.push_back(util::Errorf("internal trace port is invalid: %w", PortError(internal)).message());
  } else {
    // The range check above makes this narrowing lossless; a negative number would otherwise wrap
    // to a large one.
    s.InternalTracesPort = static_cast<uint32_t>(internal);
  }
  const int64_t telemetry = cfg.GetInt("experimental.otlp.telemetry_port");
  if (!InRange(telemetry)) {
    errs.push_back(util::Errorf("telemetry port is invalid: %w", PortError(telemetry)).message());
  } else {
    s.TelemetryPort = static_cast<uint32_t>(telemetry);
  }
  s.MetricsEnabled = cfg.GetBool("experimental.otlp.metrics_enabled");
  s.TracesEnabled = cfg.GetBool("experimental.otlp.traces_enabled");
  // Does not depend on the checks above, so it can be reported next to a bad port, always after
  // it.
  if (!s.MetricsEnabled && !s.TracesEnabled) errs.push_back("at least one OTLP signal needs to be enabled");
  if (cfg.IsSet("experimental.otlp.metrics")) s.MetricsConfig = cfg.GetStringMap("experimental.otlp.metrics");
  // One problem is enough to withhold all the settings.
  if (!errs.empty()) return std::unexpected(util::Error(Join(errs)));
  return s;
}

std::expected<Endpoints, util::Error> ReceiverEndpoints(const cascara::Map& receiver) {
  // Reached for instance when both ports are 0 and there is no receiver section.
  if (receiver.empty()) return std::unexpected(util::Error("empty config for OTLP receiver"));
  Endpoints e;
  auto it = receiver.find("protocols");
  const cascara::Map* protocols = it == receiver.end() ? nullptr : it->second.map();
  auto endpoint = [&](const char* name, const char* def) -> std::string {
    if (!protocols) return {};
    auto p = protocols->find(name);
    if (p == protocols->end()) return {};
    if (const cascara::Map* sub = p->second.map()) {
      if (auto ep = sub->find("endpoint"); ep != sub->end()) {
        if (const std::string* s = ep->second.string()) return *s;
      }
    }
    return def;
  };
  e.grpc = endpoint("grpc", "0.0.0.0:4317");
  e.http = endpoint("http", "0.0.0.0:4318");
  // An endpoint written as "" counts as off here, just like a missing protocol.
  if (e.grpc.empty() && e.http.empty()) {
    return std::unexpected(util::Error("must specify at least one protocol when using the OTLP receiver"));
  }
  return e;
}

}  // namespace kelvane::otlp
