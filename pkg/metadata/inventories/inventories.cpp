#include "pkg/metadata/inventories/inventories.h"

#include <set>
#include <thread>

#include "pkg/config/config.h"
#include "pkg/util/chan.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/mutex.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/select.h"
#include "pkg/util/thread.h"
#include "pkg/version/version.h"

namespace kelvane::inventories {

namespace {

int64_t Nanos(util::Time t) { return t.time_since_epoch().count(); }

struct State {
  // Taken in this order when nested.
  util::Mutex lastMu;
  util::Mutex checkMu;
  util::Mutex agentMu;

  util::Clock* clock GUARDED_BY(lastMu) = &util::RealClock();
  util::Time lastPayloadTime GUARDED_BY(lastMu) = util::Now();
  std::unique_ptr<Payload> lastPayload GUARDED_BY(lastMu);

  struct CacheEntry {
    util::Time lastUpdated;
    std::map<std::string, std::string> values;
  };
  std::map<std::string, CacheEntry> checkCache GUARDED_BY(checkMu);

  std::map<std::string, Value> agentMetadata GUARDED_BY(agentMu);
  AgentMetadataSink sink GUARDED_BY(agentMu);

  const util::Time agentStart = util::Now();
  std::shared_ptr<util::Chan<util::Signal>> updates = std::make_shared<util::Chan<util::Signal>>(1);

  util::Mutex taskMu;
  std::thread task GUARDED_BY(taskMu);
  std::shared_ptr<util::Chan<util::Signal>> quit GUARDED_BY(taskMu);
};

State& S() {
  static State s;
  return s;
}

void Signal() { (void)S().updates->TrySend(util::Signal{}); }

// Called with the check metadata lock held.
InstanceMetadata createCheckInstanceMetadata(State& s, const std::string& id, const std::string& provider)
    REQUIRES(s.checkMu) {
  InstanceMetadata m;
  util::Time updated = s.agentStart;
  if (auto it = s.checkCache.find(id); it != s.checkCache.end()) {
    m.values = it->second.values;
    updated = it->second.lastUpdated;
  }
  m.lastUpdated = Nanos(updated);
  m.values["config.hash"] = id;
  m.values["config.provider"] = provider;
  return m;
}

void WriteValue(util::JsonWriter& w, const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    w.String(*s);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    w.Bool(*b);
  } else {
    w.BeginArray();
    for (const auto& t : std::get<std::vector<std::string>>(v)) w.String(t);
    w.EndArray();
  }
}

}  // namespace

void SetAgentMetadata(std::string_view name, Value value) {
  State& s = S();
  util::MutexLock lock(s.agentMu);
  if (s.sink) {
    if (const auto* t = std::get_if<std::string>(&value)) s.sink(name, *t);
    return;
  }
  auto it = s.agentMetadata.find(std::string(name));
  if (it != s.agentMetadata.end()) {
    if (it->second == value) return;
    it->second = std::move(value);
    Signal();
    return;
  }
  // A missing name counts as an empty text: recording one is no change.
  const bool change = value != Value(std::string());
  s.agentMetadata.emplace(std::string(name), std::move(value));
  if (change) Signal();
}

AgentMetadataSink SetAgentMetadataSink(AgentMetadataSink f) {
  State& s = S();
  util::MutexLock lock(s.agentMu);
  return std::exchange(s.sink, std::move(f));
}

void SetCheckMetadata(const std::string& check_id, const std::string& name, const std::string& value) {
  State& s = S();
  util::MutexLock lock(s.checkMu);
  auto& entry = s.checkCache[check_id];
  auto it = entry.values.find(name);
  if (it != entry.values.end() && it->second == value) return;
  entry.lastUpdated = util::Now();
  entry.values[name] = value;
  Signal();
}

void InitializeData(config::Config& cfg) {
  SetAgentMetadata("agent_version", version::StampedVersionOrDefault(version::BuildVersion));
  SetAgentMetadata("flavor", "agent");
  auto text = [&](const char* name, const char* key) {
    SetAgentMetadata(name, scrubber::ScrubLine(cfg.GetString(key)));
  };
  text("config_apm_zr_url", "apm_config.apm_kel_url");
  text("config_zr_url", "kel_url");
  text("config_site", "site");
  text("config_logs_zr_url", "logs_config.logs_kel_url");
  text("config_logs_socks5_proxy_address", "logs_config.socks5_proxy_address");
  std::vector<std::string> noProxy;
  for (const auto& p : cfg.GetStringSlice("proxy.no_proxy")) noProxy.push_back(scrubber::ScrubLine(p));
  SetAgentMetadata("config_no_proxy", Value(std::move(noProxy)));
  text("config_process_zr_url", "process_config.process_kel_url");
  text("config_proxy_http", "proxy.http");
  text("config_proxy_https", "proxy.https");
  SetAgentMetadata("feature_cws_enabled", Value(cfg.GetBool("runtime_security_config.enabled")));
  SetAgentMetadata("feature_process_enabled", Value(cfg.GetBool("process_config.enabled")));
  SetAgentMetadata("feature_networks_enabled", Value(cfg.GetBool("network_config.enabled")));
  SetAgentMetadata("feature_logs_enabled", Value(cfg.GetBool("logs_enabled")));
  SetAgentMetadata("feature_cspm_enabled", Value(cfg.GetBool("compliance_config.enabled")));
  SetAgentMetadata("feature_apm_enabled", Value(cfg.GetBool("apm_config.enabled")));
}

Payload CreatePayload(const std::string& hostname, const AutoConfigFunc& ac, const InstanceIDsFunc& coll) {
  State& s = S();
  Payload p;
  p.Hostname = hostname;
  util::MutexLock checkLock(s.checkMu);
  std::set<std::string> found;
  if (ac) {
    for (const auto& cfg : ac()) {
      auto& list = p.CheckMetadata[cfg.Name];
      list.clear();
      if (!coll) continue;
      for (const auto& id : coll(cfg.Name)) {
        list.push_back(createCheckInstanceMetadata(s, id, cfg.Provider));
        found.insert(id);
      }
    }
  }
  for (const auto& [id, entry] : s.checkCache) {
    if (found.count(id)) continue;
    const std::string name = id.substr(0, id.find(':'));
    p.CheckMetadata[name].push_back(createCheckInstanceMetadata(s, id, ""));
  }
  {
    util::MutexLock agentLock(s.agentMu);
    p.AgentMetadata = s.agentMetadata;
  }
  p.Timestamp = Nanos(util::Now());
  return p;
}

Payload GetPayload(const std::string& hostname, const AutoConfigFunc& ac, const InstanceIDsFunc& coll) {
  State& s = S();
  util::MutexLock lock(s.lastMu);
  s.lastPayloadTime = s.clock->Now();
  Payload p = CreatePayload(hostname, ac, coll);
  s.lastPayload = std::make_unique<Payload>(p);
  return p;
}

std::string GetLastPayload() {
  State& s = S();
  util::MutexLock lock(s.lastMu);
  if (!s.lastPayload) return "no inventories metadata payload was created yet";
  auto out = s.lastPayload->MarshalIndented(4);
  return out ? *out : out.error().message();
}

util::Error StartMetadataUpdatedTask(TriggerFunc trigger, util::Duration min_interval, util::Clock& clock) {
  State& s = S();
  util::MutexLock lock(s.taskMu);
  if (s.task.joinable()) return {};
  {
    util::MutexLock last(s.lastMu);
    s.clock = &clock;
  }
  s.quit = std::make_shared<util::Chan<util::Signal>>(0);
  auto updates = s.updates;
  auto quit = s.quit;
  s.task = util::StartThread("md-inventories", [updates, quit, trigger = std::move(trigger), min_interval, &clock] {
    for (;;) {
      bool stop = false;
      util::Select().Recv(*updates, [] {}).Recv(*quit, [&] { stop = true; }).Wait();
      if (stop) return;
      State& st = S();
      util::MutexLock last(st.lastMu);
      util::Duration delay = min_interval - (clock.Now() - st.lastPayloadTime);
      if (delay < util::Duration::zero()) delay = util::Duration::zero();
      trigger("inventories", delay);
    }
  });
  return {};
}

void StopMetadataUpdatedTask() {
  State& s = S();
  util::MutexLock lock(s.taskMu);
  if (s.task.joinable()) {
    s.quit->Close();
    s.task.join();
  }
}

void ResetForTest() {
  State& s = S();
  StopMetadataUpdatedTask();
  {
    util::MutexLock lock(s.lastMu);
    s.lastPayload.reset();
    s.clock = &util::RealClock();
    s.lastPayloadTime = util::Now();
  }
  {
    util::MutexLock lock(s.checkMu);
    s.checkCache.clear();
  }
  util::MutexLock lock(s.agentMu);
  s.agentMetadata.clear();
  (void)s.updates->TryRecv();
}

namespace {
void WriteInventories(util::JsonWriter& w, const Payload& p) {
  w.BeginObject();
  w.Field("hostname", p.Hostname);
  w.Field("timestamp", p.Timestamp);
  w.Key("check_metadata").BeginObject();
  for (const auto& [name, list] : p.CheckMetadata) {
    w.Key(name).BeginArray();
    for (const auto& inst : list) {
      // "last_updated" sorts among the reported texts.
      std::map<std::string, const std::string*> keys;
      for (const auto& [k, v] : inst.values) keys[k] = &v;
      keys.erase("last_updated");
      w.BeginObject();
      bool wroteLast = false;
      for (const auto& [k, v] : keys) {
        if (!wroteLast && k > "last_updated") {
          w.Field("last_updated", inst.lastUpdated);
          wroteLast = true;
        }
        w.Field(k, *v);
      }
      if (!wroteLast) w.Field("last_updated", inst.lastUpdated);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  w.Key("agent_metadata").BeginObject();
  for (const auto& [k, v] : p.AgentMetadata) {
    w.Key(k);
    WriteValue(w, v);
  }
  w.EndObject();
  w.EndObject();
}
}  // namespace

std::expected<std::string, util::Error> Payload::MarshalJSON() const {
  std::string out;
  util::JsonWriter w(out);
  WriteInventories(w, *this);
  if (util::Error err = w.Finish()) return std::unexpected(err);
  return out;
}

std::expected<std::string, util::Error> Payload::MarshalIndented(int indent) const {
  std::string out;
  util::JsonWriter w(out, util::JsonWriterOptions{.indent = std::string(static_cast<size_t>(indent), ' ')});
  WriteInventories(w, *this);
  if (util::Error err = w.Finish()) return std::unexpected(err);
  return out;
}

std::expected<std::vector<std::unique_ptr<marshaler::AbstractMarshaler>>, util::Error> Payload::SplitPayload(
    int) const {
  return std::unexpected(util::Error("Inventories Payload splitting is not implemented"));
}

std::expected<marshaler::Payloads, util::Error> Payload::MarshalSplitCompress(marshaler::BufferContext&) const {
  return std::unexpected(util::Error("Inventories MarshalSplitCompress is not implemented"));
}

}  // namespace kelvane::inventories
