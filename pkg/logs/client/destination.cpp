#include "pkg/logs/client/destination.h"

namespace kelvane::logs::client {

util::Error Destination::SendMany(std::span<const std::string_view>& pending) {
  while (!pending.empty()) {
    if (util::Error err = Send(pending.front())) return err;
    pending = pending.subspan(1);
  }
  return {};
}

void DestinationsContext::Start() {
  util::MutexLock l(mu_);
  auto [ctx, cancel] = util::WithCancel(util::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

void DestinationsContext::Stop() {
  util::MutexLock l(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = nullptr;
  }
}

std::optional<util::Context> DestinationsContext::Context() const {
  util::MutexLock l(mu_);
  return ctx_;
}

}  // namespace kelvane::logs::client
