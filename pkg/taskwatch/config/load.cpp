/*
 * Builds the settings record by laying sources over one another: the defaults, the INI file when
 * it has a Main section, the main YAML, the network YAML, then the environment. A later layer
 * overwrites what an earlier one set, except for lists that add up and switches that a layer can
 * turn on but not off. NewAgentConfig drives the sequence, and its final checks run once the
 * layers are in, because they judge the merged values. A merge step that returns an error ends the
 * load, so a half-merged record is not handed out. When no layer names the host, a child process
 * is asked for it under a time limit, with the system's host name as the last resort.
 */
#include "pkg/taskwatch/config/load.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <re2/re2.h>

#include "pkg/taskwatch/config/logger.h"
#include "pkg/util/ascii.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"

namespace kelvane::taskwatch::config {
namespace {

constexpr std::string_view kMain = "Main";
constexpr std::string_view kProcessConfig = "process.config";
// The cap on processes per message, which the two files apply differently. The INI step lowers a
// larger value to 100, while the YAML step ignores a larger value and keeps what was there.
constexpr int kMaxMessageBatch = 100;
constexpr int kDefaultProxyPort = 3128;

// The casts to unsigned char matter: isspace is undefined for a negative char, which bytes from
// 0x80 up are where char is signed. For a text of blanks alone b meets e, and the result is empty.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// An empty text gives no parts at all, not one empty part, so callers may not index the result
// unchecked. Otherwise empty parts are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and
// "". Parts are not trimmed. The separator must not be empty, because start would then never
// advance.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

// The whole text has to be a decimal number. A leading "-" is accepted, but a leading "+", blanks,
// trailing characters as in "12x", and values outside 64 bits give nothing.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// An INI integer: decimal, or hexadecimal ("0x"), octal ("0o" or a
// leading "0") or base 2 ("0b"), with an optional sign.
std::optional<int64_t> ParseIniInt(std::string_view s) {
  // The sign is taken off before the base is looked for, so "-0x10" is seen as "0x10" with a minus
  // and gives -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The prefixes count only with something after them. A bare "0x" falls through to the
  // leading-zero branch, becomes "x" in base 8 and is refused. "0" alone stays decimal, "010" is
  // 8, and "08" is refused because 8 is no octal digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // The one allowed sign is already gone, so a sign here is a second one, as in "--5", or one
  // behind the prefix, as in "0x-5". Both are refused.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  // The number is read as an unsigned magnitude because the negative range reaches one further
  // than the positive: 2^63 is accepted with a minus and refused without. Negating with 0 - v in
  // unsigned arithmetic avoids the signed overflow that negating the smallest value would cause.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// An INI boolean.
std::optional<bool> ParseBool(std::string_view s) {
  // Capitalised and upper-case spellings are listed one by one, where the YAML reader Bool asks
  // for any case instead. These lists also hold "1" and "0", which the YAML lists do not.
  static constexpr std::string_view kTrue[] = {"1",   "t",   "T",   "true", "TRUE", "True", "y",
                                               "yes", "YES", "Yes", "on",   "ON",   "On"};
  static constexpr std::string_view kFalse[] = {"0",  "f",  "F",  "false", "FALSE", "False", "n",
                                                "no", "NO", "No", "off",   "OFF",   "Off"};
  return util::ParseBoolWords(s, {kTrue, kFalse});
}

// Percent-encoding of user information.
std::string Escape(std::string_view s) {
  // Letters, digits and "-._~" pass through, and any other byte becomes "%" with two hex digits,
  // so "p@s" gives "p%40s". Without this a "@", ":" or "/" in a password would end the user
  // information early. The loop variable is unsigned so that ch >> 4 stays within 0 to 15 for
  // bytes from 0x80 up.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// An integer setting that must fit an int: larger values are clamped.
int Int32(int64_t v) {
  // A plain cast would keep just the low bits; clamping turns 3000000000 into 2147483647, so a
  // huge amount stays huge and keeps its sign.
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// The texts that compile as patterns, in order.
std::vector<std::string> CompilingPatterns(const std::vector<std::string>& texts, bool warn) {
  // Each text is compiled just to test it, and the text itself is returned, so whoever matches
  // with it compiles it again. RE2's own error logging is switched off because the caller decides
  // through warn whether a bad pattern is reported.
  std::vector<std::string> out;
  RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& t : texts) {
    if (!RE2(t, opts).ok()) {
      if (warn) (void)log::Warnf("Invalid blacklist pattern: %s", t);
      continue;
    }
    out.push_back(t);
  }
  return out;
}

// ---- YAML helpers -------------------------------------------------------------------

const util::YamlNode* At(const util::YamlNode* doc, std::string_view dotted) {
  // Walks one map per dotted part, so "a.b" finds b inside a, and a key that itself contains a dot
  // cannot be reached. A missing part or a step into something that is not a map gives null. The
  // result points into the document and is valid no longer than the document is.
  const util::YamlNode* n = doc;
  for (const auto& part : Split(dotted, ".")) {
    if (n == nullptr || !n->IsMap()) return nullptr;
    n = n->Find(part);
  }
  return n;
}

// The scalar's text; empty when absent, null or not a scalar.
std::string Text(const util::YamlNode* doc, std::string_view key) {
  // Just a plain ~ or null counts as null; the same word in a scalar that is not plain is kept as
  // text. Callers read the empty result as "not set", so a key written with an empty value behaves
  // like an absent one.
  const util::YamlNode* n = At(doc, key);
  if (n == nullptr || !n->IsScalar()) return "";
  if (n->IsPlain() && (n->scalar() == "~" || n->scalar() == "null")) return "";
  return n->scalar();
}

// Absent, unparsable and a written 0 all come out as 0. Callers that test for 0 therefore keep the
// earlier value: "queue_size: 0" in the YAML leaves QueueSize as the INI file or the defaults set
// it.
int64_t Int(const util::YamlNode* doc, std::string_view key) {
  return ParseInt(Text(doc, key)).value_or(0);
}

// The number must fill the whole text: "0.01" is read, while "0.01x" leaves end short of the
// terminator and gives 0, which the caller takes as "not set". strtod follows the decimal point of
// the process's C locale.
double Float(const util::YamlNode* doc, std::string_view key) {
  const std::string t = Text(doc, key);
  if (t.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return (end && *end == '\0') ? v : 0;
}

// Gives nothing for an absent key or a word it does not know, so that each caller picks its own
// fallback: scrub_args falls back to true, strip_proc_arguments to false.
std::optional<bool> Bool(const util::YamlNode* doc, std::string_view key) {
  static constexpr std::string_view kTrue[] = {"true", "yes", "on", "y"};
  static constexpr std::string_view kFalse[] = {"false", "no", "off", "n"};
  return util::ParseBoolWords(Text(doc, key), {kTrue, kFalse, util::BoolWords::kAnyCase});
}

// Takes either a YAML sequence or one comma-separated scalar. Items of a sequence that are not
// scalars are skipped. The parts of a scalar keep their blanks, so "a, b" gives "a" and " b".
std::vector<std::string> List(const util::YamlNode* doc, std::string_view key) {
  std::vector<std::string> out;
  const util::YamlNode* n = At(doc, key);
  if (n == nullptr) return out;
  if (n->IsSequence()) {
    for (const auto& item : n->items()) {
      if (item.IsScalar()) out.push_back(item.scalar());
    }
  } else if (n->IsScalar() && !n->scalar().empty()) {
    out = Split(n->scalar(), ",");
  }
  return out;
}

// ---- Shared steps -------------------------------------------------------------------

void EnableDefaultChecks(AgentConfig& c) {
  // This assigns the check list and does not add to it, so a step that appends a check has to run
  // afterwards or its check is dropped. Within the YAML and environment layers this call comes
  // before the network-tracing steps.
  c.Enabled = true;
  c.EnabledChecks = {std::string(kProcessCheckName), std::string(kRTProcessCheckName)};
}

// Appends to whatever list is there and leaves Enabled alone, so network tracing by itself does
// not switch the checks on.
void EnableConnections(AgentConfig& c) {
  c.EnabledChecks.emplace_back(kConnectionsCheckName);
  c.EnableNetworkTracing = true;
}

// The proxy URL from its parts; the parse error when it does not parse.
std::expected<std::string, util::Error> ProxyURL(std::string host, int64_t port, const std::string& user,
                                                 const std::string& password) {
  std::string scheme = "http";
  if (auto p = host.find("://"); p != std::string::npos) {
    scheme = host.substr(0, p);
    host = host.substr(p + 3);
  }
  std::string userinfo;
  if (!user.empty()) {
    userinfo = Escape(user);
    if (!password.empty()) userinfo += ":" + Escape(password);
    userinfo += "@";
  }
  const std::string text = scheme + "://" + userinfo + host + ":" + std::to_string(port);
  // The parse is a test of the text; the text is what is returned and stored.
  auto u = util::ParseURL(text);
  if (!u) return std::unexpected(u.error());
  return text;
}

void SetProxy(AgentConfig& c, const std::string& host, int64_t port, const std::string& user,
              const std::string& password) {
  auto url = ProxyURL(host, port, user, password);
  if (!url) {
    // The error may quote the URL: its user information stays out of the log.
    std::string msg = url.error().message();
    if (!user.empty()) {
      // The secrets are looked for both escaped and as given, since the message may quote either
      // form. Empty ones are skipped because an empty search text matches everywhere. Stepping 5
      // past each hit jumps over the inserted mask; otherwise a password such as "x" would be
      // found in its own mask again and the loop would not end.
      for (const std::string& secret : {Escape(user), Escape(password), user, password}) {
        for (size_t pos = 0; !secret.empty() && (pos = msg.find(secret, pos)) != std::string::npos; pos += 5) {
          msg.replace(pos, secret.size(), "xxxxx");
        }
      }
    }
    (void)log::Errorf("error parsing proxy settings, not using a proxy: %s", msg);
    // A failing proxy also drops one set by an earlier layer: a bad PROXY_HOST leaves no proxy,
    // even when the INI file had given a good one.
    c.proxy.url.clear();
    return;
  }
  c.proxy.url = *url;
}

// ---- INI ----------------------------------------------------------------------------

util::Error MergeIni(AgentConfig& c, const IniFile& ini) {
  // With a Main section present, a missing api_key fails the whole load. A key that is present but
  // empty is accepted.
  auto key = ini.Get(kMain, "api_key");
  if (!key) return key.error();
  // Split as written: the parts keep their blanks.
  std::vector<std::string> keys = Split(*key, ",");
  // An empty api_key splits into no parts; the one empty entry added here keeps keys[0] below
  // valid.
  if (keys.empty()) keys.emplace_back();
  // Writes the first endpoint by index, so the record must come in with at least one endpoint from
  // the defaults. The further keys get endpoints with a blank URL, which the pairing below fills
  // in.
  c.APIEndpoints[0].APIKey = keys[0];
  for (size_t i = 1; i < keys.size(); i++) c.APIEndpoints.push_back(APIEndpoint{keys[i], {}});

  c.LogLevel = util::AsciiLower(ini.GetDefault(kMain, "log_level", "INFO"));
  if (const std::string host = ini.GetDefault(kMain, "proxy_host", ""); !host.empty()) {
    SetProxy(c, host, ini.GetIntDefault(kMain, "proxy_port", kDefaultProxyPort),
             ini.GetDefault(kMain, "proxy_user", ""), ini.GetDefault(kMain, "proxy_password", ""));
  }
  if (const std::string v = ini.GetDefault(kMain, "taskwatch_enabled", ""); !v.empty()) {
    if (IsAffirmative(v)) {
      EnableDefaultChecks(c);
    } else {
      c.Enabled = false;
    }
  }
  if (auto v = ini.Get(kMain, "bind_host")) c.StatsdHost = *v;
  // Comes after bind_host on purpose of precedence: with both set, listening on all addresses
  // wins.
  if (IsAffirmative(ini.GetDefault(kMain, "non_local_traffic", ""))) c.StatsdHost = "0.0.0.0";
  if (auto v = ini.GetInt(kMain, "zepstatsd_port")) c.StatsdPort = static_cast<int>(*v);

  const auto S = kProcessConfig;
  // URLs and keys are paired by position, and the shorter list decides. Three keys with two URLs
  // lose the third key; one key with two URLs leaves the second URL unused. Without an endpoint
  // key there is the single default URL, so just the first API key is kept. An endpoint key with
  // an empty value gives no URLs and hence no endpoints.
  std::vector<std::string> urls = {DefaultEndpointURL().String()};
  if (auto v = ini.GetStrArray(S, "endpoint", ",")) urls = *v;
  if (urls.size() != c.APIEndpoints.size()) {
    (void)log::Warnf("found %d api keys and %d endpoints", c.APIEndpoints.size(), urls.size());
  }
  const size_t n = std::min(urls.size(), c.APIEndpoints.size());
  c.APIEndpoints.resize(n);
  for (size_t i = 0; i < n; i++) {
    auto u = util::ParseURL(urls[i]);
    if (!u) return util::Errorf("invalid endpoint URL: %s", u.error());
    c.APIEndpoints[i].Endpoint = *u;
  }
  if (auto v = ini.GetInt(S, "queue_size")) c.QueueSize = static_cast<int>(*v);
  if (auto v = ini.GetInt(S, "max_proc_fds")) c.MaxProcFDs = static_cast<int>(*v);
  c.AllowRealTime = ini.GetBool(S, "allow_real_time", c.AllowRealTime);
  if (auto v = ini.Get(S, "log_file")) c.LogFile = *v;
  if (auto v = ini.Get(S, "kel_agent_py")) c.ZRAgentPy = *v;
  if (auto v = ini.GetStrArray(S, "kel_agent_py_env", ",")) c.ZRAgentPyEnv = *v;
  // Absent, the list is empty: the built-in patterns are not kept.
  c.Blacklist.Patterns = CompilingPatterns(ini.GetStrArray(S, "blacklist", ",").value_or(std::vector<std::string>{}),
                                           /*warn=*/false);
  c.Scrubber.Enabled = ini.GetBool(S, "scrub_args", true);
  // Words are appended, not replaced, so those of the INI file, the YAML and the environment add
  // up.
  if (auto v = ini.GetStrArray(S, "custom_sensitive_words", ",")) {
    c.Scrubber.CustomSensitiveWords.insert(c.Scrubber.CustomSensitiveWords.end(), v->begin(), v->end());
  }
  c.Scrubber.StripAllArguments = ini.GetBool(S, "strip_proc_arguments", false);
  // A limit of 250 becomes 100 with a warning. Values up to 100 are stored as they stand, with no
  // lower bound.
  const int64_t limit = ini.GetIntDefault(S, "proc_limit", c.MaxPerMessage);
  if (limit > kMaxMessageBatch) {
    (void)log::Warnf("Overriding the configured item count per message limit because it exceeds maximum");
    c.MaxPerMessage = kMaxMessageBatch;
  } else {
    c.MaxPerMessage = static_cast<int>(limit);
  }
  // Goes through the intervals already in the record, whose names form the keys: "process" is read
  // from "process_interval", in seconds. A check without a default entry can therefore not be
  // given an interval here. An override equal to the current value is not logged.
  for (auto& [name, interval] : c.CheckIntervals) {
    if (auto v = ini.GetInt(S, name + "_interval")) {
      const util::Duration d = std::chrono::seconds(*v);
      if (d != interval) {
        log::Infof("Overriding check interval for %s to %s", name, util::FormatDuration(d));
        interval = d;
      }
    }
  }
  c.CollectDockerNetwork = ini.GetBool(S, "collect_docker_network", c.CollectDockerNetwork);
  if (auto v = ini.GetStrArray(S, "container_blacklist", ",")) c.ContainerBlacklist = *v;
  if (auto v = ini.GetStrArray(S, "container_whitelist", ",")) c.ContainerWhitelist = *v;
  // Once an INI file with a Main section is merged, an absent key means 30 seconds, not the 10
  // seconds the record starts with.
  c.ContainerCacheDuration = std::chrono::seconds(ini.GetIntDefault(S, "container_cache_duration", 30));
  if (auto v = ini.GetInt(S, "windows_args_refresh_interval")) c.Windows.ArgsRefreshInterval = static_cast<int>(*v);
  c.Windows.AddNewArgs = ini.GetBool(S, "windows_add_new_args", true);
  return {};
}

// ---- Main YAML ----------------------------------------------------------------------

APIEndpoint& First(AgentConfig& c) {
  // Every step that writes the first endpoint has one to write into.
  if (c.APIEndpoints.empty()) c.APIEndpoints.push_back(APIEndpoint{"", DefaultEndpointURL()});
  return c.APIEndpoints[0];
}

// A value of 0 or unreadable text keeps the earlier interval, and 20 sets 20 seconds. A negative
// value is stored; CheckInterval answers intervals of zero or less with the check's default.
void SetInterval(AgentConfig& c, const util::YamlNode* y, std::string_view key, std::string_view check,
                 std::string_view what) {
  if (const int64_t v = Int(y, key); v != 0) {
    log::Infof("Overriding %s check interval to %ds", std::string(what), v);
    c.CheckIntervals[std::string(check)] = std::chrono::seconds(v);
  }
}

// The enabled key decides whether anything is read: without it a qualifier_secs is ignored and
// both settings stay. With "enabled: true" and no qualifier, secs is 0, and the filter ends up off
// with a qualifier of zero.
void SetShortLived(const util::YamlNode* y, std::string_view prefix, bool& enabled, util::Duration& qualifier) {
  const std::string flag = Text(y, std::string(prefix) + ".enabled");
  if (flag.empty()) return;
  const int64_t secs = Int(y, std::string(prefix) + ".qualifier_secs");
  enabled = IsAffirmative(flag) && secs > 0;
  qualifier = std::chrono::seconds(secs);
}

// "ENC[handle]", as the secrets backend resolves it.
bool IsSecretHandle(std::string_view v) {
  // More than five characters means at least one between the brackets: "ENC[]" has five and is no
  // handle, "ENC[x]" has six and is one. Blanks around the handle are tolerated for the test.
  const std::string t = Trim(v);
  return t.size() > 5 && t.starts_with("ENC[") && t.ends_with("]");
}

// The API key, whether the checks run, and where and how the log goes: the
// logger is set up here when the options say so, at the level the INI file
// gave.
util::Error MergeYamlKeyAndLogging(AgentConfig& c, const util::YamlNode* y, const LoadOptions& opts) {
  // The YAML key replaces the INI file's first key even when it is absent, in which case the key
  // is empty until the environment supplies one. First also makes sure an endpoint exists, which
  // the later YAML steps build on.
  First(c).APIKey = Text(y, "api_key");
  // The text of a handle is of no use as a key, so the already resolved one takes its place.
  // Without a resolved key the handle stays as written.
  if (opts.agentAPIKey && IsSecretHandle(First(c).APIKey)) First(c).APIKey = *opts.agentAPIKey;
  // The word "disabled", in any letter case, is the one value that switches the checks off. Other
  // text, "false" included, selects the two process checks.
  if (const std::string v = Text(y, "process_config.enabled"); !v.empty()) {
    if (util::AsciiLower(v) == "disabled") {
      c.Enabled = false;
    } else {
      EnableDefaultChecks(c);
    }
  }
  if (Bool(y, "log_to_console").value_or(false)) c.LogToConsole = true;
  if (const std::string v = Text(y, "process_config.log_file"); !v.empty()) c.LogFile = v;
  // An early set-up, so that the messages of the following merge steps reach the configured log.
  // NewAgentConfig sets the logger up again once the final level, file and console switch are
  // known.
  if (opts.setupLogger) {
    if (auto err = NewLoggerLevel(c.LogLevel, c.LogFile, c.LogToConsole)) return err;
  }
  return {};
}

// The first endpoint's URL: the agent's "process_kel_url" (refused when it
// does not parse), then "process_config.process_kel_url" or "kel_url".
util::Error MergeYamlEndpoint(AgentConfig& c, const util::YamlNode* y, const LoadOptions& opts) {
  // The sources fail differently. A bad URL handed in by the agent ends the load, while a bad one
  // from the YAML leaves the endpoint as it was. kel_url is looked at only when process_kel_url is
  // empty, not when that one fails to parse.
  if (!opts.agentProcessURL.empty()) {
    auto u = util::ParseURL(opts.agentProcessURL);
    if (!u) return util::Errorf("error parsing process_kel_url: %s", u.error());
    First(c).Endpoint = *u;
  }
  if (const std::string v = Text(y, "process_config.process_kel_url"); !v.empty()) {
    log::Infof("Setting process api endpoint from config using `process_config.process_kel_url`: %s", MaskURL(v));
    if (auto u = util::ParseURL(v)) First(c).Endpoint = *u;
  } else if (const std::string v = Text(y, "kel_url"); !v.empty()) {
    log::Infof("Setting process api endpoint from config using `kel_url`: %s", MaskURL(v));
    if (auto u = util::ParseURL(v)) First(c).Endpoint = *u;
  }
  return {};
}

// Incremental publishing and the checks' intervals.
void MergeYamlSchedule(AgentConfig& c, const util::YamlNode* y) {
  if (const std::string v = Text(y, "incremental_publishing_enabled"); v.empty()) {
    c.EnableIncrementalPublishing = true;
  } else {
    log::Infof("Overriding incremental publishing with %s", v);
    c.EnableIncrementalPublishing = IsAffirmative(v);
  }
  if (const int64_t v = Int(y, "incremental_publishing_refresh_interval"); v != 0) {
    log::Infof("Overriding incremental publishing interval with %ds", v);
    c.IncrementalPublishingRefreshInterval = std::chrono::seconds(v);
  }
  SetInterval(c, y, "process_config.intervals.container", kContainerCheckName, "container");
  SetInterval(c, y, "process_config.intervals.container_realtime", kRTContainerCheckName, "real-time container");
  SetInterval(c, y, "process_config.intervals.process", kProcessCheckName, "process");
  SetInterval(c, y, "process_config.intervals.process_realtime", kRTProcessCheckName, "real-time process");
  SetInterval(c, y, "process_config.intervals.connections", kConnectionsCheckName, "connections");
}

// The process blacklist and its inclusions, the short-lived filters, and
// how long processes and relations are remembered.
void MergeYamlFilters(AgentConfig& c, const util::YamlNode* y) {
  const std::string inc = "process_config.process_blacklist.inclusions.";
  // Absent inclusions read as 0, which SetProcessBlacklist takes as "leave as is", so values from
  // the INI layer or the defaults survive.
  SetProcessBlacklist(c, List(y, "process_config.process_blacklist.patterns"),
                      {.topCPU = Int32(Int(y, inc + "amount_top_cpu_pct_usage")),
                       .topIORead = Int32(Int(y, inc + "amount_top_io_read_usage")),
                       .topIOWrite = Int32(Int(y, inc + "amount_top_io_write_usage")),
                       .topMemory = Int32(Int(y, inc + "amount_top_mem_usage")),
                       .cpuThreshold = Int32(Int(y, inc + "cpu_pct_usage_threshold")),
                       .memoryThreshold = Int(y, inc + "mem_usage_threshold")});
  SetShortLived(y, "process_config.filters.short_lived_processes", c.EnableShortLivedProcessFilter,
                c.ShortLivedProcessQualifierSecs);
  SetShortLived(y, "process_config.filters.short_lived_network_relations", c.EnableShortLivedNetworkRelationFilter,
                c.ShortLivedNetworkRelationQualifierSecs);
  if (const int64_t v = Int(y, "process_config.process_cache_duration_min"); v > 0) {
    c.ProcessCacheDurationMin = std::chrono::minutes(v);
  }
  if (const int64_t v = Int(y, "process_config.network_relation_cache_duration_min"); v > 0) {
    c.NetworkRelationCacheDurationMin = std::chrono::minutes(v);
  }
}

// The wirelook start retries, the scrubber, the queue and per-message
// limits, the agent program and the Windows argument refresh.
void MergeYamlLimits(AgentConfig& c, const util::YamlNode* y) {
  if (const int64_t v = Int(y, "wirelook_config.wirelook_retry_init_duration_sec"); v > 0) {
    c.WirelookInitRetryDuration = std::chrono::seconds(v);
  }
  if (const int64_t v = Int(y, "wirelook_config.wirelook_retry_init_amount"); v > 0) {
    c.WirelookInitRetryAmount = static_cast<int>(v);
  }
  // Absent or not a boolean means true, so merging a YAML without this key turns the scrubber on
  // again even if the INI file had turned it off.
  c.Scrubber.Enabled = Bool(y, "process_config.scrub_args").value_or(true);
  for (auto& w : List(y, "process_config.custom_sensitive_words")) c.Scrubber.CustomSensitiveWords.push_back(w);
  // Can switch stripping on but not off: a false here leaves a true from the INI file in force.
  if (Bool(y, "process_config.strip_proc_arguments").value_or(false)) c.Scrubber.StripAllArguments = true;
  if (const int64_t v = Int(y, "process_config.queue_size"); v > 0) c.QueueSize = static_cast<int>(v);
  if (const int64_t v = Int(y, "process_config.max_proc_fds"); v > 0) c.MaxProcFDs = static_cast<int>(v);
  // An excessive value is dropped, not lowered: 250 here after 50 in the INI file leaves 50.
  if (const int64_t v = Int(y, "process_config.max_per_message"); v > kMaxMessageBatch) {
    (void)log::Warnf("Overriding the configured item count per message limit because it exceeds maximum");
  } else if (v > 0) {
    c.MaxPerMessage = static_cast<int>(v);
  }
  if (const int64_t v = Int(y, "process_config.max_connections_per_message"); v > 0) {
    c.MaxConnectionsPerMessage = static_cast<int>(v);
  }
  // Sets the program path even without a key, and HostnameFallback prefers a non-empty path over
  // the Python interpreter.
  c.ZRAgentBin = DefaultAgentBin();
  if (const std::string v = Text(y, "process_config.kel_agent_bin"); !v.empty()) c.ZRAgentBin = v;
  if (const int64_t v = Int(y, "process_config.windows.args_refresh_interval"); v != 0) {
    c.Windows.ArgsRefreshInterval = static_cast<int>(v);
  }
  c.Windows.AddNewArgs = Bool(y, "process_config.windows.add_new_args").value_or(true);
}

// "process_config.additional_endpoints": a URL to one API key or a list of
// them; a URL that does not parse is refused.
util::Error MergeYamlAdditionalEndpoints(AgentConfig& c, const util::YamlNode* y) {
  // One URL with two keys becomes two endpoints sharing that URL. They are appended behind the
  // first endpoint, which MergeYamlKeyAndLogging has already created if it was missing; were this
  // step to run earlier on an empty list, an additional endpoint would take the first place and be
  // overwritten as the main one.
  const util::YamlNode* add = At(y, "process_config.additional_endpoints");
  if (add == nullptr || !add->IsMap()) return {};
  for (const auto& e : add->entries()) {
    const std::string urlText = e.key.scalar();
    auto u = util::ParseURL(urlText);
    if (!u) return util::Errorf("invalid additional endpoint url '%s': %s", MaskURL(urlText), u.error());
    if (e.value.IsSequence()) {
      for (const auto& k : e.value.items()) c.APIEndpoints.push_back(APIEndpoint{k.scalar(), *u});
    } else if (e.value.IsScalar()) {
      c.APIEndpoints.push_back(APIEndpoint{e.value.scalar(), *u});
    }
  }
  return {};
}

// The log level and statsd port, through the agent module, always: its
// defaults ("info", 8125) win over what the INI file said. Then the status
// page's port.
void MergeYamlAgentSettings(AgentConfig& c, const util::YamlNode* y, const LoadOptions& opts) {
  if (opts.agentLogLevel) {
    c.LogLevel = util::AsciiLower(*opts.agentLogLevel);
  } else {
    const std::string v = Text(y, "log_level");
    c.LogLevel = util::AsciiLower(v.empty() ? std::string("info") : v);
  }
  if (opts.agentStatsdPort) {
    c.StatsdPort = *opts.agentStatsdPort;
  } else {
    const int64_t v = Int(y, "zepstatsd_port");
    c.StatsdPort = v != 0 ? static_cast<int>(v) : 8125;
  }
  c.UseAgentTransport = true;
  if (const std::string v = Text(y, "process_config.expvar_port"); !v.empty()) {
    // Ports 1 to 65535 are taken. "0", "70000" and "+6070" are refused, the last because ParseInt
    // knows no plus sign, and the port set so far stays.
    if (const auto port = ParseInt(v); port && *port > 0 && *port <= 65535) {
      c.ExpvarPort = static_cast<int>(*port);
    } else {
      (void)log::Warnf("Ignoring process_config.expvar_port %q: not a port number; the status page stays on port %d",
                       v, c.ExpvarPort);
    }
  }
}

// The order carries meaning. The key step comes first because it creates the first endpoint and
// sets up the logger, the additional endpoints follow the main one, and the agent's settings come
// last, so the early logger still runs at the level known before them.
util::Error MergeYaml(AgentConfig& c, const util::YamlNode* y, const LoadOptions& opts) {
  if (util::Error err = MergeYamlKeyAndLogging(c, y, opts)) return err;
  if (util::Error err = MergeYamlEndpoint(c, y, opts)) return err;
  MergeYamlSchedule(c, y);
  MergeYamlFilters(c, y);
  MergeYamlLimits(c, y);
  if (util::Error err = MergeYamlAdditionalEndpoints(c, y)) return err;
  if (const std::string v = Text(y, "skip_ssl_validation"); !v.empty()) {
    log::Infof("Setting skip_ssl_validation to: %s", v);
    c.SkipSSLValidation = IsAffirmative(v);
  }
  MergeYamlAgentSettings(c, y, opts);
  return {};
}

// Runs on the main YAML and then on the network document, so the latter wins where both set a key.
// Keys are looked up below wirelook_config, and a document without that section changes nothing.
void MergeNetworkYaml(AgentConfig& c, const util::YamlNode* doc) {
  const util::YamlNode* y = At(doc, "wirelook_config");
  if (y == nullptr) return;
  if (IsAffirmative(Text(y, "network_tracing_enabled"))) EnableConnections(c);
  if (IsAffirmative(Text(y, "initial_connections_from_proc"))) c.NetworkInitialConnectionsFromProc = true;
  if (const std::string v = Text(y, "wirelook_socket"); !v.empty()) c.WirelookSocketPath = v;
  if (const std::string v = Text(y, "log_file"); !v.empty()) c.LogFile = v;
  if (const std::string v = Text(y, "ebpf_debuglog_enabled"); !v.empty()) {
    c.Wirelook.EbpfDebuglogEnabled = IsAffirmative(v);
  }
  if (const int64_t v = Int(y, "http_metrics.max_num_bins"); v != 0) c.Wirelook.HTTPMetrics.MaxNumBins = static_cast<int>(v);
  if (const double v = Float(y, "http_metrics.accuracy"); v != 0) c.Wirelook.HTTPMetrics.Accuracy = v;
  // An unknown sketch type is passed over without a message, and the earlier one stays.
  if (const std::string v = Text(y, "http_metrics.sketch_type");
      v == "unbounded" || v == "collapsing_lowest_dense" || v == "collapsing_highest_dense") {
    c.Wirelook.HTTPMetrics.SketchType = v;
  }
  if (const std::string v = Text(y, "protocol_inspection_enabled"); !v.empty()) {
    c.Wirelook.EnableProtocolInspection = IsAffirmative(v);
  }
  if (const int64_t v = Int(y, "max_connections"); v != 0) c.WirelookMaxConnections = static_cast<int>(v);
}

// ---- Environment --------------------------------------------------------------------

using Env = std::function<std::string(std::string_view)>;

// A variable that is set, read as a boolean.
template <class Set>
void EnvFlag(const Env& env, std::string_view name, Set set) {
  // An empty variable counts as unset. A set one whose word is not affirmative gives false,
  // whatever the word is, so a misspelt "true" switches the setting off where the callback stores
  // the value.
  if (const std::string v = env(name); !v.empty()) set(IsAffirmative(v));
}

// A variable that is set, read as an integer (0 when it is none).
template <class Set>
void EnvInt(const Env& env, std::string_view name, Set set) {
  // Unreadable text reaches the callback as 0 and so replaces the earlier value. Steps that must
  // keep the earlier value call ParseInt themselves, as the retry amount and the short-lived
  // qualifiers do.
  if (const std::string v = env(name); !v.empty()) set(ParseInt(v).value_or(0));
}

// Whether the checks run, the host name, the API key (KEL_API_KEY over
// API_KEY, the first of a list) and the log settings.
void MergeEnvIdentity(AgentConfig& c, const Env& env) {
  if (const std::string v = env("KEL_TASKWATCH_ENABLED"); !v.empty()) {
    if (IsAffirmative(v)) {
      EnableDefaultChecks(c);
    } else {
      c.Enabled = false;
    }
  }
  if (const std::string v = env("KEL_HOSTNAME"); !v.empty()) {
    log::Infof("overriding hostname from env KEL_HOSTNAME value");
    c.HostName = v;
  }
  std::string key;
  if (const std::string v = env("API_KEY"); !v.empty()) {
    log::Infof("overriding API key from env API_KEY value");
    key = v;
  }
  if (const std::string v = env("KEL_API_KEY"); !v.empty()) {
    log::Infof("overriding API key from env KEL_API_KEY value");
    key = v;
  }
  // Indexing the first part is valid because key is not empty here, and Split gives at least one
  // part for such a text. " k1 , k2" yields "k1". Keys of additional endpoints are not touched.
  if (!key.empty()) First(c).APIKey = Trim(Split(key, ",")[0]);
  // The last name in the list that is set wins, so KEL_LOG_LEVEL beats LOG_LEVEL. The console
  // switches below follow the same rule.
  for (const char* name : {"LOG_LEVEL", "KEL_LOG_LEVEL"}) {
    if (const std::string v = env(name); !v.empty()) c.LogLevel = v;
  }
  for (const char* name : {"KEL_LOGS_STDOUT", "LOG_TO_CONSOLE", "KEL_LOG_TO_CONSOLE"}) {
    EnvFlag(env, name, [&](bool b) { c.LogToConsole = b; });
  }
}

// The proxy, and the first endpoint's URL (KEL_TASKWATCH_URL, else
// KEL_KEL_URL); a URL that does not parse is warned and left out.
void MergeEnvEndpoint(AgentConfig& c, const Env& env) {
  if (const std::string host = env("PROXY_HOST"); !host.empty()) {
    const std::string portText = env("PROXY_PORT");
    const int64_t port = portText.empty() ? kDefaultProxyPort : ParseInt(portText).value_or(0);
    SetProxy(c, host, port, env("PROXY_USER"), env("PROXY_PASSWORD"));
  }
  if (const std::string v = env("KEL_TASKWATCH_URL"); !v.empty()) {
    // KEL_KEL_URL is tried only when KEL_TASKWATCH_URL is empty. If the first is set but does not
    // parse, the endpoint from the files stays and the second is not consulted.
    if (auto u = util::ParseURL(v); !u) {
      (void)log::Warnf("KEL_TASKWATCH_URL is invalid: %s", u.error());
    } else {
      log::Infof("overriding API endpoint from env");
      First(c).Endpoint = *u;
      if (const std::string site = env("KEL_SITE"); !site.empty()) {
        log::Infof("Using 'KEL_TASKWATCH_URL' (%s) and ignoring 'KEL_SITE' (%s)", MaskURL(v), site);
      }
      log::Infof("Overriding process api endpoint with environment variable `KEL_TASKWATCH_URL`: %s", MaskURL(v));
    }
  } else if (const std::string v = env("KEL_KEL_URL"); !v.empty()) {
    if (auto u = util::ParseURL(v); !u) {
      (void)log::Warnf("KEL_KEL_URL is invalid: %s", u.error());
    } else {
      log::Infof("overriding API endpoint from env KEL_KEL_URL");
      First(c).Endpoint = *u;
      log::Infof("Overriding process api endpoint with environment variable `KEL_KEL_URL`: %s", MaskURL(v));
    }
  }
}

// The scrubber, the agent's Python, statsd and the containers.
void MergeEnvCollection(AgentConfig& c, const Env& env) {
  EnvFlag(env, "KEL_SCRUB_ARGS", [&](bool b) { c.Scrubber.Enabled = b; });
  if (const std::string v = env("KEL_CUSTOM_SENSITIVE_WORDS"); !v.empty()) {
    for (auto& w : Split(v, ",")) c.Scrubber.CustomSensitiveWords.push_back(w);
  }
  // The callback acts on true alone, so the variable can add stripping but cannot undo what a file
  // asked for.
  EnvFlag(env, "KEL_STRIP_PROCESS_ARGS", [&](bool b) {
    if (b) c.Scrubber.StripAllArguments = true;
  });
  if (const std::string v = env("KEL_AGENT_PY"); !v.empty()) c.ZRAgentPy = v;
  if (const std::string v = env("KEL_AGENT_PY_ENV"); !v.empty()) c.ZRAgentPyEnv = Split(v, ",");
  if (const std::string v = env("KEL_ZEPSTATSD_PORT"); !v.empty()) {
    if (auto p = ParseInt(v)) {
      c.StatsdPort = static_cast<int>(*p);
    } else {
      log::Infof("Failed to parse KEL_ZEPSTATSD_PORT: it should be a port number");
    }
  }
  if (const std::string v = env("KEL_BIND_HOST"); !v.empty()) c.StatsdHost = v;
  // The comparison is with an optional: an unset or unknown word holds no value, and that is not
  // equal to false. So just a recognised false turns the collection off.
  if (util::ParseBoolWords(env("KEL_COLLECT_DOCKER_NETWORK"), util::kTrueFalse) == false) {
    c.CollectDockerNetwork = false;
  }
  if (const std::string v = env("KEL_CONTAINER_BLACKLIST"); !v.empty()) c.ContainerBlacklist = Split(v, ",");
  if (const std::string v = env("KEL_CONTAINER_WHITELIST"); !v.empty()) c.ContainerWhitelist = Split(v, ",");
  EnvInt(env, "KEL_CONTAINER_CACHE_DURATION", [&](int64_t n) { c.ContainerCacheDuration = std::chrono::seconds(n); });
}

// Network tracing, incremental publishing, health reports and protocol
// inspection.
void MergeEnvFeatures(AgentConfig& c, const Env& env) {
  EnvFlag(env, "KEL_NETWORK_TRACING_ENABLED", [&](bool b) {
    if (b) EnableConnections(c);
  });
  if (const std::string v = env("KEL_WIRELOOK_SOCKET"); !v.empty()) c.WirelookSocketPath = v;
  EnvFlag(env, "KEL_INCREMENTAL_PUBLISHING", [&](bool b) {
    if (b) c.EnableIncrementalPublishing = true;
  });
  EnvFlag(env, "KEL_TASKWATCH_REPORT_HEALTH_STATE", [&](bool b) { c.ReportCheckHealthState = b; });
  if (auto v = ParseInt(env("KEL_TASKWATCH_HEALTH_STATE_MESSAGE_LIMIT")); v && *v != 0) {
    c.CheckHealthStateMessageLimit = static_cast<int>(*v);
  }
  EnvFlag(env, "KEL_PROTOCOL_INSPECTION_ENABLED", [&](bool b) { c.Wirelook.EnableProtocolInspection = b; });
}

// The process blacklist and its inclusions.
void MergeEnvBlacklist(AgentConfig& c, const Env& env) {
  const std::string pre = "KEL_PROCESS_BLACKLIST_INCLUSIONS_";
  // Names are joined from the prefix, TOP_CPU being read from
  // KEL_PROCESS_BLACKLIST_INCLUSIONS_TOP_CPU. Unset and unreadable variables both give 0, and an
  // unset pattern list splits into none, so this second call to SetProcessBlacklist leaves the
  // files' values in place.
  auto num = [&](std::string_view name) { return ParseInt(env(pre + std::string(name))).value_or(0); };
  SetProcessBlacklist(c, Split(env("KEL_PROCESS_BLACKLIST_PATTERNS"), ","),
                      {.topCPU = Int32(num("TOP_CPU")),
                       .topIORead = Int32(num("TOP_IO_READ")),
                       .topIOWrite = Int32(num("TOP_IO_WRITE")),
                       .topMemory = Int32(num("TOP_MEM")),
                       .cpuThreshold = Int32(num("CPU_THRESHOLD")),
                       .memoryThreshold = num("MEM_THRESHOLD")});
}

// The cache durations, the wirelook limits, the per-message limits (no
// cap here, unlike the files) and the short-lived filters.
void MergeEnvLimits(AgentConfig& c, const Env& env) {
  EnvInt(env, "KEL_PROCESS_CACHE_DURATION_MIN",
         [&](int64_t n) { c.ProcessCacheDurationMin = std::chrono::minutes(n); });
  EnvInt(env, "KEL_NETWORK_RELATION_CACHE_DURATION_MIN",
         [&](int64_t n) { c.NetworkRelationCacheDurationMin = std::chrono::minutes(n); });
  EnvInt(env, "KEL_WIRELOOK_INIT_RETRY_DURATION_SEC",
         [&](int64_t n) { c.WirelookInitRetryDuration = std::chrono::seconds(n); });
  EnvInt(env, "KEL_WIRELOOK_MAX_CONNECTIONS", [&](int64_t n) { c.WirelookMaxConnections = static_cast<int>(n); });
  EnvInt(env, "KEL_MAX_PROCESSES_PER_MESSAGE", [&](int64_t n) { c.MaxPerMessage = static_cast<int>(n); });
  EnvInt(env, "KEL_MAX_CONNECTIONS_PER_MESSAGE", [&](int64_t n) { c.MaxConnectionsPerMessage = static_cast<int>(n); });
  EnvFlag(env, "KEL_EBPF_DEBUG_LOG_ENABLED", [&](bool b) {
    if (b) c.Wirelook.EbpfDebuglogEnabled = true;
  });
  if (auto v = ParseInt(env("KEL_WIRELOOK_INIT_RETRY_AMOUNT"))) c.WirelookInitRetryAmount = static_cast<int>(*v);
  // The number also works as the switch: 30 turns the filter on with 30 seconds, 0 or less turns
  // it off. Unset or unreadable text changes neither field.
  if (auto v = ParseInt(env("KEL_PROCESS_FILTER_SHORT_LIVED_QUALIFIER_SECS"))) {
    c.EnableShortLivedProcessFilter = *v >= 1;
    c.ShortLivedProcessQualifierSecs = std::chrono::seconds(*v);
  }
  if (auto v = ParseInt(env("KEL_NETWORK_RELATION_FILTER_SHORT_LIVED_QUALIFIER_SECS"))) {
    c.EnableShortLivedNetworkRelationFilter = *v >= 1;
    c.ShortLivedNetworkRelationQualifierSecs = std::chrono::seconds(*v);
  }
}

// MergeEnvIdentity may assign the check list afresh, so it has to stay ahead of MergeEnvFeatures,
// which appends the connections check.
void MergeEnv(AgentConfig& c, const Env& env) {
  MergeEnvIdentity(c, env);
  MergeEnvEndpoint(c, env);
  MergeEnvCollection(c, env);
  MergeEnvFeatures(c, env);
  MergeEnvBlacklist(c, env);
  if (const std::string v = env("KEL_CLUSTER_NAME"); !v.empty()) c.ClusterName = v;
  MergeEnvLimits(c, env);
  for (auto [name, check] : {std::pair{"KEL_CONTAINER_CHECK_INTERVAL", kContainerCheckName},
                             std::pair{"KEL_PROCESS_CHECK_INTERVAL", kProcessCheckName},
                             std::pair{"KEL_CONNECTION_CHECK_INTERVAL", kConnectionsCheckName}}) {
    // Zero and negative intervals are stored as given; CheckInterval replaces them with the
    // check's default when it is asked.
    if (auto v = ParseInt(env(name))) c.CheckIntervals[std::string(check)] = std::chrono::seconds(*v);
  }
  if (const std::string v = env("KEL_SKIP_SSL_VALIDATION"); !v.empty()) {
    log::Infof("Overriding skip_ssl_validation to: %s", v);
    c.SkipSSLValidation = IsAffirmative(v);
  }
}

std::string OsHostname() {
  // The buffer starts zeroed and its last byte is kept from gethostname, so the text is terminated
  // even if a long name is cut without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Shared by the YAML and environment layers, in that order. An empty pattern list and a 0 both
// mean "not given" and keep the current value, so neither can be used to reset one. When patterns
// are given but none compiles, the blacklist becomes empty, not the earlier list.
void SetProcessBlacklist(AgentConfig& c, const std::vector<std::string>& patterns, const BlacklistInclusions& in) {
  auto& b = c.Blacklist;
  if (patterns.empty()) {
    log::Infof("Using default processes blacklist %v", b.Patterns);
  } else {
    log::Infof("Overriding processes blacklist to %v", patterns);
    b.Patterns = CompilingPatterns(patterns, /*warn=*/true);
  }
  if (in.topCPU != 0) {
    b.AmountTopCPUPercentageUsage = in.topCPU;
    log::Infof("Overriding top CPU percentage using processes inclusions to %d", in.topCPU);
  }
  if (in.topIORead != 0) {
    b.AmountTopIOReadUsage = in.topIORead;
    log::Infof("Overriding top IO read using processes inclusions to %d", in.topIORead);
  }
  if (in.topIOWrite != 0) {
    b.AmountTopIOWriteUsage = in.topIOWrite;
    log::Infof("Overriding top IO write using processes inclusions to %d", in.topIOWrite);
  }
  if (in.topMemory != 0) {
    b.AmountTopMemoryUsage = in.topMemory;
    log::Infof("Overriding top memory using processes inclusions to %d", in.topMemory);
  }
  if (in.cpuThreshold != 0) {
    b.CPUPercentageUsageThreshold = in.cpuThreshold;
    log::Infof("Overriding CPU percentage threshold for collecting top CPU using processes inclusions to %d",
               in.cpuThreshold);
    if (in.topCPU <= 0) {
      (void)log::Warnf(
          "CPUPercentageUsageThreshold specified without AmountTopCPUPercentageUsage. Please add "
          "AmountTopCPUPercentageUsage to benefit from the top process inclusions");
    }
  }
  if (in.memoryThreshold != 0) {
    b.MemoryUsageThreshold = in.memoryThreshold;
    log::Infof("Overriding Memory threshold for collecting top memory using processes inclusions to %d",
               in.memoryThreshold);
    if (in.topMemory <= 0) {
      (void)log::Warnf(
          "MemoryUsageThreshold specified without AmountTopMemoryUsage. Please add AmountTopMemoryUsage to benefit "
          "from the top process inclusions");
    }
  }
  // Looks at the merged record and not at this call's input, so an amount set by an earlier layer
  // counts too. It must follow the assignments above.
  const bool anyAmount = b.AmountTopCPUPercentageUsage > 0 || b.AmountTopIOReadUsage > 0 ||
                         b.AmountTopIOWriteUsage > 0 || b.AmountTopMemoryUsage > 0;
  if (anyAmount && b.Patterns.empty()) {
    (void)log::Warnf(
        "Process blacklist inclusions specified without a blacklist pattern. Please add process blacklist patterns "
        "to benefit from the top process inclusions");
  }
}

// An empty or unknown word is false here, so a caller that has to tell "no" from "not set" checks
// for empty text first.
bool IsAffirmative(std::string_view v) { return util::ParseBoolWords(v, util::kAffirmative).value_or(false); }

// ---- IniFile ------------------------------------------------------------------------

std::expected<IniFile, util::Error> IniFile::Parse(std::string_view text) {
  IniFile f;
  std::istringstream in{std::string(text)};
  std::string raw;
  int lineNo = 0;
  // Points at the keys of the section being read. It is taken anew after each emplace_back, since
  // adding a section may move the earlier ones.
  std::map<std::string, std::string, std::less<>>* current = nullptr;
  while (std::getline(in, raw)) {
    lineNo++;
    const std::string line = Trim(raw);
    // A comment has to start its line. In "a = b ; c" the value is "b ; c".
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      // A lone "[" ends in "[" and is refused here, so the substr below has at least two
      // characters to work with. "[ Main ]" gives the name "Main".
      if (line.back() != ']') return std::unexpected(util::Errorf("unclosed section at line %d: %s", lineNo, line));
      f.sections_.emplace_back(Trim(line.substr(1, line.size() - 2)), std::map<std::string, std::string, std::less<>>{});
      current = &f.sections_.back().second;
      continue;
    }
    const size_t eq = line.find_first_of("=:");
    if (eq == std::string::npos) return std::unexpected(util::Errorf("key-value delimiter not found at line %d: %s", lineNo, line));
    // Keys ahead of the first header are filed under "DEFAULT", so that they have a section to go
    // into.
    if (current == nullptr) {
      f.sections_.emplace_back("DEFAULT", std::map<std::string, std::string, std::less<>>{});
      current = &f.sections_.back().second;
    }
    (*current)[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return f;
}

bool IniFile::HasSection(std::string_view section) const {
  for (const auto& [name, _] : sections_) {
    if (name == section) return true;
  }
  return false;
}

// The first section of the given name settles the answer, even when it lacks the key. Names and
// keys are compared exactly, with letter case.
std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  for (const auto& [name, keys] : sections_) {
    if (name != section) continue;
    auto it = keys.find(key);
    if (it != keys.end()) return it->second;
    return std::nullopt;
  }
  return std::nullopt;
}

std::expected<std::string, util::Error> IniFile::Get(std::string_view section, std::string_view key) const {
  auto v = Find(section, key);
  if (!v) return std::unexpected(util::Errorf("missing `%s` value in [%s] section", key, section));
  return *v;
}

// Here an empty value counts as missing and gives the default, while Get hands the empty value
// back as a success.
std::string IniFile::GetDefault(std::string_view section, std::string_view key, std::string_view def) const {
  auto v = Find(section, key);
  if (!v || v->empty()) return std::string(def);
  return *v;
}

// A value that is no number gives the same error as a missing one, so callers fall back in both
// cases.
std::expected<int64_t, util::Error> IniFile::GetInt(std::string_view section, std::string_view key) const {
  auto v = Find(section, key);
  std::optional<int64_t> n = v ? ParseIniInt(*v) : std::nullopt;
  if (!n) return std::unexpected(util::Errorf("missing `%s` value in [%s] section", key, section));
  return *n;
}

int64_t IniFile::GetIntDefault(std::string_view section, std::string_view key, int64_t def) const {
  return GetInt(section, key).value_or(def);
}

// The default covers both a missing key and a word ParseBool does not know.
bool IniFile::GetBool(std::string_view section, std::string_view key, bool def) const {
  auto v = Find(section, key);
  if (!v) return def;
  return ParseBool(*v).value_or(def);
}

std::expected<std::vector<std::string>, util::Error> IniFile::GetStrArray(std::string_view section,
                                                                        std::string_view key,
                                                                        std::string_view sep) const {
  // A key that is present with an empty value succeeds with an empty list, so it can clear a
  // setting that an absent key leaves alone.
  auto v = Find(section, key);
  if (!v) return std::unexpected(util::Errorf("missing `%s` value in [%s] section", key, section));
  return Split(*v, sep);
}

std::expected<std::optional<IniFile>, util::Error> NewIfExists(const std::string& path) {
  std::ifstream in(path);
  // There are three outcomes: a file that does not exist is no error and gives an empty optional,
  // another open failure is an error, and otherwise the text is parsed. errno still belongs to the
  // failed open, so nothing may come between the two.
  if (!in) {
    if (errno == ENOENT) return std::optional<IniFile>{};
    return std::unexpected(util::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  auto f = IniFile::Parse(ss.str());
  if (!f) return std::unexpected(f.error());
  return std::optional<IniFile>(std::move(*f));
}

std::expected<std::unique_ptr<util::YamlNode>, util::Error> NewYamlIfExists(const std::string& path) {
  std::error_code ec;
  // An empty path or an absent file gives a null pointer, which NewAgentConfig takes as "skip this
  // layer". With ec passed, exists does not throw; a path it cannot examine counts as absent too.
  if (path.empty() || !std::filesystem::exists(path, ec)) return std::unique_ptr<util::YamlNode>{};
  std::ifstream in(path);
  if (!in) return std::unexpected(util::Errorf("read error: open %s: %s", path, std::string(std::strerror(errno))));
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = util::ParseYaml(ss.str());
  if (!doc) return std::unexpected(util::Errorf("parse error: %s", doc.error()));
  return std::make_unique<util::YamlNode>(std::move(*doc));
}

std::expected<AgentConfig, util::Error> NewAgentConfig(const IniFile* ini, const util::YamlNode* yaml,
                                                       const util::YamlNode* network, const LoadOptions& opts) {
  std::function<std::string(std::string_view)> env = opts.env;
  // Without a supplied reader the process environment is used. An unset variable becomes an empty
  // text, so the merge steps cannot tell it from one set to nothing.
  if (!env) {
    env = [](std::string_view name) {
      const char* v = std::getenv(std::string(name).c_str());
      return std::string(v ? v : "");
    };
  }
  AgentConfig c = NewDefaultAgentConfig();
  // The Main section is the gate for the whole INI file: without it, even the keys under
  // process.config are not read.
  if (ini != nullptr && ini->HasSection(kMain)) {
    if (auto err = MergeIni(c, *ini)) return std::unexpected(err);
  }
  if (yaml != nullptr) {
    if (auto err = MergeYaml(c, yaml, opts)) return std::unexpected(err);
    MergeNetworkYaml(c, yaml);
  }
  if (network != nullptr) MergeNetworkYaml(c, network);
  MergeEnv(c, env);
  // Done after the layers, since more than one of them can bring in "warning". It has to come
  // before the logger set-up below, which gets the final level.
  if (util::AsciiLower(c.LogLevel) == "warning") c.LogLevel = "warn";
  if (opts.setupLogger) {
    if (auto err = NewLoggerLevel(c.LogLevel, c.LogFile, c.LogToConsole)) return std::unexpected(err);
  }
  // Asked only when no layer gave a name, and only after merging, because the fallback needs the
  // agent program, interpreter and environment settings. It can hold up the start while the child
  // is given its 10 seconds.
  if (c.HostName.empty()) {
    c.HostName = opts.hostname ? opts.hostname(c) : HostnameFallback(c, std::chrono::seconds(10));
  }
  log::Infof("Hostname is: %s", c.HostName);
  if (c.APIEndpoints.empty()) (void)log::Errorf("No API endpoint is configured: nothing will be posted");
  // The INI file's queue size is stored unchecked, so 0 or a negative number can arrive here and
  // is raised to 1.
  if (c.QueueSize < 1) {
    (void)log::Warnf("queue size %d is below 1: using 1", c.QueueSize);
    c.QueueSize = 1;
  }
  // A 0 can come from the INI file, while the YAML step skips it. It is turned into -1, so later
  // readers see a negative interval as the sign that tracking is off.
  if (c.Windows.ArgsRefreshInterval == 0) {
    (void)log::Warnf("Windows process arg tracking disabled, this will increase the CPU usage");
    c.Windows.ArgsRefreshInterval = -1;
  }
  if (c.EnableShortLivedProcessFilter) {
    log::Infof("Process ShortLived filter enabled for processes younger than %s",
               util::FormatDuration(c.ShortLivedProcessQualifierSecs));
  } else {
    log::Infof("Process ShortLived filter disabled");
  }
  if (c.EnableShortLivedNetworkRelationFilter) {
    log::Infof(
        "Relation ShortLived filter enabled for connections that are once off and were observed for less than %s "
        "seconds",
        util::FormatDuration(c.ShortLivedNetworkRelationQualifierSecs));
  } else {
    log::Infof("Relation ShortLived filter disabled");
  }
  return c;
}

namespace {

// Of each output of the host-name command, what is kept.
constexpr size_t kMaxCommandOutput = 64 * 1024;

// The command's outcome: what it printed on its two outputs, and why it
// failed (it could not start, was killed, or ended with a status other
// than 0), or nothing.
struct CommandResult {
  std::string out, err;
  util::Error failure;
};

// The files a command may be: a name with a "/" itself, a bare name in
// each folder of the PATH in order. An empty or relative entry names the
// folder taskwatch was started in, never where a bare name is looked
// for: it is passed over.
std::vector<std::string> CommandPaths(const std::string& name) {
  // An empty name is returned as it is; the exec then fails and is reported like another missing
  // program.
  if (name.empty() || name.find('/') != std::string::npos) return {name};
  const char* env = std::getenv("PATH");
  // With PATH "/usr/bin::bin:/bin" and the name "agent", the result is "/usr/bin/agent" and
  // "/bin/agent". If no entry is absolute the list is empty, and RunCommand reports that the
  // program was not found.
  const std::string path = env != nullptr && *env != '\0' ? env : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.starts_with('/')) out.push_back(dir + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

// Forks, gathers both outputs until they close or the limit passes, then reads the exec result and
// reaps the child. argv must hold at least the program's name. Both lists are taken by value
// because exec needs pointers to writable strings that live as long as the call.
CommandResult RunCommand(std::vector<std::string> argv, std::vector<std::string> envs, util::Duration limit) {
  CommandResult res;
  // Found before the fork: the child only tries them, with no shell.
  const std::vector<std::string> paths = CommandPaths(argv[0]);
  // The ends are created close-on-exec. The copies that dup2 makes on 1 and 2 do not carry the
  // flag, so these are what the command inherits.
  int out[2], err[2], exec[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    res.failure = util::Errorf("pipe: %s", std::string(std::strerror(errno)));
    return res;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    res.failure = util::Errorf("pipe: %s", std::string(std::strerror(errno)));
    for (int fd : out) ::close(fd);
    return res;
  }
  // Carries the child's exec error, closed unused by a successful exec.
  if (::pipe2(exec, O_CLOEXEC) != 0) {
    res.failure = util::Errorf("pipe: %s", std::string(std::strerror(errno)));
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return res;
  }
  // The pointer arrays are built before the fork, because in a process with several threads the
  // child may not allocate: another thread could have held the allocator's lock at that moment.
  // The null pointers end the arrays, as execve requires.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    res.failure = util::Errorf("fork: %s", std::string(std::strerror(errno)));
    for (int fd : {out[0], out[1], err[0], err[1], exec[0], exec[1]}) ::close(fd);
    return res;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The descriptors must be marked and not closed at once, since exec[1] is still needed to
    // report a failed exec.
    util::CloseOnExecFrom(3);  // none of taskwatch's sockets and files
    // The starting value stands when there is no path to try, so an empty list is reported as "not
    // found".
    int e = ENOENT;
    bool denied = false;
    for (const auto& path : paths) {
      ::execve(path.c_str(), cargv.data(), cenv.data());
      e = errno;
      denied = denied || e == EACCES;
      // Not found and not permitted move on to the next folder; another error means a file was
      // there but could not be run, and it ends the search.
      if (e != ENOENT && e != ENOTDIR && e != EACCES) break;
    }
    // A refusal tells more than a miss: if one folder gave EACCES and the last one ENOENT, EACCES
    // is reported.
    if (denied && (e == ENOENT || e == ENOTDIR)) e = EACCES;
    (void)!::write(exec[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(exec[1]);
  // The command gets `limit` to answer; then it is killed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&res.out, &res.err};
  int open = 2;
  while (open > 0) {
    // The remaining time is worked out anew each round, so a command that keeps printing cannot
    // stretch the limit. The steady clock is not affected by changes of the system time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < 2; i++) {
      // Any event leads to a read, not just POLLIN: at a hang-up read returns 0, and that is how
      // the end of an output is noticed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[512];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::string& dst = *into[i];
        // Text past the cap is read and thrown away, because a command facing a full pipe would
        // block. With 65500 bytes kept and 512 read, 65536 - 65500 = 36 are appended. The inner
        // min keeps the unsigned subtraction from going below zero.
        dst.append(buf, std::min(static_cast<size_t>(n), kMaxCommandOutput - std::min(dst.size(), kMaxCommandOutput)));
        continue;
      }
      ::close(fds[i].fd);
      // poll skips negative descriptors, and the loop after this one uses the same mark to avoid
      // closing twice.
      fds[i].fd = -1;
      open--;
    }
  }
  for (const auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int execErr = 0;
  // A successful exec closes the child's end of this pipe, and the parent's copy is already
  // closed, so the read returns 0. A full int means the exec failed and carries its errno.
  const bool execFailed = ::read(exec[0], &execErr, sizeof execErr) == static_cast<ssize_t>(sizeof execErr);
  ::close(exec[0]);
  int status = 0;
  // Reaps the child so that no zombie is left, and starts again when a signal interrupts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The order of the tests matters. A failed exec also ends with status 127, and a timeout also
  // ends with SIGKILL, so both would be described wrongly if the general cases came first.
  if (execFailed) {
    res.failure = util::Errorf("cannot start %s: %s", argv[0], std::string(std::strerror(execErr)));
  } else if (killed) {
    res.failure = util::Errorf("killed after %s", util::FormatDuration(limit));
  } else if (WIFSIGNALED(status)) {
    res.failure = util::Errorf("signal: %s", std::string(::strsignal(WTERMSIG(status))));
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    res.failure = util::Errorf("exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return res;
}

}  // namespace

std::string HostnameFallback(const AgentConfig& cfg, util::Duration limit) {
  std::vector<std::string> argv;
  // Without an agent program, the interpreter runs a one-line script whose print statement is
  // Python 2 syntax. If the interpreter is not set either, the command's name is empty, the exec
  // fails and the system's host name is used.
  if (!cfg.ZRAgentBin.empty()) {
    argv = {cfg.ZRAgentBin, "hostname"};
  } else {
    argv = {cfg.ZRAgentPy, "-c", "from utils.hostname import get_hostname; print get_hostname()"};
  }
  // The configured entries go ahead of taskwatch's own environment. A variable in both lists is
  // passed twice, with the configured one first.
  std::vector<std::string> envs = cfg.ZRAgentPyEnv;
  for (char** e = environ; *e != nullptr; e++) envs.emplace_back(*e);
  CommandResult r = RunCommand(std::move(argv), std::move(envs), limit);
  if (r.failure) {
    log::Infof("error retrieving kel agent hostname, falling back to os.Hostname(): %v", r.failure);
    return OsHostname();
  }
  const std::string name = Trim(r.out);
  // A command may end with status 0 and still print nothing but blanks; that also falls back, and
  // its error output goes to the log as the explanation.
  if (name.empty()) {
    log::Infof("error retrieving kel agent hostname, falling back to os.Hostname(): %s", Trim(r.err));
    return OsHostname();
  }
  return name;
}

}  // namespace kelvane::taskwatch::config
