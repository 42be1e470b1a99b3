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

// What a server counts (each one may be left out).
struct HTTPCounters {
  std::atomic<uint64_t>* tooLarge = nullptr;  // bodies over the bound
  // New clients refused at the bound of open connections (every one being
  // served), and accepts that failed; both also logged at most once a minute.
  std::atomic<uint64_t>* refusedConnections = nullptr;
  std::atomic<uint64_t>* acceptFailures = nullptr;
};

// Listens on "host:port" ("" or ":port" for every interface), `name` in its
// log lines. What cannot be read gets the refusal of every server (400, 413
// for a body over `maxBody`, 431 for a head over 8 KiB) without reaching the
// handler.
std::expected<std::unique_ptr<HTTPServer>, util::Error> ServeHTTP(const std::string& endpoint, size_t maxBody,
                                                                  std::string threadName, std::string name,
                                                                  HTTPServer::Handler h, HTTPCounters counters = {});

// "application/json; charset=utf-8" -> "application/json".
std::string MediaType(std::string_view contentType);

}  // namespace kelvane::otlp
