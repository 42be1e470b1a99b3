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
  // The "Content-Encoding" header as sent.
  std::string contentEncoding;
  std::string body;
};

// A gzip body inflated, or the reason it cannot be: "too large" when it
// inflates to more than `limit` bytes, else the decoder's text.
struct Inflated {
  std::string body;
  std::string error;
  bool tooLarge = false;
};
Inflated Gunzip(std::string_view in, size_t limit);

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
