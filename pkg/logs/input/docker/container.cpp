/*
 * Decides whether a log source applies to one container and picks the best source out of a list.
 * FindSource filters with IsMatch and ranks what is left with computeScore, and both rest on the
 * same image, label and name tests. Identifiers outrank the rest: a source carrying the
 * container's ID wins outright, and a container that declares its own logs refuses a source
 * without that ID.
 */
#include "pkg/logs/input/docker/container.h"

#include <re2/re2.h>

#include "pkg/config/features.h"
#include "pkg/util/context.h"
#include "pkg/util/kubernetes/kubelet/kubelet.h"
#include "pkg/util/log/log.h"

namespace kelvane::logs::input::docker {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits on ':' and '=' alike and drops empty pieces: "env:prod" and "env=prod" both give {env,
// prod}, while "a:b:c" gives three pieces, which isLabelMatch does not take as a pair. The views
// point into s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ':' || s[i] == '=') {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// A failure on the way (no kubelet, no pod, no status with this ID) counts as no declaration, so
// the container stays open to ordinary sources.
bool Container::ContainsADIdentifier() const {
  if (container_.Config.Labels.contains(std::string(kLogsLabel))) return true;
  // A container of a pod: the pod's annotation for it declares its logs.
  // Only asked where the Kubernetes feature is present, so that a Docker
  // host never looks for a kubelet.
  if (!service_ || !::kelvane::config::IsFeaturePresent(::kelvane::config::kKubernetes)) return false;
  auto ku = ::kelvane::kubelet::GetKubeUtil();
  if (!ku || !*ku) return false;
  const std::string entity = service_->Type + "://" + service_->Identifier;
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(5));
  auto pod = (*ku)->GetPodForEntityID(ctx, entity);
  cancel();
  if (!pod || !*pod) return false;
  for (const auto& status : (*pod)->Status.AllContainers) {
    if (status.ID != entity) continue;
    return (*pod)->Metadata.Annotations.contains(std::string(kLogsAnnotationPrefix) + status.Name + ".logs");
  }
  return false;
}

bool Container::isImageMatch(std::string_view image) const {
  std::string_view ref = container_.Config.Image;
  // The digest goes first, since its own ':' would otherwise pass for a tag; the tag is cut only
  // if the wanted image names none. "docker.io/library/redis@sha256:0123" against "redis" leaves
  // "docker.io/library/", which ends in '/' and matches; "myredis" leaves "my" and does not.
  if (size_t at = ref.find("@sha256:"); at != std::string_view::npos) ref = ref.substr(0, at);
  if (image.find(':') == std::string_view::npos) {
    if (size_t colon = ref.find(':'); colon != std::string_view::npos) ref = ref.substr(0, colon);
  }
  if (ref.ends_with(image)) ref.remove_suffix(image.size());
  return ref.empty() || ref.back() == '/';
}

bool Container::isNameMatch(std::string_view pattern) const {
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re.ok()) {
    log::Warnf("used invalid name to filter containers: %s", std::string(pattern));
    return false;
  }
  return !container_.Name.empty() && RE2::PartialMatch(container_.Name, re);
}

bool Container::isLabelMatch(std::string_view label) const {
  const auto& labels = container_.Config.Labels;
  size_t start = 0;
  while (start <= label.size()) {
    size_t comma = label.find(',', start);
    std::string_view item =
        Trim(label.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // The whole item is tried as a key before it is split, so a key that itself contains ':' or
    // '=' can match. One matching item is enough.
    if (labels.contains(std::string(item))) return true;
    auto f = Fields(item);
    if (f.size() == 2) {
      auto it = labels.find(std::string(f[0]));
      if (it != labels.end() && it->second == f[1]) return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

bool Container::IsMatch(const config::LogSource& source) const {
  if (!source.Config) return false;
  const config::LogsConfig& c = *source.Config;
  if (!c.Identifier.empty() || ContainsADIdentifier()) {
    // An empty Identifier gets here only when the container declares its own logs; it then differs
    // from the ID and the source is refused.
    if (container_.ID != c.Identifier) return false;
  }
  if (!c.Image.empty() && !isImageMatch(c.Image)) return false;
  if (!c.Label.empty() && !isLabelMatch(c.Label)) return false;
  if (!c.Name.empty() && !isNameMatch(c.Name)) return false;
  return true;
}

int Container::computeScore(const config::LogSource& source) const {
  // Config must be set: FindSource skips sources without one beforehand.
  const config::LogsConfig& c = *source.Config;
  return (isImageMatch(c.Image) ? 1 : 0) + (isLabelMatch(c.Label) ? 1 : 0) + (isNameMatch(c.Name) ? 1 : 0);
}

std::shared_ptr<config::LogSource> Container::FindSource(
    const std::vector<std::shared_ptr<config::LogSource>>& sources) const {
  std::shared_ptr<config::LogSource> candidate;
  int best = 0;
  for (const auto& s : sources) {
    if (!s->Config) continue;
    if (!s->Config->Identifier.empty() && s->Config->Identifier == container_.ID) return s;
    if (!IsMatch(*s)) continue;
    const int score = computeScore(*s);
    // Strictly greater, so of equal scores the earlier source stays.
    if (!candidate || score > best) {
      candidate = s;
      best = score;
    }
  }
  return candidate;
}

}  // namespace kelvane::logs::input::docker
