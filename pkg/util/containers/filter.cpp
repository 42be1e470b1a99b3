/*
 * Turns textual include and exclude rules into compiled RE2 lists and answers whether a container
 * is excluded. NewFilter parses both rule lists, moves the results into a Filter and joins each
 * list into one expression, which IsExcluded then searches, includes first. The other builders
 * only choose which configuration keys feed NewFilter. The metrics filter is also kept
 * process-wide behind a mutex, so later configuration changes do not reach it until it is reset.
 */
#include "pkg/util/containers/filter.h"

#include <re2/re2.h>

#include "pkg/util/mutex.h"
#include "pkg/util/thread_annotations.h"

#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::containers {

// These are defined here because the header only forward-declares re2::RE2, and destroying the
// unique_ptr members needs the complete type.
Filter::Filter() = default;
Filter::~Filter() = default;
Filter::Filter(Filter&&) noexcept = default;
Filter& Filter::operator=(Filter&&) noexcept = default;

namespace {

using List = std::vector<std::unique_ptr<re2::RE2>>;

bool AnyMatch(const List& l, std::string_view text) {
  const re2::StringPiece piece(text.data(), text.size());
  for (const auto& re : l) {
    if (re2::RE2::PartialMatch(piece, *re)) return true;
  }
  return false;
}

struct Parsed {
  List image, name, ns;
  std::vector<std::string> messages;  // errors first, then warnings
  util::Error err;
};

// Sorts rules into three lists by prefix. A bad expression does not stop the loop, so messages are
// gathered for all the rules before the lists are dropped.
Parsed parseFilters(const std::vector<std::string>& rules) {
  Parsed p;
  std::vector<std::string> errors, warnings;
  for (const std::string& rule : rules) {
    List* target = nullptr;
    std::string_view expr;
    for (auto [prefix, list] : {std::pair<std::string_view, List*>{"image:", &p.image},
                                {"name:", &p.name},
                                {"kube_namespace:", &p.ns}}) {
      // For "name:^tmp" the target is the name list and the expression "^tmp". A bare "image:"
      // leaves an empty expression, which matches any image.
      if (std::string_view(rule).starts_with(prefix)) {
        target = list;
        expr = std::string_view(rule).substr(prefix.size());
        break;
      }
    }
    if (target == nullptr) {
      std::string w = util::Sprintf(
          "Container filter %q is unknown, ignoring it. The supported filters are 'image', 'name' and "
          "'kube_namespace'",
          rule);
      log::Warnf("%s", w);
      warnings.push_back(std::move(w));
      continue;
    }
    re2::RE2::Options opts;
    // RE2 would otherwise log the failure itself; here it is reported through the messages
    // instead.
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
    if (!re->ok()) {
      errors.push_back(util::Sprintf("invalid regex '%s': %s", expr, re->error()));
      continue;
    }
    target->push_back(std::move(re));
  }
  // One invalid expression empties all three lists, so no half-parsed rule set is applied. The
  // first error is copied before the vector is moved from below.
  if (!errors.empty()) {
    p.image.clear();
    p.name.clear();
    p.ns.clear();
    p.err = util::Error(errors.front());
  }
  p.messages = std::move(errors);
  p.messages.insert(p.messages.end(), warnings.begin(), warnings.end());
  return p;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The ac_ keys are read only when both the general and the metrics list of that side are empty.
// The pause rules must be added after that test: added earlier, they would make the exclude list
// non-empty and hide ac_exclude.
FilterResult newMetricFilterFromConfig(const config::Config& cfg) {
  auto include = Join(cfg.GetStringSlice("container_include"), cfg.GetStringSlice("container_include_metrics"));
  auto exclude = Join(cfg.GetStringSlice("container_exclude"), cfg.GetStringSlice("container_exclude_metrics"));
  if (include.empty()) include = cfg.GetStringSlice("ac_include");
  if (exclude.empty()) exclude = cfg.GetStringSlice("ac_exclude");
  if (cfg.GetBool("exclude_pause_container")) exclude = Join(std::move(exclude), PauseContainerRules());
  return NewFilter(include, exclude);
}

util::Mutex sharedMu;
std::shared_ptr<const Filter> shared GUARDED_BY(sharedMu);

}  // namespace

void Filter::Compile() {
  const List* lists[6] = {&ImageIncludeList, &NameIncludeList,  &NamespaceIncludeList,
                          &ImageExcludeList, &NameExcludeList, &NamespaceExcludeList};
  // The order of these six lists must stay the same as in IsExcluded, which uses the same index
  // for list, value and joined expression.
  for (int i = 0; i < 6; ++i) {
    joined_[i].reset();
    // An empty list or a single rule gains nothing from joining; IsExcluded then goes through
    // AnyMatch.
    if (lists[i]->size() < 2) continue;
    std::string joined;
    for (const auto& re : *lists[i]) {
      if (!joined.empty()) joined += '|';
      // The group keeps a rule's own "|" and inline flags to itself: "redis" and "^nginx" become
      // "(?:redis)|(?:^nginx)".
      joined += "(?:" + re->pattern() + ")";
    }
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    // Only a yes or no is needed, so parentheses inside the rules need not record submatches.
    opts.set_never_capture(true);
    auto re = std::make_unique<re2::RE2>(joined, opts);
    if (re->ok()) joined_[i] = std::move(re);
  }
}

// With include "name:web" and exclude "image:redis", the container "web" running "redis" matches
// at index 1 and is kept; "db" running "redis" gets as far as index 3 and is excluded.
bool Filter::IsExcluded(std::string_view name, std::string_view image, std::string_view ns) const {
  if (!Enabled) return false;
  const std::string_view values[6] = {image, name, ns, image, name, ns};
  const List* lists[6] = {&ImageIncludeList, &NameIncludeList,  &NamespaceIncludeList,
                          &ImageExcludeList, &NameExcludeList, &NamespaceExcludeList};
  auto match = [&](int i) {
    if (joined_[i]) return re2::RE2::PartialMatch(re2::StringPiece(values[i].data(), values[i].size()), *joined_[i]);
    return AnyMatch(*lists[i], values[i]);
  };
  if (match(0) || match(1) || match(2)) return false;
  return match(3) || match(4) || match(5);
}

FilterResult NewFilter(const std::vector<std::string>& includeList, const std::vector<std::string>& excludeList) {
  // Both lists are parsed before either error is looked at, so Errors holds the messages of both.
  Parsed inc = parseFilters(includeList);
  Parsed exc = parseFilters(excludeList);
  auto f = std::make_shared<Filter>();
  f->Errors.insert(inc.messages.begin(), inc.messages.end());
  f->Errors.insert(exc.messages.begin(), exc.messages.end());
  if (inc.err || exc.err) return {std::move(f), inc.err ? inc.err : exc.err};
  // Judged by the rules given, not those accepted: a list holding only an unknown prefix still
  // enables the filter, though it excludes nothing.
  f->Enabled = !includeList.empty() || !excludeList.empty();
  f->ImageIncludeList = std::move(inc.image);
  f->NameIncludeList = std::move(inc.name);
  f->NamespaceIncludeList = std::move(inc.ns);
  f->ImageExcludeList = std::move(exc.image);
  f->NameExcludeList = std::move(exc.name);
  f->NamespaceExcludeList = std::move(exc.ns);
  // Must follow the moves above, since it reads the member lists.
  f->Compile();
  return {std::move(f), {}};
}

// Each side of the global set falls back to its ac_ key on its own; the metrics and logs sets have
// no fallback. Pause rules are not added here.
FilterResult NewAutodiscoveryFilter(std::string_view filterType, const config::Config& cfg) {
  if (filterType == GlobalFilter) {
    auto include = cfg.GetStringSlice("container_include");
    auto exclude = cfg.GetStringSlice("container_exclude");
    if (include.empty()) include = cfg.GetStringSlice("ac_include");
    if (exclude.empty()) exclude = cfg.GetStringSlice("ac_exclude");
    return NewFilter(include, exclude);
  }
  if (filterType == MetricsFilter) {
    return NewFilter(cfg.GetStringSlice("container_include_metrics"), cfg.GetStringSlice("container_exclude_metrics"));
  }
  if (filterType == LogsFilter) {
    return NewFilter(cfg.GetStringSlice("container_include_logs"), cfg.GetStringSlice("container_exclude_logs"));
  }
  return NewFilter({}, {});
}

FilterResult NewAutodiscoveryFilter(std::string_view filterType) {
  return NewAutodiscoveryFilter(filterType, config::Global());
}

// The lock is held while building, so concurrent first callers get the same filter. A failed build
// is not kept, and the next call tries again.
std::expected<std::shared_ptr<const Filter>, util::Error> GetSharedMetricFilter() {
  util::MutexLock lock(sharedMu);
  if (shared) return shared;
  FilterResult r = newMetricFilterFromConfig(config::Global());
  if (r.err) return std::unexpected(r.err);
  shared = r.filter;
  return shared;
}

void ResetSharedFilterForTest() {
  util::MutexLock lock(sharedMu);
  shared.reset();
}

FilterResult GetPauseContainerFilter() {
  if (!config::Global().GetBool("exclude_pause_container")) return NewFilter({}, {});
  return NewFilter({}, PauseContainerRules());
}

// Builds both filters afresh instead of using the kept one. Errors can be read even when a build
// failed, as the filter is never null; a message found in both appears once.
std::set<std::string> GetFilterErrors() {
  FilterResult metrics = newMetricFilterFromConfig(config::Global());
  FilterResult logs = NewAutodiscoveryFilter(LogsFilter);
  std::set<std::string> out = metrics.filter->Errors;
  out.insert(logs.filter->Errors.begin(), logs.filter->Errors.end());
  return out;
}

const std::vector<std::string>& PauseContainerRules() {
  static const std::vector<std::string> rules{
      R"(image:.*gcr\.io(.*)/pause.*)",
      "image:openshift/origin-pod",
      "image:.*rhel7/pod-infrastructure",
      "image:kubernetes/pause",
      "image:google(_|-)containers/pause.*",
      R"(image:.*azureedge\.net(.*)/pause.*)",
      "image:amazon/amazon-ecs-pause",
      R"(image:(amazonaws\.com/)?eks/pause.*)",
      "image:rancher/pause.*",
      R"(image:mcr\.microsoft\.com(.*)/pause.*)",
      "image:kubeletwin/pause.*",
      R"(image:aksrepos\.azurecr\.io(.*)/pause.*)",
      R"(image:ecr(.*)amazonaws\.com/pause.*)",
      "image:upstream/pause.*",
      "image:cdk/pause.*",
  };
  return rules;
}

}  // namespace kelvane::containers
