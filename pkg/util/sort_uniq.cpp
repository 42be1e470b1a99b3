/*
 * Sorts a list of strings where it lies, then packs the distinct ones to the front. uniqSorted
 * compares each text only with the last one kept, so equal texts must already be neighbours when
 * it runs.
 */
#include "pkg/util/sort_uniq.h"

#include <algorithm>
#include <utility>

namespace kelvane::util {
namespace {

constexpr size_t kInsertionSortThreshold = 40;

std::span<std::string> uniqSorted(std::span<std::string> elements) {
  if (elements.empty()) return elements;
  size_t last = 0;
  for (size_t i = 1; i < elements.size(); i++) {
    if (elements[i] != elements[last]) {
      last++;
      // While nothing has been dropped, last equals i, and moving a string onto itself could lose
      // its text.
      if (last != i) elements[last] = std::move(elements[i]);
    }
  }
  return elements.first(last + 1);
}

}  // namespace

void InsertionSort(std::span<std::string> elements) {
  for (size_t i = 1; i < elements.size(); i++) {
    for (size_t j = i; j > 0 && elements[j] < elements[j - 1]; j--) std::swap(elements[j], elements[j - 1]);
  }
}

std::span<std::string> SortUniqInPlace(std::span<std::string> elements) {
  if (elements.size() < 2) return elements;
  if (elements.size() <= kInsertionSortThreshold) {
    InsertionSort(elements);
  } else {
    std::sort(elements.begin(), elements.end());
  }
  return uniqSorted(elements);
}

}  // namespace kelvane::util
