/*
 * Turns English object and counter names into counter paths, adds them to a query and reads their
 * values. Initialize goes from the English class name through the shared index to the local name
 * and opens the query; MakeCounterPath does the same for the counter and checks it against the
 * object's own list. The path is then added to the query, and a collection has to come before a
 * formatted read. GetUnlocalizedCounter skips the index and relies on the backend's English
 * lookup. The backend and the index are shared by the process, each under its own mutex, while a
 * set's fields have no lock.
 */
#include "pkg/util/winutil/pdhutil/pdhutil.h"

#include <charconv>
#include <mutex>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::pdhutil {

namespace pdh = platform::pdh;

namespace {

constexpr std::string_view kRebuildHint =
    "This error indicates that the Windows performance counter database may need to be rebuilt";

// Guards the pointer only, not the calls made on the object behind it.
std::mutex g_backend_mu;
std::shared_ptr<pdh::Pdh> g_backend;

// The English-name index: filled once, then only read. The lock makes
// the first fill safe when several checks start at the same time.
std::mutex g_index_mu;
std::map<std::string, std::vector<int>> g_index;

// Accepts a whole decimal number with an optional leading plus, which from_chars itself would
// refuse. Anything else gives 0: "+12" is 12, while "12x" and an empty text are 0.
int ParseIndex(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

// The caller must hold g_index_mu. The old index is dropped first, so a failed read leaves it
// empty and the next lookup tries again.
util::Error BuildIndexLocked() {
  g_index.clear();
  std::vector<std::string> texts;
  const uint32_t st = Backend().ReadEnglishNames(&texts);
  if (st != pdh::ERROR_SUCCESS) {
    return util::Errorf("unable to read the English performance counter names: status %d", st);
  }
  // The texts alternate between index and name, and a last text without a partner is ignored: 2,
  // System, 4, Memory, 9 gives System 2 and Memory 4. A name that appears more than once collects
  // its indices in the order read.
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    g_index[texts[i + 1]].push_back(ParseIndex(texts[i]));
  }
  return {};
}

}  // namespace

// Passing null empties the slot, and the next Backend call then creates the Linux source. Query
// and counter handles go to whichever backend is installed at the time of a call, so swap only
// while no set is open.
std::shared_ptr<pdh::Pdh> SetBackend(std::shared_ptr<pdh::Pdh> backend) {
  std::lock_guard lock(g_backend_mu);
  auto old = std::move(g_backend);
  g_backend = std::move(backend);
  return old;
}

// The reference is used after the lock is released, so the object must stay owned meanwhile, by
// the slot or by whoever holds the pointer SetBackend returned.
pdh::Pdh& Backend() {
  std::lock_guard lock(g_backend_mu);
  if (!g_backend) g_backend = pdh::NewLinuxPdh();
  return *g_backend;
}

void ResetEnglishNameIndexForTest() {
  std::lock_guard lock(g_index_mu);
  g_index.clear();
}

uint32_t PdhOpenQuery(std::string_view data_source, uintptr_t user_data, PDH_HQUERY* query) {
  (void)user_data;
  if (!data_source.empty()) return pdh::PDH_INVALID_ARGUMENT;  // only live data is served
  return Backend().OpenQuery(query);
}

uint32_t PdhAddCounter(PDH_HQUERY query, std::string_view path, uintptr_t user_data, PDH_HCOUNTER* counter) {
  (void)user_data;
  // A path holding a NUL is passed as no path, which the system refuses.
  if (path.find('\0') != std::string_view::npos) path = {};
  return Backend().AddCounter(query, path, counter);
}

uint32_t PdhAddEnglishCounter(PDH_HQUERY query, std::string_view path, uintptr_t user_data,
                              PDH_HCOUNTER* counter) {
  (void)user_data;
  if (path.find('\0') != std::string_view::npos) path = {};
  return Backend().AddEnglishCounter(query, path, counter);
}

uint32_t PdhCollectQueryData(PDH_HQUERY query) { return Backend().CollectQueryData(query); }

uint32_t PdhRemoveCounter(PDH_HCOUNTER counter) { return Backend().RemoveCounter(counter); }

util::Error makeCounterSetIndexes() {
  std::lock_guard lock(g_index_mu);
  return BuildIndexLocked();
}

// An empty index counts as not built yet. An unknown name gives an empty list and not an error,
// which Initialize needs in order to fall back on the English name. The result is a copy, so it
// stays valid once the lock is gone.
std::expected<std::vector<int>, util::Error> getCounterIndexList(std::string_view name) {
  std::lock_guard lock(g_index_mu);
  if (g_index.empty()) {
    if (auto err = BuildIndexLocked()) return std::unexpected(err);
  }
  auto it = g_index.find(std::string(name));
  if (it == g_index.end()) return std::vector<int>{};
  return it->second;
}

std::expected<std::string, util::Error> pdhLookupPerfNameByIndex(int index) {
  std::string name;
  // A negative index is refused before the cast, which would turn -1 into 4294967295.
  const uint32_t st = index < 0 ? pdh::PDH_INVALID_ARGUMENT
                                : Backend().LookupPerfNameByIndex(static_cast<uint32_t>(index), &name);
  if (st != pdh::ERROR_SUCCESS) {
    log::Errorf("Failed to look up Windows performance counter (looking for index %d)", index);
    log::Errorf("%s", kRebuildHint);
    return std::unexpected(util::Errorf("Failed to get buffer size %v", st));
  }
  // Text from the first NUL on is cut off; left in, it would make the comparison with the object's
  // counter names in MakeCounterPath fail.
  if (auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  return name;
}

std::expected<ObjectItems, util::Error> pdhEnumObjectItems(std::string_view object) {
  ObjectItems items;
  const uint32_t st = Backend().EnumObjectItems(object, &items.counters, &items.instances);
  if (st != pdh::ERROR_SUCCESS) {
    log::Errorf("Failed to enumerate windows performance counters (%v) (class %s)", st, object);
    log::Errorf("%s", kRebuildHint);
    return std::unexpected(util::Errorf("Failed to get buffer size %v", st));
  }
  return items;
}

std::expected<std::string, util::Error> pdhMakeCounterPath(std::string_view machine, std::string_view object,
                                                           std::string_view instance, std::string_view counter) {
  std::string path;
  const uint32_t st = Backend().MakeCounterPath(
      pdh::CounterPathElements{std::string(machine), std::string(object), std::string(instance), std::string(counter)},
      &path);
  if (st != pdh::ERROR_SUCCESS) {
    log::Errorf("Failed to make Windows performance counter (%s %s %s %s)", machine, object, instance, counter);
    log::Errorf("%s", kRebuildHint);
    return std::unexpected(util::Errorf("Failed to get buffer size %v", st));
  }
  return path;
}

// A vanished instance needs both signs, the invalid-data status and the no-instance counter
// status, and gets its own error type. GetAllValues drops such an instance and reads on, whereas
// any other error ends its read.
std::expected<double, util::Error> pdhGetFormattedCounterValueFloat(PDH_HCOUNTER counter) {
  pdh::PDH_FMT_COUNTERVALUE_DOUBLE value;
  const uint32_t st = Backend().GetFormattedCounterValue(counter, pdh::PDH_FMT_DOUBLE, &value);
  if (st == pdh::ERROR_SUCCESS) return value.DoubleValue;
  if (st == pdh::PDH_INVALID_DATA && value.CStatus == pdh::PDH_CSTATUS_NO_INSTANCE) {
    return std::unexpected(util::Error::Make<ErrPdhInvalidInstance>("Invalid counter instance"));
  }
  return std::unexpected(util::Errorf("Error retrieving float value 0x%x 0x%x", st, value.CStatus));
}

// ---- PdhCounterSet -----------------------------------------------------------

PdhCounterSet::PdhCounterSet(PdhCounterSet&& o) noexcept
    : className(std::move(o.className)), query(std::exchange(o.query, 0)), counterName(std::move(o.counterName)) {}

// Closes the query held so far before taking over the other one, and leaves the source with 0 so
// that its destructor closes nothing. Without the self-check, a set moved onto itself would close
// its own query.
PdhCounterSet& PdhCounterSet::operator=(PdhCounterSet&& o) noexcept {
  if (this != &o) {
    Close();
    className = std::move(o.className);
    query = std::exchange(o.query, 0);
    counterName = std::move(o.counterName);
  }
  return *this;
}

PdhCounterSet::~PdhCounterSet() { Close(); }

void PdhCounterSet::Close() {
  if (query != 0) Backend().CloseQuery(query);
  query = 0;
}

// Expects a set without an open query, since the handle is overwritten below. Only a class missing
// from the index falls back on its English name; an index that cannot be translated is an error.
util::Error PdhCounterSet::Initialize(std::string_view englishClass) {
  auto indices = getCounterIndexList(englishClass);
  if (!indices) return indices.error();
  if (!indices->empty()) {
    if (indices->size() > 1) {
      log::Warnf("Class %s had multiple (%d) indices, using first", englishClass, indices->size());
    }
    auto name = pdhLookupPerfNameByIndex(indices->front());
    if (!name) return util::Errorf("Class name not found: %s", englishClass);
    className = *name;
    log::Debugf("Found class name for %s %s", englishClass, className);
  } else {
    log::Warnf("Didn't find counter index for class %s, attempting english counter", englishClass);
    className = std::string(englishClass);
  }
  const uint32_t st = PdhOpenQuery({}, 0, &query);
  if (st != pdh::ERROR_SUCCESS) {
    // Zero means no query, so Close will not pass on a handle that was never opened.
    query = 0;
    return util::Errorf("Failed to open PDH query handle %d", st);
  }
  return {};
}

// An English name can have several indices, and they are tried in order. With indices 10 and 20,
// if 10 translates to a name the object does not list, 20 is tried next; a failed translation or
// path is skipped in the same way. On success counterName becomes the local name. An empty
// counterlist can never match.
std::expected<std::string, util::Error> PdhCounterSet::MakeCounterPath(std::string_view machine,
                                                                       std::string_view englishCounter,
                                                                       std::string_view instance,
                                                                       const std::vector<std::string>& counterlist) {
  auto indices = getCounterIndexList(englishCounter);
  if (!indices) return std::unexpected(indices.error());
  for (int index : *indices) {
    auto name = pdhLookupPerfNameByIndex(index);
    if (!name) {
      log::Debugf("Counter index %d not found, skipping", index);
      continue;
    }
    bool listed = false;
    for (const auto& c : counterlist) listed = listed || c == *name;
    if (!listed) {
      log::Debugf("counter %s not in counter list", *name);
      continue;
    }
    auto path = pdhMakeCounterPath(machine, className, instance, *name);
    if (path) {
      log::Debugf("Successfully created counter path %s", *path);
      counterName = *name;
      return *path;
    }
    log::Debugf("Unable to create path with %s, trying again", *name);
  }
  log::Warnf("Unable to create counter path for %s %s", englishCounter, instance);
  return std::unexpected(util::Errorf("Unable to create counter path %s %s", englishCounter, instance));
}

// ---- Single instance -----------------------------------------------------------

std::expected<double, util::Error> PdhSingleInstanceCounterSet::GetValue() {
  if (singleCounter == 0) return std::unexpected(util::Error("Not a single-value counter"));
  // Takes a new sample on each call, so a rate covers the time since the previous sample; for the
  // first call that is the one taken when the counter was created.
  PdhCollectQueryData(query);
  return pdhGetFormattedCounterValueFloat(singleCounter);
}

std::expected<PdhSingleInstanceCounterSet, util::Error> GetSingleInstanceCounter(std::string_view className,
                                                                                 std::string_view counterName) {
  PdhSingleInstanceCounterSet set;
  if (auto err = set.Initialize(className)) return std::unexpected(err);
  // A failed enumeration is treated as two empty lists. It passes the instance check, but
  // MakeCounterPath then finds no listed counter, so creation still fails. On each early return
  // the set's destructor closes the query.
  ObjectItems items = pdhEnumObjectItems(set.className).value_or(ObjectItems{});
  if (!items.instances.empty()) {
    return std::unexpected(util::Errorf("Requested counter is not single-instance: %s", set.className));
  }
  auto path = set.MakeCounterPath("", counterName, "", items.counters);
  if (!path) {
    log::Warnf("Failed pdhEnumObjectItems %v", path.error());
    return std::unexpected(path.error());
  }
  const uint32_t st = PdhAddCounter(set.query, *path, 0, &set.singleCounter);
  if (st != pdh::ERROR_SUCCESS) {
    set.singleCounter = 0;
    return std::unexpected(util::Errorf("Failed to add single counter %d", st));
  }
  // Rate counters need a first sample.
  PdhCollectQueryData(set.query);
  return set;
}

// ---- Multiple instances ----------------------------------------------------------

std::expected<PdhMultiInstanceCounterSet, util::Error> GetMultiInstanceCounter(
    std::string_view className, std::string_view counterName, const std::vector<std::string>* requestedInstances,
    CounterInstanceVerify verify) {
  PdhMultiInstanceCounterSet set;
  if (auto err = set.Initialize(className)) return std::unexpected(err);
  set.countermap.clear();
  set.verifyfn = std::move(verify);
  set.requestedCounterName = std::string(counterName);
  ObjectItems items = pdhEnumObjectItems(set.className).value_or(ObjectItems{});
  // An object that has no instances at the moment is refused here as well, and so is one whose
  // enumeration failed.
  if (items.instances.empty()) {
    return std::unexpected(util::Errorf("Requested counter is a single-instance: %s", set.className));
  }
  // A null or empty request leaves the optional unset, which admits every instance.
  // MakeInstanceList tests the optional itself, so a map that is present but empty would admit
  // none.
  if (requestedInstances && !requestedInstances->empty()) {
    set.requestedInstances.emplace();
    for (const auto& name : *requestedInstances) (*set.requestedInstances)[name] = true;
  }
  if (auto err = set.MakeInstanceList()) return std::unexpected(err);
  return set;
}

// Only adds instances; those already in countermap keep their counters and so their earlier
// samples. One that is refused by verifyfn or fails to be added is not recorded, so it is tried
// again at the next refresh. Such failures are logged and skipped, and only a failed enumeration
// is returned as an error.
util::Error PdhMultiInstanceCounterSet::MakeInstanceList() {
  auto items = pdhEnumObjectItems(className);
  if (!items) return items.error();
  std::vector<std::string> candidates;
  for (const auto& inst : items->instances) {
    if (countermap.contains(inst)) continue;
    if (requestedInstances) {
      auto it = requestedInstances->find(inst);
      if (it == requestedInstances->end() || !it->second) continue;
      log::Debugf("Adding requested instance %s", inst);
    }
    candidates.push_back(inst);
  }
  bool added = false;
  for (const auto& inst : candidates) {
    if (countermap.contains(inst)) continue;  // listed twice by the system
    if (verifyfn && !verifyfn(inst)) continue;
    auto path = MakeCounterPath("", requestedCounterName, inst, items->counters);
    if (!path) {
      log::Debugf("Failed tomake counter path %s %s", counterName, inst);
      continue;
    }
    PDH_HCOUNTER counter = 0;
    const uint32_t st = PdhAddCounter(query, *path, 0, &counter);
    if (st != pdh::ERROR_SUCCESS) {
      log::Debugf("Failed to add counter path %s", *path);
      continue;
    }
    log::Debugf("Adding missing counter instance %s", inst);
    countermap[inst] = counter;
    added = true;
  }
  // One collection after all additions gives new rate counters their first sample, which the next
  // GetAllValues can measure against.
  if (added) PdhCollectQueryData(query);
  return {};
}

void PdhMultiInstanceCounterSet::RemoveInvalidInstance(std::string_view instance) {
  auto it = countermap.find(std::string(instance));
  if (it == countermap.end()) {
    log::Debugf("Instance handle not found");
    return;
  }
  log::Debugf("Removing non-existent counter instance %s", instance);
  // The counter is removed from the query first, because the map entry holds the handle needed to
  // do so.
  PdhRemoveCounter(it->second);
  countermap.erase(it);
}

InstanceValues PdhMultiInstanceCounterSet::GetAllValues() {
  std::map<std::string, double> values;
  std::vector<std::string> removals;
  PdhCollectQueryData(query);
  for (const auto& [inst, counter] : countermap) {
    auto v = pdhGetFormattedCounterValueFloat(counter);
    if (v) {
      values[inst] = *v;
    } else if (util::As<ErrPdhInvalidInstance>(v.error())) {
      // Only noted here, since erasing from countermap inside this loop would invalidate its
      // iterator.
      removals.push_back(inst);
      log::Debugf("Got invalid instance for %s %s", requestedCounterName, inst);
    } else {
      log::Debugf("Other Error getting all values %s %s %v", requestedCounterName, inst, v.error());
      // Returns before the cleanup, so instances noted as gone stay in the map until a later read
      // completes.
      return {std::move(values), v.error()};
    }
  }
  // Must come before the refresh: MakeInstanceList skips names still in countermap, so an instance
  // that has returned under the same name gets a new counter only once its old entry is gone.
  for (const auto& inst : removals) RemoveInvalidInstance(inst);
  // The values stand: a failed refresh (the enumeration logs it) only
  // leaves new instances for a later read.
  (void)MakeInstanceList();
  return {std::move(values), util::Error{}};
}

// ---- Direct English read -----------------------------------------------------------

UnlocalizedCounter GetUnlocalizedCounter(std::string_view className, std::string_view counterName,
                                         std::string_view instance) {
  // className and counterName of this set stay empty, as the names go straight into the path. On
  // failure the set is moved out with whatever it has opened, and its destructor closes the query.
  PdhSingleInstanceCounterSet set;
  uint32_t st = PdhOpenQuery({}, 0, &set.query);
  if (st != pdh::ERROR_SUCCESS) {
    set.query = 0;
    return {std::move(set), util::Errorf("Failed to open PDH query handle %d", st)};
  }
  auto path = pdhMakeCounterPath("", className, instance, counterName);
  if (!path) {
    return {std::move(set), util::Errorf("Failed tomake counter path %s: %v", counterName, path.error())};
  }
  st = PdhAddEnglishCounter(set.query, *path, 0, &set.singleCounter);
  if (st != pdh::ERROR_SUCCESS) {
    set.singleCounter = 0;
    return {std::move(set), util::Errorf("Failed to add english counter %d", st)};
  }
  // This is the first sample; GetValue takes the next one, which gives a rate counter two to
  // compare.
  st = PdhCollectQueryData(set.query);
  if (st != pdh::ERROR_SUCCESS) return {std::move(set), util::Errorf("Failed to collect query data %d", st)};
  return {std::move(set), util::Error{}};
}

}  // namespace kelvane::pdhutil
