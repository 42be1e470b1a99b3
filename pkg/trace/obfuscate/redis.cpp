/*
 * Shortens or masks the commands that cache clients record on spans. For Redis there are two
 * separate paths: one reduces a text to the names of its first commands, the other splits the raw
 * command tag into tokens, masks the value arguments of the commands it knows and writes the text
 * back to the tag. The second path relies on the tokenizer's state, which switches between reading
 * a command and reading its arguments at spaces and unquoted newlines. Memcached commands are only
 * cut to their first line.
 */
#include <array>
#include <vector>

#include "pkg/trace/obfuscate/obfuscate.h"
#include "pkg/trace/obfuscate/sql_impl.h"

namespace kelvane::obfuscate {
namespace {

// These names say little without their second word, so QuantizeRedisString keeps both, as in
// "CONFIG SET".
constexpr std::array<std::string_view, 6> kCompoundCommands = {"CLIENT", "CLUSTER", "COMMAND",
                                                               "CONFIG", "DEBUG",   "SCRIPT"};

// Converts ASCII letters only, so the result does not depend on the locale and other bytes pass
// unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string_view TrimWhite(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

bool IsCompound(std::string_view upper) {
  for (auto c : kCompoundCommands) {
    if (c == upper) return true;
  }
  return false;
}

// Reads a Redis command text as commands and their arguments.
class RedisTokenizer {
 public:
  explicit RedisTokenizer(std::string_view data) : data_(data) {}

  // done marks the last token, which still carries text that the caller must use; the text may be
  // empty.
  struct Tok {
    bool command;
    std::string text;
    bool done;
  };

  Tok Scan() {
    if (argState_) return ScanArg();
    return ScanCommand();
  }

 private:
  void Next() {
    off_++;
    if (off_ < static_cast<int64_t>(data_.size())) {
      ch_ = data_[static_cast<size_t>(off_)];
    } else {
      done_ = true;
    }
  }

  // Steps back one character so that the next Next() reads it again. At the end of the text done_
  // stays true, so the scan still stops.
  void Unread() {
    if (off_ >= 1) {
      off_--;
      ch_ = data_[static_cast<size_t>(off_)];
    }
  }

  // Called with ch_ on a space. A newline after the blanks is consumed and ends the argument list;
  // any other character is handed back as the start of the next token.
  void SkipSpace() {
    while (!done_ && (ch_ == ' ' || ch_ == '\t' || ch_ == '\r')) Next();
    if (ch_ == '\n') {
      argState_ = false;
    } else {
      Unread();
    }
  }

  Tok ScanCommand() {
    std::string b;
    for (;;) {
      Next();
      if (done_) return {true, std::move(b), true};
      if (ch_ == ' ') {
        if (b.empty()) {
          SkipSpace();
          continue;
        }
        // Must be set before SkipSpace, which clears it again when only blanks stand between the
        // command and the newline, as in "PING \nGET k".
        argState_ = true;
        SkipSpace();
        return {true, std::move(b), done_};
      }
      if (ch_ == '\n') return {true, std::move(b), done_};
      b += ch_;
    }
  }

  // Reads one argument and keeps its quotes and backslashes in the text. Inside double quotes,
  // spaces and newlines belong to the argument, so "a b" in quotes is one token.
  Tok ScanArg() {
    std::string b;
    bool quoted = false, escape = false;
    for (;;) {
      Next();
      if (done_) return {false, std::move(b), true};
      switch (ch_) {
        case '\\':
          b += '\\';
          if (!escape) {
            escape = true;
            // Skips the reset at the loop's end, so the escape covers exactly the next character.
            // A second backslash takes the break instead and ends the escape.
            continue;
          }
          break;
        case '\n':
          if (!quoted) {
            argState_ = false;
            return {false, std::move(b), done_};
          }
          b += '\n';
          break;
        case '"':
          b += '"';
          if (!escape) quoted = !quoted;
          break;
        case ' ':
          if (!quoted) {
            SkipSpace();
            return {false, std::move(b), done_};
          }
          b += ' ';
          break;
        default:
          b += ch_;
      }
      escape = false;
    }
  }

  std::string_view data_;
  char ch_ = 0;
  // Starts before the text, so the first Next() lands on index 0.
  int64_t off_ = -1;
  bool done_ = false;
  bool argState_ = false;
};

// Does nothing when the command was given too few arguments.
void Replace(std::vector<std::string>& args, size_t i) {
  if (i < args.size()) args[i] = "?";
}

// Index 0 in args is usually the key, so the index to mask depends on the command: "SET k v EX 10"
// becomes "SET k ? EX 10" and "HSET k f v" becomes "HSET k f ?". Commands not listed are written
// unchanged.
void ObfuscateRedisCmd(std::string& out, const std::string& cmd, std::vector<std::string>& args) {
  out += cmd;
  if (args.empty()) return;
  out += ' ';
  const std::string up = Upper(cmd);
  if (up == "AUTH") {
    args.assign(1, "?");
  } else if (up == "APPEND" || up == "GETSET" || up == "LPUSHX" || up == "RPUSHX" || up == "SET" || up == "SETNX" ||
             up == "SISMEMBER" || up == "ZRANK" || up == "ZREVRANK" || up == "ZSCORE" || up == "GEORADIUSBYMEMBER") {
    Replace(args, 1);
  } else if (up == "HSET" || up == "HSETNX" || up == "LREM" || up == "LSET" || up == "SETBIT" || up == "SETEX" ||
             up == "PSETEX" || up == "SETRANGE" || up == "SMOVE" || up == "RESTORE" || up == "ZINCRBY") {
    Replace(args, 2);
  } else if (up == "LINSERT") {
    Replace(args, 3);
  } else if (up == "LPUSH" || up == "RPUSH" || up == "SADD" || up == "SREM" || up == "ZREM" || up == "GEOHASH" ||
             up == "GEOPOS" || up == "GEODIST") {
    // All values after the key collapse into one mark: "LPUSH k a b c" becomes "LPUSH k ?".
    if (args.size() >= 2) {
      args.resize(2);
      args[1] = "?";
    }
  } else if (up == "MSET" || up == "MSETNX") {
    for (size_t i = 1; i < args.size(); i += 2) args[i] = "?";
  } else if (up == "HMSET") {
    for (size_t i = 2; i < args.size(); i += 2) args[i] = "?";
  } else if (up == "GEOADD") {
    for (size_t i = 3; i < args.size(); i += 3) args[i] = "?";
  } else if (up == "CONFIG") {
    if (Upper(args[0]) == "SET") Replace(args, 2);
  } else if (up == "BITFIELD") {
    // In "BITFIELD k SET i8 0 5", SET is at index 1, so the value at index 4 is masked. Zero means
    // no SET yet, which works because index 0 is the key.
    size_t p = 0;
    for (size_t i = 0; i < args.size(); i++) {
      if (Upper(args[i]) == "SET") p = i;
      if (p > 0 && i == p + 3) {
        args[i] = "?";
        break;
      }
    }
  } else if (up == "ZADD") {
    // Skips the options to find the first score; members follow at every second place. "ZADD k NX
    // 1 m 2 n" gives s = 2 and becomes "ZADD k NX 1 ? 2 ?".
    size_t s = 1;
    while (s < args.size() && (args[s] == "NX" || args[s] == "XX" || args[s] == "CH" || args[s] == "INCR")) s++;
    for (size_t i = s + 1; i < args.size(); i += 2) args[i] = "?";
  }
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    out += args[i];
  }
}

}  // namespace

// Keeps up to three command names and drops their arguments: "SET k v\nGET k" becomes "SET GET".
// CompactWhitespaces leaves newlines alone, which the split into lines needs.
std::string Obfuscator::QuantizeRedisString(std::string_view query) {
  const std::string compact = CompactWhitespaces(query);
  std::string result;
  int commands = 0;
  bool truncated = false;
  std::string_view rest = compact;
  while (commands < 3 && !rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = TrimSpaces(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty()) continue;
    std::string_view fields[3];
    size_t n = 0;
    // Splits off at most two words; the remainder of the line becomes the last field, so a line
    // without spaces still yields one.
    while (n < 2) {
      const size_t sp = line.find(' ');
      if (sp == std::string_view::npos) break;
      fields[n++] = line.substr(0, sp);
      line.remove_prefix(sp + 1);
    }
    fields[n++] = line;
    // A name cut short by "..." is not reported as a command. It only leaves a trailing " ..."
    // unless a complete command follows.
    if (fields[0].ends_with("...")) {
      truncated = true;
      continue;
    }
    std::string cmd = Upper(fields[0]);
    if (IsCompound(cmd) && n > 1) {
      if (fields[1].ends_with("...")) {
        truncated = true;
        continue;
      }
      cmd += ' ';
      cmd += Upper(fields[1]);
    }
    result += ' ';
    result += cmd;
    commands++;
    truncated = false;
  }
  // Three commands add the dots even when no fourth one follows.
  if (commands == 3 || truncated) result += " ...";
  return std::string(TrimSpaces(result));
}

void Obfuscator::ObfuscateRedis(Span& span) const {
  if (!span.Meta) return;
  auto it = span.Meta->find("redis.raw_command");
  if (it == span.Meta->end() || it->second.empty()) return;
  // The tokenizer only views its text, so this copy has to outlive it.
  const std::string value = std::string(TrimWhite(it->second));
  RedisTokenizer t(value);
  std::string out;
  std::string cmd;
  std::vector<std::string> args;
  for (;;) {
    auto tok = t.Scan();
    if (tok.command) {
      // An empty command comes from a blank line or the start; skipping it keeps blank lines out
      // of the result.
      if (!cmd.empty()) {
        ObfuscateRedisCmd(out, cmd, args);
        out += '\n';
      }
      cmd = std::move(tok.text);
      args.clear();
    } else {
      args.push_back(std::move(tok.text));
    }
    if (tok.done) {
      // The last command has no successor to trigger its output, so it is written here, without a
      // newline.
      ObfuscateRedisCmd(out, cmd, args);
      break;
    }
  }
  it->second = std::move(out);
}

void Obfuscator::ObfuscateMemcached(Span& span) const {
  if (!span.Meta) return;
  auto it = span.Meta->find("memcached.command");
  if (it == span.Meta->end() || it->second.empty()) return;
  std::string_view v = it->second;
  // Whatever follows the first line break, such as a stored value, is dropped: "set k 0 0
  // 5\r\nhello" keeps "set k 0 0 5". Without a break the whole text stays.
  v = v.substr(0, v.find("\r\n"));
  it->second = std::string(TrimWhite(v));
}

}  // namespace kelvane::obfuscate
