// Tests only: the local test receiver (tools/test_receiver.py) in its own
// process on a loopback port, scripted and read through its control API.
//
//   testutil::Receiver rx;                       // starts it, waits for the port
//   rx.SetScript(R"([{"path": "/api/", "responses": [{"status": 500, "times": 3}, {"status": 200}]}])");
//   ... send to rx.URL() ...
//   auto reqs = rx.WaitForRequests(4, "/api/");  // polls against a deadline
//
// The script is found in the checkout the test was built from.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/http/http.h"
#include "pkg/util/source_dir_testutil.h"

extern char** environ;

namespace kelvane::testutil {

class Receiver {
 public:
  // On `port`, or on a port the system picks (0).
  explicit Receiver(int port = 0) {
    dir_ = std::filesystem::temp_directory_path() /
           ("kel-rx-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    const std::string script = SourceDir() + "/tools/test_receiver.py";
    const std::string portFile = (dir_ / "port").string();
    std::vector<std::string> args = {"/usr/bin/python3",   script,        "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "--port-file", portFile, "--quiet"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the test receiver");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(portFile);
      int port = 0;
      if (in >> port && port > 0) {
        port_ = port;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (port_ == 0) {
      Stop();
      throw std::runtime_error("the test receiver did not start");
    }
    transport_ = std::make_shared<http::Transport>(http::TransportSettings{}, nullptr);
  }
  ~Receiver() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }

  // The process ends: the port refuses connections from now on.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  void SetScript(const std::string& rules_json) {
    auto r = control("POST", "/_receiver/script", rules_json);
    if (r.status != 200) throw std::runtime_error("script refused: " + r.body);
  }

  void Reset() { control("POST", "/_receiver/reset", ""); }

  std::vector<nlohmann::json> Requests(const std::string& path_prefix = "") {
    std::string q = "/_receiver/requests";
    if (!path_prefix.empty()) q += "?path_prefix=" + path_prefix;
    auto r = control("GET", q, "");
    std::vector<nlohmann::json> out;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (doc.is_object() && doc.contains("requests")) {
      for (auto& x : doc["requests"]) out.push_back(x);
    }
    return out;
  }

  // Polls until at least n requests under the prefix were recorded (or the
  // deadline passes) and returns them.
  std::vector<nlohmann::json> WaitForRequests(size_t n, const std::string& path_prefix = "",
                                              std::chrono::seconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<nlohmann::json> got;
    while (true) {
      got = Requests(path_prefix);
      if (got.size() >= n || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The values of one header of a recorded request (any case).
  static std::vector<std::string> HeaderValues(const nlohmann::json& req, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& kv : req["headers"]) {
      std::string k = kv[0].get<std::string>();
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(kv[1].get<std::string>());
      }
    }
    return out;
  }

  static std::string Body(const nlohmann::json& req) {
    return req["body_text"].is_string() ? req["body_text"].get<std::string>() : std::string();
  }

  // A loopback port with nothing listening on it.
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    return port;
  }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  http::Response control(const std::string& method, const std::string& path, const std::string& body) {
    http::Request req;
    req.method = method;
    req.url = URL() + path;
    req.body = body;
    if (!body.empty()) req.headers = {{"Content-Type", "application/json"}};
    auto r = transport_->RoundTrip(req, std::chrono::seconds(10));
    if (!r) throw std::runtime_error("receiver control call failed: " + r.error().message());
    return *r;
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::shared_ptr<http::Transport> transport_;
};

}  // namespace kelvane::testutil
