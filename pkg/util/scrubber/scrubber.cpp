#include "pkg/util/scrubber/scrubber.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/util/strfmt.h"

namespace kelvane::scrubber {

namespace {

// One piece of a parsed replacement template: literal bytes, or a capture
// group (group >= 0).
struct Piece {
  std::string literal;
  int group = -1;
};

struct Rule {
  Replacer r;
  std::vector<Piece> tmpl;
  int nsub = 1;  // submatches to ask for: group 0 plus the highest used
};

// Every hint of a list of rules, found in one pass over a text.
struct HintIndex {
  struct Word {
    std::string text;  // lower-cased when fold
    bool fold;
  };
  std::vector<Word> words;
  std::array<std::vector<uint16_t>, 256> byFirst;  // word ids by first byte

  uint16_t Add(const std::string& text, bool fold);
  void Scan(std::string_view text, std::vector<char>& present) const;
};

struct RuleList {
  std::vector<Rule> rules;
  std::vector<std::vector<uint16_t>> hintIDs;  // per rule
  HintIndex index;
};

struct Rules {
  RuleList single;
  RuleList multi;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<Piece> ParseTemplate(std::string_view repl, int* max_group) {
  std::vector<Piece> out;
  auto literal = [&](std::string_view s) {
    if (s.empty()) return;
    if (out.empty() || out.back().group >= 0) out.push_back(Piece{});
    out.back().literal.append(s);
  };
  size_t i = 0;
  while (i < repl.size()) {
    size_t dollar = repl.find('$', i);
    if (dollar == std::string_view::npos) {
      literal(repl.substr(i));
      break;
    }
    literal(repl.substr(i, dollar - i));
    size_t j = dollar + 1;
    if (j < repl.size() && repl[j] == '$') {
      literal("$");
      i = j + 1;
      continue;
    }
    bool braced = j < repl.size() && repl[j] == '{';
    size_t k = braced ? j + 1 : j;
    size_t digits_start = k;
    int group = 0;
    while (k < repl.size() && IsDigit(repl[k]) && group < 1000) {
      group = group * 10 + (repl[k] - '0');
      k++;
    }
    bool ok = k > digits_start && (!braced || (k < repl.size() && repl[k] == '}'));
    if (!ok) {
      literal("$");
      i = j;
      continue;
    }
    if (braced) k++;
    out.push_back(Piece{.literal = {}, .group = group});
    *max_group = std::max(*max_group, group);
    i = k;
  }
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

uint16_t HintIndex::Add(const std::string& text, bool fold) {
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i].text == text && words[i].fold == fold) return static_cast<uint16_t>(i);
  }
  const auto id = static_cast<uint16_t>(words.size());
  words.push_back(Word{text, fold});
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text[0]);
    byFirst[first].push_back(id);
    if (fold && first >= 'a' && first <= 'z') byFirst[first - 'a' + 'A'].push_back(id);
  }
  return id;
}

// Marks in `present` every word that occurs in `text`.
void HintIndex::Scan(std::string_view text, std::vector<char>& present) const {
  present.assign(words.size(), 0);
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i].text.empty()) present[i] = 1;
  }
  const size_t n = text.size();
  for (size_t i = 0; i < n; i++) {
    for (uint16_t id : byFirst[static_cast<unsigned char>(text[i])]) {
      if (present[id]) continue;
      const Word& w = words[id];
      if (w.text.size() > n - i) continue;
      size_t k = 1;
      if (w.fold) {
        while (k < w.text.size() && Lower(text[i + k]) == w.text[k]) k++;
      } else {
        while (k < w.text.size() && text[i + k] == w.text[k]) k++;
      }
      if (k == w.text.size()) present[id] = 1;
    }
  }
}

constexpr std::array<uint8_t, 256> kHexDigit = [] {
  std::array<uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[static_cast<size_t>(c)] = 1;
  for (int c = 'a'; c <= 'f'; c++) t[static_cast<size_t>(c)] = 1;
  for (int c = 'A'; c <= 'F'; c++) t[static_cast<size_t>(c)] = 1;
  return t;
}();

// True when the text holds at least `n` hexadecimal digits in a row. Any
// such run covers one of the positions n-1, 2n-1, ...: only those are
// looked at first, and the run around a hex digit found there is measured.
bool HasHexRun(std::string_view s, size_t n) {
  if (n == 0) return true;
  auto hex = [&](size_t i) { return kHexDigit[static_cast<unsigned char>(s[i])] != 0; };
  size_t i = n - 1;
  while (i < s.size()) {
    if (!hex(i)) {
      i += n;
      continue;
    }
    size_t lo = i;
    while (lo > 0 && hex(lo - 1)) lo--;
    size_t hi = i + 1;
    while (hi < s.size() && hex(hi)) hi++;
    if (hi - lo >= n) return true;
    i = hi + n;  // s[hi] is no hex digit: a longer run starts after it
  }
  return false;
}

// True when a ':' comes somewhere before the last '@'.
bool HasColonBeforeAt(std::string_view s) {
  const void* at = ::memrchr(s.data(), '@', s.size());
  if (at == nullptr) return false;
  const size_t before = static_cast<size_t>(static_cast<const char*>(at) - s.data());
  return ::memchr(s.data(), ':', before) != nullptr;
}

// Replaces every non-overlapping match of the rule in `s`, left to right.
// An empty match right after the previous match is not replaced, and the
// search always moves on by at least one byte.
bool ApplyRule(const Rule& rule, std::string& s) {
  const RE2& re = *rule.r.Regex;
  std::array<re2::StringPiece, 10> small;
  std::vector<re2::StringPiece> large;
  re2::StringPiece* g = small.data();
  if (rule.nsub > static_cast<int>(small.size())) {
    large.resize(static_cast<size_t>(rule.nsub));
    g = large.data();
  }
  const re2::StringPiece text(s);
  const size_t end = s.size();
  size_t last_end = 0;
  size_t search = 0;
  bool matched = false;
  std::string out;
  while (search <= end) {
    if (!re.Match(text, search, end, RE2::UNANCHORED, g, rule.nsub)) break;
    const size_t a0 = static_cast<size_t>(g[0].data() - s.data());
    const size_t a1 = a0 + g[0].size();
    if (!matched) {
      matched = true;
      out.reserve(s.size() + 32);
    }
    out.append(s, last_end, a0 - last_end);
    if (a1 > last_end || a0 == 0) {
      if (rule.r.ReplFunc) {
        out += rule.r.ReplFunc(std::string_view(g[0].data(), g[0].size()));
      } else {
        for (const Piece& p : rule.tmpl) {
          if (p.group < 0) {
            out += p.literal;
          } else if (p.group < rule.nsub && g[p.group].data() != nullptr) {
            out.append(g[p.group].data(), g[p.group].size());
          }
        }
      }
    }
    last_end = a1;
    search = (search + 1 > a1) ? search + 1 : a1;
  }
  if (!matched) return false;
  out.append(s, last_end, std::string::npos);
  s = std::move(out);
  return true;
}

// Applies a list in order. The hints are looked up in one pass over the
// text, repeated only after a rule changed it.
void ApplyRules(const RuleList& list, std::string& s) {
  std::vector<char> present;
  bool scanned = false;
  for (size_t r = 0; r < list.rules.size(); r++) {
    const Rule& rule = list.rules[r];
    const auto& ids = list.hintIDs[r];
    if (!ids.empty()) {
      if (!scanned) {
        list.index.Scan(s, present);
        scanned = true;
      }
      bool any = false;
      for (uint16_t id : ids) any = any || present[id] != 0;
      if (!any) continue;
    }
    if (rule.r.precheck && !rule.r.precheck(s)) continue;
    if (ApplyRule(rule, s)) scanned = false;
  }
}

// RE2's \s: tab, line feed, form feed, carriage return, blank.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Lines of only white space, and comments (white space, then '#').
bool IsCommentOrBlank(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsSpace(line[i])) i++;
  return i == line.size() || line[i] == '#';
}

// `before`, then n stars, then `after`: a replacement that keeps the
// groups around a masked run. Built by appending (std::string's operator+
// on temporaries trips a false -Warray-bounds in g++ 12).
std::string Masked(std::string_view before, size_t n, std::string_view after) {
  std::string out;
  out.reserve(before.size() + n + after.size());
  out.append(before).append(n, '*').append(after);
  return out;
}

// YAML key matchers: the argument is placed in the pattern unescaped.
std::string YAMLKeyPart(std::string_view part) { return util::Sprintf(R"((\s*(\w|_)*%s(\w|_)*\s*:).+)", part); }
std::string YAMLKeyEnding(std::string_view ending) { return util::Sprintf(R"((^\s*(\w|_)*%s\s*:).+)", ending); }
std::string YAMLKey(std::string_view key) { return util::Sprintf(R"((\s*%s\s*:).+)", key); }

Replacer MustRule(std::string_view pattern, std::vector<std::string> hints, std::string repl, bool fold = false) {
  auto re = Compile(pattern);
  if (!re) {
    // Built-in patterns are fixed; a failure here is a programming error
    // caught by the tests. Leave the rule out rather than stop the program.
    return Replacer{};
  }
  return Replacer{.Regex = *re, .Hints = std::move(hints), .hintsIgnoreCase = fold, .Repl = std::move(repl)};
}

// Masks the items of a YAML block list that follows a secret key: the key
// line stays, each "- item" keeps its dash and indentation.
std::string MaskBlockListItems(std::string_view block) {
  std::string out;
  out.reserve(block.size());
  size_t nl = block.find('\n');
  out.append(block.substr(0, nl));
  while (nl != std::string_view::npos) {
    size_t next = block.find('\n', nl + 1);
    std::string_view item = block.substr(nl + 1, next == std::string_view::npos ? std::string_view::npos : next - nl - 1);
    out += '\n';
    size_t dash = item.find('-');
    size_t value = dash + 1;
    while (value < item.size() && (item[value] == ' ' || item[value] == '\t')) value++;
    out.append(item.substr(0, value));
    if (value < item.size()) out += "********";
    nl = next;
  }
  return out;
}

}  // namespace

struct Scrubber::Impl {
  mutable std::mutex mu;
  std::shared_ptr<const Rules> rules = std::make_shared<const Rules>();

  std::shared_ptr<const Rules> Snapshot() const {
    std::lock_guard lock(mu);
    return rules;
  }
};

std::expected<std::shared_ptr<const re2::RE2>, util::Error> Compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return std::unexpected(util::Errorf("invalid regular expression %q: %s", pattern, re->error()));
  }
  return re;
}

Scrubber::Scrubber() : impl_(std::make_shared<Impl>()) {}

Scrubber New() { return Scrubber(); }

Scrubber WithoutHintsForTest(const Scrubber& s) {
  Scrubber out;
  const auto rules = s.impl_->Snapshot();
  for (const auto& [kind, list] : {std::pair{SingleLine, &rules->single}, std::pair{MultiLine, &rules->multi}}) {
    for (const Rule& rule : list->rules) {
      Replacer r = rule.r;
      r.Hints.clear();
      r.precheck = nullptr;
      out.AddReplacer(kind, std::move(r));
    }
  }
  return out;
}

void Scrubber::AddReplacer(int kind, Replacer replacer) {
  if ((kind != SingleLine && kind != MultiLine) || !replacer.Regex) return;
  Rule rule;
  int max_group = 0;
  if (!replacer.ReplFunc) rule.tmpl = ParseTemplate(replacer.Repl, &max_group);
  rule.nsub = 1 + std::min(max_group, replacer.Regex->NumberOfCapturingGroups());
  rule.r = std::move(replacer);

  std::lock_guard lock(impl_->mu);
  auto next = std::make_shared<Rules>(*impl_->rules);
  RuleList& list = kind == SingleLine ? next->single : next->multi;
  std::vector<uint16_t> ids;
  for (const auto& h : rule.r.Hints) {
    ids.push_back(list.index.Add(rule.r.hintsIgnoreCase ? ToLower(h) : h, rule.r.hintsIgnoreCase));
  }
  list.hintIDs.push_back(std::move(ids));
  list.rules.push_back(std::move(rule));
  impl_->rules = std::move(next);
}

size_t Scrubber::SingleLineCount() const { return impl_->Snapshot()->single.rules.size(); }
size_t Scrubber::MultiLineCount() const { return impl_->Snapshot()->multi.rules.size(); }

std::string Scrubber::ScrubMultiLine(std::string_view text) const {
  auto rules = impl_->Snapshot();
  std::string s(text);
  ApplyRules(rules->multi, s);
  return s;
}

std::string Scrubber::ScrubLine(std::string_view text) const {
  auto rules = impl_->Snapshot();
  std::string s(text);
  ApplyRules(rules->single, s);
  return s;
}

std::expected<std::string, util::Error> Scrubber::ScrubBytes(std::string_view data) const {
  auto rules = impl_->Snapshot();
  std::string out;
  out.reserve(data.size());
  std::string line_buf;
  bool first = true;
  size_t start = 0;
  size_t line_no = 0;
  while (start < data.size()) {
    line_no++;
    size_t nl = data.find('\n', start);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (end - start > kMaxLineLength) {
      return std::unexpected(util::Errorf("line %d is longer than %d bytes", line_no, kMaxLineLength));
    }
    std::string_view line = data.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = nl == std::string_view::npos ? data.size() : nl + 1;
    if (IsCommentOrBlank(line)) continue;
    if (!first) out += '\n';
    first = false;
    line_buf.assign(line);
    ApplyRules(rules->single, line_buf);
    out += line_buf;
  }
  ApplyRules(rules->multi, out);
  return out;
}

namespace {

std::expected<std::string, util::Error> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(util::Errorf("read %s: %s", path, std::strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::expected<std::string, util::Error> Scrubber::ScrubFile(const std::string& path) const {
  auto data = ReadWholeFile(path);
  if (!data) return std::unexpected(data.error());
  return ScrubBytes(*data);
}

std::expected<std::unique_ptr<Writer>, util::Error> Scrubber::NewWriter(const std::string& path, uint32_t perm) const {
  // Truncate: a writer that reused an existing, longer file would leave its
  // old, unscrubbed tail behind the new content.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(perm));
  if (fd < 0) return std::unexpected(util::Errorf("open %s: %s", path, std::strerror(errno)));
  return std::unique_ptr<Writer>(new Writer(fd, *this));
}

void AddDefaultReplacers(Scrubber& s) {
  // API keys after api_key= / apikey= (any case, also as a YAML or JSON
  // key): the last five characters stay.
  s.AddReplacer(SingleLine, MustRule(R"(((?i:api_?key)["']?\s*[=:]\s*["']?)\b[a-zA-Z0-9]+([a-zA-Z0-9]{5})\b)",
                                     {"api_key", "apikey"}, Masked("$1", 27, "$2"), true));
  // Application keys after viz_key=, app_key=, appkey=, application_key=,
  // applicationkey= (any case, also as a YAML or JSON key).
  s.AddReplacer(SingleLine,
                MustRule(R"(((?i:(?:app|application|viz)_?key)["']?\s*[=:]\s*["']?)\b[a-zA-Z0-9]+([a-zA-Z0-9]{5})\b)",
                         {"viz_key", "vizkey", "app_key", "appkey", "application_key", "applicationkey"},
                         Masked("$1", 35, "$2"), true));
  // Free-standing 32- and 40-digit hexadecimal keys.
  // These rules have no hints and would run on every text; a pre-check of
  // what they need (a long enough run of hex digits; a ':' before an '@')
  // spares the expression on most texts.
  Replacer hex32 = MustRule(R"(\b[a-fA-F0-9]{27}([a-fA-F0-9]{5})\b)", {}, Masked("", 27, "$1"));
  hex32.precheck = [](std::string_view t) { return HasHexRun(t, 32); };
  s.AddReplacer(SingleLine, std::move(hex32));
  Replacer hex40 = MustRule(R"(\b[a-fA-F0-9]{35}([a-fA-F0-9]{5})\b)", {}, Masked("", 35, "$1"));
  hex40.precheck = [](std::string_view t) { return HasHexRun(t, 40); };
  s.AddReplacer(SingleLine, std::move(hex40));
  // Credentials in URLs and user:password@ forms.
  Replacer url = MustRule(R"(([A-Za-z][A-Za-z0-9+-.]+\:\/\/|\b)([^\:]+)\:([^\s]+)\@)", {}, "$1$2:********@");
  url.precheck = HasColonBeforeAt;
  s.AddReplacer(SingleLine, std::move(url));
  // YAML values of password-like keys, keys ending in "token" and SNMP
  // secrets.
  s.AddReplacer(SingleLine, MustRule(YAMLKeyPart("(pass(word)?|pwd)"), {"pass", "pwd"}, "$1 ********"));
  s.AddReplacer(SingleLine, MustRule(YAMLKeyEnding("token"), {"token"}, "$1 ********"));
  s.AddReplacer(SingleLine,
                MustRule(YAMLKey("(community_strings?|authKey|privKey|community|authentication_key|privacy_key)"),
                         {"community_string", "authKey", "privKey", "community", "authentication_key", "privacy_key"},
                         "$1 ********"));
  s.AddReplacer(SingleLine, MustRule(YAMLKey("(client_secret)"), {"client_secret"}, "$1 ********"));
  // Key and certificate blocks in armour form, over several lines.
  s.AddReplacer(MultiLine,
                MustRule(R"(-----BEGIN (?:.*)-----[A-Za-z0-9=\+\/\s]*-----END (?:.*)-----)", {"BEGIN"}, "********"));
  // Community strings given as a YAML block list, one item a line.
  Replacer list = MustRule(R"((?m)^[ \t]*community_strings[ \t]*:[^\n]*(?:\n[ \t]*-[^\n]*)+)", {"community_strings"}, "");
  list.ReplFunc = MaskBlockListItems;
  s.AddReplacer(MultiLine, std::move(list));
}

Scrubber& DefaultScrubber() {
  static Scrubber* s = [] {
    auto* d = new Scrubber();
    AddDefaultReplacers(*d);
    return d;
  }();
  return *s;
}

util::Error AddStrippedKeys(const std::vector<std::string>& keys) { return AddStrippedKeys(DefaultScrubber(), keys); }

util::Error AddStrippedKeys(Scrubber& target, const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  std::string joined;
  for (size_t i = 0; i < keys.size(); i++) {
    if (i > 0) joined += '|';
    joined += keys[i];
  }
  auto re = Compile(YAMLKey("(" + joined + ")"));
  if (!re) return util::Errorf("cannot mask the keys %v: %w", keys, re.error());
  // The keys are the hints, unless one of them is a pattern: its own text
  // need not occur in what it matches, so the rule must always run.
  std::vector<std::string> hints = keys;
  for (const auto& k : keys) {
    if (k.find_first_of(R"(\.+*?()|[]{}^$)") != std::string::npos) {
      hints.clear();
      break;
    }
  }
  target.AddReplacer(SingleLine, Replacer{.Regex = *re, .Hints = std::move(hints), .Repl = "$1 ********"});
  return {};
}

std::expected<std::string, util::Error> ScrubBytes(std::string_view data) { return DefaultScrubber().ScrubBytes(data); }
std::string ScrubLine(std::string_view text) { return DefaultScrubber().ScrubLine(text); }
std::expected<std::unique_ptr<Writer>, util::Error> NewWriter(const std::string& path, uint32_t perm) {
  return DefaultScrubber().NewWriter(path, perm);
}

// Writer

Writer::Writer(int fd, Scrubber scrubber) : fd_(fd), scrubber_(std::move(scrubber)) { buf_.reserve(kBufferSize); }

Writer::~Writer() {
  if (fd_ >= 0) {
    (void)Flush();  // nobody left to tell; Close reports it
    ::close(fd_);
  }
}

util::Error Writer::WriteFd(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Errorf("write: %s", std::strerror(errno));
    }
    if (n == 0) return util::MakeError("short write");
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

util::Error Writer::Flush() {
  if (err_) return err_;
  if (fd_ < 0) return util::MakeError("write on a closed file");
  if (buf_.empty()) return {};
  err_ = WriteFd(buf_);
  if (!err_) buf_.clear();
  return err_;
}

// The buffered writer: fills the buffer and writes it out when full; a
// large write with an empty buffer goes to the file directly.
std::expected<size_t, util::Error> Writer::WriteBuffered(std::string_view p) {
  size_t nn = 0;
  while (p.size() > kBufferSize - buf_.size() && !err_) {
    size_t n;
    if (buf_.empty()) {
      err_ = WriteFd(p);
      n = err_ ? 0 : p.size();
    } else {
      n = kBufferSize - buf_.size();
      buf_.append(p.substr(0, n));
      (void)Flush();  // a failure sticks in err_, checked by the loop
    }
    nn += n;
    p.remove_prefix(n);
  }
  if (err_) return std::unexpected(err_);
  buf_.append(p);
  nn += p.size();
  return nn;
}

std::expected<size_t, util::Error> Writer::Write(std::string_view data) {
  if (fd_ < 0) return std::unexpected(util::MakeError("write on a closed file"));
  auto clean = scrubber_.ScrubBytes(data);
  if (!clean) return std::unexpected(clean.error());
  auto n = WriteBuffered(*clean);
  if (!n) return std::unexpected(n.error());
  if (*n < clean->size()) return std::unexpected(util::MakeError("short write"));
  return data.size();
}

std::expected<size_t, util::Error> Writer::WriteFromFile(const std::string& path) {
  auto data = ReadWholeFile(path);
  if (!data) return std::unexpected(data.error());
  return Write(*data);
}

util::Error Writer::Close() {
  if (fd_ < 0) return util::MakeError("close on a closed file");
  if (auto err = Flush()) return err;
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return util::Errorf("close: %s", std::strerror(errno));
  return {};
}

}  // namespace kelvane::scrubber
