// The connection tracer: an interface and the tracer of this platform, which
// reads the TCP tables (and the UDP ones when its configuration asks)
// through the netstat collector (no byte counts, protocols or metrics).
//
//   tracer::NetstatTracer t(collector, config::PlatformConfig());
//   auto conns = t.GetConnections();     // at most MaxConnections rows
#pragma once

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

// The asset table: "connprobe-ebpf.o" holds placeholder bytes (nothing
// asks for it); other names: "Asset %s not found".
std::expected<std::string, util::Error> Asset(const std::string& name);

}  // namespace kelvane::connprobe::tracer
