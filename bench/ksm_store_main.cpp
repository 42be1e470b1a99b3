// The driver of bench/ksm_store.sh: the kube-state metrics stores of every
// default kind filled from a file of objects (one JSON object, resource to
// list of objects, as bench/ksm_scale.sh --objects writes it) page by page
// as a reflector lists them, as the check configures them (every
// "label_" label, the check's denied families); then listed again. Prints,
// per kind and in all, what the stores hold:
//   bytes    the C library heap's growth while filling (its overhead in)
//   blocks   allocations held, and the bytes usable in them
//   objects, families (those with metrics), metrics, label entries, and
//   the label values (distinct within an object) with their bytes
// and how many value texts are one object's only or shared by several,
// and the same heap figures after the second list (the first let go).
//
//   ksm-store-bench FILE
//   ksm-store-bench FILE --show KIND     one object's families and labels
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "pkg/collector/corechecks/cluster/ksm/ksm_impl.h"
#include "pkg/kubestatemetrics/ksm.h"
#include "pkg/kubestatemetrics/store/store.h"
#include "pkg/util/nlohmann/json.h"

namespace {
std::atomic<int64_t> g_blocks{0}, g_bytes{0};
// Each label value text: in how many objects it is.
std::unordered_map<std::string, int>& g_seen = *new std::unordered_map<std::string, int>;
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_blocks.fetch_sub(1, std::memory_order_relaxed);
  g_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace kelvane;
namespace ksmlib = kubestatemetrics;

struct Heap {
  int64_t heap = 0, blocks = 0, bytes = 0;
  static Heap Now() {
    const struct mallinfo2 m = mallinfo2();
    return Heap{static_cast<int64_t>(m.uordblks + m.hblkhd), g_blocks.load(), g_bytes.load()};
  }
  Heap operator-(const Heap& o) const { return Heap{heap - o.heap, blocks - o.blocks, bytes - o.bytes}; }
};

struct Counts {
  size_t objects = 0, families = 0, withMetrics = 0, metrics = 0, entries = 0, values = 0, valueBytes = 0,
         longValues = 0;
};

Counts Count(const ksmlib::store::MetricsStore& s) {
  Counts c;
  const auto pushed = s.PushShared(ksmlib::store::AllowAllFamilies);
  c.objects = pushed.held.size();
  for (const auto& fams : pushed.held) {
    std::unordered_set<std::string_view> values;
    for (const auto& f : *fams) {
      ++c.families;
      if (!f.ListMetrics.empty()) ++c.withMetrics;
      for (const auto& m : f.ListMetrics) {
        ++c.metrics;
        for (const auto& [k, v] : *m.Labels) {
          ++c.entries;
          if (values.insert(v).second) {
            c.valueBytes += v.size();
            if (v.size() > 15) ++c.longValues;
          }
        }
      }
    }
    c.values += values.size();
    for (auto v : values) g_seen[std::string(v)]++;
  }
  return c;
}

void Fill(ksmlib::store::MetricsStore& s, const nlohmann::json& objects) {
  s.BeginList();
  std::vector<ksmlib::Object> page;
  for (const auto& o : objects) {
    page.push_back(o);
    if (page.size() == 500) s.ListedPage(std::exchange(page, {}));
  }
  if (!page.empty()) s.ListedPage(std::move(page));
  (void)s.EndList("1");
}

void Print(const char* kind, const Heap& h, const Heap& again, const Counts& c) {
  const double per = c.objects ? 1.0 / static_cast<double>(c.objects) : 0;
  std::printf(
      "%-26s %6zu obj %9.0f B/obj (%7.2f MiB, again %7.2f) %5.1f blocks/obj %6.0f B usable/obj | fams %5.1f (%4.1f "
      "with metrics) metrics %5.1f entries %6.1f values %5.1f (%4.1f long) %6.0f value B /obj\n",
      kind, c.objects, static_cast<double>(h.heap) * per, static_cast<double>(h.heap) / (1 << 20),
      static_cast<double>(again.heap) / (1 << 20), static_cast<double>(h.blocks) * per,
      static_cast<double>(h.bytes) * per, static_cast<double>(c.families) * per,
      static_cast<double>(c.withMetrics) * per, static_cast<double>(c.metrics) * per,
      static_cast<double>(c.entries) * per, static_cast<double>(c.values) * per,
      static_cast<double>(c.longValues) * per, static_cast<double>(c.valueBytes) * per);
}

}  // namespace

// The families of one object of the store, with their metrics' labels.
void Show(const ksmlib::store::MetricsStore& s) {
  const auto pushed = s.PushShared(ksmlib::store::AllowAllFamilies);
  if (pushed.held.empty()) return;
  for (const auto& f : *pushed.held.front()) {
    std::printf("%s\n", f.Name.str().c_str());
    for (const auto& m : f.ListMetrics) {
      std::printf("  %g", m.Val);
      for (const auto& [k, v] : *m.Labels) std::printf(" %s=%s", k.c_str(), v.c_str());
      std::printf("\n");
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string_view(argv[2]) == "--show")) {
    std::fprintf(stderr, "usage: %s OBJECTS.json [--show KIND]\n", argv[0]);
    return 2;
  }
  const char* show = argc == 4 ? argv[3] : nullptr;
  std::ifstream in(argv[1]);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json all = nlohmann::json::parse(text.str(), nullptr, false);
  if (!all.is_object()) {
    std::fprintf(stderr, "%s: not a JSON object\n", argv[1]);
    return 1;
  }
  const auto& kinds = ksmlib::DefaultResources();
  auto deny = std::make_shared<ksmlib::AllowDenyList>(
      std::set<std::string>{}, collector::corechecks::cluster::ksm::buildDeniedMetricsSet(kinds));
  if (auto err = deny->Parse()) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::vector<std::shared_ptr<ksmlib::store::MetricsStore>> stores;
  Heap total, totalAgain;
  Counts sum;
  for (const auto& name : kinds) {
    auto it = all.find(name);
    if (it == all.end() || !it->is_array() || it->empty()) continue;
    const ksmlib::Kind* k = ksmlib::FindKind(name);
    auto gens = ksmlib::FilterFamilyGenerators(*deny, k->Generators({{"*"}}));
    auto s = std::make_shared<ksmlib::store::MetricsStore>(ksmlib::ComposeMetricGenFuncs(k->ident, gens),
                                                           k->typeName);
    const Heap before = Heap::Now();
    Fill(*s, *it);
    const Heap filled = Heap::Now() - before;
    Fill(*s, *it);
    const Heap again = Heap::Now() - before;
    const Counts c = Count(*s);
    if (show != nullptr) {
      if (name == show) Show(*s);
      continue;
    }
    Print(name.c_str(), filled, again, c);
    total.heap += filled.heap;
    total.blocks += filled.blocks;
    total.bytes += filled.bytes;
    totalAgain.heap += again.heap;
    sum.objects += c.objects;
    sum.families += c.families;
    sum.withMetrics += c.withMetrics;
    sum.metrics += c.metrics;
    sum.entries += c.entries;
    sum.values += c.values;
    sum.valueBytes += c.valueBytes;
    sum.longValues += c.longValues;
    stores.push_back(std::move(s));
  }
  if (show != nullptr) return 0;
  Print("all", total, totalAgain, sum);
  size_t once = 0, onceBytes = 0, many = 0, manyUses = 0, manyBytes = 0;
  for (const auto& [v, n] : g_seen) {
    if (n == 1) {
      ++once;
      onceBytes += v.size();
    } else {
      ++many;
      manyUses += static_cast<size_t>(n);
      manyBytes += v.size();
    }
  }
  std::printf("label values of one object only: %zu (%zu B); of several: %zu texts (%zu B) in %zu objects' values\n",
              once, onceBytes, many, manyBytes, manyUses);
  return 0;
}
