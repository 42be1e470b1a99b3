// Log source configurations and processing rules: the `logs` sections of
// check configuration files (YAML), container labels and pod annotations
// (JSON), and the global rules of `logs_config.processing_rules`.
//
//   auto configs = config::ParseYAML(fileBytes);       // "logs:" section
//   if (!configs) return configs.error();
//   for (auto& c : *configs) {
//     if (auto err = c->Validate()) { ... }            // also compiles the rules
//   }
//   auto global = config::GlobalProcessingRules(cfg);  // validated and compiled
//
// Rules are compiled once per pattern: validating a record again keeps the
// compiled expressions it already has, so rules that processors are using
// are never rewritten under them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logs/config/regex.h"
#include "pkg/util/chan.h"
#include "pkg/util/clock.h"
#include "pkg/util/error.h"

namespace kelvane::config {
class Config;
}

namespace kelvane::logs::config {

// Rule types.
inline constexpr std::string_view kExcludeAtMatch = "exclude_at_match";
inline constexpr std::string_view kIncludeAtMatch = "include_at_match";
inline constexpr std::string_view kMaskSequences = "mask_sequences";
inline constexpr std::string_view kMultiLine = "multi_line";

// Source types.
inline constexpr std::string_view kFileType = "file";
inline constexpr std::string_view kTCPType = "tcp";
inline constexpr std::string_view kUDPType = "udp";
inline constexpr std::string_view kDockerType = "docker";
inline constexpr std::string_view kJournaldType = "journald";
inline constexpr std::string_view kWindowsEventType = "windows_event";
inline constexpr std::string_view kSnmpTrapsType = "snmp_traps";
inline constexpr std::string_view kStringChannelType = "string_channel";

struct ProcessingRule {
  std::string Type;
  std::string Name;
  std::string ReplacePlaceholder;
  std::string Pattern;
  // Set by compilation: the expression ("^(?:Pattern)" for "multi_line"),
  // and for "mask_sequences" the replacement bytes and their template.
  std::shared_ptr<const logs::config::Regex> Regex;
  std::string Placeholder;
  ReplaceTemplate Template;

  template <class F>
  void DecodeFields(F& f) {
    f("type", Type);
    f("name", Name);
    f("replace_placeholder", ReplacePlaceholder);
    f("pattern", Pattern);
  }

 private:
  friend util::Error ValidateProcessingRules(std::vector<ProcessingRule>& rules);
  friend util::Error CompileProcessingRules(std::vector<ProcessingRule>& rules);
  // What `Regex` was compiled from, so that a rule is compiled only once.
  std::string compiledType_;
  std::string compiledPattern_;
  std::string compiledPlaceholder_;
  const logs::config::Regex* templateFor_ = nullptr;
};

using ProcessingRules = std::vector<ProcessingRule>;

enum class TailingMode : uint8_t { ForceBeginning = 0, ForceEnd = 1, Beginning = 2, End = 3 };

// The mode of an exactly equal name; (End, false) otherwise.
std::pair<TailingMode, bool> TailingModeFromString(std::string_view name);
// The name; empty for a value outside the table.
std::string_view String(TailingMode mode);

// True when the path holds "*", "?" or "[".
bool ContainsWildcard(std::string_view path);

struct Lambda {
  std::string ARN;
  std::string RequestID;
  std::string FunctionName;
};

// One message of a "string_channel" source (serverless).
struct ChannelMessage {
  std::string Content;
  util::Time Timestamp{};
  std::shared_ptr<const config::Lambda> Lambda;
};

struct LogsConfig {
  std::string Type;
  int64_t Port = 0;
  std::string IdleTimeout;
  std::string Path;
  std::string Encoding;
  std::vector<std::string> ExcludePaths;
  std::string TailingMode;
  std::vector<std::string> IncludeUnits;
  std::vector<std::string> ExcludeUnits;
  bool ContainerMode = false;
  std::string Image;
  std::string Label;
  std::string Name;
  std::string Identifier;
  std::string ChannelPath;
  std::string Query;
  std::shared_ptr<util::Chan<ChannelMessage>> Channel;  // never read from text
  std::string Service;
  std::string Source;
  std::string SourceCategory;
  std::vector<std::string> Tags;
  logs::config::ProcessingRules ProcessingRules;
  bool AutoMultiLine = false;
  int64_t AutoMultiLineSampleSize = 0;
  double AutoMultiLineMatchThreshold = 0;
  // Set when the configuration comes from a provider that is not trusted:
  // the file input then only reads container log folders. Never read from
  // text.
  bool Untrusted = false;

  // Checks the record and compiles its rules.
  util::Error Validate();

  template <class F>
  void DecodeFields(F& f) {
    f("type", Type);
    f("port", Port);
    f("idle_timeout", IdleTimeout);
    f("path", Path);
    f("encoding", Encoding);
    f("exclude_paths", ExcludePaths);
    f("start_position", TailingMode);
    f("include_units", IncludeUnits);
    f("exclude_units", ExcludeUnits);
    f("container_mode", ContainerMode);
    f("image", Image);
    f("label", Label);
    f("name", Name);
    f("identifier", Identifier);
    f("channel_path", ChannelPath);
    f("query", Query);
    f("service", Service);
    f("source", Source);
    f("sourcecategory", SourceCategory);
    f("tags", Tags);
    f("log_processing_rules", ProcessingRules);
    f("auto_multi_line_detection", AutoMultiLine);
    f("auto_multi_line_sample_size", AutoMultiLineSampleSize);
    f("auto_multi_line_match_threshold", AutoMultiLineMatchThreshold);
  }

 private:
  util::Error validateTailingMode() const;
};

using LogsConfigs = std::vector<std::shared_ptr<LogsConfig>>;

// A JSON list of records (container labels, pod annotations).
[[nodiscard]] std::expected<LogsConfigs, util::Error> ParseJSON(std::string_view data);
// The `logs` key of a YAML document (check configuration files).
[[nodiscard]] std::expected<LogsConfigs, util::Error> ParseYAML(std::string_view data);

util::Error ValidateProcessingRules(ProcessingRules& rules);
util::Error CompileProcessingRules(ProcessingRules& rules);

// The validated and compiled rules of `logs_config.processing_rules`.
[[nodiscard]] std::expected<std::shared_ptr<const ProcessingRules>, util::Error> GlobalProcessingRules(
    const ::kelvane::config::Config& cfg);

}  // namespace kelvane::logs::config
