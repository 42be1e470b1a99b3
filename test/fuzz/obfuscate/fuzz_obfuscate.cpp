// The span obfuscator over texts that tracers take from applications: SQL
// (resources, statistics groups, the tokenizer alone), Redis and Memcached
// commands, HTTP URLs, MongoDB and Elasticsearch JSON, SQL execution plans,
// the SQL options of checks and the card-number filter. Nothing may crash
// or loop, and what comes out stays within a small multiple of what went in.
//
// Input: one byte choosing the obfuscation (low bits) and the trace feature
// switches (high bits), then the text.
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/trace/features/features.h"
#include "pkg/trace/obfuscate/credit_cards.h"
#include "pkg/trace/obfuscate/json_obfuscator.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/obfuscate/sql_tokenizer.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/quiet_log.h"

namespace ob = kelvane::obfuscate;

namespace {

// What an obfuscation may write for `n` bytes of input: every byte may be
// escaped ("%XX") or a one-byte value quoted ("\"?\""), plus a short ending
// or replacement text.
size_t Bound(size_t n) { return 3 * n + 64; }
// JSON members whose values go through SQL obfuscation may each become the
// fixed failure text (under 100 bytes) from as few as nine bytes.
size_t BoundWithSQLValues(size_t n) { return 13 * n + 128; }

#define CHECK_WITHIN(what, out, in, bound)                                                                        \
  KELVANE_FUZZ_CHECK((out).size() <= bound((in).size()), "%s: %zu bytes out of %zu bytes in", what, (out).size(), \
                     (in).size())
#define CHECK_BOUNDED(what, out, in) CHECK_WITHIN(what, out, in, Bound)

ob::ObfuscationConfig FullConfig() {
  ob::ObfuscationConfig cfg;
  cfg.ES.Enabled = true;
  cfg.ES.KeepValues = {"index", "type"};
  cfg.ES.ObfuscateSQLValues = {"query"};
  cfg.Mongo.Enabled = true;
  cfg.Mongo.KeepValues = {"_id"};
  cfg.SQLExecPlan.Enabled = true;
  cfg.SQLExecPlan.KeepValues = {"Node Type", "Relation Name"};
  cfg.SQLExecPlan.ObfuscateSQLValues = {"Filter", "Index Cond"};
  cfg.SQLExecPlanNormalize.Enabled = true;
  cfg.SQLExecPlanNormalize.KeepValues = {"Node Type"};
  cfg.HTTP.RemoveQueryString = true;
  cfg.HTTP.RemovePathDigits = true;
  cfg.Redis.Enabled = true;
  cfg.Memcached.Enabled = true;
  cfg.CreditCards.Enabled = false;  // the filter is exercised directly
  return cfg;
}

ob::Obfuscator& TheObfuscator() {
  static ob::Obfuscator o(FullConfig());
  return o;
}

// The trace feature switches that change SQL obfuscation, by bit.
void SetFeatures(uint8_t bits) {
  static constexpr const char* kNames[] = {"table_names", "quantize_sql_tables", "keep_sql_alias",
                                           "dollar_quoted_func"};
  std::string text;
  for (int i = 0; i < 4; ++i) {
    if ((bits & (1u << i)) == 0) continue;
    if (!text.empty()) text += ',';
    text += kNames[i];
  }
  kelvane::features::Set(text);
}

void SpanOfType(const char* type, const char* key, std::string_view text, size_t (*bound)(size_t) = Bound) {
  ob::Span span;
  span.Type = type;
  span.Resource = std::string(text);
  if (key != nullptr) span.Meta = ob::MetaMap{{key, std::string(text)}};
  TheObfuscator().Obfuscate(span);
  CHECK_WITHIN(type, span.Resource, text, bound);
  if (span.Meta) {
    for (const auto& [k, v] : *span.Meta) CHECK_WITHIN(k.c_str(), v, text, bound);
  }
}

void SQL(std::string_view text, bool escapes, bool replaceDigits) {
  ob::Obfuscator& o = TheObfuscator();
  o.SetSQLLiteralEscapes(escapes);
  SpanOfType("sql", nullptr, text);
  ob::SQLOptions opts;
  opts.ReplaceDigits = replaceDigits;
  if (auto q = o.ObfuscateSQLStringWithOptions(text, opts)) {
    CHECK_BOUNDED("sql query", q->Query, text);
    CHECK_BOUNDED("sql tables", q->TablesCSV, text);
  }
  ob::StatsGroup g{"sql", std::string(text)};
  o.ObfuscateStatsGroup(g);
  CHECK_BOUNDED("stats group", g.Resource, text);
}

void Tokens(std::string_view text, bool escapes) {
  ob::SQLTokenizer tok(text, escapes);
  // Every call either consumes input or ends the scan.
  for (size_t calls = 0;; ++calls) {
    KELVANE_FUZZ_CHECK(calls <= text.size() + 1, "the tokenizer does not end after %zu tokens", calls);
    const ob::Token t = tok.Scan();
    if (t.kind == ob::kEndOfInput || t.kind == ob::kLexError) break;
  }
}

void ExecPlan(std::string_view text, bool normalize) {
  if (auto r = TheObfuscator().ObfuscateSQLExecPlan(text, normalize)) {
    CHECK_WITHIN("exec plan", *r, text, BoundWithSQLValues);
  }
}

void SQLOptions(std::string_view text) {
  ob::SQLOptions o;
  if (ob::DecodeSQLOptions(text, o)) return;
  const std::string enc = ob::EncodeSQLOptions(o);
  ob::SQLOptions back;
  KELVANE_FUZZ_CHECK(!ob::DecodeSQLOptions(enc, back), "options %s do not read back", enc.c_str());
  KELVANE_FUZZ_CHECK(back.ReplaceDigits == o.ReplaceDigits, "options %s read back differently", enc.c_str());
}

void Cards(std::string_view text) {
  const bool withLuhn = ob::IsCardNumber(text, true);
  const bool plain = ob::IsCardNumber(text, false);
  KELVANE_FUZZ_CHECK(!withLuhn || plain, "a number valid with the checksum fails without it");
  const ob::CreditCardsObfuscator cc(true);
  const std::string out = cc.MetaHook("card.number", text);
  KELVANE_FUZZ_CHECK(out == text || out == "?", "the card filter wrote something else than the value or \"?\"");
  KELVANE_FUZZ_CHECK(out == text || withLuhn, "the card filter hid a value that is no card number");
  (void)ob::LuhnValid(text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvane::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const uint8_t high = data[0] >> 4;
  SetFeatures(high);
  switch (data[0] % 12) {
    case 0:
      SQL(text, (high & 1) != 0, (high & 2) != 0);
      break;
    case 1:
      Tokens(text, (high & 1) != 0);
      break;
    case 2:
      SpanOfType("redis", "redis.raw_command", text);
      CHECK_BOUNDED("redis quantize", ob::Obfuscator::QuantizeRedisString(text), text);
      break;
    case 3:
      SpanOfType("memcached", "memcached.command", text);
      break;
    case 4:
      SpanOfType("http", "http.url", text);
      break;
    case 5:
      SpanOfType("mongodb", "mongodb.query", text);
      break;
    case 6:
      SpanOfType("elasticsearch", "elasticsearch.body", text, BoundWithSQLValues);
      break;
    case 7:
      ExecPlan(text, false);
      break;
    case 8:
      ExecPlan(text, true);
      break;
    case 9:
      SQLOptions(text);
      break;
    case 10:
      Cards(text);
      break;
    case 11: {
      ob::StatsGroup g{"redis", std::string(text)};
      TheObfuscator().ObfuscateStatsGroup(g);
      CHECK_BOUNDED("redis stats group", g.Resource, text);
      break;
    }
  }
  return 0;
}
