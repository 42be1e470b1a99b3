// A small HTTP/1.1 server on Beast for the OTLP pipeline: the OTLP/HTTP
// receiver and the telemetry endpoint. One thread runs its io context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/otlp/module.h"
#include "pkg/util/error.h"

namespace kelvane::otlp {

struct HTTPRequest {
  std::string method;
  std::string path;
  // Lower-cased, parameters dropped; "" when missing.
  std::string mediaType;
  std::string body;
};

class HTTPServer {
 public:
  using Handler = std::function<HTTPAnswer(HTTPRequest&)>;
  virtual ~HTTPServer() = default;
  virtual int Port() const = 0;
  virtual void Stop() = 0;
};

// Listens on "host:port" ("" or ":port" for every interface). Bodies over
// `maxBody` are answered 413 without reaching the handler (counted in `tooLarge`).
std::expected<std::unique_ptr<HTTPServer>, util::Error> ServeHTTP(const std::string& endpoint, size_t maxBody,
                                                                  std::string threadName, HTTPServer::Handler h,
                                                                  std::atomic<uint64_t>* tooLarge = nullptr);

// "application/json; charset=utf-8" -> "application/json".
std::string MediaType(std::string_view contentType);

}  // namespace kelvane::otlp
