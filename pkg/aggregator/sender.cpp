/*
 * Completes what checks submit and puts it on the aggregator's input queues, and keeps the
 * process-wide pool that hands out one sender per check ID. Metric samples gather in pending_ and
 * leave in batches of 128 or with Commit, while buckets, events and service checks go straight to
 * their queues. Commit also closes the run's statistics, so GetSenderStats reports the last
 * committed run. Queue sends can block, so they happen while statsLock_ is not held. The
 * aggregator must exist before a sender can be had.
 */
#include "pkg/aggregator/sender.h"

#include <chrono>
#include <map>
#include <utility>

#include "pkg/aggregator/aggregator.h"
#include "pkg/aggregator/aggregator_impl.h"
#include "pkg/aggregator/context_resolver.h"
#include "pkg/aggregator/inputs.h"
#include "pkg/util/log/log.h"
#include "pkg/util/sort_uniq.h"
#include "pkg/util/strfmt.h"

namespace kelvane::aggregator {

namespace {

// The clock's count is taken as nanoseconds: 1,500,000,000 gives 1.5.
double nowSeconds(util::Clock* clock) {
  return static_cast<double>(clock->Now().time_since_epoch().count()) / 1e9;
}

// The cast drops the fraction, so 1.5 seconds gives 1.
int64_t nowWholeSeconds(util::Clock* clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
}

const util::Error& aggregatorNotInitialized() {
  static const util::Error err("Aggregator was not initialized");
  return err;
}

}  // namespace

// The pooled senders by check ID. A sender is made and its sampler
// registered under the pool's mutex, so the pool's mutex comes before the
// aggregator's.
struct SenderPool {
  util::Mutex m ACQUIRED_BEFORE(BufferedAggregatorImpl::mu_);
  std::map<std::string, std::shared_ptr<Sender>> senders GUARDED_BY(m);
};

// The default sender (empty check ID), outside the pool.
struct DefaultSenderSlot {
  util::Mutex m ACQUIRED_BEFORE(BufferedAggregatorImpl::mu_);
  std::shared_ptr<Sender> sender GUARDED_BY(m);
};

namespace {

// The pool is never deleted, so it stays usable while other static objects are destroyed at exit.
// The default slot below is kept the same way.
SenderPool& senderPool() {
  static SenderPool* pool = new SenderPool();
  return *pool;
}

DefaultSenderSlot& defaultSender() {
  static DefaultSenderSlot* slot = new DefaultSenderSlot();
  return *slot;
}

}  // namespace

checkSender::checkSender(std::string id, std::string defaultHostname, std::shared_ptr<AggregatorInputs> inputs)
    : id_(std::move(id)), defaultHostname_(std::move(defaultHostname)), inputs_(std::move(inputs)) {}

// Returns a copy, since a reference would be read after the lock is gone.
std::string checkSender::defaultHostname() const {
  util::ReaderLock lock(hostnameLock_);
  return defaultHostname_;
}

void checkSender::setDefaultHostname(std::string hostname) {
  util::WriterLock lock(hostnameLock_);
  defaultHostname_ = std::move(hostname);
}

// The caller's tags come first, then the check's own; duplicates stay in. The one extra slot lets
// ServiceCheck append its status tag without a reallocation.
std::vector<std::string> checkSender::completeTags(const std::vector<std::string>& tags) const {
  std::vector<std::string> out;
  out.reserve(tags.size() + checkTags_.size() + 1);
  out.insert(out.end(), tags.begin(), tags.end());
  out.insert(out.end(), checkTags_.begin(), checkTags_.end());
  return out;
}

std::string checkSender::hostOrDefault(const std::string& hostname) const {
  if (hostname.empty() && !defaultHostnameDisabled_) return defaultHostname();
  return hostname;
}

// Written without a lock, as checkTags_ and service_ are, so these setters must not run while
// another thread submits through the same sender.
void checkSender::DisableDefaultHostname(bool disable) { defaultHostnameDisabled_ = disable; }

// Replaces the whole list, including a service tag added earlier, so FinalizeCheckServiceTag has
// to come after this call.
void checkSender::SetCheckCustomTags(std::vector<std::string> tags) { checkTags_ = std::move(tags); }

void checkSender::SetCheckService(std::string service) { service_ = std::move(service); }

// Appends on each call, so it belongs once at the end of the setup, after the service and the
// custom tags are set. An empty service adds no tag.
void checkSender::FinalizeCheckServiceTag() {
  if (!service_.empty()) checkTags_.push_back(util::Sprintf("service:%s", service_));
}

// The run's samples and its commit, in one record. A run that sent
// nothing has nothing to commit (the sampler would turn nothing into no
// series): no record, and no wake-up of the aggregator.
void checkSender::Commit() {
  std::vector<metrics::MetricSample> samples;
  bool sent = false;
  {
    // The lock covers just the swap. Holding it during the send below would make readers of the
    // statistics wait for as long as the queue is full.
    util::WriterLock lock(statsLock_);
    samples.swap(pending_);
    sent = sentSinceCommit_;
    sentSinceCommit_ = false;
  }
  // `sent` matters when pending_ is empty: after exactly 128 samples the full batch has already
  // gone without a commit, and an empty record must still follow to commit it.
  if (sent || !samples.empty()) {
    inputs_->send(inputs_->checkMetricIn, senderMetricSample{id_, std::move(samples), true});
  }
  util::WriterLock lock(statsLock_);
  // The statistics roll over even when no record was sent, so after an idle run GetSenderStats
  // reports zero samples and not the figures of the run before.
  priormetricStats_ = metricStats_.Copy();
  metricStats_ = collector::check::NewSenderStats();
}

// Keeps the sample for the run's record; a full batch goes at once.
void checkSender::queueSample(metrics::MetricSample s, bool count) {
  std::vector<metrics::MetricSample> full;
  {
    util::WriterLock lock(statsLock_);
    if (count) metricStats_.MetricSamples++;
    sentSinceCommit_ = true;
    // Room for a few samples, then for a whole batch: growing by doubling
    // moved a big run's samples four times per batch and asked the
    // allocator for ever larger blocks.
    if (pending_.capacity() == 0) {
      pending_.reserve(8);
    } else if (pending_.size() == pending_.capacity()) {
      // The ninth sample usually lands here: the first eight are moved once, and the new room
      // lasts until the batch is full.
      pending_.reserve(kSenderBatchSize);
    }
    pending_.push_back(std::move(s));
    if (pending_.size() < kSenderBatchSize) return;
    // The swap leaves pending_ without capacity, so the next sample starts again with room for
    // eight.
    full.swap(pending_);
  }
  // The commit flag stays false because the run goes on; the sample that filled the batch is the
  // last in this record.
  inputs_->send(inputs_->checkMetricIn, senderMetricSample{id_, std::move(full), false});
}

SenderStats checkSender::GetSenderStats() {
  util::ReaderLock lock(statsLock_);
  return priormetricStats_.Copy();
}

void checkSender::sendMetricSample(const std::string& metric, double value, const std::string& hostname,
                                   const std::vector<std::string>& tags, metrics::MetricType mType,
                                   bool flushFirstValue) {
  sendMetricSampleWithTags(metric, value, hostname, completeTags(tags), mType, flushFirstValue);
}

// Expects complete tags: the check's own are not added here, so callers must have done so. The
// host may be empty, and the default then applies.
void checkSender::sendMetricSampleWithTags(std::string metric, double value, std::string hostname,
                                           std::vector<std::string> tags, metrics::MetricType mType,
                                           bool flushFirstValue) {
  metrics::MetricSample s;
  s.Tags = std::move(tags);
  // Tested first so that the text is built only when it will be logged. It has to come before
  // `metric` and `hostname` are moved into the sample, and it shows the host as given, before the
  // default applies.
  if (log::ShouldLog(log::LogLevel::Trace)) {
    log::Trace(util::Sprintf("%s sample: %s: %v for hostname: %s tags: %v", metrics::String(mType), metric, value,
                             hostname, s.Tags));
  }
  s.Name = std::move(metric);
  s.Value = value;
  s.Mtype = mType;
  if (hostname.empty() && !defaultHostnameDisabled_) {
    s.Host = defaultHostname();
  } else {
    s.Host = std::move(hostname);
  }
  s.SampleRate = 1;
  // The time is that of the submission, not of the later commit that may carry the sample out.
  s.Timestamp = nowSeconds(inputs_->clock);
  s.FlushFirstValue = flushFirstValue;
  queueSample(std::move(s), true);
}

// Owns its tags, so it appends the check's tags in place, where completeTags would copy the whole
// list.
void checkSender::Gauge(std::string metric, double value, std::string hostname, std::vector<std::string> tags) {
  if (!checkTags_.empty()) {
    tags.reserve(tags.size() + checkTags_.size() + 1);  // as completeTags does
    tags.insert(tags.end(), checkTags_.begin(), checkTags_.end());
  }
  sendMetricSampleWithTags(std::move(metric), value, std::move(hostname), std::move(tags), metrics::MetricType::Gauge,
                           false);
}

PreparedKey checkSender::PrepareTexts(std::string& hostname, std::vector<std::string>& tags,
                                      const std::string* metric) {
  // What sendMetricSampleWithTags and the aggregator make of the texts.
  tags.insert(tags.end(), checkTags_.begin(), checkTags_.end());
  // Cuts the list to its distinct tags, in sorted order: tags "b", "a" with a check tag "a" end as
  // "a", "b".
  tags.resize(util::SortUniqInPlace(std::span(tags)).size());
  // The default host goes in before the key is worked out. Prepared texts keep it, so a later
  // setDefaultHostname reaches a gauge only once its texts are prepared again.
  if (hostname.empty() && !defaultHostnameDisabled_) hostname = defaultHostname();
  metrics::MetricSample s;
  if (metric != nullptr) s.Name = *metric;
  // Host and tags are lent to a scratch sample for Fill and moved back below, so the caller gets
  // the finished texts in its own variables.
  s.Host = std::move(hostname);
  s.Tags = std::move(tags);
  std::optional<uint64_t> hash;
  {
    util::MutexLock lock(keysLock_);
    if (!keys_) keys_ = std::make_shared<ContextKeyPrecomputer>();
    hash = keys_->Fill(s);
  }
  hostname = std::move(s.Host);
  tags = std::move(s.Tags);
  // Without a hash the texts are still ready for use; the key is then left to the aggregator.
  if (!hash) return {};
  // With a name, Fill has also set the full key in the sample. Without one the sample's name was
  // empty, so just the hash of the tags is of use.
  if (metric != nullptr) return {*s.ContextKey, PreparedKey::Of::OneName};
  return {*hash, PreparedKey::Of::AnyName};
}

void checkSender::GaugePrepared(std::string metric, double value, PreparedTexts prepared) {
  // The list must exist and hold at least the host at index 0, even if that is empty; the tags
  // start at index 1.
  const metrics::TextList& texts = *prepared.texts;
  if (texts[0].empty() && !defaultHostnameDisabled_) {
    // Prepared while the default host was off: the default host now, and
    // no key (the texts are complete: no tags of the check's added again).
    std::vector<std::string> tags;
    tags.reserve(texts.size() - 1);
    for (size_t i = 1; i < texts.size(); ++i) tags.push_back(texts[i]);
    sendMetricSampleWithTags(std::move(metric), value, "", std::move(tags), metrics::MetricType::Gauge, false);
    return;
  }
  metrics::MetricSample s;
  if (log::ShouldLog(log::LogLevel::Trace)) {
    std::vector<std::string> tags;
    for (size_t i = 1; i < texts.size(); ++i) tags.push_back(texts[i]);
    log::Trace(util::Sprintf("%s sample: %s: %v for hostname: %s tags: %v", metrics::String(metrics::MetricType::Gauge),
                             metric, value, texts[0], tags));
  }
  s.Name = std::move(metric);
  s.Value = value;
  s.Mtype = metrics::MetricType::Gauge;
  // The sample refers to the caller's list, so repeated gauges of the same texts need no new
  // copies of host and tags.
  s.ShareTexts(std::move(prepared.texts));
  s.SampleRate = 1;
  s.Timestamp = nowSeconds(inputs_->clock);
  // The key is used without comparing `metric` to the prepared name; keeping the two together is
  // up to the caller.
  if (prepared.key.of == PreparedKey::Of::OneName) {
    s.ContextKey = prepared.key.value;
  } else if (prepared.key.of == PreparedKey::Of::AnyName) {
    // Fill joins the tag hash with this gauge's name, so the name and the texts must be in the
    // sample by now.
    util::MutexLock lock(keysLock_);
    // Still null if the texts were prepared through another sender.
    if (!keys_) keys_ = std::make_shared<ContextKeyPrecomputer>();
    keys_->Fill(s, prepared.key.value);
  }
  queueSample(std::move(s), true);
}

// This and the typed methods below send the raw value and differ in the metric type. No difference
// or rate is worked out here; that is left to the receiving side.
void checkSender::Rate(const std::string& metric, double value, const std::string& hostname,
                       const std::vector<std::string>& tags) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::Rate, false);
}
void checkSender::Count(const std::string& metric, double value, const std::string& hostname,
                        const std::vector<std::string>& tags) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::Count, false);
}
void checkSender::MonotonicCount(const std::string& metric, double value, const std::string& hostname,
                                 const std::vector<std::string>& tags) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::MonotonicCount, false);
}
void checkSender::MonotonicCountWithFlushFirstValue(const std::string& metric, double value,
                                                    const std::string& hostname,
                                                    const std::vector<std::string>& tags, bool flushFirstValue) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::MonotonicCount, flushFirstValue);
}
void checkSender::Counter(const std::string& metric, double value, const std::string& hostname,
                          const std::vector<std::string>& tags) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::Counter, false);
}
void checkSender::Histogram(const std::string& metric, double value, const std::string& hostname,
                            const std::vector<std::string>& tags) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::Histogram, false);
}
void checkSender::Historate(const std::string& metric, double value, const std::string& hostname,
                            const std::vector<std::string>& tags) {
  sendMetricSample(metric, value, hostname, tags, metrics::MetricType::Historate, false);
}

void checkSender::HistogramBucket(const std::string& metric, int64_t value, double lowerBound, double upperBound,
                                  bool monotonic, const std::string& hostname, const std::vector<std::string>& tags,
                                  bool flushFirstValue) {
  metrics::HistogramBucket b;
  b.Tags = completeTags(tags);
  if (log::ShouldLog(log::LogLevel::Trace)) {
    log::Tracef("Histogram Bucket %s submitted: %v [%f-%f] monotonic: %v for host %s tags: %v", metric, value,
                lowerBound, upperBound, monotonic, hostname, b.Tags);
  }
  b.Name = metric;
  b.Value = value;
  b.LowerBound = lowerBound;
  b.UpperBound = upperBound;
  b.Monotonic = monotonic;
  b.Host = hostOrDefault(hostname);
  b.Timestamp = nowSeconds(inputs_->clock);
  b.FlushFirstValue = flushFirstValue;
  // A bucket goes out at once on its own queue, so it may overtake samples submitted earlier that
  // still wait in pending_.
  inputs_->send(inputs_->checkHistogramBucketIn, senderHistogramBucket{id_, std::move(b)});
  util::WriterLock lock(statsLock_);
  metricStats_.HistogramBuckets++;
  // Makes Commit send its record even for a run that submitted buckets and no samples.
  sentSinceCommit_ = true;
}

void checkSender::ServiceCheck(const std::string& checkName, metrics::ServiceCheckStatus status,
                               const std::string& hostname, const std::vector<std::string>& tags,
                               const std::string& message) {
  std::string_view word = metrics::String(status);
  if (log::ShouldLog(log::LogLevel::Trace)) {
    log::Trace(util::Sprintf("Service check submitted: %s: %s for hostname: %s tags: %v", checkName, word, hostname,
                             tags));
  }
  metrics::Event e;
  e.Title = checkName;
  e.Text = message;
  e.Ts = nowWholeSeconds(inputs_->clock);
  e.Host = hostOrDefault(hostname);
  e.Tags = completeTags(tags);
  // Added after completeTags so that the status is the last tag, whatever tags the caller and the
  // check bring.
  e.Tags.push_back(std::string("status:").append(word));
  e.AggregationKey = checkName;
  e.SourceTypeName = "service-check";
  e.EventType = "service-check";
  inputs_->send(inputs_->eventIn, std::move(e));
  util::WriterLock lock(statsLock_);
  // sentSinceCommit_ is left alone: service checks and events do not wait for a commit, so a run
  // with nothing else sends no commit record.
  metricStats_.ServiceChecks++;
}

// The event's own time stamp is kept as given; just the tags and an empty host are completed.
void checkSender::Event(metrics::Event e) {
  e.Tags.insert(e.Tags.end(), checkTags_.begin(), checkTags_.end());
  if (log::ShouldLog(log::LogLevel::Trace)) {
    log::Trace(util::Sprintf("Event submitted: %s for hostname: %s tags: %v", e.Title, e.Host, e.Tags));
  }
  if (e.Host.empty() && !defaultHostnameDisabled_) e.Host = defaultHostname();
  inputs_->send(inputs_->eventIn, std::move(e));
  util::WriterLock lock(statsLock_);
  metricStats_.Events++;
}

void checkSender::EventPlatformEvent(std::string rawEvent, std::string eventType) {
  // Copied first, because the record takes eventType and the counter below still needs it.
  std::string type = eventType;
  inputs_->send(inputs_->eventPlatformIn, senderEventPlatformEvent{id_, std::move(rawEvent), std::move(eventType)});
  util::WriterLock lock(statsLock_);
  metricStats_.EventPlatformEvents[type]++;
}

// Carries no check ID and is not counted in the statistics.
void checkSender::OrchestratorMetadata(std::vector<schema::MessageBody> msgs, std::string clusterID, int payloadType) {
  inputs_->send(inputs_->orchestratorMetadataIn,
                senderOrchestratorMetadata{std::move(msgs), std::move(clusterID), payloadType});
}

// Tags, host and time stamp must already be complete. The sample still joins pending_, so it keeps
// its place among the other samples and is covered by the next commit.
void checkSender::SendRawMetricSample(metrics::MetricSample sample) { queueSample(std::move(sample), false); }

void checkSender::SendRawServiceCheck(metrics::ServiceCheck sc) {
  inputs_->send(inputs_->serviceCheckIn, std::move(sc));
}

GetSenderResult GetSenderWithError(const std::string& id) {
  BufferedAggregatorImpl* agg = ImplOf(GetAggregatorInstance());
  if (agg == nullptr) return {nullptr, aggregatorNotInitialized()};
  auto& pool = senderPool();
  // Held from the lookup to the insertion, so two threads asking for the same new ID get the same
  // sender and register it once.
  util::MutexLock lock(pool.m);
  if (auto it = pool.senders.find(id); it != pool.senders.end()) return {it->second, {}};
  // mkSender: registration under the pool's mutex, then the aggregator's.
  util::Error err = agg->registerSender(id);
  // Made even when registration returned an error, so the result can hold both a sender and an
  // error.
  auto sender = std::make_shared<checkSender>(id, agg->hostname(), agg->inputs());
  pool.senders[id] = sender;
  return {std::move(sender), std::move(err)};
}

std::expected<std::shared_ptr<Sender>, util::Error> GetSender(const std::string& id) {
  GetSenderResult r = GetSenderWithError(id);
  // A missing sender is the one failure; an error that comes with a sender is logged at debug
  // level.
  if (!r.sender) return std::unexpected(std::move(r.err));
  if (r.err) log::Debugf("%v", r.err);
  return std::move(r.sender);
}

// Lives apart from the pool, so GetSender with an empty ID makes a different sender under the same
// ID.
std::expected<std::shared_ptr<Sender>, util::Error> GetDefaultSender() {
  BufferedAggregatorImpl* agg = ImplOf(GetAggregatorInstance());
  if (agg == nullptr) return std::unexpected(aggregatorNotInitialized());
  auto& slot = defaultSender();
  util::MutexLock lock(slot.m);
  if (!slot.sender) {
    (void)agg->registerSender("");
    slot.sender = std::make_shared<checkSender>("", agg->hostname(), agg->inputs());
  }
  return slot.sender;
}

// Erasing and deregistering under one lock keeps a concurrent GetSender from registering the ID in
// between and then losing its sampler. Anyone still holding the old sender keeps a valid object.
void DestroySender(const std::string& id) {
  auto& pool = senderPool();
  util::MutexLock lock(pool.m);
  pool.senders.erase(id);
  if (BufferedAggregatorImpl* agg = ImplOf(GetAggregatorInstance())) agg->deregisterSender(id);
}

// Replaces a sender already held under the ID and registers no sampler with the aggregator.
util::Error SetSender(std::shared_ptr<Sender> sender, const std::string& id) {
  if (GetAggregatorInstance() == nullptr) return aggregatorNotInitialized();
  auto& pool = senderPool();
  util::MutexLock lock(pool.m);
  pool.senders[id] = std::move(sender);
  return {};
}

void changeAllSendersDefaultHostname(const std::string& hostname) {
  auto& pool = senderPool();
  util::MutexLock lock(pool.m);
  for (auto& [id, s] : pool.senders) {
    // Other Sender types put in by SetSender are skipped, since they need not have a default host.
    // The default sender is outside the pool and is not reached.
    if (auto* cs = dynamic_cast<checkSender*>(s.get())) cs->setDefaultHostname(hostname);
  }
}

// The two locks are taken one after the other, never together. Samplers registered with the
// aggregator stay registered.
void resetSendersForTest() {
  {
    auto& pool = senderPool();
    util::MutexLock lock(pool.m);
    pool.senders.clear();
  }
  auto& slot = defaultSender();
  util::MutexLock lock(slot.m);
  slot.sender.reset();
}

}  // namespace kelvane::aggregator
