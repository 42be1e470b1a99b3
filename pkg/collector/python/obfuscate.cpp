// The SQL obfuscation callbacks of the zephrel_agent module: database
// checks hide literal values in the queries and plans they report.
#include <memory>
#include <mutex>

#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/config/keys.h"
#include "pkg/trace/features/features.h"
#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/util/log/log.h"

namespace kelvane::collector::python {
namespace {

// Estimates that stay readable in a plain plan but are hidden in a normalized one.
// BuiltInExecPlanSettings adds them only when normalize is false.
const std::vector<std::string>& CostAndRowEstimates() {
  static const std::vector<std::string> keys = {
      "cost_info",
      "filtered",
      "rows_examined_per_join",
      "rows_examined_per_scan",
      "rows_produced_per_join",
      "Plan Rows",
      "Plan Width",
      "Startup Cost",
      "Total Cost",
  };
  return keys;
}

// The keys of a query plan that are kept as they are.
constexpr std::string_view kPlanKeysToKeep[] = {
    "access_type",
    "backward_index_scan",
    "cacheable",
    "delete",
    "dependent",
    "first_match",
    "key",
    "key_length",
    "possible_keys",
    "ref",
    "select_id",
    "table_name",
    "update",
    "used_columns",
    "used_key_parts",
    "using_MRR",
    "using_filesort",
    "using_index",
    "using_join_buffer",
    "using_temporary_table",
    "Actual Loops",
    "Actual Rows",
    "Actual Startup Time",
    "Actual Total Time",
    "Alias",
    "Async Capable",
    "Average Sort Space Used",
    "Cache Evictions",
    "Cache Hits",
    "Cache Misses",
    "Cache Overflows",
    "Calls",
    "Command",
    "Conflict Arbiter Indexes",
    "Conflict Resolution",
    "Conflicting Tuples",
    "Constraint Name",
    "CTE Name",
    "Custom Plan Provider",
    "Deforming",
    "Emission",
    "Exact Heap Blocks",
    "Execution Time",
    "Expressions",
    "Foreign Delete",
    "Foreign Insert",
    "Foreign Update",
    "Full-sort Group",
    "Function Name",
    "Generation",
    "Group Count",
    "Grouping Sets",
    "Group Key",
    "HashAgg Batches",
    "Hash Batches",
    "Hash Buckets",
    "Heap Fetches",
    "I/O Read Time",
    "I/O Write Time",
    "Index Name",
    "Inlining",
    "Join Type",
    "Local Dirtied Blocks",
    "Local Hit Blocks",
    "Local Read Blocks",
    "Local Written Blocks",
    "Lossy Heap Blocks",
    "Node Type",
    "Optimization",
    "Original Hash Batches",
    "Original Hash Buckets",
    "Parallel Aware",
    "Parent Relationship",
    "Partial Mode",
    "Peak Memory Usage",
    "Peak Sort Space Used",
    "Planned Partitions",
    "Planning Time",
    "Pre-sorted Groups",
    "Presorted Key",
    "Query Identifier",
    "Relation Name",
    "Rows Removed by Conflict Filter",
    "Rows Removed by Filter",
    "Rows Removed by Index Recheck",
    "Rows Removed by Join Filter",
    "Sampling Method",
    "Scan Direction",
    "Schema",
    "Settings",
    "Shared Dirtied Blocks",
    "Shared Hit Blocks",
    "Shared Read Blocks",
    "Shared Written Blocks",
    "Single Copy",
    "Sort Key",
    "Sort Method",
    "Sort Methods Used",
    "Sort Space Type",
    "Sort Space Used",
    "Strategy",
    "Subplan Name",
    "Subplans Removed",
    "Target Tables",
    "Temp Read Blocks",
    "Temp Written Blocks",
    "Time",
    "Timing",
    "Total",
    "Trigger",
    "Trigger Name",
    "Triggers",
    "Tuples Inserted",
    "Tuplestore Name",
    "WAL Bytes",
    "WAL FPI",
    "WAL Records",
    "Worker",
    "Worker Number",
    "Workers",
    "Workers Launched",
    "Workers Planned",
};

// The list as strings, the form the settings need, built once on first use.
const std::vector<std::string>& PlanKeysToKeep() {
  static const std::vector<std::string> keys(std::begin(kPlanKeysToKeep), std::end(kPlanKeysToKeep));
  return keys;
}

// Keys whose values hold SQL expressions. The expression keeps its shape and only its literals are
// hidden: a "Filter" of "(name = 'bob'::text)" becomes "( name = ? :: text )".
const std::vector<std::string>& PlanSQLKeys() {
  static const std::vector<std::string> keys = {
      "attached_condition", "Cache Key",       "Conflict Filter",     "Function Call", "Filter",
      "Hash Cond",          "Index Cond",      "Join Filter",         "Merge Cond",    "Output",
      "Recheck Cond",       "Repeatable Seed", "Sampling Parameters", "TID Cond",
  };
  return keys;
}

std::once_flag obfuscatorOnce;
std::unique_ptr<obfuscate::Obfuscator> obfuscator;

}  // namespace

// The settings used when the configuration does not enable its own. A value whose key is in
// neither list is replaced by "?". With normalize set, "Total Cost" is hidden as well, so plans
// that differ only in their estimates give the same text.
obfuscate::JSONObfuscationConfig BuiltInExecPlanSettings(bool normalize) {
  obfuscate::JSONObfuscationConfig c;
  c.Enabled = true;
  if (!normalize) c.KeepValues = CostAndRowEstimates();
  // Appends to the list, so the estimates added above stay in front: 9 + 122 = 131 keys for a
  // plain plan and 122 for a normalized one.
  c.KeepValues.insert(c.KeepValues.end(), PlanKeysToKeep().begin(), PlanKeysToKeep().end());
  c.ObfuscateSQLValues = PlanSQLKeys();
  return c;
}

std::unique_ptr<obfuscate::Obfuscator> MakeCallbackObfuscator(const config::Config& cfg) {
  obfuscate::ObfuscationConfig settings;
  if (auto read = obfuscate::ObfuscationConfigFrom(cfg)) {
    settings = std::move(*read);
  } else {
    (void)log::Errorf("Failed to unmarshal apm_config.obfuscation: %s", read.error().message());
  }
  // Enabled decides for the whole block: keep values configured without it are dropped, not merged
  // with the built-in lists. The plain and the normalized settings are decided separately.
  if (!settings.SQLExecPlan.Enabled) settings.SQLExecPlan = BuiltInExecPlanSettings(false);
  if (!settings.SQLExecPlanNormalize.Enabled) settings.SQLExecPlanNormalize = BuiltInExecPlanSettings(true);
  return std::make_unique<obfuscate::Obfuscator>(settings);
}

obfuscate::Obfuscator& LazyInitObfuscator() {
  std::call_once(obfuscatorOnce, [] {
    features::Set(config::Global().GetString("apm_config.features"));
    obfuscator = MakeCallbackObfuscator(config::Global());
  });
  return *obfuscator;
}

// Returns a new C text that the receiver must free. On failure it returns null and puts a text in
// *error, which must be freed too. On success *error is left untouched, so the caller has to set
// it to null beforehand.
char* ObfuscateSQL(char* query, char* options, char** error) {
  obfuscate::SQLOptions opts;
  // Null options mean the defaults. Options that do not parse fail the call before the query is
  // looked at, rather than falling back to the defaults.
  if (options != nullptr) {
    if (util::Error err = obfuscate::DecodeSQLOptions(options, opts)) {
      (void)log::Errorf("Failed to unmarshal obfuscation options: %s", err.message());
      *error = TrackedCString(err.message());
      return nullptr;
    }
  }
  auto q = LazyInitObfuscator().ObfuscateSQLStringWithOptions(FromC(query), opts);
  if (!q) {
    *error = TrackedCString(q.error().message());
    return nullptr;
  }
  return TrackedCString(q->Query);
}

char* ObfuscateSQLExecPlan(char* plan, uint8_t normalize, char** error) {
  auto r = LazyInitObfuscator().ObfuscateSQLExecPlan(FromC(plan), normalize != 0);
  if (!r) {
    *error = TrackedCString(r.error().message());
    return nullptr;
  }
  return TrackedCString(*r);
}

}  // namespace kelvane::collector::python
