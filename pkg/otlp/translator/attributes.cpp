/*
 * Implements the metric records' helpers and works out a host name and tags from resource
 * attributes. Attribute lookups are linear scans that take the first match, and values that are
 * not strings read as "". The host name comes from a fixed order of candidates, in which the
 * presence of an attribute decides, not its content. Tags come from one pass over the attributes
 * through two tables of names. The batch code hands arenas over together with the records built in
 * them, and leaves such records in their arena when the batch ends.
 */
#include "pkg/otlp/translator/attributes.h"

#include <algorithm>
#include <array>
#include <new>
#include <string_view>
#include <utility>

namespace kelvane::otlp {

// The text is copied to the default resource. Adding the value to an arena's list copies it once
// more, into the arena.
AnyValue AnyValue::String(std::string_view s) {
  AnyValue v;
  v.kind = Kind::String;
  v.str = s;
  return v;
}
AnyValue AnyValue::Int(int64_t x) {
  AnyValue v;
  v.kind = Kind::Int;
  v.i = x;
  return v;
}
AnyValue AnyValue::Double(double x) {
  AnyValue v;
  v.kind = Kind::Double;
  v.d = x;
  return v;
}
AnyValue AnyValue::Bool(bool x) {
  AnyValue v;
  v.kind = Kind::Bool;
  v.b = x;
  return v;
}

// With duplicate keys the first one wins. The pointer goes into the list and holds only until the
// list changes.
const AnyValue* Find(const Attributes& attrs, std::string_view key) {
  for (const KeyValue& kv : attrs) {
    if (kv.key == key) return &kv.value;
  }
  return nullptr;
}

size_t Metric::Points() const { return numbers.size() + histograms.size() + summaries.size(); }

void Metrics::Append(Metrics&& o) {
  // The records moved below still point into these arenas, so the arenas must come along with
  // them. Both of `o`'s lists end empty, which leaves its destructor nothing to release.
  for (auto& a : o.arenas) arenas.push_back(std::move(a));
  o.arenas.clear();
  if (resources.empty()) {
    // An empty batch takes over the whole vector; otherwise the resources are moved one by one
    // behind those already here.
    resources = std::move(o.resources);
  } else {
    resources.reserve(resources.size() + o.resources.size());
    for (auto& r : o.resources) resources.push_back(std::move(r));
  }
  o.resources.clear();
}

// Must run while `arenas` still holds its entries: the records' memory is looked up there and is
// freed only when the arenas go.
void Metrics::letGo() {
  for (ResourceMetrics& r : resources) {
    std::pmr::memory_resource* mr = r.scopes.get_allocator().resource();
    // Both lists must use the same memory. A resource with mixed memory is destroyed in the
    // ordinary way by `clear()`.
    if (r.resource.get_allocator().resource() != mr) continue;
    // Heap records stop here, as their memory resource is not among the batch's arenas.
    if (std::ranges::none_of(arenas, [mr](const Arena& a) { return a.get() == mr; })) continue;
    // Moved into its arena's memory and never destroyed: everything below
    // it is in that arena too.
    new (mr->allocate(sizeof(ResourceMetrics), alignof(ResourceMetrics))) ResourceMetrics(std::move(r));
  }
  resources.clear();
}

size_t Metrics::Points() const {
  size_t n = 0;
  for (const auto& r : resources) {
    for (const auto& s : r.scopes) {
      for (const auto& m : s.metrics) n += m.Points();
    }
  }
  return n;
}

}  // namespace kelvane::otlp

namespace kelvane::otlp::attributes {
namespace {

// The label prefix of unified service tagging: the tagger's.
constexpr std::string_view kUnifiedTagPrefix = "tags.kelvane.com";
// Ends in a slash, so the cluster name is the third part when the key is split at slashes.
constexpr std::string_view kEC2ClusterTagPrefix = "ec2.tag.kubernetes.io/cluster/";

// Attribute names and the tag names they become. Keep the array's size equal to the number of
// rows: a larger size would add empty pairs, which an empty attribute name would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kConventions{{
    {"deployment.environment", "env"},
    {"service.name", "service"},
    {"service.version", "version"},
    {"container.id", "container_id"},
    {"container.name", "container_name"},
    {"container.image.name", "image_name"},
    {"container.image.tag", "image_tag"},
    {"cloud.provider", "cloud_provider"},
    {"cloud.region", "region"},
    {"cloud.availability_zone", "zone"},
    {"aws.ecs.task.family", "task_family"},
    {"aws.ecs.task.arn", "task_arn"},
    {"aws.ecs.cluster.arn", "ecs_cluster_name"},
    {"aws.ecs.task.revision", "task_version"},
    {"aws.ecs.container.arn", "ecs_container_name"},
    {"k8s.container.name", "kube_container_name"},
    {"k8s.cluster.name", "kube_cluster_name"},
    {"k8s.deployment.name", "kube_deployment"},
    {"k8s.replicaset.name", "kube_replica_set"},
    {"k8s.statefulset.name", "kube_stateful_set"},
    {"k8s.daemonset.name", "kube_daemon_set"},
    {"k8s.job.name", "kube_job"},
    {"k8s.cronjob.name", "kube_cronjob"},
    {"k8s.namespace.name", "kube_namespace"},
    {"k8s.pod.name", "pod_name"},
}};

// Gives the tag name for a label, or an empty view when there is none: "tags.kelvane.com/env"
// gives "env". The views point to literals, so they stay valid.
std::string_view LabelTag(std::string_view key) {
  if (key.starts_with(kUnifiedTagPrefix) && key.size() > kUnifiedTagPrefix.size()) {
    std::string_view rest = key.substr(kUnifiedTagPrefix.size());
    if (rest == "/env") return "env";
    if (rest == "/service") return "service";
    if (rest == "/version") return "version";
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kViz{{
      {"viz.kubernetes.io/name", "kube_viz_name"},
      {"viz.kubernetes.io/instance", "kube_viz_instance"},
      {"viz.kubernetes.io/version", "kube_viz_version"},
      {"viz.kubernetes.io/component", "kube_viz_component"},
      {"viz.kubernetes.io/part-of", "kube_viz_part_of"},
      {"viz.kubernetes.io/managed-by", "kube_viz_managed_by"},
  }};
  for (const auto& [k, t] : kViz) {
    if (k == key) return t;
  }
  return {};
}

// A missing attribute and one that is not a string both give "". Within this namespace the name
// hides the string type `Str`.
std::string Str(const Attributes& attrs, std::string_view key) {
  const AnyValue* v = Find(attrs, key);
  return v ? StringValue(*v) : std::string();
}

// Empty parts are kept: "a//b" gives "a", "" and "b". Even an empty text gives one part, so the
// first part can be read without a check.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<std::string> AzureCluster(const Attributes& attrs) {
  const AnyValue* v = Find(attrs, "azure.resourcegroup.name");
  if (!v) return std::nullopt;
  auto parts = Split(StringValue(*v), '_');
  // Needs at least four parts. "MC_group_prod_westus" has exactly four, and the one before the
  // last, "prod", is the cluster.
  if (parts.size() <= 3) return std::nullopt;
  std::string first = parts[0];
  // Taken as `unsigned char` because `tolower` is undefined for negative values.
  std::ranges::transform(first, first.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (first != "mc") return std::nullopt;
  return parts[parts.size() - 2];
}

// The name is in the key, not in the value: "ec2.tag.kubernetes.io/cluster/prod" gives "prod". The
// loop runs to the end, so the last matching key wins.
std::optional<std::string> EC2Cluster(const Attributes& attrs) {
  std::optional<std::string> found;
  for (const KeyValue& kv : attrs) {
    if (!kv.key.starts_with(kEC2ClusterTagPrefix)) continue;
    auto parts = Split(kv.key, '/');
    if (parts.size() > 2) found = parts[2];
  }
  return found;
}

// A cluster name given outright comes first. Otherwise only Azure and AWS have a way to find one.
std::optional<std::string> ClusterName(const Attributes& attrs) {
  if (const AnyValue* v = Find(attrs, "k8s.cluster.name")) return StringValue(*v);
  const std::string provider = Str(attrs, "cloud.provider");
  if (provider == "azure") return AzureCluster(attrs);
  if (provider == "aws") return EC2Cluster(attrs);
  return std::nullopt;
}

}  // namespace

std::string StringValue(const AnyValue& v) { return v.kind == AnyValue::Kind::String ? std::string(v.str) : std::string(); }

bool IsDefaultEC2Hostname(std::string_view name) {
  return name.starts_with("ip-") || name.starts_with("domu") || name.starts_with("ec2amaz-");
}

// An attribute that is present but not a string gives an empty host name; it does not pass the
// choice on to the next candidate.
std::optional<std::string> HostnameFromAttributes(const Attributes& attrs) {
  if (const AnyValue* v = Find(attrs, "zephrel.host.name")) return StringValue(*v);
  if (const AnyValue* v = Find(attrs, "k8s.node.name")) {
    std::string node = StringValue(*v);
    // Node "n1" in cluster "prod" gives "n1-prod", which keeps equal node names in different
    // clusters apart.
    if (auto cluster = ClusterName(attrs)) return node + "-" + *cluster;
    return node;
  }
  if (Find(attrs, "cloud.provider")) {
    const std::string provider = Str(attrs, "cloud.provider");
    if (provider == "aws") {
      // A default EC2 name is passed over in favour of the instance's id. Without an id the result
      // is nullopt: the container id further down is not tried for AWS.
      if (const AnyValue* h = Find(attrs, "host.name"); h && !IsDefaultEC2Hostname(StringValue(*h))) {
        return StringValue(*h);
      }
      if (const AnyValue* id = Find(attrs, "host.id")) return StringValue(*id);
      return std::nullopt;
    }
    // For these two only the host name counts, even when a host id is present.
    if (provider == "gcp" || provider == "azure") {
      if (const AnyValue* h = Find(attrs, "host.name")) return StringValue(*h);
      return std::nullopt;
    }
  }
  // Reached with no provider or with one not handled above. Here the id comes before the name.
  if (const AnyValue* v = Find(attrs, "host.id")) return StringValue(*v);
  if (const AnyValue* v = Find(attrs, "host.name")) return StringValue(*v);
  if (const AnyValue* v = Find(attrs, "container.id")) return StringValue(*v);
  return std::nullopt;
}

std::vector<std::string> TagsFromAttributes(const Attributes& attrs) {
  std::vector<std::string> tags;
  std::string execName, execPath, command, commandLine, osType;
  for (const KeyValue& kv : attrs) {
    const std::string s = StringValue(kv.value);
    // The process and OS attributes are only collected here, since which of them becomes a tag is
    // known after the whole pass.
    if (kv.key == "process.executable.name") execName = s;
    else if (kv.key == "process.executable.path") execPath = s;
    else if (kv.key == "process.command") command = s;
    else if (kv.key == "process.command_line") commandLine = s;
    else if (kv.key == "os.type") osType = s;
    if (s.empty()) continue;
    for (const auto& [k, t] : kConventions) {
      if (k == kv.key) {
        tags.push_back(std::string(t) + ":" + s);
        break;
      }
    }
    if (std::string_view t = LabelTag(kv.key); !t.empty()) tags.push_back(std::string(t) + ":" + s);
  }
  // At most one process tag is made, from the first of the four that is not empty: with both a
  // name and a path, only the name is used.
  if (!execName.empty()) tags.push_back("process.executable.name:" + execName);
  else if (!execPath.empty()) tags.push_back("process.executable.path:" + execPath);
  else if (!command.empty()) tags.push_back("process.command:" + command);
  else if (!commandLine.empty()) tags.push_back("process.command_line:" + commandLine);
  if (!osType.empty()) tags.push_back("os.type:" + osType);
  return tags;
}

std::vector<std::string> TagsFromInstrumentationLibraryMetadata(const Scope& scope) {
  // The records' strings use another allocator and are a different type from `std::string`, hence
  // the explicit conversion.
  auto orNA = [](const auto& s) { return s.empty() ? std::string("n/a") : std::string(s); };
  return {"instrumentation_library:" + orNA(scope.name), "instrumentation_library_version:" + orNA(scope.version)};
}

}  // namespace kelvane::otlp::attributes
