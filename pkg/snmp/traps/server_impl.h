// The traps server's parts, for its tests and benchmarks: the handler of
// one datagram and the server over one UDP socket.
//
//   auto packets = std::make_shared<PacketChan>(100);
//   Handler h({"public"}, "localhost:9162", packets);
//   std::string reply = h.Handle(datagram, from);   // an inform's response, or empty
//
//   auto srv = TrapServer::New(cfg);                // bound and listening, or the error
//   srv->Stop();                                    // closes the queue
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/expvar/expvar.h"
#include "pkg/snmp/traps/config.h"
#include "pkg/snmp/traps/packet.h"
#include "pkg/util/chan.h"
#include "pkg/util/error.h"

namespace kelvane::snmp::traps {

// The process-wide counters of the map "snmp_traps", published on first use.
struct Counters {
  std::shared_ptr<expvar::Int> Packets;
  std::shared_ptr<expvar::Int> PacketsAuthErrors;
  std::shared_ptr<expvar::Map> Map;
};
Counters& TrapsExpvars();

// The sender of a datagram.
struct Sender {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};
// "ip:port" ("[ip]:port" for IPv6), and the IP alone; an IPv4-mapped
// IPv6 address is written as IPv4.
std::string SenderText(const Sender& s);
std::string SenderIP(const Sender& s, uint16_t* port);

// Version 2c and one of `communities`, byte for byte; else the reason.
util::Error validateCredentials(int64_t version, std::string_view community,
                                const std::vector<std::string>& communities);

class Handler {
 public:
  Handler(std::vector<std::string> communities, std::string listenerAddr, std::shared_ptr<PacketChan> out);

  // Checks and decodes one datagram: the trap to queue, or nothing (a
  // rejected one is logged and counted, an undecodable one logged at debug
  // level). For an InformRequest, `reply` gets the response to send once
  // the trap is queued.
  std::optional<SnmpPacket> Check(std::string_view datagram, const Sender& from, std::string* reply);
  // Puts the checked traps on the queue in order, waiting for room, and
  // counts them; those that find the queue closed are dropped. Returns how
  // many went in (the first ones); empties `packets`.
  size_t Queue(std::vector<SnmpPacket>& packets);
  // Both for one datagram; returns the response to send back for an
  // accepted InformRequest, else nothing.
  std::string Handle(std::string_view datagram, const Sender& from);

 private:
  void authError(const Sender& from);

  std::vector<std::string> communities_;
  std::string listenerAddr_;
  std::shared_ptr<PacketChan> out_;
  Counters& counters_;
};

class TrapServer {
 public:
  static constexpr size_t kQueueSize = 100;

  // NewTrapServer: the server over `cfg` (already read), listening.
  static std::expected<std::unique_ptr<TrapServer>, util::Error> New(Config cfg);
  ~TrapServer();
  TrapServer(const TrapServer&) = delete;
  TrapServer& operator=(const TrapServer&) = delete;

  // Stops listening (waiting at most `stop_timeout` seconds for the
  // listener) and closes the packet queue. Further calls do nothing.
  void Stop();
  const std::shared_ptr<PacketChan>& Packets() const { return packets_; }
  const Config& GetConfig() const { return config_; }
  // The bound address (the port chosen when `port` asks for any).
  uint16_t LocalPort() const { return localPort_; }

 private:
  explicit TrapServer(Config cfg);
  util::Error listen();
  void run();

  Config config_;
  int fd_ = -1;
  int wake_ = -1;
  uint16_t localPort_ = 0;
  std::shared_ptr<PacketChan> packets_;
  std::unique_ptr<Handler> handler_;
  std::thread thread_;
  util::Chan<util::Signal> done_{1};
  bool stopped_ = false;
};

// Tests: the running server, or null.
TrapServer* RunningServerForTest();

}  // namespace kelvane::snmp::traps
