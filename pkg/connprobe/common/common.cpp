/*
 * Gives connection records their text names, reduced copies, a readable line and a compact binary
 * key. The reduced copies come in two kinds: some start from the full record and drop fields,
 * while another starts from an empty record and picks fields, so a newly added field is carried by
 * the first kind and left out by the second. All of these work on values and leave the source
 * record unchanged.
 */
#include "pkg/connprobe/common/common.h"

#include "pkg/util/strfmt.h"

namespace kelvane::connprobe::common {

std::string TypeText(ConnectionType t) { return t == ConnectionType::TCP ? "TCP" : "UDP"; }

std::string DirectionText(Direction d) {
  switch (d) {
    case Direction::Unknown:
      return "UNKNOWN";
    case Direction::Outgoing:
      return "OUTGOING";
    // Also takes numbers outside the enum, so a direction of 7 reads as INCOMING.
    default:
      return "INCOMING";
  }
}

std::string StateText(State s) {
  switch (s) {
    case State::Initializing:
      return "INITIALIZING";
    case State::Active:
      return "ACTIVE";
    case State::ActiveClosed:
      return "ACTIVE_CLOSED";
    default:
      return "CLOSED";
  }
}

ConnectionStats ConnectionStats::Copy() const {
  ConnectionStats c = *this;
  c.ApplicationProtocol.clear();
  c.Metrics.clear();
  return c;
}

// Goes through Copy, so the protocol and metrics are dropped too.
ConnectionStats ConnectionStats::WithUnknownDirection() const {
  ConnectionStats c = Copy();
  c.Direction = Direction::Unknown;
  return c;
}

ConnectionStats ConnectionStats::WithOnlyLocal() const {
  // Starts from defaults: direction is Unknown, state Initializing and the byte counts 0.
  ConnectionStats c;
  c.Pid = Pid;
  c.Type = Type;
  c.Family = Family;
  c.Local = Local;
  c.LocalPort = LocalPort;
  c.NetworkNamespace = NetworkNamespace;
  return c;
}

ConnectionStats ConnectionStats::WithNamespace(const std::string& ns,
                                               const std::function<bool(const std::string&)>& containsIP) const {
  // A full copy, protocol and metrics included, unlike Copy. If either end fails the test, the
  // record keeps the namespace it had.
  ConnectionStats c = *this;
  if (containsIP(Local) && containsIP(Remote)) c.NetworkNamespace = ns;
  return c;
}

// Type and family are not compared, so a TCP and a UDP record with the same pid and endpoints both
// match.
bool ConnTuple::Matches(const ConnectionStats& c) const {
  return Pid == c.Pid && Laddr == c.Local && Raddr == c.Remote && Lport == c.LocalPort && Rport == c.RemotePort;
}

std::string ConnectionStats::String() const {
  std::string ns = NetworkNamespace;
  // An empty or all-whitespace namespace selects the layout without netns, which has two spaces
  // before the bracket.
  const bool blank = ns.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) {
    return util::Sprintf("[%s] [PID: %d] [%v:%d ⇄ %v:%d] direction=%s state=%s protocol=%s  [%d bytes sent ↑ %d bytes "
                         "received ↓]",
                         TypeText(Type), Pid, Local, LocalPort, Remote, RemotePort, DirectionText(Direction),
                         StateText(State), ApplicationProtocol, SendBytes, RecvBytes);
  }
  return util::Sprintf("[%s] [PID: %d] [%v:%d ⇄ %v:%d] direction=%s state=%s netns=%s protocol=%s [%d bytes sent ↑ %d "
                       "bytes received ↓]",
                       TypeText(Type), Pid, Local, LocalPort, Remote, RemotePort, DirectionText(Direction),
                       StateText(State), NetworkNamespace, ApplicationProtocol, SendBytes, RecvBytes);
}

std::string ConnectionStats::ByteKey() const {
  std::string out;
  // Pid is widened before the shift, which would overflow 32 bits. Pid 1234, ports 80 and 40000
  // give the bytes 40 9c 50 00 d2 04 00 00; shifting them out low byte first makes the key the
  // same on any host.
  const uint64_t a = (uint64_t{Pid} << 32) | (uint64_t{LocalPort} << 16) | RemotePort;
  for (int i = 0; i < 8; i++) out += static_cast<char>((a >> (8 * i)) & 0xff);
  out += Local;
  const uint32_t b = (uint32_t{static_cast<uint8_t>(Direction)} << 16) | (uint32_t{static_cast<uint8_t>(Family)} << 8) |
                     static_cast<uint8_t>(Type);
  for (int i = 0; i < 4; i++) out += static_cast<char>((b >> (8 * i)) & 0xff);
  out += Remote;
  return out;
}

}  // namespace kelvane::connprobe::common
