// The zephrel_agent, tagger, containers and kubeutil callbacks: the
// agent's host name, cluster name, creation and start times, headers and
// settings, the check metadata and external host tags checks report, the
// persistent cache, and the fallbacks of the subsystems not built yet
// (tagger, container filter, kubelet connection).
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "pkg/cascara/value.h"
#include "pkg/collector/python/callbacks.h"
#include "pkg/collector/python/python_impl.h"
#include "pkg/collector/util/process.h"
#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/metadata/inventories/inventories.h"
#include "pkg/persistentcache/persistentcache.h"
#include "pkg/tagger/tagger.h"
#include "pkg/util/agentutil/agentutil.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/context.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/kubernetes/clustername/clustername.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"
#include "pkg/util/retry/retry.h"
#include "pkg/util/thread_annotations.h"
#include "pkg/util/containers/filter.h"

namespace kelvane::collector::python {
namespace {

// Guards both stores below, which the callbacks fill and CheckMetadataOf and TakeExternalHostTags
// read.
util::Mutex storesMu;
std::map<std::string, std::map<std::string, std::string>> checkMetadata GUARDED_BY(storesMu);
std::vector<ExternalHostTags> externalTags GUARDED_BY(storesMu);

// Writes a value recursively, with lists and maps calling back for their elements. Strings and map
// keys are double-quoted so that text such as "true" or "123" is read back as text and not as a
// boolean or number.
void EmitValue(YAML::Emitter& out, const cascara::Value& v) {
  using K = cascara::Value::Kind;
  switch (v.kind()) {
    case K::None:
      out << YAML::Null;
      break;
    case K::Bool:
      out << *v.boolean();
      break;
    case K::Int:
      out << *v.integer();
      break;
    case K::Uint:
      out << *v.unsigned_integer();
      break;
    case K::Float:
      out << *v.floating();
      break;
    case K::String:
      out << YAML::DoubleQuoted << *v.string();
      break;
    case K::Duration:
      // Only the bare tick count is written, so the reader has to know the unit.
      out << static_cast<int64_t>(v.duration()->count());
      break;
    case K::Time:
      out << YAML::DoubleQuoted << v.String();
      break;
    case K::StringList:
      out << YAML::BeginSeq;
      for (const auto& s : *v.strings()) out << YAML::DoubleQuoted << s;
      out << YAML::EndSeq;
      break;
    case K::List:
      out << YAML::BeginSeq;
      for (const auto& e : *v.list()) EmitValue(out, e);
      out << YAML::EndSeq;
      break;
    case K::Map:
      out << YAML::BeginMap;
      for (const auto& [k, e] : *v.map()) {
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        EmitValue(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

std::expected<std::string, util::Error> ToYaml(const cascara::Value& v) {
  YAML::Emitter out;
  EmitValue(out, v);
  // The emitter stays in its failed state after an error, so one check at the end covers the whole
  // tree.
  if (!out.good()) return std::unexpected(util::Error(out.GetLastError()));
  return std::string(out.c_str());
}

// An empty result stands for a failed conversion; GetKubeletConnectionInfo relies on that.
std::string TextMapYaml(const std::map<std::string, std::string>& m) {
  cascara::Map map;
  for (const auto& [k, v] : m) map.emplace(k, cascara::Value(v));
  auto y = ToYaml(cascara::Value(std::move(map)));
  return y ? *y : std::string();
}

constexpr const char* kKubeletCacheKey = "agent/py/kubeutil/connection_info";

// A failure is returned as data, a map with the single key "err", so the check gets a message
// instead of missing output.
std::map<std::string, std::string> getConnections() {
  auto ku = kubelet::GetKubeUtil();
  if (!ku) {
    (void)log::Errorf("connection to kubelet failed: %v", ku.error());
    // The retrier's error carries the last attempt's error, which is what
    // the check can act on.
    if (auto r = retry::IsRetryError(ku.error()); r && r->LastTryError) return {{"err", r->LastTryError.message()}};
    return {{"err", ku.error().message()}};
  }
  return (*ku)->GetRawConnectionInfo();
}

}  // namespace

void GetHostname(char** out) {
  auto data = hostname::GetHostnameData(util::Background());
  if (!data) {
    (void)log::Warnf("Error getting hostname: %s\n", data.error().message());
    *out = TrackedCString("");
    return;
  }
  *out = TrackedCString(data->Hostname);
}

void GetClusterName(char** out) {
  auto data = hostname::GetHostnameData(util::Background());
  // The cluster name is still looked up, with an empty host, when the host name is unknown.
  std::string host = data ? data->Hostname : std::string();
  *out = TrackedCString(clustername::GetClusterName(util::Background(), host));
}

void GetCreateTime(char** out) {
  const int32_t pid = static_cast<int32_t>(getpid());
  auto t = collectorutil::GetProcessCreateTime(pid);
  // Stays 0 when the lookup fails, so the caller receives the text "0" and has to read the log for
  // the cause.
  int64_t ns = 0;
  if (!t) {
    (void)log::Errorf("zephrel_agent: could not get create time for process %d: %s", pid, t.error().message());
  } else {
    ns = *t;
  }
  *out = TrackedCString(std::to_string(ns));
}

double getProcessStartTime() {
  auto since = config::StartTime().time_since_epoch();
  // The cast drops the fraction before the conversion to double: a start at 1000.9 seconds is
  // returned as 1000.0.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint8_t TracemallocEnabled() { return config::Global().GetBool("tracemalloc_debug") ? 1 : 0; }

void Headers(char** out) { *out = TrackedCString(TextMapYaml(agentutil::HTTPHeaders())); }

void GetConfig(char* key, char** out) {
  std::string k = FromC(key);
  // Leaves *out untouched, as does a failed conversion below, so the caller can tell an unset key
  // from an empty value only if it initialised *out itself.
  if (!config::Global().IsSet(k)) return;
  cascara::Value v = config::Global().Get(k);
  auto y = ToYaml(v);
  if (!y) {
    (void)log::Errorf("could not convert configuration value '%v' to YAML: %s", v.String(), y.error().message());
    return;
  }
  *out = TrackedCString(*y);
}

void SetExternalTags(char* hostname, char* sourceType, char** tags) {
  // Built before the lock is taken, so only the append happens under the mutex.
  ExternalHostTags entry{FromC(hostname), FromC(sourceType), cStringArrayToSlice(tags)};
  util::MutexLock lock(storesMu);
  externalTags.push_back(std::move(entry));
}

void SetCheckMetadata(char* checkID, char* name, char* value) {
  const std::string id = FromC(checkID), key = FromC(name), text = FromC(value);
  {
    // The block ends the lock before the inventories call, so storesMu is not held while another
    // subsystem runs.
    util::MutexLock lock(storesMu);
    // The last report wins: a second value for the same check and name replaces the first.
    checkMetadata[id][key] = text;
  }
  // The inventories payload lists it with the instance.
  inventories::SetCheckMetadata(id, key, text);
}

std::map<std::string, std::string> CheckMetadataOf(const std::string& checkID) {
  util::MutexLock lock(storesMu);
  // Uses find because operator[] would add an empty record for an unknown check. The result is a
  // copy that stays valid after the lock is released.
  auto it = checkMetadata.find(checkID);
  return it == checkMetadata.end() ? std::map<std::string, std::string>{} : it->second;
}

std::vector<ExternalHostTags> TakeExternalHostTags() {
  util::MutexLock lock(storesMu);
  // Takes the list and leaves an empty one in a single step under the lock, so an entry is handed
  // out once.
  return std::exchange(externalTags, {});
}

void WritePersistentCache(char* key, char* value) {
  std::string k = FromC(key);
  // A failed write is only logged; the calling check is not told.
  if (util::Error err = persistentcache::Write(k, FromC(value))) {
    (void)log::Errorf("Failed to write cache %s: %s", k, err.message());
  }
}

char* ReadPersistentCache(char* key) {
  std::string k = FromC(key);
  auto v = persistentcache::Read(k);
  if (!v) {
    (void)log::Errorf("Failed to read cache %s: %s", k, v.error().message());
    // Null marks a failed read, which keeps it distinct from a stored empty value.
    return nullptr;
  }
  return TrackedCString(*v);
}

namespace {
void* HeapAlloc(size_t size) { return std::malloc(size); }
// Atomic so that a test can swap the allocator while other threads read it; passing null to the
// setter below restores HeapAlloc.
std::atomic<void* (*)(size_t)> tagsAllocator{&HeapAlloc};
}  // namespace

void SetTagsAllocatorForTest(void* (*alloc)(size_t)) { tagsAllocator.store(alloc ? alloc : &HeapAlloc); }

// The entity's tags from the tagger at the cardinality, as a null-terminated
// array the runtime frees; none for an entity without tags.
char** Tags(char* entityID, int32_t cardinality) {
  auto tags = tagger::Tag(FromC(entityID), cardinality);
  // A tagger failure and an entity without tags look the same to the caller, and neither is logged
  // here.
  if (!tags || tags->empty()) return nullptr;
  // One slot more than there are tags, for the terminator: two tags with 8-byte pointers take 24
  // bytes.
  const size_t size = sizeof(char*) * (tags->size() + 1);
  auto** array = static_cast<char**>(tagsAllocator.load()(size));
  if (array == nullptr) {
    (void)log::Errorf("could not allocate memory for tags");
    return nullptr;
  }
  // Reports the array itself, which is allocated here directly, while the strings in it go through
  // TrackedCString.
  if (config::Global().GetBool("memtrack_enabled")) MemoryTracker(array, size, RUNBRIDGE_MEM_ALLOC);
  for (size_t i = 0; i < tags->size(); ++i) array[i] = TrackedCString((*tags)[i]);
  // Must be written explicitly: malloc does not clear memory, and the terminator is the only sign
  // of where the array ends.
  array[tags->size()] = nullptr;
  return array;
}

namespace {
// The shared metric filter, set once by initContainerFilter.
std::atomic<std::shared_ptr<const containers::Filter>>& ContainerFilterSlot() {
  static std::atomic<std::shared_ptr<const containers::Filter>> slot;
  return slot;
}
}  // namespace

void initContainerFilter() {
  auto f = containers::GetSharedMetricFilter();
  if (!f) {
    (void)log::Errorf("Error initializing container filtering: %s", f.error());
    // The slot keeps what it had, which is null at start-up, and IsContainerExcluded then excludes
    // nothing.
    return;
  }
  ContainerFilterSlot().store(*f);
}

int32_t IsContainerExcluded(char* name, char* image, char* ns) {
  // Holds its own reference, so the filter stays alive during the call even if the slot is
  // replaced meanwhile.
  auto f = ContainerFilterSlot().load();
  if (!f) return 0;
  // Building a string_view from a null pointer is undefined, so null is turned into empty text.
  // The views point into the caller's strings without copying them.
  auto view = [](const char* c) { return std::string_view(c ? c : ""); };
  return f->IsExcluded(view(name), view(image), view(ns)) ? 1 : 0;
}

// Looks in the shared cache first and asks the kubelet only when no usable text is found there.
void GetKubeletConnectionInfo(char** out) {
  auto& c = cache::SharedCache();
  std::string text;
  if (auto hit = c.Get(kKubeletCacheKey)) {
    log::Debugf("cache hit for kubelet connection info");
    // The pointer form of any_cast yields null on another type instead of throwing. In that case
    // text stays empty and the code below treats it as a miss.
    if (const auto* s = std::any_cast<std::string>(&*hit)) {
      text = *s;
    } else {
      (void)log::Errorf("invalid cache format, forcing a cache miss");
    }
  }
  if (text.empty()) {
    log::Debugf("cache miss for kubelet connection info");
    text = TextMapYaml(getConnections());
    // The conversion failed: nothing is cached, so the next call tries again, and *out is left as
    // it was.
    if (text.empty()) return;
    // The map with "err" is cached like a working connection, so a failure is also repeated from
    // the cache until the 300 seconds have passed.
    c.Set(kKubeletCacheKey, text, std::chrono::seconds(300));
  }
  *out = TrackedCString(text);
}

}  // namespace kelvane::collector::python
