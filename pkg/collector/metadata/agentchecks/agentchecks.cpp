/*
 * Gathers the state of the checks into one Payload and writes it as JSON. GetPayload turns the
 * runner's check statistics, the loader errors, the configuration errors and the Java start-up
 * error into entries, in that order, and then fills in the host fields. Send builds such a payload
 * and passes it to a submitter, which can call MarshalJSON on it. The outside pieces come from one
 * process-wide set of sources that SetSources swaps.
 */
#include "pkg/collector/metadata/agentchecks/agentchecks.h"

#include <mutex>

#include "pkg/collector/check_scheduler.h"
#include "pkg/collector/runner/expvars/expvars.h"
#include "pkg/config/keys.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/names_not_set.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::collector::agentchecks {

namespace {

std::mutex sourcesMu;
Sources& sources() {
  static Sources s;
  return s;
}
// Returns a copy, so the callbacks run without sourcesMu held and a concurrent SetSources cannot
// change the set halfway through a payload.
Sources CurrentSources() {
  std::lock_guard lk(sourcesMu);
  return sources();
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  // Text of whitespace alone ends here, since substr would throw on npos. For "  ab " the first
  // kept index is 2 and the last is 3, giving a length of 2.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

void WriteMeta(util::JsonWriter& w, const Meta& m) {
  w.BeginObject();
  w.Field("socket-hostname", m.SocketHostname);
  w.Field("timezones", m.Timezones);
  w.Field("socket-fqdn", m.SocketFqdn);
  w.Field("ec2-hostname", m.EC2Hostname);
  w.Field("hostname", m.Hostname);
  w.Field("host_aliases", m.HostAliases);
  w.Field("instance-id", m.InstanceID);
  if (!m.AgentHostname.empty()) w.Field("agent-hostname", m.AgentHostname);
  if (!m.ClusterName.empty()) w.Field("cluster-name", m.ClusterName);
  w.EndObject();
}

}  // namespace

Sources SetSources(Sources s) {
  std::lock_guard lk(sourcesMu);
  return std::exchange(sources(), std::move(s));
}

std::vector<std::string> MissingSources() {
  const Sources s = CurrentSources();
  // A std::function converts to false when it holds nothing, so a source that is installed but
  // returns nothing is not listed.
  return util::NamesNotSet({
      {"hostname", bool(s.hostname)},
      {"uuid", bool(s.uuid)},
      {"hostMeta", bool(s.hostMeta)},
      {"externalHostTags", bool(s.externalHostTags)},
      {"configErrors", bool(s.configErrors)},
      {"jmxStartupError", bool(s.jmxStartupError)},
  });
}

std::expected<std::string, util::Error> Payload::MarshalJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("apiKey", APIKey);
  w.Field("agentVersion", AgentVersion);
  w.Field("uuid", UUID);
  w.Field("internalHostname", InternalHostname);
  w.Key("meta");
  WriteMeta(w, HostMeta);
  w.Key("agent_checks");
  if (AgentChecks.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& e : AgentChecks) {
      w.BeginArray();
      for (size_t i = 0; i < e.values.size(); ++i) {
        // Index 4 is the fifth value. The text there is only a placeholder when warnings are set,
        // but it has to exist: with fewer than five values the loop would never get to the
        // warnings.
        if (i == 4 && e.warnings) {
          w.Value(*e.warnings);
        } else {
          w.String(e.values[i]);
        }
      }
      w.EndArray();
    }
    w.EndArray();
  }
  // Unlike agent_checks, an empty list is written as [] and not as null.
  w.Key("external_host_tags").BeginArray();
  for (const auto& [host, bySource] : ExternalHostTagsPayload) {
    w.BeginArray().String(host).Value(bySource).EndArray();
  }
  w.EndArray();
  w.EndObject();
  if (auto err = w.Finish()) return std::unexpected(err);
  return out;
}

std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> Payload::SplitPayload(
    int) const {
  return std::unexpected(util::Error("AgentChecks Payload splitting is not implemented"));
}

std::expected<marshaler::Payloads, util::Error> Payload::MarshalSplitCompress(marshaler::BufferContext&) const {
  return std::unexpected(util::Error("AgentChecks MarshalSplitCompress is not implemented"));
}

Payload GetPayload(const util::Context& ctx) {
  const Sources src = CurrentSources();
  std::string hostname;
  // An installed source has the last word: if it fails, the name stays empty. The general lookup
  // runs only when no source is installed.
  if (src.hostname) {
    if (auto h = src.hostname(ctx)) hostname = *h;
  } else if (auto h = hostname::GetHostnameData(ctx)) {
    hostname = h->Hostname;
  }

  Payload p;
  for (const auto& [name, byID] : expvars::GetCheckStats()) {
    for (const auto& [id, stats] : byID) {
      const check::Stats s = stats->Snapshot();  // read under the record's mutex
      Entry e;
      // An error outranks warnings, so an instance with both is reported as ERROR and its warnings
      // are not listed.
      if (!s.LastError.empty()) {
        e.values = {s.CheckName, s.CheckName, s.CheckID, "ERROR", s.LastError, ""};
      } else if (s.LastWarnings && !s.LastWarnings->empty()) {
        e.values = {s.CheckName, s.CheckName, s.CheckID, "WARNING", "", ""};
        e.warnings = *s.LastWarnings;
      } else {
        e.values = {s.CheckName, s.CheckName, s.CheckID, "OK", "", ""};
      }
      p.AgentChecks.push_back(std::move(e));
    }
  }
  for (const auto& [checkName, errs] : GetLoaderErrors()) {
    std::string text;
    // The errors per loader become JSON text that is carried as an ordinary string, so MarshalJSON
    // escapes it a second time. If formatting fails, the entry is still added, with an empty text,
    // so the check does not vanish from the payload.
    util::JsonWriter w(text);
    w.Value(errs);
    if (auto err = w.Finish()) {
      log::Warnf("Error formatting loader error from check %s: %v", checkName, err);
      text.clear();
    }
    p.AgentChecks.push_back(Entry{{checkName, checkName, "initialization", "ERROR", text}, std::nullopt});
  }
  if (src.configErrors) {
    for (const auto& [name, text] : src.configErrors()) {
      p.AgentChecks.push_back(Entry{{name, name, "initialization", "ERROR", text}, std::nullopt});
    }
  }
  if (src.jmxStartupError) {
    if (const std::string jmx = src.jmxStartupError(); !jmx.empty()) {
      p.AgentChecks.push_back(Entry{{"jmx", "jmx", "initialization", "ERROR", jmx}, std::nullopt});
    }
  }

  if (src.hostMeta) p.HostMeta = src.hostMeta(ctx, hostname);
  // Has to follow the hostMeta call, which replaces the whole block and would overwrite the name.
  p.HostMeta.Hostname = hostname;
  p.APIKey = Trim(config::Global().GetString("api_key"));
  p.AgentVersion = version::StampedVersionOrDefault(version::BuildVersion);
  p.UUID = src.uuid ? src.uuid() : std::string();
  p.InternalHostname = hostname;
  if (src.externalHostTags) p.ExternalHostTagsPayload = src.externalHostTags();
  return p;
}

util::Error AgentChecksCollector::Send(const util::Context& ctx, const Submitter& submit) const {
  Payload p = GetPayload(ctx);
  // The submitter gets a reference to a local payload and must not keep it after returning. An
  // empty submitter counts as a failure and gets the same message prefix as a failed submission.
  util::Error err = submit ? submit(p) : util::Error("no serializer");
  if (err) return util::Errorf("unable to submit agentchecks metadata payload, %s", err);
  return {};
}

}  // namespace kelvane::collector::agentchecks
