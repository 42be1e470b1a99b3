// The named-pipe listener: clients of the pipe zepstatsd_pipe_name (a Unix
// stream socket from platform/pipe on this system) write lines; complete
// lines are handed to the assembler as one block per read.
//
// One task serves the pipe and all its clients (readiness polling), each
// client with its own read buffer of zepstatsd_buffer_size bytes. A line
// longer than that buffer is refused whole: its bytes are dropped up to and
// including its line feed and counted as a reading error, never handed on
// as a fragment.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/zepstatsd/listeners/listener.h"
#include "pkg/zepstatsd/packets/packets.h"

namespace kelvane::config {
class Config;
}  // namespace kelvane::config

namespace kelvane::zepstatsd::listeners {

// The line handling of one pipe client: a buffer filled by reads, complete
// lines taken out as one block, an unfinished tail kept for the next read.
class PipeLineReader {
 public:
  explicit PipeLineReader(std::vector<char> buffer) : buf_(std::move(buffer)) {}
  // Where the next read goes.
  char* readPtr() { return buf_.data() + fill_; }
  size_t readRoom() const { return buf_.size() - fill_; }
  // After a read of `n` bytes: calls `block` with the complete lines (up to
  // and including the last line feed), and `refused` once per line that
  // did not fit in the buffer.
  void onRead(size_t n, const std::function<void(std::string_view)>& block, const std::function<void()>& refused);
  // Bytes of an unfinished line held.
  size_t pending() const { return fill_; }

 private:
  std::vector<char> buf_;
  size_t fill_ = 0;
  bool discarding_ = false;  // inside a refused line, until its line feed
};

class NamedPipeListener final : public StatsdListener {
 public:
  ~NamedPipeListener() override;
  void Listen() override;
  void Stop() override;
  void SetReaderDemand(packets::ReaderDemand* demand) override {
    packetManager_->PacketsBuffer.SetReaderDemand(demand);
  }
  // The pipe address, "\\.\pipe\" followed by the name.
  const std::string& Address() const { return address_; }
  // Clients connected right now.
  int32_t activeConnCount() const { return activeConnCount_.load(); }

 private:
  friend std::expected<std::unique_ptr<NamedPipeListener>, util::Error> NewNamedPipeListener(
      const config::Config& cfg, std::string_view pipe_name, packets::PacketsChannel* out,
      packets::PoolManager* pool_manager);
  NamedPipeListener() = default;

  int listenFd_ = -1;
  std::string address_;
  std::unique_ptr<packets::PacketManager> packetManager_;
  const listenerTelemetry* tlm_ = nullptr;
  std::atomic<int32_t> activeConnCount_{0};
  detail::WakeFd stop_;
  detail::RunState state_;
};

// Listens on "\\.\pipe\" + pipe_name. A failure is returned unchanged.
[[nodiscard]] std::expected<std::unique_ptr<NamedPipeListener>, util::Error> NewNamedPipeListener(
    const config::Config& cfg, std::string_view pipe_name, packets::PacketsChannel* out,
    packets::PoolManager* pool_manager);

}  // namespace kelvane::zepstatsd::listeners
