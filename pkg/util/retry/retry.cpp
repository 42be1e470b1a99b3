#include "pkg/util/retry/retry.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::retry {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// d × 2^k, saturating at the ends of the duration range.
util::Duration MulPow2(util::Duration d, unsigned k) {
  const int64_t v = d.count();
  if (v == 0) return d;
  if (k >= 63) return util::Duration(v > 0 ? kMax : kMin);
  int64_t out = 0;
  if (__builtin_mul_overflow(v, int64_t{1} << k, &out)) return util::Duration(v > 0 ? kMax : kMin);
  return util::Duration(out);
}

util::Duration SubSat(util::Duration a, util::Duration b) {
  int64_t out = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &out)) return util::Duration(b.count() > 0 ? kMin : kMax);
  return util::Duration(out);
}

util::Time AddSat(util::Time t, util::Duration d) {
  int64_t out = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &out)) {
    return util::Time(util::Duration(d.count() > 0 ? kMax : kMin));
  }
  return util::Time(util::Duration(out));
}

}  // namespace

std::string Error::Message() const {
  switch (RetryStatus) {
    case Status::NeedsSetup:
      return util::Sprintf("%s needs to be setup with SetupRetrier: %s", RessourceName, LogicError);
    case Status::WillRetry:
      return util::Sprintf("temporary failure in %s, will retry later: %s", RessourceName, LogicError);
    case Status::PermaFail:
      return util::Sprintf("permanent failure in %s: %s", RessourceName, LogicError);
    default:
      return util::Sprintf("error in %s: %s", RessourceName, LogicError);
  }
}

std::shared_ptr<const Error> IsRetryError(const util::Error& err) {
  return std::dynamic_pointer_cast<const Error>(err.node());
}

bool IsErrWillRetry(const util::Error& err) {
  const auto* e = util::AsExact<Error>(err);
  return e != nullptr && e->RetryStatus == Status::WillRetry;
}

bool IsErrPermaFail(const util::Error& err) {
  const auto* e = util::AsExact<Error>(err);
  return e != nullptr && e->RetryStatus == Status::PermaFail;
}

util::Error Retrier::SetupRetrier(const Config* cfg) {
  if (cfg == nullptr) return util::MakeError("nil configuration object");
  if (cfg->Strategy == Strategy::RetryCount) {
    if (cfg->RetryCount == 0) return util::MakeError("RetryCount strategy needs a non-zero RetryCount");
    if (cfg->RetryDelay == util::Duration::zero()) {
      return util::MakeError("RetryCount strategy needs a non-zero RetryDelay");
    }
  }
  if (cfg->Strategy == Strategy::Backoff) {
    if (cfg->InitialRetryDelay == util::Duration::zero()) {
      return util::MakeError("Backoff strategy needs a non-zero InitialRetryDelay");
    }
    if (cfg->MaxRetryDelay == util::Duration::zero()) {
      return util::MakeError("Backoff strategy needs a non-zero MaxRetryDelay");
    }
  }
  // Without a method every trigger would have nothing to run.
  if (!cfg->AttemptMethod) return util::MakeError("retry configuration needs an AttemptMethod");

  std::unique_lock lock(mu_);
  cfg_ = *cfg;
  if (!cfg_.now) cfg_.now = util::Now;
  status_ = Status::Idle;
  return {};
}

util::Error Retrier::TriggerRetry() {
  switch (RetryStatus()) {
    case Status::NeedsSetup:
      return wrapError(util::MakeError("retryer not initialised"));
    case Status::OK:
      return {};
    case Status::PermaFail:
      return wrapError(util::MakeError("retry number exceeded"));
    case Status::Idle:
    case Status::WillRetry:
      break;
  }
  return doTry();
}

util::Error Retrier::doTry() {
  std::function<util::Error()> attempt;
  bool too_early = false;
  {
    std::shared_lock lock(mu_);
    too_early = nextTry_ != util::Time{} && cfg_.now() < nextTry_;
    if (!too_early) attempt = cfg_.AttemptMethod;
  }
  if (too_early) return wrapError(util::MakeError("try delay not elapsed yet"));

  util::Error err = attempt();

  {
    std::unique_lock lock(mu_);
    lastTryError_ = err;
    if (!err) {
      status_ = Status::OK;
    } else {
      switch (cfg_.Strategy) {
        case Strategy::SingleTry:
          status_ = Status::PermaFail;
          break;
        case Strategy::RetryCount:
          ++tryCount_;
          if (tryCount_ < cfg_.RetryCount) {
            status_ = Status::WillRetry;
            nextTry_ = AddSat(cfg_.now(), SubSat(cfg_.RetryDelay, 100ms));
          } else {
            status_ = Status::PermaFail;
          }
          break;
        case Strategy::Backoff: {
          util::Duration delay = MulPow2(cfg_.InitialRetryDelay, tryCount_);
          if (delay <= cfg_.MaxRetryDelay) {
            ++tryCount_;
          } else {
            delay = cfg_.MaxRetryDelay;
          }
          status_ = Status::WillRetry;
          nextTry_ = AddSat(cfg_.now(), delay);
          break;
        }
      }
    }
  }
  return wrapError(err);
}

util::Error Retrier::wrapError(util::Error err) const {
  if (!err) return {};
  std::shared_lock lock(mu_);
  return util::Error::Make<Error>(std::move(err), lastTryError_, cfg_.Name, status_);
}

Status Retrier::RetryStatus() const {
  std::shared_lock lock(mu_);
  return status_;
}

util::Time Retrier::NextRetry() const {
  std::shared_lock lock(mu_);
  return nextTry_;
}

util::Error Retrier::LastError() const {
  std::shared_lock lock(mu_);
  if (!lastTryError_) return {};
  return util::Error::Make<Error>(lastTryError_, lastTryError_, cfg_.Name, status_);
}

}  // namespace kelvane::retry
