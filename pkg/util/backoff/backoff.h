// Randomised exponential delays computed from an error count, with the
// rules for raising and lowering that count. The caller owns the count;
// a Policy never changes after construction and may be shared.
//
//   auto p = backoff::NewPolicy(2, 1, 120, 2, false);
//   errors = p.IncError(errors);
//   auto wait = p.GetBackoffDuration(errors);
#pragma once

#include <functional>

#include "pkg/util/duration.h"

namespace kelvane::backoff {

struct Policy {
  // Divisor giving the lower end of the random range.
  double MinBackoffFactor = 0;
  // Base of the exponential, in seconds.
  double BaseBackoffTime = 0;
  // Cap of the delay, in seconds.
  double MaxBackoffTime = 0;
  // How far one success lowers the error count.
  int RecoveryInterval = 0;
  // Cap of the error count.
  int MaxErrors = 0;
  // Source of the uniform value in [0, 1) that places a delay inside its
  // range; the process-wide generator when empty. Tests set it.
  std::function<double()> random;

  // 0 for fewer than one error; otherwise a delay drawn between
  // b / MinBackoffFactor and b, where b = BaseBackoffTime × 2^numErrors
  // seconds, or exactly MaxBackoffTime when b exceeds it.
  util::Duration GetBackoffDuration(int numErrors) const;
  // min(numErrors + 1, MaxErrors).
  int IncError(int numErrors) const;
  // max(numErrors - RecoveryInterval, 0).
  int DecError(int numErrors) const;
};

// MaxErrors is floor(log2(maxBackoffTime / baseBackoffTime)) + 1; with
// recoveryReset one success brings the count back to 0 (RecoveryInterval
// = MaxErrors), otherwise it lowers it by recoveryInterval.
Policy NewPolicy(double minBackoffFactor, double baseBackoffTime, double maxBackoffTime, int recoveryInterval,
                 bool recoveryReset);

// A uniform value in [0, 1) from the process-wide generator; safe for
// concurrent use.
double RandomUnit();

}  // namespace kelvane::backoff
