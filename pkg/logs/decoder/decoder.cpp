/*
 * Cuts a stream of byte chunks into lines and passes them through a line parser to a line handler,
 * which delivers to the output. HandleInput looks for line ends with the matcher and keeps an
 * unfinished line in a buffer until a later chunk completes it or it reaches the length limit. The
 * constructor picks the parser and handler from the source's rules and the settings. Both may hold
 * lines back, so the caller asks NextFlush for the next deadline and then calls CheckFlush. After
 * Stop, input and flush calls do nothing.
 */
#include "pkg/logs/decoder/decoder.h"

#include <cstring>

#include "pkg/config/config.h"
#include "pkg/logs/decoder/line_handler.h"
#include "pkg/util/clock.h"
#include "pkg/util/log/log.h"

namespace kelvane::logs::decoder {
namespace {

constexpr std::string_view kMultiLineMatchesKey = "MultiLine matches";
// Content buffers given back kept for the next lines.
constexpr size_t kSpareBuffers = 8;

class NewLineMatcherImpl final : public EndLineMatcher {
 public:
  size_t Find(std::string_view, std::string_view chunk, size_t, size_t from, size_t to) const override {
    // Without this check `to - from` would wrap to a huge length when from is past to.
    if (from >= to) return std::string_view::npos;
    const void* p = std::memchr(chunk.data() + from, '\n', to - from);
    return p == nullptr ? std::string_view::npos : static_cast<const char*>(p) - chunk.data();
  }
  size_t SeparatorLen() const override { return 1; }
};

class BytesSequenceMatcherImpl final : public EndLineMatcher {
 public:
  BytesSequenceMatcherImpl(std::string seq, size_t unit) : seq_(std::move(seq)), unit_(unit == 0 ? 1 : unit) {}
  size_t Find(std::string_view buffered, std::string_view chunk, size_t start, size_t from, size_t to) const override {
    if (seq_.empty()) return std::string_view::npos;
    const char last = seq_.back();
    for (size_t j = from; j < to; ++j) {
      if (chunk[j] != last) continue;
      // Length of the line up to and including this byte, counted from the line's start and not
      // the chunk's. With a unit of 2, a sequence ending at length 5 straddles two units and is
      // skipped; one ending at length 6 is accepted.
      size_t lineLen = buffered.size() + (j - start) + 1;
      if (lineLen < seq_.size() || lineLen % unit_ != 0) continue;
      bool ok = true;
      for (size_t k = 1; k < seq_.size() && ok; ++k) {
        char c;
        if (j >= start + k) {
          c = chunk[j - k];
        } else {
          // With j == start and k == 1 this is 1, the last buffered byte, so a sequence split
          // between two chunks is still found. The length test above keeps it within the buffer.
          size_t back = k - (j - start);  // bytes to go back into the buffered line
          c = buffered[buffered.size() - back];
        }
        ok = c == seq_[seq_.size() - 1 - k];
      }
      if (ok) return j;
    }
    return std::string_view::npos;
  }
  size_t SeparatorLen() const override { return seq_.size(); }

 private:
  std::string seq_;
  size_t unit_;
};

}  // namespace

Settings SettingsFromConfig(const ::kelvane::config::Config& cfg) {
  Settings s;
  // This setting is in milliseconds while the match timeout below is in seconds: 1000 here and 1
  // there mean the same time.
  s.aggregationTimeout = std::chrono::milliseconds(cfg.GetInt("logs_config.aggregation_timeout"));
  s.autoMultiLine = cfg.GetBool("logs_config.auto_multi_line_detection");
  s.autoMultiLineExtraPatterns = cfg.GetStringSlice("logs_config.auto_multi_line_extra_patterns");
  s.autoMultiLineSampleSize = cfg.GetInt("logs_config.auto_multi_line_default_sample_size");
  s.autoMultiLineMatchTimeout = std::chrono::seconds(cfg.GetInt("logs_config.auto_multi_line_default_match_timeout"));
  s.autoMultiLineMatchThreshold = cfg.GetFloat64("logs_config.auto_multi_line_default_match_threshold");
  return s;
}

std::unique_ptr<EndLineMatcher> NewLineMatcher() { return std::make_unique<NewLineMatcherImpl>(); }

std::unique_ptr<EndLineMatcher> NewBytesSequenceMatcher(std::string sequence, size_t unit) {
  return std::make_unique<BytesSequenceMatcherImpl>(std::move(sequence), unit);
}

Decoder::Decoder(std::shared_ptr<config::LogSource> source, std::shared_ptr<const parser::Parser> parser,
                 std::unique_ptr<EndLineMatcher> matcher, const Settings& settings, OutputFunc output)
    : output_(std::move(output)), matcher_(std::move(matcher)) {
  const config::LogsConfig* cfg = source ? source->Config.get() : nullptr;
  std::shared_ptr<const config::Regex> multiLineRe;
  if (cfg != nullptr) {
    for (const auto& rule : cfg->ProcessingRules) {
      // No break, so the last multi-line rule with a compiled expression wins.
      if (rule.Type == config::kMultiLine && rule.Regex) multiLineRe = rule.Regex;
    }
  }
  if (multiLineRe) {
    // Reuses the counter already registered on the source, so that several decoders of one source
    // add to the same total. A provider of another type under this key fails the cast and is
    // replaced.
    auto count = std::dynamic_pointer_cast<config::CountInfo>(source->GetInfo(std::string(kMultiLineMatchesKey)));
    if (!count) {
      count = std::make_shared<config::CountInfo>(std::string(kMultiLineMatchesKey));
      source->RegisterInfo(count);
    }
    handler_ = std::make_unique<MultiLineHandler>(output_, multiLineRe, settings.aggregationTimeout, kContentLenLimit,
                                                  std::move(count));
  } else if (source && (settings.autoMultiLine || (cfg != nullptr && cfg->AutoMultiLine))) {
    log::Info("Auto multi line log detection enabled");
    handler_ = std::make_unique<AutoMultilineHandler>(output_, kContentLenLimit, *source, settings,
                                                      std::chrono::steady_clock::now());
  } else {
    handler_ = std::make_unique<SingleLineHandler>(output_, kContentLenLimit);
  }
  // The handler must exist by now, as the line parser is given a reference to it. The parser is
  // queried before it is moved away below.
  if (parser->SupportsPartialLine()) {
    lineParser_ =
        std::make_unique<MultiLineParser>(std::move(parser), *handler_, settings.aggregationTimeout, kContentLenLimit);
  } else {
    lineParser_ = std::make_unique<SingleLineParser>(std::move(parser), *handler_);
  }
}

Decoder::~Decoder() = default;

void Decoder::HandleInput(std::string_view chunk) {
  if (stopped_ || chunk.empty()) return;
  now_ = std::chrono::steady_clock::now();
  ingestion_ = util::Now().time_since_epoch().count();
  const size_t n = chunk.size();
  size_t i = 0;                                         // first byte not yet in the line buffer
  // With a limit of 10 and 4 bytes buffered, maxj is 6: a 20-byte chunk without line ends sends 4
  // + 6 bytes, then 10 more, and buffers the last 4. The buffer never exceeds the limit, so the
  // subtraction cannot wrap.
  size_t maxj = kContentLenLimit - lineBuffer_.size();  // where the line reaches the limit
  size_t from = 0;                                      // first byte to test as an end of line
  for (;;) {
    size_t to = std::min(n, maxj);
    size_t j = matcher_->Find(lineBuffer_, chunk, i, from, to);
    if (j != std::string_view::npos) {
      // Counts the end byte too. Bytes buffered earlier were counted when they arrived: "ab" then
      // "c\n" gives 2 + 2 = 4 raw bytes for the content "abc".
      rawDataLen_ += static_cast<int64_t>(j - i + 1);
      SendLine(true, chunk.substr(i, j - i));
      i = j + 1;
      from = i;
      maxj = i + kContentLenLimit;
      continue;
    }
    if (maxj < n) {
      // The line reached the limit: the byte at maxj starts the remainder
      // and is not tested as an end of line.
      rawDataLen_ += static_cast<int64_t>(maxj - i);
      SendLine(false, chunk.substr(i, maxj - i));
      i = maxj;
      from = maxj + 1;
      maxj += kContentLenLimit;
      continue;
    }
    break;
  }
  lineBuffer_.append(chunk.data() + i, n - i);
  rawDataLen_ += static_cast<int64_t>(n - i);
}

void Decoder::GiveBuffer(std::string buffer) {
  // A buffer without memory of its own (the string's inline room) is no use.
  static const size_t kInline = std::string().capacity();
  if (spareBuffers_.size() < kSpareBuffers && buffer.capacity() > kInline) spareBuffers_.push_back(std::move(buffer));
}

std::unique_ptr<message::Message> Decoder::ToPipelineMessage(Message&& m) {
  std::unique_ptr<message::Message> msg = message::TakeSpentMessage();
  // The swap hands the line's buffer on without copying and leaves the message's former buffer in
  // m.Content, where GiveBuffer can keep it for a later line.
  std::swap(msg->Content, m.Content);
  GiveBuffer(std::move(m.Content));
  msg->SetStatus(std::move(m.Status));
  msg->IngestionTimestamp = m.IngestionTimestamp;
  // These two are not taken from m, so they are reset lest a reused message carry old values.
  msg->Timestamp = {};
  msg->Lambda.reset();
  return msg;
}

void Decoder::SendLine(bool matched, std::string_view tail) {
  std::string content;
  if (!spareBuffers_.empty()) {
    content = std::move(spareBuffers_.back());
    spareBuffers_.pop_back();
    content.clear();
  }
  const size_t buffered = lineBuffer_.size();
  size_t keep = buffered + tail.size();
  if (matched) {
    // The tail already lacks the separator's last byte, so only the others are cut. For "\r\n"
    // split between chunks, "ab\r" is buffered and the tail is empty: 3 - 1 keeps "ab", from the
    // buffer alone.
    size_t extra = matcher_->SeparatorLen() - 1;
    keep = keep >= extra ? keep - extra : 0;
  }
  // Room for what an encoder puts around the line, so that the encoded
  // message takes the same buffer.
  content.reserve(keep + kEncodeRoom);
  if (keep <= buffered) {
    content.assign(lineBuffer_.data(), keep);
  } else {
    content.assign(lineBuffer_.data(), buffered);
    content.append(tail.data(), keep - buffered);
  }
  // Line state is reset before the parser is called, so the next line starts from an empty buffer
  // and a zero count.
  lineBuffer_.clear();
  int64_t raw = rawDataLen_;
  rawDataLen_ = 0;
  linesDecoded_.fetch_add(1, std::memory_order_relaxed);
  lineParser_->Handle(std::move(content), raw, ingestion_, now_);
}

void Decoder::CheckFlush(MonoTime now) {
  if (stopped_) return;
  // Parser first: lines it releases go to the handler, which is then checked with them included.
  lineParser_->CheckFlush(now);
  handler_->CheckFlush(now);
}

std::optional<MonoTime> Decoder::NextFlush() const {
  if (stopped_) return std::nullopt;
  auto a = lineParser_->NextFlush();
  auto b = handler_->NextFlush();
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

void Decoder::FlushAll() {
  if (stopped_) return;
  if (!lineBuffer_.empty() || rawDataLen_ > 0) {
    now_ = std::chrono::steady_clock::now();
    ingestion_ = util::Now().time_since_epoch().count();
    // The rest goes out as a line without a separator, so nothing is trimmed. It must precede the
    // flushes below, or it would stay behind in the parser or handler.
    SendLine(false);
  }
  lineParser_->Flush();
  handler_->Flush();
}

// Flushes what the parser and handler hold but discards an unfinished line; a caller that wants it
// sent calls FlushAll first. A second Stop does nothing.
void Decoder::Stop() {
  if (stopped_) return;
  lineParser_->Flush();
  handler_->Flush();
  lineBuffer_.clear();
  rawDataLen_ = 0;
  stopped_ = true;
}

}  // namespace kelvane::logs::decoder
