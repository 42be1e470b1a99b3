#include "pkg/otlp/http_server.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <sstream>
#include <string>

#include "pkg/otlp/module.h"
#include "pkg/otlp/pipeline.h"

namespace kelvane::otlp {
namespace {

std::string Gzip(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(in.size() + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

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
    if (line.starts_with("# HELP ")) ++helps[line.substr(7, line.find(' ', 7) - 7)];
  }
  EXPECT_EQ(helps.size(), 12u);
  for (const auto& [name, n] : helps) EXPECT_EQ(n, 1) << name;
  EXPECT_NE(text.find("# TYPE otelcol_receiver_refused_requests counter\n"
                      "otelcol_receiver_refused_requests{reason=\"bad_request\"} 0\n"
                      "otelcol_receiver_refused_requests{reason=\"grpc\"} 0\n"
                      "otelcol_receiver_refused_requests{reason=\"too_large\"} 0\n"
                      "otelcol_receiver_refused_requests{reason=\"unsupported_media_type\"} 0\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kelvane::otlp
