// The line decoder of file tailers and network listeners over bytes that
// others write: line feeds or UTF-16 line ends, plain or container-wrapped
// lines (json-file, CRI, the engine's stream frames), single lines,
// multi-line records by rule or by automatic detection. Nothing may crash;
// no line passes the line limit with its truncation marks (nor a record
// twice the limit); the raw
// lengths of the messages never pass the bytes fed and, once everything
// held is flushed, add up to them exactly (they are the offsets a tailer
// resumes from).
//
// Input: one byte choosing the line format (low bits), the repetition of
// the stream (0x08, with 0x07 of the next byte) and the handler (high
// bits), one byte giving the chunk size and flush points, then the stream.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logs/config/logs_config.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/decoder/decoder.h"
#include "pkg/logs/parser/parser.h"
#include "test/fuzz/driver/fuzz_check.h"
#include "test/fuzz/driver/quiet_log.h"

namespace cfg = kelvane::logs::config;
namespace dec = kelvane::logs::decoder;
namespace parser = kelvane::logs::parser;

namespace {

// A line may carry the limit's worth of content and a truncation mark at
// each end. A multi-line record is sent once it reaches the limit, so the
// line that takes it there may take it to almost twice the limit.
constexpr size_t kMaxLine = dec::kContentLenLimit + 2 * dec::kTruncatedFlag.size();
constexpr size_t kMaxRecord = 2 * dec::kContentLenLimit + 2 * dec::kTruncatedFlag.size() + dec::kEscapedLineFeed.size();

// Long lines need more than the fuzzer's input size: this many copies of
// the stream are fed when asked.
constexpr int kRepeat = 48;

std::shared_ptr<cfg::LogSource> MakeSource(int handler) {
  auto c = std::make_shared<cfg::LogsConfig>();
  c->Type = "file";
  c->Path = "/var/log/app.log";
  if (handler == 1) {
    cfg::ProcessingRule r;
    r.Type = "multi_line";
    r.Name = "new_record";
    r.Pattern = R"(\d{4}-\d{2}-\d{2})";
    c->ProcessingRules.push_back(r);
  }
  if (handler == 2) {
    c->AutoMultiLine = true;
    c->AutoMultiLineSampleSize = 4;
    c->AutoMultiLineMatchThreshold = 0.3;
  }
  KELVANE_FUZZ_CHECK(!c->Validate(), "the fixed source does not validate");
  return cfg::NewLogSource("fuzz", c);
}

// One source per handler for the whole run: compiling the rule for every
// input would cost more than decoding it.
std::shared_ptr<cfg::LogSource> Source(int handler) {
  static const std::shared_ptr<cfg::LogSource> sources[] = {MakeSource(0), MakeSource(1), MakeSource(2)};
  return sources[handler];
}

struct Format {
  std::shared_ptr<const parser::Parser> parser;
  std::unique_ptr<dec::EndLineMatcher> matcher;
};

Format MakeFormat(int which) {
  switch (which) {
    case 1:
      return {parser::DockerFileFormat(), dec::NewLineMatcher()};
    case 2:
      return {parser::KubernetesFormat(), dec::NewLineMatcher()};
    case 3:
      return {parser::NewEncodedText(parser::ByteOrder::LittleEndian),
              dec::NewBytesSequenceMatcher(std::string("\x0A\x00", 2), 2)};
    case 4:
      return {parser::NewEncodedText(parser::ByteOrder::BigEndian),
              dec::NewBytesSequenceMatcher(std::string("\x00\x0A", 2), 2)};
    case 5:
      return {parser::NewDockerStreamFormat("0123456789ab"), dec::NewLineMatcher()};
    default:
      return {parser::Noop(), dec::NewLineMatcher()};
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvane::fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int format = data[0] % 6;
  const int handler = (data[0] >> 4) % 3;
  // Long streams are slow to decode: one input in sixteen asks for one.
  const bool repeat = (data[0] & 0x08) != 0 && (data[1] & 0x07) == 0x07;
  const size_t chunk = 1 + (data[1] & 0x3f) * 7;  // 1..442 bytes a read
  const bool flushBetween = (data[1] & 0x40) != 0;
  const bool flushAllAtEnd = (data[1] & 0x80) != 0;
  const std::string_view once(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string stream(once);
  if (repeat) {
    stream.reserve(once.size() * kRepeat);
    for (int i = 1; i < kRepeat; ++i) stream.append(once);
  }

  dec::Settings settings;
  settings.autoMultiLineSampleSize = 4;
  int64_t rawTotal = 0;
  const size_t maxContent = handler == 0 ? kMaxLine : kMaxRecord;
  Format f = MakeFormat(format);
  dec::Decoder d(Source(handler), std::move(f.parser), std::move(f.matcher), settings, [&](dec::Message&& m) {
    KELVANE_FUZZ_CHECK(m.Content.size() <= maxContent, "a message of %zu bytes", m.Content.size());
    KELVANE_FUZZ_CHECK(m.RawDataLen >= 0, "a negative raw length %lld", static_cast<long long>(m.RawDataLen));
    rawTotal += m.RawDataLen;
  });

  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  int64_t fed = 0;
  for (size_t at = 0; at < stream.size(); at += chunk) {
    const std::string_view slice = std::string_view(stream).substr(at, chunk);
    d.HandleInput(slice);
    fed += static_cast<int64_t>(slice.size());
    KELVANE_FUZZ_CHECK(rawTotal <= fed, "raw lengths %lld past the %lld bytes fed", static_cast<long long>(rawTotal),
                       static_cast<long long>(fed));
    if (flushBetween) d.CheckFlush(later);
  }
  if (flushAllAtEnd) {
    d.FlushAll();
    KELVANE_FUZZ_CHECK(rawTotal == fed, "raw lengths %lld after a full flush of %lld bytes",
                       static_cast<long long>(rawTotal), static_cast<long long>(fed));
  } else {
    d.Stop();
    KELVANE_FUZZ_CHECK(rawTotal <= fed, "raw lengths %lld past the %lld bytes fed", static_cast<long long>(rawTotal),
                       static_cast<long long>(fed));
  }
  return 0;
}
