#include "pkg/util/pprof/uploader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/eventually.h"
#include "pkg/util/http/http.h"

namespace kelvane::pprof {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that answers 200 to every request and keeps
// the raw requests.
class Intake {
 public:
  Intake() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Intake() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/input"; }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[65536];
      size_t want = std::string::npos;
      while (req.size() < want) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = ::read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, n);
        const size_t head = req.find("\r\n\r\n");
        if (head != std::string::npos && want == std::string::npos) {
          const size_t cl = req.find("Content-Length: ");
          want = head + 4 + (cl != std::string::npos ? std::stoul(req.substr(cl + 16)) : 0);
        }
      }
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, ok, sizeof(ok) - 1);
      ::close(c);
      std::lock_guard l(mu_);
      requests_.push_back(req);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

std::shared_ptr<http::Transport> Plain() {
  return std::make_shared<http::Transport>(http::TransportSettings{}, nullptr);
}

profiling::ClientOptions Options(const std::string& url, util::Duration cpu, bool tasks) {
  profiling::ClientOptions o;
  o.target = url;
  o.env = "test";
  o.service = "zephrel-agent";
  o.period = std::chrono::hours(1);
  o.types = {profiling::ProfileType::CPU, profiling::ProfileType::Heap};
  if (tasks) o.types.push_back(profiling::ProfileType::Tasks);
  o.cpuDuration = cpu;
  o.tags = {"version:1.2.3", "k:v"};
  return o;
}

TEST(UploaderTest, OnePostPerProfileWithTheEventAndTheProfiles) {
  Intake intake;
  auto up = NewUploader([] { return std::string("secret-key-123"); }, Plain());
  ASSERT_FALSE(up->Start(Options(intake.URL(), 300ms, true)));
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().size() == 1; }, 20s));
  const auto t0 = std::chrono::steady_clock::now();
  up->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  const std::string r = intake.Requests()[0];
  EXPECT_TRUE(r.starts_with("POST /v1/input ")) << r.substr(0, 100);
  EXPECT_NE(r.find("kel-api-key: secret-key-123\r\n"), std::string::npos);
  EXPECT_EQ(r.find("secret-key-123", r.find("\r\n\r\n")), std::string::npos) << "the key only in its header";
  EXPECT_NE(r.find("Content-Type: multipart/form-data; boundary="), std::string::npos);
  for (const char* part : {"name=\"event\"", "name=\"cpu.prof\"", "name=\"heap.txt\"", "name=\"tasks.txt\""}) {
    EXPECT_NE(r.find(part), std::string::npos) << part;
  }
  EXPECT_NE(r.find("\"service\":\"zephrel-agent\""), std::string::npos);
  EXPECT_NE(r.find("\"tags\":\"version:1.2.3,k:v\""), std::string::npos);
  EXPECT_NE(r.find("\"attachments\":[\"cpu.prof\",\"heap.txt\",\"tasks.txt\"]"), std::string::npos);
  // The CPU profile is gperftools' binary form: its header words 0, 3, 0.
  const size_t cpu = r.find("name=\"cpu.prof\"");
  const size_t data = r.find("\r\n\r\n", cpu) + 4;
  ASSERT_GE(r.size(), data + 24);
  uint64_t words[3];
  std::memcpy(words, r.data() + data, sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(intake.Requests().size(), 1u);
}

TEST(UploaderTest, StopEndsAProfileWithoutAPost) {
  Intake intake;
  auto up = NewUploader([] { return std::string("k"); }, Plain());
  ASSERT_FALSE(up->Start(Options(intake.URL(), 1h, false)));
  std::this_thread::yield();
  const auto t0 = std::chrono::steady_clock::now();
  up->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(intake.Requests().empty());
  // It starts again after a stop.
  ASSERT_FALSE(up->Start(Options(intake.URL(), 100ms, false)));
  ASSERT_TRUE(util::Eventually([&] { return intake.Requests().size() == 1; }, 20s));
  up->Stop();
  EXPECT_EQ(intake.Requests()[0].find("tasks.txt"), std::string::npos);
}

TEST(UploaderTest, MultipartLayout) {
  Upload u{"{}", {{"cpu.prof", "AB"}}};
  EXPECT_EQ(MultipartBody(u, "B"),
            "--B\r\nContent-Disposition: form-data; name=\"event\"; filename=\"event\"\r\nContent-Type: "
            "application/json\r\n\r\n{}\r\n--B\r\nContent-Disposition: form-data; name=\"cpu.prof\"; "
            "filename=\"cpu.prof\"\r\nContent-Type: application/octet-stream\r\n\r\nAB\r\n--B--\r\n");
}

}  // namespace
}  // namespace kelvane::pprof
