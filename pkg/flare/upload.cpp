// The upload of an archive to the receiver's support endpoint: a HEAD that
// follows redirects to find the final URL, then a multipart POST whose body
// is produced while it is sent (the archive is never held in memory).
//
// The URL carries the API key in its query, as the endpoint wants it: no
// URL is ever logged or put into an error text here.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "pkg/util/nlohmann/json.h"

#include "pkg/config/endpoints.h"
#include "pkg/config/load.h"
#include "pkg/flare/flare_impl.h"
#include "pkg/util/context.h"
#include "pkg/util/curl_cloexec.h"
#include "pkg/util/hostname/hostname.h"
#include "pkg/util/http/http.h"
#include "pkg/util/log/log.h"
#include "pkg/util/strfmt.h"
#include "pkg/version/version.h"

namespace kelvane::flare {
namespace {

constexpr long kFlareUploadTimeoutSeconds = 60;
constexpr size_t kMaxAnswerBody = 1 << 20;

std::string Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += util::Sprintf("%%%02X", static_cast<int>(c));
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return PathEscape(s); }

struct Exchange {
  std::string statusLine;
  std::string contentType;
  std::string body;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (a redirect or a 100 before the real one).
    const size_t sp = line.find(' ');
    x->statusLine = sp == std::string_view::npos ? "" : Trim(line.substr(sp + 1));
    x->contentType.clear();
  } else if (line.size() > 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
    x->contentType = Trim(line.substr(13));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (x->body.size() < kMaxAnswerBody) x->body.append(data, std::min(len, kMaxAnswerBody - x->body.size()));
  return len;
}

// The transport settings every request of the upload shares: proxy, TLS
// and the time limit.
util::Error Configure(CURL* c, config::Config& cfg, const std::string& url, Exchange& x) {
  util::OpenSocketsCloseOnExec(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kFlareUploadTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (cfg.GetBool("skip_ssl_validation")) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (cfg.GetBool("force_tls_12")) curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  // Proxies come from the settings only; the environment's are not used.
  std::string proxy;
  if (auto proxies = config::GetProxies()) {
    auto decide = http::GetProxyTransportFunc(proxies, cfg);
    auto parsed = util::ParseURL(url);
    if (parsed) {
      auto p = decide(*parsed);
      if (!p) return p.error();
      if (*p) proxy = (*p)->String();
    }
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  return {};
}

util::Error CurlError(CURLcode rc, const char* what) {
  return util::Errorf("%s: %s", what, std::string(curl_easy_strerror(rc)));
}

// HEAD, following at most 10 redirects: the URL that answered 200 or 404.
std::expected<std::string, util::Error> ResolveFlarePOSTURL(config::Config& cfg, const std::string& url) {
  CURL* c = curl_easy_init();
  if (!c) return std::unexpected(util::Error("cannot create an HTTP client"));
  Exchange x;
  util::Error err = Configure(c, cfg, url, x);
  if (err) {
    curl_easy_cleanup(c);
    return std::unexpected(err);
  }
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  std::string final = effective ? effective : url;
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return std::unexpected(CurlError(rc, "HEAD of the flare URL"));
  if (status != 200 && status != 404) {
    return std::unexpected(util::Errorf("Could not determine flare URL via redirects: %s", x.statusLine));
  }
  return final;
}

// The multipart body, produced piece by piece as the client asks for it.
class FormReader {
 public:
  FormReader(std::string boundary, std::string caseID, std::string email, std::string archivePath, std::string hostname)
      : boundary_(std::move(boundary)),
        caseID_(std::move(caseID)),
        email_(std::move(email)),
        path_(std::move(archivePath)),
        hostname_(std::move(hostname)) {}
  ~FormReader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Fills `buf`; 0 at the end; CURL_READFUNC_ABORT on a failure (kept in err).
  size_t Read(char* buf, size_t cap) {
    for (;;) {
      if (!pending_.empty()) {
        const size_t n = std::min(cap, pending_.size() - off_);
        std::memcpy(buf, pending_.data() + off_, n);
        off_ += n;
        if (off_ == pending_.size()) {
          pending_.clear();
          off_ = 0;
        }
        return n;
      }
      switch (stage_) {
        case Stage::Head:
          if (!caseID_.empty()) pending_ += Field("case_id", caseID_);
          if (!email_.empty()) pending_ += Field("email", email_);
          pending_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"flare_file\"; filename=\"" +
                      std::filesystem::path(path_).filename().string() +
                      "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
          fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd_ < 0) {
            err = util::Errorf("open %s: %s", path_, std::strerror(errno));
            return CURL_READFUNC_ABORT;
          }
          stage_ = Stage::File;
          continue;
        case Stage::File: {
          const ssize_t n = ::read(fd_, buf, cap);
          if (n < 0) {
            if (errno == EINTR) continue;
            err = util::Errorf("read %s: %s", path_, std::strerror(errno));
            return CURL_READFUNC_ABORT;
          }
          if (n > 0) return static_cast<size_t>(n);
          ::close(fd_);
          fd_ = -1;
          auto v = version::Agent();
          pending_ = "\r\n" + Field("agent_version", v ? v->String() : version::BuildVersion) +
                     Field("hostname", hostname_) + "--" + boundary_ + "--\r\n";
          stage_ = Stage::Done;
          continue;
        }
        case Stage::Done:
          return 0;
      }
    }
  }

  util::Error err;

 private:
  enum class Stage { Head, File, Done };
  std::string Field(const char* name, const std::string& value) const {
    return "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  std::string boundary_, caseID_, email_, path_, hostname_;
  Stage stage_ = Stage::Head;
  int fd_ = -1;
  std::string pending_;
  size_t off_ = 0;
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  return static_cast<FormReader*>(user)->Read(buf, size * n);
}

std::string RandomBoundary() {
  unsigned char rnd[30];
  if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    for (size_t i = 0; i < sizeof rnd; i++) rnd[i] = static_cast<unsigned char>(std::rand());
  }
  std::string out;
  for (unsigned char b : rnd) out += util::Sprintf("%02x", static_cast<int>(b));
  return out;
}

std::expected<HTTPAnswer, util::Error> ReadAndPostFlareFile(config::Config& cfg, const std::string& archivePath,
                                                            const std::string& caseID, const std::string& email,
                                                            const std::string& hostname) {
  const std::string url = MkURL(cfg, caseID);
  auto final = ResolveFlarePOSTURL(cfg, url);
  if (!final) return std::unexpected(final.error());
  CURL* c = curl_easy_init();
  if (!c) return std::unexpected(util::Error("cannot create an HTTP client"));
  Exchange x;
  if (util::Error err = Configure(c, cfg, *final, x)) {
    curl_easy_cleanup(c);
    return std::unexpected(err);
  }
  const std::string boundary = RandomBoundary();
  FormReader form(boundary, caseID, email, archivePath, hostname);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &form);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (form.err) return std::unexpected(form.err);
  if (rc != CURLE_OK) return std::unexpected(CurlError(rc, "POST of the flare"));
  return HTTPAnswer{.status = static_cast<int>(status),
                    .statusLine = x.statusLine,
                    .contentType = x.contentType,
                    .body = std::move(x.body)};
}

}  // namespace

std::string MkURL(const config::Config& cfg, const std::string& caseID) {
  const std::string main = config::GetMainEndpointWithConfig(cfg, config::kInfraURLPrefix, "kel_url");
  auto base = config::AddAgentVersionToDomain(main, "flare");
  std::string url = base ? *base : "";
  url += "/support/flare";
  if (!caseID.empty()) url += "/" + PathEscape(caseID);
  url += "?api_key=" + QueryEscape(Trim(cfg.GetString("api_key")));
  return url;
}

UploadResult AnalyzeResponse(const std::expected<HTTPAnswer, util::Error>& answer, std::string_view apiKey) {
  if (!answer) return UploadResult{"", answer.error()};
  const std::string key = Trim(apiKey);
  if (answer->status == 403) {
    const std::string why = key.empty() ? std::string("API key is missing")
                                        : util::Sprintf("Make sure your API key is valid. API Key ending with: %v",
                                                        key.substr(key.size() > 5 ? key.size() - 5 : 0));
    return UploadResult{"", util::Errorf("HTTP 403 Forbidden: %s", why)};
  }
  util::Error err;
  int64_t caseID = 0;
  std::string serverError;
  if (answer->status == 200) {
    if (answer->contentType.starts_with("application/json")) {
      nlohmann::json j = nlohmann::json::parse(answer->body, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        err = util::Error("invalid character in the answer: not a JSON object");
      } else {
        if (j.contains("case_id") && j["case_id"].is_number_integer()) caseID = j["case_id"].get<int64_t>();
        if (j.contains("error") && j["error"].is_string()) serverError = j["error"].get<std::string>();
      }
    } else if (!answer->contentType.empty()) {
      err = util::Errorf("Server returned unknown content-type %s", answer->contentType);
    } else {
      err = util::Error("Server returned no content-type header");
    }
  } else {
    err = util::Errorf("HTTP %d %s", answer->status, answer->statusLine);
  }
  if (err) {
    return UploadResult{"Error: could not deserialize response body -- Please contact support by email.",
                        util::Errorf("%v\nServer returned:\n%s", err, answer->body.substr(0, 150))};
  }
  if (serverError.empty()) {
    return UploadResult{
        util::Sprintf("Your logs were successfully uploaded. For future reference, your internal case id is %d",
                      caseID),
        {}};
  }
  return UploadResult{
      util::Sprintf("An error occurred while uploading the flare: %s. Please contact support by email.", serverError),
      util::Error(serverError)};
}

UploadResult SendFlareWithHostname(config::Config& cfg, const std::string& archivePath, const std::string& caseID,
                                   const std::string& email, const std::string& hostname) {
  auto answer = ReadAndPostFlareFile(cfg, archivePath, caseID, email, hostname);
  return AnalyzeResponse(answer, cfg.GetString("api_key"));
}

UploadResult SendFlare(config::Config& cfg, const std::string& archivePath, const std::string& caseID,
                       const std::string& email) {
  std::string host = "unknown";
  if (auto hn = hostname::GetHostnameData(util::Background())) host = hn->Hostname;
  return SendFlareWithHostname(cfg, archivePath, caseID, email, host);
}

// ---- Profiles --------------------------------------------------------------------

util::Error CreatePerformanceProfile(const std::string& prefix, const std::string& baseURL, int seconds,
                                     ProfileData& profiles) {
  http::Client client(http::CreateHTTPTransport());
  const std::pair<std::string, std::string> fetches[] = {
      {prefix + "-1st-heap.pprof", baseURL + "/heap"},
      {prefix + "-cpu.pprof", util::Sprintf("%s/profile?seconds=%d", baseURL, seconds)},
      {prefix + "-2nd-heap.pprof", baseURL + "/heap"},
      {prefix + "-mutex.pprof", baseURL + "/mutex"},
      {prefix + "-block.pprof", baseURL + "/block"},
  };
  for (const auto& [name, url] : fetches) {
    auto resp = client.Do(http::Request{
        .method = "GET", .url = url, .headers = {{"Content-Type", "application/json"}}, .maxBodyBytes = 256 << 20});
    if (!resp) return resp.error();
    if (resp->status >= 400) return util::Error(resp->body);
    profiles[name] = std::move(resp->body);
  }
  return {};
}

}  // namespace kelvane::flare
