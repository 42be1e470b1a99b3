/*
 * Converts tag cardinalities to and from text and holds the two process-wide registries, collector
 * factories and source priorities, which RegisterCollector fills together.
 */
#include "pkg/tagger/collectors/types.h"

#include "pkg/util/ascii.h"
#include "pkg/util/strfmt.h"

namespace kelvane::tagger::collectors {

std::string_view TagCardinalityToString(TagCardinality c) {
  switch (c) {
    case LowCardinality:
      return "low";
    case OrchestratorCardinality:
      return "orchestrator";
    case HighCardinality:
      return "high";
    default:
      return "unknown";
  }
}

std::expected<TagCardinality, util::Error> StringToTagCardinality(std::string_view text) {
  const std::string lower = util::AsciiLower(text);
  if (lower == "low") return LowCardinality;
  if (lower == "orchestrator" || lower == "orch") return OrchestratorCardinality;
  if (lower == "high") return HighCardinality;
  // Quotes the text as received, not its lower-case form.
  return std::unexpected(util::Errorf("unsupported value %s received for tag cardinality", text));
}

namespace {
// Being local to the function, the map is built on first use, so registration works even from
// another file's static initialiser.
std::map<std::string, CollectorPriority>& priorities() {
  static std::map<std::string, CollectorPriority> m;
  return m;
}
}  // namespace

Catalog& DefaultCatalog() {
  static Catalog c;
  return c;
}

const std::map<std::string, CollectorPriority>& CollectorPriorities() { return priorities(); }

CollectorPriority PriorityOf(std::string_view source) {
  const auto& m = priorities();
  auto it = m.find(std::string(source));
  // Uses find, so asking about an unknown source does not add it.
  return it == m.end() ? NodeRuntime : it->second;
}

void RegisterCollector(const std::string& name, CollectorFactory factory, CollectorPriority priority) {
  // An empty factory registers a priority alone, for a source without a collector of its own.
  // Registering a name again replaces its earlier entry.
  if (factory) DefaultCatalog()[name] = std::move(factory);
  priorities()[name] = priority;
}

}  // namespace kelvane::tagger::collectors
