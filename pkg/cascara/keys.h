// Key helpers of the store (internal to cascara).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/cascara/value.h"

namespace kelvane::cascara {

// Lower-cases ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters;
// other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::vector<std::string> SplitKey(std::string_view key);
std::string JoinKey(const std::vector<std::string>& path, size_t from, size_t to);

// Nested lookup of path[from..] in m; none when absent. An empty rest of
// the path gives the map itself.
Value SearchMap(const Map& m, const std::vector<std::string>& path, size_t from = 0);
// Lookup where an entry's own name may hold several dotted segments.
Value SearchWithPathPrefixes(const Map& m, const std::vector<std::string>& path, size_t from = 0);
// Stores value at path in m, replacing non-map entries on the way by maps.
void SetPath(Map& m, const std::vector<std::string>& path, size_t from, Value value);
// Merges src into dst (the merge of documents into a layer).
void MergeMaps(const Map& src, Map& dst, const std::string& parent);

}  // namespace kelvane::cascara
