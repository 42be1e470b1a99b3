/*
 * Builds two process-wide sets of statsd intake metrics, one for expvar and one for telemetry, and
 * hands out const references to them. Each set is a function-local static filled by a lambda, so
 * the first call registers the names and later calls, from whichever thread, return the same
 * object. A failed registration is logged at debug level and does not stop the set from being
 * built.
 */
#include "pkg/zepstatsd/expvars.h"

#include <string>

#include "pkg/aggregator/aggregator_stats.h"
#include "pkg/expvar/expvar.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"

namespace kelvane::zepstatsd {

namespace {

constexpr std::string_view kSubsystem = "zepstatsd";

// On failure the caller gets the no-op counter instead of an error, so Telemetry() can call
// WithValues on the result without a check.
std::shared_ptr<telemetry::Counter> CounterOrNoOp(std::string_view name, std::vector<std::string> labels,
                                                  std::string_view help) {
  auto c = telemetry::NewCounterWithOpts(kSubsystem, name, std::move(labels), help, telemetry::Options{});
  if (!c) {
    log::Debugf("zepstatsd: telemetry counter %s not registered: %v", name, c.error());
    return telemetry::NoOpCounter();
  }
  return *c;
}

std::shared_ptr<telemetry::Gauge> GaugeOrNoOp(std::string_view name, std::string_view help) {
  auto g = telemetry::NewGaugeWithOpts(kSubsystem, name, {}, help, telemetry::Options{});
  if (!g) {
    log::Debugf("zepstatsd: telemetry gauge %s not registered: %v", name, g.error());
    return telemetry::NoOpGauge();
  }
  return *g;
}

}  // namespace

const ZepstatsdExpvars& Expvars() {
  static const ZepstatsdExpvars vars = [] {
    ZepstatsdExpvars v;
    v.map = std::make_shared<expvar::Map>();
    // The map and the struct field share one Int, so an increment through the field shows under
    // its name in the map.
    const auto add = [&](std::string_view name) {
      auto i = std::make_shared<expvar::Int>();
      v.map->Set(name, i);
      return i;
    };
    v.ServiceCheckParseErrors = add("ServiceCheckParseErrors");
    v.ServiceCheckPackets = add("ServiceCheckPackets");
    v.EventParseErrors = add("EventParseErrors");
    v.EventPackets = add("EventPackets");
    v.MetricParseErrors = add("MetricParseErrors");
    v.MetricPackets = add("MetricPackets");
    v.UnterminatedMetricErrors = add("UnterminatedMetricErrors");
    v.ErrorLogsSuppressed = add("ErrorLogsSuppressed");
    v.StringInternerResets = add("StringInternerResets");
    // Computed from the aggregator's own counter when the map is read, so there is no second count
    // to keep in step.
    v.map->Set("ContextsDropped", std::make_shared<expvar::Func>([] {
                 return std::to_string(aggregator::AggregatorStatsOfProcess().zepstatsdContextsDropped.Value());
               }));
    // On failure the struct is still returned whole, and its Ints keep counting unpublished.
    if (auto err = expvar::Publish("zepstatsd", v.map)) {
      log::Debugf("zepstatsd: expvar map not published: %v", err);
    }
    return v;
  }();
  return vars;
}

const ZepstatsdTelemetry& Telemetry() {
  static const ZepstatsdTelemetry tlm = [] {
    ZepstatsdTelemetry t;
    t.processed = CounterOrNoOp("processed", {"message_type", "state", "origin"},
                                "Count of service checks/events/metrics processed by zepstatsd");
    // Values match the labels above by position: "metrics" is message_type and "ok" is state.
    // Reordering the labels means reordering both calls.
    t.processedOK = t.processed->WithValues({"metrics", "ok", ""});
    t.processedError = t.processed->WithValues({"metrics", "error", ""});
    t.float64ListPoolGet = CounterOrNoOp("float64_list_pool_get", {}, "Count of get done in the float64_list  pool");
    t.float64ListPoolPut = CounterOrNoOp("float64_list_pool_put", {}, "Count of put done in the float64_list  pool");
    t.float64ListPool = GaugeOrNoOp("float64_list_pool", "Usage of the float64_list pool in zepstatsd");
    t.stringInternerResets =
        CounterOrNoOp("string_interner_resets", {}, "Amount of resets of the string interner used in zepstatsd");
    return t;
  }();
  return tlm;
}

namespace {

// Registered when the process starts, as the published names must exist
// before the first packet arrives.
[[maybe_unused]] const bool kRegistered = [] {
  Expvars();
  Telemetry();
  return true;
}();

}  // namespace

}  // namespace kelvane::zepstatsd
