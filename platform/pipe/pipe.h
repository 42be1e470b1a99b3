// Named pipes, served here by Unix stream sockets.
//
// A pipe name in the system's form ("//./pipe/docker_engine" or
// "\\.\pipe\docker_engine") maps to a socket path: the engines' well-known
// sockets for the Docker and containerd pipes, otherwise a socket of the
// same name in the pipe folder (by default "/run/kelvane/pipe"). Any other
// text is taken as a socket path as it is.
//
//   std::string sock = pipe::SocketPath("//./pipe/docker_engine");  // "/var/run/docker.sock"
//   if (auto err = pipe::Probe(sock, std::chrono::milliseconds(500))) { ... }
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/util/duration.h"
#include "pkg/util/error.h"

namespace kelvane::platform::pipe {

// The name of the pipe when `path` is in the pipe form, else none.
std::optional<std::string> PipeName(std::string_view path);

// The socket path that serves `path` (a pipe name or a socket path).
std::string SocketPath(std::string_view path);

// An address that clients of the engine behind `path` understand:
// "unix://" followed by the socket path.
std::string ClientURL(std::string_view path);

// The folder of sockets for pipes without a well-known socket.
std::string PipeFolder();
void SetPipeFolder(std::string folder);

// Opens a client connection to the pipe or socket and closes it at once.
// Waits at most `timeout` for the server to accept (a server whose queue
// of pending connections is full is waited for, as a busy pipe is).
// Errors name the socket: "connect <path>: <reason>", "connect <path>:
// timed out", "socket path too long: <path>".
util::Error Probe(std::string_view path, util::Duration timeout);

// Listens on the socket serving `path` and returns the listening
// descriptor, which the caller owns and closes. The socket file is reachable
// by the process's own user only (mode 0600, put in place already closed so
// that no other user can connect in between). `security_descriptor` is the
// access text a pipe of the system would be created with; it is kept by
// the caller as a setting but never widens access here: a pipe open to
// everyone would let any local user talk to the agent.
// A stale socket (nobody accepts on it) is replaced; a live one gives
// "listen <path>: address already in use"; any other file at the path is
// left alone and refused ("listen <path>: not a socket").
[[nodiscard]] std::expected<int, util::Error> Listen(std::string_view path, std::string_view security_descriptor = {});

}  // namespace kelvane::platform::pipe
