// The connection tracer: an interface and the tracer of this platform, which
// reads the TCP tables (and the UDP ones when its configuration asks)
// through the netstat collector (no byte counts, protocols or metrics).
//
//   tracer::NetstatTracer t(collector, config::PlatformConfig());
//   auto conns = t.GetConnections();     // at most MaxConnections rows
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "pkg/connprobe/collector/collector.h"
#include "pkg/connprobe/common/common.h"
#include "pkg/connprobe/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::connprobe::tracer {

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::expected<common::Connections, util::Error> GetConnections() = 0;
  virtual util::Error Start() = 0;
  virtual void Stop() = 0;
};

class NetstatTracer final : public Tracer {
 public:
  NetstatTracer(std::shared_ptr<collector::NetstatCollector> c, config::Config cfg)
      : collector_(std::move(c)), cfg_(std::move(cfg)) {}
  std::expected<common::Connections, util::Error> GetConnections() override;
  util::Error Start() override { return {}; }
  void Stop() override {}
  config::Config& TracerConfig() { return cfg_; }

 private:
  std::shared_ptr<collector::NetstatCollector> collector_;
  config::Config cfg_;
};

// The error of a tracer this platform does not have.
util::Error NotImplemented();

// One asset with its fixed file information.
struct AssetFile {
  std::string name;
  int64_t size = 0;
  uint32_t mode = 0644;
  int64_t modTime = 1577836800;  // fixed: 2020-01-01T00:00:00Z
  bool isDir = false;
  std::string bytes;
};

// The asset table: "connprobe-ebpf.o" is the kernel probe (a BPF object
// counting the TCP connections each process opens; nothing on this
// platform loads it), stored gzip-compressed and inflated here; a failure
// to inflate is "Read %q: %v". Other names: "Asset %s not found".
std::expected<AssetFile, util::Error> AssetWithInfo(const std::string& name);
std::expected<std::string, util::Error> Asset(const std::string& name);

}  // namespace kelvane::connprobe::tracer
