// The flare's internals and test hooks: the scrubbers, names, the entry
// writers and the packing, the Windows-side diagnostics over the platform
// layer, and the upload's URL and answer handling.
//
//   flare::Entries e(cfg, tempDir, "barhost");
//   if (auto err = e.WriteText("status.log", text, e.flareScrubber)) ...
//   auto zip = flare::Pack(tempDir, "barhost", "/tmp/zephrel-agent-x.zip");
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/flare/flare.h"
#include "pkg/util/scrubber/scrubber.h"

namespace kelvane::flare {

// The default rules, the whole-key "api_key: ********" rule and the
// `flare_stripped_keys` of `cfg`.
scrubber::Scrubber NewArchiveScrubber(const config::Config& cfg);

// Runs of characters other than [A-Za-z0-9_-] become one "_"; cut to 32
// bytes.
std::string CleanDirectoryName(std::string_view name);
// "zephrel-agent-<local RFC 3339 time, ':' as '-'>.zip" for `t`.
std::string ArchiveFileName(std::time_t t);
// The extension of a name ("" when none), and that of the name without it:
// agent.log.1 gives ".log".
std::string Extension(std::string_view name);
std::string GetFirstSuffix(std::string_view name);

// A file written a line at a time through a scrubber (blank and long lines
// kept); without a scrubber the bytes go through as they are. Created 0600,
// never through a link.
class ScrubbedFile {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<ScrubbedFile>, util::Error> Create(const std::string& path,
                                                                                        const scrubber::Scrubber* s);
  ~ScrubbedFile();
  [[nodiscard]] util::Error Write(std::string_view data);
  // Copies the regular file at `path` (not through a link) into this one.
  [[nodiscard]] util::Error CopyFrom(const std::string& path);
  [[nodiscard]] util::Error Close();

  // A line longer than this is scrubbed in pieces of this size.
  static constexpr size_t kMaxPending = 1 << 20;

 private:
  ScrubbedFile(int fd, const scrubber::Scrubber* s) : fd_(fd), s_(s) {}
  // Which lines are held back for the multi-line rules: none, the lines of
  // an armoured key block up to its END line, or a YAML block list of
  // community strings up to its last item.
  enum class Block { kNone, kArmour, kList };
  util::Error Emit(std::string_view text, bool newline);
  util::Error EndBlock();
  util::Error FlushOut();
  int fd_;
  const scrubber::Scrubber* s_;
  std::string pending_;
  std::string out_;
  Block block_ = Block::kNone;
  std::string held_;
};

// Creates the missing folders above `path` with mode 0700.
[[nodiscard]] util::Error EnsureParentDirsExist(const std::string& path);

// Zips the host folder of `tempDir` (names "<host>/...", Deflate) into a new
// file at `archivePath` (mode 0600; an existing file or link there fails).
[[nodiscard]] util::Error Pack(const std::string& tempDir, const std::string& host, const std::string& archivePath);

// Takes a fresh archive name in `dir`: `name` itself, or when a file or link
// has it, "<stem>-1.zip", "<stem>-2.zip", ... (up to kMaxArchiveSuffix),
// created empty with O_EXCL|O_NOFOLLOW and mode 0600. Returns its path.
inline constexpr int kMaxArchiveSuffix = 999;
[[nodiscard]] std::expected<std::string, util::Error> ReserveArchive(const std::string& dir, std::string_view name);
// Packs like Pack into the empty file ReserveArchive made (renamed over
// it); on failure the file is removed.
[[nodiscard]] util::Error PackInto(const std::string& tempDir, const std::string& host,
                                   const std::string& reservedPath);

// What the collectors read outside the configuration; tests replace them.
struct Hooks {
  // The process environment, "NAME=value" entries.
  std::function<std::vector<std::string>()> environment;
  // Base URL of the trace program's debug server ("http://127.0.0.1:8126").
  std::function<std::string(const config::Config&)> spanhubURL;
  // The platform sources of the Windows-side entries.
  std::function<std::expected<std::string, util::Error>()> counterList;    // "typeperf.txt"
  std::function<std::expected<std::string, util::Error>()> counterConfig;  // "lodctr.txt"
  std::function<std::expected<std::vector<std::string>, util::Error>()> counterStrings;
  std::function<std::expected<std::string, util::Error>(const std::string& unit)> journalExport;
  std::function<std::expected<std::string, util::Error>()> serviceStates;
};
Hooks& HooksForTest();

// The entries of one flare below "<tempDir>/<host>".
class Entries {
 public:
  Entries(config::Config& cfg, std::string tempDir, std::string host);

  std::string Path(std::string_view rel) const;
  // Writes `text` to the entry through `s` (null: unchanged), folders first.
  [[nodiscard]] util::Error WriteText(std::string_view rel, std::string_view text, const scrubber::Scrubber* s);
  // Copies the file at `src` to the entry through the flare scrubber
  // (null: unchanged).
  [[nodiscard]] util::Error CopyFile(const std::string& src, std::string_view rel, const scrubber::Scrubber* s);

  [[nodiscard]] util::Error ZipConfigFiles(const std::map<std::string, std::string>& searchPaths);
  [[nodiscard]] util::Error ZipLogFiles(const std::string& logFile);
  [[nodiscard]] util::Error ZipExpVar();
  [[nodiscard]] util::Error ZipDeepsenseStats();
  [[nodiscard]] util::Error ZipDiagnose();
  [[nodiscard]] util::Error ZipSecrets();
  [[nodiscard]] util::Error ZipEnvvars();
  [[nodiscard]] util::Error ZipInventories();
  [[nodiscard]] util::Error ZipMetadataV5();
  [[nodiscard]] util::Error ZipHealth();
  [[nodiscard]] util::Error ZipHTTPCallContent(std::string_view rel, const std::string& url);
  [[nodiscard]] util::Error ZipTypeperfData();
  [[nodiscard]] util::Error ZipLodctrOutput();
  [[nodiscard]] util::Error ZipCounterStrings();
  [[nodiscard]] util::Error ZipEventLogs();
  [[nodiscard]] util::Error ZipServiceStatus();
  [[nodiscard]] util::Error ZipProfiles(const ProfileData& profiles);
  // The container entries, over the engine `source` gives.
  [[nodiscard]] util::Error ZipDockerSelfInspect(const ContainerEngineSource& source);
  [[nodiscard]] util::Error ZipDockerPs(const ContainerEngineSource& source);

  // The process environment ("NAME=value"), and one variable's value.
  std::vector<std::string> Environment() const;
  std::string EnvironmentValue(std::string_view name) const;

  config::Config& cfg;
  scrubber::Scrubber flareScrubber;
  const scrubber::Scrubber* defaultScrubber;

 private:
  // The log entries written so far: a folder zipped later (the JMX log's,
  // the default one) never replaces what the configured log gave.
  std::set<std::string> logEntries_;
  std::string tempDir_;
  std::string host_;
};

// The allowed environment entries of `env` ("NAME=value"), secret-looking
// values masked.
std::vector<std::string> GetAllowedEnvvars(const std::vector<std::string>& env,
                                           const std::vector<std::string>& boundNames);

// The container list's command: cut just after its first blank, at most
// 29 bytes, and "…" added when anything was cut.
std::string TrimCommand(std::string_view command);
// Rows of cells laid out as the container list shows them: each column as
// wide as its widest cell plus `padding`, at least `minWidth`, its cells
// aligned to the right; widths count characters, not bytes.
std::string AlignRight(const std::vector<std::vector<std::string>>& rows, size_t minWidth, size_t padding);
// The table of "docker_ps.log": a header and one row per container.
std::string ContainerTable(const std::vector<ListedContainer>& list);
// The agent's own container's inspect document as "docker_inspect.log"
// shows it: the configuration's environment replaced by a note, every
// "Image" that is an image ID replaced by `imageName` of it, one tab per
// level. A document that is not a JSON object, or nests too deep, fails.
std::expected<std::string, util::Error> SelfInspectionText(
    std::string_view doc, const std::function<std::string(const std::string&)>& imageName);

// Upload internals.
std::string MkURL(const config::Config& cfg, const std::string& caseID);
struct HTTPAnswer {
  int status = 0;
  std::string statusLine;  // "200 OK"
  std::string contentType;
  std::string body;
};
UploadResult AnalyzeResponse(const std::expected<HTTPAnswer, util::Error>& answer, std::string_view apiKey);

}  // namespace kelvane::flare
