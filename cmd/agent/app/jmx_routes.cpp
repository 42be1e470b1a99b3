/*
 * Answers the fetcher's request for configurations and takes in its status reports. For a request,
 * the client's timestamp is compared with the last schedule change; if the client may be behind,
 * each configuration's YAML is turned into JSON, or its kept entry is reused, and the pieces are
 * joined into one document. The kept entries are shared by all requests behind one mutex. A status
 * report goes the other way: it is checked field by field, rebuilt from known fields only, and
 * stored once it has passed.
 */
#include "cmd/agent/app/jmx_routes.h"

#include "pkg/util/nlohmann/json.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "pkg/collector/corechecks/embed/jmx/jmx.h"
#include "pkg/status/status.h"
#include "pkg/util/common/value_json.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::agent::app {
namespace {

namespace jmx = ::kelvane::collector::corechecks::embed::jmx;

// Every map key, at every depth, must be a text to become a JSON key.
util::Error CheckTextKeys(const util::YamlNode& n) {
  // Walks depth first and stops at the first bad key. A key is judged by its resolved YAML type,
  // so 1 and true are refused while a quoted "1" passes, as are sequences or maps used as keys.
  // Scalars outside key position need no check.
  if (n.IsSequence()) {
    for (const auto& item : n.items()) {
      if (util::Error e = CheckTextKeys(item)) return e;
    }
  } else if (n.IsMap()) {
    for (const auto& e : n.entries()) {
      if (!e.key.IsScalar() || util::ResolveYamlScalar(e.key).type != util::YamlScalar::Type::String) {
        return util::Errorf("json: unsupported type: map key %s is not a string", e.key.KeyText());
      }
      if (util::Error err = CheckTextKeys(e.value)) return err;
    }
  }
  return {};
}


util::Error WriteYaml(util::JsonWriter& w, const integration::Data& data) {
  auto doc = util::ParseYaml(data.str());
  if (!doc) return doc.error();
  // This has to come before the conversion to JSON, so that a bad key is reported and nothing of
  // the document has been written yet.
  if (util::Error e = CheckTextKeys(*doc)) return e;
  ::kelvane::common::WriteJson(w, agentutil::GetJSONSerializableMap(*doc));
  return {};
}

// Returns the raw value of the first parameter with this name, without percent-decoding; nullopt
// means the name is absent. For "a=1&timestamp=7" the first '&' is at 3, so the second pair starts
// at 4 and yields "7". After the last pair, start becomes size + 1, which ends the loop.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view kv = query.substr(start, amp - start);
    const size_t eq = kv.find('=');
    if (kv.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    start = amp + 1;
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The JSON of one configuration's entry (check_name, init_config,
// instances), or its error.
std::expected<std::string, util::Error> ConfigEntry(const integration::Config& c) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("check_name", c.Name);
  w.Key("init_config");
  // An early return here drops the half-written text in out, so callers get either a complete
  // entry or an error.
  if (util::Error e = WriteYaml(w, c.InitConfig)) return std::unexpected(e);
  w.Key("instances").BeginArray();
  for (const auto& inst : c.Instances) {
    if (util::Error e = WriteYaml(w, inst)) return std::unexpected(e);
  }
  w.EndArray().EndObject();
  if (util::Error err = w.Finish()) return std::unexpected(err);
  return out;
}

// A scheduled configuration does not change under its key: its entry is
// built once (YAML parsing is most of the cost) and kept while the key is
// scheduled. The texts are kept too, so that a different configuration
// under the same key is never answered with an old entry.
struct EntryCache {
  struct Entry {
    std::string name, init;
    std::vector<std::string> instances;
    // A failure is kept like a result, so an unchanged bad configuration is not parsed again on
    // each request.
    std::expected<std::string, util::Error> json;
  };
  util::Mutex mu;
  std::map<std::string, Entry> entries GUARDED_BY(mu);
};
// Allocated once and never deleted, so the cache stays usable while other static objects are
// destroyed at exit.
EntryCache& Cache() {
  static EntryCache* c = new EntryCache();
  return *c;
}

// The order of instances counts: [a, b] against [b, a] is a change. Comparing the sizes first
// keeps the index loop within both lists.
bool Same(const EntryCache::Entry& e, const integration::Config& c) {
  if (e.name != c.Name || e.init != c.InitConfig.str() || e.instances.size() != c.Instances.size()) return false;
  for (size_t i = 0; i < e.instances.size(); i++) {
    if (e.instances[i] != c.Instances[i].str()) return false;
  }
  return true;
}

}  // namespace

void ResetJMXConfigsAnswerCache() {
  util::MutexLock lock(Cache().mu);
  Cache().entries.clear();
}

std::expected<std::string, util::Error> JMXConfigsAnswer(const std::map<std::string, integration::Config>& configs,
                                                         int64_t now) {
  EntryCache& cache = Cache();
  // Held for the whole answer, including the building of entries, because the iterators below
  // point into the shared map.
  util::MutexLock lock(cache.mu);
  // Entries of keys no longer scheduled go.
  for (auto it = cache.entries.begin(); it != cache.entries.end();) {
    // erase returns the following iterator; stepping from an erased one would be invalid.
    it = configs.count(it->first) == 0 ? cache.entries.erase(it) : std::next(it);
  }
  std::string out;
  out.reserve(64);
  out += "{\"configs\":{";
  bool first = true;
  for (const auto& [key, c] : configs) {
    auto it = cache.entries.find(key);
    if (it == cache.entries.end() || !Same(it->second, c)) {
      EntryCache::Entry e{c.Name, c.InitConfig.str(), {}, ConfigEntry(c)};
      for (const auto& inst : c.Instances) e.instances.push_back(inst.str());
      it = cache.entries.insert_or_assign(key, std::move(e)).first;
    }
    // One bad configuration fails the whole answer. The map is walked in key order, so the error
    // reported is that of the lowest bad key.
    if (!it->second.json) return std::unexpected(it->second.json.error());
    if (!first) out += ',';
    first = false;
    util::AppendJsonString(out, key);
    out += ':';
    out += *it->second.json;
  }
  out += "},\"timestamp\":";
  out += std::to_string(now);
  out += '}';
  return out;
}

api::Response GetJMXConfigs(const api::Request& req) {
  int64_t ts = 0;
  if (auto v = QueryParam(req.query, "timestamp")) {
    errno = 0;
    char* end = nullptr;
    const long long n = std::strtoll(v->c_str(), &end, 10);
    // The value counts only if it is entirely a number within range. Otherwise, as for "x" or an
    // overflow, ts stays 0, as if no timestamp had been sent.
    if (!v->empty() && end != nullptr && *end == '\0' && errno == 0) ts = n;
  }
  // Equality still gets the full answer, so a change made at the very time the client names is not
  // missed. With a last change at 100, a client sending 101 gets 204, while 100 or 0 gets 200.
  if (jmx::GetScheduledConfigsModificationTimestamp() < ts) return api::Response{204, "", {}, ""};
  log::Debugf("Getting latest JMX Configs as of: %#v", ts);
  auto answer = JMXConfigsAnswer(jmx::GetScheduledConfigs(), static_cast<int64_t>(std::time(nullptr)));
  if (!answer) {
    (void)log::Errorf("unable to parse JMX configuration: %s", answer.error());
    return api::ErrorReply(500, answer.error().message());
  }
  return api::Response{200, "application/json", {}, std::move(*answer)};
}

std::expected<std::string, util::Error> DecodeJMXStatus(const std::string& body) {
  using json = nlohmann::json;
  // Nesting is checked on the raw text first, because writing the value out again recurses once
  // per level.
  if (util::Error err = util::CheckJSONDepth(body)) return std::unexpected(std::move(err));
  json in = json::parse(body, nullptr, false);
  if (in.is_discarded()) return std::unexpected(util::Error("invalid character in JSON status body"));
  auto typeName = [](const json& v) -> std::string {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    // Null also ends up here, but the callers deal with null before they report a wrong type.
    return "object";
  };
  auto wrong = [&](const json& v, const char* field, const char* type) {
    return std::unexpected(util::Errorf("json: cannot unmarshal %s into field %s of type %s", typeName(v),
                                        field, type));
  };
  // These defaults stand for whatever the report omits or sets to null; a report that is just null
  // gives exactly this record.
  json out = {{"info", nullptr},
              {"checks", {{"initialized_checks", nullptr}, {"failed_checks", nullptr}}},
              {"timestamp", 0},
              {"errors", 0}};
  if (in.is_null()) return out.dump();
  if (!in.is_object()) return wrong(in, "JMXStatus", "JMXStatus");
  auto object = [&](const json& v, const char* field, json& dst) -> util::Error {
    if (v.is_null()) return {};
    if (!v.is_object()) return wrong(v, field, "object").error();
    dst = v;
    return {};
  };
  auto integer = [&](const json& v, const char* field, json& dst) -> util::Error {
    if (v.is_null()) return {};
    // Fractions fail the first test. The second refuses unsigned values above INT64_MAX, such as
    // 9223372036854775808, which would turn negative in the conversion.
    if (v.is_number_integer() && (!v.is_number_unsigned() || v.get<uint64_t>() <= INT64_MAX)) {
      dst = v.get<int64_t>();
      return {};
    }
    return wrong(v, field, "int64").error();
  };
  // Names not listed here are skipped without error and do not reach the result.
  for (const auto& [k, v] : in.items()) {
    util::Error err;
    if (k == "info") {
      err = object(v, "JMXStatus.info", out["info"]);
    } else if (k == "timestamp") {
      err = integer(v, "JMXStatus.timestamp", out["timestamp"]);
    } else if (k == "errors") {
      err = integer(v, "JMXStatus.errors", out["errors"]);
    } else if (k == "checks") {
      if (v.is_null()) continue;
      if (!v.is_object()) return wrong(v, "JMXStatus.checks", "jmxCheckStatus");
      for (const auto& [ck, cv] : v.items()) {
        if (ck == "initialized_checks") err = object(cv, "JMXStatus.checks.initialized_checks", out["checks"]["initialized_checks"]);
        if (ck == "failed_checks") err = object(cv, "JMXStatus.checks.failed_checks", out["checks"]["failed_checks"]);
        // Without this break, a good value under the next key would overwrite the error.
        if (err) break;
      }
    }
    if (err) return std::unexpected(err);
  }
  // With replace, invalid UTF-8 is substituted, where the default handler would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

api::Response SetJMXStatus(const api::Request& req) {
  auto decoded = DecodeJMXStatus(req.body);
  if (!decoded) {
    (void)log::Errorf("unable to parse jmx status: %s", decoded.error());
    return api::ErrorReply(500, decoded.error().message());
  }
  // Reached only after a full decode, so a refused report leaves the previous status in place.
  status::SetJMXStatusJSON(*decoded);
  return api::Response{200, "", {}, ""};
}

}  // namespace kelvane::agent::app
