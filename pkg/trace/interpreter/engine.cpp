#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "pkg/trace/interpreter/interpreter.h"
#include "pkg/trace/pb/internal/span_pool.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::interpreter {
namespace {

const std::string* Meta(const pb::Span& s, std::string_view key) { return s.Meta ? s.Meta->Find(key) : nullptr; }

// A signed decimal: an optional sign and digits only.
std::expected<int64_t, util::Error> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(util::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(util::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text));
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::unexpected(util::Errorf("strconv.ParseInt: parsing %q: value out of range", text));
    }
    v = v * 10 + d;
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::unexpected(util::Errorf("strconv.ParseInt: parsing %q: value out of range", text));
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

util::Error NotFound(std::string_view key) { return util::Errorf("field [%s] not found in Span", key); }

pb::SpanPtr Copy(const pb::Span& s) {
  pb::SpanPtr c = pb::internal::PooledSpan();
  *c = s;
  return c;
}

}  // namespace

namespace {

// The metadata of `s`; without it, why in `why` when that is given. The
// engine asks for no reason: most spans have no metadata, and writing the
// reason for each would cost more than the rest of their interpretation.
std::optional<SpanMetadata> Extract(const pb::Span& s, util::Error* why) {
  auto fail = [why](util::Error e) {
    if (why != nullptr) *why = std::move(e);
    return std::nullopt;
  };
  const std::string* host = Meta(s, "span.hostname");
  if (host == nullptr) return why ? fail(NotFound("span.hostname")) : std::nullopt;
  const std::string* pidText = Meta(s, "span.pid");
  if (pidText == nullptr) return why ? fail(NotFound("span.pid")) : std::nullopt;
  auto pid = ParseInt(*pidText);
  if (!pid) return fail(pid.error());
  const std::string* kind = Meta(s, "span.kind");
  if (kind == nullptr) return why ? fail(NotFound("span.kind")) : std::nullopt;
  int64_t created = NanosToMillis(s.Start);
  if (const std::string* st = Meta(s, "span.starttime")) {
    auto v = ParseInt(*st);
    if (!v) return fail(v.error());
    created = *v;
  }
  return SpanMetadata{"", created, *host, *pid, s.Type, *kind};
}

}  // namespace

std::expected<SpanMetadata, util::Error> ExtractSpanMetadata(const pb::Span& s) {
  util::Error why;
  if (auto m = Extract(s, &why)) return std::move(*m);
  return std::unexpected(std::move(why));
}

SpanInterpreterEngine::SpanInterpreterEngine(Config c) : config_(std::move(c)), default_(config_) {
  types_.emplace("process", std::make_unique<ProcessSpanInterpreter>(config_));
  types_.emplace("sql", std::make_unique<SQLSpanInterpreter>(config_));
  process_ = types_.at("process").get();
  sources_.emplace("traefik", std::make_unique<TraefikInterpreter>(config_));
  for (auto& [k, v] : NewOpenTelemetryInterpreters(config_)) sources_.emplace(k, std::move(v));
}

pb::Trace SpanInterpreterEngine::Interpret(const pb::Trace& trace) const {
  pb::Trace copy;
  copy.reserve(trace.size());
  for (const pb::SpanPtr& in : trace) {
    if (in) copy.push_back(Copy(*in));
  }
  InterpretInPlace(copy);
  return copy;
}

void SpanInterpreterEngine::InterpretInPlace(pb::Trace& trace) const {
  // Per span and per trace at debug: at hundreds of thousands of spans a
  // second, info lines would rotate everything else out of the log.
  const bool debug = log::ShouldLog(log::LogLevel::Debug);
  if (debug) log::Debugf("[kel] Interpreting %d spans", trace.size());
  // The spans that are not grouped stay in `trace`, moved towards its front
  // in their order; the groups follow them. Few sources per trace: a list
  // beats a map.
  std::vector<std::pair<std::string, std::vector<pb::SpanPtr>>> groups;
  size_t kept = 0;
  for (size_t i = 0; i < trace.size(); i++) {
    pb::SpanPtr& s = trace[i];
    if (!s) continue;
    auto keep = [&] {
      if (kept != i) trace[kept] = std::move(s);
      kept++;
    };
    if (Meta(*s, "span.serviceURN") != nullptr) {
      if (debug) log::Debugf("[kel] Append interpretedTrace for SpanID %v", s->SpanID);
      keep();
      continue;
    }
    if (debug) log::Debugf("[kel] Interpreting span %+v", s->String());
    default_.InterpretWithoutURN(*s);
    if (auto meta = Extract(*s, nullptr)) {
      auto it = types_.find(s->Type);
      const TypeInterpreter* t = it != types_.end() ? it->second.get() : process_;
      t->Interpret(SpanWithMeta{*s, *meta});
      keep();
      continue;
    }
    const std::string* source = Meta(*s, "source");
    if (source == nullptr) {
      keep();
      continue;
    }
    std::string key = *source == "openTelemetry" ? InterpretBasedOnInstrumentationLibrary(*s, *source) : *source;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& e) { return e.first == key; });
    if (g == groups.end()) {
      groups.emplace_back(std::move(key), std::vector<pb::SpanPtr>{});
      g = groups.end() - 1;
    }
    g->second.push_back(std::move(s));
  }
  trace.resize(kept);
  for (auto& [key, spans] : groups) {
    auto it = sources_.find(key);
    if (it == sources_.end()) {
      // No interpreter for the source: the spans go on as they came.
      for (auto& s : spans) trace.push_back(std::move(s));
      continue;
    }
    if (debug) log::Debugf("[kel] interpreted source '%s' span", key);
    for (auto& s : it->second->Interpret(std::move(spans))) trace.push_back(std::move(s));
  }
  if (debug) log::Debugf("[kel] Interpreted %d spans", trace.size());
}

}  // namespace kelvane::trace::interpreter
