// The netstat collector: the host's TCP connections read from
// /proc/net/tcp and /proc/net/tcp6 under an injectable root, each with
// the processes that own its socket (one row per owner, as `ss -p` lists
// them; no owner: pid 0), its state and its direction.
//
//   collector::NetstatCollector c(std::make_shared<collector::ProcNetstat>());
//   auto v4 = c.GetTCPv4Connections();
//
// Direction: a listening row and a half-open accepted row are incoming; an
// established or opening row is incoming when its process listens on its
// local port at its local address or at its family's wildcard address,
// judged over the whole read (both tables), else outgoing.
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
  // All rows of "tcp4", "tcp6" (others: none); a missing table: none.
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
  bool ownersFresh_ = false;  // built by the tcp4 read for the tcp6 read after it
};

class NetstatCollector {
 public:
  explicit NetstatCollector(std::shared_ptr<NetstatConnectionCollector> source) : source_(std::move(source)) {}
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetTCPv4Connections();
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetTCPv6Connections();
  // Both tables with one listening set: IPv4 rows, then IPv6 rows.
  std::expected<std::vector<common::ConnectionStats>, util::Error> GetTCPConnections();

 private:
  std::shared_ptr<NetstatConnectionCollector> source_;
};

// Turns the rows of one read into connections (listening set first).
std::vector<common::ConnectionStats> ToConnections(const std::vector<Row>& v4, const std::vector<Row>& v6);

}  // namespace kelvane::connprobe::collector
