// The network log input: for every source of type "tcp" a TCP listener on
// its port whose connections are each cut into lines; for every source of
// type "udp" a UDP socket whose datagrams are lines. Lines become messages
// of the source, without identifier or offset.
//
//   listener::Options opts = listener::OptionsFromConfig(cfg);   // logs_config.frame_size
//   listener::Launcher launcher(sources, *pipelineProvider, opts);
//   launcher.Start();
//   sources.AddSource(tcpSource);     // its port is listened on at once
//   launcher.Stop();                  // every listener and connection closed, lines handed over
//
// All sockets of all sources share one event loop thread (plus one thread
// that receives sources): never a thread per listener or connection, and
// every operation on a connection (reads, the idle check, close) runs on
// that loop. A TCP connection that sends nothing for the idle timeout is
// closed; at the connection limit the longest-idle one makes room for a
// new sender. A
// connection whose pipeline is full stops being read until the pipeline
// takes its lines again; other connections go on. An accept that fails
// for want of descriptors or memory pauses the listener, which keeps its
// port and the clients in its backlog; one that fails for its client alone
// is passed over. A removed source's listener is closed, so a changed
// source can take its port again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pkg/logs/config/sources.h"
#include "pkg/logs/decoder/decoder.h"
#include "pkg/logs/pipeline/pipeline.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::input::listener {

inline constexpr int64_t kDefaultFrameSize = 9000;

inline constexpr std::chrono::nanoseconds kDefaultIdleTimeout = std::chrono::minutes(5);

struct Options {
  // Read buffer of every TCP read and the largest datagram payload kept.
  int64_t frameSize = kDefaultFrameSize;
  // Connections one TCP listener keeps open. A new one at the limit takes
  // the place of the connection that has waited longest for data; when
  // every open connection is busy (its pipeline full), it is refused.
  size_t maxConnections = 1000;
  // How long a TCP connection may send nothing before it is closed, for
  // sources without their own "idle_timeout"; 0: no limit.
  std::chrono::nanoseconds idleTimeout = kDefaultIdleTimeout;
  decoder::Settings decoderSettings;
};

// `logs_config.frame_size` (a value of 0 or below gives 9000 with a
// warning), `logs_config.tcp_idle_timeout` (below 0 gives no limit) and
// the decoder settings.
Options OptionsFromConfig(const ::kelvane::config::Config& cfg);

// Counters of the network input (the connections' also published as the
// telemetry counters
// logs_tcp_listener.connections_{accepted,refused,evicted,idle_closed}).
struct Stats {
  std::atomic<int64_t> connectionsRefused{0};
  std::atomic<int64_t> connectionsAccepted{0};
  // Closed at the connection limit to make room for a new one.
  std::atomic<int64_t> connectionsEvicted{0};
  // Closed after sending nothing for the idle timeout.
  std::atomic<int64_t> connectionsIdleClosed{0};
  // Accepts that failed but for their client (out of descriptors or memory:
  // the listener pauses; the listening socket's own error: it is made anew).
  std::atomic<int64_t> acceptFailures{0};
};

class Launcher {
 public:
  Launcher(config::LogSources& sources, pipeline::Provider& pipelineProvider, Options options);
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  void Start();
  // Closes every listener and connection; returns once their lines are
  // handed over. A second call returns at once.
  void Stop();

  const Stats& GetStats() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Fits a datagram to the frame size: one longer than `frameSize` keeps
// its first `frameSize` bytes and a line feed; a non-empty one without a
// final line feed gets one.
void FitDatagram(std::string& datagram, size_t frameSize);

}  // namespace kelvane::logs::input::listener
