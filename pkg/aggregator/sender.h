// The Sender: the only way a check hands data to the aggregator. Each
// check instance gets its own sender from a process-wide pool keyed by the
// check ID; a separate default sender (empty ID, outside the pool) serves
// the check workers for their own status reporting.
//
//   auto s = aggregator::GetSender(checkID);      // needs InitAggregator first
//   if (!s) return s.error();
//   (*s)->Gauge("my.metric", 1, "", {"env:prod"});
//   (*s)->Commit();
//   aggregator::DestroySender(checkID);           // when the check is cancelled
//
// A sender does no aggregation: it completes each submission (tags,
// hostname, timestamp) and puts it on one of the aggregator's input queues.
// A service check submitted through a sender travels as an event of type
// "service-check" carrying the status as its last tag.
//
// Submissions block while their queue is full. Once the aggregator has
// stopped nobody reads the queues: a submission that finds its queue full
// then is dropped (and counted in AggregatorInputs::droppedAfterStop)
// instead of blocking for ever.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/collector/check/sender_stats.h"
#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/metric_type.h"
#include "pkg/metrics/service_check.h"
#include "pkg/schema/body.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

namespace kelvane::aggregator {

using SenderStats = collector::check::SenderStats;

// Records put on the aggregator's queues; the aggregator owns them once
// sent.
// A check sender's samples since its last record, in order; with `commit`
// the run's commit follows them. A sender hands its samples over in one
// record per run (or per kSenderBatchSize samples), not one per sample.
struct senderMetricSample {
  std::string id;
  std::vector<metrics::MetricSample> samples;
  bool commit = false;
};

// Samples a check sender holds before handing them to the aggregator.
inline constexpr size_t kSenderBatchSize = 128;

struct senderHistogramBucket {
  std::string id;
  metrics::HistogramBucket bucket;
};

struct senderEventPlatformEvent {
  std::string id;
  std::string rawEvent;
  std::string eventType;
};

struct senderOrchestratorMetadata {
  // Orchestrator collector messages, encoded by the serializer.
  std::vector<schema::MessageBody> msgs;
  std::string clusterID;
  int payloadType = 0;
};

// What PrepareTexts worked out ahead of the context key of gauges of its
// texts.
struct PreparedKey {
  enum class Of : uint8_t {
    Nothing,  // no key ahead: the aggregator works it out
    OneName,  // `value` is the context key of a gauge of the name prepared for
    AnyName,  // `value` is the hash of the tags, for a gauge of any name
  };
  uint64_t value = 0;
  Of of = Of::Nothing;
};

// Texts PrepareTexts gave, in a list the caller's samples share (the host,
// then the tags), and what it worked out of their key.
struct PreparedTexts {
  std::shared_ptr<const metrics::TextList> texts;
  PreparedKey key;
};

class Sender {
 public:
  virtual ~Sender() = default;

  virtual void Commit() = 0;
  virtual void Count(const std::string& metric, double value, const std::string& hostname,
                     const std::vector<std::string>& tags) = 0;
  virtual void Counter(const std::string& metric, double value, const std::string& hostname,
                       const std::vector<std::string>& tags) = 0;
  virtual void DisableDefaultHostname(bool disable) = 0;
  virtual void Event(metrics::Event e) = 0;
  virtual void EventPlatformEvent(std::string rawEvent, std::string eventType) = 0;
  virtual void FinalizeCheckServiceTag() = 0;
  // The texts are taken as given: callers that build them for this one
  // sample hand them over instead of copying them.
  virtual void Gauge(std::string metric, double value, std::string hostname, std::vector<std::string> tags) = 0;
  // For a caller that sends gauges of the same texts run after run: turns
  // the texts into those the aggregator keeps (the sender's own tags added,
  // sorted, without duplicates; the default host applied) and works out
  // what it can of their context key ahead: the key of a gauge named
  // `*metric`, or with none, the hash of the tags for a gauge of any name.
  // The caller keeps them in a list its samples share (the host, then the
  // tags) and sends them with GaugePrepared, unchanged, as often as the
  // gauge comes. Here the texts stay as given, with no key.
  virtual PreparedKey PrepareTexts(std::string& hostname, std::vector<std::string>& tags, const std::string* metric) {
    (void)hostname;
    (void)tags;
    (void)metric;
    return {};
  }
  // A gauge of texts PrepareTexts gave; a key of PreparedKey::Of::OneName
  // only for the name it was prepared for.
  virtual void GaugePrepared(std::string metric, double value, PreparedTexts prepared) {
    const metrics::TextList& l = *prepared.texts;
    std::vector<std::string> tags;
    tags.reserve(l.size() - 1);
    for (size_t i = 1; i < l.size(); ++i) tags.push_back(l[i]);
    Gauge(std::move(metric), value, l[0], std::move(tags));
  }
  virtual SenderStats GetSenderStats() = 0;
  virtual void Histogram(const std::string& metric, double value, const std::string& hostname,
                         const std::vector<std::string>& tags) = 0;
  virtual void HistogramBucket(const std::string& metric, int64_t value, double lowerBound, double upperBound,
                               bool monotonic, const std::string& hostname, const std::vector<std::string>& tags,
                               bool flushFirstValue) = 0;
  virtual void Historate(const std::string& metric, double value, const std::string& hostname,
                         const std::vector<std::string>& tags) = 0;
  virtual void MonotonicCount(const std::string& metric, double value, const std::string& hostname,
                              const std::vector<std::string>& tags) = 0;
  virtual void MonotonicCountWithFlushFirstValue(const std::string& metric, double value,
                                                 const std::string& hostname, const std::vector<std::string>& tags,
                                                 bool flushFirstValue) = 0;
  virtual void OrchestratorMetadata(std::vector<schema::MessageBody> msgs, std::string clusterID, int payloadType) = 0;
  virtual void Rate(const std::string& metric, double value, const std::string& hostname,
                    const std::vector<std::string>& tags) = 0;
  virtual void ServiceCheck(const std::string& checkName, metrics::ServiceCheckStatus status,
                            const std::string& hostname, const std::vector<std::string>& tags,
                            const std::string& message) = 0;
  virtual void SetCheckCustomTags(std::vector<std::string> tags) = 0;
  virtual void SetCheckService(std::string service) = 0;
};

struct AggregatorInputs;
class ContextKeyPrecomputer;

// The one implementation of Sender.
class checkSender final : public Sender {
 public:
  checkSender(std::string id, std::string defaultHostname, std::shared_ptr<AggregatorInputs> inputs);

  void Commit() override;
  void Count(const std::string& metric, double value, const std::string& hostname,
             const std::vector<std::string>& tags) override;
  void Counter(const std::string& metric, double value, const std::string& hostname,
               const std::vector<std::string>& tags) override;
  void DisableDefaultHostname(bool disable) override;
  void Event(metrics::Event e) override;
  void EventPlatformEvent(std::string rawEvent, std::string eventType) override;
  void FinalizeCheckServiceTag() override;
  void Gauge(std::string metric, double value, std::string hostname, std::vector<std::string> tags) override;
  PreparedKey PrepareTexts(std::string& hostname, std::vector<std::string>& tags, const std::string* metric) override;
  void GaugePrepared(std::string metric, double value, PreparedTexts prepared) override;
  SenderStats GetSenderStats() override;
  void Histogram(const std::string& metric, double value, const std::string& hostname,
                 const std::vector<std::string>& tags) override;
  void HistogramBucket(const std::string& metric, int64_t value, double lowerBound, double upperBound, bool monotonic,
                       const std::string& hostname, const std::vector<std::string>& tags,
                       bool flushFirstValue) override;
  void Historate(const std::string& metric, double value, const std::string& hostname,
                 const std::vector<std::string>& tags) override;
  void MonotonicCount(const std::string& metric, double value, const std::string& hostname,
                      const std::vector<std::string>& tags) override;
  void MonotonicCountWithFlushFirstValue(const std::string& metric, double value, const std::string& hostname,
                                         const std::vector<std::string>& tags, bool flushFirstValue) override;
  void OrchestratorMetadata(std::vector<schema::MessageBody> msgs, std::string clusterID, int payloadType) override;
  void Rate(const std::string& metric, double value, const std::string& hostname,
            const std::vector<std::string>& tags) override;
  void ServiceCheck(const std::string& checkName, metrics::ServiceCheckStatus status, const std::string& hostname,
                    const std::vector<std::string>& tags, const std::string& message) override;
  void SetCheckCustomTags(std::vector<std::string> tags) override;
  void SetCheckService(std::string service) override;

  // Not part of Sender: put a record on its queue unchanged, counting
  // nothing.
  void SendRawMetricSample(metrics::MetricSample sample);
  void SendRawServiceCheck(metrics::ServiceCheck sc);

  const std::string& id() const { return id_; }
  std::string defaultHostname() const EXCLUDES(hostnameLock_);
  void setDefaultHostname(std::string hostname) EXCLUDES(hostnameLock_);

 private:
  void queueSample(metrics::MetricSample s, bool count);
  void sendMetricSample(const std::string& metric, double value, const std::string& hostname,
                        const std::vector<std::string>& tags, metrics::MetricType mType, bool flushFirstValue);
  // The sample of sendMetricSample, its tags given whole.
  void sendMetricSampleWithTags(std::string metric, double value, std::string hostname,
                                std::vector<std::string> tags, metrics::MetricType mType,
                                bool flushFirstValue);
  std::vector<std::string> completeTags(const std::vector<std::string>& tags) const;
  std::string hostOrDefault(const std::string& hostname) const;

  const std::string id_;
  mutable util::SharedMutex hostnameLock_;
  std::string defaultHostname_ GUARDED_BY(hostnameLock_);
  bool defaultHostnameDisabled_ = false;
  mutable util::SharedMutex statsLock_;
  SenderStats metricStats_ GUARDED_BY(statsLock_);
  SenderStats priormetricStats_ GUARDED_BY(statsLock_);
  // Samples not yet handed to the aggregator.
  std::vector<metrics::MetricSample> pending_ GUARDED_BY(statsLock_);
  // A sample or histogram bucket went out since the last commit: a commit
  // with nothing to commit is not sent.
  bool sentSinceCommit_ GUARDED_BY(statsLock_) = false;
  std::shared_ptr<AggregatorInputs> inputs_;
  std::vector<std::string> checkTags_;
  std::string service_;
  // PrepareTexts's keys and hashes (one caller at a time, the check's thread).
  util::Mutex keysLock_;
  std::shared_ptr<ContextKeyPrecomputer> keys_ GUARDED_BY(keysLock_);  // made at the first call
};

// The sender of a check ID: the pooled one, or a new one registered with
// the aggregator. "Aggregator was not initialized" before InitAggregator;
// with "Sender with ID '%s' has already been registered, will use existing
// sampler" a usable sender is returned all the same (see GetSenderResult).
struct GetSenderResult {
  std::shared_ptr<Sender> sender;
  util::Error err;
};
GetSenderResult GetSenderWithError(const std::string& id);
// The common form: the sender, or the error when there is none. A sender
// made despite the registration warning is returned as a value.
[[nodiscard]] std::expected<std::shared_ptr<Sender>, util::Error> GetSender(const std::string& id);
// The process's default sender (empty check ID), made on the first call.
[[nodiscard]] std::expected<std::shared_ptr<Sender>, util::Error> GetDefaultSender();
// Removes the check's sender from the pool and deregisters its sampler.
void DestroySender(const std::string& id);
// Puts `sender` in the pool under `id` (tests and mock senders).
util::Error SetSender(std::shared_ptr<Sender> sender, const std::string& id);
// Sets the default hostname of every pooled sender.
void changeAllSendersDefaultHostname(const std::string& hostname);
// Empties the pool and forgets the default sender (tests only).
void resetSendersForTest();

}  // namespace kelvane::aggregator
