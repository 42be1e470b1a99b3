/*
 * Replaces handles written as ENC[...] in a YAML document with the secrets an external command
 * returns for them, and reports on that command's rights and the handles resolved so far. Decrypt
 * walks the parsed document against the cache, sends the handles it missed to the command in a
 * single JSON request, then walks the document again to fill in the answers. Settings, cache and
 * gauge hook live in one process-wide state with a mutex for each, and no function here holds two
 * of them at once. While no command is set, Decrypt returns documents unchanged and GetDebugInfo
 * returns an error.
 */
#include "pkg/secrets/secrets.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include "pkg/util/nlohmann/json.h"
#include <algorithm>
#include <unordered_map>

#include "pkg/secrets/exec.h"
#include "pkg/telemetry/telemetry.h"
#include "pkg/util/common/common.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::secrets {
namespace {

struct State {
  std::mutex settingsMu;
  Settings settings;

  // The handle cache and the origin map change together under one lock,
  // which the debug report takes to read them.
  std::mutex cacheMu;
  // Handle to decrypted value. Init does not clear it, so a handle resolved under one command
  // keeps its value after another command is set.
  std::unordered_map<std::string, std::string> cache;
  // The origins that asked for each cached handle. fetchSecret starts the set and cache hits in
  // Decrypt add to it, so both maps hold the same keys.
  std::unordered_map<std::string, common::StringSet> origins;

  std::mutex gaugeMu;
  ElapsedGauge gauge;
};

// The function-local static is built once even when first calls race. Since the object is never
// deleted, static destructors at exit can still take its locks.
State& S() {
  static State* s = new State();  // lives for the whole process
  return *s;
}

// "2006-01-02 15:04:05.123456789 +0200 CEST": the long default form of a
// local time.
std::string LongLocalTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  char date[32], zone[16], name[16];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  std::strftime(name, sizeof name, "%Z", &tm);
  // Padded to nine digits before trailing zeros are cut: 5000000 ns gives "005000000" and then
  // "005". A whole second leaves nothing, and the dot is then left out too.
  std::string frac = util::Sprintf("%09d", static_cast<int64_t>(ts.tv_nsec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = date;
  if (!frac.empty()) out += "." + frac;
  out += " ";
  out += zone;
  out += " ";
  out += name;
  return out;
}

// A handle is a text that, without surrounding spaces and tabs, starts
// with "ENC[" and ends with "]"; the handle lies between, unchanged.
std::optional<std::string> isEnc(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) b++;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) e--;
  std::string_view t = text.substr(b, e - b);
  // For "ENC[key]", 8 characters, this takes 3 from offset 4: "key". Spaces inside the brackets
  // stay part of the handle, and "ENC[]" gives an empty handle rather than none.
  if (t.size() >= 5 && t.starts_with("ENC[") && t.ends_with("]")) return std::string(t.substr(4, t.size() - 5));
  return std::nullopt;
}

using Visitor = std::function<std::expected<std::string, util::Error>(const std::string&)>;

// An unquoted 123 or true resolves to another type, so visitors are not called for it and the node
// stays as it was.
bool IsText(const util::YamlNode& node) {
  return node.IsScalar() && util::ResolveYamlScalar(node).type == util::YamlScalar::Type::String;
}

util::Error walk(util::YamlNode& node, const Visitor& visit);

// Values of a mapping; keys are never handles.
util::Error walkHash(util::YamlNode& node, const Visitor& visit) {
  for (auto& entry : node.entries()) {
    if (util::Error err = walk(entry.value, visit)) return err;
  }
  return {};
}

util::Error walkSlice(util::YamlNode& node, const Visitor& visit) {
  for (auto& item : node.items()) {
    if (util::Error err = walk(item, visit)) return err;
  }
  return {};
}

// Depth-first over the tree, replacing string scalars in place by what the visitor returns. The
// first error stops the walk, and nodes replaced before it stay replaced, so a caller must drop
// the tree on error.
util::Error walk(util::YamlNode& node, const Visitor& visit) {
  if (node.IsMap()) return walkHash(node, visit);
  if (node.IsSequence()) return walkSlice(node, visit);
  if (!IsText(node)) return {};
  auto replaced = visit(node.scalar());
  if (!replaced) return replaced.error();
  // An unchanged text keeps its original node. A changed one becomes a new string node, which is
  // given the old line and column because it starts without them.
  if (*replaced != node.scalar()) {
    util::YamlNode text = util::YamlNode::String(std::move(*replaced));
    text.set_position(node.line(), node.column());
    node = std::move(text);
  }
  return {};
}

// The process-wide gauge "secret_backend__elapsed_ms", registered once.
telemetry::Gauge& ElapsedMsGauge() {
  // If registration fails, the no-op gauge takes its place for the rest of the process, so callers
  // need no check.
  static std::shared_ptr<telemetry::Gauge> gauge = [] {
    auto g = telemetry::NewGaugeWithOpts("secret_backend", "elapsed_ms", {"command", "exit_code"},
                                         "Elapsed time of secret backend invocation", telemetry::Options{});
    return g ? *g : telemetry::NoOpGauge();
  }();
  return *gauge;
}

void PublishElapsed(util::Duration elapsed, std::string_view command, std::string_view exit_code) {
  const double ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The hook is copied under the lock and called after its release, so a hook that itself calls
  // SetElapsedGauge does not deadlock.
  ElapsedGauge hook;
  {
    std::lock_guard lock(S().gaugeMu);
    hook = S().gauge;
  }
  if (hook) {
    hook(ms, command, exit_code);
    return;
  }
  ElapsedMsGauge().Add(ms, {command, exit_code});
}

// Runs the command with the request; gives its standard output.
std::expected<std::string, util::Error> execCommand(const Settings& settings, const std::string& request) {
  auto resolved = LookPath(settings.command);
  if (!resolved) return std::unexpected(resolved.error());
  auto exe = OpenExecutable(*resolved);
  if (!exe) return std::unexpected(exe.error());
  // A refused file ends the call here, before the request is sent and without a gauge value.
  if (util::Error err = checkRights(*exe, settings.commandAllowGroupExecPerm)) {
    return std::unexpected(err);
  }

  log::Debugf("%s | calling secret_backend_command with payload: '%s'", LongLocalTime(), request);
  // argv[0] is the command as configured, not the path LookPath found. The file that runs is the
  // one behind the checked descriptor.
  RunResult run = RunExecutable(*exe, settings.command, settings.arguments, request,
                                std::chrono::seconds(settings.timeoutSeconds), settings.outputMaxSize);
  log::Debugf("%s | secret_backend_command '%s' completed in %s", LongLocalTime(), settings.command,
              util::FormatDuration(run.elapsed));

  const bool failed = run.timedOut || static_cast<bool>(run.error);
  // The gauge's exit_code label. A known exit status comes first, even after a time-out: "exit 3"
  // gives "3". A command killed at the time-out has no status and gives "timeout"; a failed start
  // or another signal gives "unknown".
  std::string exit_code = "0";
  if (failed) {
    if (run.exitCode) {
      exit_code = std::to_string(*run.exitCode);
    } else if (run.timedOut) {
      exit_code = "timeout";
    } else {
      exit_code = "unknown";
    }
  }
  PublishElapsed(run.elapsed, settings.command, exit_code);

  if (failed) {
    (void)log::Errorf("secret_backend_command stderr: %s", run.stderrText);
    if (run.timedOut)
      return std::unexpected(util::Errorf("error while running '%s': command timeout", settings.command));
    return std::unexpected(util::Errorf("error while running '%s': %s", settings.command, run.error));
  }
  // The command's standard error is not logged after a successful run: it
  // may echo what it was given.
  return std::move(run.stdoutText);
}

// Asks the command for all the handles at once and checks the answers in the order of the handles.
// The first missing, failed or empty answer fails the whole call, but answers accepted before it
// are already cached. Answers for handles that were not asked for are ignored.
std::expected<std::unordered_map<std::string, std::string>, util::Error> fetchSecret(
    const Settings& settings, const std::vector<std::string>& handles, std::string_view origin) {
  // For the handles a and b the request holds "secrets" with ["a","b"] and "version" with "1.0".
  std::string request;
  {
    util::JsonWriter w(request);
    w.BeginObject();
    w.Key("secrets").BeginArray();
    for (const auto& h : handles) w.String(h);
    w.EndArray();
    w.Field("version", "1.0");
    w.EndObject();
    if (util::Error err = w.Finish()) {
      return std::unexpected(util::Errorf("could not serialize secrets IDs to fetch password: %s", err));
    }
  }

  auto output = execCommand(settings, request);
  if (!output) return std::unexpected(output.error());

  auto parsed = ParseSecretAnswers(*output);
  if (!parsed) return std::unexpected(parsed.error());
  std::unordered_map<std::string, Secret>& answers = *parsed;

  std::unordered_map<std::string, std::string> result;
  for (const auto& handle : handles) {
    auto it = answers.find(handle);
    if (it == answers.end()) {
      return std::unexpected(
          util::Errorf("secret handle '%s' was not decrypted by the secret_backend_command", handle));
    }
    if (!it->second.ErrorMsg.empty()) {
      return std::unexpected(util::Errorf("an error occurred while decrypting '%s': %s", handle, it->second.ErrorMsg));
    }
    // ParseSecretAnswers lets a null answer or an absent value through as an empty text; it is
    // turned down here, so the cache never holds an empty secret.
    if (it->second.Value.empty()) return std::unexpected(util::Errorf("decrypted secret for '%s' is empty", handle));
    {
      // Taken only to store an answer, after the command has ended, so a slow command does not
      // hold up other users of the cache.
      std::lock_guard lock(S().cacheMu);
      S().cache[handle] = it->second.Value;
      S().origins[handle] = common::NewStringSet(origin);
    }
    result[handle] = it->second.Value;
  }
  return result;
}

// Falls back to the number in decimal when the user database has no entry or the lookup fails, so
// the report always has an owner to show.
std::string UserName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  struct group gr {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found) return found->gr_name;
  return std::to_string(gid);
}

// The rights fields of the report: the check's verdict, and the file's
// mode, owner and group.
void populateRights(SecretInfo& info, const Settings& settings) {
  auto resolved = LookPath(settings.command);
  if (!resolved) {
    info.Rights = util::Sprintf("Error: %s", resolved.error());
    info.RightDetails = util::Sprintf("Could not find executable %s: %s", settings.command, resolved.error());
    return;
  }
  auto exe = OpenExecutable(*resolved);
  if (!exe) {
    info.Rights = util::Sprintf("Error: %s", exe.error());
    info.RightDetails = util::Sprintf("Could not open %s: %s", *resolved, exe.error());
    return;
  }
  // A failed check does not end the function: the mode and owners below are what explain the
  // refusal.
  if (util::Error err = checkRights(*exe, settings.commandAllowGroupExecPerm)) {
    info.Rights = util::Sprintf("Error: %s", err);
  } else {
    info.Rights = "OK, the executable has the correct rights";
  }
  const struct stat& st = exe->status();
  info.UnixOwner = UserName(st.st_uid);
  info.UnixGroup = GroupName(st.st_gid);
  char mode[16];
  // The mask drops the file type bits and keeps the setuid, setgid and sticky bits: a regular file
  // with st_mode 0100700 prints as "0700".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  info.RightDetails =
      util::Sprintf("File mode: %s\nOwner username: %s\nGroup name: %s", mode, info.UnixOwner, info.UnixGroup);
}

}  // namespace

// Expects an object of handle to {"value": ..., "error": ...}. A null document gives an empty map,
// and a null answer or member leaves its texts empty; any other type is an error. The checks throw
// so that they share one catch, and one message prefix, with the parser's own errors.
std::expected<std::unordered_map<std::string, Secret>, util::Error> ParseSecretAnswers(std::string_view output) {
  std::unordered_map<std::string, Secret> answers;
  try {
    nlohmann::json doc = nlohmann::json::parse(output);
    if (!doc.is_null()) {
      if (!doc.is_object()) throw std::runtime_error("the output is not a JSON object");
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        const nlohmann::json& answer = it.value();
        Secret secret;
        if (!answer.is_null()) {
          if (!answer.is_object()) {
            throw std::runtime_error(util::Sprintf("the answer for %q is not a JSON object", it.key()));
          }
          for (auto [member, field] : {std::pair{"value", &secret.Value}, std::pair{"error", &secret.ErrorMsg}}) {
            auto m = answer.find(member);
            if (m == answer.end() || m->is_null()) continue;
            if (!m->is_string()) {
              throw std::runtime_error(util::Sprintf("the %q of the answer for %q is not a text", member, it.key()));
            }
            *field = m->get<std::string>();
          }
        }
        answers[it.key()] = std::move(secret);
      }
    }
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("could not unmarshal 'secret_backend_command' output: %s", e.what()));
  }
  return answers;
}

// Replaces the settings as a whole. A Decrypt already under way keeps the copy it took at its
// start.
void Init(Settings settings) {
  (void)ElapsedMsGauge();  // the family exists from the first load on
  std::lock_guard lock(S().settingsMu);
  S().settings = std::move(settings);
}

Settings CurrentSettings() {
  std::lock_guard lock(S().settingsMu);
  return S().settings;
}

// Returns the document with its handles replaced, or an error and no partial result. The settings
// are copied once, so the check for a command and the later run of it see the same values.
std::expected<std::string, util::Error> Decrypt(std::string_view document, std::string_view origin) {
  const Settings settings = CurrentSettings();
  if (document.empty() || settings.command.empty()) return std::string(document);

  auto parsed = util::ParseYaml(document);
  if (!parsed) return std::unexpected(util::Errorf("could not Unmarshal config: %s", parsed.error()));
  util::YamlNode& root = *parsed;

  // Kept apart from new_handles: when every handle comes from the cache that list is empty, yet
  // the changed tree must still be written out.
  bool found_handle = false;
  std::vector<std::string> new_handles;
  util::Error err = walk(root, [&](const std::string& text) -> std::expected<std::string, util::Error> {
    auto handle = isEnc(text);
    if (!handle) return text;
    found_handle = true;
    std::lock_guard lock(S().cacheMu);
    auto it = S().cache.find(*handle);
    if (it == S().cache.end()) {
      // The handle is left in the tree for the second pass. One that occurs twice is listed twice;
      // the results are keyed by handle, so both places get the same value.
      new_handles.push_back(*handle);
      return text;
    }
    log::Debugf("Secret '%s' was retrieved from cache", *handle);
    S().origins[*handle].Add(origin);
    return it->second;
  });
  if (err) return std::unexpected(err);
  // Without a handle the caller gets its own text back, with comments and key order intact, rather
  // than a re-emitted one.
  if (!found_handle) return std::string(document);

  if (!new_handles.empty()) {
    auto fetched = fetchSecret(settings, new_handles, origin);
    if (!fetched) return std::unexpected(fetched.error());
    // The same tree is walked again, and the texts the first pass left as handles now take their
    // fetched values.
    err = walk(root, [&](const std::string& text) -> std::expected<std::string, util::Error> {
      auto handle = isEnc(text);
      if (!handle) return text;
      auto it = fetched->find(*handle);
      if (it == fetched->end()) return std::unexpected(util::Errorf("unknown secret '%s'", *handle));
      log::Debugf("Secret '%s' was retrieved from executable", *handle);
      return it->second;
    });
    if (err) return std::unexpected(err);
  }
  return util::EmitSortedYaml(root);
}

// Looks the command up and checks its rights afresh on each call. A command that cannot be found
// or opened is reported in the rights fields, not as an error of this function.
std::expected<SecretInfo, util::Error> GetDebugInfo() {
  const Settings settings = CurrentSettings();
  if (settings.command.empty()) {
    return std::unexpected(util::Error("No secret_backend_command set: secrets feature is not enabled"));
  }
  SecretInfo info;
  info.ExecutablePath = settings.command;
  populateRights(info, settings);
  // Taken after the rights check, so that file and user lookups do not run under the cache lock.
  std::lock_guard lock(S().cacheMu);
  for (const auto& [handle, origins] : S().origins) {
    // Listed sorted, so the report reads the same from run to run.
    std::vector<std::string> all = origins.GetAll();
    std::sort(all.begin(), all.end());
    info.SecretsHandles[handle] = std::move(all);
  }
  return info;
}

// Writes handles and their origins, never the decrypted values. A handle used by two origins
// prints as "- key: from a, b".
void SecretInfo::Print(std::ostream& out) const {
  out << "=== Checking executable rights ===\n";
  out << "Executable path: " << ExecutablePath << "\n";
  out << "Check Rights: " << Rights << "\n";
  out << "\nRights Detail:\n";
  out << RightDetails << "\n";
  out << "\n=== Secrets stats ===\n";
  out << "Number of secrets decrypted: " << SecretsHandles.size() << "\n";
  out << "Secrets handle decrypted:\n";
  for (const auto& [handle, origins] : SecretsHandles) {
    out << "- " << handle << ": from ";
    for (size_t i = 0; i < origins.size(); i++) {
      if (i > 0) out << ", ";
      out << origins[i];
    }
    out << "\n";
  }
}

// Uses the member names that FromJSON looks up; a name changed in one must be changed in the
// other, since FromJSON passes over absent members without an error.
std::string SecretInfo::ToJSON() const {
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject();
  w.Field("ExecutablePath", ExecutablePath);
  w.Field("Rights", Rights);
  w.Field("RightDetails", RightDetails);
  w.Field("UnixOwner", UnixOwner);
  w.Field("UnixGroup", UnixGroup);
  w.Key("SecretsHandles").BeginObject();
  for (const auto& [handle, origins] : SecretsHandles) {
    w.Key(handle).BeginArray();
    for (const auto& o : origins) w.String(o);
    w.EndArray();
  }
  w.EndObject();
  w.EndObject();
  (void)w.Finish();  // texts only: nothing can fail
  return out;
}

std::expected<SecretInfo, util::Error> SecretInfo::FromJSON(std::string_view json) {
  try {
    nlohmann::json doc = nlohmann::json::parse(json);
    if (!doc.is_object()) return std::unexpected(util::Error("secret info is not a JSON object"));
    SecretInfo info;
    // An absent or null member leaves the field as it is. A member of another type makes get
    // throw, which the catch below turns into the returned error.
    auto text = [&](const char* key, std::string& field) {
      auto it = doc.find(key);
      if (it != doc.end() && !it->is_null()) field = it->get<std::string>();
    };
    text("ExecutablePath", info.ExecutablePath);
    text("Rights", info.Rights);
    text("RightDetails", info.RightDetails);
    text("UnixOwner", info.UnixOwner);
    text("UnixGroup", info.UnixGroup);
    auto handles = doc.find("SecretsHandles");
    if (handles != doc.end() && !handles->is_null()) {
      for (auto it = handles->begin(); it != handles->end(); ++it) {
        std::vector<std::string> origins;
        // A null list keeps the handle, with no origins.
        if (!it->is_null()) origins = it->get<std::vector<std::string>>();
        info.SecretsHandles[it.key()] = std::move(origins);
      }
    }
    return info;
  } catch (const std::exception& e) {
    return std::unexpected(util::Errorf("could not decode secret info: %s", e.what()));
  }
}

// Storing an empty gauge sends later values back to the telemetry gauge.
void SetElapsedGauge(ElapsedGauge gauge) {
  std::lock_guard lock(S().gaugeMu);
  S().gauge = std::move(gauge);
}

// Clears both maps under one lock to keep their keys alike; the settings and the gauge hook stay.
void ResetCacheForTest() {
  std::lock_guard lock(S().cacheMu);
  S().cache.clear();
  S().origins.clear();
}

}  // namespace kelvane::secrets
