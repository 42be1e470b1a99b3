// Counters of the retry subsystem. Each one is a telemetry instrument and a
// published integer in one of the maps "RemovalPolicy",
// "TransactionContainer" and "FileStorage" of the "forwarder" map; every
// update goes to both halves. Registered once, on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::expvar {
// Forward declarations are enough for the shared pointers and references below. Code that calls
// methods of these types must include their own headers.
class Int;
class Map;
}  // namespace kelvane::expvar
namespace kelvane::telemetry {
class Counter;
class Gauge;
}  // namespace kelvane::telemetry

namespace kelvane::forwarder::retry {

// "startup_removal_policy" -> "StartupRemovalPolicy".
std::string toCamelCase(std::string_view s);

// Copies share both halves, so an update through a copy reaches the same metric. `add` can be
// const because it changes the pointed-to objects, not the pointers.
struct counterExpvar {
  // May be null, in which case add updates the published integer alone.
  std::shared_ptr<telemetry::Counter> counter;
  // Must not be null when add is called.
  std::shared_ptr<expvar::Int> expvar;
  void add(int64_t n, const std::vector<std::string>& tags) const;
};

// Built like counterExpvar, but an update replaces the value. Use it for sizes and present counts,
// which can also go down.
struct gaugeExpvar {
  std::shared_ptr<telemetry::Gauge> gauge;
  std::shared_ptr<expvar::Int> expvar;
  void set(int64_t v, const std::vector<std::string>& tags) const;
};

// `tags` fixes the number and order of the label values that later updates must pass. The result's
// integer is set in `map` under the camel-case form of `name`.
counterExpvar newCounterExpvar(std::string_view subsystem, std::string_view name, std::vector<std::string> tags,
                               std::string_view help, expvar::Map& map);
gaugeExpvar newGaugeExpvar(std::string_view subsystem, std::string_view name, std::vector<std::string> tags,
                           std::string_view help, expvar::Map& map);

// The instruments, registered on first call.
struct RetryMetrics {
  gaugeExpvar newRemovalPolicyCount, registeredDomainCount, outdatedFilesCount, filesFromUnknownDomainCount;
  gaugeExpvar currentMemSizeInBytes, transactionsCount;
  counterExpvar transactionsDroppedCount, errorsCount;
  counterExpvar serializeCount, deserializeCount;
  gaugeExpvar fileSize, currentSizeInBytes, filesCount, startupReloadedRetryFilesCount;
  counterExpvar filesRemovedCount, deserializeErrorsCount, deserializeTransactionsCount;
};
// Each call returns the same object, so updates from all queues and domains meet in it.
const RetryMetrics& retryMetrics();

// Holds nothing but a domain name; the metrics live in retryMetrics(). Two objects with the same
// domain therefore update the same series.
class TransactionRetryQueueTelemetry {
 public:
  explicit TransactionRetryQueueTelemetry(std::string domain) : domainName(std::move(domain)) {}
  void setCurrentMemSizeInBytes(int64_t v) const;
  void setTransactionsCount(int64_t v) const;
  void addTransactionsDroppedCount(int64_t v) const;
  void incErrorsCount() const;

  // Sent as the value of the "domain" label with each update.
  std::string domainName;
};

// Works like TransactionRetryQueueTelemetry, for the metrics of the "FileStorage" map.
class onDiskRetryQueueTelemetry {
 public:
  explicit onDiskRetryQueueTelemetry(std::string domain) : domainName(std::move(domain)) {}
  void addSerializeCount() const;
  void addDeserializeCount() const;
  void setFileSize(int64_t v) const;
  void setCurrentSizeInBytes(int64_t v) const;
  void setFilesCount(int64_t v) const;
  void setReloadedRetryFilesCount(int64_t v) const;
  // Counts one file per call, unlike the two methods below, which take an amount.
  void addFilesRemovedCount() const;
  void addDeserializeErrorsCount(int64_t v) const;
  void addDeserializeTransactionsCount(int64_t v) const;

  std::string domainName;
};

// Has no state; only the method whose metric carries a domain label asks for a domain.
class FileRemovalPolicyTelemetry {
 public:
  void setNewRemovalPolicyCount(int64_t v) const;
  void setRegisteredDomainCount(int64_t v, const std::string& domain) const;
  void setOutdatedFilesCount(int64_t v) const;
  void setFilesFromUnknownDomainCount(int64_t v) const;
};

}  // namespace kelvane::forwarder::retry
