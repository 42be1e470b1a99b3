// Watching the configuration file: the folder that holds it is watched (so
// a file replaced by a rename is noticed) and the file is read again when
// it is written, created, or its resolved path changes.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pkg/cascara/cascara.h"
#include "pkg/cascara/diag.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"

namespace kelvane::cascara {
namespace {

std::string CleanPath(const std::string& p) {
  // Collapse "//" and "/./"; enough for comparing a folder entry with the
  // file name the store found.
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] == '/' && !out.empty() && out.back() == '/') continue;
    if (p[i] == '.' && (i + 1 == p.size() || p[i + 1] == '/') && !out.empty() && out.back() == '/') {
      i++;
      continue;
    }
    out += p[i];
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return "";
  return buf;
}

unsigned OpOf(uint32_t mask) {
  unsigned op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= ConfigChangeEvent::kCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) op |= ConfigChangeEvent::kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= ConfigChangeEvent::kRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= ConfigChangeEvent::kRename;
  if (mask & IN_ATTRIB) op |= ConfigChangeEvent::kChmod;
  return op;
}

}  // namespace

void Cascara::OnConfigChange(std::function<void(const ConfigChangeEvent&)> fn) { onConfigChange_ = std::move(fn); }

void Cascara::StopWatching() {
  if (watchStopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(watchStopFd_, &one, sizeof(one));
  }
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
  if (watchStopFd_ >= 0 && !watcher_.joinable()) {
    ::close(watchStopFd_);
    watchStopFd_ = -1;
  }
}

util::Error Cascara::WatchConfig(std::function<void(const std::function<void()>&)> serialize) {
  StopWatching();
  int ifd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ifd < 0) return util::Errorf("unable to create a file watcher: %s", std::strerror(errno));
  auto file = FindConfigFile();
  if (!file) {
    ::close(ifd);
    return file.error();
  }
  std::string config = CleanPath(*file);
  size_t slash = config.rfind('/');
  std::string dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : config.substr(0, slash);
  std::string real_config = RealPath(config);
  if (::inotify_add_watch(ifd, dir.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                              IN_ATTRIB) < 0) {
    int err = errno;
    ::close(ifd);
    return util::Errorf("unable to watch %s: %s", dir, std::strerror(err));
  }
  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int err = errno;
    ::close(ifd);
    return util::Errorf("unable to create a file watcher: %s", std::strerror(err));
  }
  watchStopFd_ = stop_fd;
  if (!serialize) serialize = [](const std::function<void()>& fn) { fn(); };

  watcher_ = util::StartThread("cascara-watch", [this, ifd, stop_fd, config, dir, real_config, serialize]() mutable {
    alignas(struct inotify_event) char buf[16384];
    bool running = true;
    while (running) {
      pollfd fds[2] = {{ifd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        diag::StdLog(util::Sprintf("watcher error: %v\n", std::strerror(errno)));
        break;
      }
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) {
          diag::StdLog("watcher error: event stream closed\n");
          break;
        }
        continue;
      }
      ssize_t len = ::read(ifd, buf, sizeof(buf));
      if (len < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        diag::StdLog(util::Sprintf("watcher error: %v\n", std::strerror(errno)));
        break;
      }
      for (ssize_t off = 0; off < len && running;) {
        auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) continue;
        std::string name = ev->len ? std::string(ev->name) : std::string();
        std::string event_path = CleanPath(dir + "/" + name);
        unsigned op = OpOf(ev->mask);
        std::string current = RealPath(config);
        bool is_config = event_path == config;
        if ((is_config && (op & (ConfigChangeEvent::kWrite | ConfigChangeEvent::kCreate))) ||
            (!current.empty() && current != real_config)) {
          real_config = current;
          ConfigChangeEvent event{event_path, op};
          serialize([this, &event]() {
            if (util::Error err = ReadInConfig()) diag::StdLog(util::Sprintf("error reading config file: %v\n", err));
            if (onConfigChange_) onConfigChange_(event);
          });
        } else if (is_config && (op & ConfigChangeEvent::kRemove)) {
          running = false;
        }
      }
    }
    ::close(ifd);
  });
  return {};
}

}  // namespace kelvane::cascara
