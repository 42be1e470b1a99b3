// The netstat collector: the host's TCP and UDP sockets read from
// /proc/net/{tcp,tcp6,udp,udp6} under an injectable root, each with the
// processes that own its socket (one row per owner, as `ss -p` lists them;
// no owner: pid 0), its state and its direction.
//
//   collector::NetstatCollector c(std::make_shared<collector::ProcNetstat>());
//   auto v4 = c.GetTCPv4Connections();
//
// Direction: a listening row and a half-open accepted row are incoming; an
// established or opening row is incoming when its process listens on its
// local port at its local address or at its family's wildcard address,
// judged over the whole read (both tables) and over the listeners of
// earlier reads, else outgoing. A listener is remembered until it has been
// missing from 10 reads (so a connection outliving its listener stays
// incoming), at most 65536 of them. UDP rows have no direction.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/connprobe/common/common.h"
#include "platform/procfs/procfs.h"
#include "pkg/util/error.h"

namespace kelvane::connprobe::collector {

// One row of a table, for one owning process.
struct Row {
  std::string local;
  uint16_t localPort = 0;
  std::string remote;
  uint16_t remotePort = 0;
  uint32_t pid = 0;
  std::string state;  // "ESTABLISHED", "LISTEN", ...
};

// The state name of a /proc/net/tcp state number (1 to 12); "" otherwise.
std::string StateName(int st);
// Parses "0100007F:1F90" (address words in host order, port in hex).
bool ParseAddress(std::string_view text, bool v6, std::string& addr, uint16_t& port);

// Where the rows come from.
class NetstatConnectionCollector {
 public:
  virtual ~NetstatConnectionCollector() = default;
  // All rows of "tcp4", "tcp6", "udp4", "udp6" (others: none); a missing
  // table: none.
  virtual std::expected<std::vector<Row>, util::Error> GetConnections(const std::string& kind) = 0;
};

// The rows of /proc/net/tcp{,6} with owners found by socket inode over
// /proc/*/fd. The owner map is built once per pair of tcp4 and tcp6 reads.
class ProcNetstat final : public NetstatConnectionCollector {
 public:
  explicit ProcNetstat(std::string procRoot = "/proc") : proc_(std::move(procRoot)) {}
  std::expected<std::vector<Row>, util::Error> GetConnections(const std::string& kind) override;

 private:
  platform::procfs::Proc proc_;
  std::map<uint64_t, std::vector<uint32_t>> owners_;
  bool ownersFresh_ = false;  // built by a v4 read for the v6 read after it
};

// (pid, local port, local address) of a listening socket.
using ListenerKey = std::tuple<uint32_t, uint16_t, std::string>;

// The listeners seen by the reads of one collector.
class ListeningPorts {
 public:
  static constexpr uint64_t kForgetAfterReads = 10;
  static constexpr size_t kMaxEntries = 65536;
  // Starts a read: the rows' listeners are added (or seen again).
  void Read(const std::vector<Row>& v4, const std::vector<Row>& v6);
  bool Contains(const ListenerKey& k) const { return seen_.contains(k); }
  size_t size() const { return seen_.size(); }

 private:
  std::map<ListenerKey, uint64_t> seen_;  // -> the read that saw it last
  uint64_t reads_ = 0;
};

class NetstatCollector {
 public:
  explicit NetstatCollector(std::shared_ptr<NetstatConnectionCollector> source) : source_(std::move(source)) {}
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetTCPv4Connections();
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetTCPv6Connections();
  // Both tables with one listening set: IPv4 rows, then IPv6 rows.
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetTCPConnections();
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetUDPv4Connections();
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetUDPv6Connections();
  // IPv4 rows, then IPv6 rows.
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetUDPConnections();

 private:
  std::shared_ptr<NetstatConnectionCollector> source_;
  ListeningPorts listening_;
};

// Turns the TCP rows of one read into connections (the read's listeners
// entered into `listening` first).
std::vector<common::ConnectionStats> ToConnections(const std::vector<Row>& v4, const std::vector<Row>& v6,
                                                   ListeningPorts& listening);
// UDP rows: state from the name, direction unknown.
std::vector<common::ConnectionStats> ToUDPConnections(const std::vector<Row>& v4, const std::vector<Row>& v6);

}  // namespace kelvane::connprobe::collector
