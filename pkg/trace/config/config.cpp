/*
 * Builds the trace agent's settings. Load starts from defaults, reads the YAML file into the
 * process-wide store, lays the keys that are set over the defaults, asks for the Fargate
 * orchestrator and then validates. The Apply helpers share one AgentConfig and run in a fixed
 * order: some read fields that earlier steps wrote, and the deprecated keys come late so that they
 * win. Validation also completes the settings, as it looks up a hostname when none was configured,
 * in the last resort from the agent binary or the OS. ToJSON writes the settings out for display.
 */
#include "pkg/trace/config/config.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "pkg/cascara/errors.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/config/load.h"
#include "pkg/trace/features/features.h"
#include "pkg/trace/traceutil/traceutil.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/context.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/fargate/fargate.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/url.h"
#include "pkg/util/winutil/winutil.h"

namespace kelvane::trace::config {
namespace {

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of blanks alone ends here; otherwise `b` would be npos and substr would throw
  // std::out_of_range.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// "service|operation"; any other number of "|" is an error.
std::expected<std::pair<std::string, std::string>, util::Error> ParseServiceAndOp(std::string_view name) {
  const auto bar = name.find('|');
  // "web|http.request" gives {"web", "http.request"}, while "web" and "a|b|c" are refused. Empty
  // sides pass: "|op" gives an empty service name.
  if (bar == std::string_view::npos || name.find('|', bar + 1) != std::string_view::npos) {
    return std::unexpected(util::Errorf(
        "Bad format for operation name and service name in: %s, it should have format: service_name|operation_name",
        name));
  }
  return std::pair{std::string(name.substr(0, bar)), std::string(name.substr(bar + 1))};
}

// Takes a rate however the configuration typed it: a float, a signed or unsigned integer, or text
// that is a number from its first character to its last. Any other kind is an error, which the
// callers log before they skip the entry.
std::expected<double, util::Error> ToFloat64(const cascara::Value& v) {
  if (const double* d = v.floating()) return *d;
  if (const int64_t* i = v.integer()) return static_cast<double>(*i);
  if (const uint64_t* u = v.unsigned_integer()) return static_cast<double>(*u);
  if (const std::string* t = v.string()) {
    char* end = nullptr;
    // strtod reports a range error only through errno and never clears it, so a value left by an
    // earlier call would be taken for one.
    errno = 0;
    const double d = std::strtod(t->c_str(), &end);
    // strtod skips leading blanks and stops at the first character it can't use. So "0.5x" is
    // caught by `end`, " 0.5" by the isspace test, and "" by the empty test, since there `end`
    // equals the end of the text as well.
    if (t->empty() || end != t->c_str() + t->size() || std::isspace(static_cast<unsigned char>((*t)[0]))) {
      return std::unexpected(util::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", *t));
    }
    if (errno == ERANGE) return std::unexpected(util::Errorf("strconv.ParseFloat: parsing %q: value out of range", *t));
    return d;
  }
  return std::unexpected(util::Errorf("%v can not be converted to float64", v.String()));
}

// The `apm_config.span_interpreter` section's "service_identifiers", or
// the single key "db.instance".
std::vector<std::string> ReadInterpreterIdentifiers(const ::kelvane::config::Config& s) {
  const cascara::Value section = s.Get("apm_config.span_interpreter");
  const cascara::Map* m = section.map();
  // A section that is missing or is not a map gives the default list.
  if (m == nullptr) return {"db.instance"};
  auto it = m->find("service_identifiers");
  if (it == m->end()) return {"db.instance"};
  std::vector<std::string> ids;
  // A list already held as strings is copied whole; a mixed list is checked element by element
  // below. In both forms an empty list stays empty and does not bring back the default.
  if (const cascara::StringList* l = it->second.strings()) return std::vector<std::string>(l->begin(), l->end());
  const cascara::List* list = it->second.list();
  if (list == nullptr) return {"db.instance"};
  for (const cascara::Value& v : *list) {
    const std::string* t = v.string();
    // One element that is not a string discards the identifiers gathered so far, so the result is
    // either the full configured list or the default, never a part.
    if (t == nullptr) return {"db.instance"};
    ids.push_back(*t);
  }
  return ids;
}

// Splits at the first colon only, so "url:a:b" gives K "url" and V "a:b". Without a colon,
// substr(0, npos) takes the whole text as K and V keeps its initial value.
Tag SplitTag(std::string_view text) {
  Tag t;
  const auto colon = text.find(':');
  t.K = Trim(text.substr(0, colon));
  if (colon != std::string_view::npos) t.V = Trim(text.substr(colon + 1));
  return t;
}

// Runs the agent program with "hostname" and captures what it prints:
// the program itself with that one argument, no shell, so nothing in its
// path is ever read as a command.
}  // namespace

// Spawns the program with its stdout on a pipe, reads to the end of the output, then collects the
// exit status. The text is returned untrimmed, and only after a clean exit with status 0; a signal
// or another status gives an error and the output is dropped.
std::expected<std::string, util::Error> RunAgentHostname(const std::string& bin) {
  // Tested before the pipe is made, so this return has no descriptors to close.
  if (bin.empty() || ::access(bin.c_str(), X_OK) != 0) {
    return std::unexpected(util::Errorf("fork/exec %s: no such file or directory", bin));
  }
  int out[2];
  // O_CLOEXEC keeps both ends out of programs that other threads start meanwhile. The copy that
  // dup2 puts on the child's stdout does not carry the flag, so it survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(util::Errorf("fork/exec %s: %s", bin, std::strerror(errno)));
  posix_spawn_file_actions_t fa;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // argv wants pointers to mutable char, so the arguments live in local strings that outlast the
  // spawn call.
  std::string arg0 = bin, arg1 = "hostname";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // File actions run in the order they were added, so this one comes last: the pipe end must be on
  // stdout before the descriptors from 3 up are closed. If it can't be added, nothing is spawned.
  int rc = util::AddCloseFrom(fa, 3);
  // posix_spawn returns its error number and does not promise to set errno, which is why the
  // message below is made from `rc`.
  if (rc == 0) rc = ::posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::unexpected(util::Errorf("fork/exec %s: %s", bin, std::strerror(rc)));
  }
  std::string text;
  char buf[256];
  // The parent's own write end is closed by now. Were it still open, read would never report the
  // end of the output and this loop would hang.
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the output is still read but dropped, so that a talkative child does not block
    // on a full pipe. The size is tested before the append, so the text can reach 4095 + 256 =
    // 4351 bytes.
    if (text.size() < 4096) text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child, which would otherwise stay a zombie. It has to follow the reading: waiting
  // first could deadlock with a child that is blocked writing to a full pipe.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (WIFSIGNALED(status)) return std::unexpected(util::Errorf("signal: %d", WTERMSIG(status)));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(util::Errorf("exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  }
  return text;
}

namespace {

// Asks the agent binary first and the OS second. Validate calls it with an empty Hostname, so
// after a failed run the field is still empty when the flag is checked.
util::Error AcquireHostnameFallback(AgentConfig& c) {
  auto out = RunAgentHostname(c.ZRAgentBin);
  // The trim removes the newline that a program usually prints after its answer.
  if (out) c.Hostname = Trim(*out);
  // Without the feature flag, an empty answer from a successful run is accepted and Hostname stays
  // empty; with it, the OS is asked instead.
  const bool emptyDisallowed = features::Has("disable_empty_hostname") && c.Hostname.empty();
  if (!out || emptyDisallowed) {
    if (emptyDisallowed) {
      log::Debugf(
          "Core agent returned empty hostname but is disallowed by disable_empty_hostname feature flag. Falling back "
          "to os.Hostname.");
    }
    // POSIX leaves open whether a truncated name gets its terminator, so the buffer is zeroed and
    // its last byte is held back from gethostname.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      return util::Errorf(
          "couldn't get hostname from agent (%q), nor from OS (%q). Try specifying it by means of config or the "
          "KEL_HOSTNAME env var",
          out ? std::string() : out.error().message(), std::string("gethostname failed"));
    }
    // The flag binds the OS answer too, so with it set this function never succeeds with an empty
    // name.
    if (emptyDisallowed && name[0] == '\0') return util::Error("empty hostname disallowed");
    c.Hostname = name;
    log::Debugf("Acquired hostname from OS: %q. Core agent was unreachable at %q: %v.", c.Hostname, c.ZRAgentBin,
                out ? std::string() : out.error().message());
    return {};
  }
  log::Debugf("Acquired hostname from core agent (%s): %q.", c.ZRAgentBin, c.Hostname);
  return {};
}

}  // namespace

const util::Error& ErrMissingAPIKey() {
  // Built at the first call, so it does not depend on the order in which static objects are
  // initialized; later calls return the same object.
  static const util::Error err(
      "you must specify an API Key, either via a configuration file or the KEL_API_KEY env var");
  return err;
}

std::string DefaultConfigPath() {
  auto folders = winutil::GetProductFolders("Kelvane Agent");
  return (std::filesystem::path(folders.config) / "kelvane.yaml").string();
}

std::string DefaultLogFilePath() { return "/var/log/kelvane/spanhub.log"; }

std::string DefaultAgentBin() {
  auto folder = executable::Folder();
  // When the executable's folder can't be found, a fixed install path stands in for it.
  if (!folder) return "/opt/kelvane/bin/agent";
  return (std::filesystem::path(*folder) / "agent").string();
}

// Sets only the defaults that have to be computed; the other fields keep what AgentConfig gives
// them. It reads the global store, so the orchestrator found here is provisional.
std::unique_ptr<AgentConfig> New() {
  auto c = std::make_unique<AgentConfig>();
  c->FargateOrchestrator = ::kelvane::config::Global().GetBool("eks_fargate") ? "EKS" : "Unknown";
  c->LogFilePath = DefaultLogFilePath();
  c->ZRAgentBin = DefaultAgentBin();
  return c;
}

namespace {

using ::kelvane::config::Config;

// The main endpoint ("api_key", "site", "apm_config.apm_kel_url"), the
// additional ones, and the proxy settings over them.
void ApplyEndpoints(AgentConfig& c, const Config& s, const std::string& site) {
  // The main endpoint is always at index 0. The lines below and ApplyDeprecatedKeys index it
  // without a check, so this has to come first.
  if (c.Endpoints.empty()) c.Endpoints.push_back(Endpoint{});
  if (s.IsSet("api_key")) c.Endpoints[0].APIKey = Trim(s.GetString("api_key"));
  if (!site.empty()) c.Endpoints[0].Host = "https://trace.agent." + site;
  // Comes after `site` so that an explicit URL wins when both are set.
  if (std::string url = s.GetString("apm_config.apm_kel_url"); !url.empty()) {
    c.Endpoints[0].Host = url;
    log::Infof("[kel] set endpoint to host '%s'", url);
    if (!site.empty()) log::Infof("'site' and 'apm_kel_url' are both set, using endpoint: %q", url);
  }
  if (s.IsSet("apm_config.additional_endpoints")) {
    for (const auto& [url, keys] : s.GetStringMapStringSlice("apm_config.additional_endpoints")) {
      if (keys.empty()) {
        (void)log::Errorf("'additional_endpoints' entries must have at least one API key present");
        continue;
      }
      // Makes one endpoint per key, so a URL with two keys gives two endpoints with the same host.
      for (const auto& k : keys) c.Endpoints.push_back(Endpoint{Trim(k), url, false});
    }
  }
  if (s.IsSet("proxy.no_proxy")) {
    const auto list = s.GetStringSlice("proxy.no_proxy");
    // Runs once the additional endpoints are in the list, so they are matched as well. The
    // comparison is on the whole Host string, so an entry must be spelled just as the host is,
    // scheme included.
    for (auto& e : c.Endpoints) e.NoProxy = std::find(list.begin(), list.end(), e.Host) != list.end();
  }
  if (std::string p = s.GetString("proxy.https"); !p.empty()) {
    // A proxy URL that does not parse is logged, and ProxyURL keeps its earlier value; loading
    // goes on.
    if (auto u = util::ParseURL(p); u) {
      c.ProxyURL = u->String();
    } else {
      (void)log::Errorf("Failed to parse proxy URL from proxy.https configuration: %s", u.error());
    }
  }
  if (s.IsSet("skip_ssl_validation")) c.SkipSSLValidation = s.GetBool("skip_ssl_validation");
}

// "apm_config.env", else "env", else the first "env:" tag of "tags" and
// "extra_tags"; normalized as a tag.
void ApplyDefaultEnv(AgentConfig& c, const Config& s) {
  // Being set is what counts, not being filled: an empty value here still keeps "env" and the tags
  // from being looked at.
  if (s.IsSet("apm_config.env")) {
    c.DefaultEnv = s.GetString("apm_config.env");
    log::Debugf("Setting DefaultEnv to %q (from apm_config.env)", c.DefaultEnv);
  } else if (s.IsSet("env")) {
    c.DefaultEnv = s.GetString("env");
    log::Debugf("Setting DefaultEnv to %q (from 'env' config option)", c.DefaultEnv);
  } else {
    std::vector<std::string> tags = s.GetStringSlice("tags");
    // Appended after "tags", so with "env:prod" in "tags" and "env:dev" in "extra_tags" the result
    // is "prod".
    for (const auto& t : s.GetStringSlice("extra_tags")) tags.push_back(t);
    for (const auto& t : tags) {
      if (t.starts_with("env:")) {
        c.DefaultEnv = t.substr(4);
        log::Debugf("Setting DefaultEnv to %q (from `env:` entry under the 'tags' config option: %q)", c.DefaultEnv, t);
        break;
      }
    }
  }
  // Applies to a value from any of the sources, and to the default that stays when none of them
  // gave one.
  if (std::string env = traceutil::NormalizeTag(c.DefaultEnv); env != c.DefaultEnv) {
    log::Debugf("Normalized DefaultEnv from %q to %q", c.DefaultEnv, env);
    c.DefaultEnv = std::move(env);
  }
}

// The samplers' rates and the resources ignored.
void ApplySampling(AgentConfig& c, const Config& s) {
  // As in the other helpers, a key that is not set leaves the field alone, so the defaults
  // survive.
  if (s.IsSet("apm_config.extra_sample_rate")) c.ExtraSampleRate = s.GetFloat64("apm_config.extra_sample_rate");
  if (s.IsSet("apm_config.max_events_per_second")) c.MaxEPS = s.GetFloat64("apm_config.max_events_per_second");
  if (s.IsSet("apm_config.max_traces_per_second")) c.TargetTPS = s.GetFloat64("apm_config.max_traces_per_second");
  if (s.IsSet("apm_config.errors_per_second")) c.ErrorTPS = s.GetFloat64("apm_config.errors_per_second");
  if (s.IsSet("apm_config.disable_rare_sampler")) {
    c.DisableRareSampler = s.GetBool("apm_config.disable_rare_sampler");
  }
  if (s.IsSet("apm_config.ignore_resources")) c.Ignore["resource"] = s.GetStringSlice("apm_config.ignore_resources");
  if (s.IsSet("apm_config.max_catalog_entries")) {
    // Clamped before the cast, as int may be narrower than the configured number: -5 becomes 0,
    // and 5000000000 becomes 2147483647 where int has 32 bits, not whatever the narrowing would
    // leave.
    c.MaxCatalogEntries = static_cast<int>(
        std::clamp<int64_t>(s.GetInt("apm_config.max_catalog_entries"), 0, std::numeric_limits<int>::max()));
  }
}

// The address the receiver listens on: "bind_host" and
// "apm_config.apm_non_local_traffic", else every address in a container.
// Then the internal OTLP port, when the agent's OTLP pipeline is configured
// (a port of its own or a receiver section): it sends traces there.
void ApplyReceiverHost(AgentConfig& c, const Config& s) {
  // Setting either key, even apm_non_local_traffic to false, skips the container check below; that
  // is how a container can be kept from listening on every address.
  if (s.IsSet("bind_host") || s.IsSet("apm_config.apm_non_local_traffic")) {
    if (s.IsSet("bind_host")) {
      // "bind_host" moves the statsd host along with the receiver; the non-local setting below
      // changes the receiver alone and wins over "bind_host" there.
      c.StatsdHost = s.GetString("bind_host");
      c.ReceiverHost = c.StatsdHost;
    }
    if (s.IsSet("apm_config.apm_non_local_traffic") && s.GetBool("apm_config.apm_non_local_traffic")) {
      c.ReceiverHost = "0.0.0.0";
    }
  } else if (const char* docker = std::getenv("DOCKER_KEL_AGENT"); docker != nullptr && *docker != '\0') {
    log::Infof(
        "Activating non-local traffic automatically in containerized environment, spanhub will listen on 0.0.0.0");
    c.ReceiverHost = "0.0.0.0";
  }
  // Stays 0 when no OTLP key is present.
  int64_t otlpGRPCPort = 0;
  if (s.IsSet("experimental.otlp.http_port") || s.IsSet("experimental.otlp.grpc_port") ||
      s.GetStringMap("experimental.otlp").contains("receiver")) {
    otlpGRPCPort = s.GetInt("experimental.otlp.internal_traces_port");
  }
  // Copies ReceiverHost and MaxRequestBytes as they are now. A later change to either would not
  // reach the OTLP receiver, so ApplyConfig sets the payload limit before calling this.
  c.OTLPReceiver = OTLP{c.ReceiverHost, 0, otlpGRPCPort, c.MaxRequestBytes};
}

// The obfuscation, the tag replacement rules and the tag filters.
void ApplyTagRules(AgentConfig& c, const Config& s) {
  if (auto o = obfuscate::ObfuscationConfigFrom(s)) c.Obfuscation = std::move(*o);
  // Each rule a map of "name", "pattern" and "repl"; the patterns are
  // compiled (and refused) where the rules are applied.
  const cascara::Value rules = s.Get("apm_config.replace_tags");
  if (const cascara::List* list = rules.list()) {
    for (const cascara::Value& v : *list) {
      const cascara::Map* m = v.map();
      // Entries that are not maps are skipped. In a map, a key that is missing or not a string
      // becomes empty text, and the rule is still added.
      if (m == nullptr) continue;
      auto text = [m](const char* k) {
        auto it = m->find(k);
        return it != m->end() && it->second.string() ? *it->second.string() : std::string();
      };
      c.ReplaceTags.push_back(ReplaceRule{text("name"), text("pattern"), text("repl")});
    }
  }
  // Stack traces removed: a rule over "error.stack", after the configured ones.
  if (c.Obfuscation.RemoveStackTraces) c.ReplaceTags.push_back(ReplaceRule{"error.stack", "(?s).*", "?"});
  // Read only when set: reading a list nobody set warns, at every start.
  if (s.IsSet("apm_config.filter_tags.require")) {
    for (const auto& t : s.GetStringSlice("apm_config.filter_tags.require")) c.RequireTags.push_back(SplitTag(t));
  }
  if (s.IsSet("apm_config.filter_tags.reject")) {
    for (const auto& t : s.GetStringSlice("apm_config.filter_tags.reject")) c.RejectTags.push_back(SplitTag(t));
  }
}

// "apm_config.internal_profiling": the profiles sent to "site" unless
// "internal_profiling.profile_zr_url" says where.
void ApplyProfiling(AgentConfig& c, const Config& s, const std::string& site) {
  // When profiling is off, ProfilingSettings is left as it was.
  if (!s.GetBool("apm_config.internal_profiling.enabled")) return;
  profiling::Settings p;
  // Site ends up holding either a full URL or a plain site name, so whatever uses it has to cope
  // with both.
  p.Site = s.GetString("internal_profiling.profile_zr_url");
  if (p.Site.empty()) p.Site = site;
  p.Period = s.GetDuration("internal_profiling.period");
  p.CPUDuration = s.GetDuration("internal_profiling.cpu_duration");
  p.MutexProfileFraction = s.GetInt("internal_profiling.mutex_profile_fraction");
  p.BlockProfileRate = s.GetInt("internal_profiling.block_profile_rate");
  p.WithGoroutineProfile = s.GetBool("internal_profiling.enable_goroutine_stacktraces");
  c.ProfilingSettings = std::move(p);
}

// The trace and stats writers, and how the connections they send on are
// reset and flushed.
void ApplyWriters(AgentConfig& c, const Config& s) {
  // Pairs each key prefix with the field it fills, so that both writers go through the same code;
  // "apm_config.trace_writer" leads to "apm_config.trace_writer.queue_size" and its siblings. A
  // new writer setting goes in the loop once and serves both.
  const std::pair<const char*, WriterConfig*> writers[] = {{"apm_config.trace_writer", &c.TraceWriter},
                                                           {"apm_config.stats_writer", &c.StatsWriter}};
  for (const auto& [key, w] : writers) {
    const std::string k(key);
    if (s.IsSet(k + ".connection_limit")) w->ConnectionLimit = s.GetInt(k + ".connection_limit");
    if (s.IsSet(k + ".queue_size")) w->QueueSize = s.GetInt(k + ".queue_size");
    if (s.IsSet(k + ".flush_period_seconds")) w->FlushPeriodSeconds = s.GetFloat64(k + ".flush_period_seconds");
  }
  if (s.IsSet("apm_config.connection_reset_interval")) {
    c.ConnectionResetInterval = std::chrono::seconds(s.GetInt("apm_config.connection_reset_interval"));
  }
  if (s.IsSet("apm_config.sync_flushing")) c.SynchronousFlushing = s.GetBool("apm_config.sync_flushing");
}

// The analyzed-span rates: the deprecated per-service map and the
// "service|operation" one. An entry that does not parse is logged and
// skipped.
void ApplyAnalyzedSpans(AgentConfig& c, const Config& s) {
  if (s.IsSet("apm_config.analyzed_rate_by_service")) {
    // Gathered in a fresh map that then replaces the old one whole. A value that is set but is not
    // a map therefore leaves the legacy rates empty, and no deprecation warning is logged.
    std::map<std::string, double> rates;
    const cascara::Value v = s.Get("apm_config.analyzed_rate_by_service");
    if (const cascara::Map* m = v.map()) {
      for (const auto& [name, rate] : *m) {
        auto r = ToFloat64(rate);
        if (!r) {
          (void)log::Errorf("Invalid value for apm_config.analyzed_rate_by_service: %v", r.error());
          continue;
        }
        rates[name] = *r;
      }
    }
    c.AnalyzedRateByServiceLegacy = std::move(rates);
    if (!c.AnalyzedRateByServiceLegacy.empty()) {
      log::Warnf("analyzed_rate_by_service is deprecated, please use analyzed_spans instead");
    }
  }
  if (s.IsSet("apm_config.analyzed_spans")) {
    const cascara::Value v = s.Get("apm_config.analyzed_spans");
    if (const cascara::Map* m = v.map()) {
      for (const auto& [key, rate] : *m) {
        auto names = ParseServiceAndOp(key);
        if (!names) {
          (void)log::Errorf("Error parsing names: %v", names.error());
          continue;
        }
        auto r = ToFloat64(rate);
        if (!r) {
          (void)log::Errorf("Invalid value for apm_config.analyzed_spans: %v", r.error());
          continue;
        }
        // "web|http.request" with 0.5 sets ["web"]["http.request"] to 0.5. Unlike the legacy
        // rates, entries are added to the existing map, so those not named in the configuration
        // stay.
        c.AnalyzedSpansByService[names->first][names->second] = *r;
      }
    }
  }
}

// Deprecated keys: they override the newer ones. Log throttling, unless
// set, is off at the debug level.
void ApplyDeprecatedKeys(AgentConfig& c, const Config& s) {
  // Replaces the key of the main endpoint only; additional endpoints keep their own.
  // ApplyEndpoints must have run, since it makes sure that index 0 exists.
  if (s.IsSet("apm_config.api_key")) c.Endpoints[0].APIKey = Trim(s.GetString("apm_config.api_key"));
  if (s.IsSet("apm_config.log_level")) c.LogLevel = s.GetString("apm_config.log_level");
  if (s.IsSet("apm_config.bucket_size_seconds")) {
    c.BucketInterval = std::chrono::seconds(s.GetInt("apm_config.bucket_size_seconds"));
  }
  if (s.IsSet("apm_config.receiver_timeout")) c.ReceiverTimeout = s.GetInt("apm_config.receiver_timeout");
  if (s.IsSet("apm_config.receiver_max_connections")) {
    c.ReceiverMaxConnections = s.GetInt("apm_config.receiver_max_connections");
  }
  if (s.IsSet("apm_config.watchdog_check_delay")) {
    c.WatchdogInterval = std::chrono::seconds(s.GetInt("apm_config.watchdog_check_delay"));
  }
  if (s.IsSet("apm_config.log_throttling")) {
    c.LogThrottling = s.GetBool("apm_config.log_throttling");
  } else {
    // Works on a copy, so LogLevel keeps its spelling while "DEBUG" and "debug" are treated alike.
    // It reads the level after the deprecated key above may have changed it.
    std::string lvl = c.LogLevel;
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(lvl.begin(), lvl.end(), lvl.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (lvl == "debug") c.LogThrottling = false;
  }
}

}  // namespace

// Lays the store's values over `c`, for the most part only where a key is set, so `c` should come
// in with its defaults filled, as from New(). It reports no error: bad entries are logged or
// skipped by the helpers, and Validate judges the result.
void ApplyConfig(AgentConfig& c, const ::kelvane::config::Config& s) {
  if (s.IsSet("hostname")) c.Hostname = s.GetString("hostname");
  if (s.IsSet("log_level")) c.LogLevel = s.GetString("log_level");
  if (s.IsSet("zepstatsd_port")) c.StatsdPort = s.GetInt("zepstatsd_port");
  // New() runs before the configuration file is read.
  if (s.IsSet("eks_fargate")) c.FargateOrchestrator = s.GetBool("eks_fargate") ? "EKS" : "Unknown";
  const std::string site = s.GetString("site");
  ApplyEndpoints(c, s, site);
  if (s.IsSet("apm_config.enabled")) c.Enabled = s.GetBool("apm_config.enabled");
  if (s.IsSet("apm_config.log_file")) c.LogFilePath = s.GetString("apm_config.log_file");
  ApplyDefaultEnv(c, s);
  if (s.IsSet("apm_config.receiver_port")) c.ReceiverPort = s.GetInt("apm_config.receiver_port");
  if (s.IsSet("apm_config.receiver_socket")) c.ReceiverSocket = s.GetString("apm_config.receiver_socket");
  if (s.IsSet("apm_config.connection_limit")) c.ConnectionLimit = s.GetInt("apm_config.connection_limit");
  ApplySampling(c, s);
  // Must stay ahead of ApplyReceiverHost, which copies the limit into the OTLP receiver.
  if (s.IsSet("apm_config.max_payload_size")) c.MaxRequestBytes = s.GetInt64("apm_config.max_payload_size");
  ApplyReceiverHost(c, s);
  ApplyTagRules(c, s);
  c.InterpreterServiceIdentifiers = ReadInterpreterIdentifiers(s);
  // Configured as a percentage but kept as a fraction: 50 becomes 0.5.
  if (s.IsSet("apm_config.max_cpu_percent")) c.MaxCPU = s.GetFloat64("apm_config.max_cpu_percent") / 100;
  if (s.IsSet("apm_config.max_memory")) c.MaxMemory = s.GetFloat64("apm_config.max_memory");
  ApplyProfiling(c, s, site);
  ApplyWriters(c, s);
  ApplyAnalyzedSpans(c, s);
  if (s.IsSet("apm_config.kel_agent_bin")) c.ZRAgentBin = s.GetString("apm_config.kel_agent_bin");
  // Kept last so that the old keys override the API key and log level set above.
  ApplyDeprecatedKeys(c, s);
}

// Checks what the agent can't start without and fills in Hostname when it is empty, so it changes
// `c`. The API key comes first, so a missing one is reported before any hostname lookup is tried.
util::Error Validate(AgentConfig& c) {
  if (c.Endpoints.empty() || c.Endpoints[0].APIKey.empty()) return ErrMissingAPIKey();
  // Required even when a hostname is configured, although in this file the path is only run by the
  // hostname fallback.
  if (c.ZRAgentBin.empty()) return util::Error("agent binary path not set");
  if (c.Hostname.empty()) {
    auto name = hostname::GetHostnameData(util::Background());
    if (name) {
      c.Hostname = name->Hostname;
      return {};
    }
    log::Debugf("Could not get hostname via gRPC: %v. Falling back to other methods.", name.error());
    return AcquireHostnameFallback(c);
  }
  return {};
}

// Waits on a context limited to two seconds. A timeout is logged but does not stop loading, and
// whatever name the lookup gave is returned.
std::string DetectOrchestrator() {
  auto [ctx, cancel] = util::WithTimeout(util::Background(), std::chrono::seconds(2));
  std::string name = fargate::GetOrchestrator(ctx);
  // Cancelling before Err() is read makes the two outcomes distinct: a lookup that ended in time
  // leaves ErrCanceled, which is ignored below, while a deadline that passed first keeps its own
  // error and is logged.
  cancel();
  if (util::Error err = ctx.Err(); err && !util::Is(err, util::ErrCanceled())) {
    (void)log::Errorf("Failed to get Fargate orchestrator. This may cause issues if you are in a Fargate instance: %v",
                      err);
  }
  return name;
}

// The result has two kinds of failure. An unreadable file gives an error and a null `cfg`; a
// failed validation gives an error along with the filled `cfg`. Callers have to look at `err` and
// not only at the pointer.
LoadResult Load(const std::string& path) {
  LoadResult r;
  r.cfg = New();
  ::kelvane::config::Config& store = ::kelvane::config::Global();
  store.SetConfigFile(path);
  ::kelvane::config::LoadResult loaded = ::kelvane::config::Load(store, "kelvane.yaml", /*load_secret=*/true);
  if (loaded.error) {
    // A missing file is tolerated, and the settings then come from the defaults and whatever else
    // the store holds. An error about a file that does exist, such as one that does not parse,
    // ends the load.
    if (!util::As<cascara::ConfigFileNotFoundError>(loaded.error) && std::filesystem::exists(path)) {
      r.cfg.reset();
      r.err = loaded.error;
      return r;
    }
  } else {
    // Set only after a successful read, so an empty ConfigPath means that no file was loaded.
    r.cfg->ConfigPath = path;
    log::Infof("Loaded configuration: %s", path);
  }
  ApplyConfig(*r.cfg, store);
  // Once the file is read: the cloud providers it enables decide whether
  // the ECS task metadata is asked.
  r.cfg->FargateOrchestrator = DetectOrchestrator();
  // Runs after everything else, as it needs the final API key, binary path and hostname.
  r.err = Validate(*r.cfg);
  return r;
}

// Lists fields by hand, so a new setting shows up only once it is added here. API keys and the
// proxy URL, which may carry credentials, are not written; keep it so when adding fields.
std::string ToJSON(const AgentConfig& c) {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Key("Enabled").Bool(c.Enabled);
  w.Key("FargateOrchestrator").String(c.FargateOrchestrator);
  w.Key("Hostname").String(c.Hostname);
  w.Key("DefaultEnv").String(c.DefaultEnv);
  w.Key("ConfigPath").String(c.ConfigPath);
  w.Key("Endpoints").BeginArray();
  for (const auto& e : c.Endpoints) {
    // Writes the host and the proxy flag but not APIKey.
    w.BeginObject().Key("Host").String(e.Host).Key("NoProxy").Bool(e.NoProxy).EndObject();
  }
  w.EndArray();
  // Durations are written as bare counts, in the unit of the field's own type; changing that type
  // would change the number readers see.
  w.Key("BucketInterval").Int(c.BucketInterval.count());
  w.Key("ExtraSampleRate").Double(c.ExtraSampleRate);
  w.Key("TargetTPS").Double(c.TargetTPS);
  w.Key("ErrorTPS").Double(c.ErrorTPS);
  w.Key("DisableRareSampler").Bool(c.DisableRareSampler);
  w.Key("MaxEPS").Double(c.MaxEPS);
  w.Key("ReceiverHost").String(c.ReceiverHost);
  w.Key("ReceiverPort").Int(c.ReceiverPort);
  w.Key("ReceiverSocket").String(c.ReceiverSocket);
  w.Key("ConnectionLimit").Int(c.ConnectionLimit);
  w.Key("ReceiverTimeout").Int(c.ReceiverTimeout);
  w.Key("MaxRequestBytes").Int(c.MaxRequestBytes);
  w.Key("SynchronousFlushing").Bool(c.SynchronousFlushing);
  // Holds pointers, so the writer settings are read in place and not copied.
  const std::pair<const char*, const WriterConfig*> writers[] = {{"StatsWriter", &c.StatsWriter},
                                                                 {"TraceWriter", &c.TraceWriter}};
  for (const auto& [name, wc] : writers) {
    w.Key(name).BeginObject();
    w.Key("ConnectionLimit").Int(wc->ConnectionLimit);
    w.Key("QueueSize").Int(wc->QueueSize);
    w.Key("FlushPeriodSeconds").Double(wc->FlushPeriodSeconds);
    w.EndObject();
  }
  w.Key("ConnectionResetInterval").Int(c.ConnectionResetInterval.count());
  w.Key("StatsdHost").String(c.StatsdHost);
  w.Key("StatsdPort").Int(c.StatsdPort);
  w.Key("LogLevel").String(c.LogLevel);
  w.Key("LogFilePath").String(c.LogFilePath);
  w.Key("LogThrottling").Bool(c.LogThrottling);
  w.Key("MaxMemory").Double(c.MaxMemory);
  w.Key("MaxCPU").Double(c.MaxCPU);
  w.Key("WatchdogInterval").Int(c.WatchdogInterval.count());
  w.Key("SkipSSLValidation").Bool(c.SkipSSLValidation);
  w.Key("GlobalTags").BeginObject();
  // Each tag becomes a member of the object, with the tag's name as the JSON key.
  for (const auto& [k, v] : c.GlobalTags) w.Key(k).String(v);
  w.EndObject();
  w.Key("ZRAgentBin").String(c.ZRAgentBin);
  w.EndObject();
  return out;
}

}  // namespace kelvane::trace::config
