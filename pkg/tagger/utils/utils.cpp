/*
 * Turns names and values into "name:value" tags, sorted into sets by cardinality, and holds the
 * helpers around that. Metadata mappings are first lowercased and compiled by InitMetadataAsTags,
 * then AddMetadataAsTags matches a label against them and feeds the resolved tag names to a
 * TagList. The other functions join, hash and check tags and text.
 */
#include "pkg/tagger/utils/utils.h"

#include <algorithm>
#include <cstdint>

#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/fnv.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/utf8.h"

namespace kelvane::tagger::utils {

// The target is a set, so repeated tags collapse and Compute returns each list in sorted order.
void TagList::add(std::set<std::string>& set, std::string_view name, std::string_view value) {
  if (name.empty() || value.empty()) return;
  auto it = splitList_.find(std::string(name));
  if (it == splitList_.end()) {
    set.insert(util::Sprintf("%s:%s", name, value));
    return;
  }
  const std::string& sep = it->second;
  if (sep.empty()) {
    // An empty separator splits after every character.
    for (size_t i = 0; i < value.size();) {
      // The lead byte gives the length of a UTF-8 sequence, so a multi-byte character stays in one
      // tag.
      size_t n = 1;
      const auto c = static_cast<unsigned char>(value[i]);
      if (c >= 0xF0) {
        n = 4;
      } else if (c >= 0xE0) {
        n = 3;
      } else if (c >= 0xC0) {
        n = 2;
      }
      // A sequence cut off at the end of the value yields only the bytes that are left.
      n = std::min(n, value.size() - i);
      set.insert(util::Sprintf("%s:%s", name, value.substr(i, n)));
      i += n;
    }
    return;
  }
  size_t start = 0;
  while (true) {
    size_t at = value.find(sep, start);
    // With separator "," the value "a,b" gives name:a and name:b. On the last piece `at` is npos,
    // which makes substr run to the end. Empty pieces are kept, so "a,,b" also gives "name:".
    set.insert(util::Sprintf("%s:%s", name, value.substr(start, at == std::string_view::npos ? at : at - start)));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
}

void TagList::AddStandard(std::string_view name, std::string_view value) {
  add(lowCardTags_, name, value);
  add(standardTags_, name, value);
}

void TagList::AddAuto(std::string_view name, std::string_view value) {
  if (name.starts_with('+')) {
    // The "+" is removed before the split-separator look-up, so separators are configured under
    // the plain name.
    add(highCardTags_, name.substr(1), value);
    return;
  }
  add(lowCardTags_, name, value);
}

TagList::Computed TagList::Compute() const {
  return Computed{{lowCardTags_.begin(), lowCardTags_.end()},
                  {orchestratorCardTags_.begin(), orchestratorCardTags_.end()},
                  {highCardTags_.begin(), highCardTags_.end()},
                  {standardTags_.begin(), standardTags_.end()}};
}

TagList NewTagList() { return NewTagList(config::Global()); }

TagList NewTagList(const config::Config& cfg) {
  auto m = cfg.GetStringMapString("tag_value_split_separator");
  return TagList(std::map<std::string, std::string>(m.begin(), m.end()));
}

std::string ComputeTagsHash(const std::vector<std::string>& tags) {
  if (tags.empty()) return {};
  std::vector<std::string_view> sorted(tags.begin(), tags.end());
  // Sorting makes the hash independent of the order in which the tags were collected.
  std::sort(sorted.begin(), sorted.end());
  util::Fnv1Hash64 h;
  for (std::string_view t : sorted) h.Write(t);
  return util::Sprintf("%x", h.Sum64());
}

std::vector<std::string> ConcatenateTags(std::initializer_list<const std::vector<std::string>*> lists) {
  size_t n = 0;
  for (const auto* l : lists) n += l->size();
  std::vector<std::string> out;
  out.reserve(n);
  for (const auto* l : lists) out.insert(out.end(), l->begin(), l->end());
  return out;
}

std::pair<std::map<std::string, std::string>, GlobMap> InitMetadataAsTags(std::map<std::string, std::string> m) {
  std::map<std::string, std::string> lowered;
  GlobMap globs;
  for (auto& [k, v] : m) {
    std::string key = util::AsciiLower(k);
    if (key.find('*') != std::string::npos) globs.emplace(key, Glob::Compile(key));
    // Keys that differ only in case collapse and the later one in map order wins: with "App" and
    // "app", the template of "app" is kept.
    lowered[key] = std::move(v);
  }
  return {std::move(lowered), std::move(globs)};
}

namespace {

// Replaces the template variables of `tmpl` (shortest "%%...%%" runs).
std::string ResolveTemplate(std::string_view tmpl, std::string_view name) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = tmpl.find("%%", pos);
    if (open == std::string_view::npos) break;
    size_t close = tmpl.find("%%", open + 2);
    // A variable holds at least one character.
    while (close == open + 2) close = tmpl.find("%%", close + 1);
    // A "%%" without a partner is not a variable, and the text from there on is copied as it
    // stands.
    if (close == std::string_view::npos) break;
    std::string inner;
    for (char c : tmpl.substr(open + 2, close - open - 2)) {
      if (c != '%' && !util::IsSpace(c)) inner.push_back(c);
    }
    // Only the part before the first "_" selects the variable; without one, the whole text does.
    std::string varName = inner.substr(0, inner.find('_'));
    out.append(tmpl.substr(pos, open - pos));
    // The name goes in with its original case, so "%%label%%_x" for "App" gives "App_x". Any other
    // variable is replaced by nothing.
    if (varName == "label" || varName == "annotation" || varName == "env") out.append(name);
    pos = close + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace

void AddMetadataAsTags(std::string_view name, std::string_view value, const std::map<std::string, std::string>& m,
                       const GlobMap& globs, TagList& tags) {
  const std::string lower = util::AsciiLower(name);
  // The loop does not stop at the first match, so one label can produce several tags. Keys must
  // already be lowercase, as InitMetadataAsTags leaves them, because only the name is lowered
  // here.
  for (const auto& [pattern, tmpl] : m) {
    auto g = globs.find(pattern);
    const bool match = g != globs.end() ? g->second.Match(lower) : pattern == lower;
    // A template that resolves to an empty name adds nothing, since TagList drops empty names.
    if (match) tags.AddAuto(ResolveTemplate(tmpl, name), value);
  }
}

// Compares whole decoded characters rather than bytes. An empty text passes with any set.
bool StringInRuneset(std::string_view text, std::string_view runeset) {
  std::vector<uint32_t> set;
  for (size_t i = 0; i < runeset.size();) {
    uint32_t r = 0;
    i += util::DecodeRune(runeset, i, &r);
    set.push_back(r);
  }
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    i += util::DecodeRune(text, i, &r);
    if (std::find(set.begin(), set.end(), r) == set.end()) return false;
  }
  return true;
}

}  // namespace kelvane::tagger::utils
