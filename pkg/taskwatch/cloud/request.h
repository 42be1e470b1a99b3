// The one plain request of taskwatch's metadata clients (no transport
// settings, no proxy, only a time limit) and the bases of the services.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::taskwatch::cloud::detail {

// A response body is never read past this many bytes.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

struct Reply {
  int status = 0;
  std::string body;
};

// What went wrong with a request: it could not be sent or answered
// (`transport`), or its body could not be read whole (`body`).
struct Failure {
  enum Kind { kTransport, kBody } kind = kTransport;
  util::Error err;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One exchange with a new plain client limited to `timeout`.
[[nodiscard]] std::expected<Reply, Failure> Send(std::string_view method, const std::string& url,
                                                 const Headers& headers, util::Duration timeout);

// The service base (scheme, host, port) or its test replacement
// `test_endpoints.<key>`.
std::string EC2Base();
std::string GCEBase();
std::string AzureBase();
std::string AlibabaBase();
std::string TencentBase();

}  // namespace kelvane::taskwatch::cloud::detail
