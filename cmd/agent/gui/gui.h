// The agent's local web GUI: a plain HTTP/1.1 server on 127.0.0.1 and
// `GUI_port` with the sign-in page, the application page, its assets under
// "/view/" and the routes under "/agent" and "/checks".
//
//   gui::SetBackend(backend);                       // what the routes ask the agent
//   if (util::Error err = gui::StartGUIServer(cfg.GetString("GUI_port"))) ...
//   ...
//   gui::CloseGUIListener();                        // or, stopped with other servers:
//   gui::BeginCloseGUIListener(); ... gui::CloseGUIListener(deadline);
//
// A browser signs in with a one-use code (cmd/agent/gui/signin); the auth
// token never leaves the agent. Nothing of the GUI runs, and no thread is
// started, until StartGUIServer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/error.h"

namespace kelvane::collector {
class Collector;
}
namespace kelvane::collector::check {
class Check;
}

namespace kelvane::agent::gui {

// What the routes need from the running agent; each member may be empty
// (the route then answers that the agent cannot tell).
struct Backend {
  // The status report as JSON.
  std::function<std::expected<std::string, util::Error>()> status;
  // Fresh check instances of the check `name` built from every
  // configuration autodiscovery knows (not scheduled).
  std::function<std::vector<std::shared_ptr<collector::check::Check>>(const std::string& name)> checksByName;
  // The running collector, or null.
  std::function<std::shared_ptr<collector::Collector>()> collector;
  // Builds the flare archive inside the agent; its path.
  std::function<std::expected<std::string, util::Error>()> makeFlareArchive;
  // Uploads an archive; the receiver's answer text, or the error.
  std::function<std::expected<std::string, util::Error>(const std::string& path, const std::string& caseID,
                                                        const std::string& email)>
      sendFlare;
  // Installed integrations of the scripting runtime.
  std::function<std::expected<std::vector<std::string>, util::Error>()> pythonIntegrations;
  // Names of the built-in check factories.
  std::function<std::vector<std::string>()> checkFactories;
  // The runner's published statistics ("runner") as JSON.
  std::function<std::string()> runnerStats;
  // Loader errors: check -> loader -> text; configuration errors: check -> text.
  std::function<std::string()> loaderErrorsJSON;
  std::function<std::string()> configErrorsJSON;
};

void SetBackend(Backend b);

// Starts the server on "127.0.0.1:" + port. Errors: the listen error, or the
// auth token's ("unable to read authentication token file: ...").
[[nodiscard]] util::Error StartGUIServer(const std::string& port);
// Closes the listener and the connections and joins the server's threads;
// a request still running after a few seconds (a flare being built, a check
// run) is let go and its answer dropped. Nothing when the GUI never started.
void CloseGUIListener();
// The two halves of CloseGUIListener, for a stop that waits on several
// servers under one deadline (each told first, then each waited for until
// the same deadline): BeginCloseGUIListener closes the listener and the
// connections and tells the requests' lane to stop, waiting for nothing that
// may hang; CloseGUIListener(deadline) waits for the requests still running
// until `deadline`, lets the rest go (their count logged) and forgets the
// server. Nothing when the GUI never started or is closed already.
void BeginCloseGUIListener();
void CloseGUIListener(std::chrono::steady_clock::time_point deadline);
// The port the server listens on (0 when it does not).
int GUIPort();

}  // namespace kelvane::agent::gui
