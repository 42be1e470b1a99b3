// Device profiles: the profiles folder and its cache, `extends`, the
// choice of a profile for a sysObjectID, and applying a profile.
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "pkg/collector/corechecks/snmp/checkconfig.h"
#include "pkg/collector/corechecks/snmp/yamldecode.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::collector::corechecks::snmp {
namespace fs = std::filesystem;
namespace {

util::Mutex g_defaultMu;
std::shared_ptr<const profileDefinitionMap> g_defaultProfiles GUARDED_BY(g_defaultMu);

// A glob over the whole text: "*" any run of characters but "\", "?" one
// such character, "[...]" a class (ranges, leading "^" negates); no escape.
// nullopt for a malformed pattern.
std::optional<bool> GlobMatch(std::string_view pattern, std::string_view text) {
  // Validate the brackets once.
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Checking the brackets up front lets classMatch scan to the closing "]" without testing for
    // the end of the pattern. It also makes a malformed pattern give nullopt whatever the text is.
    // Refused are an empty class, a "-" with no upper bound and a class that never closes.
    if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') return std::nullopt;
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '-' && (j + 1 >= pattern.size() || pattern[j + 1] == ']')) return std::nullopt;
        ++j;
      }
      if (j >= pattern.size()) return std::nullopt;
      i = j;
    } else if (pattern[i] == ']') {
      // a lone "]" is a literal
    }
  }
  size_t p = 0, t = 0, starP = std::string_view::npos, starT = 0;
  auto classMatch = [&](size_t at, char c, size_t* end) {
    size_t j = at + 1;
    bool negate = false;
    if (pattern[j] == '^') {
      negate = true;
      ++j;
    }
    bool matched = false;
    while (pattern[j] != ']') {
      char lo = pattern[j], hi = lo;
      // A range such as `1-3` uses three characters; j moves to the upper bound here and past it
      // below.
      if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
        hi = pattern[j + 2];
        j += 2;
      }
      if (c >= lo && c <= hi) matched = true;
      ++j;
    }
    *end = j + 1;
    return matched != negate;
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
      continue;
    }
    if (p < pattern.size()) {
      char c = text[t];
      if (pattern[p] == '?' && c != '\\') {
        ++p;
        ++t;
        continue;
      }
      if (pattern[p] == '[') {
        size_t end = 0;
        if (classMatch(p, c, &end)) {
          p = end;
          ++t;
          continue;
        }
      } else if (pattern[p] != '?' && pattern[p] == c) {
        ++p;
        ++t;
        continue;
      }
    }
    // On a mismatch the star takes one more character and matching resumes right after it. Without
    // a star to fall back on, or with a backslash to be taken, the text cannot match.
    if (starP != std::string_view::npos && text[starT] != '\\') {
      p = starP + 1;
      t = ++starT;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up; the pattern matches if nothing but stars was left over, so `1.3*` accepts
  // "1.3".
  return p == pattern.size();
}

}  // namespace

std::string getProfileConfdRoot() {
  return (fs::path(config::Global().GetString("confd_path")) / "snmp.d" / "profiles").string();
}

// Relative names are looked up in the profiles folder, which lets an `extends` entry be a bare
// file name.
std::string resolveProfileDefinitionPath(const std::string& path) {
  if (fs::path(path).is_absolute()) return path;
  return (fs::path(getProfileConfdRoot()) / path).string();
}

// Reads, decodes, normalises and validates one file. Any validation error rejects the whole file,
// with all messages joined by newlines. `extends` is not followed here;
// recursivelyExpandBaseProfiles does that on the result.
std::expected<profileDefinition, util::Error> readProfileDefinition(const std::string& path) {
  const std::string resolved = resolveProfileDefinitionPath(path);
  std::ifstream in(resolved, std::ios::binary);
  std::error_code ec;
  // Opening a directory as a stream can succeed on some systems, so it is tested for separately
  // and gets its own message.
  if (!in || fs::is_directory(resolved, ec)) {
    return std::unexpected(util::Errorf(
        "failed to read file `%s`: %s", resolved,
        fs::is_directory(resolved, ec) ? std::string("is a directory") : std::string(std::strerror(errno))));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  profileDefinition def;
  auto doc = util::ParseYaml(buf.str());
  util::Error err = doc ? yamldecode::ProfileDefinition(*doc, &def) : doc.error();
  if (err) return std::unexpected(util::Errorf("failed to unmarshall %q: %v", resolved, err));
  // Must come before validation, which recognises a scalar metric by its symbol and would
  // otherwise reject one written with a top-level OID and name.
  normalizeMetrics(def.Metrics);
  auto errors = validateEnrichMetrics(def.Metrics);
  auto tagErrors = ValidateEnrichMetricTags(def.MetricTags);
  errors.insert(errors.end(), tagErrors.begin(), tagErrors.end());
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "\n" : "") + errors[i];
    return std::unexpected(util::Errorf("validation errors: %s", joined));
  }
  return def;
}

// Appends the metrics and metric tags of each base, depth first, after the profile's own; other
// fields of a base are not taken over. `extends` may refer to def.Extends itself, which works
// because just Metrics and MetricTags of `def` are changed during the loop. If a base fails, `def`
// may be partly extended, and loadProfiles discards it.
util::Error recursivelyExpandBaseProfiles(profileDefinition& def, const std::vector<std::string>& extends,
                                          const std::vector<std::string>& history) {
  for (const auto& base : extends) {
    if (std::find(history.begin(), history.end(), base) != history.end()) {
      return util::Errorf("cyclic profile extend detected, `%s` has already been extended, extendsHistory=`%v`", base,
                          history);
    }
    auto baseDef = readProfileDefinition(base);
    if (!baseDef) return baseDef.error();
    def.Metrics.insert(def.Metrics.end(), baseDef->Metrics.begin(), baseDef->Metrics.end());
    def.MetricTags.insert(def.MetricTags.end(), baseDef->MetricTags.begin(), baseDef->MetricTags.end());
    // Each branch gets its own copy of the history, so it holds the path to this base and not all
    // files seen. Two bases that both extend a third are therefore no cycle; a extending b
    // extending a is.
    std::vector<std::string> next = history;
    next.push_back(base);
    if (auto err = recursivelyExpandBaseProfiles(def, baseDef->Extends, next)) return err;
  }
  return {};
}

// Builds the definitions that load without error. A broken profile costs a warning and is left
// out, so it does not take the others with it. When an entry names a file, that file is used and
// an inline definition is ignored.
profileDefinitionMap loadProfiles(const profileConfigMap& configs) {
  profileDefinitionMap out;
  for (const auto& [name, cfg] : configs) {
    if (!cfg.DefinitionFile.empty()) {
      auto def = readProfileDefinition(cfg.DefinitionFile);
      if (!def) {
        log::Warnf("failed to read profile definition `%s`: %s", name, def.error());
        continue;
      }
      // A profile that extends its own file is cyclic too.
      std::vector<std::string> history;
      if (auto err = recursivelyExpandBaseProfiles(*def, def->Extends, history)) {
        log::Warnf("failed to expand profile `%s`: %s", name, err);
        continue;
      }
      out[name] = std::make_shared<const profileDefinition>(std::move(*def));
    } else {
      // Inline definitions are validated like files, so their expressions
      // are compiled and their transform rules checked; `extends` expands too.
      profileDefinition def = cfg.Definition.value_or(profileDefinition{});
      normalizeMetrics(def.Metrics);
      auto errors = validateEnrichMetrics(def.Metrics);
      auto tagErrors = ValidateEnrichMetricTags(def.MetricTags);
      errors.insert(errors.end(), tagErrors.begin(), tagErrors.end());
      if (!errors.empty()) {
        std::string joined;
        for (size_t i = 0; i < errors.size(); ++i) joined += (i ? "\n" : "") + errors[i];
        log::Warnf("failed to read profile definition `%s`: %s", name, util::Errorf("validation errors: %s", joined));
        continue;
      }
      if (auto err = recursivelyExpandBaseProfiles(def, def.Extends, {})) {
        log::Warnf("failed to expand profile `%s`: %s", name, err);
        continue;
      }
      out[name] = std::make_shared<const profileDefinition>(std::move(def));
    }
  }
  return out;
}

std::expected<profileConfigMap, util::Error> getDefaultProfilesDefinitionFiles() {
  const std::string root = getProfileConfdRoot();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(util::Errorf("failed to read dir `%s`: %v", root, ec.message()));
  profileConfigMap out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    // Files starting with "_" get no profile of their own but can still be named in `extends`. The
    // ".yaml" ending is five characters, so "router.yaml" becomes the profile "router".
    if (name.starts_with("_") || !name.ends_with(".yaml")) continue;
    out[name.substr(0, name.size() - 5)] = profileConfig{(fs::path(root) / name).string(), std::nullopt};
  }
  return out;
}

// Loads the profiles folder on first use and serves later calls from the cache. The lock is held
// during loading, so simultaneous first callers wait and the folder is read once. Changed files go
// unnoticed until the cache is reset.
std::expected<profileDefinitionMap, util::Error> loadDefaultProfiles() {
  util::MutexLock lock(g_defaultMu);
  if (g_defaultProfiles) {
    log::Debugf("loader default profiles from cache");
    return *g_defaultProfiles;
  }
  log::Debugf("build default profiles");
  auto files = getDefaultProfilesDefinitionFiles();
  // A failure to list the folder is not cached, so the next call tries again. A single broken
  // profile is different: it is missing from the cached map.
  if (!files) return std::unexpected(util::Errorf("failed to get default profile definitions: %s", files.error()));
  auto profiles = std::make_shared<const profileDefinitionMap>(loadProfiles(*files));
  g_defaultProfiles = profiles;
  return *profiles;
}

void ResetDefaultProfilesForTest() {
  util::MutexLock lock(g_defaultMu);
  g_defaultProfiles.reset();
}

// Turns a pattern into numbers that can be compared, after dropping leading dots: `1.3.*` becomes
// 1, 3, -1. A star must be a whole part; anything else that is not a number, such as `[12]` or an
// empty part in `1..3`, is an error.
std::expected<std::vector<int64_t>, util::Error> getOidPatternSpecificity(const std::string& pattern) {
  std::string_view p = pattern;
  while (!p.empty() && p.front() == '.') p.remove_prefix(1);
  std::vector<int64_t> out;
  size_t start = 0;
  while (true) {
    size_t dot = p.find('.', start);
    std::string part(p.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (part == "*") {
      // Below any OID number, so at equal length `1.3.9` ranks above `1.3.*` whichever comes
      // first.
      out.push_back(-1);
    } else {
      int64_t v = 0;
      auto r = std::from_chars(part.data(), part.data() + part.size(), v);
      // from_chars stops quietly at the first character it cannot use, so the end pointer is
      // compared as well; "12a" would otherwise pass as 12.
      if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size()) {
        return std::unexpected(util::Errorf(
            "error parsing part `%s` for pattern `%s`: %v", part, pattern,
            util::Errorf("strconv.Atoi: parsing %q: %s", part,
                         r.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")));
      }
      out.push_back(v);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::expected<std::string, util::Error> getMostSpecificOid(const std::vector<std::string>& oids) {
  // This is also how GetProfileForSysObjectID learns that no pattern matched; it wraps this error
  // for its caller.
  if (oids.empty()) return std::unexpected(util::Error("cannot get most specific oid from empty list of oids"));
  std::string best = oids[0];
  auto bestParts = getOidPatternSpecificity(best);
  if (!bestParts) return std::unexpected(bestParts.error());
  for (size_t i = 1; i < oids.size(); ++i) {
    auto parts = getOidPatternSpecificity(oids[i]);
    if (!parts) return std::unexpected(parts.error());
    // More parts win outright: `1.3.6.*` with four beats `1.3.*` with three. On a full tie the
    // earlier entry stays.
    bool better = parts->size() > bestParts->size();
    if (!better && parts->size() == bestParts->size()) {
      for (size_t k = 0; k < parts->size(); ++k) {
        if ((*parts)[k] > (*bestParts)[k]) better = true;
      }
    }
    if (better) {
      best = oids[i];
      bestParts = std::move(parts);
    }
  }
  return best;
}

// Collects the patterns of all profiles that match the device's sysObjectID and returns the owner
// of the most specific one. A malformed pattern is logged and skipped, whereas a matching pattern
// that cannot be ranked fails the lookup.
std::expected<std::string, util::Error> GetProfileForSysObjectID(const profileDefinitionMap& profiles,
                                                                 const std::string& sysObjectID) {
  std::map<std::string, std::string> profileOfPattern;
  std::vector<std::string> matched;
  for (const auto& [name, def] : profiles) {
    for (const auto& pattern : def->SysObjectIds) {
      auto m = GlobMatch(pattern, sysObjectID);
      if (!m) {
        log::Debugf("pattern error: %s", util::Error("syntax error in pattern"));
        continue;
      }
      if (!*m) continue;
      // One pattern cannot decide between two profiles, so a repeat is an error. It is noticed
      // just for patterns that match this device; duplicates elsewhere do not matter to the
      // lookup.
      if (auto it = profileOfPattern.find(pattern); it != profileOfPattern.end()) {
        return std::unexpected(
            util::Errorf("profile %s has the same sysObjectID (%s) as %s", name, pattern, it->second));
      }
      profileOfPattern[pattern] = name;
      matched.push_back(pattern);
    }
  }
  auto best = getMostSpecificOid(matched);
  if (!best) {
    return std::unexpected(
        util::Errorf("failed to get most specific profile for sysObjectID `%s`, for matched oids %v: %s", sysObjectID,
                     matched, best.error()));
  }
  return profileOfPattern[*best];
}

// Adds a loaded profile to this configuration. The name is checked before any field changes, so an
// unknown profile leaves the configuration as it was.
util::Error CheckConfig::RefreshWithProfile(const std::string& profile) {
  if (!Profiles || !Profiles->contains(profile)) return util::Errorf("unknown profile `%s`", profile);
  log::Debugf("Refreshing with profile `%s`", profile);
  const auto& def = Profiles->at(profile);
  Profile = profile;
  ProfileDef = def;
  // Appended after what the configuration already holds. Metrics are not compared, so a second
  // call would add them again, while the OID lists below skip what they already contain.
  Metrics.insert(Metrics.end(), def->Metrics.begin(), def->Metrics.end());
  MetricTags.insert(MetricTags.end(), def->MetricTags.begin(), def->MetricTags.end());
  oidConfig.addScalarOids(parseScalarOids(def->Metrics, def->MetricTags));
  oidConfig.addColumnOids(parseColumnOids(def->Metrics));
  // Assigned, not appended, so tags of a previously applied profile do not linger.
  ProfileTags = {"snmp_profile:" + profile};
  if (!def->Device.Vendor.empty()) ProfileTags.push_back("device_vendor:" + def->Device.Vendor);
  return {};
}

}  // namespace kelvane::collector::corechecks::snmp
