// Converters of environment texts for the keys that hold lists and maps,
// the vector endpoint reader and the statsd mapper profiles.
#include <cmath>
#include <cstdlib>

#include "pkg/autodiscovery/common/types/prometheus.h"
#include "pkg/cascara/codecs.h"
#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::config {
namespace {

using cascara::List;
using cascara::Value;

// Decodes a JSON list element by element; stops at the first element that
// does not decode. `element` turns one JSON element into its value or
// fails. Gives the elements decoded before any failure and the error.
// The store's JSON reader bounds the nesting depth of outside text.
template <class Fn>
std::pair<List, std::string> DecodeJsonList(const std::string& text, Fn element) {
  auto doc = cascara::ParseJsonValue(text);
  if (!doc) return {List{}, doc.error().message()};
  if (!doc->list()) {
    return {List{}, util::Sprintf("cannot decode %s into a list", doc->TypeName())};
  }
  List out;
  const List& items = *doc->list();
  for (size_t i = 0; i < items.size(); i++) {
    auto v = element(items[i]);
    if (!v) return {std::move(out), util::Sprintf("element %d: %s", i, v.error().message())};
    out.push_back(std::move(*v));
  }
  return {std::move(out), ""};
}

cascara::DecoderConfig StrictDecoder() {
  cascara::DecoderConfig c;
  c.weaklyTypedInput = false;
  return c;
}

template <class T>
std::expected<T, util::Error> DecodeRecord(const Value& v) {
  if (!v.map()) return std::unexpected(util::Errorf("expected an object, got %s", v.TypeName()));
  T rec{};
  if (auto err = cascara::DecodeValue(v, rec, StrictDecoder())) return std::unexpected(err);
  return rec;
}

Value StringMapValue(const std::map<std::string, std::string>& m) {
  Map out;
  for (const auto& [k, v] : m) out[k] = Value(v);
  return Value(std::move(out));
}

Value ToValue(const types::PrometheusCheck& c) {
  Map m;
  List instances;
  for (const auto& inst : c.Instances) instances.push_back(Value(inst));
  m["configurations"] = Value(std::move(instances));
  if (c.AD) {
    Map ad;
    if (c.AD->KubeAnnotations) {
      ad["kubernetes_annotations"] =
          Value(Map{{"include", StringMapValue(c.AD->KubeAnnotations->Incl)},
                    {"exclude", StringMapValue(c.AD->KubeAnnotations->Excl)}});
    }
    ad["kubernetes_container_names"] = Value(c.AD->KubeContainerNames);
    m["autodiscovery"] = Value(std::move(ad));
  }
  return Value(std::move(m));
}

Value ToValue(const MappingProfile& p) {
  List mappings;
  for (const auto& mm : p.Mappings) {
    mappings.push_back(Value(Map{{"match", Value(mm.Match)},
                                 {"match_type", Value(mm.MatchType)},
                                 {"name", Value(mm.Name)},
                                 {"tags", StringMapValue(mm.Tags)}}));
  }
  return Value(Map{{"name", Value(p.Name)}, {"prefix", Value(p.Prefix)}, {"mappings", Value(std::move(mappings))}});
}

std::expected<Value, util::Error> StringMapElement(const Value& v) {
  auto m = DecodeRecord<std::map<std::string, std::string>>(v);
  if (!m) return std::unexpected(m.error());
  return StringMapValue(*m);
}

// A list of maps of texts, as far as it decodes.
Value ReplaceRules(const std::string& text, std::string_view key) {
  auto [list, err] = DecodeJsonList(text, StringMapElement);
  if (!err.empty()) (void)log::Warnf("%q can not be parsed: %v", key, err);
  return Value(std::move(list));
}


}  // namespace

// ---- Converters --------------------------------------------------------------

Value ConvertPrometheusChecks(const std::string& text) {
  auto [list, err] = DecodeJsonList(text, [](const Value& v) -> std::expected<Value, util::Error> {
    auto rec = DecodeRecord<types::PrometheusCheck>(v);
    if (!rec) return std::unexpected(rec.error());
    return ToValue(*rec);
  });
  if (!err.empty()) (void)log::Warnf("\"prometheus_scrape.checks\" can not be parsed: %v", err);
  return Value(std::move(list));
}

Value ConvertMapperProfiles(const std::string& text) {
  auto [list, err] = DecodeJsonList(text, [](const Value& v) -> std::expected<Value, util::Error> {
    auto rec = DecodeRecord<MappingProfile>(v);
    if (!rec) return std::unexpected(rec.error());
    return ToValue(*rec);
  });
  if (!err.empty()) (void)log::Errorf("\"zepstatsd_mapper_profiles\" can not be parsed: %v", err);
  return Value(std::move(list));
}

Value ConvertHttpReplaceRules(const std::string& text) {
  return ReplaceRules(text, "network_config.http_replace_rules");
}

Value ConvertReplaceTags(const std::string& text) {
  auto [list, err] = DecodeJsonList(text, StringMapElement);
  if (!err.empty()) (void)log::Warnf("\"apm_config.replace_tags\" can not be parsed: %v", err);
  return Value(std::move(list));
}

Value ConvertIgnoreResources(const std::string& text) {
  auto r = splitCSVString(text, ',');
  if (!r) {
    (void)log::Warnf("\"apm_config.ignore_resources\" can not be parsed: %v", r.error().message());
    return Value(StringList{});
  }
  return Value(std::move(*r));
}

Value ConvertFilterTags(const std::string& text) {
  StringList out;
  size_t start = 0;
  while (true) {
    size_t sp = text.find(' ', start);
    if (sp == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, sp - start));
    start = sp + 1;
  }
  return Value(std::move(out));
}

Value ConvertAnalyzedSpans(const std::string& text) {
  auto r = parseAnalyzedSpans(text);
  if (!r) {
    (void)log::Errorf(
        "Bad format for \"apm_config.analyzed_spans\" it should be of the form "
        "\\\"service_name|operation_name=rate,other_service|other_operation=rate\\\", error: %v",
        r.error().message());
    return Value(Map{});
  }
  Map out;
  for (const auto& [name, rate] : *r) out[name] = Value(rate);
  return Value(std::move(out));
}

// ---- Texts of the APM converters ---------------------------------------------

std::expected<std::vector<std::string>, util::Error> splitCSVString(std::string_view in, char sep) {
  // Line ends are "\n" or "\r\n"; only the first record counts, and empty
  // lines before it are skipped.
  std::string s;
  s.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    s += in[i];
  }
  size_t pos = 0;
  while (pos < s.size() && s[pos] == '\n') pos++;
  if (pos >= s.size()) return std::unexpected(util::Error("EOF"));

  std::vector<std::string> fields;
  while (true) {
    while (pos < s.size() && s[pos] != '\n' && util::IsSpace(s[pos])) pos++;
    std::string field;
    if (pos < s.size() && s[pos] == '"') {
      // Quoted: "" is a quote; with lax quotes a lone quote stays; the field
      // may run over line ends and to the end of the text.
      pos++;
      bool more = false;
      while (pos < s.size()) {
        char c = s[pos++];
        if (c != '"') {
          field += c;
        } else if (pos < s.size() && s[pos] == '"') {
          field += '"';
          pos++;
        } else if (pos < s.size() && s[pos] == sep) {
          pos++;
          more = true;
          break;
        } else if (pos >= s.size() || s[pos] == '\n') {
          break;
        } else {
          field += '"';
        }
      }
      fields.push_back(std::move(field));
      if (!more) break;
    } else {
      size_t end = pos;
      while (end < s.size() && s[end] != sep && s[end] != '\n') end++;
      fields.push_back(s.substr(pos, end - pos));
      if (end >= s.size() || s[end] != sep) break;
      pos = end + 1;
    }
  }
  return fields;
}

std::expected<NameAndRate, util::Error> parseNameAndRate(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t eq = token.find('=', start);
    if (eq == std::string_view::npos) {
      parts.push_back(token.substr(start));
      break;
    }
    parts.push_back(token.substr(start, eq - start));
    start = eq + 1;
  }
  if (parts.size() != 2) return std::unexpected(util::Error("Bad format"));
  std::string rate_text(parts[1]);
  char* end = nullptr;
  errno = 0;
  double rate = rate_text.empty() || util::IsSpace(rate_text.front()) ? 0 : std::strtod(rate_text.c_str(), &end);
  if (rate_text.empty() || util::IsSpace(rate_text.front()) || end != rate_text.c_str() + rate_text.size() ||
      (errno == ERANGE && std::isinf(rate))) {
    return std::unexpected(util::Error("Unabled to parse rate"));
  }
  return NameAndRate{std::string(parts[0]), rate};
}

std::expected<std::map<std::string, double>, util::Error> parseAnalyzedSpans(std::string_view s) {
  std::map<std::string, double> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    auto item = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto r = parseNameAndRate(item);
    if (!r) return std::unexpected(r.error());
    out[r->name] = r->rate;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// ---- Vector endpoint ---------------------------------------------------------

std::expected<std::string, util::Error> GetVectorURL(DataType kind) { return GetVectorURL(Global(), kind); }

std::expected<std::string, util::Error> GetVectorURL(const Config& cfg, DataType kind) {
  if (!cfg.GetBool(util::Sprintf("vector.%s.enabled", kind))) return std::string();
  std::string url = cfg.GetString(util::Sprintf("vector.%s.url", kind));
  if (url.empty()) {
    (void)log::Errorf("vector.%s.enabled is set to true, but vector.%s.url is empty", kind, kind);
    return std::string();
  }
  if (auto parsed = util::ParseURL(url); !parsed) {
    return std::unexpected(util::Errorf("could not parse vector %s endpoint: %s", kind, parsed.error().message()));
  }
  return url;
}

// ---- Statsd mapper profiles --------------------------------------------------

std::expected<std::vector<MappingProfile>, util::Error> getZepstatsdMappingProfilesConfig(Config& cfg) {
  std::vector<MappingProfile> profiles;
  if (!cfg.IsSet("zepstatsd_mapper_profiles")) return profiles;
  if (auto err = cfg.UnmarshalKey("zepstatsd_mapper_profiles", profiles)) {
    return std::unexpected(log::Errorf("Could not parse zepstatsd_mapper_profiles: %v", err.message()));
  }
  return profiles;
}

}  // namespace kelvane::config
