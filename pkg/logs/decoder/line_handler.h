// The stages behind the decoder's line cutter: line parsers (one line, or
// the parts of a partial line joined) and line handlers (single lines with
// truncation marks, multi-line records, automatic multi-line detection).
// The decoder builds and drives them; tests use them directly.
//
//   decoder::SingleLineHandler h(out, decoder::kContentLenLimit);
//   h.Handle(std::move(msg), now);    // trimmed, marked, sent on `out`
//
// Every stage runs on its caller's thread. Stages that hold data keep a
// flush deadline: the owner calls CheckFlush with the current time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/logs/config/regex.h"
#include "pkg/logs/config/sources.h"
#include "pkg/logs/decoder/decoder.h"

namespace kelvane::logs::decoder {

// Trims white space (Unicode white space, carriage return included) from
// both ends, in place.
void TrimSpace(std::string& s);

class LineHandler {
 public:
  virtual ~LineHandler() = default;
  virtual void Handle(Message&& msg, MonoTime now) = 0;
  virtual void CheckFlush(MonoTime /*now*/) {}
  virtual std::optional<MonoTime> NextFlush() const { return std::nullopt; }
  // Sends what is held; the next line starts afresh.
  virtual void Flush() = 0;
};

class SingleLineHandler final : public LineHandler {
 public:
  SingleLineHandler(const OutputFunc& out, size_t lineLimit) : out_(out), lineLimit_(lineLimit) {}
  void Handle(Message&& msg, MonoTime now) override;
  void Flush() override { shouldTruncate_ = false; }
  // The step applied to each line; returns the line as it was sent.
  const std::string& Process(Message&& msg);

 private:
  const OutputFunc& out_;
  size_t lineLimit_;
  bool shouldTruncate_ = false;
  std::string last_;
};

class MultiLineHandler final : public LineHandler {
 public:
  MultiLineHandler(const OutputFunc& out, std::shared_ptr<const config::Regex> newContentRe,
                   std::chrono::milliseconds flushTimeout, size_t lineLimit, std::shared_ptr<config::CountInfo> count);
  void Handle(Message&& msg, MonoTime now) override;
  void CheckFlush(MonoTime now) override;
  std::optional<MonoTime> NextFlush() const override { return deadline_; }
  void Flush() override { SendBuffer(); }

 private:
  void SendBuffer();

  const OutputFunc& out_;
  std::shared_ptr<const config::Regex> newContentRe_;
  std::chrono::milliseconds flushTimeout_;
  size_t lineLimit_;
  std::shared_ptr<config::CountInfo> countInfo_;
  std::string buffer_;
  int64_t linesLen_ = 0;
  bool shouldTruncate_ = false;
  std::string status_;
  std::string timestamp_;
  int64_t ingestion_ = 0;
  std::optional<MonoTime> deadline_;
};

// Sends lines singly while it scores them against timestamp patterns; after
// a sample (or a time window) it decides once whether to switch to a
// multi-line handler on the best pattern.
class AutoMultilineHandler final : public LineHandler {
 public:
  struct ScoredPattern {
    int64_t score = 0;
    std::shared_ptr<const config::Regex> regexp;
  };

  AutoMultilineHandler(const OutputFunc& out, size_t lineLimit, const config::LogSource& source,
                       const Settings& settings, MonoTime builtAt);
  void Handle(Message&& msg, MonoTime now) override;
  void CheckFlush(MonoTime now) override {
    if (multi_) multi_->CheckFlush(now);
  }
  std::optional<MonoTime> NextFlush() const override { return multi_ ? multi_->NextFlush() : std::nullopt; }
  void Flush() override {
    if (multi_) multi_->Flush();
    single_.Flush();
  }
  // For tests: the pattern chosen after a switch, else null.
  const config::Regex* ChosenPattern() const { return chosen_.get(); }
  bool Deciding() const { return deciding_; }

 private:
  const OutputFunc& out_;
  size_t lineLimit_;
  SingleLineHandler single_;
  std::unique_ptr<MultiLineHandler> multi_;
  std::shared_ptr<const config::Regex> chosen_;
  bool deciding_ = true;
  int64_t linesToAssess_;
  int64_t linesTested_ = 0;
  double matchThreshold_;
  std::vector<ScoredPattern> scoredMatches_;
  std::chrono::milliseconds flushTimeout_;
  MonoTime timeoutAt_;
};

// The built-in timestamp patterns of automatic multi-line detection.
const std::vector<std::shared_ptr<const config::Regex>>& DefaultTimestampPatterns();

class LineParser {
 public:
  virtual ~LineParser() = default;
  virtual void Handle(std::string&& line, int64_t rawDataLen, int64_t ingestion, MonoTime now) = 0;
  virtual void CheckFlush(MonoTime /*now*/) {}
  virtual std::optional<MonoTime> NextFlush() const { return std::nullopt; }
  virtual void Flush() {}
};

class SingleLineParser final : public LineParser {
 public:
  SingleLineParser(std::shared_ptr<const parser::Parser> parser, LineHandler& handler)
      : parser_(std::move(parser)), passThrough_(parser_ == parser::Noop()), handler_(handler) {}
  void Handle(std::string&& line, int64_t rawDataLen, int64_t ingestion, MonoTime now) override;

 private:
  std::shared_ptr<const parser::Parser> parser_;
  bool passThrough_;
  LineHandler& handler_;
};

// Joins the parts of partial lines (container formats).
class MultiLineParser final : public LineParser {
 public:
  MultiLineParser(std::shared_ptr<const parser::Parser> parser, LineHandler& handler,
                  std::chrono::milliseconds flushTimeout, size_t lineLimit)
      : parser_(std::move(parser)), handler_(handler), flushTimeout_(flushTimeout), lineLimit_(lineLimit) {}
  void Handle(std::string&& line, int64_t rawDataLen, int64_t ingestion, MonoTime now) override;
  void CheckFlush(MonoTime now) override;
  std::optional<MonoTime> NextFlush() const override { return deadline_; }
  void Flush() override { SendLine(lastNow_); }

 private:
  void SendLine(MonoTime now);

  std::shared_ptr<const parser::Parser> parser_;
  LineHandler& handler_;
  std::chrono::milliseconds flushTimeout_;
  size_t lineLimit_;
  std::string buffer_;
  int64_t rawDataLen_ = 0;
  std::string status_;
  std::string timestamp_;
  int64_t ingestion_ = 0;
  MonoTime lastNow_{};
  std::optional<MonoTime> deadline_;
};

}  // namespace kelvane::logs::decoder
