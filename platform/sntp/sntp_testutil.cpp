/*
 * Starts a time server as a child process for the tests, either the scripted Python responder or a
 * real chronyd, and returns a Peer that knows its port. Each gets a temporary directory for its
 * files and log, and is polled until ready: the responder by the port file it writes, chronyd by a
 * Query whose answer passes Validate. The Peer takes over directory and process as soon as they
 * exist, so an early error return also ends the child and removes the directory.
 */
#include "platform/sntp/sntp_testutil.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "pkg/util/source_dir_testutil.h"
#include "pkg/util/strfmt.h"
#include "platform/sntp/sntp.h"

extern char** environ;

namespace kelvane::platform::sntp::testutil {
namespace {

namespace fs = std::filesystem;

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kelvane-sntp-XXXXXX").string();
  // The name is completed in place; on failure the empty result makes the Peer's destructor skip
  // the removal.
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// `args` must not be empty, and args[0] must be a path, because posix_spawn does not search PATH.
std::expected<pid_t, util::Error> Spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: stderr becomes a copy of the already redirected stdout, so both
  // share one file and one position.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  // The pointers are borrowed from `args`, which outlives the call; the cast only suits the
  // signature.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) return std::unexpected(util::Errorf("cannot start %s: %s", args[0], std::strerror(rc)));
  return pid;
}

// A UDP port on loopback that is free now.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. If
  // either call fails, the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// waitpid gives 0 only for a child still running. One that has ended is reaped by this very call,
// and its pid as result counts as not alive.
bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

}  // namespace

std::string Peer::ResponderPath() { return ::kelvane::testutil::SourceDir() + "/test/sntp_responder.py"; }

std::string Peer::ChronydPath() {
  // A path from the environment is taken as it is, without the access test used for the fixed
  // ones; an empty value counts as unset.
  if (const char* env = std::getenv("KELVANE_CHRONYD"); env && *env) return env;
  for (const char* p : {"/usr/sbin/chronyd", "/opt/kelvane-deps/chrony/usr/sbin/chronyd"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

std::expected<std::unique_ptr<Peer>, util::Error> Peer::Responder(const std::string& mode, double offset) {
  std::unique_ptr<Peer> peer(new Peer);
  peer->dir_ = TempDir();
  const std::string portFile = peer->dir_ + "/port";
  auto pid = Spawn({"/usr/bin/python3", ResponderPath(), "--mode", mode, "--offset", util::Sprintf("%v", offset),
                    "--port-file", portFile},
                   peer->dir_ + "/log");
  if (!pid) return std::unexpected(pid.error());
  peer->pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew each round, because the file does not exist until the responder has its port. A
    // missing or empty file just fails the read and leads to another try.
    std::ifstream in(portFile);
    if (in >> peer->port_ && peer->port_ > 0) return peer;
    if (!Alive(peer->pid_)) return std::unexpected(util::Error("the responder exited"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling its start, not a fixed wait
  }
  return std::unexpected(util::Error("the responder did not start"));
}

std::expected<std::unique_ptr<Peer>, util::Error> Peer::Chronyd() {
  const std::string chronyd = ChronydPath();
  // A null peer and no error, so that the caller can skip its test.
  if (chronyd.empty()) return std::unique_ptr<Peer>();
  std::unique_ptr<Peer> peer(new Peer);
  peer->dir_ = TempDir();
  peer->port_ = FreePort();
  const std::string conf = peer->dir_ + "/chrony.conf";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // chronyd reads it.
  std::ofstream(conf) << "port " << peer->port_
                      << "\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                      << "pidfile " << peer->dir_ << "/chronyd.pid\nbindcmdaddress " << peer->dir_ << "/chronyd.sock\n";
  // -x keeps chronyd from touching the system clock. -d keeps it in the foreground, so the pid
  // stays that of the server and its messages reach the log.
  auto pid = Spawn({chronyd, "-x", "-d", "-u", "root", "-f", conf}, peer->dir_ + "/log");
  if (!pid) return std::unexpected(pid.error());
  peer->pid_ = *pid;
  // It answers with a usable reply after about two seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive(peer->pid_)) return std::unexpected(util::Error("chronyd exited; see " + peer->dir_ + "/log"));
    auto r = Query("127.0.0.1", {.timeout = std::chrono::milliseconds(200), .version = 3, .port = peer->port_});
    // A timeout and an answer that fails Validate both mean not ready yet, and are tried again
    // after 100 ms.
    if (r && !r->Validate()) return peer;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(util::Error("chronyd gave no valid answer within 30 s"));
}

Peer::~Peer() {
  // A pid of 0 or below would make kill signal a whole group or more. Waiting for the end before
  // the removal keeps the server from writing into a directory that is being deleted.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace kelvane::platform::sntp::testutil
