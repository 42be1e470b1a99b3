// Lazy initialisation of clients of outside services.
//
// A client embeds a `Retrier` (as a member or a base), hands it its
// initialisation method once with `SetupRetrier`, and calls `TriggerRetry`
// on every access. The method runs only when the strategy allows another
// attempt; until one has succeeded, callers get a retry `Error` telling
// them whether to try again later (`IsErrWillRetry`) or to give up
// (`IsErrPermaFail`).
//
//   struct DockerUtil : retry::Retrier { ... };
//   retry::Config cfg{.Name = "dockerutil", .AttemptMethod = [&] { return d.init(); },
//                     .Strategy = retry::Strategy::Backoff,
//                     .InitialRetryDelay = 1s, .MaxRetryDelay = 5min};
//   d.SetupRetrier(cfg);
//   if (auto err = d.TriggerRetry()) { ... }
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/util/clock.h"
#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::retry {

// What happens after a failed attempt.
enum class Strategy : int {
  // The first failure is permanent.
  SingleTry = 0,
  // Another attempt after RetryDelay less 100ms, at most RetryCount attempts in all.
  RetryCount = 1,
  // Another attempt after InitialRetryDelay doubled per failure, capped at MaxRetryDelay.
  Backoff = 2,
};

enum class Status : int {
  NeedsSetup = 0,  // never set up
  Idle = 1,        // set up, no attempt made yet
  OK = 2,          // an attempt succeeded; no further attempt is made
  WillRetry = 3,   // the last attempt failed; another is allowed from NextRetry on
  PermaFail = 4,   // failed for good
};

struct Config {
  // Resource name, shown in every error text.
  std::string Name;
  // The initialisation attempt: no error on success. Runs with no lock
  // of the retrier held, so it may use the retrier's lock operations.
  std::function<util::Error()> AttemptMethod;
  retry::Strategy Strategy = retry::Strategy::SingleTry;
  // RetryCount strategy: attempts in all, and their spacing.
  unsigned RetryCount = 0;
  util::Duration RetryDelay{0};
  // Backoff strategy: first delay and cap of the delay.
  util::Duration InitialRetryDelay{0};
  util::Duration MaxRetryDelay{0};
  // The retrier's clock; the system clock when empty. Tests set it.
  std::function<util::Time()> now;
};

// The error of every refused or failed TriggerRetry.
class Error final : public util::ErrorNode {
 public:
  Error(util::Error logic_error, util::Error last_try_error, std::string ressource_name, Status retry_status)
      : LogicError(std::move(logic_error)),
        LastTryError(std::move(last_try_error)),
        RessourceName(std::move(ressource_name)),
        RetryStatus(retry_status) {}

  // Why this call failed: the attempt's error, or the retrier's own reason.
  util::Error LogicError;
  // The retrier's last attempt error when this error was made.
  util::Error LastTryError;
  // The retrier's Name (the field keeps this spelling).
  std::string RessourceName;
  // The retrier's status when this error was made.
  Status RetryStatus;

  std::string Message() const override;
  // The last attempt's error, so error-chain tests reach it.
  std::shared_ptr<const util::ErrorNode> Unwrap() const override { return LastTryError.node(); }
};

// The retry Error that `err` itself is (not one wrapped inside it), or nullptr.
std::shared_ptr<const Error> IsRetryError(const util::Error& err);
// `err` itself is a retry Error with status WillRetry.
bool IsErrWillRetry(const util::Error& err);
// `err` itself is a retry Error with status PermaFail.
bool IsErrPermaFail(const util::Error& err);

class Retrier {
 public:
  Retrier() = default;
  Retrier(const Retrier&) = delete;
  Retrier& operator=(const Retrier&) = delete;

  // Checks and takes a copy of `cfg`; the status becomes Idle. A refused
  // configuration changes nothing. The failure count, the time of the next
  // attempt and the last attempt's error are kept.
  util::Error SetupRetrier(const Config* cfg);
  util::Error SetupRetrier(const Config& cfg) { return SetupRetrier(&cfg); }

  // No error when the resource is ready; otherwise a retry Error. Runs the
  // attempt when the status and the strategy allow one.
  util::Error TriggerRetry();

  Status RetryStatus() const;
  // Earliest time of the next attempt; the zero Time means no wait.
  util::Time NextRetry() const;
  // The last attempt's error as a retry Error, or no error when there was
  // no failed attempt or the last one succeeded.
  util::Error LastError() const;

  // The retrier's read-write lock, which the embedding record may use to
  // guard its own fields. Not re-entrant: never call the retrier's own
  // operations while holding it.
  void Lock() const { mu_.lock(); }
  void Unlock() const { mu_.unlock(); }
  void RLock() const { mu_.lock_shared(); }
  void RUnlock() const { mu_.unlock_shared(); }

  // A lock whose Lock/Unlock are the read lock operations.
  class ReadLocker {
   public:
    explicit ReadLocker(const Retrier* r) : r_(r) {}
    void Lock() const { r_->RLock(); }
    void Unlock() const { r_->RUnlock(); }
    void lock() const { Lock(); }
    void unlock() const { Unlock(); }

   private:
    const Retrier* r_;
  };
  ReadLocker RLocker() const { return ReadLocker(this); }

  // Standard lock names, so std::unique_lock / std::shared_lock work.
  void lock() const { Lock(); }
  void unlock() const { Unlock(); }
  void lock_shared() const { RLock(); }
  void unlock_shared() const { RUnlock(); }

 private:
  util::Error doTry();
  util::Error wrapError(util::Error err) const;

  mutable std::shared_mutex mu_;
  Config cfg_;
  Status status_ = Status::NeedsSetup;
  util::Time nextTry_{};
  unsigned tryCount_ = 0;
  util::Error lastTryError_;
};

}  // namespace kelvane::retry
