/*
 * Gathers the agent's process-wide helpers, of which three carry most of the logic. A thread dump
 * takes its address and port from the configuration and goes through HttpGet, which connects,
 * sends and reads under one deadline and turns a cut body into a PartialBodyError. The UTS mode
 * comes from the shared cache or else from a source guarded by uts_mu, which should be installed
 * before the first question, because that first outcome stays cached. The version history is read,
 * extended by one entry, trimmed and rewritten whole.
 */
#include "pkg/util/agentutil/agentutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include "pkg/util/nlohmann/json.h"

#include "pkg/config/config.h"
#include "pkg/config/derived.h"
#include "pkg/config/keys.h"
#include "pkg/util/ascii.h"
#include "pkg/util/cache/cache.h"
#include "pkg/util/common/value_json.h"
#include "pkg/util/json_writer.h"
#include "pkg/util/log/log.h"
#include "pkg/util/poll.h"
#include "pkg/util/rfc3339.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::agentutil {
namespace {

constexpr size_t kMaxVersionHistoryEntries = 60;
constexpr std::string_view kVersionHistoryFile = "version-history.json";
// What HttpGet reads at most (head and body).
constexpr size_t kMaxResponseBytes = 16 << 20;

std::mutex uts_mu;
// Returns a reference to the shared slot, so a caller has to hold uts_mu for as long as it uses
// the reference.
std::shared_ptr<UTSModeSource>& UTSSource() {
  static std::shared_ptr<UTSModeSource> source;
  return source;
}

// The Content-Length of a response head, when it has a valid one.
std::optional<size_t> ContentLength(std::string_view head) {
  // Starting at the first line break skips the status line. `head` comes without the blank line
  // that ends it, so the last header has no line break after it; `end` is then npos and the loop
  // stops after that line.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos) {
    const size_t start = pos + 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    pos = end;
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size() || !util::AsciiEqualFold(line.substr(0, kName.size()), kName)) continue;
    std::string_view value = line.substr(kName.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    size_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value has to be digits: "1000" gives 1000, while "12abc" stops early and a number
    // too large for size_t sets `ec`. A bad value ends the search, so a later header of the same
    // name is not used instead.
    if (ec == std::errc() && p == value.data() + value.size() && !value.empty()) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

// Waits until `fd` is ready for `events` or the deadline passes; a wait
// that a signal (a stack dump's) ends is taken up again with what is left
// of the deadline, so that one deadline bounds the whole exchange.
bool WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, events, 0};
  return util::PollUntil(&p, 1, deadline) > 0;
}

// A non-blocking socket connected to `ai` by the deadline, or -1 with
// `err` set (ETIMEDOUT past the deadline).
int Connect(const addrinfo& ai, std::chrono::steady_clock::time_point deadline, int& err) {
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  err = errno;
  // The attempt goes on in the kernel in both cases. A writable socket only says that it has
  // ended; SO_ERROR tells how, and it overwrites `err`, with 0 for a connection.
  if (err == EINPROGRESS || err == EINTR) {
    socklen_t len = sizeof err;
    if (!WaitFor(fd, POLLOUT, deadline)) {
      err = ETIMEDOUT;
    } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = errno;
    }
    if (err == 0) return fd;
  }
  ::close(fd);
  return -1;
}

// A plain HTTP/1.0 GET with one deadline for the whole exchange (connect,
// request, answer); the body is everything after the header, up to its
// Content-Length when it has one.
std::expected<std::string, util::Error> HttpGet(const std::string& host, const std::string& port,
                                                const std::string& path, std::chrono::milliseconds timeout) {
  const std::string url = util::Sprintf("http://%s:%s%s", host, port, path);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(util::Errorf("Get %q: dial tcp: lookup %s: %s", url, host, ::gai_strerror(rc)));
  }
  int fd = -1;
  int last_err = 0;
  // Tries the addresses in the resolver's order until one connects. They share the deadline, so a
  // slow address takes time from the next, and `last_err` is that of the last one tried.
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) fd = Connect(*ai, deadline, last_err);
  ::freeaddrinfo(res);
  if (fd < 0) return std::unexpected(util::Errorf("Get %q: dial tcp: %s", url, std::strerror(last_err)));

  const std::string request = util::Sprintf("GET %s HTTP/1.0\r\nHost: %s:%s\r\nUser-Agent: kelvane\r\n\r\n", path, host, port);
  size_t sent = 0;
  while (sent < request.size()) {
    if (!WaitFor(fd, POLLOUT, deadline)) {
      ::close(fd);
      return std::unexpected(util::Errorf("Get %q: context deadline exceeded", url));
    }
    // May take just part of the request, hence `sent`. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(util::Errorf("Get %q: %s", url, std::strerror(e)));
    }
    sent += static_cast<size_t>(n);
  }
  std::string response;
  char buf[16 * 1024];
  // Kept instead of returned at once, because the bytes read so far may hold a head and part of a
  // body worth handing back.
  util::Error read_err;
  while (true) {
    if (!WaitFor(fd, POLLIN, deadline)) {
      read_err = util::Error("context deadline exceeded");
      break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // An orderly close is no error here; whether it came too early is decided against
    // Content-Length below.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      read_err = util::Error(std::strerror(errno));
      break;
    }
    if (response.size() + static_cast<size_t>(n) > kMaxResponseBytes) {
      read_err = util::Errorf("response larger than %d bytes", kMaxResponseBytes);
      break;
    }
    response.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto header_end = response.find("\r\n\r\n");
  // Without a complete head there is no body to save, so these are plain errors and not a
  // PartialBodyError.
  if (header_end == std::string::npos) {
    if (read_err) return std::unexpected(util::Errorf("Get %q: %s", url, read_err));
    return std::unexpected(util::Errorf("Get %q: malformed HTTP response", url));
  }
  std::string body = response.substr(header_end + 4);
  const std::optional<size_t> length = ContentLength(std::string_view(response).substr(0, header_end));
  // An earlier read error is kept. With a Content-Length of 1000 and 28 bytes received before the
  // close, the error is "unexpected EOF".
  if (!read_err && length && body.size() < *length) read_err = util::Error("unexpected EOF");
  if (length && body.size() > *length) body.resize(*length);
  if (read_err) {
    return std::unexpected(util::Error::Make<PartialBodyError>(
        util::Sprintf("Get %q: reading the body: %s", url, read_err), std::move(body)));
  }
  return body;
}

struct HistoryEntry {
  std::string version;
  std::optional<util::Time> timestamp;
};

}  // namespace

PartialBodyError::PartialBodyError(std::string message, std::string body)
    : message_(std::move(message)), body_(std::move(body)) {}

std::string PartialBodyError::Message() const { return message_; }

std::map<std::string, std::string> HTTPHeaders() {
  int64_t major = 0, minor = 0, patch = 0;
  if (auto v = version::Agent()) {
    major = v->Major;
    minor = v->Minor;
    patch = v->Patch;
  }
  return {
      {"User-Agent", util::Sprintf("Zephrel Agent/%s", util::Sprintf("%d.%d.%d", major, minor, patch))},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Accept", "text/html, */*"},
  };
}

common::Value GetJSONSerializableMap(const util::YamlNode& node) {
  switch (node.kind()) {
    case util::YamlNode::Kind::Null:
      return {};
    case util::YamlNode::Kind::Sequence: {
      common::ValueList list;
      list.reserve(node.items().size());
      for (const auto& item : node.items()) list.push_back(GetJSONSerializableMap(item));
      return list;
    }
    case util::YamlNode::Kind::Map: {
      common::ValueMap map;
      for (const auto& entry : node.entries()) {
        // Keys that share a text form fall together, and the later entry wins.
        map[entry.key.KeyText()] = GetJSONSerializableMap(entry.value);
      }
      return map;
    }
    case util::YamlNode::Kind::Scalar:
      break;
  }
  const util::YamlScalar s = util::ResolveYamlScalar(node);
  switch (s.type) {
    case util::YamlScalar::Type::Null:
      return {};
    case util::YamlScalar::Type::Bool:
      return s.b;
    case util::YamlScalar::Type::Int:
      return s.i;
    case util::YamlScalar::Type::Uint:
      return s.u;
    case util::YamlScalar::Type::Float:
      return s.f;
    case util::YamlScalar::Type::String:
      break;
  }
  return node.scalar();
}

std::string JSONString(const common::Value& value) {
  std::string out;
  util::JsonWriter w(out);
  common::WriteJson(w, value);
  if (util::Error err = w.Finish()) {
    (void)log::Warnf("Failed to serialize JSON: %v", err);
    return util::Sprintf("{\"error\": \"%s\"}", err.message());
  }
  return out;
}

std::expected<std::string, util::Error> GetGoRoutinesDump(const config::Config& cfg) {
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(ipc.error());
  return HttpGet(*ipc, cfg.GetString("expvar_port"), "/debug/pprof/goroutine?debug=2", std::chrono::seconds(2));
}

std::expected<std::string, util::Error> GetGoRoutinesDump() { return GetGoRoutinesDump(config::Global()); }

util::Error SetupCoreDump(const config::Config& cfg) {
  if (cfg.GetBool("go_core_dump")) return util::Error("Not supported on Windows");
  return {};
}

util::Error SetupCoreDump() { return SetupCoreDump(config::Global()); }

void SetUTSModeSource(std::shared_ptr<UTSModeSource> source) {
  std::lock_guard lock(uts_mu);
  UTSSource() = std::move(source);
}

std::expected<std::string, util::Error> GetAgentUTSMode(const util::Context& ctx) {
  const std::string key = cache::BuildAgentKey("utsMode");
  // A kept "unknown" comes back from here as a normal value, which is why only the call that asked
  // sees the error.
  if (auto cached = cache::SharedCache().Get(key)) {
    if (const auto* mode = std::any_cast<std::string>(&*cached)) return *mode;
  }
  log::Debugf("GetAgentUTSMode trying docker");
  std::shared_ptr<UTSModeSource> source;
  {
    // Copies the pointer and lets go of the lock before asking, so a slow engine does not block
    // SetUTSModeSource, and the copy keeps the source alive if it is replaced meanwhile.
    std::lock_guard lock(uts_mu);
    source = UTSSource();
  }
  std::expected<std::string, util::Error> answer =
      source ? source->GetAgentContainerUTSMode(ctx) : std::unexpected(util::Error("docker client is not available"));
  // Stored ahead of the error check so that a failure is kept too. It has no expiration, so a
  // source installed after a failure is not asked while the key stays in the cache.
  cache::SharedCache().Set(key, answer.value_or("unknown"), cache::Cache::kNoExpiration);
  if (!answer) return std::unexpected(util::Errorf("could not detect agent UTS mode: %w", answer.error()));
  log::Debugf("GetAgentUTSMode: using UTS mode from Docker: %s", *answer);
  return answer;
}

void LogVersionHistory(const config::Config& cfg) {
  std::string version = version::StampedVersionOrDefault(version::BuildVersion);
  LogVersionHistoryAt(cfg.GetString("run_path"), version, util::Now());
}

void LogVersionHistory() { LogVersionHistory(config::Global()); }

void LogVersionHistoryAt(const std::string& run_path, const std::string& version, util::Time now) {
  // An empty run_path gives a path relative to the working directory; "/run/x" and "/run/x/" both
  // give "/run/x/version-history.json".
  const std::string path = run_path.empty() ? std::string(kVersionHistoryFile)
                                            : (run_path.ends_with('/') ? run_path : run_path + "/") +
                                                  std::string(kVersionHistoryFile);
  std::vector<HistoryEntry> entries;
  std::string text;
  {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) {
      log::Infof("Cannot read file: %s, will create a new one. %v", path, util::Error(std::strerror(errno)));
    } else {
      char buf[16 * 1024];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
  }
  // Tells an empty file from an absent one: the empty file goes on to the parser, which throws and
  // gets logged, while the absent one has had its message above.
  if (!text.empty() || std::ifstream(path).good()) {
    try {
      nlohmann::json doc = nlohmann::json::parse(text);
      std::vector<std::string> problems;
      if (!doc.is_object()) throw std::runtime_error("the history is not a JSON object");
      auto list = doc.find("entries");
      if (list != doc.end() && !list->is_null()) {
        if (!list->is_array()) throw std::runtime_error("\"entries\" is not an array");
        for (const auto& e : *list) {
          HistoryEntry entry;
          if (e.is_object()) {
            if (auto v = e.find("version"); v != e.end() && v->is_string()) entry.version = v->get<std::string>();
            else if (v != e.end()) problems.push_back("an entry's version is not a text");
            if (auto t = e.find("timestamp"); t != e.end() && t->is_string()) {
              auto parsed = util::ParseRFC3339(t->get<std::string>());
              if (parsed) entry.timestamp = *parsed;
              else problems.push_back(parsed.error().message());
            }
          } else if (!e.is_null()) {
            problems.push_back("an entry is not an object");
          }
          entries.push_back(std::move(entry));
        }
      }
      // Thrown just to reach the log message below; `entries` lives outside the try block and
      // keeps what was read, with unusable parts left empty. A text that does not parse throws
      // earlier, with `entries` still empty, so the file is then replaced by the new entry alone.
      if (!problems.empty()) throw std::runtime_error(problems.front());
    } catch (const std::exception& e) {
      (void)log::Errorf("Cannot deserialize json file: %s. %v", path, util::Error(e.what()));
    }
  }

  // Looks at the last entry alone: 7.1.0, 7.2.0 and 7.1.0 again give three entries, while a
  // restart on the same version leaves the file and its first timestamp as they are.
  if (!entries.empty() && entries.back().version == version) return;
  entries.push_back({version, now});
  if (entries.size() > kMaxVersionHistoryEntries) {
    entries.erase(entries.begin(), entries.end() - kMaxVersionHistoryEntries);
  }

  // Built in memory in full before the file is opened, since opening for writing empties it; a
  // failed encoding thus leaves the old history in place.
  std::string out;
  util::JsonWriter w(out);
  w.BeginObject().Key("entries").BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Field("version", e.version);
    w.Field("timestamp", e.timestamp ? util::FormatRFC3339Nano(*e.timestamp) : std::string("0001-01-01T00:00:00Z"));
    w.EndObject();
  }
  w.EndArray().EndObject();
  if (util::Error err = w.Finish()) {
    (void)log::Errorf("Cannot serialize json file: %s %v", path, err);
    return;
  }
  FILE* f = std::fopen(path.c_str(), "wbe");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose stands first so that it runs after a short write too, and its result counts because
    // buffered bytes may fail to reach the file just then.
    ok = (std::fclose(f) == 0) && ok;
    ::chmod(path.c_str(), 0644);
  }
  if (!ok) (void)log::Errorf("Cannot write json file: %s %v", path, util::Error(std::strerror(errno)));
}

}  // namespace kelvane::agentutil
