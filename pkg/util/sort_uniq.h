// In-place sorting with de-duplication of text lists (tags of every
// sample go through it): no allocation, insertion sort for short lists.
//
//   std::vector<std::string> tags = {"c", "a", "b", "a"};
//   auto kept = util::SortUniqInPlace(std::span(tags));   // a, b, c: the first three of tags
#pragma once

#include <span>
#include <string>

namespace kelvane::util {

// Sorts by bytes and drops repeated texts; returns the kept prefix of the
// same storage (the caller's list is reordered and overwritten behind it).
std::span<std::string> SortUniqInPlace(std::span<std::string> elements);
// Sorts by bytes with insertion sort.
void InsertionSort(std::span<std::string> elements);

}  // namespace kelvane::util
