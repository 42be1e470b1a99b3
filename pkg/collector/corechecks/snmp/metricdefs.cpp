// Metric and metric tag definitions: normalisation, validation, OID lists
// and the tags built from fetched values.
#include <re2/re2.h>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::snmp {
namespace {

// A null pattern prints as Go's nil pointer, so a message shows whether the expression had been
// compiled when the text was made.
std::string PatternGo(const Regexp& re) {
  return re ? util::Sprintf("&regexp.Regexp{expr:%q}", re->pattern()) : "(*regexp.Regexp)(nil)";
}

template <class M>
std::string MapGo(const M& m) {
  if (m.empty()) return "map[string]string(nil)";
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += util::Sprintf("%q:%q", k, v);
  }
  return out + "}";
}

// Returns null and fills `error` when the expression is malformed. RE2's own logging is switched
// off because the callers put the reason into their validation message. The result is shared and
// const, so copies of a configuration can use one compiled expression.
Regexp Compile(const std::string& expr, std::string* error) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  if (!re->ok()) {
    *error = re->error();
    return nullptr;
  }
  return re;
}

// Collects problems instead of stopping at the first, so one pass reports them all. It also
// changes its argument: the compiled `extract_value` is stored in the symbol here, so a
// configuration that skips validation has no pattern to apply. After a failed compile the pattern
// field is left as it was.
void ValidateSymbol(SymbolConfig& s, const std::string& metricGo, std::vector<std::string>& errors) {
  if (s.Name.empty()) {
    errors.push_back(util::Sprintf("symbol name missing: name=`%s` oid=`%s`: %s", s.Name, s.OID, metricGo));
  }
  if (s.OID.empty()) {
    errors.push_back(util::Sprintf("symbol oid missing: name=`%s` oid=`%s`: %s", s.Name, s.OID, metricGo));
  }
  if (!s.ExtractValue.empty()) {
    std::string why;
    auto re = Compile(s.ExtractValue, &why);
    if (!re) {
      errors.push_back(util::Sprintf("cannot compile `extract_value` (%s): %s : %s", s.ExtractValue, why, metricGo));
    } else {
      s.ExtractValuePattern = std::move(re);
    }
  }
}

void ValidateTag(MetricTagConfig& t, const std::string& metricGo, std::vector<std::string>& errors) {
  // A tag may live from its index or from `match` alone, so an entirely empty column is fine. With
  // just one of OID and name set, the symbol check reports the other as missing.
  if (!t.Column.OID.empty() || !t.Column.Name.empty()) ValidateSymbol(t.Column, metricGo, errors);
  if (!t.Match.empty()) {
    std::string why;
    auto re = Compile(t.Match, &why);
    if (!re) {
      errors.push_back(util::Sprintf("cannot compile `match` (`%s`): %s : %s", t.Match, why, metricGo));
    } else {
      t.pattern = std::move(re);
    }
    // Checked even if the expression failed to compile, so both mistakes can show up for one tag.
    if (t.Tags.empty()) {
      errors.push_back(
          util::Sprintf("`tags` mapping must be provided if `match` (`%s`) is defined: %s", t.Match, metricGo));
    }
  }
  for (const auto& rule : t.IndexTransform) {
    // Start equal to End is accepted and selects one index part; just a reversed range is refused.
    if (rule.End < rule.Start) {
      errors.push_back(
          util::Sprintf("transform rule end should be greater than start. Invalid rule: %s", rule.GoString()));
    }
  }
}

// Keeps empty parts, so the result has one more element than there are separators: "1.2.3" gives
// three parts, "1." gives "1" and "", and an empty text gives one empty part.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// Go's regexp Expand over a template whose \N were made $N.
std::string Expand(const std::string& tmpl, const re2::RE2& re, const std::vector<re2::StringPiece>& groups) {
  std::string out;
  const auto& names = re.NamedCapturingGroups();
  // Looks a group up by number if the name is all digits, otherwise by name. Unknown names,
  // numbers beyond the last group and groups that took no part in the match all yield empty text,
  // so a template never fails; it just comes out shorter.
  auto group = [&](const std::string& name) -> std::string {
    int idx = -1;
    bool numeric = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c); });
    if (numeric) {
      idx = std::atoi(name.c_str());
    } else if (auto it = names.find(name); it != names.end()) {
      idx = it->second;
    }
    if (idx < 0 || idx >= static_cast<int>(groups.size()) || groups[idx].data() == nullptr) return {};
    return std::string(groups[idx]);
  };
  auto isName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != '$') {
      out.push_back(tmpl[i]);
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      size_t end = tmpl.find('}', i + 2);
      std::string name = end == std::string::npos ? "" : tmpl.substr(i + 2, end - i - 2);
      // An unclosed, empty or badly named brace form is not a reference. Just the dollar sign is
      // emitted here, and the following characters are then copied as ordinary text, so `${a-b}`
      // comes out unchanged.
      if (end == std::string::npos || name.empty() || !std::all_of(name.begin(), name.end(), isName)) {
        out.push_back('$');
        continue;
      }
      out += group(name);
      i = end;
      continue;
    }
    // Takes the longest run of letters, digits and underscores as the name. `$1_x` therefore asks
    // for a group called "1_x", not for group 1 followed by "_x"; `${1}_x` says the latter.
    size_t j = i + 1;
    while (j < tmpl.size() && isName(tmpl[j])) ++j;
    if (j == i + 1) {
      out.push_back('$');
      continue;
    }
    out += group(tmpl.substr(i + 1, j - i - 1));
    // Steps back one because the loop's own increment follows; without this the character after
    // the name would be lost.
    i = j - 1;
  }
  return out;
}

// Turns `\1-\2` into `$1-$2`, so Expand has one syntax to handle. In the rewrite text the dollar
// is literal and `\1` is RE2's own reference to the captured digits. The static expression is
// compiled once, on first use.
std::string NormalizeTemplate(const std::string& tmpl) {
  static const re2::RE2 kBackslashDigits(R"(\\(\d+))");
  std::string out = tmpl;
  re2::RE2::GlobalReplace(&out, kBackslashDigits, R"($\1)");
  return out;
}

}  // namespace

std::string SymbolConfig::GoString() const {
  return util::Sprintf("checkconfig.SymbolConfig{OID:%q, Name:%q, ExtractValue:%q, ExtractValuePattern:%s}", OID, Name,
                       ExtractValue, PatternGo(ExtractValuePattern));
}

std::string MetricIndexTransform::GoString() const {
  return util::Sprintf("checkconfig.MetricIndexTransform{Start:0x%x, End:0x%x}", Start, End);
}

std::string MetricTagConfig::GoString() const {
  std::string transforms = "[]checkconfig.MetricIndexTransform(nil)";
  if (!IndexTransform.empty()) {
    transforms = "[]checkconfig.MetricIndexTransform{";
    for (size_t i = 0; i < IndexTransform.size(); ++i) transforms += (i ? ", " : "") + IndexTransform[i].GoString();
    transforms += "}";
  }
  return util::Sprintf(
      "checkconfig.MetricTagConfig{Tag:%q, Index:0x%x, Column:%s, OID:%q, Name:%q, IndexTransform:%s, Mapping:%s, "
      "Match:%q, Pattern:%s, Tags:%s, symbolTag:%q}",
      Tag, Index, Column.GoString(), OID, Name, transforms, MapGo(Mapping), Match, PatternGo(pattern), MapGo(Tags),
      symbolTag);
}

// Renders the metric in the style of Go's %#v for validation messages. Empty lists print as typed
// nil, so an absent list and an empty one look the same.
std::string MetricsConfig::GoString() const {
  std::string symbols = "[]checkconfig.SymbolConfig(nil)";
  if (!Symbols.empty()) {
    symbols = "[]checkconfig.SymbolConfig{";
    for (size_t i = 0; i < Symbols.size(); ++i) symbols += (i ? ", " : "") + Symbols[i].GoString();
    symbols += "}";
  }
  std::string tags = "checkconfig.MetricTagConfigList(nil)";
  if (!MetricTags.empty()) {
    tags = "checkconfig.MetricTagConfigList{";
    for (size_t i = 0; i < MetricTags.size(); ++i) tags += (i ? ", " : "") + MetricTags[i].GoString();
    tags += "}";
  }
  return util::Sprintf(
      "checkconfig.MetricsConfig{Symbol:%s, OID:%q, Name:%q, Symbols:%s, MetricTags:%s, ForcedType:%q, "
      "Options:checkconfig.MetricsConfigOption{Placement:0x%x, MetricSuffix:%q}}",
      Symbol.GoString(), OID, Name, symbols, tags, ForcedType, Options.Placement, Options.MetricSuffix);
}

std::string OidConfig::GoString() const {
  auto list = [](const std::vector<std::string>& l) {
    if (l.empty()) return std::string("[]string(nil)");
    std::string out = "[]string{";
    for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + util::Sprintf("%q", l[i]);
    return out + "}";
  };
  return util::Sprintf("checkconfig.OidConfig{ScalarOids:%s, ColumnOids:%s}", list(ScalarOids), list(ColumnOids));
}

void normalizeMetrics(std::vector<MetricsConfig>& metrics) {
  for (auto& m : metrics) {
    // Moves the pair only when the symbol is wholly empty and both halves are present. A metric
    // with an OID but no name stays as it is and is reported by validateEnrichMetrics, which looks
    // at the symbol alone; that is why this must run first.
    if (m.Symbol.OID.empty() && m.Symbol.Name.empty() && !m.OID.empty() && !m.Name.empty()) {
      m.Symbol.OID = std::move(m.OID);
      m.Symbol.Name = std::move(m.Name);
      // A moved-from string has an unspecified value, so it is cleared to make the old fields
      // truly empty.
      m.OID.clear();
      m.Name.clear();
    }
  }
}

// Checks the metrics and compiles their expressions in place; an empty result means the list is
// usable. A metric must be either scalar (symbol with both OID and name) or a table (at least one
// column symbol), and having both or neither is an error. Checking goes on after an error, so one
// metric can add several messages.
std::vector<std::string> validateEnrichMetrics(std::vector<MetricsConfig>& metrics) {
  std::vector<std::string> errors;
  for (auto& m : metrics) {
    const bool scalar = !m.Symbol.OID.empty() && !m.Symbol.Name.empty();
    const bool column = !m.Symbols.empty();
    // Rendered once, before anything is compiled, so each message about this metric carries the
    // same text.
    const std::string go = m.GoString();
    if (!scalar && !column) {
      errors.push_back(util::Sprintf("either a table symbol or a scalar symbol must be provided: %s", go));
    }
    if (scalar && column) {
      errors.push_back(util::Sprintf("table symbol and scalar symbol cannot be both provided: %s", go));
    }
    if (scalar) ValidateSymbol(m.Symbol, go, errors);
    if (column) {
      for (auto& s : m.Symbols) ValidateSymbol(s, go, errors);
      // This is an error, not a hint: readProfileDefinition rejects a file that has one, and
      // loadProfiles leaves the profile out.
      if (m.MetricTags.empty()) {
        std::string list = "[";
        for (size_t i = 0; i < m.Symbols.size(); ++i) {
          list += util::Sprintf("%s{%s %s %s %s}", i ? " " : "", m.Symbols[i].OID, m.Symbols[i].Name,
                                m.Symbols[i].ExtractValue, m.Symbols[i].ExtractValuePattern ? "compiled" : "<nil>");
        }
        list += "]";
        errors.push_back(util::Sprintf(
            "column symbols %s doesn't have a 'metric_tags' section, all its metrics will use the same tags; if the "
            "table has multiple rows, only one row will be submitted; please add at least one discriminating metric "
            "tag (such as a row index) to ensure metrics of all rows are submitted",
            list));
      }
      for (auto& t : m.MetricTags) ValidateTag(t, go, errors);
    }
  }
  return errors;
}

std::vector<std::string> ValidateEnrichMetricTags(std::vector<MetricTagConfig>& tags) {
  std::vector<std::string> errors;
  // These tags belong to no metric, so the messages show a nil metric in its place.
  for (auto& t : tags) ValidateTag(t, "(*checkconfig.MetricsConfig)(nil)", errors);
  return errors;
}

// Gathers the OIDs to GET: metric symbols first, then tags that carry an OID of their own.
// Duplicates stay in and are dropped when addScalarOids merges the list.
std::vector<std::string> parseScalarOids(const std::vector<MetricsConfig>& metrics,
                                         const std::vector<MetricTagConfig>& tags) {
  std::vector<std::string> out;
  for (const auto& m : metrics) {
    if (!m.Symbol.OID.empty()) out.push_back(m.Symbol.OID);
  }
  for (const auto& t : tags) {
    if (!t.OID.empty()) out.push_back(t.OID);
  }
  return out;
}

std::vector<std::string> parseColumnOids(const std::vector<MetricsConfig>& metrics) {
  std::vector<std::string> out;
  for (const auto& m : metrics) {
    for (const auto& s : m.Symbols) out.push_back(s.OID);
    for (const auto& t : m.MetricTags) {
      // Tag columns are walked as well, because GetTags reads them from the fetched store; without
      // this a tag such as an interface name would find no rows.
      if (!t.Column.OID.empty()) out.push_back(t.Column.OID);
    }
  }
  return out;
}

// Keeps the order of first appearance. The target grows during the loop, so repeats within `oids`
// are caught too: adding b, a, b to a list holding a gives a, b.
void addOidsIfNotPresent(std::vector<std::string>& target, const std::vector<std::string>& oids) {
  for (const auto& o : oids) {
    if (std::find(target.begin(), target.end(), o) == target.end()) target.push_back(o);
  }
}

void OidConfig::addScalarOids(const std::vector<std::string>& oids) { addOidsIfNotPresent(ScalarOids, oids); }
void OidConfig::addColumnOids(const std::vector<std::string>& oids) { addOidsIfNotPresent(ColumnOids, oids); }

std::vector<std::string> MetricsConfig::GetSymbolTags() const {
  std::vector<std::string> out;
  out.reserve(MetricTags.size());
  // Tags without a symbol tag add an empty string, so positions match those in MetricTags.
  for (const auto& t : MetricTags) out.push_back(t.symbolTag);
  return out;
}

// Builds the tags of one table row from its index, such as "10.3", and from other columns fetched
// for the same row. A tag that cannot be resolved is logged at debug level and skipped; the
// remaining ones are still returned.
std::vector<std::string> MetricsConfig::GetTags(const std::string& fullIndex,
                                                const valuestore::ResultValueStore& store) const {
  std::vector<std::string> rowTags;
  const std::vector<std::string> indexes = Split(fullIndex, '.');
  for (const auto& t : MetricTags) {
    // Index counts from 1, and 0 means the tag does not use the index. For row "10.3" an Index of
    // 2 gives "3".
    if (t.Index > 0) {
      if (t.Index > indexes.size()) {
        log::Debugf("error getting tags. index `%d` not found in indexes `%v`", t.Index, indexes);
        continue;
      }
      std::string value = indexes[t.Index - 1];
      if (!t.Mapping.empty()) {
        auto it = t.Mapping.find(value);
        // A value the mapping lacks drops the tag; the raw number is not sent in its place.
        if (it == t.Mapping.end()) {
          log::Debugf("error getting tags. mapping for `%s` does not exist. mapping=`%v`, indexes=`%v`", value,
                      t.Mapping, indexes);
          continue;
        }
        value = it->second;
      }
      rowTags.push_back(t.Tag + ":" + value);
    }
    if (!t.Column.OID.empty()) {
      const auto* rows = store.FindColumn(t.Column.OID);
      if (!rows) {
        log::Debugf("error getting column value: %v",
                    util::Errorf("value for Column OID `%s` not found in results", t.Column.OID));
        continue;
      }
      std::string index = fullIndex;
      // Rules pick index parts, counted from 0 and including End, to form the row key of another
      // table. With row "1.2.3.4.5" the rules 1-2 and 4-4 give parts 2, 3 and 5, so the key is
      // "2.3.5".
      if (!t.IndexTransform.empty()) {
        index.clear();
        std::vector<std::string> parts;
        bool ok = true;
        for (const auto& rule : t.IndexTransform) {
          if (rule.End < rule.Start || rule.End >= indexes.size()) {  // End + 1 could wrap
            ok = false;
            break;
          }
          for (uint64_t i = rule.Start; i <= rule.End; ++i) parts.push_back(indexes[i]);
        }
        // One bad rule discards the parts gathered so far, so a half-built key cannot pick an
        // unrelated row.
        if (ok) {
          for (size_t i = 0; i < parts.size(); ++i) index += (i ? "." : "") + parts[i];
        }
      }
      auto it = rows->find(index);
      if (it == rows->end()) {
        log::Debugf("index not found for column value: tag=%v, index=%v", t.Tag, index);
        continue;
      }
      auto text = it->second.ToString();
      if (!text) {
        log::Debugf("error converting tagValue (%s) to string : %v", it->second.GoString(), text.error());
        continue;
      }
      auto tags = t.GetTags(*text);
      rowTags.insert(rowTags.end(), tags.begin(), tags.end());
    }
  }
  return rowTags;
}

// Turns one value into tags. A plain Tag takes precedence and gives exactly one; otherwise `match`
// is applied and each entry of Tags may give one. With match `(\w)(\w+)` and templates `\1` and
// `\2`, the value "router" fills them with "r" and "outer".
std::vector<std::string> MetricTagConfig::GetTags(const std::string& value) const {
  std::vector<std::string> out;
  if (!Tag.empty()) {
    out.push_back(Tag + ":" + value);
    return out;
  }
  if (Match.empty()) return out;
  // The pattern is set by ValidateTag, so a null one here means the tag was never validated.
  if (!pattern) {
    log::Warnf("match pattern must be present: match=%s", Match);
    return out;
  }
  // One more than the capturing groups, since slot 0 receives the whole match. The pieces point
  // into `value` and own nothing, so they are usable just while it lives.
  const int n = pattern->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n));
  if (!pattern->Match(value, 0, value.size(), re2::RE2::UNANCHORED, groups.data(), n)) return out;
  for (const auto& [name, tmpl] : Tags) {
    const std::string normalized = NormalizeTemplate(tmpl);
    std::string result = Expand(normalized, *pattern, groups);
    // An empty expansion gives no tag at all, so a name is never sent with a blank value.
    if (!result.empty()) {
      out.push_back(name + ":" + result);
    } else {
      log::Debugf("pattern `%v` failed to match `%v` with template `%v`", Match, value, normalized);
    }
  }
  return out;
}

}  // namespace kelvane::collector::corechecks::snmp
