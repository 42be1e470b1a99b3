#include "pkg/connprobe/tracer/tracer.h"

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::connprobe::tracer {

util::Error NotImplemented() { return util::Error("BPF-based network tracing not implemented on non-linux systems"); }

std::expected<common::Connections, util::Error> NetstatTracer::GetConnections() {
  std::vector<common::ConnectionStats> all;
  if (cfg_.CollectTCPConns) {
    auto tcp = collector_->GetTCPConnections();
    if (!tcp) return std::unexpected(tcp.error());
    all = std::move(*tcp);
  }
  if (cfg_.CollectUDPConns) {
    auto udp = collector_->GetUDPConnections();
    if (!udp) return std::unexpected(udp.error());
    all.insert(all.end(), std::make_move_iterator(udp->begin()), std::make_move_iterator(udp->end()));
  }
  common::Connections out;
  const size_t max = cfg_.MaxConnections > 0 ? static_cast<size_t>(cfg_.MaxConnections) : 0;
  if (all.size() > max) {
    (void)log::Warnf("Exceeded maximum connections %d", cfg_.MaxConnections);
    all.resize(max);
  }
  out.Conns = std::move(all);
  return out;
}

std::expected<std::string, util::Error> Asset(const std::string& name) {
  if (name == "connprobe-ebpf.o") return std::string("\x7f" "ELF placeholder: no kernel probe on this platform");
  return std::unexpected(util::Errorf("Asset %s not found", name));
}

}  // namespace kelvane::connprobe::tracer
