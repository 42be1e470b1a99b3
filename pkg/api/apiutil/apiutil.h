// What both ends of the agent's local API share: the process's auth token,
// the check of an incoming "Authorization" header, and the client calls of
// the commands.
//
//   if (auto err = apiutil::SetAuthToken(cfg)) return err;     // a client
//   auto c = apiutil::GetClient(cfg);                           // trusts the agent's certificate
//   auto body = apiutil::DoGet(*c, "https://localhost:5001/agent/version");
//
//   if (auto refusal = apiutil::Validate(req.authorization)) return Reply(*refusal);   // the server
//
// The token is held once per process and never replaced; it is handed to the
// log scrubber as it is set, so it never reaches a log line.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::api::apiutil {

// Reads the token file (never creating it) unless a token is held.
[[nodiscard]] util::Error SetAuthToken(const config::Config& cfg);
// The same, creating the token file when missing (the API server's start).
[[nodiscard]] util::Error CreateAndSetAuthToken(const config::Config& cfg);
// The held token; empty when none.
std::string CurrentAuthToken();

// A refused request: its status, message and whether it carries
// "WWW-Authenticate: Bearer realm=\"Zephrel Agent\"".
struct Refusal {
  int status = 401;
  std::string message;
  bool wwwAuthenticate = false;
};
inline constexpr char kWWWAuthenticate[] = "Bearer realm=\"Zephrel Agent\"";

// Checks an "Authorization" header value against the held token: nothing
// when it passes. With no token held nothing passes.
std::optional<Refusal> Validate(std::string_view authorization);
// The same against a given token (the server's tests).
std::optional<Refusal> ValidateAgainst(std::string_view authorization, std::string_view held);

// Loads the fleetward token once (creating its file when missing).
[[nodiscard]] util::Error InitFleetwardAuthToken(const config::Config& cfg);
// Checks an "Authorization" header against the fleetward token: exactly
// "Bearer <token>". With no token held nothing passes.
std::optional<Refusal> ValidateFleetwardRequest(std::string_view authorization);
std::optional<Refusal> ValidateFleetwardAgainst(std::string_view authorization, std::string_view held);
// Not a concrete address to listen on: "", "0.0.0.0", "::", "0:0:0:0:0:0:0:0".
bool IsForbidden(std::string_view host);
// More than one ':' (written in brackets before ":port").
bool IsIPv6(std::string_view host);

// The commands' connection to the agent: TLS verified against the
// certificate the agent writes beside its token, so the token only ever goes
// to the agent itself.
struct Client {
  std::string caFile;
  std::chrono::milliseconds timeout{0};  // 0: none
};
// A client trusting the agent's IPC certificate.
Client GetClient(const config::Config& cfg);

// GET with "Content-Type: application/json" and the bearer token. A status
// of 400 or above is an error whose text is the answer's body.
[[nodiscard]] std::expected<std::string, util::Error> DoGet(const Client& c, const std::string& url);
[[nodiscard]] std::expected<std::string, util::Error> DoPost(const Client& c, const std::string& url,
                                                             std::string_view contentType, std::string_view body);
// POST whose answer is handed to `onPiece` in pieces of at most 4096 bytes as
// it arrives. Status 200: no error; any other status: the body goes through
// `onPiece` and the result is the error "EOF".
[[nodiscard]] util::Error DoPostChunked(const Client& c, const std::string& url, std::string_view contentType,
                                        std::string_view body, const std::function<void(std::string_view)>& onPiece);

// "https://<ipc_address>:<cmd_port>" or why not.
[[nodiscard]] std::expected<std::string, util::Error> BaseURL(const config::Config& cfg);

}  // namespace kelvane::api::apiutil
