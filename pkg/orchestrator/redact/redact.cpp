/*
 * Masks secrets in a container's JSON: environment values chosen by variable name, and
 * command-line values chosen by the key before them. ScrubContainer joins command and args into
 * one line, so that a key ending the command still masks a value opening the args, and then cuts
 * the result back into the two lists. ScrubSimpleCommand does the masking on that line after
 * splitting it at spaces. Words and text are compared in lower case, so the word list itself must
 * be kept in lower case.
 */
#include "pkg/orchestrator/redact/redact.h"

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/log/log.h"

namespace kelvane::redact {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: tolower is undefined for negative values, which bytes
  // above 127 become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Yields one part more than there are spaces, keeping empty parts: "a  b" gives "a", "", "b", and
// an empty text gives one empty part. ScrubContainer relies on this count to find where the args
// begin.
std::vector<std::string> SplitSpaces(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

// The list under `key` when it is a list of texts.
bool Strings(const nlohmann::json& c, const char* key, std::vector<std::string>* out) {
  auto it = c.find(key);
  // A missing or null list counts as an empty one and is no failure.
  if (it == c.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out->push_back(v.get<std::string>());
  }
  return true;
}

}  // namespace

const std::vector<std::string>& DefaultSensitiveWords() {
  static const std::vector<std::string> words = {"password",   "passwd",      "mysql_pwd",  "access_token",
                                                 "auth_token", "api_key",     "apikey",     "pwd",
                                                 "secret",     "credentials", "stripetoken"};
  return words;
}

DataScrubber NewDefaultDataScrubber() {
  DataScrubber s;
  s.LiteralSensitivePatterns = DefaultSensitiveWords();
  return s;
}

// Finds a word anywhere in the text, so "DB_PASSWORD" matches through "password".
bool DataScrubber::ContainsSensitiveWord(std::string_view s) const {
  const std::string lower = Lower(s);
  for (const auto& w : LiteralSensitivePatterns) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

void DataScrubber::AddCustomSensitiveWords(const std::vector<std::string>& words) {
  for (const auto& w : words) LiteralSensitivePatterns.push_back(Lower(w));
}

std::pair<std::vector<std::string>, bool> DataScrubber::ScrubSimpleCommand(
    const std::vector<std::string>& cmdline) const {
  if (cmdline.empty()) return {cmdline, false};
  std::string line;
  for (size_t i = 0; i < cmdline.size(); ++i) {
    if (i) line += ' ';
    line += cmdline[i];
  }
  // Splitting the joined line again exposes keys inside one argument, as in sh -c "run --pwd x".
  std::vector<std::string> parts = SplitSpaces(line);
  bool changed = false;
  std::vector<size_t> deferred;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string lower = Lower(parts[i]);
    size_t pos = std::string::npos;
    // The first word in list order that occurs decides the position, even if a later word occurs
    // further left.
    for (const auto& w : LiteralSensitivePatterns) {
      pos = lower.find(w);
      if (pos != std::string::npos) break;
    }
    if (pos == std::string::npos) continue;
    // A word after a path, URL, value or variable is left alone.
    if (lower.find_first_of("/:=$") < pos) continue;
    // A delimiter found here stands after the start of the word, as parts with an earlier one were
    // skipped above. "--db_pwd=abc" has the word at 5 and "=" at 8, and becomes
    // "--db_pwd=********".
    const size_t delim = parts[i].find_first_of("=:");
    changed = true;
    if (delim != std::string::npos) {
      parts[i] = parts[i].substr(0, delim + 1) + std::string(kRedactedSecret);
    } else if (i + 1 < parts.size()) {
      // A bare key: the value is the next non-empty part.
      deferred.push_back(i + 1);
      // The part after a bare key is passed over, so a value such as "secret" is not taken for
      // another key.
      ++i;
    }
  }
  // Each deferred index moves on to the first non-empty part: for "--password", "", "x" it starts
  // at the empty part and masks "x".
  for (size_t from : deferred) {
    for (size_t j = from; j < parts.size(); ++j) {
      if (!parts[j].empty()) {
        parts[j] = std::string(kRedactedSecret);
        break;
      }
    }
  }
  // The caller's own list goes back here, so arguments that contain spaces stay whole.
  if (!changed) return {cmdline, false};
  return {std::move(parts), true};
}

void ScrubContainer(nlohmann::json& container, const DataScrubber& scrubber) {
  if (!container.is_object()) return;
  if (auto env = container.find("env"); env != container.end() && env->is_array()) {
    for (auto& e : *env) {
      if (!e.is_object()) continue;
      auto name = e.find("name");
      if (name == e.end() || !name->is_string()) continue;
      // The assignment adds a "value" where the entry had none.
      if (scrubber.ContainsSensitiveWord(name->get_ref<const std::string&>())) e["value"] = kRedactedSecret;
    }
  }
  std::vector<std::string> command, args;
  if (!Strings(container, "command", &command) || !Strings(container, "args", &args)) return;
  if (command.empty() && args.empty()) return;
  // Without a command every argument is examined: an empty program stands
  // in front of them.
  const bool placeholder = command.empty();
  std::vector<std::string> line = placeholder ? std::vector<std::string>{""} : command;
  size_t parts = 0;
  // Counts the parts the command will fill after the split: {"app serve"} gives 2, so the args
  // start at index 2. The empty placeholder gives 1.
  for (const auto& c : line) parts += SplitSpaces(c).size();
  line.insert(line.end(), args.begin(), args.end());
  auto [scrubbed, changed] = scrubber.ScrubSimpleCommand(line);
  if (!changed) return;
  if (scrubbed.size() < parts) {
    log::Error("Failed to parse cmd from pod, obscuring whole command");
    if (!command.empty()) container["command"] = {kRedactedSecret};
    if (!args.empty()) container["args"] = {kRedactedSecret};
    return;
  }
  // With the placeholder no command is written, so the container does not gain an empty one.
  // Either list may come back longer than it was, since its arguments are now split at spaces.
  if (!placeholder) container["command"] = std::vector<std::string>(scrubbed.begin(), scrubbed.begin() + parts);
  if (!args.empty()) container["args"] = std::vector<std::string>(scrubbed.begin() + parts, scrubbed.end());
}

}  // namespace kelvane::redact
