/*
 * Merges two reports of one workload entity, renders entities as text and splits raw image names.
 * A merge first checks that both sides have the same concrete type and then fills the receiver
 * field by field, so the order of merges decides most conflicts. The text is assembled from small
 * line and heading helpers, with a verbose flag that adds fields to the short form. Nothing here
 * takes a lock, so callers must not merge into an entity that another thread is reading.
 */
#include "pkg/workloadmeta/types.h"

#include <chrono>

#include "pkg/util/containers/containers.h"
#include "pkg/util/strfmt.h"

namespace kelvane::workloadmeta {

namespace {

// Fill-in merge rules: a value already set is kept.
void Fill(std::string& dst, const std::string& src) {
  if (dst.empty() && !src.empty()) dst = src;
}
void Fill(int64_t& dst, int64_t src) {
  // Zero means not reported, so a real 0 gives way to the other side's value; a negative number
  // counts as set.
  if (dst == 0 && src != 0) dst = src;
}
void Fill(bool& dst, bool src) {
  // Works as a logical or: false cannot be told from not reported, so one true report is enough
  // even when the preferred source says false.
  if (!dst && src) dst = src;
}
void Fill(StringMap& dst, const StringMap& src) {
  for (const auto& [k, v] : src) {
    // Maps merge key by key, and an empty value counts as missing: {team: "", env: a} filled from
    // {team: b, env: c} gives team b and env a. An absent key is added even if its value is empty.
    auto it = dst.find(k);
    if (it == dst.end() || it->second.empty()) dst[k] = v;
  }
}
template <class T>
void Fill(std::vector<T>& dst, const std::vector<T>& src) {
  // Lists are taken whole or not at all: [a] filled from [b] stays [a], so entries of two sources
  // never mix.
  if (dst.empty() && !src.empty()) dst = src;
}
void Fill(EntityID& dst, const EntityID& src) {
  Fill(dst.Kind, src.Kind);
  Fill(dst.ID, src.ID);
}
void Fill(EntityMeta& dst, const EntityMeta& src) {
  Fill(dst.Name, src.Name);
  Fill(dst.Namespace, src.Namespace);
  Fill(dst.Annotations, src.Annotations);
  Fill(dst.Labels, src.Labels);
}
// Each part is filled on its own, so a merged image may combine one source's name with another's
// tag.
void Fill(ContainerImage& dst, const ContainerImage& src) {
  Fill(dst.ID, src.ID);
  Fill(dst.RawName, src.RawName);
  Fill(dst.Name, src.Name);
  Fill(dst.ShortName, src.ShortName);
  Fill(dst.Tag, src.Tag);
}

// Pairs come in key order, each followed by a space, the last one too: {a: 1, b: 2} gives "a:1 b:2
// ". An empty map gives empty text.
std::string MapText(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    out += k;
    out += ':';
    out += v;
    out += ' ';
  }
  return out;
}

// Unlike MapText, puts the space between items only, so nothing trails the last one.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out;
}

// The space after the label is written even when the value is empty, which matters to anyone
// comparing the text exactly.
std::string Line(std::string_view label, std::string_view value) { return util::Sprintf("%s %s\n", label, value); }

std::string IdentityLine(const EntityID& id) { return util::Sprintf("Kind: %s ID: %s\n", id.Kind, id.ID); }

std::string Heading(std::string_view title) { return util::Sprintf("----------- %s -----------\n", title); }

}  // namespace

std::string FormatTime(util::Time t) {
  // The default value is the 1970 epoch, but here it stands for an unset time, so it must be
  // caught before the calendar arithmetic would print it as 1970.
  if (t == util::Time{}) return "0001-01-01 00:00:00 +0000 UTC";
  // Rounds down rather than toward zero, so a time before 1970 falls on its own day and the
  // remainder stays between 0 and 24 hours.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  std::string out = util::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  int64_t frac = hms.subseconds().count();
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size; only
    // trailing ones are dropped. A count of 5000000 becomes 005000000 and prints as .005.
    std::string digits = util::Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += " +0000 UTC";
  return out;
}

std::string EntityMeta::String(bool verbose) const {
  std::string out = Line("Name:", Name) + Line("Namespace:", Namespace);
  if (verbose) out += Line("Annotations:", MapText(Annotations)) + Line("Labels:", MapText(Labels));
  return out;
}

std::string ContainerImage::String(bool verbose) const {
  std::string out = Line("Name:", Name) + Line("Tag:", Tag);
  if (verbose) out += Line("ID:", ID) + Line("Raw Name:", RawName) + Line("Short Name:", ShortName);
  return out;
}

std::string ContainerState::String(bool verbose) const {
  std::string out = Line("Running:", Running ? "true" : "false");
  if (verbose) out += Line("Started At:", FormatTime(StartedAt)) + Line("Finished At:", FormatTime(FinishedAt));
  return out;
}

std::string ContainerPort::String(bool verbose) const {
  std::string out = Line("Port:", util::Sprintf("%d", Port));
  if (verbose) out += Line("Name:", Name) + Line("Protocol:", Protocol);
  return out;
}

std::string KubernetesPodOwner::String(bool verbose) const {
  std::string out = util::Sprintf("Kind: %s Name: %s\n", Kind, Name);
  if (verbose) out += Line("ID:", ID);
  return out;
}

// Ignores the verbose flag, so the container's image is shown in neither form.
std::string OrchestratorContainer::String(bool) const { return util::Sprintf("Name: %s ID: %s\n", Name, ID); }

std::string EntityIDEntity::String(bool) const { return IdentityLine(id_); }

util::Error Container::Merge(const Entity& other) {
  // The cast gives null for any other type, a bare EntityIDEntity included, and the error is
  // returned before a field has changed.
  const auto* o = dynamic_cast<const Container*>(&other);
  if (o == nullptr) return util::Errorf("cannot merge Container with different kind %s", other.TypeName());
  // The casts choose the Fill overload: Container derives from both EntityID and EntityMeta, so
  // passing *this as it is would be ambiguous.
  Fill(static_cast<EntityID&>(*this), *o);
  Fill(static_cast<EntityMeta&>(*this), *o);
  Fill(EnvVars, o->EnvVars);
  Fill(Hostname, o->Hostname);
  Fill(Image, o->Image);
  Fill(NetworkIPs, o->NetworkIPs);
  Fill(PID, o->PID);
  Fill(Ports, o->Ports);
  Fill(Runtime, o->Runtime);
  // Timestamps are never taken from the other report.
  Fill(State.Running, o->State.Running);
  return {};
}

util::Error KubernetesPod::Merge(const Entity& other) {
  const auto* o = dynamic_cast<const KubernetesPod*>(&other);
  if (o == nullptr) return util::Errorf("cannot merge KubernetesPod with different kind %s", other.TypeName());
  Fill(static_cast<EntityID&>(*this), *o);
  Fill(static_cast<EntityMeta&>(*this), *o);
  Fill(Owners, o->Owners);
  Fill(PersistentVolumeClaimNames, o->PersistentVolumeClaimNames);
  // Taken whole from the first report that lists any, so a container known only to a later report
  // is left out.
  Fill(Containers, o->Containers);
  Fill(Ready, o->Ready);
  Fill(Phase, o->Phase);
  Fill(IP, o->IP);
  Fill(PriorityClass, o->PriorityClass);
  Fill(KubeServices, o->KubeServices);
  Fill(NamespaceLabels, o->NamespaceLabels);
  return {};
}

util::Error ECSTask::Merge(const Entity& other) {
  const auto* o = dynamic_cast<const ECSTask*>(&other);
  if (o == nullptr) return util::Errorf("cannot merge ECSTask with different kind %s", other.TypeName());
  Fill(static_cast<EntityID&>(*this), *o);
  Fill(static_cast<EntityMeta&>(*this), *o);
  // Both tag maps merge key by key, so tags from several sources add up, and for a shared key the
  // value already here stays unless it is empty.
  Fill(Tags, o->Tags);
  Fill(ContainerInstanceTags, o->ContainerInstanceTags);
  Fill(ClusterName, o->ClusterName);
  Fill(Region, o->Region);
  Fill(AvailabilityZone, o->AvailabilityZone);
  Fill(Family, o->Family);
  Fill(Version, o->Version);
  Fill(LaunchType, o->LaunchType);
  Fill(Containers, o->Containers);
  return {};
}

std::string Container::String(bool verbose) const {
  std::string out = Heading("Entity ID") + IdentityLine(GetID());
  out += Heading("Entity Meta") + EntityMeta::String(verbose);
  out += Heading("Image") + Image.String(verbose);
  out += Heading("Container Info") + Line("Runtime:", Runtime) + State.String(verbose);
  // The short form ends here, so environment, hostname, addresses, PID and ports show up in
  // verbose text only.
  if (!verbose) return out;
  out += Line("Env Variables:", MapText(EnvVars)) + Line("Hostname:", Hostname) +
         Line("Network IPs:", MapText(NetworkIPs)) + Line("PID:", util::Sprintf("%d", PID));
  if (!Ports.empty()) {
    out += Heading("Ports");
    for (const auto& p : Ports) out += p.String(verbose);
  }
  return out;
}

std::string KubernetesPod::String(bool verbose) const {
  // The extra newline leaves a blank line after the identity, which the container and task texts
  // do not have.
  std::string out = Heading("Entity ID") + IdentityLine(GetID()) + "\n";
  out += Heading("Entity Meta") + EntityMeta::String(verbose);
  if (!Owners.empty()) {
    out += Heading("Owners");
    for (const auto& o : Owners) out += o.String(verbose);
  }
  if (!Containers.empty()) {
    out += Heading("Containers");
    for (const auto& c : Containers) out += c.String(verbose);
  }
  out += Heading("Pod Info") + Line("Ready:", Ready ? "true" : "false") + Line("Phase:", Phase) + Line("IP:", IP);
  if (verbose) {
    out += Line("Priority Class:", PriorityClass) + Line("PVCs:", Join(PersistentVolumeClaimNames)) +
           Line("Kube Services:", Join(KubeServices)) + Line("Namespace Labels:", MapText(NamespaceLabels));
  }
  return out;
}

std::string ECSTask::String(bool verbose) const {
  std::string out = Heading("Entity ID") + IdentityLine(GetID());
  out += Heading("Entity Meta") + EntityMeta::String(verbose);
  // Printed even when the task has no containers, whereas the pod text drops the heading for an
  // empty list.
  out += Heading("Containers");
  for (const auto& c : Containers) out += c.String(verbose);
  if (verbose) {
    out += Heading("Task Info") + Line("Tags:", MapText(Tags)) +
           Line("Container Instance Tags:", MapText(ContainerInstanceTags)) + Line("Cluster Name:", ClusterName) +
           Line("Region:", Region) + Line("Availability Zone:", AvailabilityZone) + Line("Family:", Family) +
           Line("Version:", Version) + Line("Launch Type:", LaunchType);
  }
  return out;
}

NewContainerImageResult NewContainerImage(std::string_view rawName) {
  NewContainerImageResult r;
  r.image.RawName = std::string(rawName);
  // Set before the split so that a failure still leaves a name to show; ShortName and Tag then
  // stay empty. A successful split replaces it with the long name.
  r.image.Name = std::string(rawName);
  auto parts = containers::SplitImageName(rawName);
  if (!parts) {
    r.err = parts.error();
    return r;
  }
  r.image.Name = parts->longName;
  r.image.ShortName = parts->shortName;
  // An image without a tag gets latest, the usual container default. This applies after a
  // successful split only, so an empty Tag in the result goes with an error.
  r.image.Tag = parts->tag.empty() ? "latest" : parts->tag;
  return r;
}

}  // namespace kelvane::workloadmeta
