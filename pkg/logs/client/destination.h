// What every sender writes to: a `Destination` (HTTP or TCP endpoint), the
// `Destinations` of a pipeline (one main, any number of additional ones),
// the `RetryableError` that tells a sender to try again, and the
// `DestinationsContext` whose cancellation ends every pending send.
//
//   client::Destinations d{mainDest, {backupDest}};
//   if (auto err = d.Main->Send(payload); client::IsRetryable(err)) { ... retry ... }
//
//   std::span<const std::string_view> pending(payloads);
//   util::Error err = d.Main->SendMany(pending);   // pending: what is left
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/mutex.h"

namespace kelvane::logs::client {

class Destination {
 public:
  virtual ~Destination() = default;
  // Delivers synchronously and reports the outcome.
  virtual util::Error Send(std::string_view payload) = 0;
  // Queues the payload for a background delivery nobody waits for.
  virtual void SendAsync(std::string payload) = 0;
  // Delivers several payloads in order, as many `Send`s would, removing
  // each delivered one from the front of `pending`. On an error, the
  // front of `pending` is the payload that failed and what follows it was
  // not tried. A destination that can deliver many payloads in one go
  // (one write for many frames) overrides it; this one calls `Send`.
  virtual util::Error SendMany(std::span<const std::string_view>& pending);
};

struct Destinations {
  std::shared_ptr<Destination> Main;
  std::vector<std::shared_ptr<Destination>> Additionals;
};

// A failure that may succeed later; its text is the wrapped error's.
class RetryableError final : public util::ErrorNode {
 public:
  explicit RetryableError(util::Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.message(); }
  std::shared_ptr<const util::ErrorNode> Unwrap() const override { return err_.node(); }

 private:
  util::Error err_;
};

inline util::Error NewRetryableError(util::Error err) { return util::Error::Make<RetryableError>(std::move(err)); }
inline bool IsRetryable(const util::Error& err) { return util::AsExact<RetryableError>(err) != nullptr; }

// One cancellable context shared by all destinations of a logs agent.
class DestinationsContext {
 public:
  // A new live context (replacing the previous one).
  void Start();
  // Cancels the context; it stays stored, so later callers see it done.
  void Stop();
  // The stored context; none before the first Start.
  std::optional<util::Context> Context() const;

 private:
  mutable util::Mutex mu_;
  std::optional<util::Context> ctx_ GUARDED_BY(mu_);
  util::CancelFunc cancel_ GUARDED_BY(mu_);
};

}  // namespace kelvane::logs::client
