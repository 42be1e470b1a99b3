// The connection model the tracer delivers and the connections check reads.
//
//   ConnectionStats c{.Pid = 40, .Local = "127.0.0.1", .LocalPort = 5000, ...};
//   c.String();        // "[TCP] [PID: 40] [127.0.0.1:5000 ⇄ ...] direction=INCOMING state=ACTIVE ..."
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kelvane::connprobe::common {

enum class ConnectionType : uint8_t { TCP = 0, UDP = 1 };
enum class ConnectionFamily : uint8_t { IPv4 = 0, IPv6 = 1 };
enum class Direction : uint8_t { Unknown = 0, Outgoing = 1, Incoming = 2 };
enum class State : uint8_t { Initializing = 0, Active = 1, ActiveClosed = 2, Closed = 3 };

std::string TypeText(ConnectionType t);
std::string DirectionText(Direction d);
std::string StateText(State s);

}  // namespace kelvane::connprobe::common
namespace kelvane::trace::stats {
struct ReceivedSketch;
}
namespace kelvane::connprobe::common {

// A metric a tracer may attach (this platform's tracer attaches none): a
// name, tags and a relative-error quantile sketch.
struct ConnectionMetric {
  std::string Name;
  std::map<std::string, std::string> Tags;
  std::shared_ptr<const trace::stats::ReceivedSketch> Histogram;
};

struct ConnectionStats;

struct ConnTuple {
  std::string Laddr;
  uint16_t Lport = 0;
  std::string Raddr;
  uint16_t Rport = 0;
  uint32_t Pid = 0;
  auto operator<=>(const ConnTuple&) const = default;
  bool Matches(const ConnectionStats& c) const;
};

struct ConnectionStats {
  uint32_t Pid = 0;
  ConnectionType Type = ConnectionType::TCP;
  ConnectionFamily Family = ConnectionFamily::IPv4;
  std::string Local;
  std::string Remote;
  uint16_t LocalPort = 0;
  uint16_t RemotePort = 0;
  common::Direction Direction = common::Direction::Unknown;
  common::State State = common::State::Initializing;
  std::string NetworkNamespace;
  uint64_t SendBytes = 0;
  uint64_t RecvBytes = 0;
  std::string ApplicationProtocol;
  std::vector<ConnectionMetric> Metrics;

  ConnTuple GetConnection() const { return {Local, LocalPort, Remote, RemotePort, Pid}; }
  // Every field but the protocol and the metrics.
  ConnectionStats Copy() const;
  ConnectionStats WithUnknownDirection() const;
  // Pid, Type, Family, Local, LocalPort and NetworkNamespace only.
  ConnectionStats WithOnlyLocal() const;
  // A copy whose namespace is `ns` when both ends lie in local networks.
  ConnectionStats WithNamespace(const std::string& ns, const std::function<bool(const std::string&)>& containsIP) const;
  std::string String() const;
  // pid<<32 | lport<<16 | rport (8 bytes LE), local, direction<<16 | family<<8 | type (4 bytes LE), remote.
  std::string ByteKey() const;
};

struct Connections {
  std::vector<ConnectionStats> Conns;
};

}  // namespace kelvane::connprobe::common
