// Trace and service signatures, and the span metadata the samplers read and
// write: the keep test by rate (the same answer for a trace ID in every
// component), the sampling rate keys, the chunk's sampling priority.
//
//   Signature sig = ComputeSignatureWithRootAndEnv(chunk.Spans, *root, env);
//   uint64_t pair = ServiceSignature{"web", "prod"}.Hash();
//   if (SampleByRate(root->TraceID, 0.25)) ...
//   SetClientRate(*root, 0.5);                     // "_zr1.sr.rcusr", removed at >= 1
//   auto [prio, ok] = GetSamplingPriority(chunk);   // low byte; unset is (0, false)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/trace/pb/tracer_payload.h"

namespace kelvane::trace::sampler {

using Signature = uint64_t;
using SamplingPriority = int8_t;

// 32-bit FNV-1a.
class Sum32a {
 public:
  void Write(std::string_view s) {
    for (unsigned char c : s) WriteChar(c);
  }
  void WriteChar(unsigned char c) { state_ = (state_ ^ c) * 16777619u; }
  uint32_t Sum32() const { return state_; }

 private:
  uint32_t state_ = 2166136261u;
};

// A (service, environment) pair, the key of the rates by service.
struct ServiceSignature {
  std::string Name;
  std::string Env;

  // "service:<Name>,env:<Env>"
  std::string String() const { return "service:" + Name + ",env:" + Env; }
  // FNV-1a 32 of Name, "," and Env, widened.
  Signature Hash() const;
  friend bool operator==(const ServiceSignature&, const ServiceSignature&) = default;
};

struct ServiceSignatureHash {
  size_t operator()(const ServiceSignature& s) const { return static_cast<size_t>(s.Hash()); }
};

uint32_t ComputeSpanHash(const pb::Span& span, std::string_view env, bool withResource);
// The trace must not be empty.
Signature ComputeSignatureWithRootAndEnv(const pb::Trace& trace, const pb::Span& root, std::string_view env);

// ---- keep test and rate keys ----
inline constexpr uint64_t kKnuthFactor = 1111111111111111111ULL;
inline constexpr std::string_view kKeySampleRate = "_sample_rate";
inline constexpr std::string_view kKeyClientRate = "_zr1.sr.rcusr";
inline constexpr std::string_view kKeyPreSampleRate = "_zr1.sr.rapre";
inline constexpr std::string_view kKeyEventExtractionRate = "_zr1.sr.eausr";
inline constexpr std::string_view kKeyMaxEPSRate = "_zr1.sr.eamax";
inline constexpr std::string_view kKeyAnalyzed = "_zr.analyzed";

// True when rate >= 1; otherwise (traceID x 1111111111111111111) mod 2^64 is
// compared with rate x 2^64. A rate of 0 or less (or NaN) keeps nothing.
bool SampleByRate(uint64_t traceID, double rate);
// rate x 2^64 as an unsigned 64-bit threshold, truncated.
uint64_t RateThreshold(double rate);

double GetGlobalRate(const pb::Span& s);
double GetClientRate(const pb::Span& s);
void SetClientRate(pb::Span& s, double rate);
double GetPreSampleRate(const pb::Span& s);
void SetPreSampleRate(pb::Span& s, double rate);
void SetEventExtractionRate(pb::Span& s, double rate);
void SetMaxEPSRate(pb::Span& s, double rate);
void SetAnalyzedSpan(pb::Span& s);
std::pair<SamplingPriority, bool> GetSamplingPriority(const pb::TraceChunk& chunk);

}  // namespace kelvane::trace::sampler
