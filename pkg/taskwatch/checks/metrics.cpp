/*
 * Turns a connection's response-time metrics into the sketches and request rates that are sent for
 * it. FormatMetrics walks the metrics once, passing on each non-empty sketch, adding its count to
 * its own code and merging it into the status-code groups that contain the code. Merged group
 * sketches and then the rates follow at the end of the output. Merging adds bins index by index,
 * which is why MergeSketch first checks that both sketches map values to indexes alike.
 */
#include "pkg/taskwatch/checks/metrics.h"

#include <algorithm>
#include <cmath>

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "agent.kv.h"
#include "pkg/trace/stats/sketch_proto.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::checks {
namespace kutil = ::kelvane::util;
namespace {

using trace::stats::ReceivedSketch;

constexpr std::string_view kResponseTime = "http_response_time_seconds";
constexpr std::string_view kRequestRate = "http_requests_per_second";

// A status-code group; its sketch stays unset until a metric with a matching code arrives.
struct Group {
  std::string tag;
  std::function<bool(int)> in;
  std::optional<ReceivedSketch> sketch;
};

// The groups overlap: 200 falls into "any", "success" and "2xx", while 600 falls into "any" alone.
// Their order here is the order of the merged sketches in the output.
std::vector<Group> InitialStatusCodeGroups() {
  return {{"any", [](int) { return true; }, {}},
          {"success", [](int c) { return c >= 100 && c <= 399; }, {}},
          {"1xx", [](int c) { return c >= 100 && c <= 199; }, {}},
          {"2xx", [](int c) { return c >= 200 && c <= 299; }, {}},
          {"3xx", [](int c) { return c >= 300 && c <= 399; }, {}},
          {"4xx", [](int c) { return c >= 400 && c <= 499; }, {}},
          {"5xx", [](int c) { return c >= 500 && c <= 599; }, {}}};
}

void AddStore(trace::stats::DenseStore& into, const trace::stats::DenseStore& from) {
  const auto& bins = from.Bins();
  for (size_t i = 0; i < bins.size(); i++) {
    // Bins are stored from MinIndex on, so with a MinIndex of 98 the bin at position 2 has index
    // 100. The two stores may start at different indexes, hence the real index is passed.
    if (bins[i] != 0) into.Add(from.MinIndex() + static_cast<int32_t>(i), bins[i]);
  }
}

model::ConnectionMetric Histogram(std::string_view name, std::unordered_map<std::string, std::string> tags,
                                  const ReceivedSketch& s) {
  model::ConnectionMetric m;
  m.Name = std::string(name);
  m.Tags = std::move(tags);
  m.Value.emplace().Value = model::ConnectionMetricValue_Histogram{.Histogram = trace::stats::SketchToProto(s)};
  return m;
}

// Equal within a relative 1e-12; next to 0 both must lie within 1e-12 of it.
bool WithinTolerance(double a, double b) {
  constexpr double kTolerance = 1e-12;
  if (a == b) return true;
  // A relative bound cannot work against 0, since the difference is then the other value itself.
  if (a == 0 || b == 0) return std::fabs(a) <= kTolerance && std::fabs(b) <= kTolerance;
  return std::fabs(a - b) <= kTolerance * std::max(std::fabs(a), std::fabs(b));
}

// The same kind, built from the same gamma and index offset; the derived
// parameters (the multiplier 1/ln gamma among them) compared within 1e-12.
bool SameMapping(const ReceivedSketch& a, const ReceivedSketch& b) {
  if (a.mapping.kind != b.mapping.kind) return false;
  if (!WithinTolerance(a.mapping.gamma, b.mapping.gamma)) return false;
  if (!WithinTolerance(a.mapping.index_offset, b.mapping.index_offset)) return false;
  // Stricter than comparing gamma: near 1.02 the logarithm magnifies a relative difference about
  // 50 times, so gammas 1e-13 apart pass above but differ by about 5e-12 here. The guard keeps ln
  // gamma above zero for the division.
  if (a.mapping.gamma > 1 && b.mapping.gamma > 1) {
    return WithinTolerance(1 / std::log(a.mapping.gamma), 1 / std::log(b.mapping.gamma));
  }
  return true;
}

}  // namespace

bool SketchEmpty(const ReceivedSketch& s) { return SketchCount(s) == 0; }

double SketchCount(const ReceivedSketch& s) { return s.positive.Total() + s.negative.Total() + s.zero_count; }

// Checks the mappings before adding anything, so a refused merge leaves into unchanged.
kutil::Error MergeSketch(ReceivedSketch& into, const ReceivedSketch& from) {
  if (!SameMapping(into, from)) {
    return kutil::Error("Cannot merge sketches with different index mappings.");
  }
  AddStore(into.positive, from.positive);
  AddStore(into.negative, from.negative);
  into.zero_count += from.zero_count;
  return {};
}

model::ZRSketch SketchToProto(const ReceivedSketch& s) { return trace::stats::SketchToProto(s); }

std::vector<model::ConnectionMetric> FormatMetrics(const std::vector<connprobe::common::ConnectionMetric>& metrics,
                                                   kutil::Duration elapsed) {
  std::vector<model::ConnectionMetric> out;
  auto groups = InitialStatusCodeGroups();
  std::map<std::string, uint64_t> counts;
  // Starting each group at zero makes its rate appear even when no request fell into it.
  for (const auto& g : groups) counts[g.tag] = 0;
  bool seen = false;
  for (const auto& metric : metrics) {
    if (metric.Name != kResponseTime) continue;
    seen = true;
    const auto it = metric.Tags.find("code");
    const std::string code = it == metric.Tags.end() ? "" : it->second;
    const ReceivedSketch empty;
    // A metric without a histogram counts as zero requests, yet its code still gets a rate entry.
    const ReceivedSketch& sketch = metric.Histogram ? *metric.Histogram : empty;
    if (metric.Histogram && !SketchEmpty(sketch)) {
      out.push_back(Histogram(kResponseTime, {metric.Tags.begin(), metric.Tags.end()}, sketch));
    }
    const auto count = static_cast<uint64_t>(SketchCount(sketch));
    counts[code] += count;
    for (auto& g : groups) {
      int value = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
      // The whole text must be a number: "20x" or an empty code joins no group, but keeps the rate
      // under its own code.
      if (ec != std::errc() || end != code.data() + code.size()) {
        (void)log::Warnf("could not convert tag(%s) to int error(%v)", code,
                         kutil::Errorf("strconv.Atoi: parsing %q: invalid syntax", code));
        continue;
      }
      if (!g.in(value)) continue;
      if (!g.sketch) {
        // Copies the first sketch, so later merges change the group's copy and not the caller's
        // metric.
        g.sketch = sketch;
      } else if (auto err = MergeSketch(*g.sketch, sketch)) {
        (void)log::Warnf("can't merge zrsketch: %v", err);
      }
      // Added even when the merge was refused, so a group's rate can cover more requests than its
      // sketch.
      counts[g.tag] += count;
    }
  }
  // Without any response-time metric the output stays empty instead of listing zero rates.
  if (!seen) return out;
  for (const auto& g : groups) {
    if (g.sketch && !SketchEmpty(*g.sketch)) out.push_back(Histogram(kResponseTime, {{"code", g.tag}}, *g.sketch));
  }
  const double secs = std::chrono::duration<double>(elapsed).count();
  // The map yields the rates sorted by code. An elapsed time of zero gives rate 0 instead of a
  // division by zero.
  for (const auto& [code, n] : counts) {
    model::ConnectionMetric m;
    m.Name = std::string(kRequestRate);
    m.Tags = {{"code", code}};
    m.Value.emplace().Value = model::ConnectionMetricValue_Number{.Number = secs > 0 ? static_cast<double>(n) / secs : 0};
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kelvane::taskwatch::checks
