/*
 * Turns JSON documents from the Docker engine into plain structs. Each decoder parses its text,
 * checks the kind of the top-level value and copies fields out through small lookup helpers, which
 * answer a missing or mistyped key with an empty or zero value. A decoder therefore fails only on
 * broken JSON, a wrong top-level kind, an inspect answer without an Id, or a Volumes value that is
 * neither null nor a list. ErrorMessage has no failure result and falls back to the raw text.
 */
#include "pkg/util/docker/types.h"

#include "pkg/util/nlohmann/json.h"

namespace kelvane::docker {

namespace {

using json = nlohmann::json;

std::expected<json, util::Error> Parse(std::string_view doc) {
  // The last argument turns parse exceptions off: bad input comes back as a discarded value, which
  // the next line turns into an error the decoders can return.
  json j = json::parse(doc, nullptr, false);
  if (j.is_discarded()) return std::unexpected(util::Error("invalid JSON document"));
  return j;
}

// Missing, null and mistyped keys all give "", so a caller cannot tell them from an empty string
// in the document. The type is tested first because get<std::string>() throws on any other kind.
std::string Str(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Int(const json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  // Numbers written with a fraction or an exponent are parsed as floating point. The cast cuts
  // toward zero: 1e3 gives 1000, 2.9 gives 2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

bool Bool(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The result points into the parsed document, so it is valid only while the caller's json lives. A
// JSON null counts as absent. StrMap and Keys accept the nullptr, which lets the calls be nested
// without a check in between.
const json* Obj(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

StringMap StrMap(const json* o) {
  StringMap m;
  if (!o) return m;
  for (auto it = o->begin(); it != o->end(); ++it) {
    // A value that is not a string is dropped together with its key, not converted:
    // {"a":"1","b":2} gives only a.
    if (it.value().is_string()) m[it.key()] = it.value().get<std::string>();
  }
  return m;
}

std::vector<std::string> StrList(const json& o, const char* k) {
  std::vector<std::string> out;
  auto it = o.find(k);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // Skipped elements leave no gap, so positions can differ from those in the document:
    // ["A=1",null,"B=2"] gives two entries.
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Only the names count, whatever their values: {"80/tcp":{},"53/udp":null} gives both, in sorted
// order, since nlohmann::json keeps object keys sorted.
std::vector<std::string> Keys(const json* o) {
  std::vector<std::string> out;
  if (!o) return out;
  for (auto it = o->begin(); it != o->end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace

std::expected<ContainerJSON, util::Error> DecodeInspect(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("invalid inspect data"));
  ContainerJSON c;
  c.ID = Str(*j, "Id");
  // The one field that must be present: {} is valid JSON but is rejected here. Every section below
  // is optional and leaves the struct's defaults when absent.
  if (c.ID.empty()) return std::unexpected(util::Error("invalid inspect data"));
  c.Name = Str(*j, "Name");
  c.Image = Str(*j, "Image");
  c.Created = Str(*j, "Created");
  c.SizeRw = Int(*j, "SizeRw");
  c.SizeRootFs = Int(*j, "SizeRootFs");
  if (const json* s = Obj(*j, "State")) {
    c.State.Status = Str(*s, "Status");
    c.State.Running = Bool(*s, "Running");
    c.State.Pid = Int(*s, "Pid");
    c.State.StartedAt = Str(*s, "StartedAt");
    c.State.FinishedAt = Str(*s, "FinishedAt");
    if (const json* h = Obj(*s, "Health")) c.State.Health = Str(*h, "Status");
  }
  if (const json* cfg = Obj(*j, "Config")) {
    c.Config.Hostname = Str(*cfg, "Hostname");
    c.Config.Image = Str(*cfg, "Image");
    c.Config.Labels = StrMap(Obj(*cfg, "Labels"));
    c.Config.Env = StrList(*cfg, "Env");
    c.Config.ExposedPorts = Keys(Obj(*cfg, "ExposedPorts"));
  }
  if (const json* h = Obj(*j, "HostConfig")) {
    c.Host.NanoCpus = Int(*h, "NanoCpus");
    c.Host.CpuQuota = Int(*h, "CpuQuota");
    c.Host.CpuPeriod = Int(*h, "CpuPeriod");
    c.Host.CpuShares = Int(*h, "CpuShares");
    c.Host.CpuPercent = Int(*h, "CpuPercent");
    c.Host.CpuCount = Int(*h, "CpuCount");
    c.Host.Memory = Int(*h, "Memory");
    c.Host.PidsLimit = Int(*h, "PidsLimit");
    c.Host.NetworkMode = Str(*h, "NetworkMode");
    c.Host.UTSMode = Str(*h, "UTSMode");
    if (const json* lc = Obj(*h, "LogConfig")) c.Host.LogType = Str(*lc, "Type");
    // Tells a HostConfig that was absent from one whose limits are 0, as the numbers alone look
    // the same in both cases.
    c.HasHostConfig = true;
  }
  if (const json* n = Obj(*j, "NetworkSettings")) {
    c.PortKeys = Keys(Obj(*n, "Ports"));
    if (const json* nets = Obj(*n, "Networks")) {
      for (auto it = nets->begin(); it != nets->end(); ++it) {
        // operator[] creates the entry, so a network without an address is still listed, with an
        // empty IPAddress. One whose value is null is left out.
        if (it.value().is_object()) c.Networks[it.key()].IPAddress = Str(it.value(), "IPAddress");
      }
    }
  }
  return c;
}

std::expected<std::vector<ContainerSummary>, util::Error> DecodeContainerList(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return std::unexpected(util::Error("invalid container list: not a list"));
  std::vector<ContainerSummary> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    // An entry that is not an object is skipped and the rest is kept, so the result can be shorter
    // than the list. Unlike in DecodeInspect, an entry without an Id stays, with an empty ID.
    if (!e.is_object()) continue;
    ContainerSummary s;
    s.ID = Str(e, "Id");
    s.Names = StrList(e, "Names");
    s.Image = Str(e, "Image");
    s.ImageID = Str(e, "ImageID");
    s.Command = Str(e, "Command");
    s.Created = Int(e, "Created");
    s.State = Str(e, "State");
    s.Status = Str(e, "Status");
    s.Labels = StrMap(Obj(e, "Labels"));
    if (auto ports = e.find("Ports"); ports != e.end() && ports->is_array()) {
      for (const auto& p : *ports) {
        if (!p.is_object()) continue;
        // Filled by position, so the order must match the fields of PortSummary. A port without a
        // PublicPort gets 0 there.
        s.Ports.push_back(PortSummary{Str(p, "IP"), static_cast<int>(Int(p, "PrivatePort")),
                                      static_cast<int>(Int(p, "PublicPort")), Str(p, "Type")});
      }
    }
    if (auto mounts = e.find("Mounts"); mounts != e.end() && mounts->is_array()) {
      for (const auto& m : *mounts) {
        if (!m.is_object()) continue;
        // Also filled by position: the strings would still compile if two of them were swapped, so
        // keep them in step with MountPoint.
        s.Mounts.push_back(containers::MountPoint{Str(m, "Type"), Str(m, "Name"), Str(m, "Source"),
                                                  Str(m, "Destination"), Str(m, "Driver"), Str(m, "Mode"),
                                                  Bool(m, "RW"), Str(m, "Propagation")});
      }
    }
    if (const json* hc = Obj(e, "HostConfig")) s.NetworkMode = Str(*hc, "NetworkMode");
    if (const json* ns = Obj(e, "NetworkSettings")) {
      if (const json* nets = Obj(*ns, "Networks")) {
        // Set once a Networks object is found, even an empty one. A NetworkSettings without
        // Networks leaves it false.
        s.HasNetworkSettings = true;
        for (auto it = nets->begin(); it != nets->end(); ++it) {
          if (it.value().is_object()) s.NetworkIPs[it.key()] = Str(it.value(), "IPAddress");
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// No key is required: {} decodes to a message with empty fields. Key lookup is case-sensitive,
// hence "ID" here, "Id" elsewhere and the lower-case time keys.
std::expected<EventMessage, util::Error> DecodeEventMessage(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("invalid event message: not an object"));
  EventMessage m;
  m.Type = Str(*j, "Type");
  m.Action = Str(*j, "Action");
  if (const json* a = Obj(*j, "Actor")) {
    m.ActorID = Str(*a, "ID");
    m.Attributes = StrMap(Obj(*a, "Attributes"));
  }
  m.Time = Int(*j, "time");
  m.TimeNano = Int(*j, "timeNano");
  // Copied because doc is only a view of the caller's buffer, while the message may outlive it.
  m.Raw = std::string(doc);
  return m;
}

std::expected<std::vector<ImageSummary>, util::Error> DecodeImageList(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_array()) return std::unexpected(util::Error("invalid image list: not a list"));
  std::vector<ImageSummary> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (e.is_object()) out.push_back(ImageSummary{Str(e, "Id"), Int(e, "Size"), Int(e, "VirtualSize")});
  }
  return out;
}

std::expected<size_t, util::Error> DecodeVolumeCount(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("invalid volume list: not an object"));
  auto v = j->find("Volumes");
  // An absent or null Volumes means no volumes, not an error; {"Volumes":{}} is still refused
  // below.
  if (v == j->end() || v->is_null()) return size_t{0};
  if (!v->is_array()) return std::unexpected(util::Error("invalid volume list: Volumes is not a list"));
  return v->size();
}

std::expected<ImageInspect, util::Error> DecodeImageInspect(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("invalid image data"));
  return ImageInspect{StrList(*j, "RepoTags"), StrList(*j, "RepoDigests")};
}

std::expected<SystemInfo, util::Error> DecodeSystemInfo(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("invalid system information"));
  // The braces fill the first three fields in declaration order; reordering SystemInfo would
  // change what lands where.
  SystemInfo info{Str(*j, "Name"), Str(*j, "ServerVersion"), Int(*j, "Containers")};
  info.DockerRootDir = Str(*j, "DockerRootDir");
  if (auto ds = j->find("DriverStatus"); ds != j->end() && ds->is_array()) {
    for (const auto& pair : *ds) {
      // Only pairs of two strings are taken. Testing the size first keeps pair[0] and pair[1]
      // within the array.
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        info.DriverStatus.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
  }
  if (const json* sw = Obj(*j, "Swarm")) {
    info.SwarmLocalNodeState = Str(*sw, "LocalNodeState");
    info.SwarmControlAvailable = Bool(*sw, "ControlAvailable");
  }
  return info;
}

std::expected<VersionInfo, util::Error> DecodeVersion(std::string_view doc) {
  auto j = Parse(doc);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(util::Error("invalid version data"));
  return VersionInfo{Str(*j, "Version"), Str(*j, "ApiVersion")};
}

std::string ErrorMessage(std::string_view body) {
  auto j = Parse(body);
  if (j && j->is_object()) {
    std::string m = Str(*j, "message");
    // An empty message tells the reader nothing, so the whole body is used instead, just as for a
    // body that is not a JSON object.
    if (!m.empty()) return m;
  }
  // Line ends at the tail are cut so that the text fits into a longer message: "not found\r\n"
  // becomes "not found". A body of line ends alone gives "".
  std::string s(body);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace kelvane::docker
