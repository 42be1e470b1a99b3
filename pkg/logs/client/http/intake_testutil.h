// A scripted HTTP intake on loopback for tests: it records every request
// (body un-gzipped) and answers with the statuses it is given, in turn.
//
//   http::testutil::Intake intake({500, 500, 200});   // then 200 for ever
//   endpoint.Host = "127.0.0.1"; endpoint.Port = intake.Port();
//   intake.Requests();   // what arrived
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvane::logs::client::http::testutil {

struct Seen {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string rawBody;
  std::string body;  // gunzipped when the request was gzip-encoded
  std::string Header(std::string_view name) const;
};

class Intake {
 public:
  explicit Intake(std::vector<int> statuses = {}, int thereafter = 200);
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  int Port() const { return port_; }
  std::vector<Seen> Requests() const;
  // Answers nothing until released (or the intake stops).
  void Hang(bool on);

 private:
  void AcceptLoop();
  void Serve(int fd);
  bool ReadMore(int fd, std::string& buf);
  int NextStatus();

  int listen_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> conns_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool hang_ = false;
  std::deque<int> statuses_;
  int thereafter_;
  std::vector<Seen> seen_;
};

std::string Gunzip(std::string_view in);

}  // namespace kelvane::logs::client::http::testutil
