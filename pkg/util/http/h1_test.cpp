/*
 * Feeds literal HTTP/1.1 bytes to the reader and checks the exact text of request heads, with no
 * sockets involved. FeedAll plays the connection: it cuts a wire into pieces, offers again what
 * Feed did not take, and signals the end when asked. The two table tests run through it, one for
 * answers that must come out whole however they are cut, the other for input that must fail with a
 * given message. A reader must be Reset before its first Feed, and each case builds a new one, so
 * nothing carries over.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/http/h1_internal.h"

namespace kelvane::http::detail {
namespace {

using State = ResponseReader::State;

// Outcome of one FeedAll. When the wire runs out first, `left` stays 0, whether or not End() was
// then called.
struct Read {
  State state = State::More;
  size_t left = 0;  // bytes after the answer
};

// Feeds `wire` in pieces of `step` bytes (0: whole), then the end of the
// connection when `end` and the answer is not whole yet.
Read FeedAll(ResponseReader& r, std::string_view wire, size_t step, bool end) {
  Read out;
  size_t at = 0;
  while (at < wire.size()) {
    const size_t n = step == 0 ? wire.size() - at : std::min(step, wire.size() - at);
    size_t used = 0;
    out.state = r.Feed(wire.substr(at, n), used);
    // Advancing by `used` and not by `n` offers untaken bytes again, so Feed must take at least
    // one byte whenever it answers More, or this loop would not end.
    at += used;
    if (out.state != State::More) {
      // Counted to the end of the wire, not of the piece: "okEXTRA" with a declared length of 2
      // leaves 5.
      out.left = wire.size() - at;
      return out;
    }
  }
  // Reached only while the answer is still incomplete. For an empty wire the loop never runs, so
  // End() alone decides the result.
  if (end) out.state = r.End();
  return out;
}

TEST(RequestHead, OneBlockWithTheRequestsHostOrTheURLs) {
  // Text already in the buffer shows that the head is appended and does not replace it.
  std::string out = "kept:";
  AppendRequestHead(out, "POST", "/api/v2/profile?x=1", "127.0.0.1:80",
                    {{"Via", "spanhub 7"}, {"Content-Length", "99"}, {"X-Empty", ""}}, true, 65536);
  // The request's own Content-Length of 99 must give way to the 65536 passed in, written last, and
  // an empty value leaves no space after the colon.
  EXPECT_EQ(out,
            "kept:POST /api/v2/profile?x=1 HTTP/1.1\r\nHost: 127.0.0.1:80\r\nVia: spanhub 7\r\nX-Empty:\r\n"
            "Content-Length: 65536\r\n\r\n");
  out.clear();
  AppendRequestHead(out, "GET", "/", "10.0.0.1", {{"host", "intake.example"}}, false, 0);
  EXPECT_EQ(out, "GET / HTTP/1.1\r\nhost: intake.example\r\n\r\n");
}

// Every answer read whole, in pieces of one and of seven bytes: what it
// gives, whether its connection may carry the next request, what is left.
TEST(ResponseReader, AnswersInAnyPieces) {
  struct Case {
    std::string name;
    std::string wire;
    bool head = false;
    int status;
    std::string body;
    bool keepAlive;
    size_t left = 0;
    // Needed where neither a length nor chunks mark the end of the body: only End() can then turn
    // More into Done.
    bool end = false;  // the connection ends after the wire
  };
  const std::vector<Case> cases = {
      {"declared length", "HTTP/1.1 202 Accepted\r\nContent-Length: 5\r\nX-A:  b \r\n\r\nhello", false, 202, "hello",
       true},
      {"empty, kept", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", false, 202, "", true},
      {"bytes after the answer are left", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 200, "ok", true,
       5},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;name=v\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
       false, 200, "hello!", true},
      {"chunked and a length: by chunks, then closed",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 200,
       "hello", false},
      {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 200, "ok", true},
      {"interim answers skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 X\r\nA: b\r\n\r\nHTTP/1.1 201 Created\r\n"
       "Content-Length: 1\r\n\r\nx", false, 201, "x", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", false},
      {"1.0 without keep-alive", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, "x", false},
      {"1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx", false, 200,
       "x", true},
      {"up to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 200, "all of it", false, 0, true},
      {"no body for HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 200, "", true},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"no reason text", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", false, 404, "", true},
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\nContent-Length: 0\r\n\r\n", false, 200, "", true},
  };
  for (const Case& c : cases) {
    // Step 1 splits every line end and chunk size between two calls; step 7 makes cuts fall at
    // varying places within lines and body.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      ResponseReader r;
      r.Reset(c.head, 0);
      const Read got = FeedAll(r, c.wire, step, c.end);
      const std::string name = c.name + " (step " + std::to_string(step) + ")";
      // Stops the test at the first answer that is not whole, since the checks below would read a
      // partial response.
      ASSERT_EQ(got.state, State::Done) << name << ": " << r.Error().message();
      EXPECT_EQ(r.Answer().status, c.status) << name;
      EXPECT_EQ(r.Answer().body, c.body) << name;
      EXPECT_EQ(r.KeepAlive(), c.keepAlive) << name;
      if (step == 0) {
        EXPECT_EQ(got.left, c.left) << name;
      }
    }
  }
  // The table compares no fields, so their values are checked here: outer blanks are trimmed, a
  // folded line joins the one before with a single space, and look-up ignores case.
  ResponseReader r;
  r.Reset(false, 0);
  ASSERT_EQ(FeedAll(r, "HTTP/1.1 200 OK\r\nX-A:  b \r\nX-F: one\r\n two\r\nContent-Length: 0\r\n\r\n", 0, false).state,
            State::Done);
  EXPECT_EQ(HeaderValue(r.Answer().headers, "x-a"), "b");
  EXPECT_EQ(HeaderValue(r.Answer().headers, "X-F"), "one two");
}

// What cannot be an answer fails with a clear error, never a guess.
TEST(ResponseReader, GarbageAndShortAnswersFail) {
  struct Case {
    std::string name;
    std::string wire;
    // When false, Feed itself must fail; when true, the wire is merely cut short and the failure
    // has to come from End().
    bool end;
    std::string want;
    size_t maxBody = 0;
  };
  // The binary wire passes its size, 15, because it holds zero bytes at which a plain literal
  // would be cut. In "body over the limit" no body byte is sent, so the declared 11 against 10
  // must be enough to fail; in the chunked case the first 6 bytes fit and the second chunk would
  // make 12.
  const std::vector<Case> cases = {
      {"not HTTP", "garbage\r\n\r\n", false, "malformed HTTP response \"garbage\""},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), false,
       "malformed HTTP response"},
      {"status not a number", "HTTP/1.1 2x2 OK\r\n\r\n", false, "malformed HTTP status code \"HTTP/1.1 2x2 OK\""},
      {"field without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false,
       "malformed MIME header line: \"nonsense\""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, "bad Content-Length \"-1\""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false,
       "bad Content-Length \"2\""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       "malformed chunk size \"zz\""},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxyz", false,
       "malformed chunked encoding: no line end after a chunk"},
      {"head without end", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), false, "answer head larger than 65536 bytes"},
      {"body over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", false,
       "response body larger than 10 bytes", 10},
      {"chunks over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef", false,
       "response body larger than 10 bytes", 10},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, "unexpected EOF"},
      {"cut in the head", "HTTP/1.1 20", true, "unexpected EOF"},
      {"nothing", "", true, "server closed the connection before answering"},
  };
  for (const Case& c : cases) {
    ResponseReader r;
    r.Reset(false, c.maxBody);
    const Read got = FeedAll(r, c.wire, 0, c.end);
    ASSERT_EQ(got.state, State::Failed) << c.name;
    // Only the start is compared, so a message may go on after the wanted text.
    EXPECT_THAT(r.Error().message(), testing::StartsWith(c.want)) << c.name;
    EXPECT_FALSE(r.KeepAlive()) << c.name;
    // Only the "nothing" case has an empty wire; every other failure comes after some byte
    // arrived.
    EXPECT_EQ(r.Started(), !c.wire.empty()) << c.name;
  }
}

}  // namespace
}  // namespace kelvane::http::detail
