/*
 * Converts settings of the old INI-based agent into keys of the new configuration. GetAgentConfig
 * flattens the INI file into one string map, with the options of "Main" under their own names and
 * trace options under "section.option"; FromAgentConfig then reads that map and writes typed
 * values to the new configuration. A missing option and an empty one look the same to most
 * helpers, so many settings are written only when there is text to convert. A mismatch between
 * URLs and API keys stops the conversion, while problems in proxy, discovery or histogram options
 * merely leave values out. ImportSpanhubConfig works separately, from one INI file to another.
 */
#include "pkg/config/legacy/legacy.h"

#include <cerrno>
#include <cstring>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include "pkg/util/ascii.h"
#include "pkg/util/ini/ini.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"

namespace kelvane::config::legacy {

// GetAgentConfig creates an entry for each of these names, empty when the file lacks the option.
// Options of "Main" that are not listed here never reach the map, so a new conversion needs its
// option added to this list as well.
const std::vector<std::string_view> kMainOptions = {
    "kel_url", "proxy_host", "proxy_port", "proxy_user", "proxy_password", "skip_ssl_validation", "api_key",
    "hostname", "tags", "forwarder_timeout", "default_integration_http_timeout", "collect_ec2_tags",
    "additional_checksd", "exclude_process_args", "histogram_aggregates", "histogram_percentiles",
    "service_discovery_backend", "sd_config_backend", "sd_backend_host", "sd_backend_port", "sd_backend_username",
    "sd_backend_password", "sd_template_dir", "consul_token", "use_zepstatsd", "zepstatsd_port",
    "statsd_metric_namespace", "log_level", "collector_log_file", "log_to_syslog", "log_to_event_viewer",
    "syslog_host", "syslog_port", "collect_instance_metadata", "listen_port", "create_zr_check_tags",
    "non_local_traffic", "bind_host", "proxy_forbid_method_switch", "collect_orchestrator_tags",
    "use_curl_http_client", "zepstatsd_target", "gce_updated_hostname", "taskwatch_enabled",
    "disable_file_logging", "enable_vitalis", "apm_enabled",
};

// These sections are copied whole, with the section name as key prefix: "timeout" in
// "trace.receiver" becomes "trace.receiver.timeout". extractSpanhubConfig relies on that form.
const std::vector<std::string_view> kTraceSections = {
    "trace.api", "trace.config", "trace.ignore", "trace.analyzed_rate_by_service", "trace.analyzed_spans",
    "trace.concentrator", "trace.sampler", "trace.receiver", "trace.watchdog", "trace.writer.services",
    "trace.writer.stats", "trace.writer.traces",
};

namespace {

// Returns a reference, so a missing key needs a string that outlives the call; the static one
// serves for that. Otherwise the reference points into `c` and is valid as long as that entry is.
const std::string& At(const Config& c, std::string_view key) {
  static const std::string kEmpty;
  auto it = c.find(key);
  return it == c.end() ? kEmpty : it->second;
}

// The result is a view into the caller's text, so it must be copied if it is to outlive that text.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && util::IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && util::IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Returns at least one piece and keeps empty ones: "" gives one empty string and "a,,b" gives "a",
// "", "b". extractURLAPIKeys depends on this when it reads element 0 without a size check.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

// Removes the space character everywhere, including inside an item; tabs and other white space
// stay.
std::string RemoveSpaces(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Takes a whole decimal number or nothing: "20" gives 20, while "20s", " 20" and a number too
// large for 64 bits give no value. Callers then skip the setting.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  // std::from_chars does not accept a leading plus sign, so it is removed first.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Comparing `p` with the end rejects trailing characters, which from_chars alone would leave
  // unread while still reporting success.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Percent-escapes a user name or password for the user information of a
// URL: only unreserved characters and the sub-delimiters stay as they are,
// so "@", ":" and "/" cannot move the host.
std::string EscapeUserinfo(std::string_view s) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=";
  std::string out;
  // The byte must be unsigned: as a negative char, one above 0x7F would be widened with its sign
  // and no longer print as two hex digits. "p@s" becomes "p%40s", and the two UTF-8 bytes C3 A9
  // become "%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kKeep.find(c) != kKeep.npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += util::Sprintf("%%%02X", c);
    }
  }
  return out;
}

// Has three outcomes: an empty option leaves `key` unset, an affirmative word sets true, and other
// text sets false.
void SetAffirmative(config::Config& cv, const Config& c, std::string_view option, std::string_view key) {
  auto v = isAffirmative(At(c, option));
  if (v) cv.Set(key, *v);
}

// Text that is not a complete integer is skipped silently, just like an empty option.
void SetInteger(config::Config& cv, const Config& c, std::string_view option, std::string_view key) {
  if (auto v = ParseInteger(At(c, option))) cv.Set(key, *v);
}

void SetNonEmpty(config::Config& cv, const Config& c, std::string_view option, std::string_view key) {
  const std::string& v = At(c, option);
  if (!v.empty()) cv.Set(key, v);
}

// Writes every field, also those a backend does not use, so each entry in the provider list has
// the same keys.
Value ProviderValue(const config::ConfigurationProviders& p) {
  return Value(Map{{"name", p.Name},
                   {"polling", p.Polling},
                   {"poll_interval", p.PollInterval},
                   {"template_url", p.TemplateURL},
                   {"template_dir", p.TemplateDir},
                   {"username", p.Username},
                   {"password", p.Password},
                   {"ca_file", p.CAFile},
                   {"ca_path", p.CAPath},
                   {"cert_file", p.CertFile},
                   {"key_file", p.KeyFile},
                   {"token", p.Token},
                   {"grace_time_seconds", p.GraceTimeSeconds}});
}

}  // namespace

// Builds the flat map used by the conversion functions. A load failure, a missing "Main" section
// or a failed interpolation ends the call with an error, whereas missing options and missing trace
// sections do not.
std::expected<Config, util::Error> GetAgentConfig(const std::string& path) {
  auto f = ini::Load(path);
  if (!f) return std::unexpected(f.error());
  if (!f->HasSection("Main")) return std::unexpected(util::Errorf("section %q does not exist", "Main"));
  Config c;
  for (std::string_view option : kMainOptions) {
    // Distinguishes a failed lookup, which is returned as an error, from an absent option, which
    // is stored as empty text below.
    auto v = f->GetInterpolated("Main", option);
    if (!v) return std::unexpected(v.error());
    c[std::string(option)] = v->value_or("");
  }
  for (std::string_view name : kTraceSections) {
    const ini::Section* s = f->FindSection(name);
    if (s == nullptr) continue;
    // Trace options are taken as stored in the section, without the interpolation used for "Main".
    // They get an entry only if the file has them, so a lookup can tell absent from empty.
    for (const auto& [k, v] : s->options) c[std::string(name) + "." + k] = v;
  }
  return c;
}

// The error stands for "not given" and lets callers keep a default. A word that is not recognised
// is not an error but false.
std::expected<bool, util::Error> isAffirmative(std::string_view value) {
  if (value.empty()) return std::unexpected(util::Error("value is empty"));
  return util::ParseBoolWords(value, util::kAffirmative).value_or(false);
}

// Pairs URLs and keys by position. The first pair becomes the main endpoint and the others are
// grouped by URL: for URLs a,b,b and keys 1,2,3 the main pair is a with 1, and
// additional_endpoints maps b to [2, 3]. An error in a later pair is returned after the main pair
// has been set.
util::Error extractURLAPIKeys(const Config& c, config::Config& cv) {
  std::vector<std::string> urls = SplitAll(At(c, "kel_url"), ',');
  std::vector<std::string> keys = SplitAll(At(c, "api_key"), ',');
  if (urls.size() != keys.size()) {
    return util::Error("Invalid number of 'zr_url'/'api_key': please provide one api_key for each url");
  }
  auto parsed = util::ParseURL(urls[0]);
  // Only the bare default address is left out. A URL that fails to parse, or that adds a path,
  // query, user information or fragment, counts as chosen by the user and is copied as written.
  const bool isDefault = parsed && parsed->scheme == "http" && parsed->host == "localhost:7077" &&
                         parsed->path.empty() && parsed->rawQuery.empty() && !parsed->hasUserinfo &&
                         !parsed->hasFragment && !parsed->forceQuery;
  if (!isDefault) cv.Set("kel_url", urls[0]);
  cv.Set("api_key", std::string(TrimSpace(keys[0])));
  if (urls.size() == 1) return {};
  std::vector<std::pair<std::string, std::vector<std::string>>> additional;
  for (size_t i = 1; i < urls.size(); i++) {
    if (urls[i].empty() || keys[i].empty()) {
      return util::Error(
          "Found empty additional 'zr_url' or 'api_key'. Please check that you don't have any misplaced commas");
    }
    std::string key(TrimSpace(keys[i]));
    // A linear search by exact URL text collects several keys for one URL in one entry, in the
    // order given.
    auto it = std::find_if(additional.begin(), additional.end(), [&](const auto& e) { return e.first == urls[i]; });
    if (it == additional.end()) {
      additional.emplace_back(urls[i], std::vector<std::string>{key});
    } else {
      it->second.push_back(key);
    }
  }
  Map m;
  for (auto& [url, ks] : additional) m[url] = Value(StringList(ks));
  cv.Set("additional_endpoints", Value(std::move(m)));
  return {};
}

// Produces one proxy URL and returns it for both protocols. An empty map means no proxy is
// configured, which is distinct from the error for a host that cannot be parsed.
std::expected<std::map<std::string, std::string>, util::Error> BuildProxySettings(const Config& c) {
  const std::string& host = At(c, "proxy_host");
  if (host.empty()) return std::map<std::string, std::string>{};
  auto u = util::ParseURL(host);
  if (!u) return std::unexpected(util::Errorf("unable to import value of settings 'proxy_host': %v", u.error()));
  if (u->scheme.empty()) {
    u = util::ParseURL("http://" + host);
    if (!u) return std::unexpected(util::Errorf("unable to import value of settings 'proxy_host': %v", u.error()));
  }
  const std::string& port = At(c, "proxy_port");
  if (!port.empty()) u->host += ":" + port;
  const std::string& user = At(c, "proxy_user");
  // Without proxy_user, user information already contained in proxy_host is kept and
  // proxy_password is not used.
  if (!user.empty()) {
    u->userinfo = EscapeUserinfo(user);
    const std::string& password = At(c, "proxy_password");
    if (!password.empty()) u->userinfo += ":" + EscapeUserinfo(password);
    u->hasUserinfo = true;
  }
  std::string text = u->String();
  return std::map<std::string, std::string>{{"http", text}, {"https", text}};
}

// Returns at most one provider. An empty backend is an error like an unknown one; FromAgentConfig
// takes either to mean that no provider is to be set.
std::expected<std::vector<config::ConfigurationProviders>, util::Error> buildConfigProviders(const Config& c) {
  const std::string& backend = At(c, "sd_config_backend");
  if (backend != "etcd" && backend != "consul" && backend != "zk") {
    return std::unexpected(util::Errorf("configuration backend %s is invalid", backend));
  }
  config::ConfigurationProviders p;
  p.TemplateURL = At(c, "sd_backend_host");
  // The port is joined only when given: "h" and "2379" make "h:2379", and without a port the host
  // stands alone.
  if (!At(c, "sd_backend_port").empty()) p.TemplateURL += ":" + At(c, "sd_backend_port");
  p.Username = At(c, "sd_backend_username");
  p.Password = At(c, "sd_backend_password");
  p.Polling = true;
  // The old name "zk" is written as "zookeeper"; the other two names carry over unchanged.
  p.Name = backend == "zk" ? "zookeeper" : backend;
  if (backend == "consul") p.Token = At(c, "consul_token");
  return std::vector<config::ConfigurationProviders>{std::move(p)};
}

// Keeps the valid names in their given order, duplicates included, and warns about the rest. An
// empty item, as in "min,,max", is also warned about and dropped.
std::vector<std::string> buildHistogramAggregates(const Config& c, std::ostream& out) {
  const std::string& v = At(c, "histogram_aggregates");
  if (v.empty()) return {};
  static const std::vector<std::string_view> kValid = {"min", "max", "median", "avg", "sum", "count"};
  std::vector<std::string> result;
  // The pieces are copies, so they remain usable after the temporary string from RemoveSpaces is
  // gone.
  for (auto& item : SplitAll(RemoveSpaces(v), ',')) {
    if (std::find(kValid.begin(), kValid.end(), item) != kValid.end()) {
      result.push_back(item);
    } else {
      out << "warning: ignored histogram aggregate " << item << " is invalid\n";
    }
  }
  return result;
}

// Accepts numbers strictly between 0 and 1 and returns them as text with two decimals, so "0.5"
// becomes "0.50". Other items are reported and skipped.
std::vector<std::string> buildHistogramPercentiles(const Config& c, std::ostream& out) {
  const std::string& v = At(c, "histogram_percentiles");
  if (v.empty()) return {};
  std::vector<std::string> result;
  for (auto& item : SplitAll(RemoveSpaces(v), ',')) {
    double f = 0;
    bool ok = false;
    // strtod would skip leading white space by itself, so an item that still starts with a tab is
    // refused here.
    if (!item.empty() && !util::IsSpace(item.front())) {
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it on success, so an old value would
      // be mistaken for a failure.
      errno = 0;
      f = std::strtod(item.c_str(), &end);
      // The end pointer must reach the last character, otherwise "0.9x" would pass as 0.9.
      ok = end == item.c_str() + item.size() && errno != ERANGE;
    }
    // NaN fails both comparisons and is rejected with the values outside the range.
    if (ok && f > 0 && f < 1) {
      result.push_back(util::Sprintf("%.2f", f));
    } else {
      out << "warning: ignoring invalid histogram percentile " << item << "\n";
    }
  }
  return result;
}

// Quoting lets a field contain the separator: with a comma as `sep`, the text "GET /a,b",c
// including its quotes gives GET /a,b and c. Text after the first record is ignored.
std::expected<std::vector<std::string>, util::Error> splitString(std::string_view text, char sep) {
  // The first record of `text` read as a CSV line: empty lines are
  // skipped, leading white space of a field is dropped, and quotes are
  // read leniently.
  size_t i = 0;
  while (i < text.size() && (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))) {
    i += text[i] == '\r' ? 2 : 1;
  }
  // Empty text, or text made of line ends only, has no record and is an error rather than an empty
  // list.
  if (i >= text.size()) return std::unexpected(util::Error("EOF"));
  // The newline is missing from this set on purpose of the grammar: it ends the record, so
  // skipping it would pull in the next line.
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f' || ch == '\r'; };
  std::vector<std::string> fields;
  while (true) {
    while (i < text.size() && isSpace(text[i])) i++;
    std::string field;
    bool endOfRecord = false;
    if (i < text.size() && text[i] == '"') {
      i++;
      while (true) {
        // A quote that is never closed is tolerated: the field takes everything up to the end of
        // the text.
        if (i >= text.size()) {
          endOfRecord = true;
          break;
        }
        char ch = text[i];
        if (ch == '"') {
          // Two quotes in a row stand for one literal quote, and the field goes on.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
          } else if (i + 1 >= text.size() || text[i + 1] == '\n' ||
                     (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n')) {
            i = text.size();
            endOfRecord = true;
            // Leaves only the inner loop; the flag set above then ends the outer one after the
            // field is stored.
            break;
          } else if (text[i + 1] == sep) {
            // Skips the closing quote and the separator together. If the text ends there, the
            // outer loop runs once more and adds an empty last field.
            i += 2;
            break;
          } else {
            field.push_back('"');  // a lone quote stays part of the field
            i++;
          }
        } else {
          field.push_back(ch);
          i++;
        }
      }
    } else {
      while (i < text.size() && text[i] != sep && text[i] != '\n') field.push_back(text[i++]);
      if (i >= text.size() || text[i] == '\n') {
        // Removes the carriage return of a Windows line end, so that it does not become part of
        // the last field.
        if (!field.empty() && field.back() == '\r') field.pop_back();
        endOfRecord = true;
      } else {
        // A trailing separator leads to one more pass with nothing to read, so "a," gives "a" and
        // "".
        i++;  // the separator
      }
    }
    fields.push_back(std::move(field));
    if (endOfRecord) break;
  }
  return fields;
}

util::Error extractSpanhubConfig(const Config& c, config::Config& cv, std::ostream& out) {
  // Maps flattened trace keys to their new names. The values are copied as text, and some names
  // change on the way: "trace.receiver.timeout" becomes "apm_config.receiver_timeout".
  static const std::vector<std::pair<std::string_view, std::string_view>> kKeys = {
      {"trace.api.api_key", "apm_config.api_key"},
      {"trace.api.endpoint", "apm_config.apm_zr_url"},
      {"trace.config.env", "apm_config.env"},
      {"trace.config.log_level", "apm_config.log_level"},
      {"trace.config.log_file", "apm_config.log_file"},
      {"trace.config.log_throttling", "apm_config.log_throttling"},
      {"trace.concentrator.bucket_size_seconds", "apm_config.bucket_size_seconds"},
      {"trace.concentrator.extra_aggregators", "apm_config.extra_aggregators"},
      {"trace.receiver.receiver_port", "apm_config.receiver_port"},
      {"trace.receiver.connection_limit", "apm_config.connection_limit"},
      {"trace.receiver.timeout", "apm_config.receiver_timeout"},
      {"trace.sampler.extra_sample_rate", "apm_config.extra_sample_rate"},
      {"trace.sampler.max_traces_per_second", "apm_config.max_traces_per_second"},
      {"trace.sampler.max_events_per_second", "apm_config.max_events_per_second"},
      {"trace.watchdog.max_memory", "apm_config.max_memory"},
      {"trace.watchdog.max_cpu_percent", "apm_config.max_cpu_percent"},
      {"trace.watchdog.max_connections", "apm_config.max_connections"},
      {"trace.watchdog.check_delay_seconds", "apm_config.watchdog_check_delay"},
      {"trace.writer.stats.connection_limit", "apm_config.stats_writer.connection_limit"},
      {"trace.writer.stats.queue_size", "apm_config.stats_writer.queue_size"},
      {"trace.writer.traces.connection_limit", "apm_config.trace_writer.connection_limit"},
      {"trace.writer.traces.queue_size", "apm_config.trace_writer.queue_size"},
  };
  for (const auto& [old, key] : kKeys) {
    auto it = c.find(old);
    // Presence decides here, not content, so an option that exists with an empty value is still
    // copied.
    if (it != c.end()) cv.Set(key, it->second);
  }
  auto prefixed = [&](std::string_view prefix, std::string_view key) {
    StringMapString m;
    // The map is sorted, so keys with a common prefix lie next to each other. The scan starts at
    // the first possible key and ends at the first one without the prefix.
    for (auto it = c.lower_bound(prefix); it != c.end() && it->first.starts_with(prefix); ++it) {
      // Only the part after the prefix remains as the key: "trace.analyzed_spans.web" is stored as
      // "web".
      m[it->first.substr(prefix.size())] = it->second;
    }
    if (m.empty()) return;
    Map values;
    for (auto& [k, v] : m) values[k] = v;
    cv.Set(key, Value(std::move(values)));
  };
  prefixed("trace.analyzed_rate_by_service.", "apm_config.analyzed_rate_by_service");
  prefixed("trace.analyzed_spans.", "apm_config.analyzed_spans");
  if (auto it = c.find("trace.ignore.resource"); it != c.end()) {
    // The list is read as a CSV line so that a resource pattern containing a comma can be kept
    // whole by quoting it. A parse failure is reported on `out` and does not fail the conversion.
    auto list = splitString(it->second, ',');
    if (list) {
      cv.Set("apm_config.ignore_resources", Value(StringList(*list)));
    } else {
      out << "Ignoring value provided trace.ignore.resource because of parsing error\n";
    }
  }
  return {};
}

util::Error FromAgentConfig(const Config& c, config::Config& cv) { return FromAgentConfig(c, cv, std::cout); }

// URLs and keys come first because they alone can end the conversion early; `cv` may already hold
// the main endpoint in that case. The remaining steps skip or report what they cannot convert.
util::Error FromAgentConfig(const Config& c, config::Config& cv, std::ostream& out) {
  if (util::Error err = extractURLAPIKeys(c, cv)) return err;
  // An unreadable proxy_host is passed over without a message, and the proxy settings stay as they
  // were.
  if (auto proxy = BuildProxySettings(c); proxy) {
    if (auto it = proxy->find("http"); it != proxy->end()) cv.Set("proxy.http", it->second);
    if (auto it = proxy->find("https"); it != proxy->end()) cv.Set("proxy.https", it->second);
  }
  SetAffirmative(cv, c, "skip_ssl_validation", "skip_ssl_validation");
  cv.Set("hostname", At(c, "hostname"));
  if (auto v = isAffirmative(At(c, "taskwatch_enabled")); v) {
    // The setting takes text rather than a boolean, and its negative value is the word "disabled".
    cv.Set("process_config.enabled", *v ? "true" : "disabled");
  }
  {
    StringList tags;
    // Each tag is trimmed, so "a:1, b:2" gives "a:1" and "b:2".
    for (auto& t : SplitAll(At(c, "tags"), ',')) tags.emplace_back(TrimSpace(t));
    cv.Set("tags", Value(std::move(tags)));
  }
  SetInteger(cv, c, "forwarder_timeout", "forwarder_timeout");
  SetInteger(cv, c, "default_integration_http_timeout", "default_integration_http_timeout");
  SetAffirmative(cv, c, "collect_ec2_tags", "collect_ec2_tags");
  SetNonEmpty(cv, c, "additional_checksd", "additional_checksd");
  if (auto a = buildHistogramAggregates(c, out); !a.empty()) cv.Set("histogram_aggregates", Value(StringList(a)));
  if (auto p = buildHistogramPercentiles(c, out); !p.empty()) cv.Set("histogram_percentiles", Value(StringList(p)));
  if (At(c, "service_discovery_backend") == "docker") {
    cv.Set("listeners", Value(cascara::List{Value(Map{{"name", "docker"}})}));
  }
  if (auto providers = buildConfigProviders(c); providers) {
    cascara::List list;
    for (const auto& p : *providers) list.push_back(ProviderValue(p));
    cv.Set("config_providers", Value(std::move(list)));
  }
  SetNonEmpty(cv, c, "sd_template_dir", "autoconf_template_dir");
  SetAffirmative(cv, c, "use_zepstatsd", "use_zepstatsd");
  SetInteger(cv, c, "zepstatsd_port", "zepstatsd_port");
  cv.Set("statsd_metric_namespace", At(c, "statsd_metric_namespace"));
  SetNonEmpty(cv, c, "log_level", "log_level");
  SetNonEmpty(cv, c, "collector_log_file", "log_file");
  // Copied as text, unlike the neighbouring flags, which isAffirmative turns into booleans.
  SetNonEmpty(cv, c, "disable_file_logging", "disable_file_logging");
  SetAffirmative(cv, c, "log_to_syslog", "log_to_syslog");
  {
    const std::string& host = At(c, "syslog_host");
    const std::string& port = At(c, "syslog_port");
    // A port without a host is ignored. Host "h" with port "514" gives "h:514", and the setting is
    // written even when empty.
    cv.Set("syslog_uri", host.empty() ? std::string() : port.empty() ? host : host + ":" + port);
  }
  SetAffirmative(cv, c, "collect_instance_metadata", "enable_metadata_collection");
  SetAffirmative(cv, c, "enable_vitalis", "enable_vitalis");
  SetNonEmpty(cv, c, "bind_host", "bind_host");
  SetAffirmative(cv, c, "apm_enabled", "apm_config.enabled");
  // One old switch controls both listeners, so the two new settings receive the same value.
  if (auto v = isAffirmative(At(c, "non_local_traffic")); v) {
    cv.Set("zepstatsd_non_local_traffic", *v);
    cv.Set("apm_config.apm_non_local_traffic", *v);
  }
  cv.Set("hostname_fqdn", true);
  return extractSpanhubConfig(c, cv, out);
}

// Copies only the sampler, receiver and ignore sections to `dst`. A result of false means none of
// them was present and `dst` was not written, which callers can tell apart from an error.
std::expected<bool, util::Error> ImportSpanhubConfig(const std::string& src, const std::string& dst) {
  auto f = ini::Load(src);
  if (!f) return std::unexpected(f.error());
  // Names are copied first and deleted in a second loop, because removing sections while walking
  // over them would disturb the iteration.
  std::vector<std::string> drop;
  for (const auto& s : f->sections()) {
    if (s.name != "trace.sampler" && s.name != "trace.receiver" && s.name != "trace.ignore") drop.push_back(s.name);
  }
  for (const auto& name : drop) f->DeleteSection(name);
  if (f->sections().empty()) return false;
  if (util::Error err = f->Save(dst)) return std::unexpected(err);
  return true;
}

}  // namespace kelvane::config::legacy
