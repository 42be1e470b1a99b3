/*
 * Turns log lines into text and delivers them to the console, a rolling file or syslog.
 * NewLoggerFromConfig builds a Logger in which each sink refers to its parsed format by index.
 * Logger::Write renders the line and queues the texts, Run swaps the queue out in batches, and
 * WriteItem hands each text to the sinks that accept its level. The mutex mu_ guards the queue and
 * its counters, outMu_ guards the outputs, and one is released before the other is taken. Close
 * sets stop_, joins the writer and then sets closed_, in that order.
 */
#include "pkg/util/log/backend/backend.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include "pkg/util/nlohmann/json.h"
#include <system_error>

#include "pkg/util/json_writer.h"
#include "pkg/util/log/console.h"
#include "pkg/util/log/syslog/syslog.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::backend {

namespace fs = std::filesystem;

// ---- Short file path -------------------------------------------------------------

std::string ShortFilePath(std::string_view path) {
  const std::string_view own = log::ShortFilePath(path);
  // An equal length means the helper cut nothing off, so the remaining rules get their turn.
  if (own.size() != path.size()) return std::string(own);
  constexpr std::string_view kAgent = "-agent/";
  if (const size_t at = path.rfind(kAgent); at != std::string_view::npos) {
    return std::string(path.substr(at + kAgent.size()));
  }
  // Parts from the second on, last to first: the first one holding "@".
  size_t end = path.size();
  // For "/mod/x@v1/y/z.c" the parts "z.c" and "y" are passed over, then "x@v1" matches and
  // "x@v1/y/z.c" is returned. The test for end > 0 keeps end - 1 from wrapping round when a
  // leading slash has been reached.
  while (end != std::string_view::npos && end > 0) {
    const size_t slash = path.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;  // the first part is not looked at
    const std::string_view part = path.substr(slash + 1, end - slash - 1);
    if (part.find('@') != std::string_view::npos) return std::string(path.substr(slash + 1));
    end = slash;
  }
  return std::string(path);
}

// ---- Formats -----------------------------------------------------------------------

// What a format token writes. Not in the anonymous namespace: LineFormat::Token
// holds one.
enum class Kind {
  Literal,
  Date,
  DateRFC3339,
  DateOnly,
  Time,
  Level,
  ShortFilePath,
  File,
  Line,
  FuncShort,
  TextContext,
  JSONContext,
  Msg,
  QuoteMsg,
  SyslogHeader,
  SyslogPriority,
};

namespace {

constexpr std::string_view kUpperNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF"};

std::string_view UpperName(log::LogLevel level) {
  // The level's number is the index, so the table must keep the order of log::LogLevel. A number
  // outside the table gives UNKNOWN.
  const auto i = static_cast<size_t>(level);
  return i < std::size(kUpperNames) ? kUpperNames[i] : "UNKNOWN";
}

const std::map<std::string, Kind, std::less<>>& Placeholders() {
  // Built on first use and never freed, so it can still be read while static objects are destroyed
  // at exit. The name "n" is absent because Parse handles it before the lookup.
  static const auto* m = new std::map<std::string, Kind, std::less<>>{
      {"Date", Kind::Date},
      {"DateRFC3339", Kind::DateRFC3339},
      {"DateOnly", Kind::DateOnly},
      {"Time", Kind::Time},
      {"File", Kind::File},
      {"LEVEL", Kind::Level},
      {"ShortFilePath", Kind::ShortFilePath},
      {"Line", Kind::Line},
      {"FuncShort", Kind::FuncShort},
      {"ExtraTextContext", Kind::TextContext},
      {"ExtraJSONContext", Kind::JSONContext},
      {"Msg", Kind::Msg},
      {"QuoteMsg", Kind::QuoteMsg},
      {"CustomSyslogHeader", Kind::SyslogHeader},
      {"SyslogPriority", Kind::SyslogPriority},
  };
  return *m;
}

void AppendDate(std::string& out, util::Time t, bool rfc3339) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[80];
  size_t n = std::strftime(buf, sizeof buf, rfc3339 ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S %Z", &tm);
  out.append(buf, n);
  if (!rfc3339) return;
  // strftime's %z writes the offset without a colon, so it is put together by hand. An offset of
  // -12600 seconds gives the sign '-', then 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  // The sign must be written before the value is made positive.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", off / 3600, (off % 3600) / 60);
  out.append(buf);
}

void AppendLocal(std::string& out, util::Time t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Large enough for both formats in use, of 10 and 8 characters. A longer result would make
  // strftime return 0 and append nothing.
  char buf[32];
  out.append(buf, std::strftime(buf, sizeof buf, format, &tm));
}

// Line breaks of user text: indented continuation lines, or escapes.
void AppendGuarded(std::string& out, std::string_view s, bool escape) {
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '\n') {
      out.append(escape ? "\\n" : "\n\t");
    } else if (c == '\r') {
      // In text mode a CR LF pair counts as one break, and the extra i++ keeps its line feed from
      // being indented a second time. A lone CR becomes the two characters \r in either mode,
      // since a terminal would otherwise go back and overwrite the line.
      if (escape) {
        out.append("\\r");
      } else if (i + 1 < s.size() && s[i + 1] == '\n') {
        out.append("\r\n\t");
        i++;
      } else {
        out.append("\\r");
      }
    } else {
      out += c;
    }
  }
}

void AppendJSON(std::string& out, std::string_view s) { util::AppendJsonString(out, s, /*escape_html=*/false); }

}  // namespace

// One piece of a parsed format. The literal is filled for Kind::Literal alone, and the header for
// the two syslog kinds alone; Render dereferences the header without a check, so Parse must set it
// for both.
struct LineFormat::Token {
  Kind kind;
  std::string literal;
  std::optional<syslog::HeaderFormatter> header;
};

// Plain characters, %% and %n collect in one literal, which becomes a token when a placeholder or
// the end of the text is reached. "a%%b%n" therefore yields a single token.
std::expected<LineFormat, util::Error> LineFormat::Parse(std::string_view text) {
  LineFormat f;
  std::string literal;
  auto flush = [&] {
    if (literal.empty()) return;
    auto t = std::make_shared<Token>();
    t->kind = Kind::Literal;
    t->literal = std::move(literal);
    // A moved-from string has no specified content, so it is cleared before it collects the next
    // literal.
    literal.clear();
    f.tokens_.push_back(std::move(t));
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '%') {
      literal += c;
      i++;
      continue;
    }
    // Has to come before the name is read: "%%" would otherwise give an empty name and be refused
    // as unknown.
    if (i + 1 < text.size() && text[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    // The name takes in as many letters and digits as follow, so "%Msgs" is looked up as "Msgs"
    // and refused. The cast is needed because isalnum is undefined for negative char values.
    size_t j = i + 1;
    while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j]))) j++;
    const std::string_view name = text.substr(i + 1, j - i - 1);
    if (name == "n") {
      literal += '\n';
      i = j;
      continue;
    }
    auto it = Placeholders().find(name);
    if (it == Placeholders().end()) {
      return std::unexpected(util::Errorf("unknown format placeholder %q", text.substr(i, j - i)));
    }
    std::string_view params;
    // Parentheses directly after any placeholder are consumed as its parameters, though only the
    // two syslog kinds read them.
    if (j < text.size() && text[j] == '(') {
      const size_t close = text.find(')', j);
      if (close == std::string_view::npos) {
        return std::unexpected(util::Errorf("unterminated placeholder parameters in %q", text.substr(i)));
      }
      params = text.substr(j + 1, close - j - 1);
      j = close + 1;
    }
    // The pending literal stands before this placeholder in the text, so its token must be added
    // first.
    flush();
    auto t = std::make_shared<Token>();
    t->kind = it->second;
    if (t->kind == Kind::SyslogHeader) {
      t->header.emplace(syslog::createSyslogHeaderFormatter(params));
      // Applies to the whole format, so a message placed before the header is escaped as well.
      f.escapeBreaks_ = true;
    }
    if (t->kind == Kind::SyslogPriority) {
      // The placeholder carries just the facility, and the formatter's second parameter is added
      // here: "local0" becomes "local0,true".
      t->header.emplace(syslog::createSyslogHeaderFormatter(std::string(params) + ",true"));
      f.escapeBreaks_ = true;
    }
    f.tokens_.push_back(std::move(t));
    i = j;
  }
  flush();
  return f;
}

std::string LineFormat::Render(const log::Line& line) const {
  std::string out;
  out.reserve(96 + line.message.size());
  for (const auto& t : tokens_) {
    switch (t->kind) {
      case Kind::Literal:
        out.append(t->literal);
        break;
      case Kind::Date:
      case Kind::DateRFC3339:
        AppendDate(out, line.time, t->kind == Kind::DateRFC3339);
        break;
      case Kind::DateOnly:
      case Kind::Time:
        AppendLocal(out, line.time, t->kind == Kind::DateOnly ? "%Y-%m-%d" : "%H:%M:%S");
        break;
      case Kind::File: {
        const std::string_view f = line.caller.file;
        const size_t slash = f.rfind('/');
        out.append(slash == std::string_view::npos ? f : f.substr(slash + 1));
        break;
      }
      case Kind::Level:
        out.append(UpperName(line.level));
        break;
      case Kind::ShortFilePath:
        out.append(ShortFilePath(line.caller.file));
        break;
      case Kind::Line:
        out.append(std::to_string(line.caller.line));
        break;
      case Kind::FuncShort:
        out.append(log::ShortFunctionName(line.caller.function));
        break;
      case Kind::TextContext: {
        // Without context the trailing separator is left out too, so no stray " | " appears in the
        // line.
        if (line.context.empty()) break;
        for (size_t k = 0; k < line.context.size(); k++) {
          if (k > 0) out += ',';
          AppendGuarded(out, line.context[k].key, escapeBreaks_);
          out += ':';
          AppendGuarded(out, line.context[k].value, escapeBreaks_);
        }
        out.append(" | ");
        break;
      }
      case Kind::JSONContext:
        for (const auto& p : line.context) {
          // Each pair brings its own leading comma, so in a JSON format this placeholder has to
          // follow another member.
          out += ',';
          AppendJSON(out, p.key);
          out += ':';
          AppendJSON(out, p.value);
        }
        break;
      case Kind::Msg:
        AppendGuarded(out, line.message, escapeBreaks_);
        break;
      case Kind::QuoteMsg:
        // JSON quoting already escapes line breaks, so AppendGuarded is not needed here.
        AppendJSON(out, line.message);
        break;
      case Kind::SyslogHeader:
        out.append(t->header->Format(line.level));
        break;
      case Kind::SyslogPriority:
        out.append(t->header->Priority(line.level));
        break;
    }
  }
  return out;
}

// ---- Outputs -------------------------------------------------------------------------

namespace {

class ConsoleOutput : public Output {
 public:
  ConsoleOutput() : sink_(std::make_shared<spdlog::sinks::stdout_sink_mt>()) {
    // Lines come formatted, line feed included.
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
  }
  util::Error Write(log::LogLevel, std::string_view line) override {
    // The level given here never shows, because the sink's pattern prints the text alone.
    spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    // An exception that left the writer thread would end the process. As an error it is reported
    // by WriteItem, and logging goes on.
    try {
      sink_->log(msg);
    } catch (const std::exception& e) {
      return util::Error(e.what());
    }
    return {};
  }
  void Flush() override { sink_->flush(); }
  std::string Describe() const override { return "console"; }

 private:
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink_;
};

class SyslogOutput : public Output {
 public:
  util::Error Init(const std::map<std::string, std::string>& attrs) { return receiver_.AfterParse(attrs); }
  util::Error Write(log::LogLevel level, std::string_view line) override {
    return receiver_.ReceiveMessage(line, level);
  }
  void Flush() override { receiver_.Flush(); }
  // A logger's output cannot log its own failure; a failed close loses at
  // most what the connection still held.
  void Close() override { (void)receiver_.Close(); }
  std::string Describe() const override { return "syslog"; }

 private:
  syslog::SyslogReceiver receiver_;
};

}  // namespace

// Opens nothing yet; the first Write does, so a path that cannot be opened shows up there and not
// at construction.
RollingFile::RollingFile(std::string path, uint64_t max_size, uint64_t max_rolls)
    : path_(std::move(path)), maxSize_(max_size), maxRolls_(max_rolls) {}

RollingFile::~RollingFile() { Close(); }

util::Error RollingFile::Open() {
  const fs::path p(path_);
  std::error_code ec;
  // A failure to create the folders is not reported here; the open below then fails and gives the
  // reason.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return util::Errorf("unable to open %s: %s", path_, std::strerror(errno));
  struct stat st {};
  // Starts from the bytes already in the file, so a continued file counts towards the size limit.
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  return {};
}

// The rename comes before Open, so that Open creates a fresh file under the old path. If the
// rename fails, Open continues the same file: lines still arrive, the error is returned, and the
// next Write tries to roll again.
util::Error RollingFile::Roll() {
  ::close(fd_);
  fd_ = -1;
  const fs::path p(path_);
  const fs::path dir = p.has_parent_path() ? p.parent_path() : fs::path(".");
  const std::string prefix = p.filename().string() + ".";
  std::vector<uint64_t> numbers;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    // Eighteen digits always fit in 64 bits, so stoull below cannot overflow. Names such as
    // "x.log.old" fail the digit test and are neither counted nor deleted.
    if (digits.empty() || digits.size() > 18) continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    numbers.push_back(std::stoull(std::string(digits)));
  }
  // Gaps are not refilled: with 2 and 5 present the next number is 6, so a higher number always
  // means a later roll.
  const uint64_t next = numbers.empty() ? 1 : *std::max_element(numbers.begin(), numbers.end()) + 1;
  util::Error err;
  const std::string rolled = path_ + "." + std::to_string(next);
  if (std::rename(path_.c_str(), rolled.c_str()) == 0) {
    numbers.push_back(next);
  } else {
    err = util::Errorf("unable to roll %s: %s", path_, std::strerror(errno));
  }
  if (maxRolls_ > 0 && numbers.size() > maxRolls_) {
    std::sort(numbers.begin(), numbers.end());
    // With rolls 3, 4 and 5 and a limit of 2, only k = 0 passes (0 + 2 < 3), so number 3 is
    // deleted.
    for (size_t k = 0; k + maxRolls_ < numbers.size(); k++) {
      std::remove((path_ + "." + std::to_string(numbers[k])).c_str());
    }
  }
  if (util::Error open = Open()) return open;
  return err;
}

util::Error RollingFile::Write(log::LogLevel, std::string_view line) {
  // Covers the first write, a write after Close, and a new attempt after an earlier open failed.
  if (fd_ < 0) {
    if (util::Error err = Open()) return err;
  }
  util::Error roll;
  // The size is tested before the line is added, so a file may end up over the limit: with a limit
  // of 100, a file of 99 bytes still takes a line of 50, and the next line rolls it.
  if (maxSize_ > 0 && size_ >= maxSize_) {
    roll = Roll();
    // Gives up only when no file is open. After a failed rename the line is still written, and the
    // roll error is returned at the end.
    if (fd_ < 0) return roll;
  }
  // One write per line: with O_APPEND, lines of several writers of the
  // same file (an old and a new logger during a level change) never mix.
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + off, line.size() - off);
    if (n < 0) {
      // The call was interrupted before it wrote anything, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return util::Errorf("unable to write %s: %s", path_, std::strerror(errno));
    }
    off += static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
  return roll;
}

// Write passes its bytes straight to the kernel and keeps no buffer, so there is nothing to push
// out.
void RollingFile::Flush() {}

void RollingFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the file as closed, so a second Close, such as the destructor's, does not close a
  // descriptor number that may since have been reused.
  fd_ = -1;
}

// ---- Logger ------------------------------------------------------------------------------

namespace {

// Writes to stderr directly, since a logged failure could be sent to the same failing output
// again.
void ReportFailure(const Output& out, const util::Error& err) {
  const std::string text = util::Sprintf("log: writing to %s failed: %v\n", out.Describe(), err);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

Logger::Logger(log::LogLevel min_level, std::vector<LineFormat> formats, std::vector<Sink> sinks)
    : minLevel_(min_level), formats_(std::move(formats)), sinks_(std::move(sinks)) {}

Logger::~Logger() {
  // Joins the writer first, so no thread of this logger is using the outputs when they are closed.
  Close();
  util::MutexLock out(outMu_);
  for (auto& s : sinks_) s.output->Close();
}

void Logger::Write(const log::Line& line) {
  if (line.level < minLevel_ || minLevel_ == log::LogLevel::Off) return;
  Item item{line.level, {}};
  item.texts.reserve(formats_.size());
  // Each format is rendered once however many sinks share it, and before mu_ is taken, so slow
  // formatting does not hold up other threads.
  for (const auto& f : formats_) item.texts.push_back(f.Render(line));
  util::MutexLock lock(mu_);
  // Blocks the caller while 8192 items are queued, and also between stop_ and closed_. A line that
  // arrives during Close thus waits for the writer to finish and lands after the queued ones.
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || (!stop_ && queue_.size() < kQueueLimit); });
  if (closed_) {
    lock.Unlock();
    util::MutexLock out(outMu_);
    WriteItem(item);
    for (auto& s : sinks_) s.output->Flush();
    return;
  }
  // Tested under mu_, so two first lines arriving together cannot start two writers. If the start
  // fails, the next line tries again.
  if (!writer_.joinable()) {
    auto writer = util::TryStartThread("log-writer", [this] { Run(); });
    if (!writer) {
      // No thread to spare: this line is written on the caller's task.
      lock.Unlock();
      util::MutexLock out(outMu_);
      WriteItem(item);
      return;
    }
    writer_ = std::move(*writer);
  }
  queue_.push_back(std::move(item));
  queued_++;
  // Only the writer waits for lines, and only on an empty queue.
  if (queue_.size() == 1) cv_.NotifyAll();
}

void Logger::Run() {
  for (;;) {
    util::MutexLock lock(mu_);
    // With stop_ set and lines still queued, the loop writes them and comes back; it returns only
    // on an empty queue, so Close drops nothing already queued.
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, everything written
    // Everything queued, written in one go.
    std::deque<Item> batch;
    // Empties the queue in one step, so callers can fill it again while this batch is being
    // written without mu_ held.
    batch.swap(queue_);
    lock.Unlock();
    cv_.NotifyAll();  // room in the queue
    {
      util::MutexLock out(outMu_);
      for (const Item& item : batch) WriteItem(item);
      for (auto& s : sinks_) s.output->Flush();
    }
    lock.Lock();
    // Counted only after the batch is written and flushed, because Flush takes this number as
    // proof of delivery.
    written_ += batch.size();
    cv_.NotifyAll();
  }
}

void Logger::WriteItem(const Item& item) {
  for (auto& s : sinks_) {
    if (item.level < s.minLevel || s.minLevel == log::LogLevel::Off) continue;
    // The index is not range-checked, so a Sink must name one of the formats given to the
    // constructor. A failing output is reported and the remaining sinks still get the line.
    if (util::Error err = s.output->Write(item.level, item.texts[s.format])) ReportFailure(*s.output, err);
  }
}

void Logger::Flush() {
  {
    util::MutexLock lock(mu_);
    // A snapshot, so lines queued later do not prolong the wait: with 10 queued and 7 written it
    // ends at 10, even if 12 are queued by then.
    const uint64_t target = queued_;
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || written_ >= target; });
  }
  util::MutexLock out(outMu_);
  for (auto& s : sinks_) s.output->Flush();
}

void Logger::Close() {
  std::thread writer;
  {
    util::MutexLock lock(mu_);
    // A repeated call returns at once, even if the first is still waiting for the writer.
    if (stop_) return;
    stop_ = true;
    // Moved out so that the join happens without mu_, which Run needs in order to finish; joining
    // under the lock would deadlock.
    writer = std::move(writer_);  // no line is queued once stop_ is set
  }
  cv_.NotifyAll();
  if (writer.joinable()) writer.join();
  {
    util::MutexLock lock(mu_);
    // Set only once the writer has ended. This releases callers waiting in Write, who then write
    // their own lines, and those waiting in Flush.
    closed_ = true;
  }
  cv_.NotifyAll();
  util::MutexLock out(outMu_);
  for (auto& s : sinks_) s.output->Flush();
}

// ---- Configuration -------------------------------------------------------------------------

std::expected<std::shared_ptr<Logger>, util::Error> NewLoggerFromConfig(std::string_view config) {
  using nlohmann::json;
  // With exceptions off, malformed text comes back as a discarded value, which the next test
  // catches.
  json doc = json::parse(config, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return std::unexpected(util::Error("invalid logger configuration: not a JSON object"));
  }
  try {
    const std::string level_name = doc.value("minlevel", std::string("info"));
    const auto level = log::ParseLevel(level_name);
    if (!level) return std::unexpected(util::Errorf("unknown log level: %s", level_name));

    const json formats = doc.value("formats", json::object());
    std::vector<LineFormat> used;
    std::map<std::string, size_t> index;
    std::vector<Logger::Sink> sinks;
    for (const json& o : doc.value("outputs", json::array())) {
      const std::string type = o.at("type").get<std::string>();
      const std::string format = o.at("format").get<std::string>();
      // Formats are parsed when an output first names them, so an unused one is not checked. Two
      // outputs naming "common" share one index.
      if (!index.contains(format)) {
        auto it = formats.find(format);
        if (it == formats.end() || !it->is_string()) return std::unexpected(util::Errorf("unknown format %q", format));
        auto parsed = LineFormat::Parse(it->get<std::string>());
        if (!parsed) return std::unexpected(parsed.error());
        index[format] = used.size();
        used.push_back(std::move(*parsed));
      }
      Logger::Sink sink;
      sink.format = index[format];
      // Without its own level the sink keeps the default Trace, and just the logger's level
      // filters.
      if (o.contains("minlevel")) {
        const std::string own = o.at("minlevel").get<std::string>();
        auto l = log::ParseLevel(own);
        if (!l) return std::unexpected(util::Errorf("unknown log level: %s", own));
        sink.minLevel = *l;
      }
      if (type == "console") {
        sink.output = std::make_unique<ConsoleOutput>();
      } else if (type == "rollingfile") {
        // The typed zero makes value() read a 64-bit number, where a plain 0 would read an int. A
        // maxsize of 0 never rolls.
        sink.output = std::make_unique<RollingFile>(o.at("path").get<std::string>(), o.value("maxsize", uint64_t{0}),
                                                    o.value("maxrolls", uint64_t{0}));
      } else if (type == "syslog") {
        auto out = std::make_unique<SyslogOutput>();
        std::map<std::string, std::string> attrs;
        if (o.contains("uri")) attrs["uri"] = o.at("uri").get<std::string>();
        // Must be a JSON string such as "false"; a JSON boolean makes get throw and ends in the
        // catch below.
        if (o.contains("tls")) attrs["tls"] = o.at("tls").get<std::string>();
        if (util::Error err = out->Init(attrs)) return std::unexpected(err);
        sink.output = std::move(out);
      } else {
        return std::unexpected(util::Errorf("unknown output type %q", type));
      }
      sinks.push_back(std::move(sink));
    }
    return std::make_shared<Logger>(*level, std::move(used), std::move(sinks));
  } catch (const json::exception& e) {
    return std::unexpected(util::Errorf("invalid logger configuration: %s", e.what()));
  }
}

namespace {

util::Mutex g_default_mu;
std::shared_ptr<Logger>& DefaultSlot() REQUIRES(g_default_mu) {
  // Never freed, so the slot outlives static destruction; the logger left in it is not destroyed
  // at exit, and its last lines depend on an explicit Flush or Close.
  static auto* slot = new std::shared_ptr<Logger>();
  return *slot;
}

}  // namespace

std::shared_ptr<Logger> ReplaceDefault(std::shared_ptr<Logger> logger) {
  util::MutexLock lock(g_default_mu);
  // The old logger is handed back, not released here, as its destructor may wait for the writer
  // and would do so under the lock.
  return std::exchange(DefaultSlot(), std::move(logger));
}

std::shared_ptr<Logger> Default() {
  util::MutexLock lock(g_default_mu);
  // Returns a shared copy, so the logger stays alive for the caller even if it is replaced
  // meanwhile.
  return DefaultSlot();
}

}  // namespace kelvane::backend
