/*
 * Implements the commands that ask a running agent for its state over its local HTTPS API and show
 * the answer. A command typically sets the auth token, builds a URL from the configuration,
 * fetches the body and prints it, reshaped or as it came. Answers are parsed with exceptions off,
 * so malformed JSON becomes an error or passes through unchanged rather than throwing. Status
 * texts go through one exit that scrubs them and picks standard output or a file, while the
 * listings, the health report and the log stream write to standard output directly.
 */
#include "cmd/agent/app/status_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "pkg/util/nlohmann/json.h"

#include "cmd/agent/app/api_client.h"
#include "pkg/api/apiutil/apiutil.h"
#include "pkg/config/derived.h"
#include "pkg/diagnose/color.h"
#include "pkg/status/configcheck.h"
#include "pkg/status/status.h"
#include "pkg/util/scrubber/scrubber.h"
#include "pkg/util/strfmt.h"

namespace kelvane::agent::app {
namespace {

namespace apiutil = ::kelvane::api::apiutil;

// Writes by length, so a zero byte inside an answer does not cut it short. The flush makes each
// piece appear at once even when standard output is a pipe, which the log stream relies on.
void Out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// The failure of a request: the agent's "error" text when it sent one.
util::Error RequestError(const util::Error& err) { return APIErrorOf(err); }

// An authenticated GET; on failure the "Could not reach agent" report is
// printed and the failure returned.
std::expected<std::string, util::Error> MakeRequest(const config::Config& cfg, const std::string& url) {
  // The token has to be in place before the request goes out. A failure here is returned without
  // the "Could not reach agent" report, since nothing was sent.
  if (util::Error err = apiutil::SetAuthToken(cfg)) return std::unexpected(err);
  auto body = apiutil::DoGet(apiutil::GetClient(cfg), url);
  if (!body) {
    util::Error err = RequestError(body.error());
    Out(util::Sprintf(
        "Could not reach agent: %v \nMake sure the agent is running before requesting the status and contact "
        "support if you continue having issues. \n",
        err));
    return std::unexpected(err);
  }
  return body;
}

std::expected<std::string, util::Error> AgentURL(const config::Config& cfg, const std::string& path) {
  auto ipc = config::GetIPCAddress(cfg);
  if (!ipc) return std::unexpected(ipc.error());
  return util::Sprintf("https://%s:%d%s", *ipc, cfg.GetInt("cmd_port"), path);
}

// Indents by two spaces. Text that is not JSON comes back unchanged, so the user still sees what
// the agent answered.
std::string PrettyJSON(const std::string& text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return text;
  // By default dump throws on a string that is not valid UTF-8; the replace handler substitutes
  // the bad bytes instead.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Prints `text` (scrubbed) or writes it to the file.
util::Error Emit(const std::string& text, const std::string& file) {
  // Scrubbed before the destination is chosen, so the file and the terminal get the same text,
  // apart from the newline added for the terminal.
  const std::string safe = status::ScrubOutput(text);
  if (!file.empty()) return WriteOutputFile(file, safe);
  Out(safe + "\n");
  return {};
}

}  // namespace

// Replaces the content of `path`. The old content is gone as soon as the open succeeds, whatever
// happens to the writes after it; the mode applies only when the file is created.
util::Error WriteOutputFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::Errorf("unable to write the status to %s: %s", path, std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from what is done: of 10 bytes with
  // 4 taken, the next call starts at offset 4 with 6 left. A call interrupted by a signal is
  // repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close may overwrite errno before the message is built.
      int e = errno;
      ::close(fd);
      return util::Errorf("unable to write the status to %s: %s", path, std::strerror(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not returned before this.
  if (::close(fd) != 0) return util::Errorf("unable to write the status to %s: %s", path, std::strerror(errno));
  return {};
}

util::Error RequestStatus(const config::Config& cfg, const StatusOptions& o) {
  // The two JSON forms leave this banner out, so that on success standard output holds only the
  // record.
  if (!o.json && !o.prettyJSON) Out("Getting the status from the agent.\n\n");
  auto url = AgentURL(cfg, "/agent/status");
  if (!url) return url.error();
  auto body = MakeRequest(cfg, *url);
  if (!body) return body.error();
  // The APM part is obtained by this process, not by the agent's answer, and is merged in before
  // the format is chosen, so all three forms include it.
  const std::string record = status::WithAPMStats(*body, status::GetAPMStatus(cfg));
  std::string text;
  // prettyJSON wins when both flags are set.
  if (o.prettyJSON) {
    text = PrettyJSON(record);
  } else if (o.json) {
    text = record;
  } else {
    text = status::FormatStatus(record, status::OptionsFromConfig(cfg));
  }
  return Emit(text, o.file);
}

util::Error ComponentStatus(const config::Config& cfg, const std::vector<std::string>& args, const StatusOptions& o) {
  if (args.size() != 1) return util::Error("a component name must be specified");
  // Only the port comes from the configuration here; the host is fixed, unlike the URLs AgentURL
  // builds. The component name becomes a segment of the path.
  auto body = MakeRequest(cfg, util::Sprintf("https://localhost:%d/agent/%s/status", cfg.GetInt("cmd_port"), args[0]));
  if (!body) return body.error();
  return Emit(o.prettyJSON ? PrettyJSON(*body) : *body, o.file);
}

// Fails in two ways: when no valid answer was obtained, and when the answer lists an unhealthy
// component. The second still prints the full report first.
util::Error RequestHealth(const config::Config& cfg) {
  auto url = AgentURL(cfg, "/agent/status/health");
  if (!url) return url.error();
  if (util::Error err = apiutil::SetAuthToken(cfg)) return err;
  auto body = apiutil::DoGet(apiutil::GetClient(cfg), *url);
  if (!body) {
    util::Error err = RequestError(body.error());
    Out(util::Sprintf(
        "Could not reach agent: %v \nMake sure the agent is running before requesting the status and contact "
        "support if you continue having issues. \n",
        err));
    return err;
  }
  nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Errorf("Error unmarshalling json: %s", "invalid health answer");
  // Reads one list of names into `out`, sorted so the report does not depend on the agent's order.
  // A key that is absent or null counts as an empty list; any other non-array, or an element that
  // is not a string, returns false and rejects the whole answer.
  auto names = [&](const char* key, std::vector<std::string>& out) -> bool {
    if (!j.contains(key) || j[key].is_null()) return true;
    if (!j[key].is_array()) return false;
    for (const auto& n : j[key]) {
      if (!n.is_string()) return false;
      out.push_back(n.get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return true;
  };
  std::vector<std::string> healthy, unhealthy;
  if (!names("Healthy", healthy) || !names("Unhealthy", unhealthy)) {
    return util::Errorf("Error unmarshalling json: %s", "invalid health answer");
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + v[i];
    return s;
  };
  // The verdict depends on the unhealthy list alone: with both lists empty it is PASS.
  Out("Agent health: " + (unhealthy.empty() ? diagnose::Green("PASS") : diagnose::Red("FAIL")) + "\n");
  if (!healthy.empty()) {
    Out("=== " + diagnose::Green(std::to_string(healthy.size())) + " healthy components ===\n" + join(healthy) + "\n");
  }
  if (!unhealthy.empty()) {
    Out("=== " + diagnose::Red(std::to_string(unhealthy.size())) + " unhealthy components ===\n" + join(unhealthy) +
        "\n");
    return util::Errorf("found %d unhealthy components", unhealthy.size());
  }
  return {};
}

// The report is collected in `buf` and scrubbed as a whole before anything is printed, so a
// failure of either step prints none of it.
util::Error ConfigCheck(const config::Config& cfg, bool verbose) {
  std::string buf;
  if (util::Error err = status::GetConfigCheck(cfg, buf, verbose, /*colourWriter=*/true)) {
    return util::Errorf("unable to get config: %v", err);
  }
  auto scrubbed = scrubber::ScrubBytes(buf);
  if (!scrubbed) return util::Errorf("unable to scrub sensitive data configcheck output: %v", scrubbed.error());
  Out(*scrubbed + "\n");
  return {};
}

util::Error StreamLogs(const config::Config& cfg, const std::string& name, const std::string& type,
                       const std::string& source) {
  auto url = AgentURL(cfg, "/agent/stream-logs");
  if (!url) return url.error();
  // All three fields are sent even when empty; choosing the matching logs is left to the agent.
  nlohmann::json filter = {{"name", name}, {"type", type}, {"source", source}};
  if (util::Error err = apiutil::SetAuthToken(cfg)) return err;
  util::Error err = apiutil::DoPostChunked(apiutil::GetClient(cfg), *url, "application/json", filter.dump(),
                                           [](std::string_view chunk) { Out(std::string(chunk)); });
  // The end of the answer, a refusal included, ends the command well.
  if (!err || err.message() == "EOF") return {};
  Out(util::Sprintf(
      "Could not reach agent: %v \nMake sure the agent is running before requesting the logs and contact support "
      "if you continue having issues. \n",
      err));
  return err;
}

namespace {

// The answer body of a request, printing the failure as the listings do.
std::string ListingBody(const config::Config& cfg, const std::string& url, const char* whatFailed) {
  // Sets no token itself: callers must have called SetAuthToken before.
  auto body = apiutil::DoGet(apiutil::GetClient(cfg), url);
  if (body) return *body;
  // A failure with an answer carries the answer as its text; a transport
  // failure is no JSON and no answer.
  const std::string text = body.error().message();
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_discarded()) {
    Out(util::Sprintf("The agent ran into an error while %s: %s\n", whatFailed, text));
    return text;
  }
  Out(util::Sprintf("Failed to query the agent (running?): %s\n", text));
  return "";
}

}  // namespace

util::Error TaggerList(const config::Config& cfg) {
  if (util::Error err = apiutil::SetAuthToken(cfg)) return err;
  auto url = AgentURL(cfg, "/agent/tagger-list");
  if (!url) return url.error();
  const std::string body = ListingBody(cfg, *url, "getting tags list");
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  // value() throws on anything but an object, so this check has to come before the lookup below.
  if (j.is_discarded() || !j.is_object()) return util::Error("unexpected end of JSON input");
  const nlohmann::json& entities = j.value("entities", nlohmann::json::object());
  if (!entities.is_object()) return util::Error("invalid tagger list answer");
  std::string out;
  for (const auto& [id, entity] : entities.items()) {
    out += "\n=== Entity " + diagnose::Green(id) + " ===\n";
    // An entity of an unexpected shape yields no tags, yet its heading and closing line are still
    // printed.
    const nlohmann::json tags = entity.is_object() ? entity.value("tags", nlohmann::json::object()) : nlohmann::json();
    if (tags.is_object()) {
      for (const auto& [source, list] : tags.items()) {  // sorted by the map
        std::vector<std::string> sorted;
        if (list.is_array()) {
          for (const auto& t : list) {
            if (t.is_string()) sorted.push_back(t.get<std::string>());
          }
        }
        std::sort(sorted.begin(), sorted.end());
        out += "== Source " + source + " ==\nTags: [";
        for (size_t i = 0; i < sorted.size(); i++) {
          if (i) out += ' ';
          const std::string& t = sorted[i];
          // Splits at the first colon only: "env:prod:eu" is shown as "env" in blue and "prod:eu"
          // in cyan. Without a colon, substr takes the whole tag as the name and the value part
          // stays empty.
          const size_t colon = t.find(':');
          out += diagnose::Blue(t.substr(0, colon)) + ":" +
                 (colon == std::string::npos ? std::string() : diagnose::Cyan(t.substr(colon + 1)));
        }
        out += "]\n";
      }
    }
    out += "===\n";
  }
  Out(out);
  return {};
}

util::Error WorkloadList(const config::Config& cfg, bool verbose) {
  if (util::Error err = apiutil::SetAuthToken(cfg)) return err;
  // The level of detail is chosen by the path alone; both answers are rendered by the same code
  // below.
  auto url = AgentURL(cfg, verbose ? "/agent/workload-list/verbose" : "/agent/workload-list/short");
  if (!url) return url.error();
  const std::string body = ListingBody(cfg, *url, "getting the workload store information");
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return util::Error("unexpected end of JSON input");
  const nlohmann::json& entities = j.value("entities", nlohmann::json::object());
  std::string out;
  if (entities.is_object()) {
    for (const auto& [kind, entity] : entities.items()) {
      const nlohmann::json infos =
          entity.is_object() ? entity.value("infos", nlohmann::json::object()) : nlohmann::json();
      if (!infos.is_object()) continue;
      for (const auto& [source, text] : infos.items()) {
        out += "\n=== Entity " + diagnose::Green(kind) + " " + diagnose::Green(source) + " ===\n";
        // A text is appended as it came, with no newline added before the closing line; anything
        // else is shown as its JSON.
        out += text.is_string() ? text.get<std::string>() : text.dump();
        out += "===\n";
      }
    }
  }
  // Scrubbed in one pass over the finished listing, headings included.
  Out(status::ScrubOutput(out));
  return {};
}

}  // namespace kelvane::agent::app
