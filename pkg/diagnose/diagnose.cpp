#include "pkg/diagnose/diagnose.h"

#include <charconv>
#include <exception>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/diagnose/diagnosis/diagnosis.h"
#include "pkg/util/log/console.h"
#include "pkg/util/log/log.h"

namespace kelvane::diagnose {

namespace {

constexpr std::string_view kLoggerName = "diagnose";

// The writer shared by the runner's own lines and the log lines of the
// tests, which may come from other tasks.
struct Output {
  std::ostream& w;
  std::mutex mu;

  void Write(std::string_view text) {
    std::lock_guard lock(mu);
    w.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

// "[%LEVEL] %FuncShort: %Msg - %Ns%n"
std::string FormatLine(const log::Line& line) {
  std::string out;
  out.reserve(line.message.size() + 64);
  out.push_back('[');
  for (char c : log::LevelName(line.level)) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  out.append("] ");
  out.append(log::ShortFunctionName(line.caller.function));
  out.append(": ");
  out.append(line.message);
  out.append(" - ");
  char ns[24];
  auto res = std::to_chars(ns, ns + sizeof ns, line.time.time_since_epoch().count());
  out.append(ns, res.ptr);
  out.push_back('\n');
  return out;
}

// Copies every line the facade writes into the runner's output, from
// debug level up, synchronously so a test's lines land before its verdict.
class WriterBackend : public log::Backend {
 public:
  explicit WriterBackend(std::shared_ptr<Output> out) : out_(std::move(out)) {}

  void Write(const log::Line& line) override {
    if (line.level < log::LogLevel::Debug) return;
    out_->Write(FormatLine(line));
  }

 private:
  std::shared_ptr<Output> out_;
};

util::Error RunOne(const diagnosis::Diagnosis& test) {
  // A test that throws fails; it must not take the runner down with it.
  try {
    return test ? test() : util::MakeError("no diagnosis function");
  } catch (const std::exception& e) {
    return util::MakeError(e.what());
  } catch (...) {
    return util::MakeError("unknown exception");
  }
}

}  // namespace

util::Error RunAll(std::ostream& w) {
  if (&w != &ConsoleOutput()) SetColorEnabled(false);

  if (!w.good()) return util::MakeError("unable to set up the diagnosis logger: the output writer is not usable");
  auto out = std::make_shared<Output>(w);

  // Without a set-up logger facade the tests still run; their log lines
  // are then not copied into the output.
  const bool registered = !log::RegisterAdditionalLogger(kLoggerName, std::make_shared<WriterBackend>(out));
  struct Unregister {
    bool active;
    ~Unregister() {
      if (active) (void)log::UnregisterAdditionalLogger(kLoggerName);
    }
  } unregister{registered};

  // std::map keeps the names in ascending byte order; take them first so
  // a test that registers another one cannot disturb the walk.
  std::vector<std::pair<std::string, diagnosis::Diagnosis>> tests(diagnosis::GlobalCatalog().begin(),
                                                                   diagnosis::GlobalCatalog().end());
  for (const auto& [name, test] : tests) {
    out->Write("=== Running " + Blue(name) + " diagnosis ===\n");
    const util::Error err = RunOne(test);
    if (err) log::Infof("diagnosis error for %s: %w", name, err);
    out->Write("===> " + (err ? Red("FAIL") : Green("PASS")) + "\n\n");
  }
  return {};
}

}  // namespace kelvane::diagnose
