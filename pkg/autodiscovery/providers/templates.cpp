/*
 * Turns the label or annotation texts under one prefix into configurations bound to one
 * identifier. The check path and the log path run separately: the first decodes three parallel
 * JSON lists and joins them by position, the second keeps its array whole in a single
 * configuration. Decode turns parser exceptions into error values, and each level puts its own
 * words in front of an error on the way out. Kept values are dumped again from the parsed JSON,
 * not copied from the source text.
 */
#include "pkg/autodiscovery/providers/templates.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/json_depth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::providers {

namespace {

using nlohmann::json;

// Points into the map, so the result is valid only while that entry exists. Null tells a missing
// key from a key with an empty value.
const std::string* Find(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A decoded value as Go's %v prints it: strings bare, numbers as doubles
// ("1e+06"), arrays "[a b]", objects "map[k:v]" with sorted keys, null "<nil>".
void AppendGoValue(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += "<nil>";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      // Integers take the double path too: 1000000 prints as 1e+06, because Go decodes untyped
      // JSON numbers to float64.
      out += util::Sprintf("%v", v.get<double>());
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendGoValue(e, out);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendGoValue(e, out);
      }
      out += ']';
      break;
    }
    default:
      out += v.dump();
  }
}

std::string GoValue(const json& v) {
  std::string out;
  AppendGoValue(v, out);
  return out;
}

std::expected<json, util::Error> Decode(const std::string& text) {
  // A depth error ends the call before the parser sees the text. AppendGoValue recurses once per
  // nesting level, so the values it gets have passed this check first.
  if (util::Error err = util::CheckJSONDepth(text)) return std::unexpected(std::move(err));
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(util::Error(e.what()));
  }
}

}  // namespace

std::expected<std::vector<std::string>, util::Error> parseCheckNames(const std::string& text) {
  // The parser would reject an empty text as well; testing first gives the case a message of its
  // own.
  if (text.empty()) return std::unexpected(util::Error("check_names is empty"));
  auto v = Decode(text);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array())
    return std::unexpected(util::Errorf("cannot unmarshal %s into a list of strings", v->type_name()));
  std::vector<std::string> names;
  for (const auto& e : *v) {
    // One element of another type rejects the whole list. Skipping it would shift the later names
    // against the init configs and instances, which are matched by position.
    if (!e.is_string()) return std::unexpected(util::Errorf("cannot unmarshal %s into a string", e.type_name()));
    names.push_back(e.get<std::string>());
  }
  return names;
}

static std::expected<integration::Data, util::Error> parseJSONObjToData(const json& v) {
  if (!v.is_object()) return std::unexpected(util::Errorf("found non JSON object type, value is: '%v'", GoValue(v)));
  return integration::Data(v.dump());
}

std::expected<std::vector<std::vector<integration::Data>>, util::Error> parseJSONValue(const std::string& text) {
  if (text.empty()) return std::unexpected(util::Error("Value is empty"));
  auto v = Decode(text);
  // The decode result is tested first, since only a decoded value has a type to name. Both
  // failures end up behind the same prefix.
  if (!v || !v->is_array()) {
    return std::unexpected(
        util::Errorf("failed to unmarshal JSON: %s",
                     v ? util::Errorf("cannot unmarshal %s into a list", v->type_name()) : v.error()));
  }
  std::vector<std::vector<integration::Data>> out;
  for (const auto& e : *v) {
    std::vector<integration::Data> list;
    // Brings both entry shapes to a list: [{"a":1},[{"b":2},{"c":3}]] gives two lists, of one and
    // two objects. The first item that is not an object fails the whole value.
    auto add = [&](const json& item) -> util::Error {
      auto d = parseJSONObjToData(item);
      if (!d) {
        return util::Errorf("failed to decode JSON Object '%v' to integration.Data struct: %v", GoValue(item),
                            d.error());
      }
      list.push_back(std::move(*d));
      return {};
    };
    if (e.is_array()) {
      for (const auto& item : e) {
        if (util::Error err = add(item)) return std::unexpected(err);
      }
    } else if (util::Error err = add(e)) {
      return std::unexpected(err);
    }
    // An empty inner list leaves nothing behind, so the result can be shorter than the input.
    // "[[]]" gives no lists at all, which buildTemplates then sees as a length of 0 against one
    // name.
    if (!list.empty()) out.push_back(std::move(list));
  }
  return out;
}

std::vector<integration::Config> buildTemplates(const std::string& id, const std::vector<std::string>& names,
                                                const std::vector<std::vector<integration::Data>>& inits,
                                                const std::vector<std::vector<integration::Data>>& instances) {
  if (names.size() != inits.size() || names.size() != instances.size()) {
    (void)log::Errorf("Template entries don't all have the same length, not using them.");
    return {};
  }
  for (const auto& i : inits) {
    if (i.size() != 1) {
      (void)log::Errorf("Templates init Configs list is not valid, not using Templates entries");
      return {};
    }
  }
  std::vector<integration::Config> out;
  for (size_t n = 0; n < names.size(); ++n) {
    // Each instance gets a configuration of its own, with a copy of the init config at the same
    // position. Two names with one and three instances give four configurations.
    for (const auto& inst : instances[n]) {
      integration::Config c;
      c.Name = names[n];
      c.InitConfig = inits[n][0];
      c.Instances = {inst};
      c.ADIdentifiers = {id};
      out.push_back(std::move(c));
    }
  }
  return out;
}

namespace {

std::expected<std::vector<integration::Config>, util::Error> extractCheckTemplatesFromMap(
    const std::string& id, const std::map<std::string, std::string>& m, const std::string& prefix) {
  const std::string* namesText = Find(m, prefix + "check_names");
  // Without check_names there are no check templates and no error, even if the other two keys
  // exist. Once it is present, both of them are required.
  if (!namesText) return std::vector<integration::Config>{};
  auto names = parseCheckNames(*namesText);
  if (!names) return std::unexpected(util::Errorf("in %s: %s", "check_names", names.error()));
  const std::string* initText = Find(m, prefix + "init_configs");
  if (!initText) return std::unexpected(util::Error("missing init_configs key"));
  auto inits = parseJSONValue(*initText);
  if (!inits) return std::unexpected(util::Errorf("in %s: %s", "init_configs", inits.error()));
  const std::string* instText = Find(m, prefix + "instances");
  if (!instText) return std::unexpected(util::Error("missing instances key"));
  auto instances = parseJSONValue(*instText);
  if (!instances) return std::unexpected(util::Errorf("in %s: %s", "instances", instances.error()));
  return buildTemplates(id, *names, *inits, *instances);
}

std::expected<std::vector<integration::Config>, util::Error> extractLogsTemplatesFromMap(
    const std::string& id, const std::map<std::string, std::string>& m, const std::string& prefix) {
  const std::string* text = Find(m, prefix + "logs");
  if (!text) return std::vector<integration::Config>{};
  auto v = Decode(*text);
  if (!v) return std::unexpected(util::Errorf("in %s: %s", "logs", v.error()));
  if (!v->is_array()) return std::unexpected(util::Errorf("invalid format, expected an array, got: '%v'", GoValue(*v)));
  integration::Config c;
  // The array stays whole however many sources it holds, and an empty array still gives one
  // configuration.
  c.LogsConfig = integration::Data(v->dump());
  c.ADIdentifiers = {id};
  return std::vector<integration::Config>{std::move(c)};
}

}  // namespace

ExtractedTemplates extractTemplatesFromMap(const std::string& id, const std::map<std::string, std::string>& m,
                                           const std::string& prefix) {
  std::vector<integration::Config> configs;
  std::vector<util::Error> errs;
  // A length mismatch or a bad init config is only logged by buildTemplates, so this part can
  // succeed with no configurations and add nothing to the errors.
  auto checks = extractCheckTemplatesFromMap(id, m, prefix);
  if (checks) {
    configs = std::move(*checks);
  } else {
    errs.push_back(util::Errorf("could not extract checks config: %v", checks.error()));
  }
  auto logs = extractLogsTemplatesFromMap(id, m, prefix);
  if (logs) {
    for (auto& c : *logs) configs.push_back(std::move(c));
  } else {
    errs.push_back(util::Errorf("could not extract logs config: %v", logs.error()));
  }
  return {std::move(configs), std::move(errs)};
}

}  // namespace kelvane::providers
