/*
 * Keeps counters, gauges and histograms in registries and renders them in the Prometheus text
 * format. A Registry owns families by full name, and a Family maps label values to a Child that
 * holds the atomic numbers. The metric classes translate calls into Family lookups, while bound
 * handles keep a Child and skip the lookup. Gather copies the family list under the registry lock,
 * then lets the families write themselves under their own locks and merges in the process figures.
 * The free functions work on one process-wide registry.
 */
#include "pkg/telemetry/telemetry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "pkg/util/strfmt.h"

namespace kelvane::telemetry {

namespace {

enum class Kind { Counter, Gauge, Histogram };

// A digit is accepted anywhere but in first place: "a1" passes and "1a" does not. Unlike label
// names, metric names may contain colons.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Names that start with two underscores are refused, as Prometheus reserves them for internal use.
// Colons are not accepted here.
bool ValidLabelName(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Relaxed order is enough because the number stands alone: the addition is atomic, but it
// publishes no other data to readers.
void AtomicAdd(std::atomic<double>& a, double v) { a.fetch_add(v, std::memory_order_relaxed); }

std::string FormatValue(double v) { return util::FormatFloatShortest(v); }

// Escapes backslash and newline so that a value cannot break the line-based output. Quotes are
// escaped just for label values, which stand between quotes; help text passes quote as false.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// Label values as a sorted-map key, compared with LabelValues without
// building a key.
struct KeyLess {
  using is_transparent = void;
  // Has to give the same order as operator< on the stored vectors, or find would miss existing
  // keys. Elements are compared first and a shorter list sorts before a longer one with the same
  // start: {"a"} comes before {"a","b"}.
  static int Cmp(const std::vector<std::string>& a, const LabelValues& b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      int c = std::string_view(a[i]).compare(b[i]);
      if (c != 0) return c;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
  }
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const { return a < b; }
  bool operator()(const std::vector<std::string>& a, const LabelValues& b) const { return Cmp(a, b) < 0; }
  // The arguments are swapped to reuse Cmp, so a is less than b exactly when Cmp(b, a) is
  // positive.
  bool operator()(const LabelValues& a, const std::vector<std::string>& b) const { return Cmp(b, a) > 0; }
};

// The numbers behind one combination of label values. Counters and gauges use value and have no
// buckets; histograms use the other three fields. The bucket vector gets its final size here,
// since atomics cannot be moved when a vector grows.
struct Child {
  explicit Child(size_t buckets) : counts(buckets) {}
  std::atomic<double> value{0};
  // Histograms: per-bucket (not cumulative) counts, sum and count.
  std::vector<std::atomic<uint64_t>> counts;
  std::atomic<double> sum{0};
  std::atomic<uint64_t> count{0};
};

// Figures of this process, from /proc.
struct ProcessFigures {
  double cpuSeconds = 0, startTime = 0, virtualBytes = 0, residentBytes = 0, openFds = 0, maxFds = 0,
         threads = 0;
  // Stays false on the early returns, and Gather then leaves out the whole process block rather
  // than writing zeros.
  bool ok = false;
};

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  std::ifstream stat("/proc/self/stat");
  std::string line;
  if (!std::getline(stat, line)) return f;
  // The command name may hold blanks and parentheses: fields start after
  // the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return f;
  // Skips the parenthesis and the blank after it, so the first word read is the state field.
  std::istringstream in(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string s; in >> s;) fields.push_back(s);
  // fields[0] is field 3 (state) of the stat file.
  auto field = [&](size_t n) -> double {
    // Callers use the field numbers of the proc manual page, which count from 1. For example,
    // field(14) reads fields[11].
    size_t i = n - 3;
    // A missing or unreadable field counts as 0, so one bad field does not spoil the other
    // figures.
    if (i >= fields.size()) return 0;
    try {
      return std::stod(fields[i]);
    } catch (...) {
      return 0;
    }
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // sysconf gives -1 on failure, and the times below are divided by this value.
  if (ticks <= 0) return f;
  // User and system time, both counted in clock ticks. With 100 ticks per second, 150 and 50 give
  // 2 seconds.
  f.cpuSeconds = (field(14) + field(15)) / ticks;
  f.threads = field(20);
  f.virtualBytes = field(23);
  // The kernel reports resident memory in pages, while the virtual size above is already in bytes.
  f.residentBytes = field(24) * page;
  double boot = 0;
  std::ifstream pstat("/proc/stat");
  for (std::string l; std::getline(pstat, l);) {
    if (l.starts_with("btime ")) {
      try {
        boot = std::stod(l.substr(6));
      } catch (...) {
      }
      break;
    }
  }
  // The start time is counted in ticks since boot, so the boot time in epoch seconds is added. A
  // boot time of 1000 and 250 ticks at 100 per second give 1002.5.
  f.startTime = boot + field(22) / ticks;
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(d)) {
      // Leaves out the "." and ".." entries; the descriptors themselves have numeric names.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    f.openFds = n - 1;  // the directory stream itself
  }
  rlimit rl{};
  // This is the soft limit, the one in force for the process. If the call fails the figure stays
  // 0.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) f.maxFds = static_cast<double>(rl.rlim_cur);
  f.ok = true;
  return f;
}

struct CollectedFamily {
  const char* name;
  const char* type;
  const char* help;
};

// The order must match the values array in Gather, which pairs the two by index. Register also
// reads this table to refuse these names.
constexpr CollectedFamily kProcessFamilies[] = {
    {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."},
    {"process_max_fds", "gauge", "Maximum number of open file descriptors."},
    {"process_open_fds", "gauge", "Number of open file descriptors."},
    {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
    {"process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds."},
    {"process_threads", "gauge", "Number of OS threads in the process."},
    {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
};

}  // namespace

// One named metric with its children, one per combination of label values. The const fields are
// fixed at construction and can be read without a lock; mu_ guards the map. Changing a child's
// numbers needs just the shared lock because they are atomic, while adding or removing a child
// needs the exclusive one.
class Family {
 public:
  Family(std::string name, std::string help, Kind kind, std::vector<std::string> labels, std::vector<double> buckets)
      : name_(std::move(name)),
        help_(std::move(help)),
        kind_(kind),
        labels_(std::move(labels)),
        buckets_(std::move(buckets)) {}

  const std::string& name() const { return name_; }
  const std::vector<std::string>& labels() const { return labels_; }
  const std::vector<double>& buckets() const { return buckets_; }

  // Runs f on the child of `values` (created if absent) under the family's
  // shared lock, so that a concurrent Delete cannot free it meanwhile.
  // Nothing happens when the number of values is wrong.
  template <class F>
  void With(const LabelValues& values, F&& f) {
    // Keeps every key in the map as long as the label list, which WriteSample relies on when it
    // indexes labels_.
    if (values.size() != labels_.size()) return;
    {
      std::shared_lock lock(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) {
        // Several threads may run f on the same child at once here, so f must restrict itself to
        // atomic operations.
        f(*it->second);
        return;
      }
    }
    std::unique_lock lock(mu_);
    // The shared lock cannot be upgraded and was released, so another thread may have added the
    // child meanwhile. Without this second lookup a key would be built for nothing.
    auto it = children_.find(values);
    if (it == children_.end()) {
      std::vector<std::string> key;
      key.reserve(values.size());
      // The key owns copies of the strings, because the map outlives the caller's values.
      for (size_t i = 0; i < values.size(); ++i) key.emplace_back(values[i]);
      it = children_.emplace(std::move(key), std::make_shared<Child>(buckets_.size())).first;
    }
    f(*it->second);
  }

  // The child itself, kept alive by the caller (bound counters).
  std::shared_ptr<Child> Bind(const LabelValues& values) {
    // A wrong number of values gives a null pointer, which the bound handles treat as "drop the
    // update". Binding creates the child, so the series is written with zeros before its first
    // update.
    std::shared_ptr<Child> out;
    if (values.size() != labels_.size()) return out;
    std::unique_lock lock(mu_);
    auto it = children_.find(values);
    if (it == children_.end()) {
      std::vector<std::string> key;
      for (size_t i = 0; i < values.size(); ++i) key.emplace_back(values[i]);
      it = children_.emplace(std::move(key), std::make_shared<Child>(buckets_.size())).first;
    }
    return it->second;
  }

  // Removes the map's reference only. A handle bound earlier keeps its child alive, but updates
  // through it are no longer written, and the next lookup of the same values starts a new child at
  // zero. A wrong number of values matches no key.
  void Delete(const LabelValues& values) {
    std::unique_lock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) children_.erase(it);
  }

  // The values of `tags` in label order; false when a label is missing or
  // a tag is not a label.
  bool ValuesOf(const Tags& tags, std::vector<std::string_view>& out) const {
    // With equal sizes and every label found below, no tag can be left over, since Register
    // refuses duplicate label names.
    if (tags.size() != labels_.size()) return false;
    out.clear();
    for (const std::string& l : labels_) {
      auto it = tags.find(l);
      if (it == tags.end()) return false;
      // The views refer to the strings in tags, so out must not be used after tags is gone.
      out.push_back(it->second);
    }
    return true;
  }

  void Write(std::string& out) const {
    std::shared_lock lock(mu_);
    // A family without children writes nothing, not even its HELP line, and Gather skips the empty
    // block. A metric without labels is therefore also absent until its first use.
    if (children_.empty()) return;
    out += "# HELP ";
    out += name_;
    out += ' ';
    AppendEscaped(out, help_, false);
    out += "\n# TYPE ";
    out += name_;
    out += kind_ == Kind::Counter ? " counter\n" : kind_ == Kind::Gauge ? " gauge\n" : " histogram\n";
    for (const auto& [values, child] : children_) {
      if (kind_ != Kind::Histogram) {
        WriteSample(out, "", values, nullptr, child->value.load(std::memory_order_relaxed));
        continue;
      }
      // Children store separate counts per bucket, while the format wants running totals. With
      // bounds 1 and 5 and observations 0.5, 3 and 9 the stored counts are 1 and 1; the lines show
      // 1 for le 1, 2 for le 5 and 3 for +Inf.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < buckets_.size(); ++i) {
        cumulative += child->counts[i].load(std::memory_order_relaxed);
        std::string le = FormatValue(buckets_[i]);
        WriteSample(out, "_bucket", values, &le, static_cast<double>(cumulative));
      }
      // Read once, so that the +Inf bucket and the _count line show the same number.
      const uint64_t count = child->count.load(std::memory_order_relaxed);
      std::string inf = "+Inf";
      WriteSample(out, "_bucket", values, &inf, static_cast<double>(count));
      WriteSample(out, "_sum", values, nullptr, child->sum.load(std::memory_order_relaxed));
      WriteSample(out, "_count", values, nullptr, static_cast<double>(count));
    }
  }

 private:
  void WriteSample(std::string& out, std::string_view suffix, const std::vector<std::string>& values,
                   const std::string* le, double v) const {
    out += name_;
    out += suffix;
    // Braces are left out when there is neither a label nor a bucket bound to show.
    if (!values.empty() || le) {
      out += '{';
      bool first = true;
      for (size_t i = 0; i < values.size(); ++i) {
        if (!first) out += ',';
        first = false;
        out += labels_[i];
        out += "=\"";
        AppendEscaped(out, values[i], true);
        out += '"';
      }
      // The bound comes after the family's own labels. NewHistogramWithOpts refuses a label of
      // this name, so it cannot appear twice.
      if (le) {
        if (!first) out += ',';
        out += "le=\"";
        out += *le;
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    out += FormatValue(v);
    out += '\n';
  }

  const std::string name_;
  const std::string help_;
  const Kind kind_;
  const std::vector<std::string> labels_;
  const std::vector<double> buckets_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<Child>, KeyLess> children_;
};

namespace {

// A handle bound to one child, which it updates without a lookup or lock. A null child makes it a
// valid object that ignores updates.
class PromSimpleCounter final : public SimpleCounter {
 public:
  explicit PromSimpleCounter(std::shared_ptr<Child> c) : c_(std::move(c)) {}
  void Add(double amount) override {
    // The comparison is false for negative amounts and for NaN, so a counter never goes down.
    if (c_ && amount >= 0) AtomicAdd(c_->value, amount);
  }
  void Inc() override { Add(1); }

 private:
  std::shared_ptr<Child> c_;
};

// Resolves label values or tags to a child on each call. Values or tags that do not fit the labels
// are ignored without an error.
class PromCounter final : public Counter {
 public:
  explicit PromCounter(std::shared_ptr<Family> f) : pc_(std::move(f)) {}
  void Add(double amount, LabelValues values) override {
    if (!(amount >= 0)) return;  // never negative (NaN included)
    pc_->With(values, [&](Child& c) { AtomicAdd(c.value, amount); });
  }
  void AddWithTags(double amount, const Tags& tags) override {
    std::vector<std::string_view> v;
    // v stays in scope for the whole call, so the views in it remain usable while Add runs.
    if (pc_->ValuesOf(tags, v)) Add(amount, LabelValues(std::span<const std::string_view>(v)));
  }
  void Delete(LabelValues values) override { pc_->Delete(values); }
  void DeleteWithTags(const Tags& tags) override {
    std::vector<std::string_view> v;
    if (pc_->ValuesOf(tags, v)) pc_->Delete(LabelValues(std::span<const std::string_view>(v)));
  }
  void Inc(LabelValues values) override { Add(1, values); }
  void IncWithTags(const Tags& tags) override { AddWithTags(1, tags); }
  void Initialize(LabelValues values) override {
    // The lookup alone creates the child, so the series is written as 0 before anything is
    // counted.
    pc_->With(values, [](Child&) {});
  }
  std::shared_ptr<SimpleCounter> WithTags(const Tags& tags) override {
    std::vector<std::string_view> v;
    // Tags that do not fit give a handle that drops its updates, so callers need no null check.
    if (!pc_->ValuesOf(tags, v)) return std::make_shared<PromSimpleCounter>(nullptr);
    return WithValues(LabelValues(std::span<const std::string_view>(v)));
  }
  std::shared_ptr<SimpleCounter> WithValues(LabelValues values) override {
    return std::make_shared<PromSimpleCounter>(pc_->Bind(values));
  }

 private:
  std::shared_ptr<Family> pc_;
};

// Unlike a counter, a gauge takes negative amounts; Dec and Sub are additions with the sign
// reversed.
class PromGauge final : public Gauge {
 public:
  explicit PromGauge(std::shared_ptr<Family> f) : pg_(std::move(f)) {}
  void Add(double amount, LabelValues values) override {
    pg_->With(values, [&](Child& c) { AtomicAdd(c.value, amount); });
  }
  void Dec(LabelValues values) override { Add(-1, values); }
  void Delete(LabelValues values) override { pg_->Delete(values); }
  void Inc(LabelValues values) override { Add(1, values); }
  void Set(double value, LabelValues values) override {
    // A plain store replaces the value, so a concurrent Add is either overwritten or applied on
    // top of it.
    pg_->With(values, [&](Child& c) { c.value.store(value, std::memory_order_relaxed); });
  }
  void Sub(double amount, LabelValues values) override { Add(-amount, values); }

 private:
  std::shared_ptr<Family> pg_;
};

// One observation into a histogram child with bucket bounds `b`.
void ObserveInto(Child& c, const std::vector<double>& b, double value) {
  // The first bucket whose upper bound is at or above the value; past the
  // end only +Inf (and NaN) count it.
  const size_t i = static_cast<size_t>(std::lower_bound(b.begin(), b.end(), value) - b.begin());
  // With bounds 1 and 5, the value 5 goes to index 1 because bounds are inclusive. The value 7
  // gives index 2, past the last bucket, and is recorded just in sum and count.
  if (i < c.counts.size()) c.counts[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(c.sum, value);
  c.count.fetch_add(1, std::memory_order_relaxed);
}

// Keeps the family as well as the child, because the bucket bounds are stored in the family.
class PromSimpleHistogram final : public SimpleHistogram {
 public:
  PromSimpleHistogram(std::shared_ptr<Family> f, std::shared_ptr<Child> c) : f_(std::move(f)), c_(std::move(c)) {}
  void Observe(double value) override {
    if (c_) ObserveInto(*c_, f_->buckets(), value);
  }

 private:
  std::shared_ptr<Family> f_;
  std::shared_ptr<Child> c_;
};

class PromHistogram final : public Histogram {
 public:
  explicit PromHistogram(std::shared_ptr<Family> f) : ph_(std::move(f)) {}
  void Delete(LabelValues values) override { ph_->Delete(values); }
  void Observe(double value, LabelValues values) override {
    // The bounds are fixed when the family is built, so they can be read here without extra
    // locking.
    ph_->With(values, [&](Child& c) { ObserveInto(c, ph_->buckets(), value); });
  }
  std::shared_ptr<SimpleHistogram> WithValues(LabelValues values) override {
    return std::make_shared<PromSimpleHistogram>(ph_, ph_->Bind(values));
  }

 private:
  std::shared_ptr<Family> ph_;
};

class NoOpSimpleHistogram final : public SimpleHistogram {
 public:
  void Observe(double) override {}
};

// Accepts the same calls as a real histogram and records nothing. WithValues still returns an
// object, so callers can use the handle unchecked.
class NoOpHistogramImpl final : public Histogram {
 public:
  void Delete(LabelValues) override {}
  void Observe(double, LabelValues) override {}
  std::shared_ptr<SimpleHistogram> WithValues(LabelValues) override { return std::make_shared<NoOpSimpleHistogram>(); }
};

class NoOpSimpleCounter final : public SimpleCounter {
 public:
  void Add(double) override {}
  void Inc() override {}
};

// Discards updates; its bound handles are likewise objects that do nothing, never null.
class NoOpCounterImpl final : public Counter {
 public:
  void Add(double, LabelValues) override {}
  void AddWithTags(double, const Tags&) override {}
  void Delete(LabelValues) override {}
  void DeleteWithTags(const Tags&) override {}
  void Inc(LabelValues) override {}
  void IncWithTags(const Tags&) override {}
  void Initialize(LabelValues) override {}
  std::shared_ptr<SimpleCounter> WithTags(const Tags&) override { return std::make_shared<NoOpSimpleCounter>(); }
  std::shared_ptr<SimpleCounter> WithValues(LabelValues) override { return std::make_shared<NoOpSimpleCounter>(); }
};

class NoOpGaugeImpl final : public Gauge {
 public:
  void Add(double, LabelValues) override {}
  void Dec(LabelValues) override {}
  void Delete(LabelValues) override {}
  void Inc(LabelValues) override {}
  void Set(double, LabelValues) override {}
  void Sub(double, LabelValues) override {}
};

}  // namespace

// The extra underscore adds to the one FullName puts between the parts. Subsystem "a" and name "b"
// give "a__b", or "a_b" with NoExtraSeparator. Without a subsystem the name is returned unchanged.
std::string Options::NameWithSeparator(std::string_view subsystem, std::string_view name) const {
  if (!subsystem.empty() && !NoExtraSeparator) return "_" + std::string(name);
  return std::string(name);
}

std::string FullName(std::string_view subsystem, std::string_view name, const Options& opts) {
  std::string n = opts.NameWithSeparator(subsystem, name);
  if (subsystem.empty()) return n;
  // Reached for an empty name with NoExtraSeparator, and avoids a trailing underscore.
  if (n.empty()) return std::string(subsystem);
  return std::string(subsystem) + "_" + n;
}

std::shared_ptr<Histogram> NewHistogramNoOp() { return std::make_shared<NoOpHistogramImpl>(); }
std::shared_ptr<Counter> NoOpCounter() { return std::make_shared<NoOpCounterImpl>(); }
std::shared_ptr<Gauge> NoOpGauge() { return std::make_shared<NoOpGaugeImpl>(); }

std::vector<double> DefaultBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// --- Registry ---

struct Registry::State {
  bool collectors = false;
  // Guards families. The collectors flag is set in the Registry constructor and only read
  // afterwards, so Gather reads it without the lock.
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<Family>> families;
};

Registry::Registry(bool collectors) : state_(std::make_unique<State>()) { state_->collectors = collectors; }
Registry::~Registry() = default;

// Checks the names first and takes the lock just for the map. The registry and the metric objects
// share ownership of the family, so a metric stays usable after its registry is gone.
std::expected<std::shared_ptr<Family>, util::Error> Registry::Register(std::shared_ptr<Family> f) {
  const std::string& name = f->name();
  if (!ValidMetricName(name)) return std::unexpected(util::Errorf("invalid metric name %q", name));
  // The views refer to the family's own label strings, which do not change during the loop.
  std::set<std::string_view> seen;
  for (const std::string& l : f->labels()) {
    if (!ValidLabelName(l)) return std::unexpected(util::Errorf("metric %q: invalid label name %q", name, l));
    if (!seen.insert(l).second) return std::unexpected(util::Errorf("metric %q: duplicate label name %q", name, l));
  }
  std::lock_guard lock(state_->mu);
  if (state_->collectors) {
    for (const auto& c : kProcessFamilies) {
      // The process figures are not in the map, so their names have to be refused separately. A
      // registry without collectors accepts them.
      if (name == c.name) return std::unexpected(util::Errorf("a metric named %q is already registered", name));
    }
  }
  // emplace leaves an existing entry alone, so the first registration stays. The kind plays no
  // part: a gauge cannot take the name of a counter.
  if (!state_->families.emplace(name, f).second) {
    return std::unexpected(util::Errorf("a metric named %q is already registered", name));
  }
  return f;
}

std::expected<std::shared_ptr<Counter>, util::Error> Registry::NewCounterWithOpts(
    std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
    Options opts) {
  auto f = Register(std::make_shared<Family>(FullName(subsystem, name, opts), std::string(help), Kind::Counter,
                                             std::move(label_names), std::vector<double>{}));
  if (!f) return std::unexpected(f.error());
  return std::make_shared<PromCounter>(*f);
}

std::expected<std::shared_ptr<Gauge>, util::Error> Registry::NewGaugeWithOpts(std::string_view subsystem,
                                                                             std::string_view name,
                                                                             std::vector<std::string> label_names,
                                                                             std::string_view help, Options opts) {
  auto f = Register(std::make_shared<Family>(FullName(subsystem, name, opts), std::string(help), Kind::Gauge,
                                             std::move(label_names), std::vector<double>{}));
  if (!f) return std::unexpected(f.error());
  return std::make_shared<PromGauge>(*f);
}

std::expected<std::shared_ptr<Histogram>, util::Error> Registry::NewHistogramWithOpts(
    std::string_view subsystem, std::string_view name, std::vector<std::string> label_names, std::string_view help,
    std::vector<double> buckets, Options opts) {
  const std::string full = FullName(subsystem, name, opts);
  // The defaults are filled in before +Inf is removed, so a caller who passes just +Inf ends up
  // with no finite bucket rather than with the defaults.
  if (buckets.empty()) buckets = DefaultBuckets();
  // +Inf is implied; a trailing one given by the caller is dropped.
  if (!buckets.empty() && buckets.back() == INFINITY) buckets.pop_back();
  for (size_t i = 0; i < buckets.size(); ++i) {
    // The binary search in ObserveInto needs strictly rising bounds. {1, 5} passes, while {1, 1}
    // and {5, 1} are refused; NaN is tested separately because it cannot be ordered.
    if (std::isnan(buckets[i]) || (i > 0 && !(buckets[i] > buckets[i - 1]))) {
      return std::unexpected(util::Errorf("histogram %q: bucket bounds must be in increasing order", full));
    }
  }
  for (const std::string& l : label_names) {
    // WriteSample adds this label itself to the bucket lines.
    if (l == "le") return std::unexpected(util::Errorf("histogram %q: the label name \"le\" is reserved", full));
  }
  auto f = Register(std::make_shared<Family>(full, std::string(help), Kind::Histogram, std::move(label_names),
                                             std::move(buckets)));
  if (!f) return std::unexpected(f.error());
  return std::make_shared<PromHistogram>(*f);
}

std::string Registry::Gather() const {
  std::vector<std::shared_ptr<Family>> families;
  {
    std::lock_guard lock(state_->mu);
    // Copying the pointers keeps the families alive and frees the registry lock before the slower
    // formatting, so new metrics can be registered meanwhile.
    for (const auto& [_, f] : state_->families) families.push_back(f);
  }
  // Blocks by family name: the registered families and the collector's.
  std::map<std::string_view, std::string> blocks;
  for (const auto& f : families) {
    std::string block;
    f->Write(block);
    // The key is a view of the family's name, which stays valid because the families vector holds
    // the family until the end.
    if (!block.empty()) blocks.emplace(f->name(), std::move(block));
  }
  if (state_->collectors) {
    ProcessFigures p = ReadProcessFigures();
    if (p.ok) {
      // Same order as kProcessFamilies; a new figure has to be added at the same position in both.
      const double values[] = {p.cpuSeconds, p.maxFds,  p.openFds,     p.residentBytes,
                               p.startTime,  p.threads, p.virtualBytes};
      size_t i = 0;
      for (const auto& c : kProcessFamilies) {
        blocks.emplace(c.name, util::Sprintf("# HELP %s %s\n# TYPE %s %s\n%s %s\n", c.name, c.help, c.name, c.type,
                                             c.name, FormatValue(values[i])));
        ++i;
      }
    }
  }
  std::string out;
  // The map is sorted by name, so process figures appear among the registered families in one
  // fixed order.
  for (const auto& [_, b] : blocks) out += b;
  return out;
}

// The static is set up on first use, and the language makes that step thread-safe, so metrics may
// also be created while other globals are still being initialized.
Registry& DefaultRegistry() {
  static Registry* r = new Registry(/*collectors=*/true);  // never destroyed: used until exit
  return *r;
}

std::expected<std::shared_ptr<Counter>, util::Error> NewCounterWithOpts(std::string_view subsystem,
                                                                       std::string_view name,
                                                                       std::vector<std::string> label_names,
                                                                       std::string_view help, Options opts) {
  return DefaultRegistry().NewCounterWithOpts(subsystem, name, std::move(label_names), help, opts);
}

std::expected<std::shared_ptr<Gauge>, util::Error> NewGaugeWithOpts(std::string_view subsystem,
                                                                   std::string_view name,
                                                                   std::vector<std::string> label_names,
                                                                   std::string_view help, Options opts) {
  return DefaultRegistry().NewGaugeWithOpts(subsystem, name, std::move(label_names), help, opts);
}

std::expected<std::shared_ptr<Histogram>, util::Error> NewHistogramWithOpts(std::string_view subsystem,
                                                                           std::string_view name,
                                                                           std::vector<std::string> label_names,
                                                                           std::string_view help,
                                                                           std::vector<double> buckets,
                                                                           Options opts) {
  return DefaultRegistry().NewHistogramWithOpts(subsystem, name, std::move(label_names), help, std::move(buckets),
                                                opts);
}

std::expected<std::shared_ptr<Counter>, util::Error> NewCounter(std::string_view subsystem, std::string_view name,
                                                               std::vector<std::string> label_names,
                                                               std::string_view help) {
  // Default Options apply here; callers who want another name form use the WithOpts variant.
  return NewCounterWithOpts(subsystem, name, std::move(label_names), help, Options{});
}

std::expected<std::shared_ptr<Gauge>, util::Error> NewGauge(std::string_view subsystem, std::string_view name,
                                                           std::vector<std::string> label_names,
                                                           std::string_view help) {
  return NewGaugeWithOpts(subsystem, name, std::move(label_names), help, Options{});
}

std::expected<std::shared_ptr<Histogram>, util::Error> NewHistogram(std::string_view subsystem,
                                                                   std::string_view name,
                                                                   std::vector<std::string> label_names,
                                                                   std::string_view help,
                                                                   std::vector<double> buckets) {
  return NewHistogramWithOpts(subsystem, name, std::move(label_names), help, std::move(buckets), Options{});
}

HandlerResponse Handler(const Registry& registry) {
  // The text is gathered during this call, so the response is a snapshot and does not follow later
  // updates.
  return HandlerResponse{200, "text/plain; version=0.0.4; charset=utf-8", registry.Gather()};
}

}  // namespace kelvane::telemetry
