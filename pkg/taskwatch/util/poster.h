// Posting collector messages to every endpoint of the receiver, and the
// request routine shared with the feature poll.
//
//   util::Poster poster(cfg, transport);            // one worker task per endpoint
//   poster.PostMessage("/api/v1/collector", msg);   // returns once every endpoint answered
//
// Each request carries "content-encoding", "kel-api-key", "kel-hostname"
// and "kel-taskwatchversion"; 200 to 300 is success; the whole exchange
// has 20 seconds. Redirects are followed only to the same scheme, host and
// port, so the key never travels to another server.
#pragma once

#include <atomic>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/taskwatch/config/config.h"
#include "pkg/util/chan.h"
#include "pkg/util/context.h"
#include "pkg/util/error.h"
#include "pkg/util/http/http.h"

namespace kelvane::taskwatch::util {

inline constexpr std::string_view kTaskwatchVersion = "0.99.0";

// A collector message ready to post: its envelope bytes (header and
// compressed body), its message type number and the time stamp (ms since
// the epoch) the envelope carries.
class EncodedMessage {
 public:
  virtual ~EncodedMessage() = default;
  virtual const std::string& Body() const = 0;
  virtual int MessageType() const = 0;
  virtual int64_t TimestampMs() const = 0;
  // The message's plain record as indented JSON (schema field names,
  // defaults left out, enumerations and 64-bit integers as numbers), for
  // the one-off check command; empty when the message has none.
  virtual std::string PlainJSON() const { return ""; }
};

// Bytes that are posted as they are.
class OpaqueMessage final : public EncodedMessage {
 public:
  OpaqueMessage(std::string body, int type, int64_t timestampMs)
      : body_(std::move(body)), type_(type), timestamp_(timestampMs) {}
  const std::string& Body() const override { return body_; }
  int MessageType() const override { return type_; }
  int64_t TimestampMs() const override { return timestamp_; }

 private:
  std::string body_;
  int type_;
  int64_t timestamp_;
};

// The transport of the configuration: its proxy when one was chosen.
std::shared_ptr<http::Transport> MakeTransport(const config::AgentConfig& cfg);

// "404 Not Found".
std::string StatusLine(int status);

// One request to `endpoint` + `path` with the taskwatch headers. Success:
// the response (status 200 to 300). Errors: "Timeout detected on %s, %s",
// "Error submitting payload to %s: %s", "unexpected response from %s.
// Status: %s, Body: %v" (the response then comes with the error).
struct APIResult {
  std::optional<http::Response> response;
  kelvane::util::Error err;
};
APIResult AccessAPIWithEncoding(http::Client& client, const config::AgentConfig& cfg, const config::APIEndpoint& ep,
                                std::string_view method, std::string_view path, const std::string& body,
                                std::string_view encoding, const kelvane::util::Context& ctx = {});

class Poster {
 public:
  Poster(const config::AgentConfig& cfg, std::shared_ptr<http::Transport> transport,
         kelvane::util::Duration timeout = std::chrono::seconds(20));
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Posts to every endpoint at once and returns when all answered; each
  // failure is logged at error level with its text. The errors are
  // returned in endpoint order (empty ones for successes).
  std::vector<kelvane::util::Error> PostMessage(std::string_view path, const EncodedMessage& msg);

  http::Client& client() { return client_; }
  // Ending `ctx` cancels the posts in flight. Set before the first post.
  void SetContext(const kelvane::util::Context& ctx) { ctx_ = ctx; }

  // Ends the worker tasks; posts in flight complete first.
  void Stop();

 private:
  struct Job {
    std::shared_ptr<const std::string> body;
    std::string path;
    std::shared_ptr<kelvane::util::Chan<std::pair<size_t, kelvane::util::Error>>> done;
  };
  struct Worker {
    std::unique_ptr<kelvane::util::Chan<Job>> jobs;
    std::thread thread;
  };

  const config::AgentConfig& cfg_;
  http::Client client_;
  std::vector<Worker> workers_;
  kelvane::util::Context ctx_;
  // Read by the posting task while another stops the poster.
  std::atomic<bool> stopped_ = false;
};

}  // namespace kelvane::taskwatch::util
