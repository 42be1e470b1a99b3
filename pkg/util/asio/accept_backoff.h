// The pause of a server's accepting after an accept that failed for want of
// a resource (descriptors, memory: the client stays in the backlog, so at
// once again would spin) or was turned away: 5 ms first, doubling while the
// failures go on, at most a second; a connection taken starts it over. The
// one rule of every listener in the tree (listen.h's loop and the poll-loop
// server's). No Asio here.
//
//   asioutil::AcceptBackoff backoff;
//   ... accept failed:  pause for backoff.Next();
//   ... accepted:       backoff.Reset();
#pragma once

#include <algorithm>
#include <chrono>

namespace kelvane::asioutil {

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{5};
  static constexpr std::chrono::milliseconds kLongest{1000};

  explicit AcceptBackoff(std::chrono::milliseconds first = kFirst) : first_(std::clamp(first, Ms(1), kLongest)) {}

  // The pause before the next try, and the one after it doubled.
  [[nodiscard]] std::chrono::milliseconds Next() {
    pause_ = pause_.count() == 0 ? first_ : std::min(pause_ * 2, kLongest);
    return pause_;
  }
  // A connection was taken: the next failure pauses `first` again.
  void Reset() { pause_ = Ms(0); }
  // Whether the last try failed (no connection taken since).
  [[nodiscard]] bool Failing() const { return pause_.count() != 0; }

 private:
  using Ms = std::chrono::milliseconds;
  const Ms first_;
  Ms pause_{0};
};

}  // namespace kelvane::asioutil
