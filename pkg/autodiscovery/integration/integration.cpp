#include "pkg/autodiscovery/integration/integration.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "pkg/util/base64.h"
#include "pkg/util/fnv.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/yaml.h"

namespace kelvane::integration {

namespace {

std::string KindName(const util::YamlNode& n) {
  switch (n.kind()) {
    case util::YamlNode::Kind::Null:
      return "!!null";
    case util::YamlNode::Kind::Sequence:
      return "!!seq";
    case util::YamlNode::Kind::Map:
      return "!!map";
    case util::YamlNode::Kind::Scalar:
      break;
  }
  switch (util::ResolveYamlScalar(n).type) {
    case util::YamlScalar::Type::Null:
      return "!!null";
    case util::YamlScalar::Type::Bool:
      return "!!bool";
    case util::YamlScalar::Type::Int:
    case util::YamlScalar::Type::Uint:
      return "!!int";
    case util::YamlScalar::Type::Float:
      return "!!float";
    case util::YamlScalar::Type::String:
      break;
  }
  return "!!str";
}

util::Error Mismatch(const util::YamlNode& n, std::string_view into) {
  std::string shown = n.IsScalar() ? util::Sprintf(" `%s`", n.scalar()) : std::string();
  return util::Errorf("yaml: unmarshal errors:\n  line %d: cannot unmarshal %s%s into %s", n.line(), KindName(n),
                      shown, into);
}

bool IsNullValue(const util::YamlNode& n) {
  return n.IsNull() || (n.IsScalar() && util::ResolveYamlScalar(n).type == util::YamlScalar::Type::Null);
}

util::Error ReadInt(const util::YamlNode& n, int64_t& out) {
  if (IsNullValue(n)) return {};
  if (n.IsScalar()) {
    auto s = util::ResolveYamlScalar(n);
    if (s.type == util::YamlScalar::Type::Int) {
      out = s.i;
      return {};
    }
  }
  return Mismatch(n, "int64");
}

util::Error ReadBool(const util::YamlNode& n, bool& out) {
  if (IsNullValue(n)) return {};
  if (n.IsScalar()) {
    auto s = util::ResolveYamlScalar(n);
    if (s.type == util::YamlScalar::Type::Bool) {
      out = s.b;
      return {};
    }
  }
  return Mismatch(n, "bool");
}

util::Error ReadText(const util::YamlNode& n, std::string& out) {
  if (IsNullValue(n)) return {};
  if (n.IsScalar()) {
    out = n.scalar();
    return {};
  }
  return Mismatch(n, "string");
}

util::Error ReadTexts(const util::YamlNode& n, std::vector<std::string>& out) {
  if (IsNullValue(n)) return {};
  if (!n.IsSequence()) return Mismatch(n, "[]string");
  std::vector<std::string> v;
  for (const auto& item : n.items()) {
    std::string s;
    if (auto err = ReadText(item, s)) return err;
    v.push_back(std::move(s));
  }
  out = std::move(v);
  return {};
}

// The document as a mapping: a null node for an empty document.
std::expected<util::YamlNode, util::Error> ParseMap(const Data& data, std::string_view into) {
  auto doc = util::ParseYaml(data.str());
  if (!doc) return std::unexpected(doc.error());
  if (IsNullValue(*doc)) return util::YamlNode::Null();
  if (!doc->IsMap()) return std::unexpected(Mismatch(*doc, into));
  return std::move(*doc);
}

}  // namespace

std::expected<CommonInstanceConfig, util::Error> ParseCommonInstanceConfig(const Data& data) {
  auto doc = ParseMap(data, "integration.CommonInstanceConfig");
  if (!doc) return std::unexpected(doc.error());
  CommonInstanceConfig c;
  if (doc->IsNull()) return c;
  for (const auto& e : doc->entries()) {
    const std::string key = e.key.KeyText();
    util::Error err;
    if (key == "min_collection_interval") {
      err = ReadInt(e.value, c.MinCollectionInterval);
    } else if (key == "collection_interval") {
      err = ReadInt(e.value, c.CollectionInterval);
    } else if (key == "empty_default_hostname") {
      err = ReadBool(e.value, c.EmptyDefaultHostname);
    } else if (key == "tags") {
      err = ReadTexts(e.value, c.Tags);
    } else if (key == "service") {
      err = ReadText(e.value, c.Service);
    } else if (key == "name") {
      err = ReadText(e.value, c.Name);
    } else if (key == "namespace") {
      err = ReadText(e.value, c.Namespace);
    }
    if (err) return std::unexpected(err);
  }
  return c;
}

std::expected<CommonGlobalConfig, util::Error> ParseCommonGlobalConfig(const Data& data) {
  auto doc = ParseMap(data, "integration.CommonGlobalConfig");
  if (!doc) return std::unexpected(doc.error());
  CommonGlobalConfig c;
  if (doc->IsNull()) return c;
  if (const auto* v = doc->Find("service")) {
    if (auto err = ReadText(*v, c.Service)) return std::unexpected(err);
  }
  return c;
}

std::expected<std::string, util::Error> ReadTextKey(const Data& data, std::string_view key) {
  auto doc = ParseMap(data, "map[string]interface {}");
  if (!doc) return std::unexpected(doc.error());
  std::string out;
  if (doc->IsNull()) return out;
  if (const auto* v = doc->Find(key)) {
    if (auto err = ReadText(*v, out)) return std::unexpected(err);
  }
  return out;
}

std::string Data::GetNameForInstance() const {
  auto c = ParseCommonInstanceConfig(*this);
  if (!c) {
    log::Errorf("invalid instance section: %s", c.error());
    return {};
  }
  return !c->Name.empty() ? c->Name : c->Namespace;
}

namespace {

// The canonical bytes of instances already digested: the same instances are
// digested over and over (every poll, every scheduling), and parsing them
// is by far the dearest part. Bounded: emptied when full.
class CanonicalCache {
 public:
  static constexpr size_t kMaxEntries = 4096;

  std::optional<std::string> Get(const std::string& instance) {
    util::MutexLock lock(mu_);
    auto it = entries_.find(instance);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& instance, const std::string& canonical) {
    util::MutexLock lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(instance, canonical);
  }

 private:
  util::Mutex mu_;
  std::unordered_map<std::string, std::string> entries_ GUARDED_BY(mu_);
};

CanonicalCache& Canonicals() {
  static CanonicalCache* const c = new CanonicalCache();
  return *c;
}

// The instance with its tags sorted, written with sorted keys; nullopt
// (logged) when it cannot take part in the digest.
std::optional<std::string> CanonicalInstance(const std::string& configName, const Data& instance) {
  if (auto hit = Canonicals().Get(instance.str())) return hit;
  auto doc = util::ParseYaml(instance.str());
  if (!doc) {
    log::Debugf("Error while calculating config digest for %s, skipping: %v", configName, doc.error());
    return std::nullopt;
  }
  util::YamlNode node = std::move(*doc);
  if (node.IsMap()) {
    if (auto* tags = node.Find("tags")) {
      if (!tags->IsSequence()) {
        log::Debugf("Error while calculating config digest for %s, skipping: cannot read tags from config", configName);
        return std::nullopt;
      }
      std::vector<std::string> texts;
      for (const auto& t : tags->items()) texts.push_back(t.IsScalar() ? t.scalar() : t.KeyText());
      std::sort(texts.begin(), texts.end());
      util::YamlNode sorted = util::YamlNode::Sequence();
      for (auto& t : texts) sorted.Append(util::YamlNode::String(std::move(t)));
      *tags = std::move(sorted);
    }
  } else if (!IsNullValue(node)) {
    log::Debugf("Error while calculating config digest for %s, skipping: %v", configName,
                Mismatch(node, "integration.RawMap"));
    return std::nullopt;
  }
  std::string canonical = util::EmitSortedYaml(node);
  Canonicals().Put(instance.str(), canonical);
  return canonical;
}

}  // namespace

std::string Config::Digest() const {
  util::Fnv1Hash64 h;
  h.Write(Name);
  for (const auto& instance : Instances) {
    if (auto canonical = CanonicalInstance(Name, instance)) h.Write(*canonical);
  }
  h.Write(InitConfig.str());
  for (const auto& id : ADIdentifiers) h.Write(id);
  h.Write(NodeName);
  if (LogsConfig) h.Write(LogsConfig->str());
  h.Write(Entity);
  h.Write(IgnoreAutodiscoveryTags ? "true" : "false");
  return util::Sprintf("%x", h.Sum64());
}

namespace {

// A section parsed as a generic value for display: null when absent, empty
// or unparsable.
util::YamlNode ShownSection(const Data* d) {
  if (d == nullptr || d->empty()) return util::YamlNode::Null();
  auto doc = util::ParseYaml(d->str());
  return doc ? std::move(*doc) : util::YamlNode::Null();
}

void WriteData(util::JsonWriter& w, const Data* d) {
  if (d == nullptr) {
    w.Null();
  } else {
    w.String(util::Base64StdEncoding().Encode(d->str()));
  }
}

// The text form of a tag element: a scalar's text, else its flow form.
std::string TagText(const util::YamlNode& n) { return n.IsScalar() ? n.scalar() : n.KeyText(); }

}  // namespace

std::string Config::String() const {
  util::YamlNode root = util::YamlNode::Map();
  root.Set("check_name", util::YamlNode::String(Name));
  root.Set("init_config", ShownSection(&InitConfig));
  util::YamlNode instances = util::YamlNode::Sequence();
  for (const auto& i : Instances) instances.Append(ShownSection(&i));
  root.Set("instances", std::move(instances));
  root.Set("logs_config", ShownSection(LogsConfig ? &*LogsConfig : nullptr));
  return util::EmitSortedYaml(root);
}

std::string Config::ToJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("check_name", Name);
  w.Key("instances");
  w.BeginArray();
  for (const auto& i : Instances) WriteData(w, &i);
  w.EndArray();
  w.Key("init_config");
  WriteData(w, &InitConfig);
  w.Key("metric_config");
  WriteData(w, MetricConfig ? &*MetricConfig : nullptr);
  w.Key("logs");
  WriteData(w, LogsConfig ? &*LogsConfig : nullptr);
  w.Key("ad_identifiers");
  if (ADIdentifiers.empty()) {
    w.Null();
  } else {
    w.Value(ADIdentifiers);
  }
  w.Field("provider", Provider);
  w.Field("cluster_check", ClusterCheck);
  w.Field("node_name", NodeName);
  w.Field("source", Source);
  w.Field("ignore_autodiscovery_tags", IgnoreAutodiscoveryTags);
  w.Field("metrics_excluded", MetricsExcluded);
  w.Field("logs_excluded", LogsExcluded);
  w.EndObject();
  if (auto err = w.Finish()) {
    log::Errorf("%v", err);
    return {};
  }
  return out;
}

util::Error Config::AddMetrics(const Data& metrics) {
  auto init = ParseMap(InitConfig, "integration.RawMap");
  if (!init) return init.error();
  auto list = util::ParseYaml(metrics.str());
  if (!list) return list.error();
  if (!IsNullValue(*list) && !list->IsSequence()) return Mismatch(*list, "[]interface {}");
  util::YamlNode root = init->IsNull() ? util::YamlNode::Map() : std::move(*init);
  util::YamlNode conf = util::YamlNode::Sequence();
  std::set<std::string> known;
  if (const auto* old = root.Find("conf"); old != nullptr && old->IsSequence()) {
    for (const auto& item : old->items()) {
      known.insert(util::EmitSortedYaml(item));
      conf.Append(item);
    }
  }
  if (list->IsSequence()) {
    for (const auto& item : list->items()) {
      if (known.contains(util::EmitSortedYaml(item))) continue;
      conf.Append(item);
    }
  }
  root.Set("conf", std::move(conf));
  InitConfig = Data(util::EmitSortedYaml(root));
  return {};
}

std::vector<tmplvar::TemplateVar> Config::GetTemplateVariablesForInstance(size_t index) const {
  if (index >= Instances.size()) return {};
  return tmplvar::ParseString(Instances[index].str());
}

util::Error Data::MergeAdditionalTags(const std::vector<std::string>& tags) {
  auto doc = ParseMap(*this, "integration.RawMap");
  if (!doc) return doc.error();
  std::vector<std::string> all;
  if (const auto* old = doc->Find("tags"); old != nullptr && old->IsSequence()) {
    for (const auto& t : old->items()) all.push_back(TagText(t));
  }
  all.insert(all.end(), tags.begin(), tags.end());
  if (all.empty()) return {};
  std::set<std::string> distinct(all.begin(), all.end());
  util::YamlNode list = util::YamlNode::Sequence();
  for (const auto& t : distinct) list.Append(util::YamlNode::String(t));
  util::YamlNode root = doc->IsNull() ? util::YamlNode::Map() : std::move(*doc);
  root.Set("tags", std::move(list));
  bytes_ = util::EmitSortedYaml(root);
  return {};
}

util::Error Data::SetField(std::string_view key, std::string_view value) {
  auto doc = ParseMap(*this, "integration.RawMap");
  if (!doc) return doc.error();
  util::YamlNode root = doc->IsNull() ? util::YamlNode::Map() : std::move(*doc);
  root.Set(key, util::YamlNode::String(std::string(value)));
  bytes_ = util::EmitSortedYaml(root);
  return {};
}

util::Error Data::SetNameForInstance(std::string_view name) {
  auto c = ParseCommonInstanceConfig(*this);
  if (!c) return util::Errorf("invalid instance section: %s", c.error());
  c->Name = std::string(name);
  util::YamlNode root = util::YamlNode::Map();
  root.Set("min_collection_interval", util::YamlNode::Int(c->MinCollectionInterval));
  root.Set("collection_interval", util::YamlNode::Int(c->CollectionInterval));
  root.Set("empty_default_hostname", util::YamlNode::Bool(c->EmptyDefaultHostname));
  util::YamlNode tags = util::YamlNode::Sequence();
  for (const auto& t : c->Tags) tags.Append(util::YamlNode::String(t));
  root.Set("tags", std::move(tags));
  root.Set("service", util::YamlNode::String(c->Service));
  root.Set("name", util::YamlNode::String(c->Name));
  root.Set("namespace", util::YamlNode::String(c->Namespace));
  bytes_ = util::EmitSortedYaml(root);
  return {};
}

bool Config::HasFilter(std::string_view filter) const {
  if (filter == "MetricsFilter") return MetricsExcluded;
  if (filter == "LogsFilter") return LogsExcluded;
  return false;
}

}  // namespace kelvane::integration
