/*
 * Installs, removes and lists the agent's Python integrations by running pip and small Python
 * scripts as child processes. Each command first calls `loadPythonInfo`, which finds the install
 * root and loads the global configuration that later steps read; the commands that change packages
 * then check for elevation and validate their argument. Child output passes line by line through a
 * pair of callbacks, which either print it or collect it for parsing. An installation ends by
 * copying the package's configuration files into the agent's configuration folder.
 */
#include "cmd/agent/integrations/integrations.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "cmd/agent/common/common.h"
#include "cmd/agent/integrations/versions.h"
#include "pkg/config/keys.h"
#include "pkg/util/child_fds.h"
#include "pkg/util/executable/executable.h"
#include "pkg/util/file.h"
#include "pkg/util/strfmt.h"
#include "pkg/util/thread.h"
#include "pkg/util/winutil/security.h"

extern char** environ;

namespace kelvane::agent::integrations {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReqAgentReleaseFile = "requirements-agent-release.txt";
constexpr std::string_view kBasePackage = "kelvane-checks-base";
constexpr size_t kMaxLine = 65536;
constexpr std::string_view kSecurityNotice =
    "For your security, only use this to install wheels containing an Agent integration and coming from a known "
    "source. The Agent cannot perform any verification on local wheels.";

// Paths and Python version found once per command by `loadPythonInfo` and passed on to the
// helpers.
struct PythonInfo {
  std::string rootDir;
  std::string reqAgentReleasePath;
  std::string pythonMajorVersion;
  std::string constraintsPath;
};

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Must run before anything reads `config::Global()`, such as the proxy settings or "confd_path",
// because the configuration is loaded here.
std::expected<PythonInfo, util::Error> loadPythonInfo(const Options& opts) {
  auto folder = executable::Folder();
  if (!folder) return std::unexpected(folder.error());
  fs::path here(*folder);
  // Climbs from the executable's folder until the requirements file turns up: for /opt/a/bin/agent
  // it tries /opt/a/bin, then /opt/a, and so on. The root folder is its own parent, which ends the
  // search with an error.
  while (!Exists((here / std::string(kReqAgentReleaseFile)).string())) {
    fs::path parent = here.parent_path();
    if (parent == here) return std::unexpected(util::Errorf("unable to locate %s", kReqAgentReleaseFile));
    here = parent;
  }
  PythonInfo info;
  info.rootDir = here.string();
  info.reqAgentReleasePath = (here / std::string(kReqAgentReleaseFile)).string();
  // A missing configuration file is an error only when the user named a path; with the default
  // location it is tolerated.
  auto loaded = common::setupConfig(config::Global(), opts.confFilePath, "", /*without_secrets=*/false,
                                    /*fail_on_missing_file=*/!opts.confFilePath.empty());
  if (loaded.error) {
    std::cout << util::Sprintf("Cannot setup config, exiting: %v\n", loaded.error);
    return std::unexpected(loaded.error);
  }
  info.pythonMajorVersion = opts.python.empty() ? config::Global().GetString("python_version") : opts.python;
  // With Python version "3" this names final_constraints-py3.txt in the root folder. It is checked
  // now, so a missing file stops the command before pip starts.
  info.constraintsPath = (here / util::Sprintf("final_constraints-py%s.txt", info.pythonMajorVersion)).string();
  struct stat st {};
  if (::stat(info.constraintsPath.c_str(), &st) != 0) {
    return std::unexpected(util::Errorf("stat %s: %s", info.constraintsPath, std::strerror(errno)));
  }
  return info;
}

util::Error validateUser() {
  auto elevated = winutil::IsProcessElevated();
  if (!elevated || !*elevated) return util::Error("Operation is not possible for unelevated process.");
  return {};
}

// Returns either the bare name "python3", which `RunChild` looks up in PATH, or the full path of
// the embedded interpreter, for version "3" <root>/embedded3/bin/python3.
std::expected<std::string, util::Error> getCommandPython(const Options& opts, const PythonInfo& info) {
  if (opts.useSysPython) return std::string("python3");
  std::string path = (fs::path(info.rootDir) / util::Sprintf("embedded%s", info.pythonMajorVersion) / "bin" / "python3")
                         .string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::unexpected(util::Error("unable to find python executable"));
  return path;
}

// A level of 3 gives "-vvv". Level 0 would give a lone "-", so callers add the flag only when the
// level is above zero.
std::string Verbosity(const Options& opts) { return "-" + std::string(static_cast<size_t>(opts.verbose), 'v'); }

// Reads `fd` to its end, handing over each line (without its line end; a
// line over 64 KiB is cut there and the rest of it dropped).
void RelayLines(int fd, const std::function<void(std::string_view)>& onLine) {
  // `pending` holds the part of a line carried from one read to the next: after "ab\ncd" the
  // callback has received "ab" and "cd" waits for its newline. `discarding` is set once an
  // overlong line has been handed over in part, and lasts until that line's newline.
  std::string pending;
  bool discarding = false;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors other than an interrupt both end the loop; what was read before
    // them is still delivered.
    if (n <= 0) break;
    size_t start = 0;
    for (ssize_t i = 0; i < n; i++) {
      if (buf[i] != '\n') continue;
      if (!discarding) {
        pending.append(buf + start, static_cast<size_t>(i) - start);
        onLine(pending);
      }
      // An empty line is delivered as an empty string. While discarding, the newline only ends the
      // dropped remainder, and the next line is relayed normally.
      pending.clear();
      discarding = false;
      start = static_cast<size_t>(i) + 1;
    }
    if (!discarding) {
      pending.append(buf + start, static_cast<size_t>(n) - start);
      if (pending.size() >= kMaxLine) {
        onLine(std::string_view(pending).substr(0, kMaxLine));
        pending.clear();
        discarding = true;
      }
    }
  }
  // A last line without a newline is still passed on. The descriptor is closed here too, so
  // callers hand over ownership of it.
  if (!discarding && !pending.empty()) onLine(pending);
  ::close(fd);
}

// The two callbacks run on different threads: `out` on the caller's and `err` on a relay thread.
// Anything they share needs a lock; what each collects alone can be read once `RunChild` has
// returned.
struct ChildOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
};

// Runs argv with `env`, both of its output streams relayed at once, each
// read to its end before the wait.
util::Error RunChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const ChildOutput& relay) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps these descriptors out of other programs that the process may start
  // meanwhile. The copies made below as 1 and 2 do not carry the flag, so this child keeps them.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return util::Errorf("error running command: pipe: %s", std::strerror(errno));
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return util::Errorf("error running command: pipe: %s", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads end of file from its standard input, so a program that prompts cannot hang
  // waiting for an answer.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  std::vector<char*> cargv, cenv;
  // The pointers refer into `argv` and `env`, which must stay unchanged until the spawn has
  // returned. Both arrays need the closing null pointer.
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = 0;
  int rc = util::AddCloseFrom(fa, 3);
  if (rc == 0) rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  // The parent's write ends must be closed before reading. While one stays open, the pipes do not
  // report end of file after the child exits and the relays would wait forever.
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // posix_spawnp returns its error number instead of setting errno, hence `rc` in the message.
    return util::Errorf("error running command: fork/exec %s: %s", argv[0], std::strerror(rc));
  }
  // Both pipes are drained at the same time. Read one after the other, a child that filled the
  // second pipe's buffer would block while the parent still waited on the first. The thread
  // borrows `relay` by reference, which holds because it is joined before the return.
  std::thread errRelay = util::StartThread("relay-stderr", [fd = errPipe[0], &relay] { RelayLines(fd, relay.err); });
  RelayLines(outPipe[0], relay.out);
  errRelay.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Only exit status 0 is success. A non-zero status and death by a signal get different messages,
  // and `installedVersion` looks for the text "exit status", so that wording has to stay in step
  // with it.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return util::Errorf("error running command: exit status %d", WEXITSTATUS(status));
  return util::Errorf("error running command: signal: %s", ::strsignal(WTERMSIG(status)));
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  return env;
}

// One lock for both streams, since their callbacks run on different threads and lines on a shared
// terminal would otherwise mix.
std::mutex& ConsoleMu() {
  static std::mutex mu;
  return mu;
}

ChildOutput Console() {
  return ChildOutput{
      .out =
          [](std::string_view line) {
            std::lock_guard lock(ConsoleMu());
            std::cout << line << "\n" << std::flush;
          },
      .err =
          [](std::string_view line) {
            std::lock_guard lock(ConsoleMu());
            std::cerr << common::Red(line) << "\n" << std::flush;
          },
  };
}

// The first element of `args` is the pip subcommand and must be present. The verbosity flag goes
// right after it: {"list", "--format=freeze"} at level 2 becomes python3 -mpip list -vv
// --format=freeze --disable-pip-version-check.
util::Error pip(const Options& opts, const PythonInfo& info, const std::vector<std::string>& args,
                const ChildOutput& relay) {
  if (opts.noColor) common::DisableColor();
  auto python = getCommandPython(opts, info);
  if (!python) return python.error();
  std::vector<std::string> argv{*python, "-mpip", args.at(0)};
  if (opts.verbose > 0) argv.push_back(Verbosity(opts));
  argv.insert(argv.end(), args.begin() + 1, args.end());
  argv.push_back("--disable-pip-version-check");
  return RunChild(argv, Environment(), relay);
}

// The version of an installed package; nullopt when it is not installed.
std::expected<std::optional<Semver>, util::Error> installedVersion(const Options& opts, const PythonInfo& info,
                                                                   const std::string& package) {
  auto python = getCommandPython(opts, info);
  if (!python) return std::unexpected(python.error());
  // The name is pasted into Python source between single quotes below. This character set has no
  // quote, backslash or line break, so the name cannot end the string literal; the check has to
  // come before the script is built.
  static const RE2 kValid("^[0-9a-z_-]+$");
  if (!RE2::FullMatch(package, kValid)) {
    return std::unexpected(util::Errorf("Cannot get installed version of %s: invalid integration name", package));
  }
  // A missing package is not a failure: the script catches that exception and prints nothing,
  // which becomes nullopt further down.
  const std::string script = util::Sprintf(
      "\nimport pkg_resources\ntry:\n\tprint(pkg_resources.get_distribution('%s').version)\nexcept "
      "pkg_resources.DistributionNotFound:\n\tpass\n",
      package);
  std::string out, err;
  util::Error run = RunChild({*python, "-c", script}, Environment(),
                             {.out = [&](std::string_view l) { out += std::string(l) + "\n"; },
                              .err = [&](std::string_view l) { err += std::string(l) + "\n"; }});
  if (run) {
    // If the interpreter ran and exited with an error, its own stderr text explains more than the
    // status. For a failed start or a signal the message of `RunChild` is used instead.
    return std::unexpected(util::Errorf("error executing python: %s",
                                        !err.empty() && run.message().find("exit status") != std::string::npos
                                            ? err
                                            : run.message()));
  }
  std::string text(out);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  if (text.empty()) return std::optional<Semver>{};
  auto v = PEP440ToSemver(text);
  if (!v) return std::unexpected(util::Errorf("error parsing version %s: %s", text, v.error()));
  return std::optional<Semver>(*v);
}

// The interpreter's purelib folder joined with "kelvane_checks".
std::expected<std::string, util::Error> getRelChecksPath(const Options& opts, const PythonInfo& info) {
  auto python = getCommandPython(opts, info);
  if (!python) return std::unexpected(python.error());
  std::string out, err;
  util::Error run = RunChild({*python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"},
                             Environment(),
                             {.out = [&](std::string_view l) { out = std::string(l); },
                              .err = [&](std::string_view l) { err += std::string(l) + "\n"; }});
  if (run) return std::unexpected(util::Errorf("error executing python: %s", err.empty() ? run.message() : err));
  return (fs::path(out) / "kelvane_checks").string();
}

std::expected<std::string, util::Error> downloadWheel(const Options& opts, const PythonInfo& info,
                                                      const std::string& package, const std::string& version,
                                                      const std::string& repository) {
  auto python = getCommandPython(opts, info);
  if (!python) return std::unexpected(python.error());
  // The version is expected in Python's own notation; `Install` converts it with `semverToPEP440`
  // before the call.
  std::vector<std::string> argv{*python, "-m", "kelvane_checks.downloader", package, "--version", version, "--type",
                                repository};
  if (opts.verbose > 0) argv.push_back(Verbosity(opts));
  std::vector<std::string> env = Environment();
  const std::string pyFolder = fs::path(*python).parent_path().string();
  for (auto& e : env) {
    if (e.starts_with("PATH=")) e = "PATH=" + pyFolder + ":" + e.substr(5);
  }
  config::Config& cfg = config::Global();
  const std::string httpProxy = cfg.GetString("proxy.http"), httpsProxy = cfg.GetString("proxy.https");
  const std::vector<std::string> noProxy = cfg.GetStringSlice("proxy.no_proxy");
  // Once one of the three settings is present all three variables are added, the unset ones with
  // an empty value. The exceptions are joined by commas: "a" and "b" give NO_PROXY=a,b.
  if (!httpProxy.empty() || !httpsProxy.empty() || !noProxy.empty()) {
    std::string joined;
    for (const auto& n : noProxy) joined += (joined.empty() ? "" : ",") + n;
    env.push_back("HTTP_PROXY=" + httpProxy);
    env.push_back("HTTPS_PROXY=" + httpsProxy);
    env.push_back("NO_PROXY=" + joined);
  }
  std::string last;
  ChildOutput relay = Console();
  // The console callback is copied out before being replaced, so the wrapper can still print each
  // line while remembering it.
  auto printOut = relay.out;
  relay.out = [&](std::string_view l) {
    last = std::string(l);
    printOut(l);
  };
  if (util::Error err = RunChild(argv, env, relay)) return std::unexpected(err);
  struct stat st {};
  // The downloader's last output line is taken as the path of the wheel. With no output `last` is
  // empty, stat reports ENOENT for it, and the call fails here instead of passing an empty path to
  // pip.
  if (::stat(last.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected(util::Errorf("wheel %s does not exist", last));
  }
  return last;
}

// For "kelvane-my-check" this copies from <purelib>/kelvane_checks/my_check/data to
// <confd_path>/my_check.d. The target folder is created first if needed.
util::Error moveConfigurationFilesOf(const Options& opts, const PythonInfo& info, const std::string& package) {
  const std::string integration = getIntegrationName(package);
  // The name has passed validPackageName: one folder name, no "/" or "..".
  if (integration.empty() || integration.find('/') != std::string::npos || integration == "." || integration == "..") {
    return util::Errorf("invalid integration name %q", integration);
  }
  const fs::path confd(config::Global().GetString("confd_path"));
  const fs::path dst = confd / (integration + ".d");
  std::error_code ec;
  fs::create_directories(confd, ec);
  if (ec) return util::Errorf("mkdir %s: %s", confd.string(), ec.message());
  // An existing entry is accepted at first, then examined with lstat, so that a plain file or a
  // symbolic link in place of the folder is refused and nothing is written through it.
  if (::mkdir(dst.c_str(), 0755) != 0 && errno != EEXIST) return util::Errorf("mkdir %s: %s", dst.string(), std::strerror(errno));
  struct stat st {};
  if (::lstat(dst.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return util::Errorf("%s is not a directory", dst.string());
  }
  auto checks = getRelChecksPath(opts, info);
  if (!checks) return checks.error();
  return moveConfigurationFiles((fs::path(*checks) / integration / "data").string(), dst.string());
}

// Applied after underscores have become dashes. "kelvane-my-check" and "kelvane_my_check" pass;
// "kelvane-", "kelvane--x" and names with capitals do not.
const char* kRule = "^kelvane-[a-z0-9]+(-[a-z0-9]+)*$";

}  // namespace

std::string normalizePackageName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Turns a package name into the name of its folder: "kelvane-my-check" becomes "my_check". The
// three names listed first are exceptions, and "go-metro" keeps its dash.
std::string getIntegrationName(std::string_view package) {
  if (package == "kelvane-checks-base") return "base";
  if (package == "kelvane-checks-downloader") return "downloader";
  if (package == "kelvane-go-metro") return "go-metro";
  std::string_view p = package;
  if (p.starts_with("kelvane-")) p.remove_prefix(8);
  std::string out(p);
  std::replace(out.begin(), out.end(), '-', '_');
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.front()))) out.erase(0, 1);
  return out;
}

bool validPackageName(std::string_view name) {
  static const RE2 kValid(kRule);
  return RE2::FullMatch(normalizePackageName(name), kValid);
}

// An empty error means the argument is acceptable. For a local wheel only the file's existence is
// checked here; `Install` examines the package name inside it later.
util::Error validateArgs(const std::vector<std::string>& args, bool localWheel) {
  if (args.size() > 1) return util::Error("Too many arguments");
  if (args.empty()) return util::Error("Missing package argument");
  if (localWheel) {
    struct stat st {};
    if (::stat(args[0].c_str(), &st) != 0) {
      if (errno == ENOENT) return util::Errorf("local wheel %s does not exist", args[0]);
      return util::Errorf("cannot read local wheel %s: %v", args[0], util::Errorf("stat %s: %s", args[0], std::strerror(errno)));
    }
    return {};
  }
  // Only a whole package name (and "==version") goes on to pip or the
  // downloader: no option, no path.
  std::string_view name = args[0];
  // Only the part before the first "==" is tested, so "kelvane-x ==1.0.0" passes once the trailing
  // space is trimmed. The version text is left for `Install` to parse.
  if (size_t eq = name.find("=="); eq != std::string_view::npos) name = name.substr(0, eq);
  std::string trimmed(name);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  if (!validPackageName(trimmed)) {
    return util::Errorf("invalid package name - this manager only handles kelvane packages. Did you mean `kelvane-%s`?",
                        args[0]);
  }
  return {};
}

// Copies the files and leaves the sources in place. One bad file does not stop the rest: failures
// are gathered in `errors`, each on its own line, and returned together at the end.
util::Error moveConfigurationFiles(const std::string& src, const std::string& dst) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return util::Errorf("open %s: %s", src, ec.message());
  // Directory order is unspecified; sorting gives messages and copies the same order on every run.
  std::sort(names.begin(), names.end());
  // Matched anywhere in the name, so "conf.yaml.example", "auto_conf.yaml" and "my-conf.yaml"
  // qualify while "metrics.yml" does not.
  static const RE2 kYaml(R"([\w_]+\.yaml.*)");
  std::string errors;
  for (const auto& name : names) {
    const std::string from = (fs::path(src) / name).string();
    const std::string to = (fs::path(dst) / name).string();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) continue;
    // The "profiles" folder is the one subfolder descended into, by a recursive call with the same
    // filters. Since lstat was used, a link of that name is not taken for a folder and then fails
    // the name pattern.
    if (name == "profiles" && S_ISDIR(st.st_mode)) {
      struct stat dt {};
      if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
        errors += util::Sprintf("\nError creating directory for SNMP profiles %s: %v", to, std::strerror(errno));
      } else if (::lstat(to.c_str(), &dt) != 0 || !S_ISDIR(dt.st_mode)) {
        errors += util::Sprintf("\nError creating directory for SNMP profiles %s: %v", to, "not a directory");
      } else if (util::Error err = moveConfigurationFiles(from, to)) {
        errors += util::Sprintf("\nError moving SNMP profiles from %s to %s: %v", from, to, err);
      }
      continue;
    }
    if (!RE2::PartialMatch(name, kYaml)) continue;
    // Regular files only: no link is followed out of the package.
    if (!S_ISREG(st.st_mode)) continue;
    // O_NOFOLLOW repeats the link test at the moment of opening, in case the entry was replaced
    // after the lstat above.
    int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string data;
    bool ok = fd >= 0;
    if (ok) {
      char buf[16384];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
      ok = n == 0;
      ::close(fd);
    }
    if (!ok) {
      errors += util::Sprintf("\nError reading configuration file %s: %v", from, std::strerror(errno));
      continue;
    }
    if (util::Error err = util::WriteFileReplacing(to, data, 0644)) {
      errors += util::Sprintf("\nError writing configuration file %s: %v", to, err);
      continue;
    }
    std::cout << common::Green(util::Sprintf("Successfully copied configuration file %s", name)) << "\n";
  }
  if (!errors.empty()) return util::Error(errors);
  return {};
}

// Two routes share this entry: a wheel file on disk, or a "<package>==<version>" that is checked
// against installed versions and downloaded. Elevation and arguments are checked before either
// route, and pip runs only after the compatibility checks have passed.
util::Error Install(const Options& opts, const std::vector<std::string>& args) {
  auto info = loadPythonInfo(opts);
  if (!info) return info.error();
  if (util::Error err = validateUser()) return err;
  if (util::Error err = validateArgs(args, opts.localWheel)) return err;

  if (opts.localWheel) {
    // An absolute path begins with a slash, so a wheel file whose name starts with a dash cannot
    // be read by pip as an option.
    const std::string wheel = fs::absolute(args[0]).lexically_normal().string();
    std::cout << kSecurityNotice << "\n";
    auto ok = validateBaseDependency(wheel, std::nullopt);
    if (!ok) return util::Errorf("error while reading the wheel %s: %v", wheel, ok.error());
    if (!*ok) return util::Errorf("the wheel %s is not an agent check, it will not be installed", wheel);
    auto name = parseWheelPackageName(wheel);
    if (!name) return name.error();
    std::string package = normalizePackageName(*name);
    while (!package.empty() && std::isspace(static_cast<unsigned char>(package.back()))) package.pop_back();
    // This name comes from the wheel's contents, not from the command line, so it has not been
    // through `validateArgs`. It later selects the configuration folder.
    if (!validPackageName(package)) return util::Errorf("invalid package name in wheel %s: %q", wheel, package);
    // With --no-index and --no-deps pip consults no package index and adds no other package; what
    // gets installed is this one file.
    if (util::Error err = pip(opts, *info,
                              {"install", "--constraint", info->constraintsPath, "--no-cache-dir", "--no-index",
                               "--no-deps", wheel},
                              Console())) {
      return util::Errorf("error installing wheel %s: %v", wheel, err);
    }
    // By now the package is installed and is not rolled back. The output says so, while the
    // returned error still marks the command as failed.
    if (util::Error err = moveConfigurationFilesOf(opts, *info, package)) {
      std::cout << util::Sprintf("Installed %s from %s\n", package, wheel);
      return util::Errorf("Some errors prevented moving %s configuration files: %v", package, err);
    }
    std::cout << common::Green(util::Sprintf("Successfully completed the installation of %s", package)) << "\n";
    return {};
  }

  const std::string& arg = args[0];
  size_t eq = arg.find("==");
  // Exactly one "==" is accepted. In "kelvane-x==1.2.3" it is found at 9 and the version starts at
  // 11; "kelvane-x==1==2" is refused.
  if (eq == std::string::npos || arg.find("==", eq + 2) != std::string::npos) {
    return util::Error("you must specify a version to install with <package>==<version>");
  }
  std::string package = normalizePackageName(arg.substr(0, eq));
  while (!package.empty() && std::isspace(static_cast<unsigned char>(package.back()))) package.pop_back();
  while (!package.empty() && std::isspace(static_cast<unsigned char>(package.front()))) package.erase(0, 1);
  if (package == kBasePackage) return util::Error("this command does not allow installing kelvane-checks-base");
  std::string versionText = arg.substr(eq + 2);
  while (!versionText.empty() && std::isspace(static_cast<unsigned char>(versionText.back()))) versionText.pop_back();
  while (!versionText.empty() && std::isspace(static_cast<unsigned char>(versionText.front()))) versionText.erase(0, 1);
  auto version = ParseSemver(versionText);
  if (!version) return util::Errorf("unable to get version of %s to install: %v", package, version.error());
  auto current = installedVersion(opts, *info, package);
  if (!current) return util::Errorf("could not get current version of %s: %v", package, current.error());
  // Asking for the version already present succeeds without running pip or copying configuration
  // files again.
  if (*current && **current == *version) {
    std::cout << util::Sprintf("%s %s is already installed. Nothing to do.\n", package, version->String());
    return {};
  }
  auto minimum = minAllowedVersion(package, info->reqAgentReleasePath);
  if (!minimum) return util::Errorf("unable to get minimal version of %s: %v", package, minimum.error());
  // The shipped version itself is allowed: with a minimum of 2.0.0, 1.9.0 is refused and 2.0.0
  // goes on. Without a recorded minimum there is no lower bound.
  if (*minimum && *version < **minimum) {
    return util::Errorf("this command does not allow installing version %s of %s older than version %s shipped with the "
                        "agent",
                        version->String(), package, (*minimum)->String());
  }
  auto wheel = downloadWheel(opts, *info, package, semverToPEP440(*version), opts.thirdParty ? "extras" : "core");
  if (!wheel) {
    return util::Errorf("error when downloading the wheel for %s %s: %v", package, version->String(), wheel.error());
  }
  // The base package's installed version decides compatibility, so it is read from the interpreter
  // and not assumed.
  auto base = installedVersion(opts, *info, std::string(kBasePackage));
  if (!base) return util::Errorf("unable to get the version of kelvane-checks-base: %v", base.error());
  auto compatible = validateBaseDependency(*wheel, *base);
  const std::string baseText = *base ? (*base)->String() : "";
  if (*base && !compatible) {
    return util::Errorf("unable to validate compatibility of %s with the agent: %v", *wheel, compatible.error());
  }
  // Reached with an error in `compatible` only when no base version was found. The error is tested
  // first because `*compatible` may be read only when a value is there.
  if (!compatible || !*compatible) {
    return util::Errorf("%s %s is not compatible with kelvane-checks-base %s shipped in the agent", package,
                        version->String(), baseText);
  }
  if (util::Error err = pip(opts, *info,
                            {"install", "--constraint", info->constraintsPath, "--no-cache-dir", "--no-index",
                             "--no-deps", *wheel},
                            Console())) {
    return util::Errorf("error installing wheel %s: %v", *wheel, err);
  }
  if (util::Error err = moveConfigurationFilesOf(opts, *info, package)) {
    std::cout << util::Sprintf("Installed %s %s", package, version->String());
    return util::Errorf("Some errors prevented moving %s configuration files: %v", package, err);
  }
  std::cout << common::Green(util::Sprintf("Successfully installed %s %s", package, version->String())) << "\n";
  return {};
}

util::Error Remove(const Options& opts, const std::vector<std::string>& args) {
  auto info = loadPythonInfo(opts);
  if (!info) return info.error();
  if (util::Error err = validateUser()) return err;
  if (util::Error err = validateArgs(args, false)) return err;
  // The -y answers pip's confirmation in advance; the child has no usable standard input to answer
  // it from.
  return pip(opts, *info, {"uninstall", "--no-cache-dir", args[0], "-y"}, Console());
}

util::Error Freeze(const Options& opts) {
  auto info = loadPythonInfo(opts);
  if (!info) return info.error();
  std::vector<std::string> lines;
  ChildOutput relay = Console();
  // Lines are held back until pip has succeeded, so a failed run prints no partial list. Errors
  // still go straight to the console.
  relay.out = [&](std::string_view l) { lines.emplace_back(l); };
  if (util::Error err = pip(opts, *info, {"list", "--format=freeze"}, relay)) return err;
  for (const auto& l : lines) {
    // Keeps "kelvane-x==1.0.0" and drops packages from elsewhere, such as "requests==2.0.0".
    if (l.starts_with("kelvane-")) std::cout << l << "\n";
  }
  return {};
}

util::Error Show(const Options& opts, const std::vector<std::string>& args) {
  auto info = loadPythonInfo(opts);
  if (!info) return info.error();
  if (util::Error err = validateArgs(args, false)) return err;
  const std::string package = normalizePackageName(args[0]);
  auto version = installedVersion(opts, *info, package);
  if (!version) return util::Errorf("could not get current version of %s: %v", package, version.error());
  // Here a package that is not installed is an error, whereas `Install` takes the same answer as
  // leave to go on.
  if (!*version) return util::Errorf("could not get current version of %s: not installed", package);
  if (opts.showVersionOnly) {
    std::cout << (*version)->String() << "\n";
  } else {
    std::cout << util::Sprintf("Package %s:\nInstalled version: %s\n", package, (*version)->String());
  }
  return {};
}

}  // namespace kelvane::agent::integrations
