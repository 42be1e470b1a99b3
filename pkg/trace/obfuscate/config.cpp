#include "pkg/config/config.h"
#include "pkg/trace/obfuscate/obfuscate.h"

namespace kelvane::obfuscate {
namespace {

JSONObfuscationConfig JSONFrom(const config::Config& cfg, const std::string& prefix) {
  JSONObfuscationConfig c;
  c.Enabled = cfg.GetBool(prefix + ".enabled");
  // Read only when set: reading a list nobody set warns, at every start.
  if (const std::string k = prefix + ".keep_values"; cfg.IsSet(k)) {
    for (auto& v : cfg.GetStringSlice(k)) c.KeepValues.push_back(v);
  }
  if (const std::string k = prefix + ".obfuscate_sql_values"; cfg.IsSet(k)) {
    for (auto& v : cfg.GetStringSlice(k)) c.ObfuscateSQLValues.push_back(v);
  }
  return c;
}

}  // namespace

// The sections differ in nothing but their prefix, so a new option for all of them belongs in
// JSONFrom. There is one way out, with a config: no setting makes this return an error.
std::expected<ObfuscationConfig, util::Error> ObfuscationConfigFrom(const config::Config& cfg) {
  const std::string base = "apm_config.obfuscation";
  ObfuscationConfig c;
  c.ES = JSONFrom(cfg, base + ".elasticsearch");
  c.Mongo = JSONFrom(cfg, base + ".mongodb");
  c.SQLExecPlan = JSONFrom(cfg, base + ".sql_exec_plan");
  c.SQLExecPlanNormalize = JSONFrom(cfg, base + ".sql_exec_plan_normalize");
  c.HTTP.RemoveQueryString = cfg.GetBool(base + ".http.remove_query_string");
  c.HTTP.RemovePathDigits = cfg.GetBool(base + ".http.remove_paths_with_digits");
  c.RemoveStackTraces = cfg.GetBool(base + ".remove_stack_traces");
  c.Redis.Enabled = cfg.GetBool(base + ".redis.enabled");
  c.Memcached.Enabled = cfg.GetBool(base + ".memcached.enabled");
  c.CreditCards.Enabled = cfg.GetBool(base + ".credit_cards.enabled");
  c.CreditCards.Luhn = cfg.GetBool(base + ".credit_cards.luhn");
  return c;
}

}  // namespace kelvane::obfuscate
