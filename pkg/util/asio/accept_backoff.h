// What a listener does after a failed accept, the one rule of every
// listener in the tree (listen.h's loop, the close-on-exec accept of
// cloexec.h, the poll-loop server's, the logs TCP listener's): an error of
// the client's own is passed over and the next connection taken at once;
// any other pauses the accepts (AcceptBackoff), the listener kept, lest the
// loop spin on a client that stays in the backlog; an error of the
// listening socket's own may instead be mended with a new socket where the
// listener can make one. No Asio here.
//
//   asioutil::AcceptBackoff backoff;
//   ... accept failed:
//   if (asioutil::AcceptFailureOf(errno) == asioutil::AcceptFailure::Client) continue;  // the next, at once
//   pause for backoff.Next();  // (or, for AcceptFailure::Listener, a new listening socket)
//   ... accepted: backoff.Reset();
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace kelvane::asioutil {

// Why an accept failed (would-block aside: none was pending).
enum class AcceptFailure {
  // The client's own: it left, or its network went away (the errors Linux
  // passes on from a pending connection, which leaves the backlog with
  // it), or a signal came (EINTR). The next is taken at once.
  Client,
  // A want of resources (descriptors, memory): the client stays in the
  // backlog, the listener readable, so at once again would spin. Accepts
  // pause, the listener kept.
  Resources,
  // Any other (EINVAL, EBADF, ENOTSOCK: the listening socket's own trouble,
  // or an error not known): accepts pause, so that a lasting one cannot
  // spin; a new listening socket may mend it.
  Listener,
};

// The failure an accept's error number means.
[[nodiscard]] constexpr AcceptFailure AcceptFailureOf(int err) noexcept {
  switch (err) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case EINTR:
      return AcceptFailure::Client;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Resources;
    default:
      return AcceptFailure::Listener;
  }
}

// The pause of a server's accepting after an accept that failed but for
// its client (AcceptFailureOf), or was turned away: 5 ms first, doubling
// while the failures go on, at most a second; a connection taken starts it
// over.
//
//   asioutil::AcceptBackoff backoff;
//   ... accept failed:  pause for backoff.Next();
//   ... accepted:       backoff.Reset();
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
