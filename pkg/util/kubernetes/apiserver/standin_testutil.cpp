#include "pkg/util/kubernetes/apiserver/standin_testutil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/util/nlohmann/json.h"

#include "pkg/util/source_dir_testutil.h"

namespace kelvane::apiserver::testutil {

namespace {
bool ReadLine(int fd, std::string& buf, std::string& line) {
  while (true) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    char tmp[4096];
    ssize_t n = read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
}
}  // namespace

Standin::Standin(const std::string& folder, std::string token, int window) : token_(std::move(token)) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
  std::string script = kelvane::testutil::SourceDir() + "/test/apiserver_standin.py";
  std::string w = std::to_string(window);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    close(toChild[1]);
    close(fromChild[0]);
    execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), "--token", token_.c_str(), "--window",
          w.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(toChild[0]);
  close(fromChild[1]);
  in_ = toChild[1];
  out_ = fromChild[0];
  std::string line;
  if (!ReadLine(out_, buf_, line)) return;
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return;
  port_ = j.value("port", 0);
  url_ = j.value("url", "");
  ca_ = j.value("ca", "");
}

Standin::~Standin() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    int st = 0;
    // Closing its input ends it; a kill only if it hangs.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(10000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
  }
  if (out_ >= 0) close(out_);
}

ClientConfig Standin::Config() const {
  ClientConfig c;
  c.host = url_;
  c.caFile = ca_;
  c.bearerToken = token_;
  c.timeout = std::chrono::seconds(10);
  return c;
}

std::string Standin::WriteKubeconfig(const std::string& path, const std::string& token) const {
  nlohmann::json j = {
      {"apiVersion", "v1"},
      {"kind", "Config"},
      {"current-context", "standin"},
      {"clusters", {{{"name", "standin"}, {"cluster", {{"server", url_}, {"certificate-authority", ca_}}}}}},
      {"users", {{{"name", "agent"}, {"user", {{"token", token.empty() ? token_ : token}}}}}},
      {"contexts", {{{"name", "standin"}, {"context", {{"cluster", "standin"}, {"user", "agent"}}}}}},
  };
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return {};
  std::string text = j.dump();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
  return path;
}

long Standin::Command(const std::string& line) {
  std::string l = line + "\n";
  if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return -1;
  std::string ack;
  if (!ReadLine(out_, buf_, ack)) return -1;
  auto j = nlohmann::json::parse(ack, nullptr, false);
  return j.is_object() ? j.value("rv", -1L) : -1;
}

long Standin::Put(std::string_view resource, std::string_view objectJson) {
  nlohmann::json cmd = {"put", resource, nlohmann::json::parse(objectJson)};
  return Command(cmd.dump());
}
long Standin::Remove(std::string_view resource, std::string_view ns, std::string_view name) {
  return Command(nlohmann::json({"remove", resource, ns, name}).dump());
}
long Standin::Deny(std::string_view resource, std::string_view verb) {
  nlohmann::json v = verb.empty() ? nlohmann::json(nullptr) : nlohmann::json(verb);
  return Command(nlohmann::json({"deny", resource, v}).dump());
}
long Standin::Allow(std::string_view resource, std::string_view verb) {
  nlohmann::json v = verb.empty() ? nlohmann::json(nullptr) : nlohmann::json(verb);
  return Command(nlohmann::json({"allow", resource, v}).dump());
}
long Standin::Window(int n) { return Command(nlohmann::json({"window", n}).dump()); }
long Standin::Expire() { return Command(R"(["expire"])"); }
long Standin::Drop(std::string_view resource, std::string_view ns, std::string_view name) {
  return Command(nlohmann::json({"drop", resource, ns, name}).dump());
}

long Standin::Absent(std::string_view resource) { return Command(nlohmann::json({"absent", resource}).dump()); }

long Standin::Present(std::string_view resource) { return Command(nlohmann::json({"present", resource}).dump()); }

}  // namespace kelvane::apiserver::testutil
