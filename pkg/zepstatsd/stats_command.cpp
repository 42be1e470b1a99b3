#include "pkg/zepstatsd/stats_command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <istream>
#include "pkg/util/nlohmann/json.h"
#include <ostream>
#include <string>

#include "pkg/config/config.h"
#include "pkg/util/log/log.h"
#include "pkg/util/poll.h"
#include "pkg/util/strfmt.h"
#include "pkg/zepstatsd/debug_stats.h"
#include "pkg/zepstatsd/server.h"

namespace kelvane::zepstatsd {
namespace {

std::string ErrorBody(std::string_view error, std::string_view errorType) {
  nlohmann::json doc = nlohmann::json::object();
  doc["error"] = std::string(error);
  if (!errorType.empty()) doc["error_type"] = std::string(errorType);
  return doc.dump();
}

// "Connection refused" -> "connection refused", as network errors read in
// this system's messages.
std::string ErrText(int err) {
  std::string t = std::strerror(err);
  if (t.size() > 1 && t[0] >= 'A' && t[0] <= 'Z' && !(t[1] >= 'A' && t[1] <= 'Z')) t[0] = static_cast<char>(t[0] + 32);
  return t;
}

// The largest answer read from the agent.
constexpr size_t kMaxAnswer = 256u << 20;

}  // namespace

StatsAnswer ZepstatsdStatsAnswer(const Server* server, const config::Config& cfg) {
  log::Info("Got a request for the Zepstatsd stats.");
  if (!cfg.GetBool("use_zepstatsd") || server == nullptr) {
    return {400, ErrorBody("Zepstatsd not enabled in the Agent configuration", "no server")};
  }
  if (!cfg.GetBool("zepstatsd_metrics_stats_enable")) {
    return {400, ErrorBody("Zepstatsd metrics stats not enabled in the Agent configuration", "not enabled")};
  }
  auto json = server->GetJSONDebugStats();
  if (!json) {
    log::Errorf("Error getting marshalled Zepstatsd stats: %s", json.error());
    return {500, ErrorBody(json.error().message(), "")};
  }
  return {200, std::move(*json)};
}

StatsFetcher DefaultStatsFetcher(const config::Config& cfg, util::Duration timeout) {
  const std::string port = cfg.GetString("expvar_port");
  return [port, timeout]() -> std::expected<StatsAnswer, util::Error> {
    const std::string url = "http://127.0.0.1:" + port + kStatsRoute;
    auto fail = [&](const std::string& why) {
      return std::unexpected(util::Error("Get \"" + url + "\": " + why));
    };
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return fail("invalid port " + util::Quote(port));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(ErrText(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto wait = [&](short events) -> bool {
      pollfd pfd{fd, events, 0};
      return util::PollUntil(&pfd, 1, deadline) > 0;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (errno != EINPROGRESS) return fail("dial tcp 127.0.0.1:" + port + ": connect: " + ErrText(errno));
      if (!wait(POLLOUT)) return fail("dial tcp 127.0.0.1:" + port + ": i/o timeout");
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return fail("dial tcp 127.0.0.1:" + port + ": connect: " + ErrText(soerr));
    }
    const std::string req = std::string("GET ") + kStatsRoute + " HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    size_t off = 0;
    while (off < req.size()) {
      if (!wait(POLLOUT)) return fail("i/o timeout");
      const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(ErrText(errno));
      }
      off += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[16384];
    for (;;) {
      if (!wait(POLLIN)) return fail("i/o timeout");
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(ErrText(errno));
      }
      raw.append(buf, static_cast<size_t>(n));
      if (raw.size() > kMaxAnswer) return fail("answer too large");
    }
    // "HTTP/1.x NNN ..." then headers, a blank line, the body.
    const auto headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 5, "HTTP/") != 0 || headEnd == std::string::npos) return fail("malformed HTTP response");
    const auto sp = raw.find(' ');
    if (sp == std::string::npos || sp + 4 > raw.size()) return fail("malformed HTTP response");
    StatsAnswer a;
    try {
      a.status = std::stoi(raw.substr(sp + 1, 3));
    } catch (...) {
      return fail("malformed HTTP response");
    }
    a.body = raw.substr(headEnd + 4);
    return a;
  };
}

util::Error RunZepstatsdStats(const StatsCommandOptions& opts, const StatsFetcher& fetch, std::ostream& out,
                              std::istream& in) {
  out << "Getting the zepstatsd stats from the agent.\n\n";
  auto answer = fetch();
  util::Error reqErr;
  if (!answer) {
    reqErr = answer.error();
  } else if (answer->status != 200) {
    // A refusal or a failure of the agent: its JSON says which.
    std::string text = util::Sprintf("Non-200 response code: %d", answer->status);
    std::string errorType;
    try {
      const auto doc = nlohmann::json::parse(answer->body);
      if (doc.is_object()) {
        if (auto it = doc.find("error"); it != doc.end() && it->is_string()) text = it->get<std::string>();
        if (auto it = doc.find("error_type"); it != doc.end() && it->is_string()) errorType = it->get<std::string>();
      }
    } catch (const nlohmann::json::exception&) {
    }
    if (!errorType.empty()) {
      out << text << "\n";
      return {};
    }
    reqErr = util::Error(text);
  }
  if (reqErr) {
    out << util::Sprintf(
        "Could not reach agent: %v \nMake sure the agent is running before requesting the zepstatsd stats and "
        "contact support if you continue having issues. \n",
        reqErr);
    return reqErr;
  }

  std::string text;
  if (opts.prettyJSON) {
    try {
      text = nlohmann::ordered_json::parse(answer->body).dump(2);
    } catch (const nlohmann::json::exception& e) {
      return util::Error(e.what());
    }
  } else if (opts.json) {
    text = answer->body;
  } else {
    auto table = FormatDebugStats(answer->body);
    if (!table) {
      out << "Could not format the statistics, the data must be inconsistent. You may want to try the JSON "
             "output. Contact the support if you continue having issues.\n";
      return {};
    }
    text = std::move(*table);
  }

  if (opts.file.empty()) {
    out << text << "\n";
    return {};
  }
  struct stat st;
  if (::stat(opts.file.c_str(), &st) == 0) {
    out << util::Sprintf("'%s' already exists, do you want to overwrite it? [y/N]", opts.file) << std::flush;
    std::string line;
    std::getline(in, line);
    if (line != "y" && line != "Y") {
      out << "Canceling.\n";
      return {};
    }
  }
  int fd = ::open(opts.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string werr;
  if (fd < 0) {
    werr = "open " + opts.file + ": " + ErrText(errno);
  } else {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        werr = "write " + opts.file + ": " + ErrText(errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (!werr.empty()) {
    out << "Error while writing the file (is the location writable by the zr-agent user?): " << werr << "\n";
    return {};
  }
  out << "Zepstatsd stats written in: " << opts.file << "\n";
  return {};
}

}  // namespace kelvane::zepstatsd
