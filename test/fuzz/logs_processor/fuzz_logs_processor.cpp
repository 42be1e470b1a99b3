// A log line's way through a pipeline after its input: the processing
// rules (global and the source's exclude, include and mask rules) and the
// encoders of every destination kind. Any content either is dropped by a
// rule or encodes; the JSON encoding is one valid JSON object whose
// "message" is the redacted content (repaired when it is not UTF-8), the
// protobuf record reads back with that content, and the line for TCP
// destinations keeps it whole.
//
// Input: one byte of status choice, then the content.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/util/nlohmann/json.h"

#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/message/message.h"
#include "pkg/logs/pb/log.h"
#include "pkg/logs/processor/encoder.h"
#include "pkg/logs/processor/processor.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/quiet_log.h"

namespace cfg = kelvane::logs::config;
namespace message = kelvane::logs::message;
namespace processor = kelvane::logs::processor;
namespace lpb = kelvane::logs::pb;

namespace {

cfg::ProcessingRule Rule(const char* type, const char* pattern, const char* placeholder = "") {
  cfg::ProcessingRule r;
  r.Type = type;
  r.Name = "rule";
  r.Pattern = pattern;
  r.ReplacePlaceholder = placeholder;
  return r;
}

cfg::ProcessingRules Compiled(cfg::ProcessingRules rules) {
  KELVANE_FUZZ_CHECK(!cfg::ValidateProcessingRules(rules), "the fixed rules do not validate");
  KELVANE_FUZZ_CHECK(!cfg::CompileProcessingRules(rules), "the fixed rules do not compile");
  return rules;
}

const cfg::ProcessingRules& GlobalRules() {
  static const cfg::ProcessingRules rules =
      Compiled({Rule("exclude_at_match", "DROP ME"),
                Rule("mask_sequences", R"(\d{4}[- ]?\d{4}[- ]?\d{4}[- ]?\d{4})", "[CARD]")});
  return rules;
}

std::shared_ptr<cfg::LogSource> Source() {
  static const std::shared_ptr<cfg::LogSource> src = [] {
    auto c = std::make_shared<cfg::LogsConfig>();
    c->Type = "file";
    c->Service = "web";
    c->Source = "nginx";
    c->Tags = {"env:fuzz"};
    c->ProcessingRules =
        Compiled({Rule("mask_sequences", R"(secret=\S+)", "secret=$$"),
                  Rule("mask_sequences", R"(user=(?P<u>\w+))", "user=${u}!"), Rule("exclude_at_match", "^#")});
    return cfg::NewLogSource("fuzz", std::move(c));
  }();
  return src;
}

// Whether `s` is valid UTF-8 (as the JSON reader demands).
bool ValidUTF8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvane::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kStatuses[] = {"", "info", "error", "warn"};
  const std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto origin = std::make_shared<message::Origin>(Source());
  auto msg = message::NewMessage(content, std::move(origin), kStatuses[data[0] % 4], 0);

  std::string_view redacted;
  if (!processor::ApplyRedactingRules(GlobalRules(), *msg, redacted)) return 0;

  std::string out;
  KELVANE_FUZZ_CHECK(!processor::JsonEncoderInstance().Encode(*msg, redacted, out), "the JSON encoder failed");
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  KELVANE_FUZZ_CHECK(!doc.is_discarded() && doc.is_object(), "the JSON encoding is no JSON object: %s", out.c_str());
  KELVANE_FUZZ_CHECK(doc.contains("message") && doc["message"].is_string(), "no message in %s", out.c_str());
  const std::string text = doc["message"].get<std::string>();
  if (ValidUTF8(redacted)) {
    KELVANE_FUZZ_CHECK(text == redacted, "the JSON message differs from the redacted content");
  }

  std::string wire;
  KELVANE_FUZZ_CHECK(!processor::ProtoEncoderInstance().Encode(*msg, redacted, wire), "the protobuf encoder failed");
  lpb::Log back;
  const kelvane::util::Error err = back.Unmarshal(wire);
  KELVANE_FUZZ_CHECK(!err, "the protobuf record does not read back: %s", err.message().c_str());
  if (ValidUTF8(redacted)) KELVANE_FUZZ_CHECK(back.Message == redacted, "the protobuf message differs");

  std::string raw;
  KELVANE_FUZZ_CHECK(!processor::RawEncoderInstance().Encode(*msg, redacted, raw), "the raw encoder failed");
  KELVANE_FUZZ_CHECK(raw.size() >= redacted.size(), "the raw line lost content");
  return 0;
}
