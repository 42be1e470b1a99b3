/*
 * Turns cut lines into finished messages: a line parser unwraps a line or joins its partial parts,
 * and a line handler then trims, marks or joins lines and calls the output. Raw byte counts are
 * summed whenever lines are joined, so a message accounts for all the input behind it. A flag
 * carries a cut over to the next line, which is marked in front. Stages that hold data set a
 * deadline as lines arrive and rely on CheckFlush being called to act on it.
 */
#include "pkg/logs/decoder/line_handler.h"

#include <algorithm>

#include "pkg/util/log/log.h"

namespace kelvane::logs::decoder {
namespace {

// Takes code points, not bytes: a lone byte 0x85 does not count as U+0085, because RuneAt turns it
// into 0xFFFD.
bool IsSpaceRune(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The rune starting at s[i] and its length; (0xFFFD-ish, 1) for bytes that
// start no valid sequence (never white space).
std::pair<uint32_t, size_t> RuneAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // Keeps the payload bits of the first byte. For E2 80 83, E2 & 0F is 2 and the next two bytes
  // add six bits each, giving 0x2003, an em space.
  uint32_t r = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (cc & 0x3F);
  }
  return {r, len};
}

}  // namespace

void TrimSpace(std::string& s) {
  size_t b = 0;
  while (b < s.size()) {
    auto c = static_cast<unsigned char>(s[b]);
    if (c < 0x80) {
      if (!IsSpaceRune(c)) break;
      ++b;
      continue;
    }
    auto [r, len] = RuneAt(s, b);
    if (!IsSpaceRune(r)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    auto c = static_cast<unsigned char>(s[e - 1]);
    if (c < 0x80) {
      if (!IsSpaceRune(c)) break;
      --e;
      continue;
    }
    // Step back to the start of the last rune (at most 4 bytes).
    size_t st = e - 1;
    while (st > b && e - st < 4 && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80) --st;
    auto [r, len] = RuneAt(s, st);
    // The decoded rune must end exactly at e. With "a" and a stray 0x80, the step back lands on
    // "a", which ends one byte too early, so trimming stops.
    if (st + len != e || !IsSpaceRune(r)) break;
    e = st;
  }
  // The tail goes first, because erasing the front would shift e.
  if (e < s.size()) s.erase(e);
  if (b > 0) s.erase(0, b);
}

// ---- single line ----

const std::string& SingleLineHandler::Process(Message&& msg) {
  // Works like Handle but keeps a copy of the sent text, since the message itself is moved away.
  // The next call overwrites the returned string.
  bool wasTruncated = shouldTruncate_;
  shouldTruncate_ = false;
  TrimSpace(msg.Content);
  if (wasTruncated) msg.Content.insert(0, kTruncatedFlag);
  if (msg.Content.size() >= lineLimit_) {
    msg.Content.append(kTruncatedFlag);
    shouldTruncate_ = true;
  }
  last_ = msg.Content;
  out_(std::move(msg));
  return last_;
}

void SingleLineHandler::Handle(Message&& msg, MonoTime) {
  // The flag is taken and cleared before this line can set it again. Pieces of 256000, 256000 and
  // 88000 bytes are thus marked at the end, at both ends and at the front.
  bool wasTruncated = shouldTruncate_;
  shouldTruncate_ = false;
  TrimSpace(msg.Content);
  if (wasTruncated) msg.Content.insert(0, kTruncatedFlag);
  if (msg.Content.size() >= lineLimit_) {
    msg.Content.append(kTruncatedFlag);
    shouldTruncate_ = true;
  }
  out_(std::move(msg));
}

// ---- multi line ----

MultiLineHandler::MultiLineHandler(const OutputFunc& out, std::shared_ptr<const config::Regex> newContentRe,
                                   std::chrono::milliseconds flushTimeout, size_t lineLimit,
                                   std::shared_ptr<config::CountInfo> count)
    : out_(out),
      newContentRe_(std::move(newContentRe)),
      flushTimeout_(flushTimeout),
      lineLimit_(lineLimit),
      countInfo_(std::move(count)) {}

void MultiLineHandler::Handle(Message&& msg, MonoTime now) {
  // A match starts a new record, so the held one goes out first. SendBuffer also clears the
  // truncation flag, so a new record carries no mark from the one before.
  if (newContentRe_->Match(msg.Content)) {
    if (countInfo_) countInfo_->Add(1);
    SendBuffer();
  }
  bool wasTruncated = shouldTruncate_;
  shouldTruncate_ = false;
  linesLen_ += msg.RawDataLen;
  timestamp_ = std::move(msg.Timestamp);
  status_ = std::move(msg.Status);
  ingestion_ = msg.IngestionTimestamp;
  // An empty buffer gets no separator, so joining never starts a record with one.
  if (!buffer_.empty()) buffer_.append(kEscapedLineFeed);
  if (wasTruncated) buffer_.append(kTruncatedFlag);
  buffer_.append(msg.Content);
  if (buffer_.size() >= lineLimit_) {
    buffer_.append(kTruncatedFlag);
    SendBuffer();
    // Must follow SendBuffer, which clears the flag.
    shouldTruncate_ = true;
  }
  // Every line moves the deadline, so the timeout runs from the record's latest line. If it passes
  // with nothing held, nothing is sent.
  deadline_ = now + flushTimeout_;
}

void MultiLineHandler::CheckFlush(MonoTime now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    SendBuffer();
  }
}

void MultiLineHandler::SendBuffer() {
  std::string content = buffer_;
  TrimSpace(content);
  // Blank content still goes out when it stands for raw bytes, so that the input's offset can move
  // past them.
  if (!content.empty() || linesLen_ > 0) {
    Message m;
    m.Content = std::move(content);
    m.Status = status_;
    m.RawDataLen = linesLen_;
    m.Timestamp = timestamp_;
    m.IngestionTimestamp = ingestion_;
    out_(std::move(m));
  }
  buffer_.clear();
  linesLen_ = 0;
  shouldTruncate_ = false;
}

// ---- automatic multi-line ----

const std::vector<std::shared_ptr<const config::Regex>>& DefaultTimestampPatterns() {
  // Compiled once, on first use, and then shared. Order matters: among patterns with equal scores,
  // the earlier one stays ahead.
  static const auto patterns = [] {
    const char* texts[] = {
        R"(^\d+-\d+-\d+T\d+:\d+:\d+(\.\d+)?(Z\d*:?\d*)?)",
        R"(^[A-Za-z_]+ [A-Za-z_]+ +\d+ \d+:\d+:\d+ \d+)",
        R"(^[A-Za-z_]+ [A-Za-z_]+ +\d+ \d+:\d+:\d+( [A-Za-z_]+ \d+)?)",
        R"(^[A-Za-z_]+ [A-Za-z_]+ \d+ \d+:\d+:\d+ [\-\+]\d+ \d+)",
        R"(^\d+ [A-Za-z_]+ \d+ \d+:\d+ [A-Za-z_]+)",
        R"(^\d+ [A-Za-z_]+ \d+ \d+:\d+ -\d+)",
        R"(^[A-Za-z_]+, \d+-[A-Za-z_]+-\d+ \d+:\d+:\d+ [A-Za-z_]+)",
        R"(^[A-Za-z_]+, \d+ [A-Za-z_]+ \d+ \d+:\d+:\d+ [A-Za-z_]+)",
        R"(^[A-Za-z_]+, \d+ [A-Za-z_]+ \d+ \d+:\d+:\d+ -\d+)",
        R"(^\d+-\d+-\d+[A-Za-z_]+\d+:\d+:\d+\.\d+[A-Za-z_]+\d+:\d+)",
        R"(^\d+-\d+-\d+ \d+:\d+:\d+(,\d+)?)",
        R"(^[A-Za-z_]+ \d+, \d+ \d+:\d+:\d+ (AM|PM))",
    };
    std::vector<std::shared_ptr<const config::Regex>> out;
    for (const char* t : texts) {
      auto re = config::Regex::Compile(t);
      if (re) out.push_back(*re);
    }
    return out;
  }();
  return patterns;
}

AutoMultilineHandler::AutoMultilineHandler(const OutputFunc& out, size_t lineLimit, const config::LogSource& source,
                                           const Settings& settings, MonoTime builtAt)
    : out_(out), lineLimit_(lineLimit), single_(out, lineLimit), flushTimeout_(settings.aggregationTimeout) {
  const config::LogsConfig* cfg = source.Config.get();
  // The source's own values win when set; a zero leaves the global setting in force.
  linesToAssess_ = cfg != nullptr && cfg->AutoMultiLineSampleSize > 0 ? cfg->AutoMultiLineSampleSize
                                                                      : settings.autoMultiLineSampleSize;
  matchThreshold_ = cfg != nullptr && cfg->AutoMultiLineMatchThreshold != 0 ? cfg->AutoMultiLineMatchThreshold
                                                                            : settings.autoMultiLineMatchThreshold;
  for (const auto& text : settings.autoMultiLineExtraPatterns) {
    auto re = config::Regex::Compile("^" + text);
    if (!re) {
      log::Warn("logs_config.auto_multi_line_extra_patterns containing value: ", text,
                " is not a valid regular expression");
      continue;
    }
    scoredMatches_.push_back({0, *re});
  }
  for (const auto& re : DefaultTimestampPatterns()) scoredMatches_.push_back({0, re});
  timeoutAt_ = builtAt + settings.autoMultiLineMatchTimeout;
}

void AutoMultilineHandler::Handle(Message&& msg, MonoTime now) {
  if (multi_) {
    multi_->Handle(std::move(msg), now);
    return;
  }
  if (!deciding_) {
    single_.Handle(std::move(msg), now);
    return;
  }
  const std::string& content = single_.Process(std::move(msg));
  // Only the first matching pattern scores. The list stays sorted by score, so the leader is tried
  // first and needs no sort when it matches; the stable sort lets another pattern overtake it only
  // with a strictly higher score.
  for (size_t i = 0; i < scoredMatches_.size(); ++i) {
    if (!scoredMatches_[i].regexp->Match(content)) continue;
    scoredMatches_[i].score++;
    if (i != 0) {
      std::stable_sort(scoredMatches_.begin(), scoredMatches_.end(),
                       [](const ScoredPattern& a, const ScoredPattern& b) { return a.score > b.score; });
    }
    break;
  }
  // Checked only when a line arrives, so an idle source stays undecided past its window.
  bool timedOut = now >= timeoutAt_;
  if (timedOut) log::Debug("Multiline auto detect timed out before reaching line test threshold");
  linesTested_++;
  if (linesTested_ < linesToAssess_ && !timedOut) return;

  deciding_ = false;
  const ScoredPattern& top = scoredMatches_.front();
  double ratio = static_cast<double>(top.score) / static_cast<double>(linesTested_);
  if (ratio >= matchThreshold_) {
    log::Debugf("Pattern %v matched %d lines with a ratio of %f", top.regexp->Pattern(), top.score, ratio);
    // Shares ownership of the pattern before the list that `top` refers into is cleared below.
    chosen_ = top.regexp;
    multi_ = std::make_unique<MultiLineHandler>(out_, chosen_, flushTimeout_, lineLimit_,
                                                std::make_shared<config::CountInfo>("MultiLine matches"));
  } else {
    log::Debug("No pattern met the line match threshold during multiline autosensing - using single line handler");
  }
  scoredMatches_.clear();
}

// ---- line parsers ----

void SingleLineParser::Handle(std::string&& line, int64_t rawDataLen, int64_t ingestion, MonoTime now) {
  Message m;
  m.RawDataLen = rawDataLen;
  m.IngestionTimestamp = ingestion;
  if (passThrough_) {
    m.Content = std::move(line);
  } else {
    parser::ParseResult r = parser_->ParseOwned(std::move(line));
    // An error is only logged; the content the parser returned still goes on with its raw length.
    if (r.error) log::Debug(r.error.message());
    m.Content = std::move(r.content);
    m.Status = std::move(r.status);
    m.Timestamp = std::move(r.timestamp);
  }
  handler_.Handle(std::move(m), now);
}

void MultiLineParser::Handle(std::string&& line, int64_t rawDataLen, int64_t ingestion, MonoTime now) {
  // Kept for Flush, which receives no time of its own.
  lastNow_ = now;
  deadline_.reset();
  parser::ParseResult r = parser_->Parse(line);
  if (r.error) log::Debug(r.error.message());
  rawDataLen_ += rawDataLen;
  status_ = std::move(r.status);
  timestamp_ = std::move(r.timestamp);
  ingestion_ = ingestion;
  buffer_.append(r.content);
  // Reaching the limit also sends the line, which bounds the buffer; parts that follow then start
  // a new message.
  if (!r.partial || buffer_.size() >= lineLimit_) {
    SendLine(now);
  } else {
    deadline_ = now + flushTimeout_;
  }
}

void MultiLineParser::CheckFlush(MonoTime now) {
  if (deadline_ && now >= *deadline_) {
    deadline_.reset();
    SendLine(now);
  }
}

void MultiLineParser::SendLine(MonoTime now) {
  // Parts with empty content still count through their raw bytes. Status and times are those of
  // the last part.
  if (!buffer_.empty() || rawDataLen_ > 0) {
    Message m;
    m.Content = buffer_;
    m.Status = status_;
    m.RawDataLen = rawDataLen_;
    m.Timestamp = timestamp_;
    m.IngestionTimestamp = ingestion_;
    handler_.Handle(std::move(m), now);
  }
  buffer_.clear();
  rawDataLen_ = 0;
}

}  // namespace kelvane::logs::decoder
