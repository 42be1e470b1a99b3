/*
 * Compiles the configured profiles once and then rewrites metric names with them. NewMetricMapper
 * checks each profile, turns its match texts into RE2 patterns and stores them in State, which Map
 * afterwards only reads; the ResultCache is the one part that changes, and it has its own mutex.
 * Map takes the first profile whose prefix fits, looks for a cached answer, and otherwise tries
 * the mappings in order until one matches. ExpandTemplate then fills the match's groups into the
 * new name and the tag values.
 */
#include "pkg/zepstatsd/mapper/mapper.h"

#include <re2/re2.h>

#include <list>
#include <mutex>
#include <unordered_map>

#include "pkg/config/keys.h"
#include "pkg/util/strfmt.h"

namespace kelvane::zepstatsd::mapper {

namespace {

constexpr std::string_view kMatchTypeWildcard = "wildcard";
constexpr std::string_view kMatchTypeRegex = "regex";
constexpr std::string_view kAllowedWildcardMatchPattern = "^[a-zA-Z0-9\\-_*.]+$";

// A mapping ready for use: the pattern is compiled, while name and the tag values are still
// templates, expanded again for each name that matches.
struct MetricMapping {
  std::string name;
  std::map<std::string, std::string> tags;
  std::unique_ptr<RE2> regex;
};

struct MappingProfile {
  std::string Name;
  std::string Prefix;
  std::vector<MetricMapping> Mappings;
};

// is_transparent, together with std::equal_to<>, lets the index be searched with a string_view, so
// a cache hit builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A least-recently-used cache of results by name, safe for concurrent use.
class ResultCache {
 public:
  explicit ResultCache(size_t size) : size_(size) {}

  std::shared_ptr<const MapResult> Get(std::string_view name) {
    // Even a lookup changes the order of use, so readers need the exclusive lock too.
    std::lock_guard lock(mu_);
    auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    // splice relinks the node without moving it, so the iterators kept in index_ stay valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void Add(std::string_view name, std::shared_ptr<const MapResult> result) {
    std::lock_guard lock(mu_);
    // Two workers can miss on the same name and both compute it. The later one replaces the value
    // here; a second list node would leave index_ pointing at the older one.
    if (auto it = index_.find(name); it != index_.end()) {
      it->second->second = std::move(result);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(std::string(name), std::move(result));
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() > size_) {
      // The key is read from the last node, so the index entry must go before the node does. With
      // size 2 and names added as a, b, c, adding c drops a.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  size_t Len() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const MapResult>>;
  std::mutex mu_;
  size_t size_;
  std::list<Entry> order_;  // most recent first
  std::unordered_map<std::string, std::list<Entry>::iterator, StringHash, std::equal_to<>> index_;
};

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::expected<std::unique_ptr<RE2>, util::Error> BuildRegex(const MappingConfig& m) {
  std::string pattern;
  if (m.MatchType == kMatchTypeWildcard) {
    static const RE2 allowed{std::string(kAllowedWildcardMatchPattern)};
    // After this check a dot and a star are the only characters left with a special meaning in a
    // regex, so the loop below can copy the others unescaped.
    if (!RE2::FullMatch(m.Match, allowed)) {
      return std::unexpected(
          util::Errorf("invalid wildcard match pattern `%s`, it does not match allowed match regex `%s`", m.Match,
                       kAllowedWildcardMatchPattern));
    }
    if (m.Match.find("**") != std::string::npos) {
      return std::unexpected(
          util::Errorf("invalid wildcard match pattern `%s`, it should not contain consecutive `*`", m.Match));
    }
    for (char c : m.Match) {
      if (c == '.') {
        pattern += "\\.";
      } else if (c == '*') {
        // Each star is a capture group that stops at a dot: "a.*.c" becomes "a\.([^.]*)\.c", and
        // $1 is the text of the first star. The group may be empty, so "a..c" matches as well.
        pattern += "([^.]*)";
      } else {
        pattern += c;
      }
    }
  } else {
    pattern = m.Match;
  }
  RE2::Options opts;
  // A pattern that fails to compile is reported through the returned error, so RE2 need not log it
  // too.
  opts.set_log_errors(false);
  // In a regex like "a|b" the added ^ and $ bind to one alternative each; it is ANCHOR_BOTH in Map
  // that makes either alternative cover the whole name.
  auto re = std::make_unique<RE2>("^" + pattern + "$", opts);
  if (!re->ok()) {
    return std::unexpected(util::Errorf("invalid match `%s`. cannot compile regex: %v", pattern, re->error()));
  }
  return re;
}

}  // namespace

struct MetricMapper::State {
  std::vector<MappingProfile> Profiles;
  std::unique_ptr<ResultCache> cache;
};

MetricMapper::MetricMapper(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares that type.
MetricMapper::~MetricMapper() = default;

std::string ExpandTemplate(std::string_view tmpl, std::span<const std::string_view> groups,
                           const std::map<std::string, int>& named) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t dollar = tmpl.find('$', i);
    if (dollar == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, dollar - i));
    i = dollar + 1;
    if (i < tmpl.size() && tmpl[i] == '$') {
      out.push_back('$');
      // Both dollar signs are consumed, so what follows is plain text: "x$$1" gives "x$1".
      i++;
      continue;
    }
    std::string_view name;
    size_t next = i;
    if (i < tmpl.size() && tmpl[i] == '{') {
      size_t j = i + 1;
      while (j < tmpl.size() && IsNameByte(tmpl[j])) j++;
      // Requires a closing brace and at least one name byte; "${}" and "${1" leave name empty and
      // are copied as they stand.
      if (j < tmpl.size() && tmpl[j] == '}' && j > i + 1) {
        name = tmpl.substr(i + 1, j - i - 1);
        next = j + 1;
      }
    } else {
      // Without braces the name takes every name byte that follows: "$1suffix" asks for a group
      // called "1suffix", not for group 1.
      size_t j = i;
      while (j < tmpl.size() && IsNameByte(tmpl[j])) j++;
      if (j > i) {
        name = tmpl.substr(i, j - i);
        next = j;
      }
    }
    if (name.empty()) {
      // Malformed reference: the dollar sign is plain text.
      out.push_back('$');
      continue;
    }
    i = next;
    bool digits = true;
    for (char c : name) digits = digits && c >= '0' && c <= '9';
    int index = -1;
    if (digits) {
      // Nine digits at most keep the number within an int. A longer one leaves index at -1 and
      // expands to nothing, as does a group that does not exist.
      if (name.size() <= 9) {
        index = 0;
        for (char c : name) index = index * 10 + (c - '0');
      }
    } else if (auto it = named.find(std::string(name)); it != named.end()) {
      index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < groups.size()) out.append(groups[index]);
  }
  return out;
}

std::shared_ptr<const MapResult> MetricMapper::Map(std::string_view name) const {
  const MappingProfile* profile = nullptr;
  for (const auto& p : state_->Profiles) {
    if (p.Prefix == "*" || name.starts_with(p.Prefix)) {
      profile = &p;
      break;
    }
  }
  // Names outside the profiles leave before the cache is touched, so they cannot push out useful
  // entries.
  if (!profile) return nullptr;

  // A null record means the name is not cached; a record with matched false means it was tried
  // before and no mapping fitted, which saves running the patterns again.
  if (auto cached = state_->cache->Get(name)) return cached->matched ? cached : nullptr;

  for (const auto& mapping : profile->Mappings) {
    // One more than the capturing groups, because piece 0 is the whole match.
    const int n = mapping.regex->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> pieces(n);
    if (!mapping.regex->Match(name, 0, name.size(), RE2::ANCHOR_BOTH, pieces.data(), n)) continue;
    std::vector<std::string_view> groups;
    groups.reserve(n);
    // The views point into name, so they hold only during this call; ExpandTemplate copies what it
    // needs. A group that took no part has size zero and expands to nothing.
    for (const auto& p : pieces) groups.emplace_back(p.data(), p.size());
    const auto& named = mapping.regex->NamedCapturingGroups();
    auto result = std::make_shared<MapResult>();
    result->Name = ExpandTemplate(mapping.name, groups, named);
    for (const auto& [key, value] : mapping.tags) {
      result->Tags.push_back(key + ":" + ExpandTemplate(value, groups, named));
    }
    result->matched = true;
    state_->cache->Add(name, result);
    return result;
  }
  state_->cache->Add(name, std::make_shared<const MapResult>());
  return nullptr;
}

std::expected<std::unique_ptr<MetricMapper>, util::Error> NewMetricMapper(
    const std::vector<MappingProfileConfig>& profiles, int cacheSize) {
  auto state = std::make_unique<MetricMapper::State>();
  for (size_t i = 0; i < profiles.size(); i++) {
    const auto& cfg = profiles[i];
    if (cfg.Name.empty()) return std::unexpected(util::Errorf("missing profile name %d", i));
    if (cfg.Prefix.empty()) return std::unexpected(util::Errorf("missing prefix for profile: %s", cfg.Name));
    MappingProfile profile{cfg.Name, cfg.Prefix, {}};
    for (size_t j = 0; j < cfg.Mappings.size(); j++) {
      // A copy, so that the default match type can be filled in without changing the caller's
      // configuration.
      MappingConfig m = cfg.Mappings[j];
      if (m.MatchType.empty()) m.MatchType = kMatchTypeWildcard;
      if (m.MatchType != kMatchTypeWildcard && m.MatchType != kMatchTypeRegex) {
        return std::unexpected(util::Errorf(
            "profile: %s, mapping num %d: invalid match type, must be `wildcard` or `regex`", cfg.Name, j));
      }
      if (m.Name.empty()) {
        return std::unexpected(util::Errorf("profile: %s, mapping num %d: name is required", cfg.Name, j));
      }
      if (m.Match.empty()) {
        return std::unexpected(util::Errorf("profile: %s, mapping num %d: match is required", cfg.Name, j));
      }
      auto re = BuildRegex(m);
      if (!re) return std::unexpected(re.error());
      profile.Mappings.push_back(MetricMapping{m.Name, m.Tags, std::move(*re)});
    }
    state->Profiles.push_back(std::move(profile));
  }
  // Checked last, so a fault in a profile is reported before a bad cache size. A cache of at least
  // one entry also means that Add never evicts the entry it has just inserted.
  if (cacheSize < 1) return std::unexpected(util::MakeError("Must provide a positive size"));
  state->cache = std::make_unique<ResultCache>(static_cast<size_t>(cacheSize));
  return std::make_unique<MetricMapper>(std::move(state));
}

// Only copies the fields across; empty or invalid values are left for NewMetricMapper to refuse.
std::expected<std::vector<MappingProfileConfig>, util::Error> GetMappingProfiles(config::Config& cfg) {
  auto read = config::getZepstatsdMappingProfilesConfig(cfg);
  if (!read) return std::unexpected(read.error());
  std::vector<MappingProfileConfig> out;
  out.reserve(read->size());
  for (const auto& p : *read) {
    MappingProfileConfig profile{p.Name, p.Prefix, {}};
    for (const auto& m : p.Mappings) profile.Mappings.push_back(MappingConfig{m.Match, m.MatchType, m.Name, m.Tags});
    out.push_back(std::move(profile));
  }
  return out;
}

}  // namespace kelvane::zepstatsd::mapper
