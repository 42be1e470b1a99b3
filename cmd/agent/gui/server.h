// The GUI's HTTP server (server.cpp holds Beast). Listen binds the port;
// StartServing starts the I/O thread once the router's secrets are set.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "cmd/agent/gui/internal.h"

namespace kelvane::agent::gui {

// How long a stop waits for the requests running on the work lane (a flare
// being built, a check run); after that their thread is let go, counted,
// and their answers are dropped.
inline constexpr std::chrono::seconds kStopWait{3};

// What the server could not take: new clients refused at its bound of open
// connections (every one being served) and accepts that failed; each is
// also logged, at most once a minute.
struct ConnCounts {
  uint64_t refused = 0;
  uint64_t acceptFailures = 0;
};

class Server {
 public:
  virtual ~Server() = default;
  virtual int Port() const = 0;
  virtual ConnCounts Counts() const = 0;
  // Closes the listener and every connection; joins the threads (see
  // kStopWait for the work lane's).
  virtual void Stop() = 0;
  // The two halves of Stop, for servers stopped together under one
  // deadline: BeginStop closes the listener and every connection, ends the
  // I/O thread and tells the work lane to stop, waiting for nothing that may
  // hang; Stop(deadline) waits for the requests still running until
  // `deadline`, then lets them go (counted, logged).
  virtual void BeginStop() = 0;
  virtual void Stop(std::chrono::steady_clock::time_point deadline) = 0;
};

// Binds "127.0.0.1:" + port ("0" picks a free one).
[[nodiscard]] std::expected<std::unique_ptr<Server>, util::Error> Listen(const std::string& port,
                                                                         std::shared_ptr<const Router> router);
[[nodiscard]] util::Error StartServing(Server& s);

}  // namespace kelvane::agent::gui
