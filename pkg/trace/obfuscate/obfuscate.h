// The span obfuscator: removes sensitive values from spans before they are
// sampled, aggregated and sent. SQL and Cassandra resources lose their
// literals, Redis commands are quantised and masked, Memcached commands cut,
// URLs cleaned, MongoDB and Elasticsearch JSON masked; while an obfuscator
// with card obfuscation lives, meta values that look like card numbers
// become "?" as spans are decoded (the process-wide meta hook).
//
//   obfuscate::ObfuscationConfig cfg;            // or ObfuscationConfigFrom(config)
//   cfg.CreditCards.Enabled = true;
//   obfuscate::Obfuscator o(cfg);
//   o.Obfuscate(span);                           // per span, on any worker
//   auto q = o.ObfuscateSQLString("SELECT * FROM t WHERE id = 42");
//   q->Query                                     // "SELECT * FROM t WHERE id = ?"
//   o.Stop();                                    // last: stops the query cache, removes the hook
//
// One obfuscator serves all workers at once. Switches such as "sql_cache",
// "table_names" and "keep_sql_alias" are the trace feature switches
// (pkg/trace/features).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::obfuscate {

struct JSONObfuscationConfig {
  bool Enabled = false;
  std::vector<std::string> KeepValues;          // "keep_values"
  std::vector<std::string> ObfuscateSQLValues;  // "obfuscate_sql_values"
};

struct HTTPObfuscationConfig {
  bool RemoveQueryString = false;  // "remove_query_string"
  bool RemovePathDigits = false;   // "remove_paths_with_digits"
};

struct EnablerConfig {
  bool Enabled = false;
};

struct CreditCardsConfig {
  bool Enabled = false;
  bool Luhn = false;
};

// The `apm_config.obfuscation` settings; everything off by default.
struct ObfuscationConfig {
  JSONObfuscationConfig ES;                    // "elasticsearch"
  JSONObfuscationConfig Mongo;                 // "mongodb"
  JSONObfuscationConfig SQLExecPlan;           // "sql_exec_plan"
  JSONObfuscationConfig SQLExecPlanNormalize;  // "sql_exec_plan_normalize"
  HTTPObfuscationConfig HTTP;                  // "http"
  bool RemoveStackTraces = false;              // "remove_stack_traces"
  EnablerConfig Redis;                         // "redis"
  EnablerConfig Memcached;                     // "memcached"
  CreditCardsConfig CreditCards;               // "credit_cards"
};

// Reads `apm_config.obfuscation` from the configuration.
[[nodiscard]] std::expected<ObfuscationConfig, util::Error> ObfuscationConfigFrom(const config::Config& cfg);

// The result of one SQL obfuscation pass.
struct ObfuscatedQuery {
  std::string Query;
  std::string TablesCSV;  // table names (switch "table_names"), each once, joined by ","
  int64_t Cost() const { return static_cast<int64_t>(Query.size() + TablesCSV.size()); }
};

// Per-call SQL options; JSON form {"replace_digits":true}.
struct SQLOptions {
  bool ReplaceDigits = false;
};
std::string EncodeSQLOptions(const SQLOptions& o);
// Reads JSON null (o unchanged) or an object: "replace_digits" takes a
// boolean, null members and other keys are skipped; only white space may
// follow.
[[nodiscard]] util::Error DecodeSQLOptions(std::string_view json, SQLOptions& o);

using MetaMap = std::map<std::string, std::string>;

// The fields of a span the obfuscator reads and rewrites.
struct Span {
  std::string Type;
  std::string Resource;
  std::optional<MetaMap> Meta;  // absent is not the same as empty
};

// A client statistics group: its type and resource.
struct StatsGroup {
  std::string Type;
  std::string Resource;
};

// Reports one internal gauge (name, value), e.g. through the trace metrics client.
using GaugeReporter = std::function<void(std::string_view name, double value)>;

class JSONObfuscator;
class MeasuredCache;
class CreditCardsObfuscator;

class Obfuscator {
 public:
  // `gauges` receives the query cache's hit and miss counts every 10 s
  // (only with "sql_cache"); may be empty.
  explicit Obfuscator(const ObfuscationConfig& cfg = {}, GaugeReporter gauges = {});
  ~Obfuscator();
  Obfuscator(const Obfuscator&) = delete;
  Obfuscator& operator=(const Obfuscator&) = delete;

  // Stops the query cache and its statistics task, removes the meta hook.
  void Stop();

  // Obfuscates the span in place by its Type ("sql", "redis", "http", ...).
  void Obfuscate(Span& span);
  // The meta keys Obfuscate may read or write for a span of this type with
  // these settings; it touches no other meta entry. A caller that keeps
  // meta in another form passes only these entries and copies them back.
  std::span<const std::string_view> MetaKeys(std::string_view type) const;
  // Replaces a statistics group's resource by its obfuscated form.
  void ObfuscateStatsGroup(StatsGroup& group);

  // The Redis command names of a command text ("SET key v\nGET key" gives "SET GET").
  static std::string QuantizeRedisString(std::string_view query);

  bool SQLLiteralEscapes() const { return sqlLiteralEscapes_.load() == 1; }
  void SetSQLLiteralEscapes(bool on) { sqlLiteralEscapes_.store(on ? 1 : 0); }

  // The SQL text without literals; digits in names replaced when the
  // switch "quantize_sql_tables" or "replace_sql_digits" is on.
  [[nodiscard]] std::expected<ObfuscatedQuery, util::Error> ObfuscateSQLString(std::string_view sql);
  // As above with explicit options; served from the query cache when on.
  [[nodiscard]] std::expected<ObfuscatedQuery, util::Error> ObfuscateSQLStringWithOptions(std::string_view sql,
                                                                                          const SQLOptions& opts);
  // The SQL pass of Obfuscate for a caller that keeps its spans in another
  // form: the resource's obfuscated text and table list, with the options
  // of the feature switches. The caller writes them as Obfuscate does (the
  // resource; "sql.query" when absent or empty, then "sql.tables" when the
  // list is not empty; on error "Non-parsable SQL query" for both). The
  // answer is the thread's own and stays valid until its next SQL call on
  // any obfuscator.
  [[nodiscard]] std::expected<const ObfuscatedQuery*, util::Error> ObfuscateSQLResource(std::string_view resource);
  // A JSON execution plan with its values masked (normalize: the
  // normalising settings). Malformed JSON is an error (its text is the
  // scanner's); so is a plan obfuscator that is not enabled.
  [[nodiscard]] std::expected<std::string, util::Error> ObfuscateSQLExecPlan(std::string_view plan, bool normalize);

  // Internal steps, public for the package's own files and tests.
  void ObfuscateSQL(Span& span);
  void ObfuscateRedis(Span& span) const;
  void ObfuscateMemcached(Span& span) const;
  void ObfuscateHTTP(Span& span) const;
  // ObfuscateSQLStringWithOptions without the copy: the answer is held by
  // the calling thread until its next SQL call.
  std::expected<const ObfuscatedQuery*, util::Error> ObfuscateSQLStringShared(std::string_view sql,
                                                                              const SQLOptions& opts);
  std::expected<ObfuscatedQuery, util::Error> ObfuscateSQLStringUncached(std::string_view sql, const SQLOptions& opts);
  MeasuredCache& QueryCacheForTest() { return *queryCache_; }

 private:
  void ObfuscateJSON(Span& span, const std::string& key, const JSONObfuscator* o) const;

  ObfuscationConfig opts_;
  std::unique_ptr<JSONObfuscator> es_;
  std::unique_ptr<JSONObfuscator> mongo_;
  std::unique_ptr<JSONObfuscator> sqlExecPlan_;
  std::unique_ptr<JSONObfuscator> sqlExecPlanNormalize_;
  std::shared_ptr<const CreditCardsObfuscator> creditCards_;  // shared with the installed hook
  std::atomic<int32_t> sqlLiteralEscapes_{0};
  std::unique_ptr<MeasuredCache> queryCache_;
  std::atomic<bool> stopped_{false};
};

// Whether a text looks like a payment card number (issuer prefix, 12 to 16
// digits with blanks or "-"; with luhn, the checksum too).
bool IsCardNumber(std::string_view text, bool luhn);

// The card filter is the trace model's meta hook (pb::SetMetaHook): the
// decoders pass every meta key and value of every span through it and
// store what it returns. The obfuscator installs it and removes it at its
// stop.
// The value to store for a decoded meta entry: the hook's answer, or the
// value itself when no hook is installed.
std::string ApplyMetaHook(std::string_view key, std::string_view value);
bool HasMetaHook();

}  // namespace kelvane::obfuscate
