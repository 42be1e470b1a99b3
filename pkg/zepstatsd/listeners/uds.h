// The Unix datagram socket listener: datagrams on zepstatsd_socket, each
// read straight into a pooled packet (no copy), many per system call.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/zepstatsd/listeners/listener.h"
#include "pkg/zepstatsd/packets/packets.h"
#include "pkg/zepstatsd/replay/capture.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config


namespace kelvane::zepstatsd::listeners {

class UDSListener final : public StatsdListener {
 public:
  ~UDSListener() override;
  void Listen() override;
  void Stop() override;
  void SetReaderDemand(packets::ReaderDemand* demand) override { packetsBuffer_->SetReaderDemand(demand); }
  const std::string& Path() const { return path_; }
  // Origin detection cannot be enabled on this platform.
  bool OriginDetection() const { return false; }

  static constexpr int kBatch = 32;
  // Pause after a short read, so a light stream is read in batches.
  static constexpr std::chrono::microseconds kCoalesce{500};

 private:
  friend std::expected<std::unique_ptr<UDSListener>, util::Error> NewUDSListener(
      const config::Config& cfg, packets::PacketsChannel* out, packets::PoolManager* pool_manager,
      replay::TrafficCapture* capture);
  UDSListener() = default;
  // While a capture runs: one datagram, received at `receivedNs`, handed to
  // the capture's queue (waiting while it is full) before it goes on.
  void HandOver(packets::Packet* p, size_t length, int64_t receivedNs);

  int fd_ = -1;
  std::string path_;
  packets::PoolManager* sharedPacketPoolManager_ = nullptr;
  replay::TrafficCapture* trafficCapture_ = nullptr;
  std::unique_ptr<packets::Buffer> packetsBuffer_;
  const listenerTelemetry* tlm_ = nullptr;
  std::atomic<bool> stopping_{false};
  detail::RunState state_;
};

// Binds a datagram socket at zepstatsd_socket, replacing a stale socket
// file, with mode 0722. Errors: "zepstatsd-uds: cannot reuse %s socket
// path: path already exists and is not a UNIX socket", "zepstatsd-usd:
// cannot remove stale UNIX socket: %v", "can't listen: %s", "can't set the
// socket at write only: %s", "could not set socket rcvbuf: %s". With a
// capture (may be null), the pool manager is registered with its writer
// (its refusal ends the creation), and while it runs every datagram read
// is handed to it as received: the packet goes back to the pool once the
// worker and the writer have both released it.
[[nodiscard]] std::expected<std::unique_ptr<UDSListener>, util::Error> NewUDSListener(
    const config::Config& cfg, packets::PacketsChannel* out, packets::PoolManager* pool_manager,
    replay::TrafficCapture* capture = nullptr);

}  // namespace kelvane::zepstatsd::listeners
