#include "pkg/connprobe/tracer/tracer.h"

#include <zlib.h>

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::connprobe::tracer {

#ifdef KELVANE_CONNPROBE_EBPF_ASSET
extern const uint8_t kConnprobeEbpfGz[];
extern const size_t kConnprobeEbpfGzSize;
#endif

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

namespace {

constexpr const char* kProbeName = "connprobe-ebpf.o";
// The stored object never grows past this once inflated.
constexpr size_t kMaxProbeBytes = 8 << 20;

std::expected<std::string, util::Error> Gunzip(const uint8_t* data, size_t size) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(util::Error("cannot start inflating"));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > kMaxProbeBytes) rc = Z_MEM_ERROR;
  }
  const std::string msg = z.msg ? z.msg : "";
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected(util::Error(msg.empty() ? "unexpected EOF" : msg));
  return out;
}

}  // namespace

std::expected<AssetFile, util::Error> AssetWithInfo(const std::string& name) {
  if (name != kProbeName) return std::unexpected(util::Errorf("Asset %s not found", name));
#ifdef KELVANE_CONNPROBE_EBPF_ASSET
  auto bytes = Gunzip(kConnprobeEbpfGz, kConnprobeEbpfGzSize);
#else
  std::expected<std::string, util::Error> bytes =
      std::unexpected(util::Error("the kernel probe was not compiled: no clang was found when the agent was built"));
#endif
  if (!bytes) return std::unexpected(util::Errorf("Read %q: %v", name, bytes.error()));
  AssetFile f;
  f.name = name;
  f.size = static_cast<int64_t>(bytes->size());
  f.bytes = std::move(*bytes);
  return f;
}

std::expected<std::string, util::Error> Asset(const std::string& name) {
  auto f = AssetWithInfo(name);
  if (!f) return std::unexpected(f.error());
  return std::move(f->bytes);
}

}  // namespace kelvane::connprobe::tracer
