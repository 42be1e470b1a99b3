// The UDP listener: datagrams on zepstatsd_port, joined into packets by an
// assembler. Reads many datagrams per system call; a datagram longer than
// the read buffer is detected, counted as a reading error and keeps only
// its complete lines.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/zepstatsd/listeners/listener.h"
#include "pkg/zepstatsd/packets/packets.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd::listeners {

class UDPListener final : public StatsdListener {
 public:
  ~UDPListener() override;
  void Listen() override;
  void Stop() override;
  void SetReaderDemand(packets::ReaderDemand* demand) override { packetsBuffer_->SetReaderDemand(demand); }
  // The bound address, "127.0.0.1:8125" or "[::1]:8125".
  const std::string& LocalAddr() const { return localAddr_; }

  // Datagrams read by one system call at most: more than the pause lets
  // gather (see detail::ReadPacer), so that a full read means the listener
  // fell behind: three quarters of it are 53 ms of 10,000 datagrams a
  // second, so the longest pause of a large buffer (half the default flush
  // timeout) fits one read.
  static constexpr int kBatch = 704;
  // After a read the listener may pause (see detail::ReadPacer), so that a
  // stream below saturation is read in batches instead of one wake-up per
  // datagram.
  //
  // The listener keeps the flush timeout of its assembler and buffer
  // itself (they have no tasks of their own): it checks them whenever it
  // wakes, and while they hold something a blocked read gives up after the
  // flush timeout; otherwise after kIdleReadTimeout (Stop wakes a blocked
  // read at once in any case).
  static constexpr std::chrono::milliseconds kIdleReadTimeout{1000};
  // The longest pause in a default socket buffer (see
  // detail::longestPause): a slow stream is read about this often. Longer
  // would save wake-ups, but a stream that turns fast during a pause must
  // still fit the socket buffer: 256 short datagrams fill a default one,
  // 12,800 a second for 20 ms. A read that had to wait long for its first
  // datagram tells nothing of the rate, so no pause follows it.
  static constexpr std::chrono::milliseconds kLongestPause{20};
  // The scheduler slice the listener's thread asks for (see
  // util::RequestPromptWakeUps): the shortest there is.
  static constexpr std::chrono::microseconds kPromptSlice{100};
  // The socket's receive buffer, as the kernel reports it.
  double ReceiveBuffer() const { return rcvbuf_; }
  // Reads that gave up at their time-out with nothing read (the pacer
  // told the stream went quiet).
  int64_t QuietReadsForTest() const { return quietReads_.load(std::memory_order_relaxed); }

 private:
  friend std::expected<std::unique_ptr<UDPListener>, util::Error> NewUDPListener(
      const config::Config& cfg, packets::PacketsChannel* out, packets::PoolManager* pool_manager);
  UDPListener() = default;
  // What of a datagram cut at the read buffer's size is kept (its
  // complete lines); counts and logs the truncation as a read error.
  std::string_view truncated(std::string_view data);
  // Hands on what the assembler and the buffer held past the flush
  // timeout, and sets the read time-out for what is still held.
  void flushDue();
  // The read time-out for what is held (see kIdleReadTimeout).
  std::chrono::microseconds readTimeout() const;
  // After a read a signal interrupted or a time-out ended early: whether
  // the wait begun at `called` has time left, which the socket's time-out
  // is set to for the next read.
  bool resumeRead(std::chrono::steady_clock::time_point called);

  int fd_ = -1;
  std::string localAddr_;
  size_t bufferSize_ = 0;
  // Where a read puts its datagrams, left uninitialised: a page is only
  // touched once a datagram reaches it. Each datagram's first slotSize()
  // bytes land in a slot of kBatch dense ones, so that a read of short
  // datagrams (the usual kind) touches a few pages instead of one per
  // datagram; the rest of a longer one goes on into the datagram's own
  // area behind the slots, which holds bufferSize_ bytes: its first
  // slotSize() bytes, left free for the read, take a copy of the slot so
  // that the datagram lies whole in the area.
  std::unique_ptr<char[]> buffer_;
  static constexpr size_t kSlotSize = 512;
  size_t slotSize() const { return std::min(kSlotSize, bufferSize_); }
  char* slot(int i) const { return buffer_.get() + static_cast<size_t>(i) * slotSize(); }
  // Areas lie one cache line more than their size apart, so that the
  // starts of areas of a power-of-two size do not all fall into the same
  // cache sets.
  char* area(int i) const { return buffer_.get() + kBatch * slotSize() + static_cast<size_t>(i) * (bufferSize_ + 64); }
  size_t bufferBytes() const { return kBatch * (slotSize() + bufferSize_ + 64); }
  // The areas a long datagram reached since they were last given back
  // (areas [0, areasUsed_)): a burst of long datagrams touches up to 6 MB
  // of them, given back to the system once the socket falls idle.
  int areasUsed_ = 0;
  void releaseAreas();
  std::unique_ptr<packets::Buffer> packetsBuffer_;
  std::unique_ptr<packets::Assembler> packetAssembler_;
  util::Duration flushTimeout_{};
  // The socket's receive buffer, of which detail::ReadPacer decides what
  // may fill while the listener pauses.
  double rcvbuf_ = 0;
  bool readTimeoutShort_ = false;

  const listenerTelemetry* tlm_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> quietReads_{0};
  detail::RunState state_;
};

// Binds the UDP socket (bind_host or "localhost", or every interface with
// zepstatsd_non_local_traffic) on zepstatsd_port; port 0 takes a free port.
// Errors: "could not resolve udp addr: %s", "can't listen: %s", "could not
// set socket rcvbuf: %s".
[[nodiscard]] std::expected<std::unique_ptr<UDPListener>, util::Error> NewUDPListener(
    const config::Config& cfg, packets::PacketsChannel* out, packets::PoolManager* pool_manager);

// The address text NewUDPListener resolves: ":port" for every interface,
// "host:port", or "[host]:port" for a host containing ":".
std::string udpListenAddress(const config::Config& cfg);

}  // namespace kelvane::zepstatsd::listeners
