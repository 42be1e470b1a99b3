// The HTTP/1.1 wire of the asynchronous transport's own connections: a
// request head written into a reused buffer, and an answer read piece by
// piece as it arrives (status line, fields, a body of declared length,
// chunked or up to the end of the connection). No system calls here: the
// transport owns the sockets.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/util/error.h"
#include "pkg/util/http/http.h"

namespace kelvane::http::detail {

// Opens the sockets of the transport's own connections: ::socket, or in
// tests one that fails.
using OpenSocketFunc = int (*)(int domain, int type, int protocol);
extern std::atomic<OpenSocketFunc> openSocket;

// Appends the head of a request to `out`: the request line, "Host" (the
// request's own field when it has one, else `host`), the request's fields
// but "Content-Length", and "Content-Length" when `withLength`.
void AppendRequestHead(std::string& out, std::string_view method, std::string_view target, std::string_view host,
                       const Headers& headers, bool withLength, size_t length);

// Reads one answer. Feed it what arrives; it says when the answer is
// whole, or why it cannot be one.
class ResponseReader {
 public:
  enum class State { More, Done, Failed };

  // For a new answer: to a HEAD request (no body), with a body limit (0 =
  // none). The buffers' room is kept.
  void Reset(bool headRequest, size_t maxBody);
  // Takes what it can of `data` and says how much in `used`; bytes past a
  // whole answer are left.
  State Feed(std::string_view data, size_t& used);
  // The connection ended: the end of a body read up to it, else a failure.
  State End();

  // Some byte of the answer came.
  bool Started() const { return started_; }
  // The connection may carry the next request after this answer.
  bool KeepAlive() const { return keepAlive_; }
  const util::Error& Error() const { return err_; }
  Response& Answer() { return resp_; }

 private:
  enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, UntilClose, Done };
  State Fail(util::Error err);
  State ParseHead();
  State Body(std::string_view data, size_t& used);
  // Appends to the body, within the limit.
  bool Take(std::string_view piece);

  Phase phase_ = Phase::Head;
  bool head_ = false;
  size_t maxBody_ = 0;
  bool started_ = false;
  bool keepAlive_ = true;
  uint64_t left_ = 0;  // of the declared length or the chunk
  std::string line_;   // the head, or a chunk's size line or trailer
  Response resp_;
  util::Error err_;
};

}  // namespace kelvane::http::detail
