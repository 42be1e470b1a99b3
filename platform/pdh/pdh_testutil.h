// A performance-counter source for tests: objects, instances, names and
// values are whatever the test declares, and any operation can be made
// to fail. Values are sampled at CollectQueryData, as the system does: a
// counter shows the value its object had at the last collection of its
// query, and an instance that was gone then reads as PDH_INVALID_DATA
// with PDH_CSTATUS_NO_INSTANCE. Tests only: the tests that use it link
// kelvane::platform_pdh_testutil.
//
//   auto fake = std::make_shared<platform::pdh::FakePdh>();
//   fake->SetObject("Memory", {"Cache Bytes"}, {});
//   fake->SetValue("Memory", "", "Cache Bytes", 42);
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/pdh/pdh.h"

namespace kelvane::platform::pdh {

class FakePdh final : public Pdh {
 public:
  // The English name table as the texts alternating index and name.
  void SetEnglishNames(std::vector<std::string> texts, uint32_t status = ERROR_SUCCESS);
  // The local name of an index; a lookup of an index without one fails.
  void SetLocalName(uint32_t index, std::string name);
  // An object (in local names) with its counters and instances (none for
  // a single-instance object).
  void SetObject(const std::string& object, std::vector<std::string> counters, std::vector<std::string> instances);
  void SetInstances(const std::string& object, std::vector<std::string> instances);
  void SetEnumStatus(const std::string& object, uint32_t status);
  // The value of a counter ("" for the instance of a single-instance
  // object), or a failure of its formatted read.
  void SetValue(const std::string& object, const std::string& instance, const std::string& counter, double v);
  void SetValueStatus(const std::string& object, const std::string& instance, const std::string& counter,
                      uint32_t status, uint32_t cstatus);
  void ClearValueStatus(const std::string& object, const std::string& instance, const std::string& counter);
  // Adding this exact path fails with `status` (0 lets it pass again).
  void SetAddStatus(const std::string& path, uint32_t status);
  void SetOpenStatus(uint32_t status);
  void SetCollectStatus(uint32_t status);
  void SetMakePathStatus(uint32_t status);

  // What happened.
  int ReadEnglishNamesCalls() const;
  int CollectCalls() const;
  int EnumCalls() const;
  std::vector<std::string> AddedPaths() const;      // every successful add, in order
  std::vector<std::string> RemovedPaths() const;    // every removal, in order
  std::vector<std::string> LivePaths() const;       // counters in open queries, sorted
  size_t OpenQueries() const;

  uint32_t ReadEnglishNames(std::vector<std::string>* texts) override;
  uint32_t LookupPerfNameByIndex(uint32_t index, std::string* name) override;
  uint32_t EnumObjectItems(std::string_view object, std::vector<std::string>* counters,
                           std::vector<std::string>* instances) override;
  uint32_t MakeCounterPath(const CounterPathElements& elements, std::string* path) override;
  uint32_t OpenQuery(PDH_HQUERY* query) override;
  uint32_t CloseQuery(PDH_HQUERY query) override;
  uint32_t AddCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) override;
  uint32_t AddEnglishCounter(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter) override;
  uint32_t RemoveCounter(PDH_HCOUNTER counter) override;
  uint32_t CollectQueryData(PDH_HQUERY query) override;
  uint32_t GetFormattedCounterValue(PDH_HCOUNTER counter, uint32_t format,
                                    PDH_FMT_COUNTERVALUE_DOUBLE* value) override;

 private:
  struct Object {
    std::vector<std::string> counters;
    std::vector<std::string> instances;
    uint32_t enumStatus = ERROR_SUCCESS;
  };
  struct Reading {
    uint32_t status = ERROR_SUCCESS;
    uint32_t cstatus = PDH_CSTATUS_VALID_DATA;
    double value = 0;
  };
  struct Counter {
    PDH_HQUERY query;
    std::string path;
    CounterPathElements e;
    std::optional<Reading> sample;
  };
  using Key = std::tuple<std::string, std::string, std::string>;

  uint32_t Add(PDH_HQUERY query, std::string_view path, PDH_HCOUNTER* counter);

  mutable std::mutex mu_;
  std::vector<std::string> english_;
  uint32_t englishStatus_ = ERROR_SUCCESS;
  std::map<uint32_t, std::string> local_;
  std::map<std::string, Object> objects_;
  std::map<Key, Reading> values_;
  std::map<std::string, uint32_t> addStatus_;
  uint32_t openStatus_ = ERROR_SUCCESS, collectStatus_ = ERROR_SUCCESS, makePathStatus_ = ERROR_SUCCESS;
  int englishCalls_ = 0, collectCalls_ = 0, enumCalls_ = 0;
  std::vector<std::string> added_, removed_;
  uintptr_t next_ = 1;
  std::set<PDH_HQUERY> queries_;
  std::map<PDH_HCOUNTER, Counter> counters_;
};

}  // namespace kelvane::platform::pdh
