#include "pkg/zepstatsd/enrich.h"

#include <cstring>

#include "pkg/expvar/expvar.h"
#include "pkg/tagset/tagset.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/log/log.h"
#include "pkg/zepstatsd/expvars.h"
#include "pkg/zepstatsd/mapper/mapper.h"

namespace kelvane::zepstatsd {

namespace {

constexpr std::string_view kHostTagPrefix = "host:";
constexpr std::string_view kEntityIDTagPrefix = "zr.internal.entity_id:";
constexpr std::string_view kCardinalityTagPrefix = "zr.internal.card:";
constexpr std::string_view kEntityIDIgnoreValue = "none";
constexpr std::string_view kPodUIDPrefix = "kubernetes_pod_uid://";

// `processed` bound for events and service checks, made once.
struct BoundCounters {
  std::shared_ptr<telemetry::SimpleCounter> eventsOK;
  std::shared_ptr<telemetry::SimpleCounter> eventsError;
  std::shared_ptr<telemetry::SimpleCounter> serviceChecksOK;
  std::shared_ptr<telemetry::SimpleCounter> serviceChecksError;
};

const BoundCounters& Bound() {
  static const BoundCounters b = [] {
    const auto& processed = Telemetry().processed;
    return BoundCounters{
        processed->WithValues({"events", "ok", ""}),
        processed->WithValues({"events", "error", ""}),
        processed->WithValues({"service_checks", "ok", ""}),
        processed->WithValues({"service_checks", "error", ""}),
    };
  }();
  return b;
}

// Values of the special tags, viewing the tags they came from.
struct SpecialTags {
  bool hostSet = false;
  std::string_view host;
  std::string_view entityID;
  std::string_view cardinality;
};

// Takes the value of a special tag; false for an ordinary tag.
bool TakeSpecial(std::string_view tag, SpecialTags& sp) {
  // Every special prefix starts with 'h' or 'z': most tags stop here.
  if (tag.empty() || (tag[0] != 'h' && tag[0] != 'z')) return false;
  if (tag.starts_with(kHostTagPrefix)) {
    sp.hostSet = true;
    sp.host = tag.substr(kHostTagPrefix.size());
    return true;
  }
  if (tag.starts_with(kEntityIDTagPrefix)) {
    sp.entityID = tag.substr(kEntityIDTagPrefix.size());
    return true;
  }
  if (tag.starts_with(kCardinalityTagPrefix)) {
    sp.cardinality = tag.substr(kCardinalityTagPrefix.size());
    return true;
  }
  return false;
}

// Copies n bytes; short texts (tags, names, hosts) inline with a few
// overlapping loads instead of a library call.
inline void CopyBytes(char* dst, const char* src, size_t n) {
  if (n <= 32 && n >= 16) {
    char a[16], b[16];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else if (n < 16 && n >= 8) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n < 8 && n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, src, 4);
    std::memcpy(&b, src + n - 4, 4);
    std::memcpy(dst, &a, 4);
    std::memcpy(dst + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// dst = value, as a plain copy into dst's buffer when it is large enough.
// A reused string that once held a long text gives its buffer back when
// it next gets a short one: records are pooled, and a burst of long texts
// must not stay resident in every slot it passed through.
constexpr size_t kKeptTextCapacity = 1024;
constexpr size_t kKeptTagsCapacity = 64;

void AssignText(std::string& dst, std::string_view value) {
  if (dst.capacity() > kKeptTextCapacity && value.size() <= kKeptTextCapacity) [[unlikely]] {
    std::string(value).swap(dst);
    return;
  }
  if (value.empty()) {
    dst.clear();
    return;
  }
  dst.resize_and_overwrite(value.size(), [value](char* p, size_t) noexcept {
    CopyBytes(p, value.data(), value.size());
    return value.size();
  });
}

// dst = a + b.
void AssignConcat(std::string& dst, std::string_view a, std::string_view b) {
  if (dst.capacity() > kKeptTextCapacity && a.size() + b.size() <= kKeptTextCapacity) [[unlikely]] {
    std::string().swap(dst);
  }
  dst.resize_and_overwrite(a.size() + b.size(), [a, b](char* p, size_t) noexcept {
    CopyBytes(p, a.data(), a.size());
    CopyBytes(p + a.size(), b.data(), b.size());
    return a.size() + b.size();
  });
}

// Most strings kept for reuse by one sample list.
constexpr size_t kMaxSpareStrings = 4096;

// Makes `tags` at least `n` long, taking spare strings first.
void GrowTags(std::vector<std::string>& tags, size_t n, std::vector<std::string>* spare) {
  while (tags.size() < n) {
    if (spare != nullptr && !spare->empty()) {
      tags.push_back(std::move(spare->back()));
      spare->pop_back();
    } else {
      tags.emplace_back();
    }
  }
}

// Cuts `tags` to `n` entries, keeping the strings cut off as spares.
void CutTags(std::vector<std::string>& tags, size_t n, std::vector<std::string>* spare) {
  while (tags.size() > n) {
    if (spare != nullptr && spare->size() < kMaxSpareStrings && tags.back().capacity() <= kKeptTextCapacity) {
      spare->push_back(std::move(tags.back()));
    }
    tags.pop_back();
  }
  // A list that once held many tags and now holds few lets its room go.
  if (tags.capacity() > kKeptTagsCapacity && n <= kKeptTagsCapacity) [[unlikely]]
    tags.shrink_to_fit();
}

// dst = src, reusing the strings of dst and the spares.
void CopyTags(std::vector<std::string>& dst, const std::vector<std::string>& src, std::vector<std::string>* spare) {
  GrowTags(dst, src.size(), spare);
  for (size_t i = 0; i < src.size(); i++) AssignText(dst[i], src[i]);
  CutTags(dst, src.size(), spare);
}

// Copies the ordinary tags of `parsed` then `mapped` into `out`, then
// `plain` as they are (never special), reusing the strings already in
// `out`, and returns the special tags' values. With `hashes`, it is set
// to the tag hash of every tag of `out`, in the same order: the stored
// hash for the message's own tags, `plainHashes` for `plain` when it has
// one per tag, computed otherwise.
template <class B>
SpecialTags CollectTags(const std::vector<InternedString>& parsed, const B& mapped,
                        const std::vector<std::string>& plain, std::span<const uint64_t> plainHashes,
                        std::vector<std::string>& out, std::vector<uint64_t>* hashes,
                        std::vector<std::string>* spare = nullptr) {
  SpecialTags sp;
  const size_t most = parsed.size() + mapped.size() + plain.size();
  GrowTags(out, most, spare);
  if (hashes != nullptr) {
    // Filled by appending: no zeroing of entries about to be written.
    hashes->clear();
    hashes->reserve(most);
  }
  size_t n = 0;
  for (const InternedString& t : parsed) {
    const std::string_view tag(t);
    if (TakeSpecial(tag, sp)) continue;
    AssignText(out[n], tag);
    if (hashes != nullptr) hashes->push_back(t.tagHash());
    n++;
  }
  for (const auto& t : mapped) {
    const std::string_view tag(t);
    if (TakeSpecial(tag, sp)) continue;
    AssignText(out[n], tag);
    if (hashes != nullptr) hashes->push_back(tagset::HashTag(tag));
    n++;
  }
  const bool plainHashed = plainHashes.size() == plain.size();
  for (size_t i = 0; i < plain.size(); i++) {
    AssignText(out[n], plain[i]);
    if (hashes != nullptr) hashes->push_back(plainHashed ? plainHashes[i] : tagset::HashTag(plain[i]));
    n++;
  }
  CutTags(out, n, spare);
  return sp;
}

const std::vector<std::string> kNoTags;

// Host, origin, pod origin ID and cardinality from the special tags.
void ApplyMetadata(const SpecialTags& sp, std::string_view defaultHostname, std::string_view origin,
                   bool entityIDPrecedence, std::string& host, std::string& originOut, std::string& k8sOriginID,
                   std::string& cardinality) {
  AssignText(host, sp.hostSet ? sp.host : defaultHostname);
  if (!sp.entityID.empty() && entityIDPrecedence) {
    originOut.clear();
  } else {
    AssignText(originOut, origin);
  }
  if (!sp.entityID.empty() && sp.entityID != kEntityIDIgnoreValue) {
    k8sOriginID.assign(kPodUIDPrefix);
    k8sOriginID.append(sp.entityID);
  } else {
    k8sOriginID.clear();
  }
  AssignText(cardinality, sp.cardinality);
}

}  // namespace

namespace {

// Two empty texts need no exchange (those fields are most often empty).
void SwapText(std::string& a, std::string& b) noexcept {
  if (a.empty() && b.empty()) return;
  a.swap(b);
}

// The heap memory a record's texts and lists hold (an estimate).
size_t SampleHeldBytes(const metrics::MetricSample& s) {
  const auto text = [](const std::string& t) { return t.capacity() > 15 ? t.capacity() + 1 : 0; };
  size_t n = sizeof(metrics::MetricSample) + text(s.RawValue) + text(s.Name) + text(s.Host) + text(s.OriginID) +
             text(s.K8sOriginID) + text(s.Cardinality) + s.Tags.capacity() * sizeof(std::string) +
             s.tagHashes.capacity() * sizeof(uint64_t);
  for (const std::string& t : s.Tags) n += text(t);
  return n;
}

}  // namespace

size_t SampleList::HeldBytes() const {
  size_t bytes = 0;
  for (const metrics::MetricSample& s : items_) bytes += SampleHeldBytes(s);
  for (const std::string& t : spare_) bytes += sizeof(std::string) + (t.capacity() > 15 ? t.capacity() + 1 : 0);
  return bytes;
}

size_t SampleList::Release(size_t keep) {
  const size_t bytes = HeldBytes();
  std::vector<metrics::MetricSample>().swap(items_);
  items_.reserve(keep);
  std::vector<std::string>().swap(spare_);
  size_ = 0;
  return bytes;
}

void swapSamples(metrics::MetricSample& a, metrics::MetricSample& b) noexcept {
  // Every field of the record: one added to it must be added here (the
  // record would then outgrow this list of its fields).
  struct alignas(64) Fields {
    const metrics::MetricSample* Desc;
    std::optional<uint64_t> ContextKey;
    double Value;
    double SampleRate;
    double Timestamp;
    metrics::MetricType Mtype;
    bool FlushFirstValue;
    bool OwnerIsTexts;
    std::string RawValue;
    std::string Name;
    std::vector<std::string> Tags;
    std::vector<uint64_t> TagHashes;
    std::string Host;
    std::string OriginID;
    std::string K8sOriginID;
    std::string Cardinality;
    std::shared_ptr<const void> DescOwner;
  };
  static_assert(sizeof(metrics::MetricSample) == sizeof(Fields),
                "metrics::MetricSample changed: swap its new fields in swapSamples");
  SwapText(a.Name, b.Name);
  std::swap(a.Value, b.Value);
  SwapText(a.RawValue, b.RawValue);
  std::swap(a.Mtype, b.Mtype);
  a.Tags.swap(b.Tags);
  a.tagHashes.swap(b.tagHashes);
  std::swap(a.ContextKey, b.ContextKey);
  SwapText(a.Host, b.Host);
  std::swap(a.SampleRate, b.SampleRate);
  std::swap(a.Timestamp, b.Timestamp);
  std::swap(a.FlushFirstValue, b.FlushFirstValue);
  SwapText(a.OriginID, b.OriginID);
  SwapText(a.K8sOriginID, b.K8sOriginID);
  SwapText(a.Cardinality, b.Cardinality);
  std::swap(a.Desc, b.Desc);
  a.DescOwner.swap(b.DescOwner);
  std::swap(a.OwnerIsTexts, b.OwnerIsTexts);
}

void EnrichSettings::SetExtraTags(std::vector<std::string> tags) {
  extraTags = std::move(tags);
  extraTagHashes.clear();
  for (const std::string& t : extraTags) extraTagHashes.push_back(tagset::HashTag(t));
}

// ---- Steps -------------------------------------------------------------------------

void extractTagsMetadata(std::vector<std::string>& tags, std::string_view defaultHostname, std::string_view origin,
                         bool entityIDPrecedence, TagsMetadata& out) {
  // The values are copied out before the list is compacted, which moves
  // the strings they would otherwise view.
  std::string host, entityID, cardinality;
  SpecialTags sp;
  size_t n = 0;
  for (size_t i = 0; i < tags.size(); i++) {
    SpecialTags one;
    if (TakeSpecial(tags[i], one)) {
      if (one.hostSet) {
        sp.hostSet = true;
        host.assign(one.host);
      } else if (tags[i].starts_with(kEntityIDTagPrefix)) {
        entityID.assign(one.entityID);
      } else {
        cardinality.assign(one.cardinality);
      }
      continue;
    }
    if (n != i) tags[n] = std::move(tags[i]);
    n++;
  }
  tags.resize(n);
  sp.host = host;
  sp.entityID = entityID;
  sp.cardinality = cardinality;
  ApplyMetadata(sp, defaultHostname, origin, entityIDPrecedence, out.host, out.origin, out.k8sOriginID,
                out.cardinality);
}

bool isExcluded(std::string_view name, std::string_view metricPrefix,
                const std::vector<std::string>& metricPrefixBlacklist) {
  if (metricPrefix.empty()) return false;
  for (const auto& p : metricPrefixBlacklist) {
    // The first byte settles most names without a comparison call.
    if (p.empty() || (!name.empty() && name[0] == p[0] && name.starts_with(p))) return true;
  }
  return false;
}

bool isMetricBlocklisted(std::string_view name, const std::vector<std::string>& blocklist) {
  for (const auto& b : blocklist) {
    if (name == b) return true;
  }
  return false;
}

metrics::MetricType enrichMetricType(parsedMetricType t) {
  switch (t) {
    case parsedMetricType::gaugeType:
      return metrics::MetricType::Gauge;
    case parsedMetricType::countType:
      return metrics::MetricType::Counter;
    case parsedMetricType::distributionType:
      return metrics::MetricType::Distribution;
    case parsedMetricType::histogramType:
    case parsedMetricType::timingType:
      return metrics::MetricType::Histogram;
    case parsedMetricType::setType:
      return metrics::MetricType::Set;
  }
  return metrics::MetricType::Gauge;
}

std::string_view enrichEventPriority(eventPriority p) {
  return p == eventPriority::priorityLow ? metrics::kEventPriorityLow : metrics::kEventPriorityNormal;
}

std::string_view enrichEventAlertType(eventAlertType t) {
  switch (t) {
    case eventAlertType::alertTypeInfo:
      return metrics::kEventAlertTypeInfo;
    case eventAlertType::alertTypeWarning:
      return metrics::kEventAlertTypeWarning;
    case eventAlertType::alertTypeError:
      return metrics::kEventAlertTypeError;
    default:
      return metrics::kEventAlertTypeSuccess;
  }
}

metrics::ServiceCheckStatus enrichServiceCheckStatus(serviceCheckStatus s) {
  switch (s) {
    case serviceCheckStatus::serviceCheckStatusOK:
      return metrics::ServiceCheckStatus::OK;
    case serviceCheckStatus::serviceCheckStatusWarning:
      return metrics::ServiceCheckStatus::Warning;
    case serviceCheckStatus::serviceCheckStatusCritical:
      return metrics::ServiceCheckStatus::Critical;
    default:
      return metrics::ServiceCheckStatus::Unknown;
  }
}

// ---- Origin telemetry cache ---------------------------------------------------------------

namespace {

telemetry::Tags OriginTags(std::string_view state, std::string_view origin) {
  return telemetry::Tags{{"message_type", "metrics"}, {"state", std::string(state)}, {"origin", std::string(origin)}};
}

}  // namespace

std::shared_ptr<const cachedTagsOriginMap> OriginTelemetryCache::Get(std::string_view origin) {
  util::MutexLock lock(mu_);
  if (auto it = byOrigin_.find(origin); it != byOrigin_.end()) return it->second;

  // createOriginTagMaps
  const auto& processed = Telemetry().processed;
  auto entry = std::make_shared<cachedTagsOriginMap>();
  entry->origin.assign(origin);
  entry->okCnt = processed->WithTags(OriginTags("ok", origin));
  entry->errCnt = processed->WithTags(OriginTags("error", origin));
  byOrigin_.emplace(entry->origin, entry);
  order_.push_back(entry);
  if (order_.size() > kMaxOrigins) {
    auto oldest = order_.front();
    order_.pop_front();
    byOrigin_.erase(oldest->origin);
    processed->DeleteWithTags(OriginTags("ok", oldest->origin));
    processed->DeleteWithTags(OriginTags("error", oldest->origin));
  }
  return entry;
}

size_t OriginTelemetryCache::size() const {
  util::MutexLock lock(mu_);
  return order_.size();
}

bool OriginTelemetryCache::Contains(std::string_view origin) const {
  util::MutexLock lock(mu_);
  return byOrigin_.find(origin) != byOrigin_.end();
}

// ---- Metric samples -------------------------------------------------------------------------

namespace {

// enrichMetricSample, with `extraTags` appended to the tags of every
// sample (after the special tags were taken out).
void EnrichWithExtraTags(const parsedMetricSample& parsed, std::span<const std::string> mappedTags,
                         const std::vector<std::string>& extraTags, std::span<const uint64_t> extraTagHashes,
                         std::string_view name, const EnrichSettings& settings, std::string_view origin,
                         SampleList& samples) {
  const bool prefixed = !isExcluded(name, settings.metricPrefix, settings.metricPrefixBlacklist);
  const std::string_view prefix = prefixed ? std::string_view(settings.metricPrefix) : std::string_view();
  // The final name is prefix + name; compared without building it.
  for (const auto& b : settings.metricBlocklist) {
    if (b.size() == prefix.size() + name.size() && b.starts_with(prefix) && b.ends_with(name)) return;
  }

  const metrics::MetricType mtype = enrichMetricType(parsed.metricType);
  const size_t count = parsed.values.empty() ? 1 : parsed.values.size();
  const size_t first = samples.size();
  for (size_t i = 0; i < count; i++) {
    metrics::MetricSample& s = samples.Append();
    if (i == 0) {
      const SpecialTags sp = CollectTags(parsed.tags, mappedTags, extraTags, extraTagHashes, s.Tags, &s.tagHashes,
                                         &samples.spareStrings());
      ApplyMetadata(sp, settings.defaultHostname, origin, settings.entityIDPrecedenceEnabled, s.Host, s.OriginID,
                    s.K8sOriginID, s.Cardinality);
      AssignConcat(s.Name, prefix, name);
    } else {
      const metrics::MetricSample& head = samples[first];
      CopyTags(s.Tags, head.Tags, &samples.spareStrings());
      s.tagHashes = head.tagHashes;
      s.Host = head.Host;
      s.OriginID = head.OriginID;
      s.K8sOriginID = head.K8sOriginID;
      s.Cardinality = head.Cardinality;
      s.Name = head.Name;
    }
    s.Value = parsed.values.empty() ? parsed.value : parsed.values[i];
    AssignText(s.RawValue, parsed.setValue);
    s.Mtype = mtype;
    s.SampleRate = parsed.sampleRate;
    s.Timestamp = 0;
    s.FlushFirstValue = false;
    s.Desc = nullptr;
    // Name, host and tags are new: a key computed for the slot's earlier
    // content no longer holds.
    s.ContextKey.reset();
  }
}

}  // namespace

void enrichMetricSample(const parsedMetricSample& parsed, std::span<const std::string> mappedTags,
                        std::string_view name, const EnrichSettings& settings, std::string_view origin,
                        SampleList& samples) {
  EnrichWithExtraTags(parsed, mappedTags, kNoTags, {}, name, settings, origin, samples);
}

void MetricMessageTally::Flush() {
  if (samples == 0) return;
  Expvars().MetricPackets->Add(samples);
  Telemetry().processedOK->Add(static_cast<double>(samples));
  samples = 0;
}

util::Error parseMetricMessage(const EnrichSettings& settings, OriginTelemetryCache& origins, SampleList& samples,
                               parser& p, std::string_view message, std::string_view origin, bool originTelemetry) {
  return parseMetricMessage(settings, origins, samples, p, message, origin, originTelemetry, nullptr);
}

util::Error parseMetricMessage(const EnrichSettings& settings, OriginTelemetryCache& origins, SampleList& samples,
                               parser& p, std::string_view message, std::string_view origin, bool originTelemetry,
                               MetricMessageTally* tally) {
  const auto& tlm = Telemetry();
  const auto& vars = Expvars();
  telemetry::SimpleCounter* okCnt = tlm.processedOK.get();
  telemetry::SimpleCounter* errCnt = tlm.processedError.get();
  std::shared_ptr<const cachedTagsOriginMap> perOrigin;
  if (originTelemetry && !origin.empty()) {
    perOrigin = origins.Get(origin);
    okCnt = perOrigin->okCnt.get();
    errCnt = perOrigin->errCnt.get();
  }

  parsedMetricSample& parsed = p.sampleScratch();
  if (util::Error err = p.parseMetricSample(message, parsed)) {
    vars.MetricParseErrors->Add(1);
    errCnt->Inc();
    return err;
  }

  std::string_view name = parsed.name;
  std::span<const std::string> mappedTags;
  std::shared_ptr<const mapper::MapResult> mapped;
  if (settings.mapper) {
    mapped = settings.mapper->Map(name);
    if (mapped) {
      log::Tracef("Zepstatsd mapper: metric mapped from %q to %q with tags %v", name, mapped->Name, mapped->Tags);
      name = mapped->Name;
      mappedTags = mapped->Tags;
    }
  }

  // The extra tags go after the special ones are taken out, so they stay
  // ordinary tags; every sample of the message gets the same list.
  const size_t first = samples.size();
  EnrichWithExtraTags(parsed, mappedTags, settings.extraTags, settings.extraTagHashes, name, settings, origin,
                      samples);

  if (!parsed.values.empty()) p.pool().put(std::move(parsed.values));
  parsed.values = {};

  // Counted once per message, by the number of its samples.
  if (const size_t produced = samples.size() - first; produced > 0) {
    if (tally != nullptr && perOrigin == nullptr) {
      tally->samples += static_cast<int64_t>(produced);
      return {};
    }
    vars.MetricPackets->Add(static_cast<int64_t>(produced));
    if (produced == 1) {
      okCnt->Inc();
    } else {
      okCnt->Add(static_cast<double>(produced));
    }
  }
  return {};
}

// ---- Events and service checks ----------------------------------------------------------------

util::Error parseEventMessage(const EnrichSettings& settings, parser& p, std::string_view message,
                              std::string_view origin, metrics::Event& out) {
  parsedEvent& parsed = p.eventScratch();
  if (util::Error err = p.parseEvent(message, parsed)) {
    Expvars().EventParseErrors->Add(1);
    Bound().eventsError->Inc();
    return err;
  }

  // enrichEvent
  const std::span<const std::string> none;
  const SpecialTags sp = CollectTags(parsed.tags, none, settings.extraTags, {}, out.Tags, nullptr);
  ApplyMetadata(sp, settings.defaultHostname, origin, settings.entityIDPrecedenceEnabled, out.Host, out.OriginID,
                out.K8sOriginID, out.Cardinality);
  // The event's own host name field comes before the tags' and the default.
  if (!parsed.hostname.empty()) out.Host = parsed.hostname;
  out.Title = parsed.title;
  out.Text = parsed.text;
  out.Ts = parsed.timestamp;
  out.Priority.assign(enrichEventPriority(parsed.priority));
  out.AlertType.assign(enrichEventAlertType(parsed.alertType));
  out.AggregationKey = parsed.aggregationKey;
  out.SourceTypeName = parsed.sourceType;
  out.EventType.clear();
  out.EventContext.reset();

  Bound().eventsOK->Inc();
  Expvars().EventPackets->Add(1);
  return {};
}

util::Error parseServiceCheckMessage(const EnrichSettings& settings, parser& p, std::string_view message,
                                     std::string_view origin, metrics::ServiceCheck& out) {
  parsedServiceCheck& parsed = p.serviceCheckScratch();
  if (util::Error err = p.parseServiceCheck(message, parsed)) {
    Expvars().ServiceCheckParseErrors->Add(1);
    Bound().serviceChecksError->Inc();
    return err;
  }

  // enrichServiceCheck
  const std::span<const std::string> none;
  const SpecialTags sp = CollectTags(parsed.tags, none, settings.extraTags, {}, out.Tags, nullptr);
  ApplyMetadata(sp, settings.defaultHostname, origin, settings.entityIDPrecedenceEnabled, out.Host, out.OriginID,
                out.K8sOriginID, out.Cardinality);
  if (!parsed.hostname.empty()) out.Host = parsed.hostname;
  out.CheckName = parsed.name;
  out.Ts = parsed.timestamp;
  out.Status = enrichServiceCheckStatus(parsed.status);
  out.Message = parsed.message;

  Expvars().ServiceCheckPackets->Add(1);
  Bound().serviceChecksOK->Inc();
  return {};
}

}  // namespace kelvane::zepstatsd
