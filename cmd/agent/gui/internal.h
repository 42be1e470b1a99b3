// The GUI's parts below the server: requests and answers as plain values,
// the router with its access checks, the routes, the asset table, the
// fragments and the confined file operations. No network here (server.cpp
// holds the HTTP server), so everything is tested directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/agent/gui/gui.h"
#include "pkg/config/config.h"
#include "pkg/util/error.h"

namespace kelvane::agent::gui {

struct Request {
  std::string method;
  std::string path;   // as sent, without the query
  std::string query;  // after "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::map<std::string, std::string> vars;  // route variables, decoded

  // The first value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: sniffed by the server (plain text)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The message and a line break, plain text.
Response Refusal(int status, std::string_view message);
// Status 200, the text as is (no final line break).
Response Text(std::string text, std::string contentType = "");

// Everything a request may read of the GUI's running state.
struct State {
  config::Config* cfg = nullptr;
  std::string authToken;
  int64_t startTime = 0;  // seconds since the epoch
  std::string port;
  Backend backend;
};

// The top-level router: "/authenticate", "/", "/view/", "/agent", "/checks".
// It shares the state with the jobs it runs (a route may outlive the
// server's stop, see server.cpp).
class Router {
 public:
  explicit Router(std::shared_ptr<State> st);

  using Handler = Response (*)(State&, const Request&);
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" matches one segment
    Handler handler;
    bool blocking = false;
  };
  // The route of an "/agent" or "/checks" request, looked up once: the
  // server asks whether it may block, then serves it.
  struct Found {
    const Route* route = nullptr;
    bool otherMethod = false;  // none, but one for the path with another method
    std::map<std::string, std::string> vars;
    // Whether the route may block (runs off the I/O thread).
    bool Blocking() const { return route != nullptr && route->blocking; }
  };
  Found Find(const Request& req) const;

  Response Serve(Request req) const;
  // With the request's route already found.
  Response Serve(Request req, Found found) const;

 private:
  std::shared_ptr<State> st_;
  std::vector<Route> agent_;
  std::vector<Route> checks_;
};

std::vector<Router::Route> AgentRoutes();
std::vector<Router::Route> CheckRoutes();

// ---- shared helpers --------------------------------------------------------------------

// True for exactly "1", "t", "T", "TRUE", "true", "True".
bool ParseBool(std::string_view s);

struct Payload {
  std::string config, email, caseID;
};
[[nodiscard]] std::expected<Payload, util::Error> ParseBody(std::string_view body);

// Starts `exe` with `args`, not waited for, with this process's standard
// streams and no other descriptor, in a session of its own. It is not this
// process's child (a child in between ends at once, and init reaps the
// program), so it never lingers as a zombie. Errors: the program's start
// error ("Failed to restart the agent. Error: ...").
[[nodiscard]] util::Error SpawnWithStdStreamsOnly(const std::string& exe, const std::vector<std::string>& args);

// ---- assets ----------------------------------------------------------------------------

// The bytes of an embedded file ("\" read as "/"); not found: "open %s: file
// does not exist".
[[nodiscard]] std::expected<std::string_view, util::Error> Asset(std::string_view path);
bool IsNotFound(const util::Error& e);
std::vector<std::string> AssetNames();
// The MIME type of a name's extension, "" when unknown.
std::string MimeType(std::string_view name);

// ---- pages and fragments -----------------------------------------------------------------

// Fills "{{name}}" placeholders of a page with escaped values.
[[nodiscard]] std::expected<std::string, util::Error> RenderPage(
    std::string_view asset, const std::vector<std::pair<std::string, std::string>>& values);

[[nodiscard]] std::expected<std::string, util::Error> RenderStatus(std::string_view statusJSON, std::string_view kind);
[[nodiscard]] std::expected<std::string, util::Error> RenderRunningChecks(std::string_view runnerJSON,
                                                                          std::string_view loaderErrsJSON,
                                                                          std::string_view configErrsJSON);
// `statsJSON`: one JSON object per instance (the run statistics).
[[nodiscard]] std::expected<std::string, util::Error> RenderCheck(std::string_view name,
                                                                  const std::vector<std::string>& statsJSON);
[[nodiscard]] std::expected<std::string, util::Error> RenderError(std::string_view name,
                                                                  std::string_view loaderErrsJSON,
                                                                  std::string_view configErrsJSON);

// Template functions with their fixed texts.
std::string PythonLoaderError(std::string_view s);
std::string LastErrorTraceback(std::string_view s);
std::string LastErrorMessage(std::string_view s);

// ---- files confined to a folder ------------------------------------------------------------

// `rel` resolved inside `root` (links and ".." never leave it).
[[nodiscard]] std::expected<std::string, util::Error> ReadInRoot(const std::string& root, const std::string& rel);
// Writes `content` as `root`/`folder`/`name` through a temporary file in
// that folder (0600, the old file's owner and group, fsync, rename over).
// `folder` (may be empty) is created inside `root` when missing.
[[nodiscard]] util::Error WriteInRoot(const std::string& root, const std::string& folder, const std::string& name,
                                      std::string_view content);
// Renames `root`/`folder`/`name` to the same name + ".disabled".
[[nodiscard]] util::Error DisableInRoot(const std::string& root, const std::string& folder, const std::string& name);
// The same write for a file named by its full path (the configuration file).
[[nodiscard]] util::Error WriteOwnerOnlyReplacing(const std::string& path, std::string_view content);

}  // namespace kelvane::agent::gui
