/*
 * Calls the source on each Fetch, remembers every success and answers a failure with the last
 * remembered value. FetchString builds on it and turns the result into text.
 */
#include "pkg/util/cachedfetch/fetcher.h"

#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::cachedfetch {

std::expected<std::any, util::Error> Fetcher::Fetch(const util::Context& ctx) {
  std::expected<std::any, util::Error> got =
      FetchFunc ? FetchFunc(ctx) : std::unexpected(util::Errorf("no fetch function for %s", Description));
  if (got.has_value()) {
    std::lock_guard lock(mu_);
    lastGood_ = *got;
    return got;
  }
  // Copied out under the lock, so logging and returning happen without it.
  std::optional<std::any> last;
  {
    std::lock_guard lock(mu_);
    last = lastGood_;
  }
  if (!last) return got;
  log::Debugf("Unable to get %s; returning cached value instead", Description);
  return *std::move(last);
}

std::expected<std::string, util::Error> Fetcher::FetchString(const util::Context& ctx) {
  auto got = Fetch(ctx);
  if (!got) return std::unexpected(got.error());
  // The pointer form of any_cast yields null on another type instead of throwing, which lets a C
  // string be tried next.
  if (const auto* s = std::any_cast<std::string>(&*got)) return *s;
  if (const auto* s = std::any_cast<const char*>(&*got); s != nullptr && *s != nullptr) return std::string(*s);
  return std::unexpected(util::Errorf("%s: fetched value is not a text", Description));
}

}  // namespace kelvane::cachedfetch
