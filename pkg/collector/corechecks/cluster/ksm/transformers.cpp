// Renames, transformers and the denied families of the check.
#include <algorithm>
#include <array>
#include <ctime>
#include <regex>

#include "pkg/collector/corechecks/cluster/ksm/ksm_impl.h"
#include "pkg/util/ascii.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::collector::corechecks::cluster::ksm {

namespace {

using metrics::ServiceCheckStatus;

// Holds the clock that the age transformers and the cron job check read. It returns a reference to
// a function-local static, which SetNowForTest assigns through. The default gives whole Unix
// seconds.
std::function<int64_t()>& NowFunc() {
  static std::function<int64_t()> f = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return f;
}
int64_t Now() { return NowFunc()(); }

// Result is kMetricPrefix followed directly by name, with no separator added, so any dot between
// the two must be part of the prefix itself.
std::string Prefixed(std::string_view name) { return std::string(kMetricPrefix) + std::string(name); }

// The prefixed names of the transformers that send for every object, made
// once: a send copies one.
struct Names {
  // These are complete names, ready for the sender. Passing one through Prefixed again would put
  // the prefix on twice.
  std::string podAge = Prefixed("pod.age"), podUptime = Prefixed("pod.uptime"), nodeAge = Prefixed("node.age"),
              cronJobSince = Prefixed("cronjob.duration_since_last_schedule"),
              podPhase = Prefixed("pod.status_phase"), pvPhase = Prefixed("persistentvolume.by_phase"),
              serviceType = Prefixed("service.type"), nodeStatus = Prefixed("node.status"),
              nodeByCondition = Prefixed("node.by_condition");
  // By resource: cpu, memory.
  std::array<std::string, 2> containerRequested{Prefixed("container.cpu_requested"),
                                                Prefixed("container.memory_requested")};
  // Same index order as containerRequested, because submitContainerResourceMetric indexes
  // whichever of the two arrays it is given with 0 for cpu and 1 for memory.
  std::array<std::string, 2> containerLimit{Prefixed("container.cpu_limit"), Prefixed("container.memory_limit")};
  // By resource: cpu, pods, memory, ephemeral_storage.
  std::array<std::string, 4> nodeAllocatable{Prefixed("node.cpu_allocatable"), Prefixed("node.pods_allocatable"),
                                             Prefixed("node.memory_allocatable"),
                                             Prefixed("node.ephemeral_storage_allocatable")};
  // Same index order as nodeAllocatable. Both must follow kResources in submitNodeResourceMetric,
  // or a value would go out under another resource's name.
  std::array<std::string, 4> nodeCapacity{Prefixed("node.cpu_capacity"), Prefixed("node.pods_capacity"),
                                          Prefixed("node.memory_capacity"),
                                          Prefixed("node.ephemeral_storage_capacity")};
};
// Built on the first call and constant afterwards, so concurrent callers can share it and the
// references handed to the submit helpers stay valid until program exit.
const Names& N() {
  static const Names kNames;
  return kNames;
}

// Null means that the metric has no such label, so callers test the result before dereferencing
// it. m.Labels itself is not tested here and has to be set.
const std::string* Label(const ZRMetric& m, std::string_view key) { return m.Labels->Find(key); }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The time in the agent host's zone: "2006-01-02 15:04:05 -0700 MST".
std::string LocalTime(int64_t seconds) {
  // localtime_r fills the caller's own tm, whereas std::localtime shares one static buffer between
  // threads.
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return buf;
}

// What a transformer that sends a metric's tags as they are sends them
// with: a list of its own, or the check's shared, prepared list.
struct OwnTags {
  // A reference, not a copy: the host string must outlive this object. Own meets that by building
  // the object inside the call that holds the string.
  const std::string& host;
  std::vector<std::string> tags;
  // Moves the tag list out, so it can be called once per object. The templates below therefore
  // reach at most one t.Gauge on each path.
  void Gauge(aggregator::Sender& s, std::string name, double value) {
    s.Gauge(std::move(name), value, host, std::move(tags));
  }
};

// The Tags parameter needs only a Gauge(sender, name, value) member, which lets the same
// transformer body serve both OwnTags and SharedTags.
template <class Tags>
void submitAge(aggregator::Sender& s, const std::string& name, const ZRMetric& m, Tags t) {
  // The metric's value is a Unix timestamp and the gauge is the seconds elapsed since then: with a
  // clock of 1700000100 and a value of 1700000000 it sends 100. A timestamp ahead of the clock
  // gives a negative number.
  t.Gauge(s, name, static_cast<double>(Now()) - m.Val);
}

// The unnamed parameter is the incoming family name. It is unused because the output name is
// fixed, but the signature has to match the transformer tables.
template <class Tags>
void podCreationTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitAge(s, N().podAge, m, std::move(t));
}
template <class Tags>
void podStartTimeTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitAge(s, N().podUptime, m, std::move(t));
}
template <class Tags>
void nodeCreationTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitAge(s, N().nodeAge, m, std::move(t));
}
// The value is the last schedule time, so the gauge grows between runs and drops back when the
// cron job is scheduled again.
template <class Tags>
void cronJobLastScheduleTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitAge(s, N().cronJobSince, m, std::move(t));
}

// For state families, kube-state-metrics exposes one series per possible state, with 1 on the
// current one and 0 on the others. Sending just the 1 leaves a single gauge per object, whose tags
// name its state. A Running pod sends nothing for its Pending series.
template <class Tags>
void submitActive(aggregator::Sender& s, const std::string& name, const ZRMetric& m, Tags t) {
  if (m.Val == 1) t.Gauge(s, name, 1);
}
template <class Tags>
void podPhaseTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitActive(s, N().podPhase, m, std::move(t));
}
template <class Tags>
void pvPhaseTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitActive(s, N().pvPhase, m, std::move(t));
}
template <class Tags>
void serviceTypeTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  submitActive(s, N().serviceType, m, std::move(t));
}

// Compares exactly, case included. The sets are written in lower case, so callers pass the label
// through Lower first.
bool OneOf(const std::string& v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

template <class Tags>
void containerWaitingReasonTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  const std::string* r = Label(m, "reason");
  // Only these reasons are reported, which bounds the reason values sent. "CrashLoopBackOff" is
  // lowered to "crashloopbackoff" and passes; any other reason, or a missing label, sends nothing
  // and logs nothing. Unlike submitActive, a value of 0 is sent too.
  if (r && OneOf(Lower(*r), {"errimagepull", "imagepullbackoff", "crashloopbackoff", "containercreating"}))
    t.Gauge(s, Prefixed("container.status_report.count.waiting"), m.Val);
}
template <class Tags>
void containerTerminatedReasonTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, Tags t) {
  const std::string* r = Label(m, "reason");
  // "OOMKilled" passes as "oomkilled", while a normal end such as "Completed" is not in the set
  // and is dropped. The value goes out unchanged, zero included.
  if (r && OneOf(Lower(*r), {"oomkilled", "containercannotrun", "error"}))
    t.Gauge(s, Prefixed("container.status_report.count.terminated"), m.Val);
}

// Picks the output name from the resource label: one incoming family carries several resources and
// is split here into one metric per resource. The name argument is the incoming family and serves
// the log lines only.
template <class Tags>
void submitContainerResourceMetric(aggregator::Sender& s, const std::string& name, const ZRMetric& m, Tags t,
                                   const std::array<std::string, 2>& names) {
  const std::string* r = Label(m, "resource");
  if (!r) {
    log::Debugf("Couldn't find 'resource' label, ignoring resource metric '%s'", name);
    return;
  }
  if (*r == "cpu" || *r == "memory") {
    // Index 0 is cpu and 1 is memory, the order in which the arrays in Names are filled. The value
    // is passed on without unit conversion.
    t.Gauge(s, names[*r == "cpu" ? 0 : 1], m.Val);
    return;
  }
  // Other resources, for example extended ones such as GPUs, are an expected case, hence trace
  // level rather than the debug level used for a missing label.
  log::Tracef("Ignoring container resource metric '%s': resource '%s' is not supported", name, *r);
}
template <class Tags>
void containerResourceRequestsTransformer(aggregator::Sender& s, const std::string& n, const ZRMetric& m, Tags t) {
  submitContainerResourceMetric(s, n, m, std::move(t), N().containerRequested);
}
template <class Tags>
void containerResourceLimitsTransformer(aggregator::Sender& s, const std::string& n, const ZRMetric& m, Tags t) {
  submitContainerResourceMetric(s, n, m, std::move(t), N().containerLimit);
}

// The node counterpart of submitContainerResourceMetric, with four resources instead of two and
// the name found by position in a list.
template <class Tags>
void submitNodeResourceMetric(aggregator::Sender& s, const std::string& name, const ZRMetric& m, Tags t,
                              const std::array<std::string, 4>& names) {
  const std::string* r = Label(m, "resource");
  if (!r) {
    log::Debugf("Couldn't find 'resource' label, ignoring resource metric '%s'", name);
    return;
  }
  // The position in this list is the index into names, so its order has to stay equal to that of
  // nodeAllocatable and nodeCapacity in Names. A new resource needs an entry at the same position
  // in all three.
  static constexpr std::array<std::string_view, 4> kResources{"cpu", "pods", "memory", "ephemeral_storage"};
  if (auto at = std::find(kResources.begin(), kResources.end(), *r); at != kResources.end()) {
    // For "memory" the iterator is 2 past the beginning, so names[2] is chosen, which is
    // node.memory_allocatable or node.memory_capacity depending on the caller.
    t.Gauge(s, names[static_cast<size_t>(at - kResources.begin())], m.Val);
    return;
  }
  log::Tracef("Ignoring node resource metric '%s': resource '%s' is not supported", name, *r);
}
template <class Tags>
void nodeAllocatableTransformer(aggregator::Sender& s, const std::string& n, const ZRMetric& m, Tags t) {
  submitNodeResourceMetric(s, n, m, std::move(t), N().nodeAllocatable);
}
template <class Tags>
void nodeCapacityTransformer(aggregator::Sender& s, const std::string& n, const ZRMetric& m, Tags t) {
  submitNodeResourceMetric(s, n, m, std::move(t), N().nodeCapacity);
}

// A transformer of the table above with a list of its own.
template <void (*F)(aggregator::Sender&, const std::string&, const ZRMetric&, OwnTags)>
void Own(aggregator::Sender& s, const std::string& name, const ZRMetric& m, const std::string& h,
         std::vector<std::string> t) {
  // Adapts a Tags template to the plain signature with host and tag vector that metricTransformers
  // stores. F is a template argument, so each wrapped transformer becomes a distinct function that
  // needs no captured state.
  F(s, name, m, OwnTags{h, std::move(t)});
}

// Turns a 0/1 value into a tag: the gauge is 1 in both cases and the status tag tells the two
// apart, so summing node.status by status counts nodes.
void nodeUnschedulableTransformer(aggregator::Sender& s, const std::string& name, const ZRMetric& m,
                                  const std::string& h, std::vector<std::string> t) {
  std::vector<std::string> tags = std::move(t);
  if (m.Val == 0) {
    tags.push_back("status:schedulable");
  } else if (m.Val == 1) {
    tags.push_back("status:unschedulable");
  } else {
    // Any value other than exactly 0 or 1 has no matching status, so nothing is sent for it.
    log::Debugf("Invalid metric value '%v', ignoring metric '%s'", m.Val, name);
    return;
  }
  s.Gauge(N().nodeStatus, 1, h, std::move(tags));
}

// Describes the service check for one node condition. The name is stored without prefix, and the
// two results let each condition say whether true is good or bad.
struct ConditionCheck {
  const char* name;
  ServiceCheckStatus onTrue, onFalse;
};

// Sends up to two things for a node condition: a gauge for whichever condition is active, then a
// service check for the conditions listed in kChecks. Each missing label ends the work at that
// point, keeping what was already sent.
void nodeConditionTransformer(aggregator::Sender& s, const std::string& name, const ZRMetric& m, const std::string& h,
                              std::vector<std::string> t) {
  // A condition has one series per status (true, false, unknown), and the one at 1 is the current
  // status. Without this test the zero series would send contradicting service checks for the same
  // node.
  if (m.Val != 1) return;
  const std::string* condition = Label(m, "condition");
  if (!condition) {
    log::Debugf("Couldn't find 'condition' label, ignoring service check for metric '%s'", name);
    return;
  }
  // Sent before the status label and kChecks are consulted, so conditions without a service check
  // are still counted. The tags are copied here because the service check below needs them again.
  s.Gauge(N().nodeByCondition, m.Val, h, t);
  const std::string* status = Label(m, "status");
  if (!status) {
    log::Debugf("Couldn't find 'status' label, ignoring service check for metric '%s'", name);
    return;
  }
  // Ready is the one entry where true means OK. The others name problems, so true is Critical:
  // DiskPressure with status "true" gives Critical, and with "false" gives OK.
  static const std::map<std::string, ConditionCheck, std::less<>> kChecks{
      {"Ready", {"node.ready", ServiceCheckStatus::OK, ServiceCheckStatus::Critical}},
      {"OutOfDisk", {"node.out_of_disk", ServiceCheckStatus::Critical, ServiceCheckStatus::OK}},
      {"DiskPressure", {"node.disk_pressure", ServiceCheckStatus::Critical, ServiceCheckStatus::OK}},
      {"MemoryPressure", {"node.memory_pressure", ServiceCheckStatus::Critical, ServiceCheckStatus::OK}},
      {"NetworkUnavailable", {"node.network_unavailable", ServiceCheckStatus::Critical, ServiceCheckStatus::OK}},
  };
  // Custom conditions, such as those added by node problem detectors, end here with only their
  // gauge sent.
  auto it = kChecks.find(*condition);
  if (it == kChecks.end()) {
    log::Tracef("Invalid 'condition' label '%s', ignoring service check for metric '%s'", *condition, name);
    return;
  }
  // Unknown stays in force when the status is neither true nor false. The service check is still
  // sent then, and only a text other than "unknown" is logged.
  ServiceCheckStatus st = ServiceCheckStatus::Unknown;
  if (const std::optional<bool> v = util::ParseBoolWords(*status, util::kTrueFalse)) {
    st = *v ? it->second.onTrue : it->second.onFalse;
  } else if (*status != "unknown") {
    log::Tracef("Unknown 'status' label: '%s'", *status);
  }
  // The node name is used just for the message text, yet without it the whole service check is
  // dropped.
  const std::string* node = Label(m, "node");
  if (!node) {
    log::Debugf("Couldn't find 'node' label, ignoring service check for metric '%s'", name);
    return;
  }
  // The message reads, for example, "node-a is currently reporting Ready = true", with the label
  // texts as they came in.
  s.ServiceCheck(Prefixed(it->second.name), st, h, t,
                 util::Sprintf("%s is currently reporting %s = %s", *node, *condition, *status));
}

// Reports whether a cron job has passed its next scheduled time. Every call sends exactly one
// service check, so a late job returns to OK once its next schedule time moves ahead of the clock.
void cronJobNextScheduleTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, const std::string& h,
                                    std::vector<std::string> t) {
  const int64_t next = static_cast<int64_t>(m.Val);
  // Read once, so that the comparison and the lateness in the message use the same instant.
  const int64_t now = Now();
  // Strictly less: a job due in this very second is still OK. With next at 1000 and now at 1060
  // the check is Critical and the message says 60 seconds late.
  if (next < now) {
    s.ServiceCheck(Prefixed("cronjob.on_schedule_check"), ServiceCheckStatus::Critical, h, t,
                   util::Sprintf("The cron job check scheduled at %s is %d seconds late", LocalTime(next), now - next));
    return;
  }
  s.ServiceCheck(Prefixed("cronjob.on_schedule_check"), ServiceCheckStatus::OK, h, t, "");
}

// Sends the gauge whatever the value is, zero included. From validateJob it takes only the tags,
// which may have gained kube_cronjob, and ignores the validity flag.
void jobMetric(aggregator::Sender& s, const ZRMetric& m, const char* name, const std::string& h,
               const std::vector<std::string>& t) {
  auto [tags, _] = validateJob(m.Val, t);
  s.Gauge(Prefixed(name), m.Val, h, tags);
}

// Unlike jobMetric, this sends only when validateJob reports the value as 1. A series at 0 means
// that the state does not hold, so no job.complete check may come from it.
void jobServiceCheck(aggregator::Sender& s, const ZRMetric& m, ServiceCheckStatus st, const std::string& h,
                     const std::vector<std::string>& t) {
  auto [tags, valid] = validateJob(m.Val, t);
  if (valid) s.ServiceCheck(Prefixed("job.complete"), st, h, tags, "");
}

// Shared by the complete and failed families. They differ in gauge name and in the status given to
// the same job.complete service check: OK for one, Critical for the other.
void jobConditionTransformer(aggregator::Sender& s, const ZRMetric& m, const char* gauge, ServiceCheckStatus st,
                             const std::string& h, const std::vector<std::string>& t) {
  // Matches the whole tag, so series tagged condition:false or condition:unknown send no gauge.
  auto it = std::find(t.begin(), t.end(), "condition:true");
  if (it != t.end()) {
    std::vector<std::string> without;
    // Rebuilds the list without the matched tag, which is the same for every gauge sent here:
    // {"a", "condition:true", "b"} becomes {"a", "b"}. The caller's list stays intact for the
    // service check that follows.
    without.reserve(t.size());
    without.insert(without.end(), t.begin(), it);
    without.insert(without.end(), it + 1, t.end());
    jobMetric(s, m, gauge, h, without);
  }
  // Gets the original list, so the service check keeps its condition tag while the gauge does not.
  jobServiceCheck(s, m, st, h, t);
}
void jobCompleteTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, const std::string& h,
                            std::vector<std::string> t) {
  jobConditionTransformer(s, m, "job.completion.succeeded", ServiceCheckStatus::OK, h, t);
}
void jobFailedTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, const std::string& h,
                          std::vector<std::string> t) {
  jobConditionTransformer(s, m, "job.completion.failed", ServiceCheckStatus::Critical, h, t);
}
void jobStatusSucceededTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, const std::string& h,
                                   std::vector<std::string> t) {
  jobMetric(s, m, "job.succeeded", h, t);
}
// Handles two shapes of the family: series with a reason tag and series without. Both end in
// job.failed, and the reason is never passed on.
void jobStatusFailedTransformer(aggregator::Sender& s, const std::string&, const ZRMetric& m, const std::string& h,
                                std::vector<std::string> t) {
  auto it = std::find_if(t.begin(), t.end(), [](const std::string& tag) { return tag.starts_with("reason:"); });
  if (it == t.end()) {
    jobMetric(s, m, "job.failed", h, t);
    return;
  }
  // With reasons, one job has a series for each reason, and once the reason tag is removed they
  // would share one set of tags. Dropping the zeros keeps them from hiding the reason that holds a
  // count. Series without a reason send their zeros.
  if (m.Val == 0) return;
  // Copies the tags on either side of the reason tag and skips only that one, the first found.
  std::vector<std::string> without(t.begin(), it);
  without.insert(without.end(), it + 1, t.end());
  jobMetric(s, m, "job.failed", h, without);
}

// Builds the metric name from the labels, so the set of names sent depends on the resources used
// in the cluster's quotas.
void resourcequotaTransformer(aggregator::Sender& s, const std::string& name, const ZRMetric& m, const std::string& h,
                              std::vector<std::string> t) {
  const std::string* resource = Label(m, "resource");
  if (!resource) {
    log::Debugf("Couldn't find 'resource' label, ignoring metric '%s'", name);
    return;
  }
  const std::string* type = Label(m, "type");
  if (!type) {
    log::Debugf("Couldn't find 'type' label, ignoring metric '%s'", name);
    return;
  }
  // Only "hard" is renamed. Resource "cpu" gives resourcequota.cpu.limit for type "hard" and
  // resourcequota.cpu.used for type "used".
  const std::string ty = *type == "hard" ? "limit" : *type;
  s.Gauge(Prefixed(util::Sprintf("resourcequota.%s.%s", *resource, ty)), m.Val, h, t);
}

void limitrangeTransformer(aggregator::Sender& s, const std::string& name, const ZRMetric& m, const std::string& h,
                           std::vector<std::string> t) {
  // Serves both as the list of accepted constraints and as their translation from camel case to
  // snake case. A constraint that is not a key here is skipped.
  static const std::map<std::string, std::string, std::less<>> kConstraints{
      {"min", "min"},
      {"max", "max"},
      {"default", "default"},
      {"defaultRequest", "default_request"},
      {"maxLimitRequestRatio", "max_limit_request_ratio"}};
  const std::string* constraint = Label(m, "constraint");
  if (!constraint) {
    log::Debugf("Couldn't find 'constraint' label, ignoring metric '%s'", name);
    return;
  }
  auto it = kConstraints.find(*constraint);
  if (it == kConstraints.end()) {
    log::Debugf("Constraint '%s' unsupported for metric '%s'", *constraint, name);
    return;
  }
  const std::string* resource = Label(m, "resource");
  if (!resource) {
    log::Debugf("Couldn't find 'resource' label, ignoring metric '%s'", name);
    return;
  }
  // Resource "memory" with constraint "defaultRequest" becomes limitrange.memory.default_request,
  // sent with the value unchanged.
  s.Gauge(Prefixed(util::Sprintf("limitrange.%s.%s", *resource, it->second)), m.Val, h, t);
}

}  // namespace

// The replacement stays for the rest of the process, and the assignment takes no lock, so it
// belongs before any thread that runs transformers. An empty function would make the next Now()
// throw std::bad_function_call.
void SetNowForTest(std::function<int64_t()> now) { NowFunc() = std::move(now); }

bool isInformationLike(std::string_view name) {
  // regex_search without an end anchor accepts the suffix anywhere in the name: "kube_pod_info"
  // and "kube_pod_status_reason" match, and so would a name that goes on after "_info". The
  // pattern is compiled once, as building a std::regex is costly.
  static const std::regex kPattern(".*_(info|labels|status_reason)", std::regex::optimize);
  return std::regex_search(name.begin(), name.end(), kPattern);
}

// Derives the owning cron job from a job's name and returns the tags, with kube_cronjob added if
// one was found, along with whether the value is 1. The two results are independent: the tag is
// added for any value.
std::pair<std::vector<std::string>, bool> validateJob(double value, const std::vector<std::string>& tags) {
  // A cron job's jobs are named after it plus a numeric suffix. "backup-27891234" gives "backup",
  // while "backup-123" is left alone because it has fewer than four digits. More than ten digits
  // do not match either.
  static const std::regex kSuffix("(-\\d{4,10}$)");
  std::string cronjob;
  for (const auto& tag : tags) {
    const size_t colon = tag.find(':');
    // Considers only tags with exactly one colon, so that splitting into key and value is
    // unambiguous. Others are still returned, just not searched.
    if (colon == std::string::npos || tag.find(':', colon + 1) != std::string::npos) continue;
    const std::string_view key(tag.data(), colon);
    if (key != "kube_job" && key != "job" && key != "job_name") continue;
    const std::string v = tag.substr(colon + 1);
    std::string trimmed = std::regex_replace(v, kSuffix, "");
    // A changed text is the sign that a suffix was found. If several job tags carry one, the last
    // in the list decides.
    if (trimmed != v) cronjob = std::move(trimmed);
  }
  // Also taken when the name consisted of nothing but the suffix, since that trims to an empty
  // text and would give a tag without a value.
  if (cronjob.empty()) return {tags, value == 1};
  std::vector<std::string> out = tags;
  // Added next to the job tag, which keeps its full name including the suffix.
  out.push_back("kube_cronjob:" + cronjob);
  return {std::move(out), value == 1};
}

// Plain renames, for families whose value needs no rework, looked up by full family name. The
// values carry no prefix. Some of them, like container.cpu_requested, are also sent by the
// resource transformers, so a change of name here has to be made in Names as well.
const std::unordered_map<std::string, std::string>& metricNamesMapper() {
  static const std::unordered_map<std::string, std::string> kRenames{
      {"kube_daemonset_status_current_number_scheduled", "daemonset.scheduled"},
      {"kube_daemonset_status_desired_number_scheduled", "daemonset.desired"},
      {"kube_daemonset_status_number_misscheduled", "daemonset.misscheduled"},
      {"kube_daemonset_status_number_ready", "daemonset.ready"},
      {"kube_daemonset_updated_number_scheduled", "daemonset.updated"},
      {"kube_deployment_spec_paused", "deployment.paused"},
      {"kube_deployment_spec_replicas", "deployment.replicas_desired"},
      {"kube_deployment_spec_strategy_rollingupdate_max_unavailable", "deployment.rollingupdate.max_unavailable"},
      {"kube_deployment_spec_strategy_rollingupdate_max_surge", "deployment.rollingupdate.max_surge"},
      {"kube_deployment_status_replicas", "deployment.replicas"},
      {"kube_deployment_status_replicas_available", "deployment.replicas_available"},
      {"kube_deployment_status_replicas_unavailable", "deployment.replicas_unavailable"},
      {"kube_deployment_status_replicas_updated", "deployment.replicas_updated"},
      {"kube_deployment_status_condition", "deployment.condition"},
      {"kube_daemonset_status_number_unavailable", "daemonset.daemons_unavailable"},
      {"kube_daemonset_status_number_available", "daemonset.daemons_available"},
      {"kube_endpoint_address_available", "endpoint.address_available"},
      {"kube_endpoint_address_not_ready", "endpoint.address_not_ready"},
      {"kube_pod_container_status_terminated", "container.terminated"},
      {"kube_pod_container_status_waiting", "container.waiting"},
      {"kube_pod_container_resource_requests_cpu_cores", "container.cpu_requested"},
      {"kube_pod_container_resource_limits_cpu_cores", "container.cpu_limit"},
      {"kube_pod_container_resource_limits_memory_bytes", "container.memory_limit"},
      {"kube_pod_container_resource_requests_memory_bytes", "container.memory_requested"},
      {"kube_persistentvolumeclaim_status_phase", "persistentvolumeclaim.status"},
      {"kube_persistentvolumeclaim_access_mode", "persistentvolumeclaim.access_mode"},
      {"kube_persistentvolumeclaim_resource_requests_storage_bytes", "persistentvolumeclaim.request_storage"},
      {"kube_persistentvolume_capacity_bytes", "persistentvolume.capacity"},
      {"kube_pod_container_status_ready", "container.ready"},
      {"kube_pod_container_status_restarts_total", "container.restarts"},
      {"kube_pod_container_status_running", "container.running"},
      {"kube_pod_status_ready", "pod.ready"},
      {"kube_pod_status_scheduled", "pod.scheduled"},
      {"kube_pod_spec_volumes_persistentvolumeclaims_readonly", "pod.volumes.persistentvolumeclaims_readonly"},
      {"kube_pod_status_unschedulable", "pod.unschedulable"},
      {"kube_poddisruptionbudget_status_current_healthy", "pdb.pods_healthy"},
      {"kube_poddisruptionbudget_status_desired_healthy", "pdb.pods_desired"},
      {"kube_poddisruptionbudget_status_pod_disruptions_allowed", "pdb.disruptions_allowed"},
      {"kube_poddisruptionbudget_status_expected_pods", "pdb.pods_total"},
      {"kube_secret_type", "secret.type"},
      {"kube_replicaset_spec_replicas", "replicaset.replicas_desired"},
      {"kube_replicaset_status_fully_labeled_replicas", "replicaset.fully_labeled_replicas"},
      {"kube_replicaset_status_ready_replicas", "replicaset.replicas_ready"},
      {"kube_replicaset_status_replicas", "replicaset.replicas"},
      {"kube_replicationcontroller_spec_replicas", "replicationcontroller.replicas_desired"},
      {"kube_replicationcontroller_status_available_replicas", "replicationcontroller.replicas_available"},
      {"kube_replicationcontroller_status_fully_labeled_replicas", "replicationcontroller.fully_labeled_replicas"},
      {"kube_replicationcontroller_status_ready_replicas", "replicationcontroller.replicas_ready"},
      {"kube_replicationcontroller_status_replicas", "replicationcontroller.replicas"},
      {"kube_statefulset_replicas", "statefulset.replicas_desired"},
      {"kube_statefulset_status_replicas", "statefulset.replicas"},
      {"kube_statefulset_status_replicas_current", "statefulset.replicas_current"},
      {"kube_statefulset_status_replicas_ready", "statefulset.replicas_ready"},
      {"kube_statefulset_status_replicas_updated", "statefulset.replicas_updated"},
      {"kube_horizontalpodautoscaler_spec_min_replicas", "hpa.min_replicas"},
      {"kube_horizontalpodautoscaler_spec_max_replicas", "hpa.max_replicas"},
      {"kube_horizontalpodautoscaler_status_condition", "hpa.condition"},
      {"kube_horizontalpodautoscaler_status_desired_replicas", "hpa.desired_replicas"},
      {"kube_horizontalpodautoscaler_status_current_replicas", "hpa.current_replicas"},
      {"kube_horizontalpodautoscaler_spec_target_metric", "hpa.spec_target_metric"},
      {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_lowerbound", "vpa.lower_bound"},
      {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_target", "vpa.target"},
      {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_uncappedtarget",
       "vpa.uncapped_target"},
      {"kube_verticalpodautoscaler_status_recommendation_containerrecommendations_upperbound", "vpa.upperbound"},
      {"kube_verticalpodautoscaler_spec_updatepolicy_updatemode", "vpa.update_mode"},
      {"kube_verticalpodautoscaler_spec_resourcepolicy_container_policies_minallowed", "vpa.spec_container_minallowed"},
      {"kube_verticalpodautoscaler_spec_resourcepolicy_container_policies_maxallowed", "vpa.spec_container_maxallowed"},
      {"kube_cronjob_spec_suspend", "cronjob.spec_suspend"},
  };
  return kRenames;
}

// Families that need more than a rename, keyed by exact name. Entries wrapped in Own are the Tags
// templates, given a list they may consume; the rest have the plain signature already because they
// edit the tags, send service checks or build names from labels.
const std::unordered_map<std::string, metricTransformerFunc>& metricTransformers() {
  static const std::unordered_map<std::string, metricTransformerFunc> kTransformers{
      {"kube_pod_created", Own<podCreationTransformer<OwnTags>>},
      {"kube_pod_start_time", Own<podStartTimeTransformer<OwnTags>>},
      {"kube_pod_status_phase", Own<podPhaseTransformer<OwnTags>>},
      {"kube_pod_container_status_waiting_reason", Own<containerWaitingReasonTransformer<OwnTags>>},
      {"kube_pod_container_status_terminated_reason", Own<containerTerminatedReasonTransformer<OwnTags>>},
      {"kube_pod_container_resource_requests", Own<containerResourceRequestsTransformer<OwnTags>>},
      {"kube_pod_container_resource_limits", Own<containerResourceLimitsTransformer<OwnTags>>},
      {"kube_cronjob_next_schedule_time", cronJobNextScheduleTransformer},
      {"kube_cronjob_status_last_schedule_time", Own<cronJobLastScheduleTransformer<OwnTags>>},
      {"kube_job_complete", jobCompleteTransformer},
      {"kube_job_failed", jobFailedTransformer},
      {"kube_job_status_failed", jobStatusFailedTransformer},
      {"kube_job_status_succeeded", jobStatusSucceededTransformer},
      {"kube_node_status_condition", nodeConditionTransformer},
      {"kube_node_spec_unschedulable", nodeUnschedulableTransformer},
      {"kube_node_status_allocatable", Own<nodeAllocatableTransformer<OwnTags>>},
      {"kube_node_status_capacity", Own<nodeCapacityTransformer<OwnTags>>},
      {"kube_node_created", Own<nodeCreationTransformer<OwnTags>>},
      {"kube_resourcequota", resourcequotaTransformer},
      {"kube_limitrange", limitrangeTransformer},
      {"kube_persistentvolume_status_phase", Own<pvPhaseTransformer<OwnTags>>},
      {"kube_service_spec_type", Own<serviceTypeTransformer<OwnTags>>},
  };
  return kTransformers;
}

// Holds the same families as the Own entries of metricTransformers, instantiated from the same
// templates with SharedTags. Keep the two in step: a family's output should not depend on which
// table served it. Transformers that add or remove tags cannot go here, as the list is shared.
const std::unordered_map<std::string, sharedTransformerFunc>& sharedTransformers() {
  static const std::unordered_map<std::string, sharedTransformerFunc> kShared{
      {"kube_pod_created", podCreationTransformer<SharedTags>},
      {"kube_pod_start_time", podStartTimeTransformer<SharedTags>},
      {"kube_pod_status_phase", podPhaseTransformer<SharedTags>},
      {"kube_pod_container_status_waiting_reason", containerWaitingReasonTransformer<SharedTags>},
      {"kube_pod_container_status_terminated_reason", containerTerminatedReasonTransformer<SharedTags>},
      {"kube_pod_container_resource_requests", containerResourceRequestsTransformer<SharedTags>},
      {"kube_pod_container_resource_limits", containerResourceLimitsTransformer<SharedTags>},
      {"kube_cronjob_status_last_schedule_time", cronJobLastScheduleTransformer<SharedTags>},
      {"kube_node_status_allocatable", nodeAllocatableTransformer<SharedTags>},
      {"kube_node_status_capacity", nodeCapacityTransformer<SharedTags>},
      {"kube_node_created", nodeCreationTransformer<SharedTags>},
      {"kube_persistentvolume_status_phase", pvPhaseTransformer<SharedTags>},
      {"kube_service_spec_type", serviceTypeTransformer<SharedTags>},
  };
  return kShared;
}

namespace {
// The collector name with every trailing "s" removed, as the denied
// creation families are named ("ingresses" gives "ingresse").
std::string TrimTrailingS(std::string s) {
  while (!s.empty() && s.back() == 's') s.pop_back();
  return s;
}
}  // namespace

std::set<std::string> buildDeniedMetricsSet(const std::vector<std::string>& collectors) {
  // A mix of plain family names and regular expression patterns, such as
  // "kube_job_status_.*_time", so whoever matches against the set has to treat its entries as
  // patterns.
  std::set<std::string> out{".*_generation",
                            ".*_metadata_resource_version",
                            "kube_pod_owner",
                            "kube_pod_restart_policy",
                            "kube_pod_completion_time",
                            "kube_pod_status_scheduled_time",
                            "kube_cronjob_status_active",
                            "kube_node_status_phase",
                            "kube_cronjob_spec_starting_deadline_seconds",
                            "kube_job_spec_active_deadline_seconds",
                            "kube_job_spec_completions",
                            "kube_job_spec_parallelism",
                            "kube_job_status_active",
                            "kube_job_status_.*_time",
                            "kube_service_spec_external_ip",
                            "kube_service_status_load_balancer_ingress",
                            "kube_ingress_path",
                            "kube_statefulset_status_current_revision",
                            "kube_statefulset_status_update_revision",
                            "kube_pod_container_status_last_terminated_reason",
                            "kube_lease_renew_time"};
  for (const auto& c : collectors) {
    // kube_pod_created and kube_node_created feed the pod.age and node.age transformers, so
    // denying them would silence those two metrics.
    if (c == "pods" || c == "nodes") continue;
    // "deployments" adds "kube_deployment_created". A collector listed twice changes nothing,
    // since the set keeps one copy.
    out.insert("kube_" + TrimTrailingS(c) + "_created");
  }
  return out;
}

}  // namespace kelvane::collector::corechecks::cluster::ksm
