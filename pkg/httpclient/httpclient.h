// The transactional intake client: a small client of the receiver, apart
// from the main forwarder. Each request goes to the configured base URL
// plus a path, carries the API key in the query and in a header with two
// identity headers, has its body gzip-compressed (level 9), and is sent by
// a retrying client: at most 5 attempts, waiting 1, 2, 4 then 8 s between
// them with the default settings. A "Retry-After" in seconds on a 429 or
// 503 is honoured, but never beyond the longest back-off wait.
//
//   auto client = httpclient::KelvaneClient(httpclient::makeRetryableHTTPClient("kel_url"));
//   httpclient::HTTPResponse r = client.Post("intake", body);
//   if (r.Err) ...                     // giving up; the API key is masked in the text
//   else r.Response->status ...        // any status that is not retried
//
// No error text or diagnostic line shows the API key: it is masked to its
// last five characters everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"
#include "pkg/util/http/http.h"
#include "pkg/util/url.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::httpclient {

class ContentEncoding {
 public:
  virtual ~ContentEncoding() = default;
  [[nodiscard]] virtual std::expected<std::string, util::Error> encode(std::string_view body) const = 0;
  virtual std::string name() const = 0;
};

class GzipContentEncoding final : public ContentEncoding {
 public:
  explicit GzipContentEncoding(int level) : level(level) {}
  [[nodiscard]] std::expected<std::string, util::Error> encode(std::string_view body) const override;
  std::string name() const override { return "gzip"; }

  int level;
};

// The settings of one client.
struct ClientHost {
  std::string APIKey;
  // Base URL of the receiver (scheme, host, port, path prefix).
  std::string Host;
  bool NoProxy = false;
  std::optional<util::URL> ProxyURL;
  bool SkipSSLValidation = false;
  std::shared_ptr<const httpclient::ContentEncoding> ContentEncoding;
};

struct HTTPResponse {
  // Absent when the call failed.
  std::optional<http::Response> Response;
  // The body as the caller gave it (uncompressed), once a request was sent.
  std::string RequestPayload;
  util::Error Err;
};

class RetryableHTTPClient {
 public:
  virtual ~RetryableHTTPClient() = default;
  virtual HTTPResponse Get(const std::string& path) = 0;
  virtual HTTPResponse Post(const std::string& path, const std::string& body) = 0;
  virtual HTTPResponse Put(const std::string& path, const std::string& body) = 0;
};

// Holds a client and passes every call on unchanged.
class KelvaneClient final : public RetryableHTTPClient {
 public:
  explicit KelvaneClient(std::shared_ptr<RetryableHTTPClient> client) : client_(std::move(client)) {}
  HTTPResponse Get(const std::string& path) override { return client_->Get(path); }
  HTTPResponse Post(const std::string& path, const std::string& body) override { return client_->Post(path, body); }
  HTTPResponse Put(const std::string& path, const std::string& body) override { return client_->Put(path, body); }

 private:
  std::shared_ptr<RetryableHTTPClient> client_;
};

// How the retrying client retries.
struct RetryPolicy {
  util::Duration retryWaitMin = std::chrono::seconds(1);
  util::Duration retryWaitMax = std::chrono::seconds(10);
  int retryMax = 4;
  // Bound on one whole exchange, body included.
  util::Duration attemptTimeout = std::chrono::seconds(30);
  // Waits between attempts; tests pass a recorder instead of sleeping.
  std::function<void(util::Duration)> sleep;
  // Receives each diagnostic line (without its date); standard error, with
  // the date and time in front, when empty.
  std::function<void(const std::string&)> logLine;
};

class retryableHTTPClient final : public RetryableHTTPClient {
 public:
  retryableHTTPClient(ClientHost host, RetryPolicy policy);

  HTTPResponse Get(const std::string& path) override { return handleRequest("GET", path, nullptr); }
  HTTPResponse Post(const std::string& path, const std::string& body) override {
    return handleRequest("POST", path, &body);
  }
  HTTPResponse Put(const std::string& path, const std::string& body) override {
    return handleRequest("PUT", path, &body);
  }

  const ClientHost& host() const { return host_; }
  // The text with the API key masked to its last five characters.
  std::string mask(std::string_view text) const;

 private:
  struct BuiltRequest {
    http::Request req;
  };
  [[nodiscard]] std::expected<BuiltRequest, util::Error> makeRequest(const std::string& method, const std::string& path,
                                                                     const std::string* body) const;
  HTTPResponse handleRequest(const std::string& method, const std::string& path, const std::string* body);
  void logLine(const std::string& line) const;

  ClientHost host_;
  RetryPolicy policy_;
  std::shared_ptr<http::Transport> transport_;
};

// A client built from the configuration: base URL under `baseURLKey`,
// `api_key`, `proxy.https` unless the base URL is listed in
// `proxy.no_proxy`, `skip_ssl_validation`, and the waits
// `transactional_forwarder_retry_min` / `transactional_forwarder_retry_max`.
std::shared_ptr<RetryableHTTPClient> makeRetryableHTTPClient(std::string_view baseURLKey);
std::shared_ptr<retryableHTTPClient> makeRetryableHTTPClientWith(const config::Config& cfg,
                                                                 std::string_view baseURLKey, RetryPolicy policy = {});

// "503 Service Unavailable"; the code alone for an unknown one.
std::string StatusText(int code);

}  // namespace kelvane::httpclient
