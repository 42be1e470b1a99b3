// Tag-list tools shared by the tag collectors and the tagger: the per-grade
// builder TagList, the tag-list hash, list concatenation, metadata (labels,
// annotations, environment variables) as tags, and a character-set test.
//
//   utils::TagList tl = utils::NewTagList();        // reads tag_value_split_separator
//   tl.AddLow("image_name", "redis");
//   tl.AddAuto("+owner", "team-a");                  // high: owner:team-a
//   auto [low, orch, high, standard] = tl.Compute();
//   std::string h = utils::ComputeTagsHash({"b", "a"});   // "8326707b4eb37b8"
#pragma once

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/tagger/utils/glob.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::tagger::utils {

class TagList {
 public:
  struct Computed {
    std::vector<std::string> low, orchestrator, high, standard;
  };

  TagList() = default;
  explicit TagList(std::map<std::string, std::string> splitList) : splitList_(std::move(splitList)) {}

  void AddLow(std::string_view name, std::string_view value) { add(lowCardTags_, name, value); }
  void AddOrchestrator(std::string_view name, std::string_view value) { add(orchestratorCardTags_, name, value); }
  void AddHigh(std::string_view name, std::string_view value) { add(highCardTags_, name, value); }
  // To the low and the standard set.
  void AddStandard(std::string_view name, std::string_view value);
  // "+name" goes to the high set without the "+", anything else to the low set.
  void AddAuto(std::string_view name, std::string_view value);

  Computed Compute() const;
  TagList Copy() const { return *this; }

 private:
  void add(std::set<std::string>& set, std::string_view name, std::string_view value);

  std::set<std::string> lowCardTags_;
  std::set<std::string> orchestratorCardTags_;
  std::set<std::string> highCardTags_;
  std::set<std::string> standardTags_;
  std::map<std::string, std::string> splitList_;
};

// A TagList whose split list is read from tag_value_split_separator now.
TagList NewTagList();
TagList NewTagList(const config::Config& cfg);

// 64-bit FNV-1 over the sorted tags, lower-case hex; "" for no tags.
std::string ComputeTagsHash(const std::vector<std::string>& tags);

// All tags of the lists in order.
std::vector<std::string> ConcatenateTags(std::initializer_list<const std::vector<std::string>*> lists);

using GlobMap = std::map<std::string, Glob>;

// Lower-cases the keys (templates unchanged) and compiles every key holding
// "*" into a glob.
std::pair<std::map<std::string, std::string>, GlobMap> InitMetadataAsTags(std::map<std::string, std::string> m);

// Adds `value` with AddAuto under the tag name of every pattern that matches
// the lower-cased `name`; "%%label%%", "%%annotation%%" and "%%env%%" in a
// template become `name`, other variables nothing.
void AddMetadataAsTags(std::string_view name, std::string_view value, const std::map<std::string, std::string>& m,
                       const GlobMap& globs, TagList& tags);

// Every character of `text` (UTF-8) occurs in `runeset`.
bool StringInRuneset(std::string_view text, std::string_view runeset);

}  // namespace kelvane::tagger::utils
