/*
 * Checks and repairs spans in place. NormalizeTrace walks a chunk, compares trace IDs and calls
 * NormalizeSpan for each span; that one refuses zero IDs and then runs the field helpers, whose
 * order matters because the resource falls back to the finished name. An error stops the walk,
 * while a repair raises a counter in most cases and the walk goes on. Truncate and
 * NormalizeStatsGroup are separate entry points that touch no counters.
 */
#include "pkg/trace/traceutil/normalize.h"

#include <charconv>
#include <limits>
#include <string>
#include <unordered_set>

#include "pkg/trace/features/features.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::traceutil {

namespace {

void NormalizeService(NormalizeCounters& c, std::string_view language, pb::Span& s) {
  // A service that already meets the rules returns here, without building a new string.
  if (!s.Service.empty() && s.Service.size() <= kMaxServiceLen && IsNormalizedTag(s.Service)) return;
  Normalized n = traceutil::NormalizeService(s.Service, language);
  if (n.reason == ReasonEmpty()) {
    // Relaxed order is enough for the counters: each is a plain tally, and no other data is
    // published through it.
    c.SpansMalformed.ServiceEmpty.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("Fixing malformed trace. Service is empty (reason:service_empty), setting span.service=%s: %s", n.value,
                s.String());
  } else if (n.reason == ReasonTooLong()) {
    c.SpansMalformed.ServiceTruncate.fetch_add(1, std::memory_order_relaxed);
    log::Debugf(
        "Fixing malformed trace. Service is too long (reason:service_truncate), truncating span.service to length=%d: "
        "%s",
        kMaxServiceLen, s.String());
  } else if (n.reason == ReasonInvalid()) {
    c.SpansMalformed.ServiceInvalid.fetch_add(1, std::memory_order_relaxed);
    log::Debugf(
        "Fixing malformed trace. Service is invalid (reason:service_invalid), replacing invalid span.service=%s with "
        "fallback span.service=%s: %s",
        s.Service, n.value, s.String());
  }
  // The assignment comes last because the messages above print both the old service and its
  // replacement.
  s.Service = std::move(n.value);
}

void NormalizeName(NormalizeCounters& c, pb::Span& s) {
  // The same pattern as for the service: leave a good name alone, otherwise count the reason, log
  // the old span, then replace.
  if (IsNormalizedName(s.Name)) return;
  Normalized n = traceutil::NormalizeName(s.Name);
  if (n.reason == ReasonEmpty()) {
    c.SpansMalformed.SpanNameEmpty.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("Fixing malformed trace. Name is empty (reason:span_name_empty), setting span.name=%s: %s", n.value,
                s.String());
  } else if (n.reason == ReasonTooLong()) {
    c.SpansMalformed.SpanNameTruncate.fetch_add(1, std::memory_order_relaxed);
    log::Debugf(
        "Fixing malformed trace. Name is too long (reason:span_name_truncate), truncating span.name to length=%d: %s",
        kMaxNameLen, s.String());
  } else if (n.reason == ReasonInvalid()) {
    c.SpansMalformed.SpanNameInvalid.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("Fixing malformed trace. Name is invalid (reason:span_name_invalid), setting span.name=%s: %s", n.value,
                s.String());
  }
  s.Name = std::move(n.value);
}

void NormalizeTimes(NormalizeCounters& c, pb::Span& s) {
  // Negative durations must go first: now - s.Duration further down would otherwise put the start
  // in the future.
  if (s.Duration < 0) {
    c.SpansMalformed.InvalidDuration.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("Fixing malformed trace. Duration is invalid (reason:invalid_duration), setting span.duration=0: %s",
                s.String());
    s.Duration = 0;
  }
  // The end must fit a signed 64-bit value; a negative start leaves more
  // room than the type has, which the comparison below must not overflow.
  if (s.Start > 0 && s.Duration > std::numeric_limits<int64_t>::max() - s.Start) {
    c.SpansMalformed.InvalidDuration.fetch_add(1, std::memory_order_relaxed);
    log::Debugf(
        "Fixing malformed trace. Duration is too large and causes overflow (reason:invalid_duration), setting "
        "span.duration=0: %s",
        s.String());
    s.Duration = 0;
  }
  if (s.Start < kYear2000Nanos) {
    c.SpansMalformed.InvalidStartDate.fetch_add(1, std::memory_order_relaxed);
    log::Debugf(
        "Fixing malformed trace. Start date is invalid (reason:invalid_start_date), setting span.start=time.now(): %s",
        s.String());
    const int64_t now = util::Now().time_since_epoch().count();
    // The span is placed so that it ends now: a start of 0 with a duration of 5 s becomes now - 5
    // s. A duration longer than the time since 1970 would make that negative, so the start is then
    // now itself.
    s.Start = now - s.Duration < 0 ? now : now - s.Duration;
  }
}

void NormalizeMeta(NormalizeCounters& c, pb::Span& s) {
  if (!s.Meta) return;
  // The env tag is rewritten without a counter or a log line, unlike the status code, which is
  // dropped.
  if (std::string* env = s.Meta->Find("env"); env && !IsNormalizedTag(*env)) *env = NormalizeTag(*env);
  if (const std::string* code = s.Meta->Find("http.status_code"); code && !IsValidStatusCode(*code)) {
    c.SpansMalformed.InvalidHTTPStatusCode.fetch_add(1, std::memory_order_relaxed);
    // code points into the map, so it has to be logged before the entry is erased.
    log::Debugf(
        "Fixing malformed trace. HTTP status code is invalid (reason:invalid_http_status_code), dropping invalid "
        "http.status_code=%s: %s",
        *code, s.String());
    (void)s.Meta->Erase("http.status_code");  // known present
  }
}

// The dots are added after the cut and are not counted in n: a value cut at 25000 bytes can end up
// with 25003.
std::string WithEllipsis(std::string_view s, size_t n) {
  std::string out(TruncateUTF8(s, n));
  out += "...";
  return out;
}

}  // namespace

bool IsValidStatusCode(std::string_view code) {
  uint64_t v = 0;
  const char* end = code.data() + code.size();
  auto [p, ec] = std::from_chars(code.data(), end, v);
  // The whole text must be digits: "200" passes, "200 " stops before the end, and a number too
  // large for 64 bits sets ec. Leading zeros are accepted, so "0200" counts as 200. The empty test
  // comes first because code[0] must not be read from an empty view.
  if (code.empty() || ec != std::errc() || p != end || code[0] == '-' || code[0] == '+') return false;
  return v >= 100 && v <= 599;
}

util::Error NormalizeSpan(NormalizeCounters& c, std::string_view language, pb::Span& s) {
  // Both ID checks precede the repairs, so a span refused here is left unchanged.
  if (s.TraceID == 0) {
    c.TracesDropped.TraceIDZero.fetch_add(1, std::memory_order_relaxed);
    return util::Errorf("TraceID is zero (reason:trace_id_zero): %s", s.String());
  }
  if (s.SpanID == 0) {
    c.TracesDropped.SpanIDZero.fetch_add(1, std::memory_order_relaxed);
    return util::Errorf("SpanID is zero (reason:span_id_zero): %s", s.String());
  }
  NormalizeService(c, language, s);
  // With the feature on, the component tag replaces the operation name. This has to happen before
  // NormalizeName, so that the tag's text goes through the name rules too.
  if (s.Meta && features::Has("component2name")) {
    if (const std::string* comp = s.Meta->Find("component")) s.Name = *comp;
  }
  NormalizeName(c, s);
  if (s.Resource.empty()) {
    c.SpansMalformed.ResourceEmpty.fetch_add(1, std::memory_order_relaxed);
    log::Debugf("Fixing malformed trace. Resource is empty (reason:resource_empty), setting span.resource=%s: %s",
                s.Name, s.String());
    // The name is already repaired at this point, so the fallback resource is a normalized name.
    s.Resource = s.Name;
  }
  // A span whose three IDs are equal, say all 7, would be its own parent; 0 makes it a root. This
  // repair is logged but not counted.
  if (s.ParentID == s.TraceID && s.ParentID == s.SpanID) {
    s.ParentID = 0;
    log::Debugf("span.normalize: `ParentID`, `TraceID` and `SpanID` are the same; `ParentID` set to 0: %d", s.TraceID);
  }
  NormalizeTimes(c, s);
  if (s.Type.size() > kMaxTypeLen) {
    c.SpansMalformed.TypeTruncate.fetch_add(1, std::memory_order_relaxed);
    log::Debugf(
        "Fixing malformed trace. Type is too long (reason:type_truncate), truncating span.type to length=%d: %s",
        kMaxTypeLen, s.String());
    s.Type = std::string(TruncateUTF8(s.Type, kMaxTypeLen));
  }
  NormalizeMeta(c, s);
  return {};
}

util::Error NormalizeTrace(NormalizeCounters& c, std::string_view language, const pb::Trace& spans) {
  if (spans.empty()) {
    c.TracesDropped.EmptyTrace.fetch_add(1, std::memory_order_relaxed);
    return util::Error("trace is empty (reason:empty_trace)");
  }
  // The first entry sets the ID that the others must match. If it is null the ID is 0, and a later
  // span is refused either as foreign or for its own zero trace ID.
  const uint64_t traceID = spans.front() ? spans.front()->TraceID : 0;
  // Small chunks are searched linearly; a set only for large ones.
  constexpr size_t kLinear = 32;
  std::unordered_set<uint64_t> seenSet;
  if (spans.size() > kLinear) seenSet.reserve(spans.size());
  // The IDs of the spans before, beside each other (not behind each record).
  uint64_t seen[kLinear];
  size_t seenCount = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    pb::Span* s = spans[i].get();
    if (s == nullptr) continue;  // nil entries are dropped by the intake
    // Compared before the repair, so a foreign span is not altered. A first span with trace ID 0
    // passes this test and is refused by NormalizeSpan.
    if (s->TraceID != traceID) {
      c.TracesDropped.ForeignSpan.fetch_add(1, std::memory_order_relaxed);
      return util::Errorf(
          "trace has foreign span (reason:foreign_span, The subsequent traces do not contain the same traceId as the "
          "first span): %s",
          s->String());
    }
    if (auto err = NormalizeSpan(c, language, *s)) return err;
    bool dup = false;
    if (spans.size() > kLinear) {
      dup = !seenSet.insert(s->SpanID).second;
    } else {
      for (size_t j = 0; j < seenCount && !dup; ++j) dup = seen[j] == s->SpanID;
      // The array cannot overflow: this branch runs for at most 32 entries and each stores one ID.
      // Only the first seenCount elements are read, so the array needs no initial values.
      seen[seenCount++] = s->SpanID;
    }
    // A duplicate is counted and logged but stays in the chunk. Each repeat counts once: span IDs
    // 5, 5, 5 add 2.
    if (dup) {
      c.SpansMalformed.DuplicateSpanID.fetch_add(1, std::memory_order_relaxed);
      log::Debugf("Found malformed trace with duplicate span ID (reason:duplicate_span_id): %s", s->String());
    }
  }
  return {};
}

void Truncate(pb::Span& s) {
  const size_t limit = ResourceLimit();
  if (s.Resource.size() > limit) {
    // Logged before the cut, so the message holds the full resource.
    log::Debugf("span.truncate: truncated `Resource` (max %d chars): %s", limit, s.Resource);
    s.Resource.resize(TruncateUTF8(s.Resource, limit).size());
  }
  if (s.Meta) {
    bool longKey = false;
    // This pass shortens values in place and only notes whether a long key exists. The map is
    // rebuilt just in that case, which spares ordinary spans the copy.
    for (auto& e : *s.Meta) {
      if (e.value.size() > kMaxMetaValueLen) e.value = WithEllipsis(e.value, kMaxMetaValueLen);
      longKey = longKey || e.key.size() > kMaxMetaKeyLen;
    }
    if (longKey) {
      pb::StringMap out;
      out.reserve(s.Meta->size());
      for (auto& e : *s.Meta) {
        // Keys that agree up to the cut come out equal, so their values are then set under one
        // key.
        if (e.key.size() > kMaxMetaKeyLen) {
          log::Debugf("span.truncate: truncating `Meta` key (max %d chars): %s", kMaxMetaKeyLen, e.key);
          // Values are moved out of the old map, which is not read again before it is replaced
          // below. They were already shortened by the first pass.
          out.Set(WithEllipsis(e.key, kMaxMetaKeyLen), std::move(e.value));
        } else {
          out.Set(e.key, std::move(e.value));
        }
      }
      s.Meta = std::move(out);
    }
  }
  if (s.Metrics) {
    bool longKey = false;
    // Metric values are numbers, so only the keys need a bound.
    for (const auto& e : *s.Metrics) longKey = longKey || e.key.size() > kMaxMetaKeyLen;
    if (longKey) {
      pb::FloatMap out;
      out.reserve(s.Metrics->size());
      for (const auto& e : *s.Metrics) {
        if (e.key.size() > kMaxMetaKeyLen) {
          log::Debugf("span.truncate: truncating `Metrics` key (max %d chars): %s", kMaxMetaKeyLen, e.key);
          out.Set(WithEllipsis(e.key, kMaxMetaKeyLen), e.value);
        } else {
          out.Set(e.key, e.value);
        }
      }
      s.Metrics = std::move(out);
    }
  }
}

// The name is settled first, because an empty resource takes it over as in NormalizeSpan. The
// reasons returned with the name and service are ignored.
void NormalizeStatsGroup(pb::ClientGroupedStats& g, std::string_view language) {
  g.Name = traceutil::NormalizeName(g.Name).value;
  g.Service = traceutil::NormalizeService(g.Service, language).value;
  if (g.Resource.empty()) g.Resource = g.Name;
  // Only the length of the shortened resource is used, to cut the string in place. This also
  // applies to a resource just taken from the name.
  g.Resource.resize(TruncateResource(g.Resource).first.size());
}

}  // namespace kelvane::trace::traceutil
