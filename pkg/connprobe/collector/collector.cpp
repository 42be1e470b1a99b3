/*
 * Turns the kernel's socket tables under /proc/net into connection records with owner, state and
 * direction. ProcNetstat parses a table into rows and finds the owning processes by socket inode;
 * ToConnections and ToUDPConnections turn rows into ConnectionStats; NetstatCollector picks the
 * tables and passes on a source's error. Two things persist between calls: the inode-to-process
 * map, which a v6 read reuses after a v4 read, and the listening ports, from which TCP directions
 * are decided. Reading v4 before v6 is therefore what saves the second walk over all processes.
 */
#include "pkg/connprobe/collector/collector.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <map>

namespace kelvane::connprobe::collector {
namespace {

using common::ConnectionFamily;
using common::ConnectionStats;
using common::ConnectionType;
using common::Direction;
using common::State;

// Splits on runs of blanks and tabs, so padding yields no empty fields. The results are views into
// the line and are valid only as long as its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

// The direction is a first guess from the state alone. ESTABLISHED counts as outgoing until
// ToConnections finds a matching listener, and an empty or unknown name gives an active state with
// no direction.
std::pair<State, Direction> StateAndDirection(const std::string& name) {
  if (name == "CLOSED") return {State::Closed, Direction::Unknown};
  if (name == "LISTEN") return {State::Active, Direction::Incoming};
  if (name == "SYN_SENT") return {State::Initializing, Direction::Outgoing};
  if (name == "SYN_RECEIVED") return {State::Initializing, Direction::Incoming};
  if (name == "ESTABLISHED") return {State::Active, Direction::Outgoing};
  if (name == "FIN_WAIT_1" || name == "FIN_WAIT_2" || name == "CLOSE_WAIT" || name == "CLOSING" ||
      name == "LAST_ACK" || name == "TIME_WAIT" || name == "DELETE") {
    return {State::ActiveClosed, Direction::Unknown};
  }
  return {State::Active, Direction::Unknown};
}

}  // namespace

std::string StateName(int st) {
  // Indexed by the kernel's TCP state number, so the order must not change: "0A" in the table is
  // 10, LISTEN. Numbers 3 and 12 are both forms of a half-open incoming connection and share a
  // name.
  static const char* names[] = {"",          "ESTABLISHED", "SYN_SENT",   "SYN_RECEIVED", "FIN_WAIT_1",
                                "FIN_WAIT_2", "TIME_WAIT",  "CLOSED",     "CLOSE_WAIT",   "LAST_ACK",
                                "LISTEN",    "CLOSING",     "SYN_RECEIVED"};
  if (st < 1 || st > 12) return "";
  return names[st];
}

bool ParseAddress(std::string_view text, bool v6, std::string& addr, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon), ph = text.substr(colon + 1);
  unsigned p = 0;
  if (std::from_chars(ph.data(), ph.data() + ph.size(), p, 16).ec != std::errc() || p > 0xffff) return false;
  port = static_cast<uint16_t>(p);
  char buf[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    // The exact length is checked first because the parse below reads 8 characters without looking
    // at the size.
    if (hex.size() != 8) return false;
    uint32_t w = 0;
    if (std::from_chars(hex.data(), hex.data() + 8, w, 16).ec != std::errc()) return false;
    in_addr a{};
    a.s_addr = w;  // the word as the kernel holds it
    if (!::inet_ntop(AF_INET, &a, buf, sizeof buf)) return false;
  } else {
    if (hex.size() != 32) return false;
    in6_addr a{};
    // An IPv6 address is printed as four words, each in the machine's own byte order, so each is
    // converted and copied back separately. For ::1 the last word reads "01000000", which a
    // little-endian machine stores as 00 00 00 01.
    for (int i = 0; i < 4; i++) {
      uint32_t w = 0;
      if (std::from_chars(hex.data() + 8 * i, hex.data() + 8 * i + 8, w, 16).ec != std::errc()) return false;
      std::memcpy(reinterpret_cast<uint8_t*>(&a) + 4 * i, &w, 4);
    }
    if (!::inet_ntop(AF_INET6, &a, buf, sizeof buf)) return false;
  }
  addr = buf;
  return true;
}

// An unknown kind gives no rows rather than an error. The file name comes from the kind: "tcp4"
// reads net/tcp and "tcp6" reads net/tcp6.
std::expected<std::vector<Row>, util::Error> ProcNetstat::GetConnections(const std::string& kind) {
  const bool udp = kind == "udp4" || kind == "udp6";
  if (kind != "tcp4" && kind != "tcp6" && !udp) return std::vector<Row>{};
  const bool v6 = kind == "tcp6" || kind == "udp6";
  auto text = proc_.ReadFile("net/" + kind.substr(0, 3) + (v6 ? "6" : ""));
  if (!text) return std::vector<Row>{};  // no such table: no rows
  // A v4 read rebuilds the owner map and a v6 read after it reuses that map once. A second v6 read
  // in a row finds the flag cleared and rebuilds.
  if (!v6 || !ownersFresh_) {
    owners_.clear();
    for (int32_t pid : proc_.Pids()) {
      // Several processes can hold the same socket, for example after a fork, so an inode maps to
      // a list of pids.
      for (uint64_t inode : proc_.SocketInodes(pid)) owners_[inode].push_back(static_cast<uint32_t>(pid));
    }
  }
  ownersFresh_ = !v6;
  std::vector<Row> rows;
  std::string_view t(*text);
  size_t pos = t.find('\n');  // the heading
  while (pos != std::string_view::npos && pos < t.size()) {
    size_t end = t.find('\n', pos + 1);
    const std::string_view line = t.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    // Moves on before any of the skips below, so a rejected line cannot be read again. After a
    // last line without a newline, pos is npos and the loop ends.
    pos = end;
    auto f = Fields(line);
    // Field 1 is the local end, 2 the remote end, 3 the state and 9 the inode, so ten fields are
    // needed. The empty text after the final newline is dropped here too.
    if (f.size() < 10) continue;
    Row r;
    if (!ParseAddress(f[1], v6, r.local, r.localPort) || !ParseAddress(f[2], v6, r.remote, r.remotePort)) continue;
    int st = 0;
    std::from_chars(f[3].data(), f[3].data() + f[3].size(), st, 16);
    r.state = StateName(st);
    if (udp) {
      // A UDP socket listens unless it is connected; an unconnected one has
      // no remote end.
      r.state = st == 1 ? "ESTABLISHED" : "LISTEN";
      if (st != 1) {
        r.remote.clear();
        r.remotePort = 0;
      }
    }
    uint64_t inode = 0;
    std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode);
    // Inode 0 means that no socket is attached, so it is not looked up.
    auto it = inode == 0 ? owners_.end() : owners_.find(inode);
    if (it == owners_.end()) {
      rows.push_back(std::move(r));  // no owner that this reader can see
      continue;
    }
    // A socket held by two processes gives two rows that differ only in pid.
    for (uint32_t pid : it->second) {
      Row o = r;
      o.pid = pid;
      rows.push_back(std::move(o));
    }
  }
  return rows;
}

// Stamps each listener with the number of this read. One missing from later reads is kept until
// its age reaches kForgetAfterReads, so connections it accepted can still be recognised after it
// closes. SYN_RECEIVED counts as well, since such a row implies a listener on its local port.
void ListeningPorts::Read(const std::vector<Row>& v4, const std::vector<Row>& v6) {
  ++reads_;
  for (const auto* rows : {&v4, &v6}) {
    for (const auto& r : *rows) {
      if (r.state == "LISTEN" || r.state == "SYN_RECEIVED") seen_[{r.pid, r.localPort, r.local}] = reads_;
    }
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = reads_ - it->second >= kForgetAfterReads ? seen_.erase(it) : std::next(it);
  }
  // Over the limit, the entry seen longest ago goes first, at the cost of one full scan per
  // removal.
  while (seen_.size() > kMaxEntries) {
    auto oldest = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    seen_.erase(oldest);
  }
}

std::vector<ConnectionStats> ToUDPConnections(const std::vector<Row>& v4, const std::vector<Row>& v6) {
  std::vector<ConnectionStats> out;
  out.reserve(v4.size() + v6.size());
  for (const auto* rows : {&v4, &v6}) {
    for (const auto& r : *rows) {
      ConnectionStats c;
      c.Pid = r.pid;
      c.Type = ConnectionType::UDP;
      c.Family = rows == &v6 ? ConnectionFamily::IPv6 : ConnectionFamily::IPv4;
      c.Local = r.local;
      c.Remote = r.remote;
      c.LocalPort = r.localPort;
      c.RemotePort = r.remotePort;
      // Only the state is taken: both "LISTEN" and "ESTABLISHED" come out as active, and UDP rows
      // get no direction.
      c.State = StateAndDirection(r.state).first;
      c.Direction = Direction::Unknown;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<ConnectionStats> ToConnections(const std::vector<Row>& v4, const std::vector<Row>& v6,
                                           ListeningPorts& listening) {
  // The listeners of this read join those of earlier reads before any
  // direction is decided.
  listening.Read(v4, v6);
  std::vector<ConnectionStats> out;
  out.reserve(v4.size() + v6.size());
  for (const auto* rows : {&v4, &v6}) {
    const bool v6rows = rows == &v6;
    for (const auto& r : *rows) {
      ConnectionStats c;
      c.Pid = r.pid;
      c.Type = ConnectionType::TCP;
      c.Family = v6rows ? ConnectionFamily::IPv6 : ConnectionFamily::IPv4;
      c.Local = r.local;
      c.Remote = r.remote;
      c.LocalPort = r.localPort;
      c.RemotePort = r.remotePort;
      auto [state, dir] = StateAndDirection(r.state);
      c.State = state;
      if (dir != Direction::Incoming) {
        const std::string wildcard = v6rows ? "::" : "0.0.0.0";
        if (listening.Contains({r.pid, r.localPort, r.local}) || listening.Contains({r.pid, r.localPort, wildcard}) ||
            (v6rows && r.local.starts_with("::ffff:") && listening.Contains({r.pid, r.localPort, "0.0.0.0"}))) {
          dir = Direction::Incoming;
        }
      }
      c.Direction = dir;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Both tables go into one ToConnections call and so count as one read for the ageing of listeners.
// An error from either returns before the listeners are touched.
std::expected<std::vector<ConnectionStats>, util::Error> NetstatCollector::GetTCPConnections() {
  auto v4 = source_->GetConnections("tcp4");
  if (!v4) return std::unexpected(v4.error());
  auto v6 = source_->GetConnections("tcp6");
  if (!v6) return std::unexpected(v6.error());
  return ToConnections(*v4, *v6, listening_);
}

std::expected<std::vector<ConnectionStats>, util::Error> NetstatCollector::GetTCPv4Connections() {
  auto v4 = source_->GetConnections("tcp4");
  if (!v4) return std::unexpected(v4.error());
  // The empty v6 side still counts as a read, so IPv6 listeners remembered from earlier calls grow
  // older here.
  return ToConnections(*v4, {}, listening_);
}

std::expected<std::vector<ConnectionStats>, util::Error> NetstatCollector::GetTCPv6Connections() {
  auto v6 = source_->GetConnections("tcp6");
  if (!v6) return std::unexpected(v6.error());
  // IPv4 listeners remembered from earlier reads can still decide the direction of mapped
  // addresses.
  return ToConnections({}, *v6, listening_);
}

// UDP reads leave the remembered TCP listeners alone and do not age them.
std::expected<std::vector<ConnectionStats>, util::Error> NetstatCollector::GetUDPConnections() {
  auto v4 = source_->GetConnections("udp4");
  if (!v4) return std::unexpected(v4.error());
  auto v6 = source_->GetConnections("udp6");
  if (!v6) return std::unexpected(v6.error());
  return ToUDPConnections(*v4, *v6);
}

std::expected<std::vector<ConnectionStats>, util::Error> NetstatCollector::GetUDPv4Connections() {
  auto v4 = source_->GetConnections("udp4");
  if (!v4) return std::unexpected(v4.error());
  return ToUDPConnections(*v4, {});
}

std::expected<std::vector<ConnectionStats>, util::Error> NetstatCollector::GetUDPv6Connections() {
  auto v6 = source_->GetConnections("udp6");
  if (!v6) return std::unexpected(v6.error());
  return ToUDPConnections({}, *v6);
}

}  // namespace kelvane::connprobe::collector
