/*
 * Turns annotated pods into openmetrics templates and reports autodiscovery annotations that match
 * no container. A scrape rule must pass through Init first: it fills in the defaults and compiles
 * the container expression, and the later steps dereference what it has set. ConfigsForPod then
 * works in a fixed order: exclusion, inclusion, the JSON instances with their URLs, and last one
 * config per matching container. Annotation problems are collected beside the results, so one pod
 * can yield both configs and errors.
 */
#include "pkg/autodiscovery/providers/kubernetes_common.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/cascara/codecs.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::providers {

namespace {

constexpr std::string_view kScrapeAnnotation = "prometheus.io/scrape";
constexpr std::string_view kPortAnnotation = "prometheus.io/port";
constexpr std::string_view kPathAnnotation = "prometheus.io/path";

const std::string* Find(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// An absent annotation compares as an empty string, so a rule entry with an empty value matches a
// pod without that annotation.
bool Matches(const std::map<std::string, std::string>& annotations, const std::string& name, const std::string& value) {
  const std::string* v = Find(annotations, name);
  return (v ? *v : std::string()) == value;
}

types::InclExcl DefaultInclExcl() {
  return {.Incl = {{std::string(kScrapeAnnotation), "true"}}, .Excl = {{std::string(kScrapeAnnotation), "false"}}};
}

std::string SetText(const std::set<std::string>& s) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : s) {
    if (!first) out += " ";
    out += v;
    first = false;
  }
  return out + "]";
}

}  // namespace

std::vector<util::Error> ValidateAnnotationsMatching(const std::map<std::string, std::string>& annotations,
                                                     const std::set<std::string>& identifiers,
                                                     const std::set<std::string>& names) {
  std::vector<util::Error> errs;
  const size_t prefixLen = kADAnnotationPrefix.size();
  for (const auto& [key, value] : annotations) {
    if (!key.starts_with(kADAnnotationPrefix)) continue;
    // A check.id key carries a container name where template keys carry an identifier, so it is
    // held against the other set and must leave the loop before the identifier test.
    const size_t checkID = key.rfind(".check.id");
    if (checkID != std::string::npos && checkID >= prefixLen) {
      const std::string name = key.substr(prefixLen, checkID - prefixLen);
      if (!names.contains(name)) {
        errs.push_back(util::Errorf("annotation %s is invalid: %s doesn't match a container identifier %v", key, name,
                                    SetText(names)));
      }
      continue;
    }
    // Splits at the last dot, so an identifier may itself hold dots. The prefix has 15 characters:
    // in "ad.kelvane.com/db.instances" the last dot is at 17, which gives "db". In
    // "ad.kelvane.com/web" it is at 10, inside the prefix, and the key is passed over.
    const size_t dot = key.rfind('.');
    if (dot != std::string::npos && dot >= prefixLen) {
      const std::string id = key.substr(prefixLen, dot - prefixLen);
      if (!identifiers.contains(id)) {
        errs.push_back(util::Errorf("annotation %s is invalid: %s doesn't match a container identifier %v", key, id,
                                    SetText(identifiers)));
      }
    }
  }
  return errs;
}

util::Error PrometheusRule::Init() {
  auto& c = check;
  if (c.Instances.empty()) c.Instances.emplace_back();
  for (auto& inst : c.Instances) {
    auto it = inst.find("metrics");
    const bool empty = it == inst.end() || it->second.IsNone() || (it->second.list() && it->second.list()->empty()) ||
                       (it->second.strings() && it->second.strings()->empty());
    if (empty) inst["metrics"] = cascara::Value(cascara::StringList{"*"});
    if (!inst.contains("namespace")) inst["namespace"] = cascara::Value(std::string());
  }
  if (!c.AD) c.AD.emplace();
  if (!c.AD->KubeAnnotations) {
    c.AD->KubeAnnotations = DefaultInclExcl();
  } else {
    // The two halves are defaulted separately: a rule that sets only Incl still excludes pods with
    // scrape=false.
    if (c.AD->KubeAnnotations->Excl.empty()) c.AD->KubeAnnotations->Excl = DefaultInclExcl().Excl;
    if (c.AD->KubeAnnotations->Incl.empty()) c.AD->KubeAnnotations->Incl = DefaultInclExcl().Incl;
  }
  // Unset until the compile succeeds. MatchContainer reads unset as no restriction, so a rule
  // whose Init failed must not be used.
  containersRe.reset();
  if (!c.AD->KubeContainerNames.empty()) {
    std::string joined;
    for (const auto& n : c.AD->KubeContainerNames) joined += (joined.empty() ? "" : "|") + n;
    try {
      containersRe.emplace(joined);
    } catch (const std::regex_error& e) {
      return util::Errorf("Invalid container names - regex: '%s': %v", joined, e.what());
    }
  }
  return {};
}

bool PrometheusRule::IsExcluded(const std::map<std::string, std::string>& annotations,
                                const std::string& podName) const {
  for (const auto& [name, value] : check.AD->KubeAnnotations->Excl) {
    if (Matches(annotations, name, value)) {
      log::Debugf("'%s' matched the exclusion annotation '%s=%s' ignoring it", podName, name, value);
      return true;
    }
  }
  return false;
}

bool PrometheusRule::MatchContainer(std::string_view name) const {
  if (!containersRe) return true;
  // A search, not a full match: "viz" also accepts "myviz-1", and an exact name needs "^viz$".
  return std::regex_search(name.begin(), name.end(), *containersRe);
}

PrometheusRule DefaultPrometheusRule() {
  PrometheusRule r;
  (void)r.Init();  // the default rule names no container expression
  return r;
}

util::Error ValidatePrometheusPort(std::string_view port) {
  // Five digits at most keep std::stoi within int: "99999" converts and then fails the range test.
  // The digits flag is tested first below because stoi throws on empty or non-numeric text.
  bool digits = !port.empty() && port.size() <= 5;
  for (char c : port) digits = digits && c >= '0' && c <= '9';
  if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
    return util::Errorf("annotation %s is invalid: %q is not a port number from 1 to 65535", kPortAnnotation, port);
  }
  return {};
}

util::Error ValidatePrometheusPath(std::string_view path) {
  bool ok = path.starts_with('/');
  // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass instead of comparing as
  // negative.
  for (unsigned char c : path) ok = ok && c > 0x20 && c != 0x7f && c != '@' && c != '#';
  if (!ok) {
    return util::Errorf(
        "annotation %s is invalid: %q must begin with \"/\" and hold no \"@\", \"#\", space or control character",
        kPathAnnotation, path);
  }
  return {};
}

ExtractedTemplates ConfigsForPod(const PrometheusRule& rule, const kubelet::Pod& pod) {
  const std::string podName = pod.Metadata.Namespace + "/" + pod.Metadata.Name;
  const auto& annotations = pod.Metadata.Annotations;
  std::vector<util::Error> errs;
  // Decided before inclusion, so a pod that matches both lists gives nothing.
  if (rule.IsExcluded(annotations, podName)) return {};
  bool included = false;
  for (const auto& [name, value] : rule.check.AD->KubeAnnotations->Incl) {
    if (Matches(annotations, name, value)) {
      log::Debugf("'%s' matched the annotation '%s=%s' to schedule an openmetrics check", podName, name, value);
      included = true;
      break;
    }
  }
  if (!included) return {};
  std::vector<integration::Data> instances;
  for (const auto& inst : rule.check.Instances) {
    cascara::Map copy = inst;
    auto url = copy.find("prometheus_url");
    // An instance that brings its own prometheus_url keeps it, and the port and path annotations
    // are then not read at all.
    if (url == copy.end() || url->second.IsNone() || (url->second.string() && url->second.string()->empty())) {
      std::string port = "%%port%%";
      std::string path = "/metrics";
      if (const std::string* p = Find(annotations, kPortAnnotation)) {
        if (util::Error err = ValidatePrometheusPort(*p)) {
          errs.push_back(err);
          // Drops this instance only, as a later one may have its own URL. Two instances without a
          // URL report the same bad port twice.
          continue;
        }
        port = *p;
      }
      if (const std::string* p = Find(annotations, kPathAnnotation)) {
        if (util::Error err = ValidatePrometheusPath(*p)) {
          errs.push_back(err);
          continue;
        }
        path = *p;
      }
      copy["prometheus_url"] = cascara::Value(std::string("http://%%host%%:") + port + path);
    }
    auto json = cascara::WriteJsonDocument(copy);
    if (!json) {
      log::Warnf("Error processing prometheus configuration: %v", json.error());
      continue;
    }
    // Compact, as the instance's JSON form is shown and digested.
    instances.emplace_back(nlohmann::json::parse(*json).dump());
  }
  // With no instance left there is nothing to schedule, but the annotation errors still reach the
  // caller.
  if (instances.empty()) return {{}, std::move(errs)};
  std::vector<integration::Config> configs;
  for (const auto& c : pod.Status.AllContainers) {
    if (!rule.MatchContainer(c.Name)) {
      log::Debugf("Container '%s' doesn't match the AD configuration 'kubernetes_container_names', ignoring it",
                  c.Name);
      continue;
    }
    integration::Config cfg;
    cfg.Name = "openmetrics";
    cfg.Provider = "prometheus-pods";
    cfg.InitConfig = integration::Data(std::string("{}"));
    cfg.Instances = instances;
    cfg.Source = "prometheus_pods:" + c.ID;
    cfg.ADIdentifiers = {c.ID};
    configs.push_back(std::move(cfg));
  }
  return {std::move(configs), std::move(errs)};
}

}  // namespace kelvane::providers
