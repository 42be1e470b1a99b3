/*
 * Registers the metrics of the retry code and routes updates to them. An update enters through one
 * of the three telemetry classes, picks its metric from the single set held by retryMetrics(), and
 * ends in add or set, which write the telemetry instrument and the published integer. The domain
 * is a tag on the instrument only. The published integer is therefore shared by all domains: for a
 * counter it is the sum over them, for a gauge the value set last.
 */
#include "pkg/forwarder/internal/retry/retry_telemetry.h"

#include <cctype>

#include "pkg/expvar/expvar.h"
#include "pkg/forwarder/transaction/transaction.h"
#include "pkg/telemetry/telemetry.h"

namespace kelvane::forwarder::retry {
namespace {

// Reuses a map that is already published, so its existing keys stay. The cast gives null both for
// an absent entry and for one of another type; in either case a new map is set under the name. Get
// and Set are two separate steps, which is fine here because the calls come from the one-time
// initializer in retryMetrics().
std::shared_ptr<expvar::Map> subMap(std::string_view name) {
  auto& forwarder = transaction::ForwarderExpvars();
  if (auto existing = std::dynamic_pointer_cast<expvar::Map>(forwarder.Get(name))) return existing;
  auto m = std::make_shared<expvar::Map>();
  forwarder.Set(name, m);
  return m;
}

}  // namespace

// An underscore is dropped and marks the next character for upper case; the mark is also set at
// the start. "file_size" becomes "FileSize", and repeated underscores act like one.
std::string toCamelCase(std::string_view s) {
  std::string out;
  bool up = true;
  for (char c : s) {
    if (c == '_') {
      up = true;
      continue;
    }
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast to unsigned char.
    out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    up = false;
  }
  return out;
}

// `tags` holds label values in the order of the label names given at registration. The instrument
// may be null and is then skipped; the published integer must be set, as newCounterExpvar does.
void counterExpvar::add(int64_t n, const std::vector<std::string>& tags) const {
  if (counter) counter->Add(static_cast<double>(n), tags);
  expvar->Add(n);
}

// Overwrites the former value instead of adding to it. The same rules for tags and null apply as
// for counterExpvar::add.
void gaugeExpvar::set(int64_t v, const std::vector<std::string>& tags) const {
  if (gauge) gauge->Set(static_cast<double>(v), tags);
  expvar->Set(v);
}

// Registers the snake-case name with telemetry and its camel-case form in `map`. `tags` are label
// names here, while add later takes their values.
counterExpvar newCounterExpvar(std::string_view subsystem, std::string_view name, std::vector<std::string> tags,
                               std::string_view help, expvar::Map& map) {
  counterExpvar c;
  auto created = telemetry::NewCounterWithOpts(subsystem, name, std::move(tags), help, telemetry::Options{});
  // If telemetry refuses the counter, a no-op one takes its place, so the published integer goes
  // on working.
  c.counter = created ? *created : telemetry::NoOpCounter();
  c.expvar = std::make_shared<expvar::Int>();
  // The map gets the same integer that the result holds, so every later add shows up in the
  // published map.
  map.Set(toCamelCase(name), c.expvar);
  return c;
}

// The gauge twin of newCounterExpvar, with the same fallback and the same sharing of the integer.
gaugeExpvar newGaugeExpvar(std::string_view subsystem, std::string_view name, std::vector<std::string> tags,
                           std::string_view help, expvar::Map& map) {
  gaugeExpvar g;
  auto created = telemetry::NewGaugeWithOpts(subsystem, name, std::move(tags), help, telemetry::Options{});
  g.gauge = created ? *created : telemetry::NoOpGauge();
  g.expvar = std::make_shared<expvar::Int>();
  map.Set(toCamelCase(name), g.expvar);
  return g;
}

// A function-local static is initialized once even when several threads make the first call, so
// nothing is registered twice. Callers get a const reference and can still update, since add and
// set change only the objects behind the pointers.
const RetryMetrics& retryMetrics() {
  static const RetryMetrics m = [] {
    RetryMetrics r;
    auto removal = subMap("RemovalPolicy");
    auto container = subMap("TransactionContainer");
    auto storage = subMap("FileStorage");
    // These are the telemetry subsystems, which are spelled differently from the published maps:
    // the gauges under "startup_removal_policy" are published in "RemovalPolicy".
    const std::string rp = "startup_removal_policy", tc = "transaction_container", fs = "file_storage";
    // An empty label list means that updates of this gauge must pass an empty tag list too.
    r.newRemovalPolicyCount = newGaugeExpvar(rp, "new_removal_policy_count", {},
                                             "The number of times FileRemovalPolicy is created", *removal);
    // One label name, so each update must pass exactly one value, the domain.
    r.registeredDomainCount = newGaugeExpvar(rp, "registered_domain_count", {"domain"},
                                             "The number of domains registered by FileRemovalPolicy", *removal);
    r.outdatedFilesCount =
        newGaugeExpvar(rp, "outdated_files_count", {}, "The number of outdated files removed", *removal);
    r.filesFromUnknownDomainCount = newGaugeExpvar(rp, "files_from_unknown_domain_count", {},
                                                   "The number of files removed from an unknown domain", *removal);
    r.currentMemSizeInBytes =
        newGaugeExpvar(tc, "current_mem_size_in_bytes", {"domain"}, "The retry queue size", *container);
    r.transactionsCount = newGaugeExpvar(tc, "transactions_count", {"domain"},
                                         "The number of transactions in the retry queue", *container);
    // A counter, because drops add up over time, whereas the two gauges above describe the present
    // content of the queue.
    r.transactionsDroppedCount =
        newCounterExpvar(tc, "transactions_dropped_count", {"domain"},
                         "The number of transactions dropped because the retry queue is full", *container);
    r.errorsCount = newCounterExpvar(tc, "errors_count", {"domain"}, "The number of errors", *container);
    r.serializeCount = newCounterExpvar(fs, "serialize_count", {"domain"},
                                        "The number of times `transactionsFileStorage.Serialize` is called", *storage);
    r.deserializeCount = newCounterExpvar(
        fs, "deserialize_count", {"domain"}, "The number of times `transactionsFileStorage.Deserialize` is called",
        *storage);
    r.fileSize = newGaugeExpvar(fs, "file_size", {"domain"}, "The last file size stored on the disk", *storage);
    r.currentSizeInBytes = newGaugeExpvar(fs, "current_size_in_bytes", {"domain"},
                                          "The number of bytes used to store transactions on the disk", *storage);
    r.filesCount = newGaugeExpvar(fs, "files_count", {"domain"}, "The number of files", *storage);
    r.startupReloadedRetryFilesCount =
        newGaugeExpvar(fs, "startup_reloaded_retry_files_count", {"domain"},
                       "The number of files reloaded from a previous run of the Agent", *storage);
    r.filesRemovedCount = newCounterExpvar(fs, "files_removed_count", {"domain"},
                                           "The number of files removed because the disk limit was reached", *storage);
    r.deserializeErrorsCount = newCounterExpvar(fs, "deserialize_errors_count", {"domain"},
                                                "The number of errors during deserialization", *storage);
    r.deserializeTransactionsCount = newCounterExpvar(fs, "deserialize_transactions_count", {"domain"},
                                                      "The number of transactions read from the disk", *storage);
    return r;
  }();
  return m;
}

// The braces build a one-element tag list, matching the single "domain" label.
void TransactionRetryQueueTelemetry::setCurrentMemSizeInBytes(int64_t v) const {
  retryMetrics().currentMemSizeInBytes.set(v, {domainName});
}
void TransactionRetryQueueTelemetry::setTransactionsCount(int64_t v) const {
  retryMetrics().transactionsCount.set(v, {domainName});
}
// `v` is the number dropped by one operation and is added to the running total.
void TransactionRetryQueueTelemetry::addTransactionsDroppedCount(int64_t v) const {
  retryMetrics().transactionsDroppedCount.add(v, {domainName});
}
void TransactionRetryQueueTelemetry::incErrorsCount() const { retryMetrics().errorsCount.add(1, {domainName}); }

void onDiskRetryQueueTelemetry::addSerializeCount() const { retryMetrics().serializeCount.add(1, {domainName}); }
void onDiskRetryQueueTelemetry::addDeserializeCount() const { retryMetrics().deserializeCount.add(1, {domainName}); }
void onDiskRetryQueueTelemetry::setFileSize(int64_t v) const { retryMetrics().fileSize.set(v, {domainName}); }
void onDiskRetryQueueTelemetry::setCurrentSizeInBytes(int64_t v) const {
  retryMetrics().currentSizeInBytes.set(v, {domainName});
}
void onDiskRetryQueueTelemetry::setFilesCount(int64_t v) const { retryMetrics().filesCount.set(v, {domainName}); }
// Sets a gauge, so a second call replaces the earlier number and does not add to it.
void onDiskRetryQueueTelemetry::setReloadedRetryFilesCount(int64_t v) const {
  retryMetrics().startupReloadedRetryFilesCount.set(v, {domainName});
}
void onDiskRetryQueueTelemetry::addFilesRemovedCount() const {
  retryMetrics().filesRemovedCount.add(1, {domainName});
}
// Takes the number of errors, so a caller can report a whole batch in one call.
void onDiskRetryQueueTelemetry::addDeserializeErrorsCount(int64_t v) const {
  retryMetrics().deserializeErrorsCount.add(v, {domainName});
}
void onDiskRetryQueueTelemetry::addDeserializeTransactionsCount(int64_t v) const {
  retryMetrics().deserializeTransactionsCount.add(v, {domainName});
}

// This metric has no label, hence the empty tag list.
void FileRemovalPolicyTelemetry::setNewRemovalPolicyCount(int64_t v) const {
  retryMetrics().newRemovalPolicyCount.set(v, {});
}
// The domain is an argument here because this class stores none.
void FileRemovalPolicyTelemetry::setRegisteredDomainCount(int64_t v, const std::string& domain) const {
  retryMetrics().registeredDomainCount.set(v, {domain});
}
void FileRemovalPolicyTelemetry::setOutdatedFilesCount(int64_t v) const {
  retryMetrics().outdatedFilesCount.set(v, {});
}
void FileRemovalPolicyTelemetry::setFilesFromUnknownDomainCount(int64_t v) const {
  retryMetrics().filesFromUnknownDomainCount.set(v, {});
}

}  // namespace kelvane::forwarder::retry
