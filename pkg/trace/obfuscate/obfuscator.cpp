#include "pkg/trace/features/features.h"
#include "pkg/trace/obfuscate/credit_cards.h"
#include "pkg/trace/obfuscate/json_obfuscator.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/obfuscate/query_cache.h"
#include "pkg/trace/pb/span.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::obfuscate {

Obfuscator::Obfuscator(const ObfuscationConfig& cfg, GaugeReporter gauges)
    : opts_(cfg), queryCache_(std::make_unique<MeasuredCache>(features::Has("sql_cache"), std::move(gauges))) {
  if (opts_.ES.Enabled) es_ = std::make_unique<JSONObfuscator>(opts_.ES, this);
  if (opts_.Mongo.Enabled) mongo_ = std::make_unique<JSONObfuscator>(opts_.Mongo, this);
  if (opts_.SQLExecPlan.Enabled) sqlExecPlan_ = std::make_unique<JSONObfuscator>(opts_.SQLExecPlan, this);
  if (opts_.SQLExecPlanNormalize.Enabled) {
    sqlExecPlanNormalize_ = std::make_unique<JSONObfuscator>(opts_.SQLExecPlanNormalize, this);
  }
  if (opts_.CreditCards.Enabled) {
    creditCards_ = std::make_shared<const CreditCardsObfuscator>(opts_.CreditCards.Luhn);
    // The hook shares the filter, so a hook still installed never points
    // at a filter that is gone.
    trace::pb::SetMetaHook(
        [cc = creditCards_](std::string_view key, std::string_view value) { return cc->MetaHook(key, value); });
  }
}

Obfuscator::~Obfuscator() {
  if (stopped_.load()) return;
  queryCache_->Close();
  // An obfuscator dropped without Stop takes its own hook with it; one
  // without card obfuscation leaves another's hook in place.
  if (creditCards_) trace::pb::SetMetaHook({});
}

void Obfuscator::Stop() {
  stopped_.store(true);
  queryCache_->Close();
  trace::pb::SetMetaHook({});
}

// Types are compared exactly, so "Redis" matches no branch and the span stays as it is. The Redis
// resource is quantised even with the Redis setting off; that setting governs only the raw command
// in the meta map.
void Obfuscator::Obfuscate(Span& span) {
  const std::string& type = span.Type;
  if (type == "sql" || type == "cassandra") {
    ObfuscateSQL(span);
  } else if (type == "redis") {
    span.Resource = QuantizeRedisString(span.Resource);
    if (opts_.Redis.Enabled) ObfuscateRedis(span);
  } else if (type == "memcached") {
    if (opts_.Memcached.Enabled) ObfuscateMemcached(span);
  } else if (type == "web" || type == "http") {
    ObfuscateHTTP(span);
  } else if (type == "mongodb") {
    ObfuscateJSON(span, "mongodb.query", mongo_.get());
  } else if (type == "elasticsearch") {
    ObfuscateJSON(span, "elasticsearch.body", es_.get());
  }
}

std::span<const std::string_view> Obfuscator::MetaKeys(std::string_view type) const {
  static constexpr std::string_view kSQL[] = {"sql.query", "sql.tables"};
  static constexpr std::string_view kRedis[] = {"redis.raw_command"};
  static constexpr std::string_view kMemcached[] = {"memcached.command"};
  static constexpr std::string_view kHTTP[] = {"http.url"};
  static constexpr std::string_view kMongo[] = {"mongodb.query"};
  static constexpr std::string_view kES[] = {"elasticsearch.body"};
  if (type == "sql" || type == "cassandra") return kSQL;
  if (type == "redis" && opts_.Redis.Enabled) return kRedis;
  if (type == "memcached" && opts_.Memcached.Enabled) return kMemcached;
  if ((type == "web" || type == "http") && (opts_.HTTP.RemoveQueryString || opts_.HTTP.RemovePathDigits)) return kHTTP;
  if (type == "mongodb" && mongo_) return kMongo;
  if (type == "elasticsearch" && es_) return kES;
  return {};
}

void Obfuscator::ObfuscateStatsGroup(StatsGroup& group) {
  if (group.Type == "redis") {
    group.Resource = QuantizeRedisString(group.Resource);
  } else if (group.Type == "sql" || group.Type == "cassandra") {
    // Only the query text is used; a statistics group has no meta map to take the table list.
    auto q = ObfuscateSQLString(group.Resource);
    if (q) {
      group.Resource = std::move(q->Query);
      return;
    }
    (void)log::Errorf("Error obfuscating stats group resource %q: %v", group.Resource, q.error().message());
    group.Resource = "Non-parsable SQL query";
  }
}

void Obfuscator::ObfuscateJSON(Span& span, const std::string& key, const JSONObfuscator* o) const {
  if (o == nullptr || !span.Meta) return;
  auto it = span.Meta->find(key);
  // A missing or empty value is left alone, so this step never adds an entry.
  if (it == span.Meta->end() || it->second.empty()) return;
  it->second = o->Obfuscate(it->second).text;  // a syntax error leaves the "..." ending; not logged
}

std::expected<std::string, util::Error> Obfuscator::ObfuscateSQLExecPlan(std::string_view plan, bool normalize) {
  const JSONObfuscator* o = normalize ? sqlExecPlanNormalize_.get() : sqlExecPlan_.get();
  if (o == nullptr) {
    return std::unexpected(util::Error(normalize ? "SQL execution plan normalization is not enabled"
                                                 : "SQL execution plan obfuscation is not enabled"));
  }
  auto r = o->Obfuscate(plan);
  if (r.error) return std::unexpected(util::Error(r.error->msg));
  // The explicit move is needed because text is a member of a local, which a plain return would
  // copy.
  return std::move(r.text);
}

}  // namespace kelvane::obfuscate
