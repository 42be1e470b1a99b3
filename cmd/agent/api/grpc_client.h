// One unary call of the local API's gRPC services, as the commands make it:
// the request and the answer are the messages' protobuf bytes (encoded with
// our own schema classes), the call itself goes through the gRPC module.
//
//   auto answer = api::CallUnary({.target = "localhost:5001", .caCertPEM = cert, .token = token,
//                                 .method = "/zephrel.api.v1.AgentSecure/ZepstatsdCaptureTrigger",
//                                 .request = req.Marshal()});
//   if (!answer) return answer.error();   // the status's message: the agent's refusal text
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "pkg/util/error.h"

namespace kelvane::agent::api {

struct UnaryCallOptions {
  std::string target;     // "host:port"
  std::string caCertPEM;  // the agent's certificate, the one trusted
  std::string token;      // sent as "authorization: Bearer <token>"
  std::string method;     // "/package.Service/Method"
  std::string request;    // the request message's bytes
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
};

// The answer's bytes, or an error whose text is the call's status message
// (a transport failure's own text when the agent could not be reached).
[[nodiscard]] std::expected<std::string, util::Error> CallUnary(const UnaryCallOptions& opts);

}  // namespace kelvane::agent::api
