// Internal telemetry: labelled counters, gauges and histograms in one
// process-wide registry, served in the Prometheus text exposition format.
//
//   static auto flushes = telemetry::NewCounter("aggregator", "flush", {"data_type"},
//                                               "Number of flushes").value_or(telemetry::NoOpCounter());
//   flushes->Inc({"series"});                 // registered as aggregator__flush
//   std::string text = telemetry::DefaultRegistry().Gather();
//
// Names: with a subsystem and default options the registered name is
// subsystem + "__" + name; with Options{.NoExtraSeparator = true} it is
// subsystem + "_" + name; with no subsystem the name alone. A full name can
// be registered once per registry: a second registration is refused with an
// error (callers usually fall back to a no-op instrument).
//
// Label values are given positionally, one per label name. A call with the
// wrong number of values, or a negative counter amount, is ignored.
// Instruments are safe to use from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::telemetry {

// Label values of one call: a braced list of texts, or a list of strings.
// A view: it must not outlive the call it is passed to.
class LabelValues {
 public:
  LabelValues() = default;
  LabelValues(std::initializer_list<std::string_view> v) : views_(v.begin(), v.size()) {}
  LabelValues(std::span<const std::string_view> v) : views_(v) {}
  LabelValues(const std::vector<std::string>& v) : strings_(v) {}
  LabelValues(std::span<const std::string> v) : strings_(v) {}

  size_t size() const { return views_.empty() ? strings_.size() : views_.size(); }
  std::string_view operator[](size_t i) const { return views_.empty() ? std::string_view(strings_[i]) : views_[i]; }

 private:
  std::span<const std::string_view> views_;
  std::span<const std::string> strings_;
};

// Labels by name (the *WithTags operations).
using Tags = std::map<std::string, std::string>;

struct Options {
  // One "_" between subsystem and name instead of two.
  bool NoExtraSeparator = false;

  // The name handed to the registry: "_" + name when the subsystem is not
  // empty and NoExtraSeparator is off, the name otherwise.
  std::string NameWithSeparator(std::string_view subsystem, std::string_view name) const;
};

// The registered full name of an instrument.
std::string FullName(std::string_view subsystem, std::string_view name, const Options& opts = {});

class SimpleCounter {
 public:
  virtual ~SimpleCounter() = default;
  virtual void Add(double amount) = 0;
  virtual void Inc() = 0;
};

class Counter {
 public:
  virtual ~Counter() = default;
  virtual void Add(double amount, LabelValues values = {}) = 0;
  virtual void AddWithTags(double amount, const Tags& tags) = 0;
  virtual void Delete(LabelValues values = {}) = 0;
  virtual void DeleteWithTags(const Tags& tags) = 0;
  virtual void Inc(LabelValues values = {}) = 0;
  virtual void IncWithTags(const Tags& tags) = 0;
  // Creates the child at 0, so that it is exported before its first use.
  virtual void Initialize(LabelValues values = {}) = 0;
  virtual std::shared_ptr<SimpleCounter> WithTags(const Tags& tags) = 0;
  virtual std::shared_ptr<SimpleCounter> WithValues(LabelValues values = {}) = 0;
};

class Gauge {
 public:
  virtual ~Gauge() = default;
  virtual void Add(double amount, LabelValues values = {}) = 0;
  virtual void Dec(LabelValues values = {}) = 0;
  virtual void Delete(LabelValues values = {}) = 0;
  virtual void Inc(LabelValues values = {}) = 0;
  virtual void Set(double value, LabelValues values = {}) = 0;
  virtual void Sub(double amount, LabelValues values = {}) = 0;
};

// A histogram's child for fixed label values, looked up once: for a hot
// path that observes under the same labels every time.
class SimpleHistogram {
 public:
  virtual ~SimpleHistogram() = default;
  virtual void Observe(double value) = 0;
};

class Histogram {
 public:
  virtual ~Histogram() = default;
  virtual void Delete(LabelValues values = {}) = 0;
  virtual void Observe(double value, LabelValues values = {}) = 0;
  // The child of `values` (made now when absent, so it is exported from
  // now on). A child deleted later keeps counting but is no longer
  // exported, as with a counter's. Wrong number of values: a child that
  // counts nothing.
  virtual std::shared_ptr<SimpleHistogram> WithValues(LabelValues values = {}) = 0;
};

// Instruments that do nothing: the histogram for measurements that are
// switched off, and fall-backs for a refused registration.
std::shared_ptr<Histogram> NewHistogramNoOp();
std::shared_ptr<Counter> NoOpCounter();
std::shared_ptr<Gauge> NoOpGauge();

// Buckets used when a histogram is created with none.
std::vector<double> DefaultBuckets();

class Family;

// A registry of metric families, written in the Prometheus text format.
class Registry {
 public:
  // With `collectors`, the process figures (CPU time, memory, open files,
  // threads, start time of this process) are added to every Gather.
  explicit Registry(bool collectors = false);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  [[nodiscard]] std::expected<std::shared_ptr<Counter>, util::Error> NewCounterWithOpts(
      std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
      Options opts);
  [[nodiscard]] std::expected<std::shared_ptr<Gauge>, util::Error> NewGaugeWithOpts(
      std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
      Options opts);
  // Each bucket counts the observations at or below its upper bound; the
  // bounds must increase strictly. No buckets means DefaultBuckets().
  [[nodiscard]] std::expected<std::shared_ptr<Histogram>, util::Error> NewHistogramWithOpts(
      std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
      std::vector<double> buckets, Options opts);

  // The same with the default options.
  [[nodiscard]] std::expected<std::shared_ptr<Counter>, util::Error> NewCounter(std::string_view subsystem,
                                                                                std::string_view name,
                                                                                std::vector<std::string> label_names,
                                                                                std::string_view help) {
    return NewCounterWithOpts(subsystem, name, std::move(label_names), help, Options{});
  }
  [[nodiscard]] std::expected<std::shared_ptr<Gauge>, util::Error> NewGauge(std::string_view subsystem,
                                                                            std::string_view name,
                                                                            std::vector<std::string> label_names,
                                                                            std::string_view help) {
    return NewGaugeWithOpts(subsystem, name, std::move(label_names), help, Options{});
  }
  [[nodiscard]] std::expected<std::shared_ptr<Histogram>, util::Error> NewHistogram(
      std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
      std::vector<double> buckets) {
    return NewHistogramWithOpts(subsystem, name, std::move(label_names), help, std::move(buckets), Options{});
  }

  // The whole registry in the Prometheus text exposition format (version
  // 0.0.4): families sorted by name, children by label values.
  std::string Gather() const;

 private:
  [[nodiscard]] std::expected<std::shared_ptr<Family>, util::Error> Register(std::shared_ptr<Family> f);

  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide registry, with the process collector.
Registry& DefaultRegistry();

// Constructors on the process-wide registry.
[[nodiscard]] std::expected<std::shared_ptr<Counter>, util::Error> NewCounterWithOpts(
    std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
    Options opts);
[[nodiscard]] std::expected<std::shared_ptr<Gauge>, util::Error> NewGaugeWithOpts(std::string_view subsystem,
                                                                                  std::string_view name,
                                                                                  std::vector<std::string> label_names,
                                                                                  std::string_view help, Options opts);
[[nodiscard]] std::expected<std::shared_ptr<Histogram>, util::Error> NewHistogramWithOpts(
    std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
    std::vector<double> buckets, Options opts);
[[nodiscard]] std::expected<std::shared_ptr<Counter>, util::Error> NewCounter(std::string_view subsystem,
                                                                              std::string_view name,
                                                                              std::vector<std::string> label_names,
                                                                              std::string_view help);
[[nodiscard]] std::expected<std::shared_ptr<Gauge>, util::Error> NewGauge(std::string_view subsystem,
                                                                          std::string_view name,
                                                                          std::vector<std::string> label_names,
                                                                          std::string_view help);
[[nodiscard]] std::expected<std::shared_ptr<Histogram>, util::Error> NewHistogram(std::string_view subsystem,
                                                                                  std::string_view name,
                                                                                  std::vector<std::string> label_names,
                                                                                  std::string_view help,
                                                                                  std::vector<double> buckets);

// What the "/telemetry" endpoint answers: the registry's content in the
// Prometheus text format.
struct HandlerResponse {
  int status = 200;
  std::string contentType;
  std::string body;
};
HandlerResponse Handler(const Registry& registry = DefaultRegistry());

}  // namespace kelvane::telemetry
