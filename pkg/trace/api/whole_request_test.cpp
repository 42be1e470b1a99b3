#include "pkg/trace/api/whole_request.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kelvane::trace::api {
namespace {

TEST(WholeRequestTest, TheHeadAndTheWholeBody) {
  const std::string post = "POST /v0.4/traces HTTP/1.1\r\nHost: x\r\ncontent-length: 5\r\n\r\n";
  const std::string chunked = "POST /v0.4/traces HTTP/1.1\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n";
  struct Case {
    std::string seen;
    size_t unseen;
    bool want;
  } cases[] = {
      {"", 0, false},
      {"GET /info HTTP/1.1\r\nHost: x\r\n", 0, false},
      {"GET /info HTTP/1.1\r\nHost: x\r\n\r\n", 0, true},
      {"GET /info HTTP/1.1\r\n\r\n", 0, true},
      {post, 0, false},
      {post + "abcd", 0, false},
      {post + "abcde", 0, true},
      {post + "ab", 3, true},  // the rest in the socket, past what was looked at
      {post + "abcdeGET / HTTP/1.1\r\n", 0, true},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 0, true},  // refused at once
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, true},
      {chunked, 0, false},
      {chunked + "5\r\nabcde\r\n", 0, false},
      {chunked + "5\r\nabcde\r\n0\r\n", 0, false},
      {chunked + "5;ext=1\r\nabcde\r\n0\r\n\r\n", 0, true},
      {chunked + "5\r\nabcde\r\n0\r\nX-Trailer: 1\r\n", 0, false},
      {chunked + "5\r\nabcde\r\n0\r\nX-Trailer: 1\r\n\r\n", 0, true},
      {chunked + "zz\r\n", 0, true},  // refused at once
      // A size that a sum would wrap: not whole until that much has come.
      {chunked + "ffffffffffffffff\r\nab\r\n0\r\n\r\n", 0, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 3\r\n\r\nabc", 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WholeRequestIn(c.seen, c.unseen), c.want) << c.seen << " +" << c.unseen;
  }
}

// What the socket holds counts, also past the bytes a peek looks at; the
// bytes stay in the socket.
TEST(WholeRequestTest, CountsWhatTheSocketHolds) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string head = "POST /v0.4/traces HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  const std::string buffered = head.substr(0, 10);
  const std::string sent = head.substr(10) + std::string(99999, 'b');
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  EXPECT_FALSE(WholeRequestIn(buffered, fds[0], 1024));
  ASSERT_EQ(::write(fds[1], "b", 1), 1);
  EXPECT_TRUE(WholeRequestIn(buffered, fds[0], 1024));
  EXPECT_FALSE(WholeRequestIn("", fds[0], 10)) << "a head past the peek is not seen whole";
  std::string all(sent.size() + 1, '\0');
  EXPECT_EQ(::recv(fds[0], all.data(), all.size(), MSG_WAITALL), static_cast<ssize_t>(all.size()));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace kelvane::trace::api
