/*
 * Hashes spans and traces into signatures, decides from a trace ID and a rate whether to keep a
 * trace, and reads or writes sampling rates as span metrics. Span hashes are combined into a trace
 * signature that ignores span order and repeats. The functions share no state, and a missing rate
 * reads as 1.
 */
#include "pkg/trace/sampler/signature.h"

#include <algorithm>
#include <vector>

#include "pkg/trace/traceutil/traceutil.h"

namespace kelvane::trace::sampler {

Signature ServiceSignature::Hash() const {
  Sum32a h;
  h.Write(Name);
  h.WriteChar(',');
  h.Write(Env);
  return h.Sum32();
}

uint32_t ComputeSpanHash(const pb::Span& span, std::string_view env, bool withResource) {
  Sum32a h;
  h.Write(env);
  h.Write(span.Service);
  h.Write(span.Name);
  h.WriteChar(static_cast<unsigned char>(span.Error & 0xff));
  if (withResource) h.Write(span.Resource);
  if (span.Meta) {
    if (const std::string* v = span.Meta->Find("http.status_code")) h.Write(*v);
    if (const std::string* v = span.Meta->Find("error.type")) h.Write(*v);
  }
  return h.Sum32();
}

Signature ComputeSignatureWithRootAndEnv(const pb::Trace& trace, const pb::Span& root, std::string_view env) {
  const uint32_t r = ComputeSpanHash(root, env, true);
  std::vector<uint32_t> hashes;
  hashes.reserve(trace.size());
  for (const auto& s : trace) {
    if (s) hashes.push_back(ComputeSpanHash(*s, env, false));
  }
  // Sorting puts equal hashes side by side so that each value counts once; a repeated pair would
  // otherwise cancel out in the XOR. With r = 1 and hashes 5, 5, 9 the result is 1 ^ 5 ^ 9 = 13.
  std::sort(hashes.begin(), hashes.end());
  uint32_t sig = r;
  for (size_t i = 0; i < hashes.size(); ++i) {
    if (i == 0 || hashes[i] != hashes[i - 1]) sig ^= hashes[i];
  }
  return sig;
}

uint64_t RateThreshold(double rate) {
  const double t = rate * 18446744073709551616.0;  // 2^64
  constexpr double kTwo63 = 9223372036854775808.0;
  // Expects a rate below 1. The upper half is split so that the cast value stays below 2^63: for
  // 0.75, 2^62 is cast and the top bit put back, giving 3 x 2^62.
  if (t >= kTwo63) return static_cast<uint64_t>(t - kTwo63) | (uint64_t{1} << 63);
  return static_cast<uint64_t>(t);
}

bool SampleByRate(uint64_t traceID, double rate) {
  if (rate >= 1) return true;
  if (!(rate > 0)) return false;
  // A trace kept at one rate is also kept at every higher one. Trace ID 1 passes from a rate of
  // about 0.0602 up.
  return traceID * kKnuthFactor < RateThreshold(rate);
}

namespace {
double MetricOr(const pb::Span& s, std::string_view key, double fallback) {
  return traceutil::GetMetric(s, key).value_or(fallback);
}
void SetBelowOne(pb::Span& s, std::string_view key, double rate) {
  // Deleting the key at 1 or more clears an older value, and MetricOr then falls back to 1.
  if (rate < 1) {
    traceutil::SetMetric(s, key, rate);
  } else {
    traceutil::DeleteMetric(s, key);
  }
}
}  // namespace

double GetGlobalRate(const pb::Span& s) { return MetricOr(s, kKeySampleRate, 1); }
double GetClientRate(const pb::Span& s) { return MetricOr(s, kKeyClientRate, 1); }
void SetClientRate(pb::Span& s, double rate) { SetBelowOne(s, kKeyClientRate, rate); }
double GetPreSampleRate(const pb::Span& s) { return MetricOr(s, kKeyPreSampleRate, 1); }
void SetPreSampleRate(pb::Span& s, double rate) { SetBelowOne(s, kKeyPreSampleRate, rate); }
void SetEventExtractionRate(pb::Span& s, double rate) { SetBelowOne(s, kKeyEventExtractionRate, rate); }
void SetMaxEPSRate(pb::Span& s, double rate) { SetBelowOne(s, kKeyMaxEPSRate, rate); }
void SetAnalyzedSpan(pb::Span& s) { traceutil::SetMetric(s, kKeyAnalyzed, 1); }

std::pair<SamplingPriority, bool> GetSamplingPriority(const pb::TraceChunk& chunk) {
  if (chunk.Priority == pb::kPriorityNone) return {0, false};
  // A low byte of 255 becomes -1, and 258 becomes 2.
  return {static_cast<SamplingPriority>(static_cast<uint8_t>(chunk.Priority & 0xff)), true};
}

}  // namespace kelvane::trace::sampler
