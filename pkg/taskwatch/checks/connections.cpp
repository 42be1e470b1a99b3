/*
 * Turns the tracer's connection list into CollectorConnections messages with byte rates per
 * second. A run keeps the connections whose pid the process check knows, gives each a relation
 * identifier built from canonical addresses, and holds back a connection whose relation the cache
 * does not know yet, recording it for later. Rates are the difference to the counters stored by
 * the previous run that got a list, so the first such run only stores relations, counters and its
 * time. Init has to come before Run, because it creates the cache that Run refuses to work
 * without.
 */
#include "pkg/taskwatch/checks/connections.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include "agent.kv.h"
#include "pkg/connprobe/collector/collector.h"
#include "pkg/connprobe/config/config.h"
#include "pkg/taskwatch/checks/message.h"
#include "pkg/taskwatch/checks/metrics.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::checks {
namespace kutil = ::kelvane::util;
namespace cp = ::kelvane::connprobe;
namespace {

// The canonical text of an address; nothing when it does not parse.
std::optional<std::string> Canonical(const std::string& text) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    char buf[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    char buf[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a6) + 12, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    }
    return std::string(buf);
  }
  return std::nullopt;
}

struct EndpointID {
  std::string ns;
  std::string address;
  int32_t port = 0;
  std::string Key() const { return ns + ":" + address + ":" + std::to_string(port); }
  std::string KeyNoPort() const { return ns + ":" + address; }
};

// Fails on text that is neither IPv4 nor IPv6, an empty string or a host name for instance; Run
// then logs a warning and skips that connection.
std::expected<EndpointID, kutil::Error> MakeEndpointID(const std::string& ns, const std::string& addr, int32_t port) {
  auto c = Canonical(addr);
  if (!c) return std::unexpected(kutil::Errorf("invalid endpoint address: %s", addr));
  return EndpointID{ns, *c, port};
}

// True while a relation is younger than the qualifier. With 60 seconds and now at 1000, a relation
// first observed at 930 passes (930 < 940), one from 950 is held back. A switched-off filter holds
// nothing back.
bool IsShortLivedRelation(const std::string& id, int64_t firstObserved, const config::AgentConfig& cfg,
                          Clock::time_point now) {
  if (!cfg.EnableShortLivedNetworkRelationFilter) return false;
  const auto first = Clock::time_point(std::chrono::seconds(firstObserved));
  if (first < now - cfg.ShortLivedNetworkRelationQualifierSecs) return false;
  log::Debugf(
      "Filter relation: %s based on it's short-lived nature; meaning we observed this / similar network relations "
      "less than %d seconds. If this behaviour is not desired set the "
      "KEL_NETWORK_RELATION_FILTER_SHORT_LIVED_QUALIFIER_SECS environment variable to 0, disable it in agent.yaml "
      "under process_config.filters.short_lived_network_relations.enabled or increase the qualifier seconds "
      "usingprocess_config.filters.short_lived_network_relations.qualifier_secs.",
      id, std::chrono::duration_cast<std::chrono::seconds>(cfg.ShortLivedNetworkRelationQualifierSecs).count());
  return true;
}

// Records a relation without making a known one look young again: an existing item is only touched
// and keeps its FirstObserved, which IsShortLivedRelation measures from. Storing a fresh item each
// run would keep every relation short-lived for good.
NetworkRelationCacheItem& PutRelation(NetworkRelationCache& cache, const std::string& id, Clock::time_point now) {
  if (NetworkRelationCacheItem* it = cache.Get(id, now)) {
    cache.Touch(id, now);
    return *it;
  }
  return cache.Put(id, {std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()}, now);
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

bool IsLoopback(const std::string& address) {
  in_addr a4{};
  if (::inet_pton(AF_INET, address.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, address.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && reinterpret_cast<const uint8_t*>(&a6)[12] == 127;
  }
  return false;
}

// Loopback addresses repeat on every host and in every network namespace, so these two are added
// to keep such relations apart. Cluster "c1", host "h1" and namespace "7" give "c1:h1:7" for a
// loopback pair, but "c1" for other addresses. Empty parts are left out together with their colon.
std::string FormatNamespace(const std::string& cluster, const std::string& host, const cp::common::ConnectionStats& c) {
  std::vector<std::string> parts = {cluster};
  if (IsLoopback(c.Local) && IsLoopback(c.Remote)) {
    parts.push_back(host);
    parts.push_back(c.NetworkNamespace);
  }
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ":";
    out += p;
  }
  return out;
}

std::expected<std::string, kutil::Error> CreateNetworkRelationIdentifier(const std::string& ns,
                                                                         const cp::common::ConnectionStats& c) {
  auto local = MakeEndpointID(ns, c.Local, c.LocalPort);
  if (!local) return std::unexpected(local.error());
  auto remote = MakeEndpointID(ns, c.Remote, c.RemotePort);
  if (!remote) return std::unexpected(remote.error());
  switch (c.Direction) {
    case cp::common::Direction::Outgoing:
      return "out:" + local->KeyNoPort() + ":" + remote->Key();
    case cp::common::Direction::Incoming:
      return "in:" + local->Key() + ":" + remote->KeyNoPort();
    default:
      return "none:" + local->KeyNoPort() + ":" + remote->KeyNoPort();
  }
}

void ConnectionsCheck::Init(const config::AgentConfig& cfg, const SystemInfo&) {
  if (cfg.EnableLocalWirelook) {
    log::Infof("starting wirelook locally");
    useLocalTracer_ = true;
    auto tc = cp::config::PlatformConfig();
    tc.MaxConnections = cfg.WirelookMaxConnections;
    // Kept as a member so that SetProcRootForTest can build its tracer with the same limit.
    maxConnections_ = cfg.WirelookMaxConnections;
    auto collector = std::make_shared<cp::collector::NetstatCollector>(std::make_shared<cp::collector::ProcNetstat>());
    tracer_ = std::make_unique<cp::tracer::NetstatTracer>(collector, tc);
    (void)tracer_->Start();
  }
  maxPerMessage_ = PerMessageLimit(cfg.MaxConnectionsPerMessage, "MaxConnectionsPerMessage");
  cache_ = std::make_unique<NetworkRelationCache>(
      CacheDuration(cfg.NetworkRelationCacheDurationMin, "NetworkRelationCacheDurationMin"));
}

// Has to follow Init, which would otherwise replace this tracer when local tracing is enabled, and
// which also sets the connection limit used here and the cache that Run needs.
void ConnectionsCheck::SetProcRootForTest(const std::string& root) {
  auto tc = cp::config::PlatformConfig();
  tc.MaxConnections = maxConnections_;
  auto collector = std::make_shared<cp::collector::NetstatCollector>(std::make_shared<cp::collector::ProcNetstat>(root));
  tracer_ = std::make_unique<cp::tracer::NetstatTracer>(collector, tc);
  useLocalTracer_ = true;
}

RunResult ConnectionsCheck::Run(const config::AgentConfig& cfg, const taskwatch::util::Features&, int32_t groupID,
                                Clock::time_point now) {
  if (!cache_) return {nullptr, kutil::Error("connections check not initialised")};
  if (useLocalTracer_ && !tracer_) {
    (void)log::Errorf(
        "failed to create wirelook. Set the environment KEL_NETWORK_TRACING_ENABLED to false to disable network "
        "connections reporting");
    return {nullptr, {}};
  }
  const auto began = Clock::now();
  if (!useLocalTracer_) return {nullptr, {}};  // tracing in this process is off: nothing to read
  auto conns = tracer_->GetConnections();
  // A failed read leaves prevCheckTime_ and prevConns_ alone, so the next run's rates span the
  // longer interval with counters that match it.
  if (!conns) return {nullptr, conns.error()};
  const auto& list = conns->Conns;
  cache_->Purge(now);
  // Indexes the current counters by connection tuple for the next run to subtract; of entries with
  // an equal tuple the last one wins.
  auto lookup = [&] {
    std::map<cp::common::ConnTuple, Counters> m;
    for (const auto& c : list) m[c.GetConnection()] = {c.SendBytes, c.RecvBytes};
    return m;
  };
  // The default time point means that no list has been taken yet. Without earlier counters there
  // is no interval to compute rates over, so this run only sets the baseline.
  if (prevCheckTime_ == Clock::time_point{}) {
    // Recorded under the namespace later runs build, so that a relation
    // that stays open is found again.
    for (const auto& c : list) {
      auto id = CreateNetworkRelationIdentifier(FormatNamespace(cfg.ClusterName, cfg.HostName, c), c);
      if (!id) {
        (void)log::Warnf("invalid connection description - can't determine ID: %v", id.error());
        continue;
      }
      PutRelation(*cache_, *id, now);
    }
    prevCheckTime_ = now;
    prevConns_ = lookup();
    return {nullptr, {}};
  }
  const auto elapsed = now - prevCheckTime_;
  const double secs = std::chrono::duration<double>(elapsed).count();
  // Several connections can belong to one process; the set asks for each pid once.
  std::set<uint32_t> pidSet;
  for (const auto& c : list) pidSet.insert(c.Pid);
  auto createTimes = processes_->CreateTimesForPIDs(std::vector<uint32_t>(pidSet.begin(), pidSet.end()));
  std::vector<model::Connection> out;
  for (const auto& c : list) {
    auto ct = createTimes.find(static_cast<int32_t>(c.Pid));
    // The connection leaves before PutRelation, so it does not record or refresh its relation in
    // this run.
    if (ct == createTimes.end()) {
      log::Debugf("Filter connection: it's corresponding pid [%d] is not present in the last process state", c.Pid);
      continue;
    }
    const std::string ns = FormatNamespace(cfg.ClusterName, cfg.HostName, c);
    auto id = CreateNetworkRelationIdentifier(ns, c);
    if (!id) {
      (void)log::Warnf("invalid connection description - can't determine ID: %v", id.error());
      continue;
    }
    // Looked up before the PutRelation below; the other way round a new relation would be found at
    // once and never held back.
    const NetworkRelationCacheItem* seen = cache_->Get(*id, now);
    if (seen && !IsShortLivedRelation(*id, seen->FirstObserved, cfg, now)) {
      model::Connection m;
      m.Pid = static_cast<int32_t>(c.Pid);
      m.PidCreateTime = ct->second;
      m.Family = c.Family == cp::common::ConnectionFamily::IPv4 ? model::ConnectionFamily_v4
                 : c.Family == cp::common::ConnectionFamily::IPv6 ? model::ConnectionFamily_v6
                                                                  : -1;
      m.Type = c.Type == cp::common::ConnectionType::TCP ? model::ConnectionType_tcp
               : c.Type == cp::common::ConnectionType::UDP ? model::ConnectionType_udp
                                                           : -1;
      auto& l = m.Laddr.emplace();
      // The address goes out as the tracer gave it; the canonical form is used in the identifier
      // only.
      l.Ip = c.Local;
      l.Port = c.LocalPort;
      auto& r = m.Raddr.emplace();
      r.Ip = c.Remote;
      r.Port = c.RemotePort;
      Counters prev;
      // A tuple missing from the previous run keeps zero counters, so all its bytes so far count
      // towards this interval.
      if (auto p = prevConns_.find(c.GetConnection()); p != prevConns_.end()) prev = p->second;
      // A counter that went down belongs to a new connection on the same tuple or was reset.
      // Starting both from zero keeps the unsigned subtraction from wrapping: 500 bytes before and
      // 200 now, over 10 seconds, give 20 per second.
      if (c.SendBytes < prev.SendBytes || c.RecvBytes < prev.RecvBytes) prev = {};
      if (secs > 0) {
        m.BytesSentPerSecond = static_cast<float>(static_cast<double>(c.SendBytes - prev.SendBytes) / secs);
        m.BytesReceivedPerSecond = static_cast<float>(static_cast<double>(c.RecvBytes - prev.RecvBytes) / secs);
      }
      m.Direction = c.Direction == cp::common::Direction::Outgoing   ? model::ConnectionDirection_outgoing
                    : c.Direction == cp::common::Direction::Incoming ? model::ConnectionDirection_incoming
                                                                     : model::ConnectionDirection_none;
      m.Namespace = ns;
      m.ConnectionIdentifier = *id;
      m.ApplicationProtocol = c.ApplicationProtocol;
      m.Metrics = FormatMetrics(c.Metrics, elapsed);
      out.push_back(std::move(m));
    }
    // Also done for connections that were held back, since this is what lets their relation pass
    // in a later run.
    PutRelation(*cache_, *id, now);
  }
  // Replaced only after the loop, which still reads the old counters. The new ones cover the whole
  // list, held-back connections included, so that their first reported rate spans one interval and
  // not their whole life.
  prevCheckTime_ = now;
  prevConns_ = lookup();
  log::Debugf("collected connections in %s, connections found: %v", kutil::FormatDuration(Clock::now() - began),
              out.size());

  auto result = std::make_shared<CheckResult>();
  // Here the result is present but has no messages, unlike the null result of the first run.
  if (out.empty()) return {result, {}};
  const size_t max = static_cast<size_t>(maxPerMessage_);
  // Rounds up: 250 connections at 100 per message give 349 / 100 = 3 messages, holding 100, 100
  // and 50. The limit must be above zero, as it is both divisor and loop step.
  const int32_t groupSize = static_cast<int32_t>((out.size() + max - 1) / max);
  const int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  kutil::Error encodeErr;
  for (size_t i = 0; i < out.size(); i += max) {
    model::CollectorConnections m;
    m.HostName = cfg.HostName;
    // Moves the connections out of their slots but leaves the size of out unchanged, so the loop
    // bound stays valid.
    m.Connections.assign(std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(i)),
                         std::make_move_iterator(out.begin() + static_cast<std::ptrdiff_t>(std::min(out.size(), i + max))));
    m.GroupId = groupID;
    m.GroupSize = groupSize;
    m.CollectionInterval =
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (!Trim(cfg.ClusterName).empty()) m.ClusterName = cfg.ClusterName;
    auto env = Envelope(std::move(m), startMs);
    if (!env) {
      // One batch that fails to encode does not stop the others; the caller gets their messages
      // together with the last error.
      encodeErr = env.error();
      continue;
    }
    result->CollectorMessages.push_back(std::move(*env));
  }
  return {result, encodeErr};
}

}  // namespace kelvane::taskwatch::checks
