// Small functions over spans and traces that the trace pipeline, the
// samplers, event extraction and the concentrator share: normalisation of
// operation names, services and tag values; UTF-8-safe truncation; the
// root, environment and top-level marks of a trace; span meta and metric
// accessors.
//
//   auto [name, why] = traceutil::NormalizeName(span.Name);
//   if (why == traceutil::ReasonEmpty()) ...        // compare by identity
//   span.Service = traceutil::NormalizeService(span.Service, "python").value;
//   std::string env = traceutil::NormalizeTag("Env:Prod");   // "env:prod"
//   pb::Span* root = traceutil::GetRoot(chunk.Spans);
//   traceutil::ComputeTopLevel(chunk.Spans);
//
// Nothing here has tasks or locks of its own except the bounded memo of
// fallback service names; everything runs on the caller's worker.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/trace.h"

namespace kelvane::trace::traceutil {

inline constexpr size_t kMaxNameLen = 500;
inline constexpr size_t kMaxServiceLen = 500;
inline constexpr size_t kMaxTagChars = 500;
inline constexpr size_t kMaxTagScanBytes = 1000;
inline constexpr size_t kDefaultResourceLimit = 5000;
inline constexpr size_t kBigResourceLimit = 15000;
// Distinct tracer languages whose fallback service name is remembered;
// later ones get their name built on each call.
inline constexpr size_t kMaxFallbackMemo = 256;

inline constexpr std::string_view kDefaultSpanName = "unnamed_operation";
inline constexpr std::string_view kDefaultServiceName = "unnamed-service";

inline constexpr std::string_view kTopLevelKey = "_top_level";
inline constexpr std::string_view kTracerTopLevelKey = "_zr.top_level";
inline constexpr std::string_view kMeasuredKey = "_zr.measured";

// Why a normaliser changed its input. The three values are created once;
// tell them apart by identity (pointer comparison), never by text.
struct Reason {
  std::string_view text;
};
const Reason* ReasonEmpty();    // "empty"
const Reason* ReasonTooLong();  // "too long"
const Reason* ReasonInvalid();  // "invalid"

// A normalised text and the reason it differs from the input (null: none).
struct Normalized {
  std::string value;
  const Reason* reason = nullptr;
};

Normalized NormalizeName(std::string_view name);
Normalized NormalizeService(std::string_view service, std::string_view language);
// Lower-cased, letters, digits and ":./-" kept, other runs become one "_",
// trimmed at both ends, at most 500 characters.
std::string NormalizeTag(std::string_view v);
// Whether NormalizeTag and NormalizeName give the text back unchanged (a
// scan, no copy): what tracers send almost always is.
bool IsNormalizedTag(std::string_view v);
bool IsNormalizedName(std::string_view name);
namespace detail {
// The rules applied character by character, without the check above (for tests).
std::string NormalizeTagFully(std::string_view v);
Normalized NormalizeNameFully(std::string_view name);
}  // namespace detail
// The longest prefix of at most n bytes that does not end inside a UTF-8
// character.
std::string_view TruncateUTF8(std::string_view s, size_t n);
// The resource cut to the resource limit; `second` is true when it was
// within the limit.
std::pair<std::string_view, bool> TruncateResource(std::string_view resource);

// Sets the process-wide resource limit from the feature switch
// "big_resource"; called once at start, before any worker runs.
void InitResourceLimit();
size_t ResourceLimit();

// The root span of the trace (null for an empty trace).
pb::Span* GetRoot(const pb::Trace& trace);
// Meta "env" of the first span that has it (even when empty); "" otherwise.
std::string GetEnv(const pb::Trace& trace);
// Marks the top-level spans with "_top_level" = 1.
void ComputeTopLevel(const pb::Trace& trace);

// ---- span accessors ----
std::optional<std::string_view> GetMeta(const pb::Span& s, std::string_view key);
std::string_view GetMetaDefault(const pb::Span& s, std::string_view key, std::string_view fallback);
void SetMeta(pb::Span& s, std::string_view key, std::string_view value);
std::optional<double> GetMetric(const pb::Span& s, std::string_view key);
void SetMetric(pb::Span& s, std::string_view key, double value);
// Removes a metric; nothing when absent.
void DeleteMetric(pb::Span& s, std::string_view key);
bool HasTopLevel(const pb::Span& s);
bool IsMeasured(const pb::Span& s);
void SetTopLevel(pb::Span& s);
void UpdateTracerTopLevel(pb::Span& s);

}  // namespace kelvane::trace::traceutil
