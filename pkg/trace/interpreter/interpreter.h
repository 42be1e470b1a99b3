// The span interpreter: gives every span of a trace its topology identity
// in its meta map ("span.serviceName", "span.serviceURN", and where the
// span tells enough, "span.serviceType" and "span.serviceInstanceURN"), so
// that the receiver can tie traces to the components it knows.
//
//   interpreter::Config cfg;                       // {"db.instance"}
//   interpreter::SpanInterpreterEngine engine(cfg);
//   pb::Trace out = engine.Interpret(chunk.Spans); // deep copies; the input is unchanged
//
// The engine names every span that is not interpreted yet (the default
// interpreter), then routes it: a span that carries the process metadata
// of the product's own tracers ("span.hostname", "span.pid", "span.kind")
// goes to the interpreter of its type ("process" for any type without one);
// a span without it goes by its "source" meta value to a source
// interpreter, which sees all spans of that source in the trace at once
// (Traefik, the OpenTelemetry instrumentations). Spans of a source without
// an interpreter stay in the trace as they came, with their group. The
// result holds the spans that were not grouped, in their order, then the
// groups.
//
// Everything here is read-only after construction: Interpret runs on many
// threads at once without a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/trace/pb/span.h"
#include "pkg/trace/pb/trace.h"
#include "pkg/util/error.h"

namespace kelvane::trace::interpreter {

// The interpreter's settings (`apm_config.span_interpreter`).
struct Config {
  // Meta keys whose values are appended to the service name.
  std::vector<std::string> ServiceIdentifiers{"db.instance"};
};

// What the product's own tracers report about the process behind a span.
struct SpanMetadata {
  std::string ServiceName;  // left empty by the engine
  int64_t CreateTime = 0;   // milliseconds
  std::string Hostname;
  int64_t PID = 0;
  std::string Type;
  std::string Kind;
};

// A span with its metadata, as a type interpreter receives it.
struct SpanWithMeta {
  pb::Span& Span;
  const SpanMetadata& Meta;
};

// The metadata of a span, or why it has none: "field [span.pid] not found
// in Span", or the error of parsing "span.pid" / "span.starttime".
std::expected<SpanMetadata, util::Error> ExtractSpanMetadata(const pb::Span& s);
// n / 1,000,000, truncated toward zero.
constexpr int64_t NanosToMillis(int64_t n) { return n / 1'000'000; }

// The base of every interpreter: the shared configuration and the two
// identifier makers.
class Interpreter {
 public:
  explicit Interpreter(const Config& c) : Config_(c) {}
  // "urn:service:/<name>"
  static std::string CreateServiceURN(std::string_view name);
  // "urn:service-instance:/<name>:/<host>:<pid>:<createTime>"
  static std::string CreateServiceInstanceURN(std::string_view name, std::string_view host, int64_t pid,
                                              int64_t createTime);

 protected:
  const Config& Config_;
};

class TypeInterpreter {
 public:
  virtual ~TypeInterpreter() = default;
  virtual pb::Span& Interpret(SpanWithMeta s) const = 0;
};

class SourceInterpreter {
 public:
  virtual ~SourceInterpreter() = default;
  // The same spans in the same order, changed; empty when one of them
  // cannot be mapped (the whole group leaves the trace).
  virtual std::vector<pb::SpanPtr> Interpret(std::vector<pb::SpanPtr> spans) const = 0;
};

// Writes "span.serviceName" and "span.serviceURN".
class DefaultSpanInterpreter final : public Interpreter {
 public:
  using Interpreter::Interpreter;
  pb::Span& Interpret(pb::Span& s) const { return Interpret(s, false); }
  // The same for a span just found without "span.serviceURN".
  pb::Span& InterpretWithoutURN(pb::Span& s) const { return Interpret(s, true); }
  // `Service`, then ":" and the values of the configured identifier keys
  // present on the span, joined by ":".
  std::string ServiceName(const pb::Span& s) const;

 private:
  pb::Span& Interpret(pb::Span& s, bool urnAbsent) const;
};

// Type "process" and every type without an interpreter of its own.
class ProcessSpanInterpreter final : public Interpreter, public TypeInterpreter {
 public:
  using Interpreter::Interpreter;
  pb::Span& Interpret(SpanWithMeta s) const override;
  // "jvm" -> "java"; any other value -> "process".
  static std::string_view LanguageToComponentType(std::string_view language);
};

// Type "sql": "span.serviceType" from "db.type", else "database".
class SQLSpanInterpreter final : public Interpreter, public TypeInterpreter {
 public:
  using Interpreter::Interpreter;
  pb::Span& Interpret(SpanWithMeta s) const override;
};

// Source "traefik": client and server spans of the proxy.
class TraefikInterpreter final : public Interpreter, public SourceInterpreter {
 public:
  using Interpreter::Interpreter;
  std::vector<pb::SpanPtr> Interpret(std::vector<pb::SpanPtr> spans) const override;
  // "urn:service-instance:/<name>:/<host>"
  static std::string CreateServiceInstanceURN(std::string_view name, std::string_view host);
};

// The error class of a failed HTTP span: "4xx" or "5xx" in
// "span.errorClass" when `Error` is set and "http.status_code" says so.
void InterpretHTTPError(pb::Span& s);

// The host of a URL as Traefik reports it: no user information, port or
// IPv6 brackets; empty without an authority. An error for a text that is
// not a URL.
std::expected<std::string, util::Error> URLHostname(std::string_view url);

// ---- OpenTelemetry ----

// The source key for a span whose "source" is "openTelemetry", by its
// "instrumentation_library" (and for the AWS SDK, "aws.service.identifier");
// `source` itself when neither names a known module.
std::string InterpretBasedOnInstrumentationLibrary(const pb::Span& s, std::string_view source);

// The OpenTelemetry source interpreters, by source key.
std::map<std::string, std::unique_ptr<SourceInterpreter>, std::less<>> NewOpenTelemetryInterpreters(const Config& c);

// ---- the engine ----

class SpanInterpreterEngine {
 public:
  // The engine keeps its own copy of `c`, shared by every interpreter.
  explicit SpanInterpreterEngine(Config c);
  SpanInterpreterEngine(const SpanInterpreterEngine&) = delete;
  SpanInterpreterEngine& operator=(const SpanInterpreterEngine&) = delete;
  // A new trace of deep copies of `trace`'s spans, interpreted.
  pb::Trace Interpret(const pb::Trace& trace) const;
  // The same result in `trace` itself, its own records changed and
  // reordered rather than copied: for a caller that would replace the
  // trace with the result anyway.
  void InterpretInPlace(pb::Trace& trace) const;

 private:
  const Config config_;
  DefaultSpanInterpreter default_;
  std::map<std::string, std::unique_ptr<SourceInterpreter>, std::less<>> sources_;
  std::map<std::string, std::unique_ptr<TypeInterpreter>, std::less<>> types_;
  const TypeInterpreter* process_ = nullptr;
};

}  // namespace kelvane::trace::interpreter
