/*
 * Talks to a Kubernetes API server: takes the connection settings from a kubeconfig or a service
 * account, builds paths and queries, and turns answers into JSON objects or typed status errors.
 * Client::New checks the settings; single calls then go through Send, which adds the headers and
 * maps a status outside 2xx to a StatusError. Watch goes around Send, on a second HTTP client, and
 * feeds the body piece by piece to a WatchDecoder that hands out events. Decoded objects and watch
 * lines share DecodeJSON: a depth check, the fast reader, then nlohmann's parser for what that
 * reader gives up on.
 */
#include "pkg/util/kubernetes/apiserver/kubeclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/util/nlohmann/json.h"

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/util/ascii.h"
#include "pkg/util/base64.h"
#include "pkg/util/http/http.h"
#include "pkg/util/json_depth.h"
#include "pkg/util/kubernetes/auth.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/yaml.h"

namespace kelvane::apiserver {

namespace fs = std::filesystem;

// ---- configuration ---------------------------------------------------------------

namespace {

std::expected<std::string, util::Error> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(util::Errorf("open %s: cannot read the file", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The map item of `list` (a sequence of {name, <field>}) named `name`.
const util::YamlNode* Named(const util::YamlNode* list, std::string_view name, std::string_view field) {
  // A section missing from the kubeconfig arrives here as null and ends like a name that is not
  // found.
  if (!list || !list->IsSequence()) return nullptr;
  for (const auto& item : list->items()) {
    const auto* n = item.Find("name");
    // The first entry with the name decides, even when it lacks `field`; the result is then null
    // as well.
    if (n && n->scalar() == name) return item.Find(field);
  }
  return nullptr;
}

// A null map, a missing key and a value that is not a scalar all read as empty, which the callers
// take as "not set".
std::string Text(const util::YamlNode* map, std::string_view key) {
  if (!map) return {};
  const auto* v = map->Find(key);
  return v && v->IsScalar() ? v->scalar() : std::string();
}

// Writes inline PEM data to a private file (0600, created new).
std::expected<std::string, util::Error> WritePrivate(const std::string& data, std::string_view what) {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-kubeconfig-XXXXXX").string();
  // Replaces the X characters in place, so `tmpl` is the real path from here on. O_CLOEXEC keeps
  // the descriptor from programs the process executes.
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::Errorf("cannot write the %s of the kubeconfig", what));
  fchmod(fd, 0600);
  size_t off = 0;
  // write may take fewer bytes than it was given, so the loop goes on from where the last call
  // ended.
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      close(fd);
      // A failed write leaves no partial file behind; the caller owns the file only when it gets
      // the path.
      unlink(tmpl.c_str());
      return std::unexpected(util::Errorf("cannot write the %s of the kubeconfig", what));
    }
    off += static_cast<size_t>(n);
  }
  close(fd);
  return tmpl;
}

// Relative paths count from the kubeconfig's directory, not from the working directory: with base
// /etc/kube, pki/ca.crt becomes /etc/kube/pki/ca.crt. An empty path stays empty, or "not set"
// would turn into the directory itself.
std::string Resolve(const fs::path& base, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute()) return p;
  return (base / p).string();
}

}  // namespace

// Follows current-context to its context, and the names in there to a cluster and a user. A
// missing context or cluster is an error; a missing user is not, and leaves the credentials empty.
std::expected<ClientConfig, util::Error> ConfigFromKubeconfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto doc = util::ParseYaml(*text);
  if (!doc) return std::unexpected(util::Errorf("error loading config file %q: %w", path, doc.error()));
  const fs::path base = fs::path(path).parent_path();
  std::string current = Text(&*doc, "current-context");
  if (current.empty()) return std::unexpected(util::MakeError("invalid configuration: no current context is set"));
  const auto* context = Named(doc->Find("contexts"), current, "context");
  if (!context) return std::unexpected(util::Errorf("invalid configuration: context was not found for specified context: %s", current));
  std::string clusterName = Text(context, "cluster"), userName = Text(context, "user");
  const auto* cluster = Named(doc->Find("clusters"), clusterName, "cluster");
  if (!cluster) return std::unexpected(util::Errorf("invalid configuration: cluster %q not found", clusterName));
  const auto* user = Named(doc->Find("users"), userName, "user");

  ClientConfig cfg;
  // Copies of the config share this list, and its deleter unlinks the temporary files when the
  // last copy goes. It is set before fileOrData first runs, so an early error return also removes
  // the files written up to then.
  cfg.ownedFiles = std::shared_ptr<std::vector<std::string>>(new std::vector<std::string>, [](auto* v) {
    for (const auto& f : *v) unlink(f.c_str());
    delete v;
  });
  cfg.host = Text(cluster, "server");
  if (cfg.host.empty()) return std::unexpected(util::MakeError("invalid configuration: no server found for cluster"));
  // A missing or unrecognised value counts as false.
  cfg.insecure = util::ParseBoolWords(Text(cluster, "insecure-skip-tls-verify"), util::kTrueFalse).value_or(false);
  // Inline data wins when both forms are given. It is decoded from base64 and written to a
  // temporary file, because the config carries certificates and keys by path.
  auto fileOrData = [&](const util::YamlNode* m, std::string_view fileKey, std::string_view dataKey,
                        std::string& out) -> util::Error {
    if (auto data = Text(m, dataKey); !data.empty()) {
      auto raw = util::Base64StdEncoding().Decode(data);
      if (!raw) return util::Errorf("invalid %s in the kubeconfig: %w", dataKey, raw.error());
      auto file = WritePrivate(*raw, dataKey);
      if (!file) return file.error();
      cfg.ownedFiles->push_back(*file);
      out = *file;
    } else {
      out = Resolve(base, Text(m, fileKey));
    }
    return {};
  };
  if (auto err = fileOrData(cluster, "certificate-authority", "certificate-authority-data", cfg.caFile)) {
    return std::unexpected(err);
  }
  if (user) {
    if (auto err = fileOrData(user, "client-certificate", "client-certificate-data", cfg.certFile)) {
      return std::unexpected(err);
    }
    if (auto err = fileOrData(user, "client-key", "client-key-data", cfg.keyFile)) return std::unexpected(err);
    // Token and token file may both be set; Headers then prefers the file and falls back on the
    // token.
    cfg.bearerToken = Text(user, "token");
    cfg.tokenFile = Resolve(base, Text(user, "tokenFile"));
  }
  return cfg;
}

std::expected<ClientConfig, util::Error> InClusterConfig(const InClusterSource& src) {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
  // Host and port are looked up separately, so `src` may give one and the environment the other.
  std::string host = src.host.empty() ? env("KUBERNETES_SERVICE_HOST") : src.host;
  std::string port = src.port.empty() ? env("KUBERNETES_SERVICE_PORT") : src.port;
  if (host.empty() || port.empty()) {
    return std::unexpected(util::MakeError(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined"));
  }
  ClientConfig cfg;
  bool v6 = host.find(':') != std::string::npos;
  cfg.host = "https://" + (v6 ? "[" + host + "]" : host) + ":" + port;
  cfg.tokenFile = src.accountDir + "/token";
  // Read once here so that a missing token fails at configuration time. The path is kept as well,
  // and Headers asks for the token again for each request.
  auto token = kubernetes::GetBearerToken(cfg.tokenFile);
  if (!token) return std::unexpected(token.error());
  cfg.bearerToken = *token;
  std::string ca = src.accountDir + "/ca.crt";
  if (auto err = kubernetes::GetCertificateAuthority(ca)) {
    // Logged but not returned as an error: the config goes out with an empty caFile.
    log::Errorf("Expected to load root CA config from %s, but got err: %v", ca, err);
  } else {
    cfg.caFile = ca;
  }
  return cfg;
}

// ---- errors --------------------------------------------------------------------------

std::string ReasonForError(const util::Error& err) {
  // An error without a status, such as a failed connection, has an empty reason, so the tests
  // below are all false for it.
  if (const auto* s = util::As<StatusError>(err)) return s->reason();
  return {};
}
bool IsNotFound(const util::Error& err) { return ReasonForError(err) == "NotFound"; }
bool IsConflict(const util::Error& err) { return ReasonForError(err) == "Conflict"; }
bool IsForbidden(const util::Error& err) { return ReasonForError(err) == "Forbidden"; }
bool IsUnauthorized(const util::Error& err) { return ReasonForError(err) == "Unauthorized"; }
bool IsExpired(const util::Error& err) {
  auto r = ReasonForError(err);
  // A Status body may say "Expired", while a 410 that gives no reason gets "Gone" from
  // ReasonOfCode; both mean the version is no longer kept.
  return r == "Expired" || r == "Gone";
}

namespace {

std::string ReasonOfCode(int code) {
  switch (code) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 406: return "NotAcceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 415: return "UnsupportedMediaType";
    case 422: return "Invalid";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    case 504: return "Timeout";
    default: return "Unknown";
  }
}

}  // namespace

// Prefers what the server says in a Status object and fills only its gaps from the HTTP code: a
// Status with code 410 and no reason becomes "Gone". For other bodies, such as an HTML error page,
// the reason and the message are made from the code and `what`.
util::Error StatusFromResponse(int code, std::string_view body, std::string_view what) {
  // With exceptions off, text that is not JSON comes back as a discarded value, for which
  // is_object is false.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object() && j.value("kind", "") == "Status") {
    std::string reason = j.value("reason", "");
    if (reason.empty()) reason = ReasonOfCode(code);
    std::string message = j.value("message", "");
    if (message.empty()) message = util::Sprintf("the server responded with the status code %d", code);
    std::string group, kind;
    if (auto d = j.find("details"); d != j.end() && d->is_object()) {
      group = d->value("group", "");
      kind = d->value("kind", "");
    }
    // The code inside the Status wins over the HTTP one when both are there.
    return util::Error::Make<StatusError>(j.value("code", code), reason, message, group, kind);
  }
  std::string reason = ReasonOfCode(code);
  std::string message;
  switch (code) {
    case 401: message = "Unauthorized"; break;
    case 403: message = util::Sprintf("forbidden: %s", what); break;
    case 404: message = util::Sprintf("the server could not find the requested resource (%s)", what); break;
    case 409: message = util::Sprintf("the server reported a conflict (%s)", what); break;
    default:
      // Quotes at most 256 bytes of the body, to keep a long error page out of the message.
      message = util::Sprintf("an error on the server (%q) has prevented the request from succeeding (%s)",
                              std::string(body.substr(0, 256)), what);
  }
  return util::Error::Make<StatusError>(code, reason, message);
}

// ---- objects -------------------------------------------------------------------------

namespace {
const nlohmann::json* Meta(const Object& o) {
  // Callers may pass any JSON value: one that is not an object, or has no metadata object, gives
  // null, and MetaText then returns an empty string.
  if (!o.is_object()) return nullptr;
  auto it = o.find("metadata");
  return it != o.end() && it->is_object() ? &*it : nullptr;
}
std::string MetaText(const Object& o, const char* key) {
  const auto* m = Meta(o);
  if (!m) return {};
  auto it = m->find(key);
  // The type is checked before the read, because get throws when the value is not a string.
  return it != m->end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::string NamespaceOf(const Object& o) { return MetaText(o, "namespace"); }
std::string NameOf(const Object& o) { return MetaText(o, "name"); }
std::string ResourceVersionOf(const Object& o) { return MetaText(o, "resourceVersion"); }
std::string UIDOf(const Object& o) { return MetaText(o, "uid"); }

// Escapes everything but letters, digits and - . _ ~, the slash included, so a name cannot add a
// level to the path: "a/b" becomes "a%2Fb".
std::string PathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taken as unsigned: where char is signed, a byte from 0x80 up would be negative, which isalnum
  // does not allow and which would index outside `hex`.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
// A space becomes %20, not a plus sign, and the selector "spec.nodeName=" becomes
// "spec.nodeName%3D".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Unset options are left out, and with none set the result is empty, so it can be appended to a
// path as it is. A list with limit 500 and nothing else gives "?limit=500".
std::string Query(const ListOptions& o, bool watch) {
  std::string q;
  auto add = [&](std::string_view k, std::string_view v) {
    q += q.empty() ? "?" : "&";
    q += k;
    q += "=";
    q += QueryEscape(v);
  };
  if (watch) add("watch", "true");
  if (!o.labelSelector.empty()) add("labelSelector", o.labelSelector);
  if (!o.fieldSelector.empty()) add("fieldSelector", o.fieldSelector);
  if (!o.resourceVersion.empty()) add("resourceVersion", o.resourceVersion);
  if (!o.continueToken.empty()) add("continue", o.continueToken);
  if (o.limit > 0) add("limit", std::to_string(o.limit));
  if (o.timeoutSeconds > 0) add("timeoutSeconds", std::to_string(o.timeoutSeconds));
  if (watch && o.allowWatchBookmarks) add("allowWatchBookmarks", "true");
  return q;
}
}  // namespace

// ---- a fast reader of JSON into nlohmann values ------------------------------------------
//
// Watch streams carry many small objects; nlohmann's own parser spends most
// of its time in a character-at-a-time lexer. This reader scans strings in
// runs and builds the same values; anything it does not take (a malformed
// text included) goes to nlohmann's parser, which decides.

namespace {

// Reads in one pass over borrowed text, which must outlive the reader. `p_` is the next unread
// character. A false from a reading method means giving up: the position and the output stay
// wherever they had got to, so the caller must start over with the other parser.
class FastReader {
 public:
  explicit FastReader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  bool Document(nlohmann::json& out) {
    if (!Value(out, 0)) return false;
    Ws();
    // Text after the value, other than white space, is refused.
    return p_ == end_;
  }

 private:
  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Moves `p_` only when all four digits are good. For 20AC, `v` goes 0x2, 0x20, 0x20A, 0x20AC.
  bool Hex4(unsigned& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = Hex(p_[i]);
      if (h < 0) return false;
      v = (v << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return true;
  }

  // Writes one to four bytes by the size of the code point: 0x20AC falls in the third case and
  // gives E2 82 AC. The caller has refused lone surrogates, and a pair reaches 0x10FFFF at most,
  // so four bytes are enough.
  static void Utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // At the opening quote.
  bool String(std::string& out) {
    ++p_;
    // Start of the text not yet copied. Ordinary characters are appended a run at a time, and the
    // mark is set again after each escape.
    const char* run = p_;
    while (true) {
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      if (p_ >= end_) return false;
      out.append(run, static_cast<size_t>(p_ - run));
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return false;  // a control character
      if (++p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!Hex4(cp)) return false;
          // Characters beyond 0xFFFF are escaped as two halves: for D83D and DE00 the sum is
          // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A first half without its second is refused
          // here, a second half alone just below.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          Utf8(out, cp);
          break;
        }
        default: return false;
      }
      run = p_;
    }
  }

  // Checks the JSON grammar by hand before converting, because from_chars also takes forms that
  // JSON forbids, such as "01" and "1.".
  bool Number(nlohmann::json& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !std::isdigit(static_cast<unsigned char>(*p_))) return false;
    if (*p_ == '0' && p_ + 1 < end_ && std::isdigit(static_cast<unsigned char>(p_[1]))) return false;
    while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || !std::isdigit(static_cast<unsigned char>(*p_))) return false;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !std::isdigit(static_cast<unsigned char>(*p_))) return false;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    }
    if (integral) {
      if (*start == '-') {
        int64_t v = 0;
        auto [q, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && q == p_) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        auto [q, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && q == p_) {
          // Kept signed as long as it fits; 9223372036854775808, one above INT64_MAX, is kept
          // unsigned.
          if (v <= static_cast<uint64_t>(INT64_MAX)) {
            out = static_cast<int64_t>(v);
          } else {
            out = v;
          }
          return true;
        }
      }
      return false;  // out of range: nlohmann's parser decides
    }
    double d = 0;
    auto [q, ec] = std::from_chars(start, p_, d);
    // A value that a double cannot hold, such as 1e999, also ends here and is left to the other
    // parser.
    if (ec != std::errc() || q != p_) return false;
    out = d;
    return true;
  }

  // Does not look at what follows the word: "truex" passes here and fails at the next step, which
  // wants a comma, a closing bracket or the end.
  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool Value(nlohmann::json& out, int depth) {
    // Each level of nesting takes a stack frame, so the recursion is bounded; a deeper text is
    // given up here.
    if (depth > 256) return false;
    Ws();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': {
        ++p_;
        out = nlohmann::json::object();
        // Points at the map inside `out`, so entries go straight in; `out` must not change its
        // type while the reference is in use.
        auto& obj = *out.get_ptr<nlohmann::json::object_t*>();
        Ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        while (true) {
          Ws();
          // Also reached after a comma, so a trailing comma as in {"a":1,} is refused.
          if (p_ >= end_ || *p_ != '"') return false;
          std::string key;
          if (!String(key)) return false;
          Ws();
          if (p_ >= end_ || *p_ != ':') return false;
          ++p_;
          nlohmann::json v;
          if (!Value(v, depth + 1)) return false;
          // A repeated key keeps its last value, as nlohmann's parser does.
          obj.insert_or_assign(std::move(key), std::move(v));
          Ws();
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
          }
          if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
          }
          return false;
        }
      }
      case '[': {
        ++p_;
        out = nlohmann::json::array();
        auto& arr = *out.get_ptr<nlohmann::json::array_t*>();
        Ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        while (true) {
          // The element is added as null and then filled in place, which saves a move. The
          // reference holds because `arr` does not grow until Value returns.
          arr.emplace_back();
          if (!Value(arr.back(), depth + 1)) return false;
          Ws();
          if (p_ < end_ && *p_ == ',') {
            ++p_;
            continue;
          }
          if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
          }
          return false;
        }
      }
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = nullptr;
        return true;
      // Whatever starts with another character must be a number; Number refuses the rest.
      default: return Number(out);
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::expected<Object, util::Error> DecodeJSON(std::string_view text) {
  // Objects are copied, compared and written back out by walks that recurse
  // once per level: a deep answer is refused before anything is built.
  if (util::Error err = util::CheckJSONDepth(text)) return std::unexpected(std::move(err));
  nlohmann::json out;
  FastReader r(text);
  if (r.Document(out)) return out;
  // Parses the text again from its start and overwrites what the fast reader had built. Malformed
  // text gives a discarded value here, not an exception.
  out = nlohmann::json::parse(text, nullptr, false);
  if (out.is_discarded()) return std::unexpected(util::Error("invalid JSON text"));
  return out;
}

// For callers that test is_discarded instead of taking an error: text that is too deep and text
// that is malformed look the same to them.
nlohmann::json ParseJSON(std::string_view text) {
  auto j = DecodeJSON(text);
  return j ? std::move(*j) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// ---- watch decoding ------------------------------------------------------------------

std::expected<WatchEvent, util::Error> DecodeWatchLine(std::string_view line) {
  auto decoded = DecodeJSON(line);
  // A line nested too deep is reported with the decoder's own error. Any other line that fails to
  // decode becomes a null object, which the next check refuses, quoting its first 200 bytes.
  if (!decoded && util::JSONNestedDeeper(line)) {
    return std::unexpected(util::Errorf("unable to decode a watch event: %v", decoded.error()));
  }
  Object j = decoded ? std::move(*decoded) : Object();
  if (!j.is_object()) return std::unexpected(util::Errorf("unable to decode a watch event: %q", std::string(line.substr(0, 200))));
  WatchEvent ev;
  auto t = j.find("type");
  auto o = j.find("object");
  // The object must be present, but its own shape is not checked here.
  if (t == j.end() || !t->is_string() || o == j.end()) {
    return std::unexpected(util::Errorf("unable to decode a watch event: %q", std::string(line.substr(0, 200))));
  }
  ev.type = t->get<std::string>();
  ev.object = std::make_shared<Object>(std::move(*o));
  return ev;
}

// Takes the stream in pieces cut at any place and keeps an unfinished line in `pending_`. After
// "ab", the piece "c\nde" completes and handles the line "abc" and leaves "de" waiting. False
// means stop: either a line did not decode, which sets `err_`, or the callback returned false,
// which does not.
bool WatchDecoder::Feed(std::string_view piece, const std::function<bool(WatchEvent&&)>& onEvent) {
  auto handle = [&](std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    // Blank lines are passed over and do not end the watch.
    if (line.empty()) return true;
    auto ev = DecodeWatchLine(line);
    if (!ev) {
      err_ = ev.error();
      return false;
    }
    return onEvent(std::move(*ev));
  };
  size_t start = 0;
  if (!pending_.empty()) {
    size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      return true;
    }
    pending_.append(piece.substr(0, nl));
    std::string line = std::move(pending_);
    // A moved-from string has no promised content, and the next call decides by whether this one
    // is empty.
    pending_.clear();
    if (!handle(line)) return false;
    start = nl + 1;
  }
  // Lines that lie whole inside the piece are decoded from it directly, without a copy.
  while (start < piece.size()) {
    size_t nl = piece.find('\n', start);
    if (nl == std::string_view::npos) {
      pending_.assign(piece.substr(start));
      break;
    }
    if (!handle(piece.substr(start, nl - start))) return false;
    start = nl + 1;
  }
  return true;
}

// ---- warnings --------------------------------------------------------------------------

std::optional<std::string> WarningToLog(std::string_view header) {
  // `299 <agent> "<text>" [date]`
  if (!header.starts_with("299 ")) return std::nullopt;
  size_t q = header.find('"');
  if (q == std::string_view::npos) return std::nullopt;
  std::string text;
  for (size_t i = q + 1; i < header.size(); ++i) {
    // A backslash keeps the character after it as it stands, so an escaped quote does not end the
    // text.
    if (header[i] == '\\' && i + 1 < header.size()) {
      text.push_back(header[++i]);
    } else if (header[i] == '"') {
      break;
    } else {
      text.push_back(header[i]);
    }
  }
  // The notice is compared whole, so a warning that merely contains it is still returned.
  if (text.empty() || text == "v1 ComponentStatus is deprecated in v1.19+") return std::nullopt;
  return text;
}

void HandleWarningHeader(std::string_view header) {
  if (auto text = WarningToLog(header)) log::Warnf("%s", *text);
}

// ---- client ----------------------------------------------------------------------------

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)), requests_(std::make_shared<std::atomic<uint64_t>>(0)) {}
Client::~Client() = default;

// Does its checks before it builds anything: the host must parse as an http or https URL, and the
// certificate and key must load, so bad settings fail here and not at the first request.
std::expected<std::shared_ptr<Client>, util::Error> Client::New(ClientConfig cfg) {
  auto u = util::ParseURL(cfg.host);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) {
    return std::unexpected(util::Errorf("host must be a URL or a host:port pair: %q", cfg.host));
  }
  while (!cfg.host.empty() && cfg.host.back() == '/') cfg.host.pop_back();
  // One path alone is enough to run the check, so half a pair is not passed over.
  if (!cfg.certFile.empty() || !cfg.keyFile.empty()) {
    if (auto err = kubernetes::GetCertificates(cfg.certFile, cfg.keyFile)) return std::unexpected(err);
  }
  http::TransportSettings ts;
  ts.skip_ssl_validation = cfg.insecure;
  ts.caFile = cfg.caFile;
  ts.clientCertFile = cfg.certFile;
  ts.clientKeyFile = cfg.keyFile;
  // Direct connections: the API server is never reached through the
  // agent's outgoing proxy.
  auto transport = std::make_shared<http::Transport>(ts, http::ProxyFunc{});
  // `cfg` is moved from here on, so the settings are read from `c->cfg_` below.
  std::shared_ptr<Client> c(new Client(std::move(cfg)));
  // Both clients share one transport. Only this one gets the configured timeout, which would
  // otherwise also apply to a watch that is meant to stay open.
  c->http_ = std::make_unique<http::Client>(transport, c->cfg_.timeout);
  c->stream_ = std::make_unique<http::Client>(transport, util::Duration{});
  return c;
}

uint64_t Client::Requests() const { return requests_->load(); }

// Built anew for each request, so that the token file is asked each time. Its token wins, the
// configured one stands in when the file cannot be read, and with neither no Authorization header
// is sent.
std::vector<std::pair<std::string, std::string>> Client::Headers() const {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("Accept", "application/json");
  std::string token = cfg_.bearerToken;
  if (!cfg_.tokenFile.empty()) {
    if (auto t = kubernetes::GetBearerToken(cfg_.tokenFile)) token = *t;
  }
  if (!token.empty()) h.emplace_back("Authorization", "Bearer " + token);
  return h;
}

// The core group has an empty name and lives under /api, the others under /apis. Pod "web" in
// namespace "shop" gives /api/v1/namespaces/shop/pods/web; deployments of group "apps" with no
// namespace give /apis/apps/v1/deployments.
std::string Client::ResourcePath(const Resource& r, std::string_view ns, std::string_view name) {
  std::string p = r.group.empty() ? "/api/" : util::Sprintf("/apis/%s/", r.group);
  p += r.version;
  // A namespace given for a cluster-wide resource is ignored.
  if (r.namespaced && !ns.empty()) p += "/namespaces/" + PathSegment(ns);
  p += '/';
  p += r.resource;
  if (!name.empty()) p += "/" + PathSegment(name);
  return p;
}

std::expected<std::string, util::Error> Client::Send(std::string_view method, const std::string& path,
                                                     const std::string* body, const util::Context& ctx,
                                                     std::string_view what) {
  http::Request req;
  req.method = std::string(method);
  // New took the trailing slashes off the host, so `path` must begin with one.
  req.url = cfg_.host + path;
  req.headers = Headers();
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.ctx = ctx;
  // Counted before sending, so requests that fail are in the total too.
  requests_->fetch_add(1);
  auto resp = http_->Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Done before the status check, so that a refused request logs its warnings as well.
  for (const auto& [k, v] : resp->headers) {
    if (http::CanonicalHeaderKey(k) == "Warning") HandleWarningHeader(v);
  }
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(StatusFromResponse(resp->status, resp->body, what));
  }
  return std::move(resp->body);
}

namespace {
std::string What(std::string_view verb, const Resource& r, std::string_view name) {
  std::string w = util::Sprintf("%s %s", verb, r.resource);
  if (!name.empty()) w += " " + std::string(name);
  return w;
}
std::expected<Object, util::Error> ParseObject(const std::string& body) {
  auto j = DecodeJSON(body);
  if (!j) return std::unexpected(util::Errorf("unable to decode the server's answer as JSON: %v", j.error()));
  return j;
}
}  // namespace

std::expected<Object, util::Error> Client::Get(const Resource& r, std::string_view ns, std::string_view name,
                                               const util::Context& ctx) {
  auto body = Send("GET", ResourcePath(r, ns, name), nullptr, ctx, What("get", r, name));
  if (!body) return std::unexpected(body.error());
  return ParseObject(*body);
}

// Fetches one page. The caller asks for the next by passing the returned continue token back in
// the options; an empty token marks the last page.
std::expected<ObjectList, util::Error> Client::List(const Resource& r, std::string_view ns, const ListOptions& opts,
                                                    const util::Context& ctx) {
  auto body = Send("GET", ResourcePath(r, ns) + Query(opts, false), nullptr, ctx, What("get", r, {}));
  if (!body) {
    // A refusal without details names the resource asked for.
    const auto* st = util::AsExact<StatusError>(body.error());
    if (st && st->kind().empty()) {
      // Code, reason and message are carried over, so IsNotFound, IsExpired and the like answer as
      // before.
      return std::unexpected(util::Error::Make<StatusError>(st->code(), st->reason(), st->Message(),
                                                            std::string(r.group), std::string(r.resource)));
    }
    return std::unexpected(body.error());
  }
  auto j = ParseObject(*body);
  if (!j) return std::unexpected(j.error());
  ObjectList out;
  if (auto m = j->find("metadata"); m != j->end() && m->is_object()) {
    out.resourceVersion = m->value("resourceVersion", "");
    out.continueToken = m->value("continue", "");
  }
  // Anything but an array, null included, gives an empty list and not an error.
  if (auto items = j->find("items"); items != j->end() && items->is_array()) {
    out.items.reserve(items->size());
    for (auto& it : *items) out.items.push_back(std::move(it));
  }
  return out;
}

std::expected<Object, util::Error> Client::Create(const Resource& r, std::string_view ns, const Object& obj,
                                                  const util::Context& ctx) {
  std::string payload = obj.dump();
  // Posts to the collection's path; the object's name serves only the error text and may be empty,
  // unlike in Update.
  auto body = Send("POST", ResourcePath(r, ns), &payload, ctx, What("create", r, NameOf(obj)));
  if (!body) return std::unexpected(body.error());
  return ParseObject(*body);
}

std::expected<Object, util::Error> Client::Update(const Resource& r, std::string_view ns, const Object& obj,
                                                  const util::Context& ctx) {
  std::string name = NameOf(obj);
  // With an empty name ResourcePath would return the path of the whole collection.
  if (name.empty()) return std::unexpected(util::MakeError("resource name may not be empty"));
  std::string payload = obj.dump();
  auto body = Send("PUT", ResourcePath(r, ns, name), &payload, ctx, What("update", r, name));
  if (!body) return std::unexpected(body.error());
  return ParseObject(*body);
}

// The answer's body is dropped. Deleting an object that is already gone returns the server's
// error, which callers can tell apart with IsNotFound.
util::Error Client::Delete(const Resource& r, std::string_view ns, std::string_view name, const util::Context& ctx) {
  auto body = Send("DELETE", ResourcePath(r, ns, name), nullptr, ctx, What("delete", r, name));
  return body ? util::Error() : body.error();
}

// The path is sent as given, without escaping, and the body comes back undecoded.
std::expected<std::string, util::Error> Client::GetPath(std::string_view path, const util::Context& ctx) {
  return Send("GET", std::string(path), nullptr, ctx, std::string("get ") + std::string(path));
}

// Blocks while the stream is open and calls `onEvent` from the body sink, on whatever thread the
// HTTP client runs it. A refusal, a failed connection and a line that does not decode come back as
// errors.
util::Error Client::Watch(const Resource& r, std::string_view ns, const ListOptions& opts, const util::Context& ctx,
                          const std::function<bool(WatchEvent&&)>& onEvent) {
  http::Request req;
  req.url = cfg_.host + ResourcePath(r, ns) + Query(opts, true);
  req.headers = Headers();
  req.ctx = ctx;
  WatchDecoder decoder;
  std::string errorBody;
  bool stopped = false;
  req.bodySink = [&](int status, std::string_view piece) {
    if (status < 200 || status > 299) {
      // A refusal's body holds no events, so it is gathered for StatusFromResponse. Pieces are
      // added whole until 65536 bytes are reached, so the total may end a little above that; later
      // ones are read and dropped.
      if (errorBody.size() < 65536) errorBody.append(piece);
      return true;
    }
    if (!decoder.Feed(piece, onEvent)) {
      stopped = true;
      return false;
    }
    return true;
  };
  requests_->fetch_add(1);
  auto resp = stream_->Do(req);
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return StatusFromResponse(resp->status, errorBody, What("watch", r, {}));
  // `stopped` is also set when `onEvent` asked to end; the decoder then has no error, and the
  // watch ends without one.
  if (stopped && decoder.error()) return decoder.error();
  return {};
}

}  // namespace kelvane::apiserver
