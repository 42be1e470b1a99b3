// Pieces of the proxy decision, for the transport and its tests.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/error.h"
#include "pkg/util/url.h"

namespace kelvane::config {
struct Proxy;
}

namespace kelvane::http::detail {

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
std::string JoinHostPort(std::string_view host, std::string_view port);

// Whether a request to `req` goes through a proxy under non-exact matching
// of `no_proxy`.
bool UseProxyNonExact(const std::vector<std::string>& no_proxy, const util::URL& req);

// The two decisions for one request, without the comparison.
std::optional<util::URL> NonExactProxy(const config::Proxy& p, const util::URL& req);
[[nodiscard]] std::expected<std::optional<util::URL>, util::Error> ExactProxy(const config::Proxy& p,
                                                                              const util::URL& req);

// Logs the deprecation warning, once per request origin, where the two
// decisions disagree.
void CompareAndWarn(const std::expected<std::optional<util::URL>, util::Error>& exact,
                    const std::optional<util::URL>& nonexact, const util::URL& req);

// Forgets the recorded warnings (tests).
void ResetNoProxyWarningsForTest();

}  // namespace kelvane::http::detail
