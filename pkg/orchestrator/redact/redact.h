// Masks sensitive values in the containers of Kubernetes objects: the
// values of environment variables whose names hold a sensitive word, and
// the values that follow sensitive keys on command lines ("********").
//
//   redact::DataScrubber s = redact::NewDefaultDataScrubber();
//   s.AddCustomSensitiveWords({"db_token"});
//   redact::ScrubContainer(container, s);   // container: the JSON of a container spec, changed in place
//
// A scrubber is read-only once set up and may be shared between threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvane::redact {

inline constexpr std::string_view kRedactedSecret = "********";

// The default sensitive words, in the order they are tried.
const std::vector<std::string>& DefaultSensitiveWords();

class DataScrubber {
 public:
  bool Enabled = true;
  // Patterns over a whole command line: none in this agent (always empty).
  std::vector<std::string> RegexSensitivePatterns;
  // Lower-case words matched inside single arguments and variable names.
  std::vector<std::string> LiteralSensitivePatterns;

  // True when `s`, lower-cased, contains any of the words.
  bool ContainsSensitiveWord(std::string_view s) const;
  // The command line to use and whether anything was masked. The program
  // (the first element) is never examined. Nothing masked: the list given,
  // unchanged. Something masked: the line split again at every single
  // space.
  std::pair<std::vector<std::string>, bool> ScrubSimpleCommand(const std::vector<std::string>& cmdline) const;
  // Appends the words, lower-cased so that they match the lower-cased text
  // they are compared with.
  void AddCustomSensitiveWords(const std::vector<std::string>& words);
};

// Enabled, with the default words and no patterns.
DataScrubber NewDefaultDataScrubber();

// Masks in place the sensitive environment values (a value taken from a
// reference keeps its reference), command and arguments of one container.
// A container without a command has every argument examined.
void ScrubContainer(nlohmann::json& container, const DataScrubber& scrubber);

}  // namespace kelvane::redact
