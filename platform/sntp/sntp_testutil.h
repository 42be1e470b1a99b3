// NTP servers for tests, each a child process on a loopback port: the
// Python responder of test/sntp_responder.py (offsets and misbehaviours)
// and a chronyd of its own (never the system's service). Tests only.
//
//   auto peer = sntp::testutil::Peer::Responder("normal", 75.0);
//   ASSERT_TRUE(peer) << peer.error().message();
//   sntp::Query("127.0.0.1", {.port = (*peer)->Port()});
//
//   auto chrony = sntp::testutil::Peer::Chronyd();  // null when chronyd is not installed
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::platform::sntp::testutil {

class Peer {
 public:
  // The responder in a mode of test/sntp_responder.py with a clock offset
  // in seconds; started and listening when returned.
  static std::expected<std::unique_ptr<Peer>, util::Error> Responder(const std::string& mode, double offset);
  // chronyd serving its local clock at stratum 8, answering valid replies
  // when returned; null when no chronyd is installed.
  static std::expected<std::unique_ptr<Peer>, util::Error> Chronyd();
  // The chronyd program: $KELVANE_CHRONYD, /usr/sbin/chronyd or the
  // unpacked copy of scripts/install-deps.sh; empty when there is none.
  static std::string ChronydPath();
  // The responder script.
  static std::string ResponderPath();

  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Port() const { return port_; }

 private:
  Peer() = default;

  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace kelvane::platform::sntp::testutil
