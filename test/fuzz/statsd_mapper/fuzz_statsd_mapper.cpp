// The statsd metric name mapper over names that clients send, with
// wildcard and regular-expression mappings, name and tag templates and a
// small cache. A name either maps or not; a mapped name's new name and
// tags are built only from the templates and the name's own parts (so
// bounded by them); asking again, from the cache or after it evicted the
// name, gives the same answer.
//
// Input: the metric name.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/zepstatsd/mapper/mapper.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/quiet_log.h"

namespace mapper = kelvane::zepstatsd::mapper;

namespace {

const mapper::MetricMapper& TheMapper() {
  static const std::unique_ptr<mapper::MetricMapper> m = [] {
    std::vector<mapper::MappingProfileConfig> profiles = {
        {"airflow",
         "air.",
         {{"air.job.*.*", "", "air.job", {{"job_name", "$1"}, {"job_id", "${2}"}}},
          {"air.op.*", "wildcard", "air.$1.op$$", {{"all", "$1-$1-$1-$1"}}}}},
        {"regex",
         "re.",
         {{R"(re\.(?P<svc>[a-z]+)\.([0-9]+)\.(.*))", "regex", "re.${svc}", {{"code", "$2"}, {"rest", "$3"}}},
          {R"(re\.(.*)\.(.*))", "regex", "re.$2.$1", {{"svc", "$svc"}}}}},
        {"catch", "c", {{"c*.*.*", "", "c.$3", {{"a", "$1"}, {"b", "$2"}}}}},
    };
    auto built = mapper::NewMetricMapper(profiles, 4);
    KELVANE_FUZZ_CHECK(built.has_value(), "the fixed profiles do not build: %s", built.error().message().c_str());
    return std::move(*built);
  }();
  return *m;
}

bool SameResult(const std::shared_ptr<const mapper::MapResult>& a, const std::shared_ptr<const mapper::MapResult>& b) {
  if (!a || !b) return !a && !b;
  return a->Name == b->Name && a->Tags == b->Tags && a->matched == b->matched;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvane::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const mapper::MetricMapper& m = TheMapper();
  auto first = m.Map(name);
  auto cached = m.Map(name);
  KELVANE_FUZZ_CHECK(SameResult(first, cached), "the cached answer differs");
  // Other names push this one out of the 4-entry cache.
  for (const char* other : {"air.job.x.y", "re.a.b", "n.o.p", "q", "air.op.z"}) (void)m.Map(other);
  KELVANE_FUZZ_CHECK(SameResult(first, m.Map(name)), "the answer after eviction differs");
  if (first) {
    size_t total = first->Name.size();
    for (const auto& t : first->Tags) total += t.size();
    // The longest template repeats the name four times.
    KELVANE_FUZZ_CHECK(total <= 8 * name.size() + 256, "%zu bytes of name and tags from a %zu-byte name", total,
                       name.size());
  }
  return 0;
}
