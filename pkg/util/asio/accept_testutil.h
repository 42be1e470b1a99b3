// For the tests of every listener's failed accepts: the errors an accept
// may fail with, each with what it means (accept_backoff.h's rule), and an
// accept4 that fails with one of them a given number of times (while a
// connection is pending) before it is the system's, keeping the time of
// each call.
//
//   FailingAccept::Arm(EMFILE, 2);
//   asioutil::SetAccept4ForTest(&FailingAccept::Accept4);   // cloexec_internal.h, or a server's own accept hook
//   ... a client connects; the server accepts it ...
//   FailingAccept::Calls();   // two failed, then the one that took it (and any that found none)
//   asioutil::SetAccept4ForTest(nullptr);
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "pkg/util/asio/accept_backoff.h"
#include "pkg/util/mutex.h"

namespace kelvane::asioutil {

struct AcceptErrorCase {
  int err;
  AcceptFailure failure;
};

inline constexpr AcceptErrorCase kAcceptErrorCases[] = {
    {ECONNABORTED, AcceptFailure::Client}, {ENETDOWN, AcceptFailure::Client},   {EPROTO, AcceptFailure::Client},
    {ENOPROTOOPT, AcceptFailure::Client},  {EHOSTDOWN, AcceptFailure::Client},  {ENONET, AcceptFailure::Client},
    {EHOSTUNREACH, AcceptFailure::Client}, {EOPNOTSUPP, AcceptFailure::Client}, {ENETUNREACH, AcceptFailure::Client},
    {EPERM, AcceptFailure::Client},        {EINTR, AcceptFailure::Client},      {EMFILE, AcceptFailure::Resources},
    {ENFILE, AcceptFailure::Resources},    {ENOBUFS, AcceptFailure::Resources}, {ENOMEM, AcceptFailure::Resources},
    {EINVAL, AcceptFailure::Listener},     {EBADF, AcceptFailure::Listener},    {ENOTSOCK, AcceptFailure::Listener},
};

inline const char* AcceptFailureName(AcceptFailure f) {
  switch (f) {
    case AcceptFailure::Client:
      return "client";
    case AcceptFailure::Resources:
      return "resources";
    case AcceptFailure::Listener:
      return "listener";
  }
  return "?";
}

class FailingAccept {
 public:
  using Clock = std::chrono::steady_clock;

  // The next `times` calls fail with `err`; the calls kept so far are
  // forgotten.
  static void Arm(int err, int times) {
    util::MutexLock l(mu_);
    err_ = err;
    left_ = times;
    calls_.clear();
    sinceFailure_ = 0;
  }

  // In the place of accept4 (its signature). It fails only while a
  // connection is pending, as a real failure does.
  static int Accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    pollfd pending{fd, POLLIN, 0};
    const bool waiting = ::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0;
    {
      util::MutexLock l(mu_);
      if (waiting && left_ > 0) {
        calls_.push_back(Clock::now());
        left_--;
        sinceFailure_ = 0;
        errno = err_;
        return -1;
      }
    }
    const int got = ::accept4(fd, addr, len, flags);
    const int err = errno;
    {
      // Kept once it has returned: a call seen has ended.
      util::MutexLock l(mu_);
      calls_.push_back(Clock::now());
      sinceFailure_++;
    }
    errno = err;
    return got;
  }
  // The same, for a hook given the listener alone.
  static int Accept(int fd) { return Accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }

  // When each call failed, or returned from the system's accept4 (those
  // that found none pending included).
  static std::vector<Clock::time_point> Calls() {
    util::MutexLock l(mu_);
    return calls_;
  }
  // The calls since the last that failed (since Arm before any failed).
  static size_t CallsSinceFailure() {
    util::MutexLock l(mu_);
    return sinceFailure_;
  }
  // Whether every armed failure has been given.
  static bool Spent() {
    util::MutexLock l(mu_);
    return left_ == 0;
  }

 private:
  static inline util::Mutex mu_;
  static inline int err_ GUARDED_BY(mu_) = 0;
  static inline int left_ GUARDED_BY(mu_) = 0;
  static inline std::vector<Clock::time_point> calls_ GUARDED_BY(mu_);
  static inline size_t sinceFailure_ GUARDED_BY(mu_) = 0;
};

}  // namespace kelvane::asioutil
