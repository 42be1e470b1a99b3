/*
 * Checks the HTTP helpers, the telemetry text and the refusals of a live server, each without a
 * full pipeline. The Gunzip cases feed on data packed by the local Gzip helper. The server test
 * speaks raw HTTP over a loopback socket, so it can send heads and bodies that a proper client
 * would not produce, and compares just the status line.
 */
#include "pkg/otlp/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>

#include "pkg/otlp/module.h"
#include "pkg/otlp/pipeline.h"

namespace kelvane::otlp {
namespace {

// Packs in a single deflate call, so `out` has to hold the whole result from the start. The 64
// spare bytes cover gzip's 18 bytes of header and trailer for small inputs like the one used here.
std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes written; the zeros after them would otherwise count as input.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Dropping the last 6 bytes leaves 2 of gzip's 8-byte trailer, so all 5000 bytes inflate and yet
// the result must be an error with an empty body. The limits 5000 and 4999 sit on either side of
// the inflated size.
TEST(Gunzip, Cases) {
  const std::string body(5000, 'a');
  const std::string packed = Gzip(body);
  struct Case {
    std::string in;
    size_t limit;
    std::string body;
    std::string error;
    bool tooLarge;
  } cases[] = {
      {packed, 5000, body, "", false},
      {"", 5000, "", "gzip: invalid header", false},
      {"not gzip at all", 5000, "", "gzip: invalid header", false},
      {packed.substr(0, packed.size() - 6), 5000, "", "unexpected EOF", false},
      {packed, 4999, "", "too large", true},  // the limit is on the inflated size
  };
  for (const auto& c : cases) {
    Inflated got = Gunzip(c.in, c.limit);
    EXPECT_EQ(got.body, c.body) << c.error;
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.tooLarge, c.tooLarge) << c.error;
  }
}

// The receiver's counts, one series per transport.
TEST(TelemetryText, ReceiverCountsByTransport) {
  // The counts differ per transport, so swapped series would fail. The ones left alone must still
  // be printed, as 0.
  Telemetry t;
  t.acceptedSpans = 3;
  t.acceptedSpansHTTP = 2;
  t.refusedMetricPointsHTTP = 7;
  const std::string text = TelemetryText(t);
  for (const char* line : {
           "otelcol_receiver_accepted_spans{receiver=\"otlp\",transport=\"grpc\"} 3\n",
           "otelcol_receiver_accepted_spans{receiver=\"otlp\",transport=\"http\"} 2\n",
           "otelcol_receiver_refused_metric_points{receiver=\"otlp\",transport=\"grpc\"} 0\n",
           "otelcol_receiver_refused_metric_points{receiver=\"otlp\",transport=\"http\"} 7\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // One HELP and TYPE pair a name, however many series it has.
  std::map<std::string, int> helps;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The name starts after the 7 characters of "# HELP " and ends at the next space: in "# HELP
    // abc text" that space is at 10, so 10 - 7 = 3 characters are taken.
    if (line.starts_with("# HELP ")) ++helps[line.substr(7, line.find(' ', 7) - 7)];
  }
  EXPECT_EQ(helps.size(), 14u);
  for (const auto& [name, n] : helps) EXPECT_EQ(n, 1) << name;
  // One string for the whole block also pins the order of the reasons and that nothing stands
  // between the series.
  EXPECT_NE(text.find("# TYPE otelcol_receiver_refused_requests counter\n"
                      "otelcol_receiver_refused_requests{reason=\"bad_request\"} 0\n"
                      "otelcol_receiver_refused_requests{reason=\"grpc\"} 0\n"
                      "otelcol_receiver_refused_requests{reason=\"too_large\"} 0\n"
                      "otelcol_receiver_refused_requests{reason=\"unsupported_media_type\"} 0\n"),
            std::string::npos)
      << text;
}

// What cannot be read gets the answer of every server: a head of 9 KiB to
// 1 MiB a 431, a body over the bound a 413 (counted), garbage a 400.
TEST(ServeHTTP, RefusesWhatCannotBeRead) {
  // Declared before `srv`, which holds its address, so the counter is destroyed after the server.
  std::atomic<uint64_t> tooLarge{0};
  auto srv = ServeHTTP("127.0.0.1:0", 1024, "otlp-test", "OTLP test server",
                       [](HTTPRequest&) {
                         // The handler answers 200 to everything, so a request that got through to
                         // it would show in the status line.
                         return HTTPAnswer{200, "text/plain", "ok\n"};
                       },
                       {.tooLarge = &tooLarge});
  ASSERT_TRUE(srv) << srv.error().message();
  // Sends the raw bytes on a new connection, reads until the server closes it and returns the
  // first line without its CRLF, or "" if nothing came.
  auto exchange = [&](const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>((*srv)->Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const timeval bound{.tv_sec = 30, .tv_usec = 0};  // a server that never ends fails the test, not hangs it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    // The server may answer and close before the whole request is sent.
    for (size_t sent = 0; sent < request.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
      // end the test program.
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    std::string got;
    char buf[4096];
    // An end of stream, a reset and the 30-second timeout all end the loop, and what was read
    // before is kept.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
  };
  // The smallest head, 9 KiB, is just over the 8 KiB bound; the larger ones are still being sent
  // when the server may already have answered.
  for (const size_t head : {size_t(9) << 10, size_t(100) << 10, size_t(1) << 20}) {
    EXPECT_EQ(exchange("POST /v1/traces HTTP/1.1\r\nX: " + std::string(head, 'a') + "\r\n\r\n"),
              "HTTP/1.1 431 Request Header Fields Too Large")
        << head;
  }
  EXPECT_EQ(exchange("POST /v1/traces HTTP/1.1\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'a')),
            "HTTP/1.1 413 Payload Too Large");
  // Exactly one: the oversized heads before it must not count as bodies over the bound.
  EXPECT_EQ(tooLarge.load(), 1u);
  EXPECT_EQ(exchange("garbage\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  (*srv)->Stop();
}

}  // namespace
}  // namespace kelvane::otlp
