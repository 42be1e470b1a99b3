// The support archive ("flare") of the agent: the zip file of its status,
// configuration, logs, counters, health, metadata and diagnostics, built in
// the running agent or by the command line, its upload to the receiver's
// support endpoint, and the performance profiles it may carry.
//
//   flare::ArchiveOptions o;
//   o.local = true;
//   o.logFiles = {cfg.GetString("log_file")};
//   auto path = flare::CreateArchive(cfg, o);            // "/tmp/zephrel-agent-2024-...zip"
//   if (!path) return path.error();
//   flare::UploadResult r = flare::SendFlare(cfg, *path, "4242", "me@example.com");
//   std::cout << r.text << "\n";
//
// Every text that goes into the archive passes the flare's own scrubber
// line by line; the temporary folder is private to the user (0700, files
// 0600) and removed on every way out; the archive is created fresh (never
// over an existing file or link) with mode 0600.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::flare {

// Profile file name -> the profile's bytes.
using ProfileData = std::map<std::string, std::string>;

// What only the running agent can tell about itself; each source gives the
// entry's text or the reason it could not. Unset sources fail their entry.
struct InAgentSources {
  std::function<std::expected<std::string, util::Error>()> status;        // "status.log"
  std::function<std::expected<std::string, util::Error>()> configCheck;   // "config-check.log"
  std::function<std::expected<std::string, util::Error>()> taggerList;    // "tagger-list.json"
  std::function<std::expected<std::string, util::Error>()> workloadList;  // "workload-list.log"
};

// One container of the engine's list, as the container list shows it.
struct ListedContainer {
  struct Port {
    std::string ip;
    int privatePort = 0;
    int publicPort = 0;
    std::string type;  // "tcp", "udp"
  };
  std::string id;
  std::string image;
  std::string command;
  std::string status;  // "Up 5 minutes"
  std::vector<Port> ports;
  std::vector<std::string> names;
};

// The container engine as the container entries ask it.
class ContainerEngine {
 public:
  virtual ~ContainerEngine() = default;
  // The engine's whole inspect document of the agent's own container.
  virtual std::expected<std::string, util::Error> InspectSelf() = 0;
  // The name of the image `id`; the ID itself when the engine cannot name it.
  virtual std::string ImageName(const std::string& id) = 0;
  // Every container, running or not, at most `limit`.
  virtual std::expected<std::vector<ListedContainer>, util::Error> ListAll(int limit) = 0;
};
// The engine, or why it cannot be reached.
using ContainerEngineSource = std::function<std::expected<std::unique_ptr<ContainerEngine>, util::Error>()>;

struct ArchiveOptions {
  bool local = false;
  std::string distPath;          // its "conf.d" holds the shipped check configurations
  std::string pythonChecksPath;  // the "checks.d" folder
  std::vector<std::string> logFiles;
  std::optional<ProfileData> profiles;
  std::optional<util::Error> agentError;  // local mode: why the running agent did not build it
  InAgentSources inAgent;                 // in-agent mode
  // Unset in a program without a container engine client: the engine
  // counts as out of reach.
  ContainerEngineSource containerEngine;
};

// Builds the archive and returns its path (in the system's temporary
// folder). Only the temporary folder, the local-mode entries and the
// packing can fail a flare; every other entry's failure is logged.
[[nodiscard]] std::expected<std::string, util::Error> CreateArchive(config::Config& cfg, const ArchiveOptions& opts);

// The outcome of an upload: the text for the user (possibly empty) and the
// error, if any.
struct UploadResult {
  std::string text;
  util::Error err;
};

// Uploads the archive to "<site>/support/flare[/<caseID>]" with the case
// number, e-mail, the archive, the agent's version and the host name.
UploadResult SendFlare(config::Config& cfg, const std::string& archivePath, const std::string& caseID,
                       const std::string& email);
UploadResult SendFlareWithHostname(config::Config& cfg, const std::string& archivePath, const std::string& caseID,
                                   const std::string& email, const std::string& hostname);

// Fetches the five profiles of a debug server (base URL ending in
// "/debug/pprof") into `profiles` under "<prefix>-1st-heap.pprof",
// "-cpu.pprof", "-2nd-heap.pprof", "-mutex.pprof" and "-block.pprof". The
// first failure ends the call; what was fetched before stays.
[[nodiscard]] util::Error CreatePerformanceProfile(const std::string& prefix, const std::string& baseURL, int seconds,
                                                   ProfileData& profiles);

// True when `name` may name a profile file: a plain base name of letters,
// digits, ".", "_" and "-" that does not begin with a dot.
bool IsPlainProfileName(std::string_view name);

}  // namespace kelvane::flare
