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
  static constexpr size_t kCaptureBatch = 256;
  static constexpr std::chrono::milliseconds kCaptureWait{50};
  // Pause after a short read, so a light stream is read in batches.
  static constexpr std::chrono::microseconds kCoalesce{500};

 private:
  friend std::expected<std::unique_ptr<UDSListener>, util::Error> NewUDSListener(
      const config::Config& cfg, packets::PacketsChannel* out, packets::PoolManager* pool_manager,
      replay::TrafficCapture* capture);
  UDSListener() = default;
  // While a capture runs: the datagrams of one read, for the capture.
  void HandOver(std::span<packets::Packet* const> packets, std::span<const size_t> lengths);
  // Hands what was gathered for the capture over when it is kCaptureBatch
  // datagrams or its first is kCaptureWait old, or `force`: one wake-up of
  // the capture task per many reads.
  void FlushCaptured(bool force);

  int fd_ = -1;
  std::string path_;
  packets::PoolManager* sharedPacketPoolManager_ = nullptr;
  replay::TrafficCapture* trafficCapture_ = nullptr;
  // Datagrams read for the capture, not yet handed over (Listen's only).
  std::vector<replay::CaptureBuffer> captured_;
  std::chrono::steady_clock::time_point capturedSince_{};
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
