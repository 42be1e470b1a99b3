/*
 * Decodes log source records from JSON or YAML and the global rule list, then checks them and
 * compiles their expressions. ParseJSON and ParseYAML only decode, so their records hold no
 * compiled rules until Validate runs; GlobalProcessingRules does all three steps itself.
 * Validation and compilation share CompileRule, which remembers the type and pattern it last built
 * from. Validation must come first, since compilation skips rules of unknown type instead of
 * rejecting them.
 */
#include "pkg/logs/config/logs_config.h"

#include "pkg/util/nlohmann/json.h"

#include <array>
#include <sstream>

#include "pkg/cascara/decode.h"
#include "pkg/config/config.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/strfmt.h"

namespace kelvane::logs::config {

namespace {

// The index of a name is the numeric value of its TailingMode, as both conversions below cast
// between them: "beginning" at index 2 is TailingMode::Beginning. Reorder the two together.
constexpr std::array<std::string_view, 4> kTailingModeNames = {"forceBeginning", "forceEnd", "beginning", "end"};

bool IsKnownRuleType(std::string_view t) {
  return t == kExcludeAtMatch || t == kIncludeAtMatch || t == kMaskSequences || t == kMultiLine;
}

// The expression a rule of type `type` matches with: a multi-line rule
// always matches at the start of a line, whatever alternation it holds.
std::string EffectivePattern(std::string_view type, std::string_view pattern) {
  // The group holds the alternation together: "a|b" becomes "^(?:a|b)", while "^a|b" would let b
  // match anywhere.
  if (type == kMultiLine) return "^(?:" + std::string(pattern) + ")";
  return std::string(pattern);
}

// Compiles the rule unless it already holds the expression of its current
// type and pattern.
util::Error CompileRule(ProcessingRule& rule, std::string& compiledType, std::string& compiledPattern) {
  // The type is part of the key because the same pattern compiles to a different expression for
  // multi_line.
  if (rule.Regex && compiledType == rule.Type && compiledPattern == rule.Pattern) return {};
  auto re = Regex::Compile(EffectivePattern(rule.Type, rule.Pattern));
  // Nothing has been assigned yet, so a failed compile leaves the rule's earlier expression and
  // its key in step.
  if (!re) return re.error();
  rule.Regex = std::move(*re);
  compiledType = rule.Type;
  compiledPattern = rule.Pattern;
  return {};
}

// Recurses once per nesting level, so callers must bound the depth first, as DecodeJsonList does.
// JSON null falls to the default branch and becomes an empty Value.
cascara::Value JsonToValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return cascara::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return cascara::Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return cascara::Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return cascara::Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return cascara::Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      cascara::List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(JsonToValue(e));
      return cascara::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      cascara::Map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, JsonToValue(v));
      return cascara::Value(std::move(m));
    }
    default:
      return cascara::Value();
  }
}

// Deepest nesting of a JSON text worth decoding: records are a few levels
// deep, and labels and annotations come from outside the agent.
constexpr int kMaxJsonDepth = 64;

// Decodes a JSON list into `out`; a document that is not a list fails.
template <class T>
util::Error DecodeJsonList(std::string_view data, std::vector<T>& out) {
  // Runs before parsing, so a text nested past the limit is turned down before a tree is built or
  // JsonToValue recurses into it.
  if (util::Error err = util::CheckJSONDepth(data, kMaxJsonDepth)) return err;
  // With exceptions switched off, a syntax error comes back as a discarded value, which has to be
  // tested before the type.
  nlohmann::json j = nlohmann::json::parse(data.begin(), data.end(), nullptr, false);
  if (j.is_discarded()) return util::Error("invalid JSON document");
  if (!j.is_array()) return util::Errorf("expected a JSON list, got a JSON %s", j.type_name());
  return cascara::DecodeValue(JsonToValue(j), out, cascara::MakeDecoderConfig({}, false));
}

LogsConfigs Share(std::vector<LogsConfig>&& in) {
  LogsConfigs out;
  out.reserve(in.size());
  for (auto& c : in) out.push_back(std::make_shared<LogsConfig>(std::move(c)));
  return out;
}

}  // namespace

std::pair<TailingMode, bool> TailingModeFromString(std::string_view name) {
  for (size_t i = 0; i < kTailingModeNames.size(); i++) {
    if (kTailingModeNames[i] == name) return {static_cast<TailingMode>(i), true};
  }
  return {TailingMode::End, false};
}

std::string_view String(TailingMode mode) {
  auto i = static_cast<size_t>(mode);
  // An enum can hold a value without a name, such as 7, so the index is checked before use.
  return i < kTailingModeNames.size() ? kTailingModeNames[i] : std::string_view();
}

bool ContainsWildcard(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// Returns the first failure, source fields before rules. Types other than file, tcp and udp get no
// check of their own fields.
util::Error LogsConfig::Validate() {
  if (Type.empty()) return util::Error("a config must have a type");
  if (Type == kFileType) {
    if (Path.empty()) return util::Error("file source must have a path");
    if (auto err = validateTailingMode()) return err;
  } else if (Type == kTCPType && Port == 0) {
    return util::Error("tcp source must have a port");
  } else if (Type == kUDPType && Port == 0) {
    return util::Error("udp source must have a port");
  }
  if (auto err = ValidateProcessingRules(ProcessingRules)) return err;
  return CompileProcessingRules(ProcessingRules);
}

// Here TailingMode alone is the string field, while before "::" the lookup considers only types
// and namespaces and finds the enum.
util::Error LogsConfig::validateTailingMode() const {
  auto [mode, found] = TailingModeFromString(TailingMode);
  if (!found && !TailingMode.empty()) return util::Errorf("invalid tailing mode '%v' for %v", TailingMode, Path);
  // An empty name arrives here as End, so a wildcard path without a start position passes.
  if (ContainsWildcard(Path) && (mode == TailingMode::Beginning || mode == TailingMode::ForceBeginning)) {
    return util::Errorf("tailing from the beginning is not supported for wildcard path %v", Path);
  }
  return {};
}

// Stops at the first bad rule; the rules before it stay compiled.
util::Error ValidateProcessingRules(ProcessingRules& rules) {
  for (auto& rule : rules) {
    if (rule.Name.empty()) return util::Error("all processing rules must have a name");
    if (rule.Type.empty()) return util::Errorf("type must be set for processing rule `%s`", rule.Name);
    if (!IsKnownRuleType(rule.Type)) {
      return util::Errorf("type %s is not supported for processing rule `%s`", rule.Type, rule.Name);
    }
    if (rule.Pattern.empty()) return util::Errorf("no pattern provided for processing rule: %s", rule.Name);
    // The expression is kept, so that compiling the rule does not build it
    // a second time.
    if (CompileRule(rule, rule.compiledType_, rule.compiledPattern_)) {
      return util::Errorf("invalid pattern %s for processing rule: %s", rule.Pattern, rule.Name);
    }
  }
  return {};
}

// After ValidateProcessingRules the expressions are already there, and what is left is building
// the templates.
util::Error CompileProcessingRules(ProcessingRules& rules) {
  for (auto& rule : rules) {
    if (!IsKnownRuleType(rule.Type)) continue;
    if (auto err = CompileRule(rule, rule.compiledType_, rule.compiledPattern_)) return err;
    // A rule validated or compiled before keeps its template, so rules in
    // use are never rewritten.
    if (rule.Type == kMaskSequences &&
        (rule.templateFor_ != rule.Regex.get() || rule.compiledPlaceholder_ != rule.ReplacePlaceholder)) {
      // The template stores group numbers of this expression, so it is parsed again when either
      // the expression or the placeholder changes.
      rule.Placeholder = rule.ReplacePlaceholder;
      rule.Template = ReplaceTemplate::Parse(rule.Placeholder, *rule.Regex);
      rule.compiledPlaceholder_ = rule.ReplacePlaceholder;
      rule.templateFor_ = rule.Regex.get();
    }
  }
  return {};
}

std::expected<LogsConfigs, util::Error> ParseJSON(std::string_view data) {
  std::vector<LogsConfig> configs;
  if (auto err = DecodeJsonList(data, configs)) {
    return std::unexpected(util::Errorf("could not parse JSON logs config: %v", err));
  }
  return Share(std::move(configs));
}

std::expected<LogsConfigs, util::Error> ParseYAML(std::string_view data) {
  // The whole document is read, but only its `logs` key is decoded; a document without that key
  // gives an empty list.
  auto cfg = ::kelvane::config::NewConfig("logs", "", std::nullopt);
  cfg->SetConfigType("yaml");
  std::istringstream in{std::string(data)};
  if (auto err = cfg->ReadConfig(in)) {
    return std::unexpected(util::Errorf("could not decode YAML logs config: %v", err));
  }
  std::vector<LogsConfig> configs;
  if (auto err = cfg->UnmarshalKey("logs", configs)) {
    return std::unexpected(util::Errorf("could not parse YAML logs config: %v", err));
  }
  return Share(std::move(configs));
}

std::expected<std::shared_ptr<const ProcessingRules>, util::Error> GlobalProcessingRules(
    const ::kelvane::config::Config& cfg) {
  auto rules = std::make_shared<ProcessingRules>();
  cascara::Value raw = cfg.Get("logs_config.processing_rules");
  if (raw.IsNone()) return rules;
  if (const std::string* text = raw.string()) {
    if (text->empty()) return rules;
    if (auto err = DecodeJsonList(*text, *rules)) return std::unexpected(err);
  } else if (auto err = cascara::DecodeValue(raw, *rules, cascara::MakeDecoderConfig({}, false))) {
    return std::unexpected(err);
  }
  // Both passes run while the list is still mutable, because callers receive it as const. One bad
  // rule fails the whole list.
  if (auto err = ValidateProcessingRules(*rules)) return std::unexpected(err);
  if (auto err = CompileProcessingRules(*rules)) return std::unexpected(err);
  return rules;
}

}  // namespace kelvane::logs::config
