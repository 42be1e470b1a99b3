// Counter sets over the performance counters. The checks name objects and
// counters by their English names; a system may show them under local
// names. An index from every English name to its counter indices is built
// once per process, the indices are translated to the names the system
// shows, checked against the counters the object really has, and turned
// into counter paths.
//
//   auto set = pdhutil::GetSingleInstanceCounter("Memory", "Cache Bytes");
//   if (set) { auto v = set->GetValue(); ... }
//
//   auto disks = pdhutil::GetMultiInstanceCounter("LogicalDisk", "Disk Reads/sec", nullptr, IsDrive);
//   auto [values, err] = disks->GetAllValues();  // instances come and go between reads
//
// A set owns its query: Close (or destruction) closes it. A set is used by
// one task at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pdh/pdh.h"
#include "pkg/util/error.h"

namespace kelvane::pdhutil {

using platform::pdh::PDH_HCOUNTER;
using platform::pdh::PDH_HQUERY;

// Decides whether an instance gets a counter.
using CounterInstanceVerify = std::function<bool(std::string_view)>;

// The value of a counter whose instance is gone. Recognised by its type:
// util::As<ErrPdhInvalidInstance>(err).
class ErrPdhInvalidInstance : public util::ErrorNode {
 public:
  explicit ErrPdhInvalidInstance(std::string m) : message(std::move(m)) {}
  std::string Message() const override { return message; }
  std::string message;
};

// The counter source every set uses: the host's (Linux, from /proc) unless
// a test installs another. Returns the previous one.
std::shared_ptr<platform::pdh::Pdh> SetBackend(std::shared_ptr<platform::pdh::Pdh> backend);
platform::pdh::Pdh& Backend();
// Forgets the English-name index, so that the next request builds it again.
void ResetEnglishNameIndexForTest();

// Thin wrappers; each answers the status, 0 being success.
uint32_t PdhOpenQuery(std::string_view data_source, uintptr_t user_data, PDH_HQUERY* query);
uint32_t PdhAddCounter(PDH_HQUERY query, std::string_view path, uintptr_t user_data, PDH_HCOUNTER* counter);
uint32_t PdhAddEnglishCounter(PDH_HQUERY query, std::string_view path, uintptr_t user_data, PDH_HCOUNTER* counter);
uint32_t PdhCollectQueryData(PDH_HQUERY query);
uint32_t PdhRemoveCounter(PDH_HCOUNTER counter);

// Internal steps, exposed for the checks and tests.
[[nodiscard]] std::expected<std::vector<int>, util::Error> getCounterIndexList(std::string_view name);
util::Error makeCounterSetIndexes();
[[nodiscard]] std::expected<std::string, util::Error> pdhLookupPerfNameByIndex(int index);
struct ObjectItems {
  std::vector<std::string> counters;
  std::vector<std::string> instances;
};
[[nodiscard]] std::expected<ObjectItems, util::Error> pdhEnumObjectItems(std::string_view object);
[[nodiscard]] std::expected<std::string, util::Error> pdhMakeCounterPath(std::string_view machine,
                                                                         std::string_view object,
                                                                         std::string_view instance,
                                                                         std::string_view counter);
[[nodiscard]] std::expected<double, util::Error> pdhGetFormattedCounterValueFloat(PDH_HCOUNTER counter);

class PdhCounterSet {
 public:
  PdhCounterSet() = default;
  PdhCounterSet(const PdhCounterSet&) = delete;
  PdhCounterSet& operator=(const PdhCounterSet&) = delete;
  PdhCounterSet(PdhCounterSet&& o) noexcept;
  PdhCounterSet& operator=(PdhCounterSet&& o) noexcept;
  virtual ~PdhCounterSet();

  // Finds the class's local name (or keeps the English one) and opens
  // the query.
  util::Error Initialize(std::string_view className);
  // The path of the first index of the English counter name whose local
  // name the object has.
  [[nodiscard]] std::expected<std::string, util::Error> MakeCounterPath(std::string_view machine,
                                                                        std::string_view counterName,
                                                                        std::string_view instance,
                                                                        const std::vector<std::string>& counterlist);
  // Closes the query; a second Close does nothing.
  void Close();

  std::string className;
  PDH_HQUERY query = 0;
  std::string counterName;
};

class PdhSingleInstanceCounterSet : public PdhCounterSet {
 public:
  [[nodiscard]] std::expected<double, util::Error> GetValue();

  PDH_HCOUNTER singleCounter = 0;
};

// One read of every instance of a set. A failure other than a vanished
// instance ends the read: `err` says why, and `values` holds what was read
// before it.
struct [[nodiscard]] InstanceValues {
  std::map<std::string, double> values;
  util::Error err;
};

class PdhMultiInstanceCounterSet : public PdhCounterSet {
 public:
  // The values of every instance; after a complete read the instance list
  // is refreshed (vanished instances dropped, new ones added).
  InstanceValues GetAllValues();
  util::Error MakeInstanceList();
  void RemoveInvalidInstance(std::string_view instance);

  std::string requestedCounterName;
  std::optional<std::map<std::string, bool>> requestedInstances;
  std::map<std::string, PDH_HCOUNTER> countermap;
  CounterInstanceVerify verifyfn;
};

[[nodiscard]] std::expected<PdhSingleInstanceCounterSet, util::Error> GetSingleInstanceCounter(
    std::string_view className, std::string_view counterName);
// `requestedInstances` may be null (every instance).
[[nodiscard]] std::expected<PdhMultiInstanceCounterSet, util::Error> GetMultiInstanceCounter(
    std::string_view className, std::string_view counterName, const std::vector<std::string>* requestedInstances,
    CounterInstanceVerify verify);
// A set opened by English path. When a step fails, `err` says which, and
// `set` is the set as far as the steps got (it owns what it opened).
struct [[nodiscard]] UnlocalizedCounter {
  PdhSingleInstanceCounterSet set;
  util::Error err;
};

// Reads by English path, without the index.
UnlocalizedCounter GetUnlocalizedCounter(std::string_view className, std::string_view counterName,
                                         std::string_view instance);

}  // namespace kelvane::pdhutil
