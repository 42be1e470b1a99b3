// A value read from an outside source that falls back to the last good
// value when a read fails. Cloud metadata clients hold one Fetcher per
// item:
//
//   cachedfetch::Fetcher instanceID(
//       [](const util::Context& ctx) -> std::expected<std::any, util::Error> { ... },
//       "EC2 InstanceID");
//   auto id = instanceID.FetchString(ctx);
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/util/context.h"
#include "pkg/util/error.h"

namespace kelvane::cachedfetch {

class Fetcher {
 public:
  using Func = std::function<std::expected<std::any, util::Error>(const util::Context&)>;

  Fetcher(Func fetch, std::string description) : FetchFunc(std::move(fetch)), Description(std::move(description)) {}
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Reads the current value from the source.
  const Func FetchFunc;
  // What is fetched, for the log ("EC2 InstanceID").
  const std::string Description;

  // The source's value; when the source fails, the last value it gave
  // (however old) without error, or the source's error when it never gave
  // one. The source is called with no lock held.
  [[nodiscard]] std::expected<std::any, util::Error> Fetch(const util::Context& ctx);
  // Fetch, for a value that is text.
  [[nodiscard]] std::expected<std::string, util::Error> FetchString(const util::Context& ctx);

 private:
  std::mutex mu_;
  std::optional<std::any> lastGood_;  // guarded by mu_; never cleared
};

}  // namespace kelvane::cachedfetch
