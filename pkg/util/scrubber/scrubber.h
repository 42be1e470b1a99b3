// Removes secrets (API keys, passwords, tokens, key blocks) from text
// before it leaves the process: every log message, error texts returned by
// the logger, configuration dumps and files written for support archives.
//
// A Scrubber is an ordered list of rules. Each rule is a regular expression
// (RE2 syntax, leftmost-first, ASCII classes; texts are matched byte by
// byte) with a replacement and optional hint words: a rule with hints is
// tried only when one of them occurs in the text.
//
//   auto s = scrubber::New();
//   scrubber::AddDefaultReplacers(s);
//   auto clean = s.ScrubBytes(text);          // expected<string, Error>
//   std::string line = scrubber::ScrubLine("api_key=...");  // default rules
//
// A Scrubber is a handle: copies share one rule set, so a Writer made from
// a scrubber sees rules added to it later. Rules may be added while other
// tasks scrub; a scrub in progress keeps the rule set it started with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/error.h"

namespace re2 {
class RE2;
}

namespace kelvane::scrubber {

// The longest line ScrubBytes and ScrubFile accept, in bytes, counting a
// carriage return before the line feed but not the line feed.
inline constexpr size_t kMaxLineLength = 65535;

// Which list AddReplacer appends to.
enum ReplacerKind : int {
  SingleLine = 0,  // applied to one line at a time
  MultiLine = 1,   // applied once to the whole text after the line pass
};

// One rule.
struct Replacer {
  // What to find. Build it with Compile so the options match the default
  // rules (byte-wise matching, no error logging).
  std::shared_ptr<const re2::RE2> Regex;
  // The rule runs only when one of these occurs in the text; empty: always.
  std::vector<std::string> Hints;
  // When true, the hints are looked for without regard to ASCII case.
  bool hintsIgnoreCase = false;
  // Optional cheap test of a condition the expression needs in order to
  // match (say, an '@' in the text); when it answers false the rule is
  // skipped. It must never answer false for a text the expression matches.
  std::function<bool(std::string_view)> precheck;
  // Replacement template: $1, ${1} insert that capture group (nothing when
  // it did not take part), $$ is one dollar sign, every other byte is copied.
  std::string Repl;
  // When set, used instead of Repl: called with each match, its result
  // replaces the match as is.
  std::function<std::string(std::string_view)> ReplFunc;
};

// Compiles a pattern with the scrubber's options: RE2 syntax, texts read
// as bytes (so invalid UTF-8 never hides a secret from a rule), no
// diagnostics printed. Errors name the pattern and RE2's complaint.
[[nodiscard]] std::expected<std::shared_ptr<const re2::RE2>, util::Error> Compile(std::string_view pattern);

class Writer;

class Scrubber {
 public:
  // An empty scrubber (no rules); same as New().
  Scrubber();

  // Appends a rule to the list `kind` names; any other kind is ignored, as
  // is a rule without a Regex.
  void AddReplacer(int kind, Replacer replacer);

  // Reads the file at `path` and scrubs its content like ScrubBytes. An
  // open or read error is returned as is.
  [[nodiscard]] std::expected<std::string, util::Error> ScrubFile(const std::string& path) const;

  // Line pass (comment and blank lines dropped, single-line rules on every
  // other line, lines joined with "\n" and no line feed after the last),
  // then the multi-line rules once over the result. Fails when a line is
  // longer than kMaxLineLength.
  [[nodiscard]] std::expected<std::string, util::Error> ScrubBytes(std::string_view data) const;

  // The single-line rules applied to `text` as one piece: no splitting, no
  // dropped lines, no multi-line rules. Never fails.
  std::string ScrubLine(std::string_view text) const;

  // The multi-line rules applied to `text` as one piece (for writers that
  // stream lines and hold back the lines a block may span). Never fails.
  std::string ScrubMultiLine(std::string_view text) const;

  // Opens (creating with `perm`, or truncating) the file at `path` for
  // writing through this scrubber.
  [[nodiscard]] std::expected<std::unique_ptr<Writer>, util::Error> NewWriter(const std::string& path,
                                                                              uint32_t perm) const;

  // The number of rules in each list (diagnostics and tests).
  size_t SingleLineCount() const;
  size_t MultiLineCount() const;

  struct Impl;

 private:
  friend Scrubber WithoutHintsForTest(const Scrubber& s);
  std::shared_ptr<Impl> impl_;
};

// A new scrubber with two empty rule lists.
Scrubber New();

// Appends the default rules to `s`.
void AddDefaultReplacers(Scrubber& s);

// The process-wide scrubber every log message passes through; it holds
// the default rules from its first use on.
Scrubber& DefaultScrubber();

// Adds one single-line rule to the default scrubber that masks the values
// of the YAML keys named (the keys are regular expressions themselves, so
// "aws_.*" works). An empty list adds nothing. A list that does not form a
// valid expression adds nothing and returns the error.
util::Error AddStrippedKeys(const std::vector<std::string>& keys);
// The same rule added to `target` (the flare's scrubber, say).
util::Error AddStrippedKeys(Scrubber& target, const std::vector<std::string>& keys);

// The default scrubber's operations.
[[nodiscard]] std::expected<std::string, util::Error> ScrubBytes(std::string_view data);
std::string ScrubLine(std::string_view text);
[[nodiscard]] std::expected<std::unique_ptr<Writer>, util::Error> NewWriter(const std::string& path, uint32_t perm);

// A file that scrubs everything written to it. One task at a time.
class Writer {
 public:
  ~Writer();  // flushes and closes when still open; errors are lost
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Scrubs `data` on its own (ScrubBytes) and buffers the result. Returns
  // the length of `data`, or the write error; when scrubbing fails, the
  // scrubbing error, and nothing is written.
  [[nodiscard]] std::expected<size_t, util::Error> Write(std::string_view data);
  // Reads the whole file at `path` and passes it to Write; or the read
  // error.
  [[nodiscard]] std::expected<size_t, util::Error> WriteFromFile(const std::string& path);
  // Writes the buffered bytes out to the file.
  util::Error Flush();
  // Flushes, then closes. When flushing fails the error is returned and
  // the file stays open.
  util::Error Close();

 private:
  friend class Scrubber;
  Writer(int fd, Scrubber scrubber);

  // The number of bytes taken (all of `data`), or the write error.
  [[nodiscard]] std::expected<size_t, util::Error> WriteBuffered(std::string_view data);
  util::Error WriteFd(std::string_view data);

  static constexpr size_t kBufferSize = 4096;
  int fd_;
  Scrubber scrubber_;
  std::string buf_;
  util::Error err_;  // a failed flush sticks, as in a buffered writer
};

}  // namespace kelvane::scrubber
