/*
 * Maps OpenTelemetry spans to the names, service words and URNs the receiver expects. A span's
 * instrumentation library, and for the AWS SDK its service word, first selects a source key; the
 * spans under that key then go as a group to one interpreter. Each such interpreter is the same
 * class around a different mapping function, which reads the required meta values and returns the
 * parts of the result. A shared builder writes these parts into the span, except for one mapping
 * that writes the span itself. A mapping that returns nothing empties its whole group.
 */
#include <functional>
#include <optional>

#include "pkg/trace/interpreter/interpreter.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::trace::interpreter {
namespace {

// The source keys: "openTelemetry" and the module's name.
std::string Key(std::string_view module) { return "openTelemetry" + std::string(module); }

// Built on first call, which C++ makes safe across threads, and never changed afterwards, so the
// returned reference stays valid for callers on any thread.
const std::string& KeyLambdaEntry() {
  static const std::string k = Key("LambdaEntry");
  return k;
}
const std::string& KeyHTTP() {
  static const std::string k = Key("Http");
  return k;
}
const std::string& KeyKelvane() {
  static const std::string k = Key("Kelvane");
  return k;
}

// The AWS SDK's modules: key and the service word compared against
// "aws.service.identifier", in the order they are compared.
struct AwsModule {
  // Keeps the capitals of the module name while `word` is lowered: "StepFunctions" gives
  // "openTelemetryStepFunctions" and "stepfunctions".
  std::string key;
  std::string word;
};
const std::vector<AwsModule>& AwsModules() {
  static const std::vector<AwsModule> m = [] {
    std::vector<AwsModule> out;
    for (std::string_view name : {"Lambda", "SQS", "SNS", "S3", "StepFunctions"}) {
      std::string word(name);
      // The cast to unsigned char is needed because std::tolower is undefined for negative values,
      // which a plain char may hold.
      for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.push_back({Key(name), word});
    }
    return out;
  }();
  return m;
}

// Creates the map when the span has none, so callers can write at once.
pb::StringMap& OtelMeta(pb::Span& s) {
  if (!s.Meta) s.Meta.emplace();
  return *s.Meta;
}

// Lower case of a UTF-8 text: ASCII letters, and the Latin-1, Greek and
// Cyrillic capitals of two bytes; other sequences are kept.
std::string Lower(std::string_view in) {
  // The result has the same length as the input, as each handled capital and its small letter take
  // equally many bytes.
  std::string out(in);
  for (size_t i = 0; i < out.size(); i++) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (c >= 0xC0 && c < 0xE0 && i + 1 < out.size()) {
      const auto d = static_cast<unsigned char>(out[i + 1]);
      // Joins the payload bits of the two bytes: C3 89 gives 0xC9, whose small letter 0xE9 is
      // written back as C3 A9.
      unsigned cp = ((c & 0x1Fu) << 6) | (d & 0x3Fu);
      unsigned lower = cp;
      // 0xD7 is the multiplication sign and 0x3A2 is unassigned; both lie inside the capital
      // ranges but have no small letter 32 places on.
      if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2)) {
        lower = cp + 32;
      } else if (cp >= 0x410 && cp <= 0x42F) {
        lower = cp + 32;
      } else if (cp >= 0x400 && cp <= 0x40F) {
        // This Cyrillic row lies 80 places before its small letters, not 32: 0x401 becomes 0x451.
        lower = cp + 80;
      }
      if (lower != cp && lower < 0x800) {
        // The lead byte is rewritten too, since it can change: 0x3A3 is CE A3, but its small
        // letter 0x3C3 is CF 83.
        out[i] = static_cast<char>(0xC0 | (lower >> 6));
        out[i + 1] = static_cast<char>(0x80 | (lower & 0x3F));
      }
      // Steps over the second byte, which was handled together with its lead.
      i++;
    }
  }
  return out;
}

// Keeps empty parts, so a position in the result has a fixed meaning: "a::b" gives "a", "" and
// "b". An empty text gives one empty part, so the result is never empty.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// A required meta value: present and not empty.
std::optional<std::string> GetSpanMeta(std::string_view tag, const pb::Span& s, std::string_view key) {
  // An empty value is treated like a missing one. The value is returned as a copy, so it stays
  // usable while the mapping writes to the same map.
  const std::string* v = s.Meta ? s.Meta->Find(key) : nullptr;
  if (v != nullptr && !v->empty()) {
    log::Debugf("[OTEL] [%s]: '%s' was found for this module, value content: %s", tag, key, *v);
    return *v;
  }
  (void)log::Errorf("[OTEL] [%s]: '%s' is not found in the span meta data, this value is required.", tag, key);
  return std::nullopt;
}

// What a mapping hands to the builder. `label` and `resourceName` form the display name, as in
// "S3: My-Bucket", and `word` follows "aws." in the service.
struct Built {
  std::string resourceName, label, word, kind, urn, identifier;
};

// Overwrites whatever the default interpreter wrote before. "source" changes as well, from
// "openTelemetry" to "open-telemetry", so the routing key can no longer be read from the span
// afterwards.
void AwsSpanBuilder(pb::Span& s, const Built& b) {
  pb::StringMap& m = OtelMeta(s);
  std::string name = util::Sprintf("%s: %s", b.label, b.resourceName);
  std::string service = "aws." + b.word;
  m.Set("span.serviceName", name);
  // Moved only after the map has its copy; `service` below is likewise moved at its last use.
  s.Name = std::move(name);
  s.Resource = service;
  s.Type = "aws";
  m.Set("span.serviceType", "open-telemetry");
  m.Set("source", "open-telemetry");
  s.Service = service;
  m.Set("service", std::move(service));
  m.Set("kel.origin", "open-telemetry");
  m.Set("span.kind", b.kind);
  m.Set("span.serviceURN", b.urn);
  m.Set("kel.service.identifiers", b.identifier);
}

// The frame every OpenTelemetry interpreter shares: `map` builds one span's
// values, or logs why it cannot and gives none; then the whole group is
// dropped.
class OtelInterpreter final : public Interpreter, public SourceInterpreter {
 public:
  using MapFunc = std::function<std::optional<Built>(pb::Span&)>;
  // With `build` false the mapping writes the span itself, and its Built only signals success.
  OtelInterpreter(const Config& c, std::string start, MapFunc map, bool build = true)
      : Interpreter(c), start_(std::move(start)), map_(std::move(map)), build_(build) {}

  std::vector<pb::SpanPtr> Interpret(std::vector<pb::SpanPtr> spans) const override {
    log::Debugf("%s", start_);
    for (pb::SpanPtr& p : spans) {
      pb::Span& s = *p;
      // The mappings rely on this call: LambdaInvoked reads through s.Meta without a check of its
      // own.
      OtelMeta(s);
      auto b = map_(s);
      // Spans already changed earlier in the loop are given up as well, so a group is mapped as a
      // whole or not at all.
      if (!b) return {};
      if (build_) AwsSpanBuilder(s, *b);
      InterpretHTTPError(s);
    }
    return spans;
  }

 private:
  std::string start_;
  MapFunc map_;
  bool build_;
};

std::optional<Built> LambdaEntry(pb::Span& s) {
  // Both values are fetched before either is tested, so the log names every missing key and not
  // just the first. The other mappings do the same.
  auto arn = GetSpanMeta("LAMBDA", s, "faas.id");
  auto account = GetSpanMeta("LAMBDA", s, "cloud.account.id");
  if (!arn || !account) {
    (void)log::Errorf("[OTEL] [LAMBDA]: Unable to map LAMBDA because of invalid data");
    return std::nullopt;
  }
  // The function name is the seventh part, as in "arn:aws:lambda:eu-west-1:123:function:My-Fn". A
  // version after it adds an eighth part and does not disturb the position.
  auto parts = Split(*arn, ':');
  if (parts.size() < 7) {
    (void)log::Errorf("[OTEL] [LAMBDA]: Unable to map LAMBDA because of a invalid arn, %s", *arn);
    return std::nullopt;
  }
  return Built{parts[6], "Lambda", "lambda", "producer", Interpreter::CreateServiceURN(Lower(*arn)), *arn};
}

std::optional<Built> LambdaInvoked(pb::Span& s) {
  auto fn = GetSpanMeta("LAMBDA-INVOKED", s, "aws.request.function.name");
  auto account = GetSpanMeta("LAMBDA-INVOKED", s, "aws.account.id");
  auto region = GetSpanMeta("LAMBDA-INVOKED", s, "aws.region");
  // Compared by exact case: "Invoke" is refused, and the group is dropped.
  const std::string* op = s.Meta->Find("aws.operation");
  if (!fn || !account || !region || op == nullptr || *op != "invoke") {
    (void)log::Errorf("[OTEL] [LAMBDA]: Unable to map the invoked Lambda Function");
    return std::nullopt;
  }
  // Lowered after formatting, so the function name inside the ARN is lowered too, while the
  // display name uses *fn as it came.
  std::string arn = Lower(util::Sprintf("arn:aws:lambda:%s:%s:function:%s", *region, *account, *fn));
  return Built{*fn, "Lambda", "lambda", "consumer", Interpreter::CreateServiceURN(arn), arn};
}

std::optional<Built> S3(pb::Span& s) {
  auto bucket = GetSpanMeta("S3", s, "aws.request.bucket");
  if (!bucket) {
    (void)log::Errorf("[OTEL] [S3]: Unable to map the S3 request");
    return std::nullopt;
  }
  // Region and account stay empty in a bucket's ARN, hence the three colons in a row.
  std::string arn = Lower(util::Sprintf("arn:aws:s3:::%s", *bucket));
  return Built{*bucket, "S3", "s3", "consumer", Interpreter::CreateServiceURN(arn), arn};
}

std::optional<Built> StepFunctions(pb::Span& s) {
  auto arnIn = GetSpanMeta("SFN", s, "aws.request.state.machine.arn");
  if (!arnIn) {
    (void)log::Errorf("[OTEL] [SFN]: Unable to map the Step Functions request");
    return std::nullopt;
  }
  // Lowered before the split, so the display name taken from the parts is in lower case as well.
  std::string arn = Lower(*arnIn);
  auto parts = Split(arn, ':');
  if (parts.size() < 7) {
    (void)log::Errorf("[OTEL] [SFN]: 'arn' invalid structure supplied '%s'", arn);
    return std::nullopt;
  }
  return Built{parts[6], "State Machine", "step.function", "consumer", Interpreter::CreateServiceURN(arn), arn};
}

std::optional<Built> SNS(pb::Span& s) {
  auto arnIn = GetSpanMeta("SNS", s, "aws.request.topic.arn");
  if (!arnIn) {
    (void)log::Errorf("[OTEL] [SNS]: Unable to map the SNS request");
    return std::nullopt;
  }
  std::string arn = Lower(*arnIn);
  auto parts = Split(arn, ':');
  // A topic ARN has no resource type before the name, so the name is the sixth part and six are
  // enough.
  if (parts.size() < 6) {
    (void)log::Errorf("[OTEL] [SNS]: 'arn' invalid structure supplied '%s'", arn);
    return std::nullopt;
  }
  return Built{parts[5], "SNS", "sns", "consumer", Interpreter::CreateServiceURN(arn), arn};
}

std::optional<Built> SQS(pb::Span& s) {
  auto region = GetSpanMeta("SQS", s, "aws.region");
  auto url = GetSpanMeta("SQS", s, "messaging.url");
  auto queue = GetSpanMeta("SQS", s, "messaging.destination");
  if (!region || !url || !queue) {
    (void)log::Errorf("[OTEL] [SQS]: Unable to map the SQS request");
    return std::nullopt;
  }
  auto parts = Split(*url, '/');
  if (parts.size() < 4) {
    (void)log::Errorf("[OTEL] [SQS]: The SQS Endpoint URL is incorrect, Unable to parse %s.", parts);
    return std::nullopt;
  }
  const std::string& account = parts[3];
  // The legacy regional endpoint: one identifier per queue, whichever
  // endpoint form the SDK used.
  std::string id = Lower(util::Sprintf("https://%s.queue.amazonaws.com/%s/%s", *region, account, *queue));
  return Built{util::Sprintf("%s-%s-%s", *queue, account, *region),
               "SQS Queue",
               "sqs.queue",
               "consumer",
               Interpreter::CreateServiceURN(*url),
               id};
}

// The URL goes into both the name and the URN in its original case, and the method follows it, so
// GET and POST to one URL are two services.
std::optional<Built> HTTP(pb::Span& s) {
  auto url = GetSpanMeta("HTTP", s, "http.url");
  auto method = GetSpanMeta("HTTP", s, "http.method");
  if (!url || !method) {
    (void)log::Errorf("[OTEL] [LAMBDA.HTTP]: Unable to map the Lambda HTTP request");
    return std::nullopt;
  }
  return Built{util::Sprintf("%s - %s", *method, *url),
               "Http",
               "http",
               "consumer",
               Interpreter::CreateServiceURN(util::Sprintf("lambda-http-request/%s/%s", *url, *method)),
               *url};
}

std::optional<Built> Kelvane(pb::Span& s) {
  auto perspective = GetSpanMeta("CUSTOM-METRIC", s, "trace.perspective.name");
  auto name = GetSpanMeta("CUSTOM-METRIC", s, "service.name");
  auto type = GetSpanMeta("CUSTOM-METRIC", s, "service.type");
  auto id = GetSpanMeta("CUSTOM-METRIC", s, "service.identifier");
  auto resource = GetSpanMeta("CUSTOM-METRIC", s, "resource.name");
  // Tested before the first write, so a span that lacks one of the five values is not half
  // rewritten.
  if (!perspective || !name || !type || !id || !resource) {
    (void)log::Errorf("[OTEL] [CUSTOM-METRIC]: Unable to map the custom metric request");
    return std::nullopt;
  }
  pb::StringMap& m = OtelMeta(s);
  m.Set("span.serviceName", *name);
  s.Name = *perspective;
  s.Resource = *resource;
  s.Type = "custom-trace";
  m.Set("span.serviceType", "open-telemetry");
  m.Set("source", "open-telemetry");
  m.Set("kel.origin", "open-telemetry");
  s.Service = *type;
  m.Set("service", *type);
  m.Set("span.kind", "consumer");
  m.Set("span.serviceURN", Interpreter::CreateServiceURN(*id));
  m.Set("kel.service.identifiers", *id);
  // An empty Built still counts as success; returning nullopt here would drop the group.
  return Built{};
}

}  // namespace

std::string InterpretBasedOnInstrumentationLibrary(const pb::Span& s, std::string_view source) {
  const std::string* libp = s.Meta ? s.Meta->Find("instrumentation_library") : nullptr;
  // A missing library reads as an empty text, which matches none of the names below and ends at
  // the fallback.
  const std::string_view lib = libp ? std::string_view(*libp) : std::string_view();
  if (lib == "@opentelemetry/instrumentation-aws-lambda") {
    log::Debugf("[OTEL] [INSTRUMENTATION-AWS-LAMBDA] Mapping service: %s", KeyLambdaEntry());
    return KeyLambdaEntry();
  }
  if (lib == "@opentelemetry/instrumentation-http") {
    log::Debugf("[OTEL] [INSTRUMENTATION-HTTP] Mapping service: %s", KeyHTTP());
    return KeyHTTP();
  }
  if (lib == "@opentelemetry/instrumentation-aws-sdk") {
    // Meta can be used without a check here, because the library name was found in it.
    const std::string* idp = s.Meta->Find("aws.service.identifier");
    const std::string_view id = idp ? std::string_view(*idp) : std::string_view();
    for (const AwsModule& m : AwsModules()) {
      if (id == m.word) {
        log::Debugf("[OTEL] [INSTRUMENTATION-AWS-SDK] Mapped service '%s' to '%s'", id, m.key);
        return m.key;
      }
    }
    log::Debugf("[OTEL] [INSTRUMENTATION-AWS-SDK] Unable to map the service: %s", id);
    // The plain source key has no entry in the map built below, so such spans stay in the trace
    // with their default names.
    return std::string(source);
  }
  if (lib == "@opentelemetry/instrumentation-kelvane") {
    log::Debugf("[OTEL] [KELVANE] Mapping service: %s", KeyKelvane());
    return KeyKelvane();
  }
  log::Debugf("[OTEL] [INSTRUMENTATION] Unknown instrumentation library: %s.", lib);
  return std::string(source);
}

// The interpreters keep a reference to `c`, so it must outlive the returned map. A key returned by
// the dispatch function for a known module needs an entry here.
std::map<std::string, std::unique_ptr<SourceInterpreter>, std::less<>> NewOpenTelemetryInterpreters(const Config& c) {
  std::map<std::string, std::unique_ptr<SourceInterpreter>, std::less<>> m;
  auto add = [&](std::string key, std::string start, OtelInterpreter::MapFunc f, bool build = true) {
    m.emplace(std::move(key), std::make_unique<OtelInterpreter>(c, std::move(start), std::move(f), build));
  };
  const std::string lambda = "[OTEL] [LAMBDA] Interpreting and mapping Open Telemetry data";
  add(KeyLambdaEntry(), lambda, LambdaEntry);
  add(Key("Lambda"), lambda, LambdaInvoked);
  add(Key("S3"), "[OTEL] [S3] Interpreting and mapping Open Telemetry data", S3);
  add(Key("StepFunctions"), "[OTEL] [SFN] Interpreting and mapping Open Telemetry data", StepFunctions);
  add(Key("SNS"), "[OTEL] [SNS] Interpreting and mapping Open Telemetry data", SNS);
  add(Key("SQS"), "[OTEL] [SQS] Interpreting and mapping Open Telemetry data", SQS);
  add(KeyHTTP(), "[OTEL] [HTTP] Interpreting and mapping Open Telemetry data", HTTP);
  // `false` turns the shared builder off, which would otherwise overwrite the values this mapping
  // wrote with those of an empty Built.
  add(KeyKelvane(), "[OTEL] [CUSTOM-METRIC] Interpreting and mapping Open Telemetry data", Kelvane, false);
  return m;
}

}  // namespace kelvane::trace::interpreter
