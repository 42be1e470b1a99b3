/*
 * Turns gRPC log messages into lines for the logger facade, and runs a function under a time
 * limit. Logger::Log puts severity and local time before the message and hands the line to the
 * writers up to that severity; redirectLogger takes the same line apart again, so both must agree
 * on the layout behind kMessageOffset. NewLoggerWith installs at most one redirectLogger, which
 * keeps a message from being logged twice. DoWithTimeout shares its result with a thread of its
 * own and leaves late threads to one process-wide Stragglers list, which later calls sweep before
 * they start.
 */
#include "pkg/util/grpc/grpc.h"
#include "pkg/util/thread.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

namespace kelvane::grpc {

std::string_view SeverityName(Severity s) {
  switch (s) {
    case Severity::Info:
      return "INFO";
    case Severity::Warning:
      return "WARNING";
    case Severity::Error:
      return "ERROR";
    case Severity::Fatal:
      return "FATAL";
  }
  return "INFO";
}

// ---- redirectLogger ----

namespace {

// Severity, ": ", "YYYY/MM/DD hh:mm:ss", " ": the message starts 22 bytes
// after the colon.
constexpr size_t kMessageOffset = 22;

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

void redirectLogger::Write(std::string_view line, const log::Caller& caller) {
  line = TrimLineEnd(line);
  if (line.empty()) return;
  std::string_view msg = line;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    // substr throws when it starts past the end, so the size is checked first. Equality is allowed
    // and gives an empty message: "INFO: 2024/01/02 15:04:05 " has its colon at 4 and 26
    // characters, 4 + 22, so nothing is logged.
    if (line.size() >= colon + kMessageOffset) {
      msg = line.substr(colon + kMessageOffset);
    } else {
      msg = line.substr(colon + 1);
      while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
    }
  }
  if (msg.empty()) return;

  log::LogLevel level = log::LogLevel::Info;
  switch (line.front()) {
    case 'E':
      level = log::LogLevel::Error;
      break;
    case 'F':
      level = log::LogLevel::Critical;
      break;
    case 'W':
      level = log::LogLevel::Warn;
      break;
    default:
      break;
  }
  // The line names the gRPC code that logged the message when it is known.
  const auto here = std::source_location::current();
  const log::Caller at = caller.file.empty() ? log::Caller::From(here) : caller;
  const util::FmtArg values[] = {util::FmtArg(msg)};
  (void)log::LogStackDepth(level, log::DepthAt(7, at), values);
}

// ---- Logger ----

Logger::Logger(std::shared_ptr<LineWriter> info, std::shared_ptr<LineWriter> warning,
               std::shared_ptr<LineWriter> error, int verbosity)
    : writers_{std::move(info), std::move(warning), std::move(error)}, verbosity_(verbosity) {
  // Log calls the writers without a null check, so empty slots are filled here.
  for (auto& w : writers_) {
    if (!w) w = std::make_shared<DiscardWriter>();
  }
}

// Fatal has index 3 but there are three slots, so it is clamped to 2, the error writer.
const std::shared_ptr<LineWriter>& Logger::writer(Severity s) const {
  return writers_[std::min<size_t>(static_cast<size_t>(s), writers_.size() - 1)];
}

void Logger::Log(Severity s, std::string_view msg, const log::Caller& caller) {
  std::string line;
  line.reserve(msg.size() + 32);
  line.append(SeverityName(s)).append(": ");
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  line.append(stamp, n).append(" ").append(msg);
  // With the threshold "warning" only slot 1 redirects: Info stops at slot 0 and is discarded,
  // while Error passes slots 0 to 2 and is forwarded once, from slot 1, still at error level
  // because redirectLogger reads the level from the line's text.
  const size_t top = std::min<size_t>(static_cast<size_t>(s), writers_.size() - 1);
  for (size_t i = 0; i <= top; i++) writers_[i]->Write(line, caller);
}

std::unique_ptr<Logger> NewLoggerWith(std::string_view severity, std::string_view verbosity) {
  std::string sev(severity);
  for (char& c : sev) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::shared_ptr<LineWriter> info, warning, error;
  if (sev.empty() || sev == "error") {
    error = std::make_shared<redirectLogger>();
  } else if (sev == "warning") {
    warning = std::make_shared<redirectLogger>();
  } else if (sev == "info") {
    info = std::make_shared<redirectLogger>();
  }
  int v = 0;
  std::string_view digits = verbosity;
  // std::from_chars accepts a minus sign but no plus, so "+3" drops its sign here to give 3.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be used up: "2x" parses as 2 but stops at the x and so counts as 0, as
  // does a number too large for int.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) v = 0;
  return std::make_unique<Logger>(std::move(info), std::move(warning), std::move(error), v);
}

std::unique_ptr<Logger> NewLogger() {
  const char* sev = std::getenv("GRPC_GO_LOG_SEVERITY_LEVEL");
  const char* verb = std::getenv("GRPC_GO_LOG_VERBOSITY_LEVEL");
  return NewLoggerWith(sev ? sev : "", verb ? verb : "");
}

// ---- Status errors ----

std::string StatusError::Message() const {
  std::string_view name = "Unknown";
  switch (code_) {
    case Code::OK:
      name = "OK";
      break;
    case Code::DeadlineExceeded:
      name = "DeadlineExceeded";
      break;
  }
  return "rpc error: code = " + std::string(name) + " desc = " + message_;
}

// ---- DoWithTimeout ----

namespace {

// Tasks whose caller stopped waiting: joined once they end, and at exit.
class Stragglers {
 public:
  ~Stragglers() {
    std::lock_guard lock(mu_);
    for (auto& t : tasks_) t.thread.join();
  }
  void Add(std::thread t, std::shared_ptr<std::atomic<bool>> done) {
    std::lock_guard lock(mu_);
    tasks_.push_back(Task{std::move(t), std::move(done)});
  }
  void Reap() {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        // splice moves the node into the other list, so its successor must be taken first.
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
      }
    }
    // Joined after the lock is released, so that a thread still on its way out does not block Add.
    for (auto& t : finished) t.thread.join();
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

Stragglers& PendingTasks() {
  static Stragglers s;
  return s;
}

// The one-result queue between the task and the waiting caller.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  util::Error err;
};

}  // namespace

util::Error DoWithTimeout(std::function<util::Error()> fn, util::Duration timeout) {
  Stragglers& pending = PendingTasks();
  pending.Reap();
  auto outcome = std::make_shared<Outcome>();
  // Separate from Outcome::done: Reap polls this flag without taking the outcome's mutex. Both
  // objects are shared because the task may outlive this call.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread task = util::StartThread("grpc-call", [outcome, finished, fn = std::move(fn)] {
    util::Error err;
    // An exception that leaves a std::thread's function ends the process, so both handlers turn it
    // into an error.
    try {
      err = fn();
    } catch (const std::exception& e) {
      err = util::Error(std::string("operation failed: ") + e.what());
    } catch (...) {
      err = util::MakeError("operation failed");
    }
    {
      std::lock_guard lock(outcome->mu);
      outcome->err = std::move(err);
      outcome->done = true;
    }
    outcome->cv.notify_all();
    finished->store(true);
  });
  bool in_time;
  {
    std::unique_lock lock(outcome->mu);
    // The predicate covers a task that finished before the wait began as well as spurious wakeups.
    in_time = outcome->cv.wait_for(lock, timeout, [&] { return outcome->done; });
  }
  if (in_time) {
    // Destroying a joinable std::thread terminates the process, so the thread is either joined
    // here or moved into the pending list below.
    task.join();
    return outcome->err;
  }
  pending.Add(std::move(task), std::move(finished));
  return util::Error::Make<StatusError>(Code::DeadlineExceeded, "timed out waiting for operation");
}

}  // namespace kelvane::grpc
