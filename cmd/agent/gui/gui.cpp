/*
 * Keeps the process's one GUI server behind a mutex. A start builds the state that requests share,
 * binds the port, reads the token and only then serves; a stop switches sign-in off before it
 * touches the server. That stop is either one call or a begin followed by a wait until a deadline,
 * and both halves do nothing when no server is held.
 */
#include "cmd/agent/gui/gui.h"

#include <chrono>

#include "cmd/agent/gui/internal.h"
#include "cmd/agent/gui/server.h"
#include "cmd/agent/gui/signin/signin.h"
#include "pkg/api/security/security.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/util/log/log.h"
#include "pkg/util/mutex.h"

namespace kelvane::agent::gui {
namespace {

struct Running {
  util::Mutex mu;
  Backend backend GUARDED_BY(mu);
  std::unique_ptr<Server> server GUARDED_BY(mu);
};

Running& R() {
  // Never freed, so no destructor runs at process exit while another thread may still hold the
  // mutex.
  static Running* r = new Running();
  return *r;
}

}  // namespace

void SetBackend(Backend b) {
  util::MutexLock l(R().mu);
  R().backend = std::move(b);
}

util::Error StartGUIServer(const std::string& port) {
  Running& r = R();
  util::MutexLock l(r.mu);
  if (r.server) return util::Error("the GUI server is already running");
  // Written here before serving begins, read-only while the server runs;
  // shared by the router with the requests, which may outlive the stop.
  auto st = std::make_shared<State>();
  st->startTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  st->cfg = &config::Global();
  st->port = port;
  // Copied at the start: a later SetBackend reaches only the next server, not the running one.
  st->backend = r.backend;
  auto router = std::make_shared<const Router>(st);
  auto srv = Listen(port, router);
  if (!srv) return srv.error();
  auto token = api::security::FetchAuthToken(*st->cfg);
  // The port is already bound here, so the listener must be stopped before the error is returned.
  if (!token) {
    (*srv)->Stop();
    return token.error();
  }
  st->authToken = *token;
  if (util::Error err = StartServing(**srv)) return err;
  r.server = std::move(*srv);
  SetSigninEnabled(true);
  log::Infof("GUI server is listening at 127.0.0.1:%s", port);
  return {};
}

void CloseGUIListener() {
  BeginCloseGUIListener();
  CloseGUIListener(std::chrono::steady_clock::now() + kStopWait);
}

void BeginCloseGUIListener() {
  Running& r = R();
  util::MutexLock l(r.mu);
  if (!r.server) return;
  SetSigninEnabled(false);
  r.server->BeginStop();
}

void CloseGUIListener(std::chrono::steady_clock::time_point deadline) {
  Running& r = R();
  util::MutexLock l(r.mu);
  if (!r.server) return;
  SetSigninEnabled(false);
  r.server->Stop(deadline);
  r.server.reset();
}

int GUIPort() {
  util::MutexLock l(R().mu);
  return R().server ? R().server->Port() : 0;
}

}  // namespace kelvane::agent::gui
